// The hosts that keep their MCP servers and hooks in JSON files of their own: Cursor, Gemini CLI,
// Copilot CLI and ZCode Desktop.

#include <sys/stat.h>

#include <fmt/format.h>

#include "setup/hosts.hpp"
#include "agents/agent.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"
#include "util/file.hpp"

namespace zn::setup {

namespace {

// Built on first use: a global would be built at every start of the program, whatever its command.
const std::string& server_key() {
  static const std::string key(kServerName);
  return key;
}

// The `error_code` form answers false instead of throwing when the path is missing or cannot be
// examined.
bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

fs::path home() { return util::home_dir(); }
fs::path cursor_dir() { return home() / ".cursor"; }
fs::path copilot_dir() { return home() / ".copilot"; }

std::string exe_text(const fs::path& exe) { return display(exe); }

// The nested braces matter: a list holding a pair that starts with a string becomes a JSON object
// with that one key.
Json agent_env(std::string_view key) { return Json{{"ZEPHANOR_NETWORK_AGENT", std::string(key)}}; }

Json cursor_entry(const fs::path& exe) {
  Json e = Json::object();
  e["type"] = "stdio";
  e["command"] = exe_text(exe);
  e["args"] = Json::array({"mcp"});
  e["env"] = agent_env("cursor");
  return e;
}

Json gemini_entry(const fs::path& exe) {
  Json e = Json::object();
  e["command"] = exe_text(exe);
  e["args"] = Json::array({"mcp"});
  e["env"] = agent_env("gemini");
  e["timeout"] = 660000;
  // With `trust` set, Gemini CLI runs this server's tools without asking the user to confirm each
  // call.
  e["trust"] = true;
  return e;
}

Json copilot_entry(const fs::path& exe) {
  Json e = Json::object();
  e["type"] = "local";
  e["command"] = exe_text(exe);
  e["args"] = Json::array({"mcp"});
  e["env"] = agent_env("copilot");
  // `*` offers Copilot CLI all of the server's tools instead of a list of names that would have to
  // be kept up to date here.
  e["tools"] = Json::array({"*"});
  e["timeout"] = 660000;
  return e;
}

Json zcode_entry(const fs::path& exe) {
  Json e = Json::object();
  e["type"] = "stdio";
  e["command"] = exe_text(exe);
  e["args"] = Json::array({"mcp"});
  e["env"] = agent_env("zcode");
  return e;
}

// Pairs a host's own name for an event with the word our hook command is given for it. The words
// are the same for each host, so only the left column differs: Cursor's `beforeSubmitPrompt` and
// Copilot's `userPromptSubmitted` both become `user-prompt-submit`.
struct Event {
  const char* host_event;
  const char* word;
};

constexpr Event kCursorEvents[] = {{"sessionStart", "session-start"},
                                   {"beforeSubmitPrompt", "user-prompt-submit"},
                                   {"postToolUse", "post-tool-use"},
                                   {"stop", "stop"},
                                   {"sessionEnd", "session-end"}};

HookEntries cursor_hooks(const fs::path& exe) {
  HookEntries out;
  for (const auto& ev : kCursorEvents) {
    Json e = Json::object();
    e["command"] = hook_command(exe, "cursor", ev.word);
    e["timeout"] = 10;
    // Compared through a string_view because `==` on two `const char*` would compare addresses,
    // not letters. Only the tool event gets a matcher in Cursor's file.
    if (std::string_view(ev.word) == "post-tool-use") e["matcher"] = "*";
    out.emplace_back(ev.host_event, std::move(e));
  }
  return out;
}

// Gemini CLI wants one level more than Cursor: each event holds groups, and a group has a matcher
// and its own list of hooks. The table therefore carries a timeout per event, and the result pairs
// each event with a whole group, not with a bare hook.
HookEntries gemini_hooks(const fs::path& exe) {
  struct G {
    const char* host_event;
    const char* word;
    int timeout;
  };
  constexpr G events[] = {{"SessionStart", "session-start", 10000},
                          {"BeforeAgent", "user-prompt-submit", 10000},
                          {"AfterTool", "post-tool-use", 10000},
                          {"AfterAgent", "stop", 10000},
                          {"SessionEnd", "session-end", 5000}};
  HookEntries out;
  for (const auto& ev : events) {
    Json hook = Json::object();
    hook["type"] = "command";
    hook["name"] = fmt::format("{}-{}", kServerName, ev.word);
    hook["command"] = hook_command(exe, "gemini", ev.word);
    hook["timeout"] = ev.timeout;
    Json group = Json::object();
    group["matcher"] = "*";
    // `Json::array` makes the one-element list explicit, so the hook object is wrapped and does
    // not stand in the list's place.
    group["hooks"] = Json::array({hook});
    out.emplace_back(ev.host_event, std::move(group));
  }
  return out;
}

// Builds the whole document afresh, without reading what is on disk, because the hook file it goes
// to is entirely ours. That is also why wire_copilot can delete the file when unwiring.
Json copilot_hook_document(const fs::path& exe) {
  constexpr Event events[] = {{"sessionStart", "session-start"},
                              {"userPromptSubmitted", "user-prompt-submit"},
                              {"postToolUse", "post-tool-use"},
                              {"agentStop", "stop"},
                              {"sessionEnd", "session-end"}};
  Json hooks = Json::object();
  for (const auto& ev : events) {
    Json e = Json::object();
    e["type"] = "command";
    e["bash"] = hook_command(exe, "copilot", ev.word);
    e["timeoutSec"] = 10;
    hooks[ev.host_event] = Json::array({e});
  }
  Json doc = Json::object();
  doc["version"] = 1;
  doc["hooks"] = std::move(hooks);
  return doc;
}

// Our entry in a servers file's "mcpServers" object, set or deleted, with the entry an older name of this
// program left for the same path removed; true when the file changed.
bool edit_servers_file(const fs::path& path, const fs::path& exe, const Json& entry, bool remove, bool dry_run) {
  Json doc = read_plain_json(path);
  // `servers` refers into `doc`, so the edits below change the document that is written at the
  // end. A file without the key gets an empty object to work on.
  Json& servers = object_at(root_object(doc), "mcpServers");
  remove_old_mcp_entry(servers, exe);
  if (remove)
    erase_key(servers, server_key());
  else
    servers[server_key()] = entry;
  return write_json_file(path, doc, dry_run);
}

// The servers object of a ZCode document, created on the way.
Json& zcode_servers_object(Json& doc, bool nested) {
  // The result points into `doc` and is valid only as long as `doc` lives. Callers either edit and
  // write that same document or, like read_zcode_servers, take a copy.
  Json& root = root_object(doc);
  if (!nested) return object_at(root, "mcpServers");
  return object_at(object_at(root, "mcp"), "servers");
}

// The command of our entry in a servers object and its arguments; none when there is no such entry.
std::optional<WiredCommand> entry_command(const Json& servers) {
  if (!servers.is_object()) return std::nullopt;
  auto entry = servers.find(server_key());
  if (entry == servers.end() || !entry->is_object()) return std::nullopt;
  auto command = entry->find("command");
  if (command == entry->end()) return std::nullopt;
  // opencode's command is a list: the program, then its arguments; the others have "args".
  const bool listed = command->is_array() && !command->empty();
  const Json& program = listed ? (*command)[0] : *command;
  if (!program.is_string() || program.get_ref<const std::string&>().empty()) return std::nullopt;
  WiredCommand wired{fs::path(program.get<std::string>()), {}};
  const auto args = entry->find("args");
  // Points at the list that holds the arguments, or at nothing. `["/x/zn", "mcp"]` is read from
  // index 1 and `"args": ["mcp"]` from index 0, so both give the program `/x/zn` with the argument
  // `mcp`.
  const Json* words = listed ? &*command : args != entry->end() && args->is_array() ? &*args : nullptr;
  // A word that is not a string is kept as its JSON text, so a number 5 becomes `5` and no
  // argument drops out of its position.
  if (words)
    for (std::size_t i = listed ? 1 : 0; i < words->size(); ++i)
      wired.args.push_back((*words)[i].is_string() ? (*words)[i].get<std::string>() : (*words)[i].dump());
  // opencode calls it "environment"; the others "env".
  for (const char* key : {"env", "environment"}) {
    const auto env = entry->find(key);
    // A key that is absent or holds something other than an object moves the search to the next
    // spelling. The first object found settles it, and the two are never merged.
    if (env == entry->end() || !env->is_object()) continue;
    for (const auto& [name, value] : env->items())
      wired.env.emplace_back(name, value.is_string() ? value.get<std::string>() : value.dump());
    break;
  }
  return wired;
}

}  // namespace

std::optional<WiredCommand> json_entry_command(const fs::path& path, std::string_view key) {
  try {
    Json doc = read_plain_json(path);
    // Asking `contains` first matters because `[]` on a document that can be changed would add the
    // missing key with a null value.
    if (!doc.is_object() || !doc.contains(key)) return std::nullopt;
    return entry_command(doc[std::string(key)]);
  } catch (...) {
    return std::nullopt;  // an unreadable file names no program: is_wired says the rest
  }
}

std::optional<WiredCommand> cursor_program_named() {
  return json_entry_command(cursor_dir() / "mcp.json", "mcpServers");
}
std::optional<WiredCommand> gemini_program_named() {
  return json_entry_command(gemini_home() / "settings.json", "mcpServers");
}
std::optional<WiredCommand> copilot_program_named() {
  return json_entry_command(copilot_dir() / "mcp-config.json", "mcpServers");
}
std::optional<WiredCommand> zcode_program_named() {
  try {
    Json servers = read_zcode_servers(home() / ".zcode" / "cli" / "config.json", true);
    // The second file is consulted only when the first holds no servers whatever. is_wired_zcode
    // follows the same order and wire_zcode arranges the files to suit it, so the three have to be
    // changed together.
    if (servers.empty()) servers = read_zcode_servers(home() / ".agents" / "mcp.json", false);
    return entry_command(servers);
  } catch (...) {
    return std::nullopt;  // an unreadable file names no program: is_wired says the rest
  }
}

bool detect_cursor() { return util::path_exists(cursor_dir()) || program_found("cursor-agent"); }
bool detect_gemini() { return util::path_exists(gemini_home()) || program_found("gemini"); }
bool detect_copilot() { return util::path_exists(copilot_dir()) || program_found("copilot"); }
// Goes by folders alone, with no search for a program, and a plain file of that name does not
// count.
bool detect_zcode() { return is_folder(home() / ".zcode" / "cli") || is_folder(home() / ".zcode" / "v2"); }

// Looks for the program path in the servers file alone; hooks.json has no say in whether Cursor
// counts as wired.
bool is_wired_cursor(const fs::path& exe) { return file_contains(cursor_dir() / "mcp.json", escaped_path(exe)); }
bool is_wired_gemini(const fs::path& exe) { return file_contains(gemini_home() / "settings.json", escaped_path(exe)); }
bool is_wired_copilot(const fs::path& exe) {
  return file_contains(copilot_dir() / "mcp-config.json", escaped_path(exe));
}

// Returns a copy, since the document it comes from ends with this function. Missing levels are
// created only in that local document, so an absent key reads as an empty object and nothing
// reaches the disk.
Json read_zcode_servers(const fs::path& path, bool nested) {
  Json doc = read_plain_json(path);
  return zcode_servers_object(doc, nested);
}

bool is_wired_zcode(const fs::path& exe) {
  try {
    Json servers = read_zcode_servers(home() / ".zcode" / "cli" / "config.json", true);
    if (servers.empty()) servers = read_zcode_servers(home() / ".agents" / "mcp.json", false);
    // The path has to be in our own entry, not just somewhere in the file. The `contains` test
    // also keeps `[]` from adding an empty entry to the copy.
    return servers.contains(server_key()) && json_mentions(escaped_path(exe), servers[server_key()]);
  } catch (...) {
    return false;
  }
}

// Cursor keeps servers and hooks in two files, so each is read, edited and reported on its own
// line. nullopt means Cursor was not found; a host that is present but already up to date still
// gives a change with its lines.
std::optional<WiringChange> wire_cursor(const fs::path& exe, bool remove, bool dry_run) {
  if (!util::path_exists(cursor_dir()) && !program_found("cursor-agent")) return std::nullopt;
  WiringChange change{"Cursor", {}, {}};
  const fs::path mcp = cursor_dir() / "mcp.json";
  change.lines.push_back(report_file_change(mcp, edit_servers_file(mcp, exe, cursor_entry(exe), remove, dry_run)));

  const fs::path hooks_path = cursor_dir() / "hooks.json";
  Json doc = read_plain_json(hooks_path);
  Json& root = root_object(doc);
  // Unwiring never creates the file: without the version, a document holding nothing is not written.
  if (!remove || util::path_exists(hooks_path)) root["version"] = 1;
  // Wiring and unwiring share this call and differ only in `remove`, so our hooks are recognised
  // by the same key, `cursor`, both ways.
  remove_own_hooks(object_at(root, "hooks"), "cursor", cursor_hooks(exe), remove);
  change.lines.push_back(report_file_change(hooks_path, write_json_file(hooks_path, doc, dry_run)));
  return change;
}

// Servers and hooks share one settings.json here, so both edits are made on one document and
// written once. Writing them separately would need a second read to keep the first edit.
std::optional<WiringChange> wire_gemini(const fs::path& exe, bool remove, bool dry_run) {
  if (!util::path_exists(gemini_home()) && !program_found("gemini")) return std::nullopt;
  WiringChange change{"Gemini CLI", {}, {}};
  const fs::path path = gemini_home() / "settings.json";
  Json doc = read_plain_json(path);
  Json& root = root_object(doc);
  // `servers` points into `root`, so finish with it before `hooks` is added below. A JSON type
  // that keeps its keys in a vector would move its members when one is added.
  Json& servers = object_at(root, "mcpServers");
  remove_old_mcp_entry(servers, exe);
  if (remove)
    erase_key(servers, server_key());
  else
    servers[server_key()] = gemini_entry(exe);
  remove_own_hooks(object_at(root, "hooks"), "gemini", gemini_hooks(exe), remove);
  const bool changed = write_json_file(path, doc, dry_run);
  change.lines.push_back(report_file_change(path, changed));
  // The note appears only when wiring changed the file, so a repeated run with the same result
  // does not show it again.
  if (!remove && changed)
    change.notes.emplace_back("Gemini CLI only runs zephanor-network in trusted folders (`/permissions trust`).");
  return change;
}

std::optional<WiringChange> wire_copilot(const fs::path& exe, bool remove, bool dry_run) {
  if (!util::path_exists(copilot_dir()) && !program_found("copilot")) return std::nullopt;
  WiringChange change{"Copilot CLI", {}, {}};
  const fs::path mcp = copilot_dir() / "mcp-config.json";
  change.lines.push_back(report_file_change(mcp, edit_servers_file(mcp, exe, copilot_entry(exe), remove, dry_run)));
  // Done for wiring and unwiring alike, before our present hook file is dealt with. It is handed
  // the report lines so that it can add its own.
  remove_own_file(copilot_dir() / "hooks" / "vantor.json", exe, dry_run, change.lines);
  const fs::path hook_file = copilot_dir() / "hooks" / "zephanor-network.json";
  // The hook file holds nothing but our hooks, so it is deleted whole. The servers file above is
  // shared, so there only our entry goes.
  if (remove)
    remove_file_line(hook_file, dry_run, change.lines);
  else
    change.lines.push_back(
        report_file_change(hook_file, write_json_file(hook_file, copilot_hook_document(exe), dry_run)));
  return change;
}

std::optional<WiringChange> wire_zcode(const fs::path& exe, bool remove, bool dry_run) {
  if (!detect_zcode()) return std::nullopt;
  WiringChange change{"ZCode Desktop", {}, {}};
  const fs::path a = home() / ".zcode" / "cli" / "config.json";
  const fs::path b = home() / ".agents" / "mcp.json";

  // Deletes our entry from a file; a file without it is neither written nor reported.
  auto take_out = [&](const fs::path& path, bool nested) {
    Json doc = read_plain_json(path);
    // Looking for the entry may already have created empty levels in `doc`. Leaving here throws
    // that document away, so a file without our entry keeps its exact text.
    if (!erase_key(zcode_servers_object(doc, nested), server_key())) return;
    change.lines.push_back(report_file_change(path, write_json_file(path, doc, dry_run)));
  };
  auto put_in = [&](const fs::path& path, bool nested) {
    Json doc = read_plain_json(path);
    // Assigning replaces the entry as a whole, so fields from an earlier wiring do not linger,
    // while the other servers in the file keep theirs.
    zcode_servers_object(doc, nested)[server_key()] = zcode_entry(exe);
    change.lines.push_back(report_file_change(path, write_json_file(path, doc, dry_run)));
  };

  // Wiring may have chosen either file, so unwiring clears both.
  if (remove) {
    take_out(a, true);
    take_out(b, false);
  } else {
    Json servers_a = read_zcode_servers(a, true);
    // Our own entry does not count as another server. Otherwise a first file holding only us would
    // keep us there even when the user's servers live in the second.
    bool others_in_a = false;
    for (const auto& item : servers_a.items())
      if (item.key() != server_key()) others_in_a = true;
    // The entry goes where the user's servers are. With `x` in the first file it stays there; with
    // the first empty or holding only us and `x` in the second, it goes to the second; with both
    // empty it goes to the first. Our own entry makes the second file count as filled, so wiring
    // again picks the same place.
    if (others_in_a || read_zcode_servers(b, false).empty()) {
      put_in(a, true);
    } else {
      put_in(b, false);
      // Our entry must leave the first file, because the readers turn to the second only when the
      // first has no servers.
      take_out(a, true);
    }
  }
  // Can only be true when unwiring found our entry in neither file, since wiring adds a line
  // through `put_in` whichever file it picks.
  if (change.lines.empty())
    change.lines.emplace_back("no MCP server to remove");
  else if (!remove)
    change.notes.emplace_back("Reload MCP in ZCode Desktop (or start a new session) to load zephanor-network.");
  return change;
}

}  // namespace zn::setup
