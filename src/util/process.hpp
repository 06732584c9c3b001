#pragma once
// Whether a process lives, finding its parent as `ps` reports it, and running a program for its outcome.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zn::util {

struct ParentProcess {
  std::uint32_t pid = 0;  // the parent's process id
  std::string command;    // the process's command name, without folder or login-shell "-"
};

// True when a process with this id exists (a refusal for lack of permission counts as existing). 0 and
// ids beyond pid_t's range are never a process: kill() would read them as a process group or all of them.
bool process_alive(std::uint32_t pid);

// Runs a program found on PATH, its output captured: true when it ran and succeeded. Blocks.
bool run_succeeds(std::string program, std::vector<std::string> args);

// Runs `ps -o ppid=,comm= -p <pid>` (found through PATH) and reads its answer. None when `ps`
// cannot run or says nothing usable. Blocks while `ps` runs.
std::optional<ParentProcess> parent_process(std::uint32_t pid);

// Reads the output of that `ps` call: "  501 /bin/zsh" gives 501 and "zsh".
std::optional<ParentProcess> parse_parent_process(std::string_view ps_output);

}  // namespace zn::util
