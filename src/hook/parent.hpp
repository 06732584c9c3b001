#pragma once
// Which process is the agent host: the hook's parent, or the first ancestor that is not a shell.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/process.hpp"

namespace zn::hook {

// A process's parent and command name from the kernel's process table (os::process_entry), exactly as
// `ps -o ppid=,comm= -p <pid>` reports it (the command shown the way ps shows it under the current
// locale, then read by util::parse_parent_process). None for a process that does not exist, a thread
// that is not a process, or a table that cannot be read.
std::optional<util::ParentProcess> proc_parent_process(std::uint32_t pid);

// How ps shows a command name: printable characters are kept, others become "?" (one per byte where
// the bytes make no character), except that ASCII control characters become "." outside UTF-8
// locales. `utf8` says whether the locale's characters are UTF-8.
std::string ps_shown_command(std::string_view comm, bool utf8);

// True when LC_ALL, LC_CTYPE or LANG (the first set) names a locale whose characters are UTF-8.
bool locale_is_utf8();

// The process table when this system has one that matches ps (os::has_process_table), else ps.
std::optional<util::ParentProcess> parent_process(std::uint32_t pid);
bool has_proc();

// The shells the walk passes over.
bool is_shell(std::string_view command);

using Lookup = std::function<std::optional<util::ParentProcess>(std::uint32_t)>;

// Starting at `start` (the hook's parent), moves past shells to their parents, at most three moves;
// the process reached by the third move is taken as it is. None when a lookup fails.
std::optional<std::uint32_t> agent_pid(std::uint32_t start, const Lookup& lookup);

}  // namespace zn::hook
