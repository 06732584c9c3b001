/*
 * Finds the commands in Codex and Gemini configuration files that run this program, and removes
 * those whose program file is gone. wiring_report only reads: it builds a list of candidate files,
 * parses each into Json and matches the command words. prune_stale_wiring rewrites the user-level
 * files under a lock and returns the commands it dropped. Both send a path through symlink_on_path
 * before reading it, so a file reached through a link below the base folder is neither read nor
 * rewritten. agents_on_old_copy works separately, asking each row of the agent table whether it is
 * still wired to the old-named copy.
 */
#include "setup/report.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <sstream>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "json/reader.hpp"
#include "proc/process.hpp"
#include "rt/error.hpp"
#include "setup/agents.hpp"
#include "setup/hosts.hpp"
#include "text/unicode.hpp"
#include "tomledit/document.hpp"
#include "agents/agent.hpp"
#include "util/env.hpp"
#include "util/old_copy.hpp"
#include "util/text.hpp"

namespace zn::setup {

namespace {

// One file the report should look at. The link check walks from base down to file, so base has to
// be a leading part of file whenever file is set.
struct Candidate {
  // When file is empty this holds the configured path itself, which is then what the report shows
  // as unreadable.
  fs::path base;
  fs::path file;  // empty for a configured path that was not usable
  std::string agent;
  // False for project folders: the folder itself may be a link, and only what lies below it is
  // tested.
  bool check_base = true;
};

using Candidates = std::vector<Candidate>;

void add_config_file(Candidates& list, std::string_view agent, const fs::path& base, bool check_base,
                     std::initializer_list<std::string_view> components) {
  fs::path file = base;
  for (auto c : components) file /= std::string(c);
  list.push_back({base, file, std::string(agent), check_base});
}

fs::path under(const fs::path& folder, const std::vector<std::string>& components) {
  fs::path out = folder;
  for (const auto& c : components) out /= c;
  return out;
}

void codex_config_files(Candidates& list, const fs::path& folder, bool check_base,
                        const std::vector<std::string>& components) {
  const fs::path at = under(folder, components);
  list.push_back({folder, at / "config.toml", "codex", check_base});
  list.push_back({folder, at / "hooks.json", "codex", check_base});
}

// Some file systems give DT_UNKNOWN for every entry, hence the lstat. Links are let through on
// purpose of the later check: symlink_on_path then stops at the link and the report lists the file
// as unreadable, where skipping it here would hide it.
bool is_dir_or_link(const fs::path& folder, const struct dirent* entry) {
  if (entry->d_type == DT_DIR || entry->d_type == DT_LNK) return true;
  if (entry->d_type != DT_UNKNOWN) return false;
  struct stat st;
  if (::lstat((folder / entry->d_name).c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode);
}

// Gives no names when the folder is missing or can't be opened. Names that aren't valid UTF-8 are
// passed over.
std::vector<std::string> extension_names(const fs::path& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return names;
  while (const struct dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!text::is_valid_utf8(name) || !is_dir_or_link(folder, entry)) continue;
    names.push_back(std::move(name));
  }
  ::closedir(dir);
  // readdir promises no order; sorting keeps the report the same from run to run.
  std::sort(names.begin(), names.end());
  return names;
}

void gemini_config_files(Candidates& list, const fs::path& folder, bool check_base,
                         const std::vector<std::string>& components) {
  const fs::path at = under(folder, components);
  list.push_back({folder, at / "settings.json", "gemini", check_base});
  const fs::path extensions = at / "extensions";
  // An extensions folder that is a link, or can't be checked, is not listed. The folder itself
  // becomes the candidate, so the same check in wiring_report puts it among the unreadable paths.
  // A missing folder counts as none and simply yields no names below.
  if (symlink_on_path(folder, extensions, check_base) != PathCheck::none) {
    list.push_back({folder, extensions, "gemini", check_base});
    return;
  }
  for (const auto& name : extension_names(extensions)) {
    list.push_back({folder, extensions / name / "gemini-extension.json", "gemini", check_base});
    list.push_back({folder, extensions / name / "hooks" / "hooks.json", "gemini", check_base});
  }
}

// nothing, the text, or unreadable (thrown away as none with the flag set).
struct ReadOutcome {
  std::optional<std::string> text;
  bool unreadable = false;
};

// Turns every exception into the unreadable flag, so one bad file doesn't end the whole report. A
// blank file gives the same result as one without text: nothing to parse and nothing to complain
// about.
ReadOutcome read_config_text(const fs::path& path) {
  try {
    auto text = read_config_file(path, false);
    if (!text || text::is_blank(*text)) return {};
    return {std::move(text), false};
  } catch (...) {
    return {std::nullopt, true};
  }
}

// Reads a file that may be rewritten afterwards, so any link from the folder down rules it out. An
// unreadable file also gives nullopt, which means the prune leaves it alone without an error.
std::optional<std::pair<fs::path, std::string>> read_config_under(const fs::path& folder, std::string_view name) {
  const fs::path file = folder / std::string(name);
  if (symlink_on_path(folder, file, true) != PathCheck::none) return std::nullopt;
  auto read = read_config_text(file);
  if (!read.text) return std::nullopt;
  return std::make_pair(file, std::move(*read.text));
}

// Lets TOML files go through the same collect_commands walk as JSON ones. Tables and arrays are
// converted by recursion.
Json toml_to_json(const toml::node& node) {
  if (auto t = node.as_table()) {
    // toml++ keeps keys sorted; the report lists entries in the file's own order.
    std::vector<std::pair<const toml::key*, const toml::node*>> items;
    for (const auto& [k, v] : *t) items.emplace_back(&k, &v);
    // Orders by line, then column, so keys on one line, as in an inline table, keep their order
    // too.
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
      const auto& x = a.first->source().begin;
      const auto& y = b.first->source().begin;
      return std::tie(x.line, x.column) < std::tie(y.line, y.column);
    });
    Json out = Json::object();
    for (const auto& [k, v] : items) out[std::string(k->str())] = toml_to_json(*v);
    return out;
  }
  if (auto a = node.as_array()) {
    Json out = Json::array();
    for (const auto& v : *a) out.push_back(toml_to_json(v));
    return out;
  }
  if (auto s = node.value<std::string>(); s && node.is_string()) return *s;
  // The type is tested before the value is read because toml++'s value<T>() also converts, for
  // instance an integer to a bool.
  if (node.is_integer()) return node.value<std::int64_t>().value_or(0);
  if (node.is_floating_point()) return node.value<double>().value_or(0.0);
  if (node.is_boolean()) return node.value<bool>().value_or(false);
  // Dates and times: their TOML text.
  return toml_text(node);
}

// Points into the Json that was walked, so that value must outlive the list and stay unchanged
// while it is used.
struct Collected {
  const Json* object;
  bool mcp;
};

// Walks the whole value and records each object with a string "command", at any depth. The mcp
// flag is switched on by the key above and inherited by everything below: in
// {"mcpServers":{"x":{"command":"/opt/vantor"}}} it turns true at mcpServers, so x is recorded as
// an MCP command. Commands outside such a key count as hooks.
void collect_commands(const Json& value, bool mcp, std::vector<Collected>& list) {
  if (value.is_array()) {
    for (const auto& v : value) collect_commands(v, mcp, list);
    return;
  }
  if (!value.is_object()) return;
  if (value.contains("command") && value["command"].is_string()) list.push_back({&value, mcp});
  for (auto it = value.begin(); it != value.end(); ++it)
    collect_commands(it.value(), mcp || it.key() == "mcp_servers" || it.key() == "mcpServers", list);
}

// The file name of a command word: after the last "/" or "\", lower-cased, a final ".exe" removed.
std::string program_file_name(std::string_view word) {
  // Both separators are accepted whatever the platform: C:\Tools\Vantor.EXE becomes "vantor". The
  // size test comes first because size() - 4 would wrap round on a shorter name.
  auto slash = word.find_last_of("/\\");
  std::string name = text::to_lower(slash == std::string_view::npos ? word : word.substr(slash + 1));
  if (name.size() >= 4 && name.substr(name.size() - 4) == ".exe") name.resize(name.size() - 4);
  return name;
}

// Expects the output of program_file_name, since the comparison is exact and lower-case. Plain
// "sorvel" is absent because it only counts together with the word "network", which
// is_own_program_name tests.
bool is_program_file_name(std::string_view name) {
  return name == "zephanor-network" || name == "sorvel-network" || name == "vantor";
}

bool has_white_space(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size())
    if (text::is_white_space(text::next_scalar(s, pos))) return true;
  return false;
}

// Adds the command to removed as a side effect when it answers true, so call it once per entry.
// Only the command decides; the arguments are not looked at.
bool is_stale_mcp_entry(std::vector<std::string>& removed, const Json& entry) {
  if (!entry.is_object() || !entry.contains("command") || !entry["command"].is_string()) return false;
  const std::string command = entry["command"].get<std::string>();
  if (!is_stale_command(command)) return false;
  removed.push_back(command);
  return true;
}

// Lower-case ASCII letters and hyphens only: "post-tool-use" passes, "PostToolUse" and an empty
// word do not.
bool is_event_word(std::string_view word) {
  return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
}

// Accepts a hook only if it has exactly the form program, "hook", agent, event. The command is
// then rebuilt with shell_quote and must equal the trimmed original, so an entry with extra
// arguments, a trailing "&" or other quoting is kept as the user's own. A match is added to
// removed.
bool is_own_hook_entry(std::string_view agent, std::vector<std::string>& removed, const Json& entry) {
  if (!entry.is_object() || !entry.contains("command") || !entry["command"].is_string()) return false;
  const std::string command = entry["command"].get<std::string>();
  auto words = split_command_words(command);
  if (words.size() != 4 || words[1] != "hook" || words[2] != agent || !is_event_word(words[3])) return false;
  const std::string expected = util::shell_quote(fs::path(words[0]), fmt::format("hook {} {}", agent, words[3]));
  if (std::string(text::trim_white_space(command)) != expected || !is_stale_command(words[0])) return false;
  removed.push_back(command);
  return true;
}

// A function-local static is created safely on first use, even by several threads. The lock covers
// the threads of this process.
std::mutex& prune_lock() {
  static std::mutex mu;
  return mu;
}

}  // namespace

// Splits on white space outside quotes and drops the quotes: '/opt/a b/vantor' hook codex gives
// three words, the first being /opt/a b/vantor. A backslash is an ordinary character, and an
// unclosed quote runs to the end of the text.
std::vector<std::string> split_command_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char32_t quote = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = text::next_scalar(text, pos);
    if (quote) {
      if (c == quote)
        quote = 0;
      else
        word.append(text.substr(start, pos - start));
    } else if (c == '\'' || c == '"') {
      quote = c;
      // Set at the opening quote so that an empty pair of quotes still produces a word, an empty
      // one.
      in_word = true;
    } else if (text::is_white_space(c)) {
      if (in_word) words.push_back(std::move(word));
      // The word was just moved from, so it is cleared to a known state before the next one
      // starts.
      word.clear();
      in_word = false;
    } else {
      word.append(text.substr(start, pos - start));
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  // Everything from the first word that is exactly "&" is cut off. Without one, find returns end()
  // and the erase does nothing.
  auto amp = std::find(words.begin(), words.end(), "&");
  words.erase(amp, words.end());
  return words;
}

// Tells whether the word at this index runs the program. It needs the whole list because "sorvel"
// counts only when the next word is "network". The index must be within the list.
bool is_own_program_name(const std::vector<std::string>& words, std::size_t at) {
  const std::string& word = words[at];
  if (has_white_space(word)) {
    // A word with white space may be a nested command line, as in sh -c 'sorvel network hook'. Its
    // third word splits into sorvel, network and hook, and the first of these matches. The
    // recursion ends because each split either separates the words or strips a layer of quotes.
    auto inner = split_command_words(word);
    for (std::size_t i = 0; i < inner.size(); ++i)
      if (is_own_program_name(inner, i)) return true;
    return false;
  }
  const std::string name = program_file_name(word);
  if (is_program_file_name(name)) return true;
  return name == "sorvel" && at + 1 < words.size() && text::to_lower(words[at + 1]) == "network";
}

// Stale means an absolute path, one of the program's own file names, and proof that nothing is
// there. Only ENOENT counts as proof; a permission error leaves the entry in place. lstat doesn't
// follow links, so a dangling link still counts as present. The text must be a bare path: in
// "/opt/vantor hook" the file name would be "vantor hook" and fail to match.
bool is_stale_command(std::string_view text) {
  if (text.empty() || text.front() != '/') return false;
  if (!is_program_file_name(program_file_name(text))) return false;
  struct stat st;
  return ::lstat(std::string(text).c_str(), &st) != 0 && errno == ENOENT;
}

PathCheck symlink_on_path(const fs::path& base, const fs::path& file, bool check_base) {
  auto b = base.begin(), f = file.begin();
  for (; b != base.end(); ++b, ++f)
    if (f == file.end() || *b != *f) return PathCheck::unchecked;
  // An empty result means go on to the next step. A missing component ends the walk with none, as
  // nothing below it can exist; any other lstat failure gives unchecked, which callers treat like
  // a link.
  auto step = [](const fs::path& p) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return errno == ENOENT ? std::optional<PathCheck>(PathCheck::none)
                                                              : std::optional<PathCheck>(PathCheck::unchecked);
    if (S_ISLNK(st.st_mode)) return std::optional<PathCheck>(PathCheck::symlink);
    return std::optional<PathCheck>();
  };
  fs::path at = base;
  if (check_base)
    if (auto r = step(at)) return *r;
  for (; f != file.end(); ++f) {
    // A trailing slash gives an empty last component, which names nothing new to test.
    if (f->empty()) continue;
    at /= *f;
    if (auto r = step(at)) return *r;
  }
  return PathCheck::none;
}

// Collects candidates from the user homes, the system folders, two environment variables and the
// project folders, then reads each one. Trouble with a single file goes into report.unreadable and
// the rest carry on.
WiringReport wiring_report(const fs::path& exe, const std::optional<fs::path>& codex_home,
                           const std::optional<fs::path>& gemini_home, const std::optional<fs::path>& project,
                           const SystemLayers& system) {
  WiringReport report;
  report.exe = display(exe);
  report.managed = util::is_installed_copy();

  Candidates list;
  codex_config_files(list, codex_home.value_or(agents::codex_home()), true, {});
  gemini_config_files(list, gemini_home.value_or(setup::gemini_home()), true, {});
  add_config_file(list, "codex", system.codex, true, {"managed_config.toml"});
  add_config_file(list, "codex", system.codex, true, {"config.toml"});
  add_config_file(list, "gemini", system.gemini, true, {"settings.json"});
  add_config_file(list, "gemini", system.gemini, true, {"system-defaults.json"});
  for (const char* var : {"GEMINI_CLI_SYSTEM_SETTINGS_PATH", "GEMINI_CLI_SYSTEM_DEFAULTS_PATH"}) {
    auto value = util::getenv_raw(var);
    if (!value || value->empty()) continue;
    fs::path p(*value);
    // Only an absolute path with a file name can be split into base and file. /etc/g/x.json gives
    // base /etc/g; a relative path, or one ending in a slash, is stored without a file and so ends
    // up as unreadable.
    if (value->front() == '/' && p.has_parent_path() && p.has_filename() && p.parent_path() != p)
      list.push_back({p.parent_path(), p.parent_path() / p.filename(), "gemini", true});
    else
      list.push_back({p, fs::path(), "gemini", false});
  }
  if (project) {
    // Goes from the project folder up to the root: for /a/b it visits /a/b, /a and /. The root is
    // its own parent, which ends the loop; a relative path ends once its parent is empty.
    for (fs::path dir = *project;; dir = dir.parent_path()) {
      codex_config_files(list, dir, false, {".codex"});
      gemini_config_files(list, dir, false, {".gemini"});
      if (dir == dir.parent_path() || dir.empty()) break;
    }
  }
  // The first candidate for a pair of file and base wins. The same file under another base stays
  // in the list, because its link check covers different folders.
  std::set<std::pair<std::string, std::string>> seen;
  Candidates unique;
  for (auto& c : list)
    if (seen.emplace(text::to_lower(display(c.file)), text::to_lower(display(c.base))).second)
      unique.push_back(std::move(c));

  const std::string own_prefix = util::shell_quote(exe, "");
  for (const auto& c : unique) {
    const std::string shown = display(c.file.empty() ? c.base : c.file);
    if (c.file.empty() || symlink_on_path(c.base, c.file, c.check_base) != PathCheck::none) {
      report.unreadable.push_back(shown);
      continue;
    }
    auto read = read_config_text(c.file);
    if (read.unreadable) report.unreadable.push_back(shown);
    if (!read.text) continue;
    Json value;
    try {
      const std::string name = c.file.filename().string();
      // Only a ".toml" extension selects the TOML parser; every other name is parsed as JSON. With
      // dot > 0, a file called just ".toml" doesn't count as having the extension.
      auto dot = name.rfind('.');
      if (dot != std::string::npos && dot > 0 && name.substr(dot + 1) == "toml")
        value = toml_to_json(toml::parse(*read.text));
      else
        value = json::Document::parse(*read.text).root().to_json();
    } catch (...) {
      report.unreadable.push_back(shown);
      continue;
    }
    std::vector<Collected> collected;
    collect_commands(value, false, collected);
    for (const auto& [object, mcp] : collected) {
      const std::string command = (*object)["command"].get<std::string>();
      // An MCP command is a program path, not a shell line, so it stays one word; a hook command
      // is split. Arguments are added in both cases, so command "sorvel" with args ["network"] is
      // recognised as well.
      std::vector<std::string> words = mcp ? std::vector<std::string>{command} : split_command_words(command);
      if (object->contains("args") && (*object)["args"].is_array())
        for (const auto& arg : (*object)["args"])
          if (arg.is_string())
            for (auto& w : split_command_words(arg.get<std::string>())) words.push_back(std::move(w));
      for (std::size_t i = 0; i < words.size(); ++i) {
        if (!is_own_program_name(words, i)) continue;
        // False marks an entry that runs the program by name but from another path than exe. An
        // MCP command must equal the path, while a hook line only has to begin with its quoted
        // form.
        const bool ours = mcp ? command == display(exe) : command.rfind(own_prefix, 0) == 0;
        report.entries.push_back({c.agent, mcp ? "mcp" : "hook", shown, command, ours});
        // One entry per command, even if several of its words match.
        break;
      }
    }
  }
  return report;
}

Json serialize_wiring_report(const WiringReport& report) {
  Json out = Json::object();
  out["exe"] = report.exe;
  out["managed"] = report.managed;
  Json entries = Json::array();
  for (const auto& e : report.entries) {
    Json o = Json::object();
    o["agent"] = e.agent;
    o["kind"] = e.kind;
    o["file"] = e.file;
    o["command"] = e.command;
    o["ours"] = e.ours;
    entries.push_back(std::move(o));
  }
  out["entries"] = std::move(entries);
  out["unreadable"] = report.unreadable;
  return out;
}

// Works in the order config.toml, hooks.json, settings.json and returns the dropped commands as
// they were written. Text that fails to parse throws an Error naming the file; files earlier in
// the order may already have been rewritten by then.
std::vector<std::string> prune_stale_wiring(const std::optional<fs::path>& codex_home,
                                            const std::optional<fs::path>& gemini_home) {
  std::lock_guard lock(prune_lock());
  const fs::path codex = codex_home.value_or(agents::codex_home());
  const fs::path gemini = gemini_home.value_or(setup::gemini_home());
  std::vector<std::string> removed;

  if (auto read = read_config_under(codex, "config.toml")) {
    const auto& [path, text] = *read;
    std::optional<tomledit::Document> doc;
    try {
      doc.emplace(text);
    } catch (const Error& e) {
      throw Error(fmt::format("parsing {}", display(path)), e.chain());
    }
    const tomledit::Path servers{"mcp_servers"};
    const toml::node* node = doc->find(servers);
    if (node && node->is_table()) {
      // Names are gathered first and removed afterwards, so the document isn't edited while its
      // table is being iterated.
      std::vector<std::pair<std::string, std::string>> stale;
      for (const auto& [name, value] : *node->as_table()) {
        const toml::table* entry = value.as_table();
        if (!entry) continue;
        auto command = (*entry)["command"].value<std::string>();
        if (!command || !(*entry)["command"].is_string() || !is_stale_command(*command)) continue;
        stale.emplace_back(std::string(name.str()), *command);
      }
      for (const auto& [name, command] : stale) {
        doc->remove({"mcp_servers", name});
        removed.push_back(command);
      }
      if (!stale.empty()) write_with_backup(path, doc->text(), false);
    }
  }

  struct JsonFile {
    fs::path folder;
    const char* name;
    const char* agent;
    const char* mcp_key;
  };
  // Codex has no MCP key here because its servers live in config.toml, handled above.
  for (const JsonFile& jf : {JsonFile{codex, "hooks.json", "codex", nullptr},
                             JsonFile{gemini, "settings.json", "gemini", "mcpServers"}}) {
    auto read = read_config_under(jf.folder, jf.name);
    if (!read) continue;
    const auto& [path, text] = *read;
    Json root;
    try {
      root = json::Document::parse(text).root().to_json();
    } catch (const Error& e) {
      throw Error(fmt::format("{} is not plain JSON", display(path)), e.chain());
    }
    if (!root.is_object()) continue;
    std::vector<std::string> recorded;
    if (jf.mcp_key && root.contains(jf.mcp_key) && root[jf.mcp_key].is_object()) {
      Json kept = Json::object();
      for (auto it = root[jf.mcp_key].begin(); it != root[jf.mcp_key].end(); ++it)
        if (!is_stale_mcp_entry(recorded, it.value())) kept[it.key()] = it.value();
      root[jf.mcp_key] = std::move(kept);
    }
    if (root.contains("hooks") && root["hooks"].is_object()) {
      Json events = Json::object();
      for (auto ev = root["hooks"].begin(); ev != root["hooks"].end(); ++ev) {
        Json list = ev.value();
        // A null event is left out of the rebuilt object, but that reaches the file only if a
        // stale command was found as well.
        if (list.is_null()) continue;
        if (list.is_array()) {
          Json kept_groups = Json::array();
          for (auto& group : list) {
            // Groups without a hooks array, or with an empty one, fall through and are kept as
            // they are.
            if (group.is_object() && group.contains("hooks") && group["hooks"].is_array() && !group["hooks"].empty()) {
              Json kept = Json::array();
              for (auto& entry : group["hooks"])
                if (!is_own_hook_entry(jf.agent, recorded, entry)) kept.push_back(entry);
              // A group that held nothing but stale entries goes as a whole, so no empty shell is
              // left behind.
              if (kept.empty()) continue;
              group["hooks"] = std::move(kept);
            }
            kept_groups.push_back(std::move(group));
          }
          // Moving groups out doesn't change the size of list, so this still tells whether the
          // event had groups at first. An event whose groups all went is dropped; one that was
          // already [] is kept.
          if (kept_groups.empty() && !list.empty()) continue;
          list = std::move(kept_groups);
        }
        events[ev.key()] = std::move(list);
      }
      root["hooks"] = std::move(events);
    }
    // With nothing stale the file isn't written, so its formatting stays as the user left it.
    if (recorded.empty()) continue;
    write_with_backup(path, pretty_json(root), false);
    removed.insert(removed.end(), recorded.begin(), recorded.end());
  }
  return removed;
}

// Returns the keys of detected agents still tied to the old-named copy. How that is found depends
// on the row: claude is asked through its own program, pi and opencode by their vantor.ts file,
// the others by is_wired(old). The "sorvel" row is never reported.
std::vector<std::string> agents_on_old_copy(const fs::path& exe) {
  const fs::path old = util::old_name_copy_path(exe);
  std::vector<std::string> keys;
  auto file_mentions = [&](const fs::path& path) {
    try {
      auto text = read_config_file(path);
      // A missing or unreadable file counts as no mention, so it can't stop the check of the other
      // agents.
      return text && text_mentions_exe(*text, exe);
    } catch (...) {
      return false;
    }
  };
  for (const auto& row : agent_table()) {
    if (!row.detect()) continue;
    bool on_old = false;
    if (row.key == "claude") {
      if (auto claude = agents::find_agent_program("claude")) {
        try {
          auto out = run_captured(*claude, {"mcp", "get", std::string(kOldServerName)});
          // A failed exit, an exception or no claude program at all leaves the agent unreported.
          on_old = out.exit.success() && text_mentions_exe(lossy(out.out), exe);
        } catch (...) {
          on_old = false;
        }
      }
    } else if (row.key == "pi") {
      on_old = file_mentions(pi_agent_dir() / "extensions" / "vantor.ts");
    } else if (row.key == "opencode") {
      on_old = file_mentions(opencode_dir() / "plugins" / "vantor.ts");
    } else if (row.key != "sorvel") {
      on_old = row.is_wired(old);
    }
    if (on_old) keys.emplace_back(row.key);
  }
  return keys;
}

}  // namespace zn::setup
