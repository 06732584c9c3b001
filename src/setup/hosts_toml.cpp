// The hosts that register MCP servers in a TOML config.toml and take hooks from JSON beside it: Codex
// and Grok CLI. config.toml is edited in place: everything outside our table stays byte for byte.

#include <sstream>
#include <sys/stat.h>

#include <fmt/format.h>

#include "rt/error.hpp"
#include "setup/hosts.hpp"
#include "tomledit/document.hpp"
#include "agents/agent.hpp"
#include "util/env.hpp"
#include "util/old_copy.hpp"
#include "util/paths.hpp"
#include "util/file.hpp"

namespace zn::setup {

namespace {

using tomledit::Document;
using tomledit::Path;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Built where used: a global would be built at every start of the program, whatever its command.
Path servers_key() { return {"mcp_servers"}; }
Path our_key() { return {"mcp_servers", std::string(kServerName)}; }

// config.toml as an editable document; a missing file is empty.
Document read_toml(const fs::path& path) {
  std::string text = read_config_file(path).value_or("");
  try {
    return Document(std::move(text));
  } catch (const Error& e) {
    // The parser's error does not say which file it read, so the path is put on top and the
    // original chain of causes is kept beneath it.
    throw Error(fmt::format("parsing {}", display(path)), e.chain());
  }
}

// Writes the document back; a file that never existed is not created to say nothing, and one setup
// made is removed once it says nothing.
bool write_toml(const fs::path& path, const Document& doc, bool dry_run) {
  if (doc.text().empty() && !util::path_exists(path)) return false;
  // Text made only of blanks counts as saying nothing, so leftover empty lines do not keep a file
  // alive.
  return write_or_remove_skeleton(path, doc.text(), trim(doc.text()).empty(), dry_run);
}

// False for a missing key as well as for a value of another kind. Callers ask this about
// `mcp_servers` before removing anything beneath it.
bool table_like(const Document& doc, const Path& path) {
  const toml::node* node = doc.find(path);
  return node && node->is_table();
}

// The server table's keys and values in their order.
Pairs server_table(const fs::path& exe, std::string_view agent, bool grok) {
  // Builds an inline table as TOML source; the doubled braces are fmt's way of printing one. With
  // HOME set to `/home/u` the result is `{ ZEPHANOR_NETWORK_AGENT = "codex", ZEPHANOR_NETWORK_HOME
  // = "/home/u" }`. HOME is the value at the time of wiring, and without it the second key is left
  // out.
  std::string env = fmt::format("{{ ZEPHANOR_NETWORK_AGENT = {}", tomledit::quote_string(agent));
  if (auto home = util::env_var_os("HOME"))
    env += fmt::format(", ZEPHANOR_NETWORK_HOME = {}", tomledit::quote_string(*home));
  env += " }";
  // The values are pieces of TOML source, not plain strings, because set_server_table copies them
  // into the file as they are. A text value must therefore pass through `quote_string` first.
  Pairs out{{"command", tomledit::quote_string(display(exe))}, {"args", "[\"mcp\"]"}, {"env", env}};
  if (grok) out.emplace_back("enabled", "true");
  // Seconds, going by the key's name: 660 here is the same span as the 660000 milliseconds of
  // `toolCallTimeoutMs` in the DeepSeek Harness block.
  out.emplace_back("tool_timeout_sec", "660");
  // Codex takes its approval setting inside the server table. For Grok it is a rule in the
  // `permission` table, which grok_allow adds.
  if (!grok) out.emplace_back("default_tools_approval_mode", tomledit::quote_string("approve"));
  return out;
}

// Sets mcp_servers.zephanor-network to the table: a table of our own [header] has its body replaced
// where it stands; any other form is taken out and the table added at the end.
void set_server_table(Document& doc, const fs::path& path, const Pairs& table) {
  const Path servers = servers_key(), ours = our_key();
  if (const toml::node* node = doc.find(servers)) {
    // TOML does not let a later header extend an inline table, so `mcp_servers = { … }` cannot
    // take our table. The refusal comes before the document is changed.
    if (!node->is_table() || doc.is_inline_table(servers))
      throw Error(fmt::format("mcp_servers in {} isn't a table of its own; add the {} server yourself",
                              display(path), kServerName));
  }
  if (doc.find(ours)) {
    // `own` will point into this layout, which describes the text as it is now. Neither may be
    // used once the document has been replaced.
    tomledit::Layout layout = tomledit::scan(doc.text());
    const tomledit::Section* own = nullptr;
    bool spread = false;
    for (const auto& sec : layout.sections) {
      if (sec.root || sec.array) continue;
      if (sec.header == ours)
        own = &sec;
      else if (sec.header.size() > ours.size() && std::equal(ours.begin(), ours.end(), sec.header.begin()))
        spread = true;
    }
    if (own && !spread) {
      // Replacement stops after the last key line, so blank lines and comments that follow it
      // stay, while whatever stands between the keys is rewritten. A header with no keys leaves
      // `end` at the start of the body, and the new lines are simply inserted.
      std::size_t end = own->body_begin;
      for (const auto& line : own->lines)
        if (line.kind == tomledit::LineKind::entry) end = line.end;
      std::string body;
      for (const auto& [key, value] : table) body += fmt::format("{} = {}{}", key, value, layout.newline);
      std::string next = doc.text();
      next.replace(own->body_begin, end - own->body_begin, body);
      // The edited text is parsed again, so later searches and edits see the new table and not
      // positions from the old text.
      doc = Document(std::move(next));
      return;
    }
    // Reached when our server is written some other way, for example with dotted keys or with
    // subtables. Taking it out whole first means no old key is left beside the new ones.
    doc.remove(ours);
  }
  for (const auto& [key, value] : table) {
    Path p = ours;
    p.push_back(key);
    doc.set(p, value);
  }
}

// One table serves both hosts, whose groups differ only in which events get a matcher: Codex has
// one on `SessionStart` and `PostToolUse`, Grok on `PostToolUse` alone. The key goes into the hook
// command, and the is_wired functions later search for it there.
HookEntries hook_groups(const fs::path& exe, std::string_view key, bool grok) {
  struct E {
    const char* host_event;
    const char* word;
    int timeout;
    bool codex_matcher, grok_matcher;
  };
  constexpr E events[] = {{"SessionStart", "session-start", 10, true, false},
                          {"UserPromptSubmit", "user-prompt-submit", 10, false, false},
                          {"PostToolUse", "post-tool-use", 10, true, true},
                          {"Stop", "stop", 10, false, false},
                          {"SessionEnd", "session-end", 3, false, false}};
  HookEntries out;
  for (const auto& ev : events) {
    Json hook = Json::object();
    hook["type"] = "command";
    hook["command"] = hook_command(exe, key, ev.word);
    hook["timeout"] = ev.timeout;
    Json group = Json::object();
    group["hooks"] = Json::array({hook});
    if (grok ? ev.grok_matcher : ev.codex_matcher) group["matcher"] = "*";
    out.emplace_back(ev.host_event, std::move(group));
  }
  return out;
}

// The "allow" array's text with its elements as given.
std::string array_text(const toml::array& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    // Strings are quoted anew and other values are written as TOML writes them, so an odd element
    // of the user's is carried over: `"a"` and 5 give `["a", 5]`.
    if (auto s = item.value<std::string>()) {
      out += tomledit::quote_string(*s);
    } else {
      out += toml_text(item);
    }
  }
  return out + "]";
}

// The `*` lets one rule cover the tools whose names begin with our server name and two
// underscores. Unwiring finds the rule by comparing the full text, so a changed pattern would
// leave earlier ones behind.
std::string grok_permission() { return fmt::format("MCPTool({}__*)", kServerName); }

void grok_allow(Document& doc, const fs::path& path, bool remove) {
  const Path permission{"permission"};
  const Path allow{"permission", "allow"};
  const std::string ours = grok_permission();
  const toml::node* perm = doc.find(permission);
  if (remove) {
    if (!perm || !perm->is_table()) return;
    const toml::node* list = doc.find(allow);
    if (!list || !list->is_array()) return;
    toml::array kept;
    // An element that is not a string gives an empty optional, which never equals our rule, so it
    // is kept.
    for (const auto& item : *list->as_array())
      if (item.value<std::string>() != ours) kept.push_back(item);
    // An empty `allow` is removed outright. When the sizes match, our rule was not there and the
    // list is left untouched, which preserves the user's own layout of it.
    if (kept.empty())
      doc.remove(allow);
    else if (kept.size() != list->as_array()->size())
      doc.set(allow, array_text(kept));
    // Looked up again because the edit above may have replaced the nodes that the earlier pointer
    // referred to. A `permission` table left with no keys then goes too.
    perm = doc.find(permission);
    if (perm && perm->is_table() && perm->as_table()->empty()) doc.remove(permission);
    return;
  }
  if (perm && !perm->is_table())
    throw Error(fmt::format("permission in {} isn't a table; allow {} yourself", display(path), ours));
  const toml::node* list = doc.find(allow);
  if (!list) {
    doc.set(allow, fmt::format("[{}]", tomledit::quote_string(ours)));
    return;
  }
  // A value that is not a list is left as it stands, with no rule added and no error.
  if (!list->is_array()) return;
  // A rule that is already present ends the work without touching the text, so wiring again does
  // not add it twice.
  for (const auto& item : *list->as_array())
    if (item.value<std::string>() == ours) return;
  // The document's own array is read-only here, so the rule is added to a copy, whose text then
  // replaces the old value.
  toml::array grown = *list->as_array();
  grown.push_back(ours);
  doc.set(allow, array_text(grown));
}

// A hooks JSON file: root and "hooks" objects, our entries replaced.
Json hooks_document(const fs::path& path, std::string_view key, const HookEntries& groups, bool remove) {
  Json doc = read_plain_json(path);
  remove_own_hooks(object_at(root_object(doc), "hooks"), key, groups, remove);
  return doc;
}

// The command of our server table in a config.toml and its "args"; none when the file cannot be read.
std::optional<WiredCommand> toml_entry_command(const fs::path& path) {
  try {
    auto text = read_config_file(path);
    if (!text) return std::nullopt;
    toml::table doc = toml::parse(*text);
    // In toml++ a lookup of a missing key gives an empty view that can itself be looked into, so a
    // file without the table or the command falls through to the test below.
    auto entry = doc["mcp_servers"][kServerName];
    auto command = entry["command"].value<std::string>();
    if (!command || command->empty()) return std::nullopt;
    WiredCommand wired{fs::path(*command), {}};
    // An argument that is not a string keeps its place as TOML text. The `env` values below are
    // treated the same way.
    if (const toml::array* args = entry["args"].as_array())
      for (const auto& arg : *args) wired.args.push_back(arg.value<std::string>().value_or(toml_text(arg)));
    if (const toml::table* env = entry["env"].as_table())
      for (const auto& [key, value] : *env)
        wired.env.emplace_back(std::string(key.str()), value.value<std::string>().value_or(toml_text(value)));
    return wired;
  } catch (...) {
    return std::nullopt;  // an unreadable file names no program: is_wired says the rest
  }
}

}  // namespace

std::optional<WiredCommand> codex_program_named() {
  return toml_entry_command(agents::codex_home() / "config.toml");
}
std::optional<WiredCommand> grok_program_named() { return toml_entry_command(grok_home() / "config.toml"); }

std::string toml_text(const toml::node& node) {
  std::ostringstream text;
  // `visit` hands over the value in its concrete type, so each kind is printed by its own stream
  // operator.
  node.visit([&](const auto& value) { text << value; });
  return text.str();
}

bool detect_codex() { return program_found("codex") || util::path_exists(agents::codex_home()); }
bool detect_grok() { return program_found("grok") || util::path_exists(grok_home()); }

// Both halves must be present: the program path in config.toml and a hook command of ours in
// hooks.json. The searched words follow from hook_command, which puts `hook` and the host's key
// after the program.
bool is_wired_codex(const fs::path& exe) {
  return file_contains(agents::codex_home() / "config.toml", display(exe)) &&
         file_contains(agents::codex_home() / "hooks.json", "hook codex");
}

bool is_wired_grok(const fs::path& exe) {
  return file_contains(grok_home() / "config.toml", display(exe)) &&
         file_contains(grok_home() / "hooks" / "zephanor-network.json", "hook grok");
}

std::optional<WiringChange> wire_codex(const fs::path& exe, bool remove, bool dry_run) {
  if (!program_found("codex") && !util::path_exists(agents::codex_home())) return std::nullopt;
  WiringChange change{"Codex", {}, {}};
  const fs::path config = agents::codex_home() / "config.toml";
  Document doc = read_toml(config);

  const Path old{"mcp_servers", std::string(kOldServerName)};
  // The parent is checked first, then the entry under the other server name. An entry that is not
  // a table is left alone.
  if (table_like(doc, servers_key()) && table_like(doc, old)) {
    const toml::node* cmd = doc.find({"mcp_servers", std::string(kOldServerName), "command"});
    auto text = cmd ? cmd->value<std::string>() : std::nullopt;
    // That entry goes only if its command is this very program or the path `old_name_copy_path`
    // gives for it, so a server of the same name that runs something else is kept. This happens
    // for wiring and unwiring alike.
    if (text && (*text == display(exe) || *text == display(util::old_name_copy_path(exe)))) doc.remove(old);
  }
  if (remove) {
    if (table_like(doc, servers_key())) doc.remove(our_key());
  } else {
    // Its refusal is thrown before anything has been written, so config.toml and hooks.json both
    // stay as they were.
    set_server_table(doc, config, server_table(exe, "codex", false));
  }
  change.lines.push_back(report_file_change(config, write_toml(config, doc, dry_run)));

  const fs::path hooks = agents::codex_home() / "hooks.json";
  // hooks.json may hold the user's hooks too, so it is read and merged, not written afresh.
  const bool changed = write_json_file(hooks, hooks_document(hooks, "codex", hook_groups(exe, "codex", false), remove),
                                       dry_run);
  change.lines.push_back(report_file_change(hooks, changed));
  if (!remove && changed)
    change.notes.emplace_back("Codex asks once to trust zephanor-network's hooks: choose \"Trust all and continue\".");
  return change;
}

std::optional<WiringChange> wire_grok(const fs::path& exe, bool remove, bool dry_run) {
  if (!program_found("grok") && !util::path_exists(grok_home())) return std::nullopt;
  WiringChange change{"Grok CLI", {}, {}};
  const fs::path config = grok_home() / "config.toml";
  Document doc = read_toml(config);
  if (remove) {
    if (table_like(doc, servers_key())) doc.remove(our_key());
  } else {
    set_server_table(doc, config, server_table(exe, "grok", true));
  }
  // The server table and the permission rule are edited in the same document and written once. A
  // refusal from either therefore leaves the file without a half-made wiring.
  grok_allow(doc, config, remove);
  change.lines.push_back(report_file_change(config, write_toml(config, doc, dry_run)));

  const fs::path hooks = grok_home() / "hooks" / "zephanor-network.json";
  Json doc_hooks = hooks_document(hooks, "grok", hook_groups(exe, "grok", true), remove);
  // The file is deleted only when nothing is left in it after our hooks are gone; hooks that
  // someone else added keep it in place, and it is then written back without ours.
  if (remove && is_empty_json(doc_hooks))
    remove_file_line(hooks, dry_run, change.lines);
  else
    change.lines.push_back(report_file_change(hooks, write_json_file(hooks, doc_hooks, dry_run)));
  return change;
}

}  // namespace zn::setup
