// opencode and pi load TypeScript plug-ins: wiring writes ours with the program path filled in, and for
// opencode also its MCP server entry.

#include <sys/stat.h>

#include <fmt/format.h>

#include "setup/hosts.hpp"
#include "setup/plugin_texts.hpp"
#include "agents/agent.hpp"
#include "util/file.hpp"

namespace zn::setup {

namespace {

// Puts the path wherever the placeholder stands in a plug-in text, escaped for a double-quoted
// string: `C:\a` is written as `C:\\a`. The search resumes after the inserted value, so a path
// that itself contained the placeholder would not be expanded again and the loop ends.
// plugin_engine undoes this escaping and must be changed along with it.
std::string fill(std::string_view text, const fs::path& exe) {
  std::string value;
  for (char c : display(exe)) {
    if (c == '\\' || c == '"') value += '\\';
    value += c;
  }
  std::string out(text);
  const std::string_view placeholder = "__ENGINE_EXE__";
  for (auto at = out.find(placeholder); at != std::string::npos; at = out.find(placeholder, at + value.size()))
    out.replace(at, placeholder.size(), value);
  return out;
}

// The plug-in file: deleted when unwiring, written when wiring.
void plugin_file(const fs::path& path, const std::string& text, bool remove, bool dry_run,
                 std::vector<std::string>& lines) {
  if (remove)
    remove_file_line(path, dry_run, lines);
  else
    lines.push_back(report_file_change(path, write_with_backup(path, text, dry_run)));
}

// The program a plug-in of ours runs: its ENGINE string, as fill() wrote it, with the arguments our
// plug-ins give it.
std::optional<WiredCommand> plugin_engine(const fs::path& path) {
  std::optional<std::string> text;
  try {
    text = read_config_file(path);
  } catch (...) {
    return std::nullopt;  // an unreadable plug-in names no program: is_wired says the rest
  }
  if (!text) return std::nullopt;
  // The search depends on this exact spelling, spaces included, so the declaration in the plug-in
  // texts has to keep it.
  const std::string_view start = "const ENGINE = \"";
  auto at = text->find(start);
  if (at == std::string::npos) return std::nullopt;
  std::string value;
  for (std::size_t i = at + start.size(); i < text->size(); ++i) {
    char c = (*text)[i];
    // The quote is tested before escapes are undone. An escaped quote is taken in by the next step
    // and so never ends the string: `a\"b"` yields `a"b`.
    if (c == '"') return value.empty() ? std::nullopt : std::optional<WiredCommand>({fs::path(value), {"mcp"}});
    if (c == '\\' && i + 1 < text->size()) c = (*text)[++i];
    // The string has to close on its own line; a line end before the closing quote means no
    // program is named.
    if (c == '\n') break;
    value += c;
  }
  return std::nullopt;
}

}  // namespace

std::optional<WiredCommand> opencode_program_named() {
  // The server entry comes first and the plug-in second. The second covers a user of
  // opencode.jsonc, where wiring writes the plug-in but makes no JSON entry.
  if (auto command = json_entry_command(opencode_dir() / "opencode.json", "mcp")) return command;
  return plugin_engine(opencode_dir() / "plugins" / "zephanor-network.ts");
}
std::optional<WiredCommand> pi_program_named() { return plugin_engine(pi_agent_dir() / "extensions" / "zephanor-network.ts"); }

std::string opencode_plugin(const fs::path& exe) { return fill(kOpencodePlugin, exe); }
std::string pi_plugin(const fs::path& exe) { return fill(kPiPlugin, exe); }

bool detect_opencode() { return util::path_exists(opencode_dir()) || program_found("opencode"); }
bool detect_pi() { return util::path_exists(pi_agent_dir()) || program_found("pi"); }
bool is_wired_opencode(const fs::path&) {
  // Only the plug-in's presence counts. Neither its text nor the program path in it is compared,
  // which is why the argument has no name.
  return util::path_exists(opencode_dir() / "plugins" / "zephanor-network.ts");
}
bool is_wired_pi(const fs::path&) { return util::path_exists(pi_agent_dir() / "extensions" / "zephanor-network.ts"); }

std::optional<WiringChange> wire_opencode(const fs::path& exe, bool remove, bool dry_run) {
  if (!util::path_exists(opencode_dir()) && !program_found("opencode")) return std::nullopt;
  WiringChange change{"opencode", {}, {}};
  const fs::path json = opencode_dir() / "opencode.json";
  // Applies only when opencode.jsonc stands alone. If both files exist, opencode.json is edited as
  // usual. The plug-in steps below run in either case.
  if (util::path_exists(opencode_dir() / "opencode.jsonc") && !util::path_exists(json)) {
    change.notes.push_back(fmt::format(
        "opencode: you use opencode.jsonc, which zephanor-network doesn't edit. Add under \"mcp\": \"{}\": "
        "{{\"type\": \"local\", \"command\": [\"{}\", \"mcp\"], \"environment\": {{\"ZEPHANOR_NETWORK_AGENT\": "
        "\"opencode\"}}}}",
        kServerName, display(exe)));
  } else {
    Json doc = read_plain_json(json);
    Json& mcp = object_at(root_object(doc), "mcp");
    remove_old_mcp_entry(mcp, exe);
    if (remove) {
      erase_key(mcp, kServerName);
    } else {
      Json entry = Json::object();
      entry["type"] = "local";
      // Program and argument share one list here, unlike the `command` and `args` pair of the
      // other JSON hosts; entry_command reads both forms.
      entry["command"] = Json::array({display(exe), "mcp"});
      entry["environment"] = Json{{"ZEPHANOR_NETWORK_AGENT", "opencode"}};
      entry["enabled"] = true;
      mcp[std::string(kServerName)] = std::move(entry);
    }
    change.lines.push_back(report_file_change(json, write_json_file(json, doc, dry_run)));
  }
  remove_own_file(opencode_dir() / "plugins" / "vantor.ts", exe, dry_run, change.lines);
  plugin_file(opencode_dir() / "plugins" / "zephanor-network.ts", opencode_plugin(exe), remove, dry_run,
              change.lines);
  return change;
}

std::optional<WiringChange> wire_pi(const fs::path& exe, bool remove, bool dry_run) {
  if (!util::path_exists(pi_agent_dir()) && !program_found("pi")) return std::nullopt;
  WiringChange change{"pi", {}, {}};
  remove_own_file(pi_agent_dir() / "extensions" / "vantor.ts", exe, dry_run, change.lines);
  // The plug-in is all there is to pi's wiring: no server entry is written, so pi_program_named
  // and is_wired_pi look at this same file.
  plugin_file(pi_agent_dir() / "extensions" / "zephanor-network.ts", pi_plugin(exe), remove, dry_run, change.lines);
  return change;
}

}  // namespace zn::setup
