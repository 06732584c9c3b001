#pragma once
// Editing other programs' configuration files: compare before writing, a one-time backup of the
// person's own version, a replace through a temporary file, pretty JSON in the file's own key order,
// this program's hook entries, and the tests that tell whether a text or an entry belongs to us.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "proc/process.hpp"

namespace zn::setup {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The most of another program's file that is ever read.
inline constexpr std::size_t kMaxConfigBytes = 1048576;

// The MCP server name we register everywhere, and the old install's.
inline constexpr std::string_view kServerName = "zephanor-network";
inline constexpr std::string_view kOldServerName = "vantor";

// A path as people read it (invalid UTF-8 replaced).
std::string display(const fs::path& path);

// The file's text: none when it does not exist; otherwise at most kMaxConfigBytes of UTF-8 from a
// regular file. With follow false a final symbolic link is not followed (it fails) and the open does
// not block. Throws zn::Error naming the path for every other failure.
std::optional<std::string> read_config_file(const fs::path& path, bool follow = true);

// The safe write: unchanged (false) when the file already holds `text`; in a dry run true without a
// trace; otherwise the folder is created, the one-time ".bak-zephanor" backup taken (an old
// ".bak-vantor" one renamed to it) unless the file already names this program, and the text written
// through util::write_file_atomically. Throws the failing operation's error.
bool write_with_backup(const fs::path& path, std::string_view text, bool dry_run);

// write_with_backup, except that a file setup made itself (it holds our entries and has no one-time
// backup) and that
// `holds_nothing` once our entries are out is removed rather than left as an empty skeleton; a file
// the person had keeps its place. True when the file changed (or would).
bool write_or_remove_skeleton(const fs::path& path, std::string_view text, bool holds_nothing, bool dry_run);

// Two-space pretty JSON with a final line feed through write_or_remove_skeleton; no file is created for
// a value that says nothing (is_empty_json).
bool write_json_file(const fs::path& path, const Json& value, bool dry_run);
// The text write_json_file writes.
std::string pretty_json(const Json& value);

// A JSON configuration file in its own key order: a missing or blank file is an empty object; text
// that does not parse strictly is "{path} is not plain JSON" with the parser's error as cause.
Json read_plain_json(const fs::path& path);

// "updated {}" or "{} unchanged" with the path in tilde form.
std::string report_file_change(const fs::path& path, bool changed);

// The object under `key` of `parent` (itself an object): created empty at the end when missing, a null
// replaced by one; any other value is "expected a JSON object, found {}; not touching it".
Json& object_at(Json& parent, std::string_view key);
// The same check for a document's root.
Json& root_object(Json& document);

// Deletes `key` from an object the way a person would not notice: the object's last key moves into the
// freed place, the others keep theirs. False when the key is absent.
bool erase_key(Json& object, std::string_view key);

using HookEntries = std::vector<std::pair<std::string, Json>>;

// Replaces this program's hook entries for the row `key` in a hooks object (event name to list):
// entries and groups whose text holds " hook <key> " go, emptied groups and events go, then, unless
// `remove`, the new entries are appended to their events.
void remove_own_hooks(Json& hooks, std::string_view key, const HookEntries& entries, bool remove);

// The value's compact JSON text contains `text`.
bool json_mentions(std::string_view text, const Json& value);
// Null, an empty list, or an object whose values are all empty by this rule.
bool is_empty_json(const Json& value);
// Deletes the "vantor" server when its compact text names this program.
void remove_old_mcp_entry(Json& servers, const fs::path& exe);

// The display text written as the inside of a JSON string.
std::string escaped_path(const fs::path& path);
// The text names the program, or the old-name copy beside it, plainly or JSON-escaped.
bool text_mentions_exe(std::string_view text, const fs::path& exe);
// The file reads as UTF-8 and holds `text`; false when it cannot be read.
bool file_contains(const fs::path& path, std::string_view text);

// Deletes a file this program generated (it names the program) and adds "removed {}"; a dry run only
// adds the line. Throws a failed delete.
void remove_own_file(const fs::path& path, const fs::path& exe, bool dry_run, std::vector<std::string>& lines);

// Deletes a file (not in a dry run) and adds "removed {}" when it exists; nothing when it does not.
void remove_file_line(const fs::path& path, bool dry_run, std::vector<std::string>& lines);

// Runs a host's program with empty input, its output captured. Throws when it cannot be started.
proc::Output run_captured(const fs::path& program, std::vector<std::string> args);

// `claude mcp remove <name> --scope user`, output dropped, status not looked at; nothing in a dry run.
// Throws when the program cannot be started.
void claude_mcp_remove(bool dry_run, const fs::path& claude, std::string_view name);

// agents::find_agent_program finds the host's program.
bool program_found(std::string_view name);

// A text with surrounding white space removed.
std::string trim(std::string_view text);
// Bytes read as text, invalid sequences replaced.
std::string lossy(std::string_view bytes);
// Lines split at "\n", a "\r" before it dropped; a final line break ends the last line.
std::vector<std::string> split_lines(std::string_view text);

}  // namespace zn::setup
