// DeepSeek Harness takes extra MCP servers from a YAML patch file, edited here as plain text between our
// two marker lines; the companion application's row switches the `sorvel` setting.

#include <sys/stat.h>

#include <fmt/format.h>

#include "config/config.hpp"
#include "rt/error.hpp"
#include "setup/hosts.hpp"
#include "agents/agent.hpp"
#include "util/text.hpp"
#include "util/file.hpp"

namespace zn::setup {

namespace {

// Both the edit and the read-back find our block by these two lines: dsh_patched searches for
// their text, and dsh_program_named compares whole lines with them. Change either one and a block
// written earlier is no longer recognised. Wiring would then meet its `serverName:` line, take it
// for an entry of the user's own and refuse.
constexpr std::string_view kBegin = "# === zephanor-network MCP BEGIN ===";
constexpr std::string_view kEnd = "# === zephanor-network MCP END ===";

fs::path patch_file() { return dsh_home() / "vadidi.patch.yml"; }

// The block is one item of the file's top-level list, so `- insert:` has to start in the first
// column. The command stays in single quotes because dsh_program_named looks for `command: '`.
std::string block(const fs::path& exe, std::string_view nl) {
  const std::vector<std::string> lines = {
      std::string(kBegin),
      "- insert:",
      fmt::format("    - id: mcp-{}", kServerName),
      "      name: '@deepseek-ai/dsh-mcp-client'",
      "      config:",
      fmt::format("        serverName: {}", kServerName),
      "        transport: stdio",
      fmt::format("        command: '{}'", yaml_quote(exe)),
      "        args:",
      "          - mcp",
      "        env:",
      "          ZEPHANOR_NETWORK_AGENT: dsh",
      "        toolCallTimeoutMs: 660000",
      std::string(kEnd),
  };
  std::string out;
  for (const auto& line : lines) out += line + std::string(nl);
  return out;
}

// Only `[]` in the first column with nothing but blanks after it counts; ` []` and `[] # none` do
// not. The prefix test comes first, so `substr(2)` is reached only when two characters are there.
bool is_empty_list_line(std::string_view line) {
  return line.substr(0, 2) == "[]" && trim(line.substr(2)).empty() && line.size() >= 2;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

// Doubles each single quote, as YAML wants inside a single-quoted text, and leaves the outer
// quotes to the caller: `/opt/it's/zn` gives `/opt/it''s/zn`.
std::string yaml_quote(const fs::path& exe) {
  std::string out;
  for (char c : display(exe)) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

std::vector<std::string> yaml_meaningful_lines(std::string_view text) {
  std::vector<std::string> out;
  for (auto& line : split_lines(text)) {
    std::string t = trim(line);
    if (t.empty() || t.front() == '#') continue;
    // The line is kept with its indentation, not in its trimmed form, because dsh_patched tests
    // what stands in the first column.
    out.push_back(std::move(line));
  }
  return out;
}

// A scan of single lines, not a YAML parse. `serverName: x`, `- serverName: 'x'` and `serverName:
// "x" # note` all come down to `x` before the comparison.
bool yaml_names_server(std::string_view text) {
  for (const auto& line : yaml_meaningful_lines(text)) {
    std::string_view rest = line;
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (rest.substr(0, 2) == "- ") rest.remove_prefix(2);
    if (rest.substr(0, 11) != "serverName:") continue;
    rest.remove_prefix(11);
    // A `#` opens a comment only after a space, so a value such as `a#b` stays whole.
    if (auto hash = rest.find(" #"); hash != std::string_view::npos) rest = rest.substr(0, hash);
    std::string value = trim(rest);
    std::string_view v = value;
    while (!v.empty() && (v.front() == '\'' || v.front() == '"')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\'' || v.back() == '"')) v.remove_suffix(1);
    if (v == kServerName) return true;
  }
  return false;
}

// Works on text alone and touches no file. Returning the text unchanged means there is nothing to
// do, which wire_dsh relies on. Our own block must be handled first: it names our server too, so
// the check for a user's entry would otherwise refuse every second wiring.
std::string dsh_patched(std::string_view text, const fs::path& exe, bool remove) {
  const std::string nl = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  const std::string ours = block(exe, nl);
  auto begin = text.find(kBegin);
  // The end marker counts only after the begin marker. If it is absent, the text is treated as
  // holding no block of ours.
  auto end = begin == std::string_view::npos ? std::string_view::npos : text.find(kEnd, begin);
  if (end != std::string_view::npos) {
    std::size_t stop = end + kEnd.size();
    // Takes at most one line end after the marker, one character for `\n` and two for `\r\n`, so
    // that a blank line the user left below the block survives.
    for (std::size_t i = 0; i < nl.size() && stop < text.size() && (text[stop] == '\r' || text[stop] == '\n'); ++i)
      ++stop;
    std::string before(text.substr(0, begin));
    std::string after(text.substr(stop));
    if (!remove) return before + ours + after;
    // Takes back the blank line that appending put before the block: `- a\n` became `- a\n\n` plus
    // the block, and returns to `- a\n`.
    if (ends_with(before, nl + nl)) before.resize(before.size() - nl.size());
    std::string out = before + after;
    // With only comments or blanks left, the file would no longer hold a list, so an explicit
    // empty one is written. The `[]` case further down accepts that form when wiring again.
    if (yaml_meaningful_lines(out).empty()) {
      if (!out.empty() && out.back() != '\n') out += nl;
      out += "[]" + nl;
    }
    return out;
  }
  if (remove) return std::string(text);
  if (yaml_names_server(text))
    throw Error(fmt::format("it already has a {} MCP server of your own; left as is", kServerName));
  auto meaningful = yaml_meaningful_lines(text);
  if (meaningful.empty()) {
    std::string out(text);
    if (!out.empty() && out.back() != '\n') out += nl;
    return out + ours;
  }
  // Block items cannot follow a `[]` in the same YAML document, so that line is dropped and the
  // others, comments included, are joined again before our block.
  if (meaningful.size() == 1 && is_empty_list_line(meaningful.front())) {
    std::string out;
    bool any = false;
    for (const auto& line : split_lines(text)) {
      if (is_empty_list_line(line)) continue;
      if (any) out += nl;
      out += line;
      any = true;
    }
    if (!any) return ours;
    return out + nl + ours;
  }
  // Our item can only join a list whose items start in the first column. After a mapping such as
  // `servers:` or an indented list it would break the file, hence the refusal.
  if (meaningful.front().substr(0, 2) != "- ")
    throw Error(fmt::format(
        "it isn't a top-level list of patch entries (`- …` from the first column); add the {} MCP entry yourself",
        kServerName));
  std::string out(text);
  // Leaves one blank line before the block: a text already ending in a newline needs one more, any
  // other needs two.
  out += ends_with(out, "\n") ? nl : nl + nl;
  return out + ours;
}

// The block's arguments are not read back: it is ours, between its markers, and gives "mcp".
std::optional<WiredCommand> dsh_program_named() {
  std::optional<std::string> text;
  try {
    text = read_config_file(patch_file());
  } catch (...) {
    return std::nullopt;  // an unreadable patch file names no program: is_wired says the rest
  }
  if (!text) return std::nullopt;
  bool inside = false;
  for (const auto& line : split_lines(*text)) {
    if (line == kBegin) inside = true;
    if (line == kEnd) inside = false;
    std::string_view rest = line;
    auto at = rest.find("command: '");
    // Only a line between the markers with nothing but blanks before `command: '` counts, so
    // commands of the user's own entries are passed over.
    if (!inside || at == std::string_view::npos || trim(rest.substr(0, at)) != "") continue;
    // A single-quoted YAML text: '' stands for one quote.
    std::string value;
    // `command: '` is 10 characters long, so the scan starts just past the opening quote. It
    // undoes yaml_quote: `it''s'` yields `it's` and stops at the last quote.
    for (std::size_t i = at + 10; i < rest.size(); ++i) {
      if (rest[i] == '\'') {
        if (i + 1 < rest.size() && rest[i + 1] == '\'') {
          value += '\'';
          ++i;
          continue;
        }
        return value.empty() ? std::nullopt : std::optional<WiredCommand>({fs::path(value), {"mcp"}});
      }
      value += rest[i];
    }
  }
  return std::nullopt;
}

bool detect_dsh() { return util::path_exists(dsh_home()) || agents::find_agent_program("dsh").has_value(); }

bool is_wired_dsh(const fs::path& exe) {
  try {
    auto text = read_config_file(patch_file());
    if (!text || !yaml_names_server(*text)) return false;
    std::string joined;
    // Comment lines are left out of the search, so a path that is merely mentioned in a comment
    // does not count as wired. The path is sought in its quoted form, the way block() wrote it.
    for (const auto& line : yaml_meaningful_lines(*text)) joined += line + "\n";
    return joined.find(yaml_quote(exe)) != std::string::npos;
  } catch (...) {
    return false;
  }
}

std::optional<WiringChange> wire_dsh(const fs::path& exe, bool remove, bool dry_run) {
  if (!detect_dsh()) return std::nullopt;
  WiringChange change{"DeepSeek Harness", {}, {}};
  const fs::path path = patch_file();
  std::string text = read_config_file(path).value_or("");
  std::string next;
  try {
    next = dsh_patched(text, exe, remove);
  } catch (const Error& e) {
    // dsh_patched knows no file name, so its refusal gets the path put in front here.
    throw Error(fmt::format("{}: {}", util::tilde_path(path), e.message()));
  }
  if (next == text) {
    change.lines.push_back(report_file_change(path, false));
    return change;
  }
  change.lines.push_back(report_file_change(path, write_with_backup(path, next, dry_run)));
  if (!remove)
    change.notes.emplace_back(
        "DeepSeek Harness reads zephanor-network messages when it checks its inbox; start a new dsh session to load "
        "the MCP server.");
  return change;
}

bool detect_sorvel() { return agents::find_agent_program("sorvel").has_value(); }

bool is_wired_sorvel(const fs::path&) { return config::load_config().sorvel; }

std::optional<WiringChange> wire_sorvel(const fs::path&, bool remove, bool dry_run) {
  if (!detect_sorvel()) return std::nullopt;
  WiringChange change{"Sorvel", {}, {}};
  const bool want = !remove;
  bool already = false;
  // A dry run only reads the setting. A real run compares and sets inside the one update, so the
  // answer concerns the same configuration that is changed, and the callback returns whether it
  // changed anything.
  if (dry_run) {
    already = config::read_config().sorvel == want;
  } else {
    config::update_config([&](config::Config& cfg) {
      already = cfg.sorvel == want;
      cfg.sorvel = want;
      return !already;
    });
  }
  if (already)
    change.lines.emplace_back("already set");
  else
    change.lines.emplace_back(want ? "lists your live Sorvel sessions" : "stopped listing Sorvel sessions");
  return change;
}

}  // namespace zn::setup
