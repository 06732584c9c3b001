/*
 * Works out from environment variables, parent processes and session files which coding agent
 * started this program, and which session it belongs to. agent_from_env gives the kind,
 * agent_session_id turns a kind into an id, and agent_session_key joins the two. For Claude Code
 * the id comes by way of a process: the parent chain is searched for a pid whose session file
 * holds the id from the environment, and a pid once found is kept for the life of the program. The
 * remaining functions name sessions and locate agent programs and their home folders. A missing or
 * unusable source mostly gives nullopt or a fallback, not an error.
 */
#include "agents/agent.hpp"

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <iterator>
#include <mutex>

#include "text/unicode.hpp"
#include "util/env.hpp"
#include "util/paths.hpp"
#include "util/process.hpp"
#include "util/slug.hpp"
#include "util/thread_safety.hpp"

extern char** environ;

namespace zn::agents {

namespace fs = std::filesystem;

namespace {

// Only ASCII letters change, so the bytes of UTF-8 characters stay whole and the locale plays no
// part.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// A variable's value when it is UTF-8 and not empty.
std::optional<std::string> nonempty_text(const std::string& name) {
  auto v = util::getenv_text(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// A decimal u32, a leading "+" allowed.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  // from_chars takes no leading "+", so it is cut off first; a "+" by itself then counts as empty.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be the number: "12ab" stops early and is refused, and 4294967296 is out of
  // range.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// stat follows symbolic links, so a link to a regular file counts.
bool is_plain_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Any one of the three execute bits is enough; whether this user may run the file is not checked.
bool is_executable_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

// The match is exact and case-sensitive, so it expects a kind as agent_kind returns it: "codex"
// matches, "Codex" does not.
bool serves_many_sessions(std::string_view kind) { return kind == "codex" || kind == "cursor" || kind == "opencode"; }

// The first match wins, so the order carries meaning: "claude-code" is tested at the top and bare
// "claude" at the bottom, or Claude Code would come out as claude-desktop. Short names such as pi
// and amp must stand at the start, since they also occur inside other words ("api", "example").
std::optional<std::string> agent_kind(std::string_view name) {
  const std::string n = ascii_lower(name);
  if (contains(n, "claude-code") || contains(n, "claude code")) return "claude-code";
  if (contains(n, "codex")) return "codex";
  if (contains(n, "cursor")) return "cursor";
  if (contains(n, "gemini")) return "gemini";
  if (contains(n, "grok")) return "grok";
  if (contains(n, "opencode")) return "opencode";
  if (contains(n, "copilot")) return "copilot";
  if (n == "pi" || n.starts_with("pi-") || n.starts_with("pi ")) return "pi";
  if (n == "dsh" || n.starts_with("dsh-")) return "dsh";
  if (n == "zcode" || n.starts_with("zcode-") || n.starts_with("zcode ")) return "zcode";
  if (contains(n, "sorvel")) return "sorvel";
  if (n == "amp" || n.starts_with("amp-") || n.starts_with("amp ")) return "amp";
  if (contains(n, "zed")) return "zed";
  if (contains(n, "devin") || contains(n, "windsurf")) return "devin";
  if (contains(n, "claude")) return "claude-desktop";
  return std::nullopt;
}

std::optional<std::string> agent_from_env() {
  // A value here settles the matter: if agent_kind does not know the name, the result is nullopt
  // and the signs below are not consulted.
  if (auto named = util::env_var_os("AGENT")) return agent_kind(*named);
  static constexpr std::array<std::pair<const char*, const char*>, 11> kSigns{{
      {"CLAUDECODE", "claude-code"},
      {"CLAUDE_CODE_SESSION_ID", "claude-code"},
      {"CODEX_THREAD_ID", "codex"},
      {"CODEX_SESSION_ID", "codex"},
      {"GROK_SESSION_ID", "grok"},
      {"GROK_WORKSPACE_ROOT", "grok"},
      {"GEMINI_CLI", "gemini"},
      {"CURSOR_AGENT", "cursor"},
      {"OPENCODE", "opencode"},
      {"COPILOT_CLI", "copilot"},
      {"COPILOT_AGENT_SESSION_ID", "copilot"},
  }};
  // The first variable found decides, whatever it holds, so with signs of two agents present the
  // earlier row wins.
  for (const auto& [var, kind] : kSigns)
    if (util::getenv_raw(var)) return std::string(kind);
  return std::nullopt;
}

// Broader than agent_from_env: it also says yes when something points to an agent whose kind
// cannot be told.
bool runs_inside_agent() {
  if (agent_from_env()) return true;
  if (util::getenv_raw("AI_AGENT")) return true;
  // environ holds "NAME=value" strings, so this finds any variable whose name begins with the
  // prefix, which a lookup by full name cannot do. The pointer itself may be null once the
  // environment has been cleared.
  for (char** e = environ; e && *e; ++e)
    if (std::string_view(*e).starts_with("CODEX_SANDBOX")) return true;
  for (const char* name : {"ZEPHANOR_NETWORK_AGENT", "VANTOR_AGENT"}) {
    auto v = util::getenv_raw(name);
    if (v && !v->empty()) return true;
  }
  return false;
}

// Reads <pid>.json in the folder. A missing file, broken JSON, and a sessionId that is absent,
// empty or not a string all give nullopt, so callers cannot tell these apart.
std::optional<std::string> session_id_from_file(const fs::path& folder, std::uint32_t pid) {
  std::ifstream in(folder / (std::to_string(pid) + ".json"), std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The false turns off exceptions: bad JSON comes back as a discarded value, tested next.
  auto doc = nlohmann::json::parse(data, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto it = doc.find("sessionId");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  auto id = it->get<std::string>();
  if (id.empty()) return std::nullopt;
  return id;
}

// The direct parent comes first, then up to four of its ancestors, so there are one to five pids.
// The list is built on the first call and kept, so a later change of parent is not seen.
const std::vector<std::uint32_t>& parent_chain() {
  static const std::vector<std::uint32_t> chain = [] {
    std::vector<std::uint32_t> ids{static_cast<std::uint32_t>(::getppid())};
    for (int i = 0; i < 4; ++i) {
      auto parent = util::parent_process(ids.back());
      if (!parent || parent->pid <= 1) break;
      // A pid seen before would send the walk round in a circle.
      if (std::find(ids.begin(), ids.end(), parent->pid) != ids.end()) break;
      ids.push_back(parent->pid);
    }
    return ids;
  }();
  return chain;
}

std::optional<std::uint32_t> find_claude_process(const std::vector<std::uint32_t>& chain, std::string_view session_env,
                                                 std::optional<std::uint32_t> claude_pid, const fs::path& sessions_dir) {
  auto matches = [&](std::uint32_t pid) {
    auto id = session_id_from_file(sessions_dir, pid);
    return id && *id == session_env;
  };
  // Without a chain the direct parent is still tried; the loop below then has nothing to do.
  if (chain.empty()) {
    auto ppid = static_cast<std::uint32_t>(::getppid());
    if (matches(ppid)) return ppid;
  }
  for (size_t i = 0; i < chain.size(); ++i) {
    // The walk ends here instead of skipping the entry: with {500, 500, 300}, 300 is not tried.
    // The first entry is exempt and is tested whatever its value.
    if (i > 0 && (chain[i] < 2 || chain[i] == chain[i - 1])) break;
    if (matches(chain[i])) return chain[i];
  }
  // The hinted pid comes last and must pass the same test, so a leftover value from another
  // session is not taken.
  if (claude_pid && matches(*claude_pid)) return claude_pid;
  return std::nullopt;
}

// Returns the pid of the process whose session file matches, not the session id; agent_session_id
// reads the id from that file.
std::optional<std::uint32_t> claude_session_id() {
  // Only a find is remembered: a search that failed is made again next time, since Claude Code may
  // write its session file after we started.
  static util::Mutex mu;
  static std::optional<std::uint32_t> found GUARDED_BY(mu);
  {
    // The lock is dropped before the search, so other threads do not wait on its file reads.
    util::MutexLock lock(mu);
    if (found) return found;
  }
  auto session_env = nonempty_text("CLAUDE_CODE_SESSION_ID");
  if (!session_env) return std::nullopt;
  std::optional<std::uint32_t> claude_pid;
  // A value that is no u32 leaves claude_pid empty, which just means one candidate fewer.
  if (auto v = util::getenv_text("CLAUDE_PID")) claude_pid = parse_u32(*v);
  auto pid = find_claude_process(parent_chain(), *session_env, claude_pid, util::claude_config_dir() / "sessions");
  if (!pid) return std::nullopt;
  util::MutexLock lock(mu);
  // Two threads may search at once; the first to store wins, and both return the stored pid.
  if (!found) found = pid;
  return found;
}

std::optional<std::string> agent_session_id(std::string_view kind) {
  // A non-empty SESSION overrides the agent's own variables for every kind, including those not
  // listed below.
  if (auto s = util::env_var_os("SESSION"); s && !s->empty()) return s;
  if (kind == "grok") return nonempty_text("GROK_SESSION_ID");
  if (kind == "codex") return nonempty_text("CODEX_THREAD_ID");
  if (kind == "gemini") return nonempty_text("GEMINI_SESSION_ID");
  if (kind == "copilot") return nonempty_text("COPILOT_AGENT_SESSION_ID");
  if (kind == "opencode") return nonempty_text("OPENCODE_SESSION_ID");
  if (kind == "claude-code") {
    // The pid may be remembered but its file is read anew on each call, so a changed id shows up.
    // If the file has gone, the environment's id serves instead.
    if (auto pid = claude_session_id())
      if (auto id = session_id_from_file(util::claude_config_dir() / "sessions", *pid)) return id;
    return nonempty_text("CLAUDE_CODE_SESSION_ID");
  }
  return std::nullopt;
}

std::optional<std::string> agent_session_key() {
  auto kind = agent_from_env();
  if (!kind) return std::nullopt;
  auto id = agent_session_id(*kind);
  if (!id) return std::nullopt;
  // For example, kind codex with id abc gives "codex:abc", which keeps equal ids of different
  // agents apart.
  return *kind + ":" + *id;
}

std::string project_dir() {
  if (auto dir = nonempty_text("CLAUDE_PROJECT_DIR")) return *dir;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  // The current folder cannot be read when, for instance, it has been deleted; the root then
  // stands in for it.
  if (ec) return "/";
  // Shown as text: a folder name that isn't UTF-8 must not poison the JSON it ends up in.
  return text::to_valid_utf8(cwd.native());
}

// For /work/app/ and claude-code the parts joined are the slug of "app" and "claude". For "/" or a
// path ending in "..", the folder part starts from "home".
std::string default_session_name(std::string_view kind, const fs::path& cwd, const std::optional<fs::path>& replacement) {
  const fs::path& folder = replacement ? *replacement : cwd;
  // The last component when it is a plain name in UTF-8; "." parts and a trailing "/" don't count,
  // while the root, ".." and an empty path have no name.
  fs::path last;
  for (const auto& part : folder)
    if (!part.empty() && part != ".") last = part;
  std::string base = "home";
  if (!last.empty() && last != ".." && last != folder.root_path() && text::is_valid_utf8(last.native()))
    base = last.native();
  std::string folder_slug = util::slug(base);
  // A valid name can still leave an empty slug, so the fallback is needed a second time.
  if (folder_slug.empty()) folder_slug = "home";
  std::string word = kind.empty() ? "agent"
                     : (kind == "claude-code" || kind == "claude-desktop") ? "claude"
                                                                           : std::string(kind);
  return util::slug_join(folder_slug, word);
}

std::optional<fs::path> find_agent_program(std::string_view name) {
  std::string upper(name);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // The variable is the upper-cased name plus _BIN, so codex looks at CODEX_BIN. Its file must be
  // a regular one, but unlike in the search below its execute bits are not tested.
  if (auto set = util::env_var(upper + "_BIN")) {
    fs::path p(*set);
    if (is_plain_file(p)) return p;
    return std::nullopt;  // an explicit setting is never second-guessed by a search
  }

  // Order is precedence: the folders of PATH, then those under the home folder, then the fixed
  // system ones. The first executable match is returned.
  std::vector<fs::path> folders;
  std::string path_var = util::getenv_raw("PATH").value_or("");
  size_t start = 0;
  for (;;) {
    size_t colon = path_var.find(':', start);
    // Empty pieces are kept: "a::b" gives a, an empty entry and b, and an unset PATH gives one
    // empty entry.
    folders.emplace_back(path_var.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  const fs::path home = util::home_dir();
  for (const char* rel : {".local/bin", ".bun/bin", ".npm-global/bin", ".cargo/bin", ".opencode/bin"})
    folders.push_back(home / rel);
  for (const char* abs : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"}) folders.emplace_back(abs);

  for (const auto& dir : folders) {
    fs::path candidate = dir / std::string(name);  // an empty entry is the current folder
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// An empty variable counts as unset. The folder is not checked, so the result may not exist.
fs::path agent_home(const std::string& variable, const fs::path& fallback) {
  auto value = util::getenv_raw(variable);
  if (value && !value->empty()) return fs::path(*value);
  return fallback;
}

fs::path codex_home() { return agent_home("CODEX_HOME", util::home_dir() / ".codex"); }

}  // namespace zn::agents
