/*
 * Reads, edits and replaces configuration files that belong to other programs. A JSON edit loads
 * the file with read_plain_json, reaches its section through root_object and object_at, and ends
 * in write_json_file, which either deletes an emptied file or goes on to write_with_backup. What
 * is remembered between runs lies on disk: the backup beside a file decides whether another is
 * taken and whether the emptied file may be deleted.
 */
#include "setup/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "proc/process.hpp"
#include "rt/error.hpp"
#include "setup/exe.hpp"
#include "text/unicode.hpp"
#include "agents/agent.hpp"
#include "util/atomic_file.hpp"
#include "util/old_copy.hpp"
#include "util/text.hpp"

namespace zn::setup {

namespace {

// Uses lstat so that a dangling symbolic link still counts as present and its name is not taken
// for free.
bool exists_no_follow(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  return fs::path(path.native() + std::string(suffix));
}

// An element that fails this test is treated by remove_own_hooks as a single hook entry.
bool is_group(const Json& element) {
  return element.is_object() && element.contains("hooks") && element["hooks"].is_array();
}

}  // namespace

bool program_found(std::string_view name) { return agents::find_agent_program(name).has_value(); }

std::string display(const fs::path& path) { return text::to_valid_utf8(path.native()); }

std::string trim(std::string_view text) {
  const char* ws = " \t\r\n\f\v";
  auto b = text.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = text.find_last_not_of(ws);
  return std::string(text.substr(b, e - b + 1));
}

std::string lossy(std::string_view bytes) { return text::to_valid_utf8(bytes); }

// Lines split at "\n", a "\r" before it dropped; a final line break ends the last line.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // "a\r\n\nb" gives "a", "" and "b"; after "a\n" start equals the size, so no empty last line is
  // added.
  while (start < text.size()) {
    auto lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return out;
}

std::optional<std::string> read_config_file(const fs::path& path, bool follow) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, which the regular-file
  // check then refuses. O_NOFOLLOW concerns the last path component only; links in parent folders
  // are still followed.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw Error::from_errno(errno, fmt::format("cannot read {}", display(path)));
  }
  proc::Fd owned(fd);
  struct stat st;
  // Checks the opened descriptor, not the path, so the file examined is the one read even if the
  // path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) throw Error::from_errno(errno, fmt::format("cannot read {}", display(path)));
  if (!S_ISREG(st.st_mode)) throw Error(fmt::format("{} is not a regular file", display(path)));
  if (static_cast<std::size_t>(st.st_size) > kMaxConfigBytes)
    throw Error(fmt::format("{} is larger than 1 MiB", display(path)));
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error::from_errno(errno, fmt::format("cannot read {}", display(path)));
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // The file may grow after the size check.
    if (text.size() > kMaxConfigBytes) throw Error(fmt::format("{} is larger than 1 MiB", display(path)));
  }
  // Checked on the whole text, because a read may end in the middle of a multi-byte character.
  if (!text::is_valid_utf8(text)) throw Error(fmt::format("{} is not UTF-8 text", display(path)));
  return text;
}

namespace {

// The text names the running program's path (as JSON writes it).
bool names_this_program(const std::optional<std::string>& text) {
  if (!text) return false;
  try {
    return text->find(escaped_path(canonical_exe())) != std::string::npos;
  } catch (...) {
    return false;  // no path of our own to look for: nothing in the text can be ours
  }
}

}  // namespace

bool write_with_backup(const fs::path& path, std::string_view text, bool dry_run) {
  auto current = util::read_whole_file(path);
  // Comes before the dry-run test, so a preview also reports an up-to-date file as unchanged.
  if (current && text::is_valid_utf8(*current) && *current == text) return false;
  if (dry_run) return true;

  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  const fs::path backup = with_suffix(path, ".bak-zephanor");
  const fs::path old_backup = with_suffix(path, ".bak-vantor");
  // Must come before the backup test below: once renamed, the old backup counts as the one-time
  // copy, and the current content is not saved in its place.
  if (!exists_no_follow(backup) && exists_no_follow(old_backup)) fs::rename(old_backup, backup);

  // A file that already names this program has been wired before, so a copy of it would not be the
  // person's own version. The copy has to precede the write, which replaces the content.
  if (current && !exists_no_follow(backup) && !names_this_program(current)) fs::copy_file(path, backup);
  util::write_file_atomically(path, text);
  return true;
}

std::string pretty_json(const Json& value) { return json::pretty(value) + "\n"; }

bool write_or_remove_skeleton(const fs::path& path, std::string_view text, bool holds_nothing, bool dry_run) {
  std::error_code ec;
  // A file that holds our entries yet has no one-time backup had nothing to back up when setup first
  // wrote it (or named this very program already): setup made it.
  const auto current = holds_nothing ? read_config_file(path) : std::nullopt;
  // symlink_status does not follow links, so a linked configuration file is not unlinked here but
  // rewritten through write_with_backup.
  if (current && current->find(kServerName) != std::string::npos && fs::is_regular_file(fs::symlink_status(path, ec)) &&
      !exists_no_follow(with_suffix(path, ".bak-zephanor")) && !exists_no_follow(with_suffix(path, ".bak-vantor"))) {
    // ENOENT is accepted because the file may vanish after it was read; the wanted result is
    // reached anyway.
    if (!dry_run && ::unlink(path.c_str()) != 0 && errno != ENOENT)
      throw Error::from_errno(errno, fmt::format("cannot remove {}", display(path)));
    return true;
  }
  return write_with_backup(path, text, dry_run);
}

bool write_json_file(const fs::path& path, const Json& value, bool dry_run) {
  // Keeps a removal from creating an empty file for a host that had none.
  if (!exists_no_follow(path) && is_empty_json(value)) return false;
  return write_or_remove_skeleton(path, pretty_json(value), is_empty_json(value), dry_run);
}

Json read_plain_json(const fs::path& path) {
  auto text = read_config_file(path);
  if (!text || trim(*text).empty()) return Json::object();
  try {
    return json::Document::parse(*text).root().to_json();
  } catch (const Error& e) {
    throw Error(fmt::format("{} is not plain JSON", display(path)), e.chain());
  }
}

std::string report_file_change(const fs::path& path, bool changed) {
  return changed ? fmt::format("updated {}", util::tilde_path(path))
                 : fmt::format("{} unchanged", util::tilde_path(path));
}

// The returned reference points into parent. An ordered_json object stores its members in a
// vector, so adding or erasing a key of parent afterwards can invalidate it.
Json& object_at(Json& parent, std::string_view key) {
  std::string k(key);
  if (!parent.contains(k)) {
    parent[k] = Json::object();
  } else if (parent[k].is_null()) {
    parent[k] = Json::object();
  } else if (!parent[k].is_object()) {
    throw Error(fmt::format("expected a JSON object, found {}; not touching it", json::compact(parent[k])));
  }
  return parent[k];
}

Json& root_object(Json& document) {
  if (document.is_null()) document = Json::object();
  if (!document.is_object())
    throw Error(fmt::format("expected a JSON object, found {}; not touching it", json::compact(document)));
  return document;
}

// Rebuilds the object, which invalidates references to its members. Erasing b from {a, b, c, d}
// copies a, puts d in b's place, copies c and stops at d, giving {a, d, c}. Erasing the last key
// just stops before it.
bool erase_key(Json& object, std::string_view key) {
  if (!object.is_object()) return false;
  std::string k(key);
  if (!object.contains(k)) return false;
  Json out = Json::object();
  // Valid because the key was found above, so the object has at least one member.
  auto last = std::prev(object.end());
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it == last) break;
    if (it.key() == k)
      out[last.key()] = std::move(last.value());
    else
      out[it.key()] = std::move(it.value());
  }
  object = std::move(out);
  return true;
}

void remove_own_hooks(Json& hooks, std::string_view key, const HookEntries& entries, bool remove) {
  // The trailing space ends the key: the marker for "pi" does not match " hook pi2 ". hook_command
  // writes the key followed by a space and the event, so its format and this one must agree.
  const std::string marker = fmt::format(" hook {} ", key);
  auto mine = [&](const Json& v) { return json_mentions(marker, v); };
  for (auto& [event, list] : hooks.items()) {
    (void)event;
    if (!list.is_array()) continue;
    for (auto& group : list) {
      if (!is_group(group)) continue;
      Json kept = Json::array();
      for (auto& entry : group["hooks"])
        if (!mine(entry)) kept.push_back(std::move(entry));
      group["hooks"] = std::move(kept);
    }
    Json kept = Json::array();
    // The first pass took our entries out of the groups; this one drops groups left with no hooks,
    // including those that were empty before, and our entries that stand directly in the list.
    for (auto& element : list) {
      if (is_group(element) && element["hooks"].empty()) continue;
      if (!is_group(element) && mine(element)) continue;
      kept.push_back(std::move(element));
    }
    list = std::move(kept);
  }
  Json cleaned = Json::object();
  for (auto it = hooks.begin(); it != hooks.end(); ++it)
    if (!(it.value().is_array() && it.value().empty())) cleaned[it.key()] = std::move(it.value());
  hooks = std::move(cleaned);
  // The old entries are gone by now in both modes, so running setup again replaces them instead of
  // adding duplicates.
  if (remove) return;
  for (const auto& [event, entry] : entries) {
    if (!hooks.contains(event)) hooks[event] = Json::array();
    // An event whose value is not a list is kept as it is and receives no entry.
    if (hooks[event].is_array()) hooks[event].push_back(entry);
  }
}

bool json_mentions(std::string_view text, const Json& value) {
  return json::compact(value).find(text) != std::string::npos;
}

// {"a": {"b": []}} is empty, but [null] is not, since a list is judged by its length alone.
// Strings, numbers and booleans count as content, even "" and false.
bool is_empty_json(const Json& value) {
  if (value.is_null()) return true;
  if (value.is_array()) return value.empty();
  if (value.is_object()) {
    for (const auto& v : value)
      if (!is_empty_json(v)) return false;
    return true;
  }
  return false;
}

void remove_old_mcp_entry(Json& servers, const fs::path& exe) {
  const std::string old(kOldServerName);
  if (!servers.is_object() || !servers.contains(old)) return;
  // A server under the old name that runs some other program stays.
  if (text_mentions_exe(json::compact(servers[old]), exe)) erase_key(servers, old);
}

std::string escaped_path(const fs::path& path) {
  std::string quoted = json::quote(display(path));
  // Cuts off the surrounding quotes, leaving the escapes: a path /a"b becomes /a\"b.
  return quoted.substr(1, quoted.size() - 2);
}

bool text_mentions_exe(std::string_view text, const fs::path& exe) {
  const fs::path old = util::old_name_copy_path(exe);
  // Both spellings are tried because callers pass JSON text, where the path is escaped, as well as
  // command output, where it may be plain.
  for (const std::string& needle : {display(exe), escaped_path(exe), display(old), escaped_path(old)})
    if (text.find(needle) != std::string_view::npos) return true;
  return false;
}

bool file_contains(const fs::path& path, std::string_view text) {
  auto content = util::read_whole_file(path);
  return content && text::is_valid_utf8(*content) && content->find(text) != std::string::npos;
}

void remove_own_file(const fs::path& path, const fs::path& exe, bool dry_run, std::vector<std::string>& lines) {
  auto content = util::read_whole_file(path);
  if (!content || !text::is_valid_utf8(*content) || !text_mentions_exe(*content, exe)) return;
  if (!dry_run) fs::remove(path);
  lines.push_back(fmt::format("removed {}", util::tilde_path(path)));
}

void remove_file_line(const fs::path& path, bool dry_run, std::vector<std::string>& lines) {
  if (!exists_no_follow(path)) return;
  // Removes a symbolic link itself, not its target, in line with the existence test above.
  if (!dry_run) fs::remove(path);
  lines.push_back(fmt::format("removed {}", util::tilde_path(path)));
}

proc::Output run_captured(const fs::path& program, std::vector<std::string> args) {
  proc::RunOptions options;
  options.input = std::string();
  return proc::run(proc::Command(program.string(), std::move(args)), options);
}

void claude_mcp_remove(bool dry_run, const fs::path& claude, std::string_view name) {
  if (dry_run) return;
  run_captured(claude, {"mcp", "remove", std::string(name), "--scope", "user"});
}

}  // namespace zn::setup
