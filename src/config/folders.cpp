/*
 * Decides whether the "off" rules of config.toml cover a folder, and edits those rules. Paths are
 * compared as lists of lower-cased components, so a rule covers its folder and what lies below it.
 * Both the rule and the path are tried as written and with links resolved, since they may name one
 * folder by different routes. The queries read the file forgivingly; set_folder_state works on the
 * TOML document under the config lock and refuses a broken file.
 */
#include "config/folders.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "rt/error.hpp"
#include "text/unicode.hpp"
#include "tomledit/document.hpp"
#include "util/env.hpp"
#include "util/atomic_file.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace zn::config {

namespace fs = std::filesystem;

namespace {

// The Windows verbatim prefix \\?\, dropped before comparing so that a path with it and one
// without give the same components.
constexpr std::string_view kVerbatim = "\\\\?\\";

std::string lossy(const fs::path& path) { return text::to_valid_utf8(path.native()); }

bool is_sep(char c) { return c == '/' || c == '\\'; }

// The path's elements without empty ones (a trailing "/") and without "." past the first.
std::vector<fs::path> elements(const fs::path& path) {
  std::vector<fs::path> out;
  for (const auto& e : path) {
    if (e.empty()) continue;
    if (e == "." && !out.empty()) continue;
    out.push_back(e);
  }
  return out;
}

fs::path join(const std::vector<fs::path>& parts, std::size_t from, std::size_t to) {
  fs::path out;
  for (std::size_t i = from; i < to; ++i) out /= parts[i];
  return out;
}

// Compares whole components, so /a/b covers /a/b/c but not /a/bc. An empty prefix covers
// everything.
bool starts_with(const Components& path, const Components& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// The absolute form of a path without looking at the file system beyond the current folder: "." goes,
// ".." and a trailing "/" stay, and a leading "//" keeps both slashes.
std::string make_absolute(const std::string& expanded) {
  std::string text = expanded;
  if (text.empty() || text[0] != '/') {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) throw Error(ec.message());
    text = cwd.native() + "/" + text;
  }
  // Exactly two leading slashes are kept: "//x" stays as it is, while "///x" becomes "/x".
  bool two = text.size() >= 2 && text[1] == '/' && (text.size() == 2 || text[2] != '/');
  std::string out = two ? "//" : "/";
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = text.find('/', pos);
    if (next == std::string::npos) next = text.size();
    std::string_view piece(text.data() + pos, next - pos);
    // ".." is copied like a name, because behind a link it can lead elsewhere than the text
    // suggests; resolving it is left to the file system. From /w, "a/./b/" gives "/w/a/b/".
    if (!piece.empty() && piece != ".") {
      if (count++ > 0) out += '/';
      out += piece;
    }
    pos = next + 1;
  }
  if (count > 0 && text.back() == '/') out += '/';
  return out;
}

}  // namespace

std::string home_text() {
  if (auto home = util::getenv_raw("HOME")) return text::to_valid_utf8(*home);
  return "/";
}

// Only a "~" that stands alone or before a separator is replaced: with home /home/me, "~/work"
// gives "/home/me/work", while "~other/work" stays.
std::string expand_tilde(std::string_view input, std::string_view home) {
  std::string_view t = text::trim_white_space(input);
  if (!t.empty() && t[0] == '~' && (t.size() == 1 || is_sep(t[1]))) return fmt::format("{}{}", home, t.substr(1));
  return std::string(t);
}

// A drive letter needs a separator after its colon: "C:/x" is absolute, "C:x" is not.
bool is_absolute_text(std::string_view t) {
  if (!t.empty() && is_sep(t[0])) return true;
  bool letter = t.size() >= 3 && ((t[0] >= 'a' && t[0] <= 'z') || (t[0] >= 'A' && t[0] <= 'Z'));
  return letter && t[1] == ':' && is_sep(t[2]);
}

// Works on the text alone: "/Work/./A/../b/" gives work, b. A ".." with nothing before it is
// dropped. "/a" and "a" give the same list, so callers that care check is_absolute_text first.
Components path_components(std::string_view input, std::string_view home) {
  std::string t = expand_tilde(input, home);
  std::string_view rest = t;
  if (rest.substr(0, kVerbatim.size()) == kVerbatim) rest.remove_prefix(kVerbatim.size());
  Components out;
  std::size_t pos = 0;
  while (pos <= rest.size()) {
    std::size_t next = pos;
    while (next < rest.size() && !is_sep(rest[next])) ++next;
    std::string_view piece = rest.substr(pos, next - pos);
    if (piece == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!piece.empty() && piece != ".") {
      out.push_back(text::to_lower(piece));
    }
    pos = next + 1;
  }
  return out;
}

// Shortens the path from its end until the rest exists, resolves that and puts the missing names
// back. If only /link exists and points to /data, /link/new/x fails twice, then gives /data/new/x.
fs::path resolve_existing(const fs::path& path) {
  auto parts = elements(path);
  std::vector<fs::path> aside;
  std::size_t n = parts.size();
  while (n > 0) {
    const fs::path& last = parts[n - 1];
    if (last == last.root_path()) return path;  // reached the root: nothing of the path exists
    std::error_code ec;
    fs::path canon = fs::canonical(join(parts, 0, n), ec);
    if (!ec) {
      for (auto it = aside.rbegin(); it != aside.rend(); ++it) canon /= *it;
      return canon;
    }
    // A "." or ".." in the missing part cannot be put back as a plain name, so the path is
    // returned unchanged.
    if (last == "." || last == ".." || n == 1) return path;
    aside.push_back(last);
    --n;
  }
  return path;
}

Components resolved_components(std::string_view input, std::string_view home) {
  std::string t = expand_tilde(input, home);
  if (is_absolute_text(t)) return path_components(lossy(resolve_existing(fs::path(t))), home);
  // A relative path is not measured from the current folder; its components are used as they
  // stand.
  return path_components(t, home);
}

bool is_off_rule(std::string_view key, std::string_view value, std::string_view home) {
  return value == "off" && is_absolute_text(expand_tilde(key, home));
}

std::vector<Components> path_forms(std::string_view path, std::string_view home) {
  std::vector<Components> forms;
  forms.push_back(path_components(path, home));
  forms.push_back(resolved_components(path, home));
  std::string t = expand_tilde(path, home);
  if (is_absolute_text(t)) {
    // Each ancestor resolved on its own finds the folder through a link that a deeper part hides.
    auto parts = elements(fs::path(t));
    for (std::size_t n = parts.size(); n-- > 1;) {
      fs::path ancestor = join(parts, 0, n);
      if (ancestor == ancestor.root_path()) break;
      // With /link pointing to /data, and /data/sub a link to /other, resolving /link/sub whole
      // gives /other. Resolving /link alone gives /data/sub, which a rule for /data matches.
      fs::path whole = resolve_existing(ancestor) / join(parts, n, parts.size());
      forms.push_back(path_components(lossy(whole), home));
    }
  }
  return forms;
}

std::optional<std::size_t> rule_match_len(std::string_view key, std::string_view home,
                                          const std::vector<Components>& forms) {
  auto matches = [&](const Components& c) {
    return std::any_of(forms.begin(), forms.end(), [&](const Components& f) { return starts_with(f, c); });
  };
  // The key is tried as written and resolved, and the longer match counts, so a rule reached
  // through a link still applies.
  Components a = path_components(key, home);
  Components b = resolved_components(key, home);
  std::optional<std::size_t> len;
  if (matches(a)) len = a.size();
  if (matches(b)) len = std::max(len.value_or(0), b.size());
  return len;
}

// `key` is compared by its text only, while the stored keys are resolved, so the caller must pass
// an already resolved key, as set_folder_state does.
std::vector<std::string> same_folder_keys(const Folders& folders, std::string_view key, std::string_view home) {
  Components want = path_components(key, home);
  std::vector<std::string> out;
  for (const auto& [k, v] : folders)
    if (resolved_components(k, home) == want) out.push_back(k);
  return out;
}

std::optional<std::pair<std::string, std::string>> nearest_folder_rule(const Folders& folders, std::string_view home,
                                                                       std::string_view path) {
  auto forms = path_forms(path, home);
  std::optional<std::pair<std::string, std::string>> best;
  std::size_t best_len = 0;
  for (const auto& [key, value] : folders) {
    // Rules with another word are skipped altogether, so a deeper one does not lift an "off" above
    // it.
    if (!is_off_rule(key, value, home)) continue;
    auto len = rule_match_len(key, home, forms);
    if (!len) continue;
    // The rule with the most components wins; on a tie, the one later in the map's order.
    if (!best || *len >= best_len) {
      best = {key, value};
      best_len = *len;
    }
  }
  return best;
}

bool folder_is_off(const Config& config, std::string_view path) {
  if (config.folders.empty()) return false;
  std::string home = home_text();
  auto rule = nearest_folder_rule(config.folders, home, path);
  if (rule && rule->second == "off") return true;
  std::error_code ec;
  // This second try helps with a relative path, which path_forms leaves unresolved: canonical
  // measures it from the current folder. A path that does not exist ends here as not off.
  fs::path canon = fs::canonical(fs::path(std::string(path)), ec);
  if (ec) return false;
  rule = nearest_folder_rule(config.folders, home, lossy(canon));
  return rule && rule->second == "off";
}

bool network_off_here(std::string_view project_dir) {
  Config config;
  try {
    config = read_config();
  } catch (const Error&) {
    // A broken file counts as the defaults here; the commands that read it strictly report it.
  }
  std::optional<std::string> cwd;
  std::error_code ec;
  fs::path here = fs::current_path(ec);
  if (!ec) cwd = lossy(here);
  // Either folder being off is enough. When the current folder cannot be read, only project_dir
  // decides.
  if (folder_is_off(config, project_dir)) return true;
  return cwd && folder_is_off(config, *cwd);
}

std::optional<std::string> off_rule_for(std::string_view path) {
  // load_config prints a warning for a broken file, where network_off_here stays silent.
  Config config = load_config();
  auto rule = nearest_folder_rule(config.folders, home_text(), path);
  if (rule && rule->second == "off") return rule->first;
  return std::nullopt;
}

FolderState set_folder_state(std::string_view path, bool off) {
  std::string home = home_text();
  std::string expanded = expand_tilde(path, home);
  if (expanded.empty()) throw Error("cannot make an empty path absolute");
  // The stored key names the folder with its links resolved, so one folder gets the same key by
  // whichever route it was given.
  std::string resolved = lossy(resolve_existing(fs::path(make_absolute(expanded))));
  if (std::string_view(resolved).substr(0, kVerbatim.size()) == kVerbatim) resolved.erase(0, kVerbatim.size());
  FolderState state;
  state.key = util::tilde_path(fs::path(resolved));

  fs::path file = config_path();
  // Taken before the read, so that no other writer's edit can fall between this read and the write
  // below.
  const auto lock = lock_config();
  std::string before =
      with_context("reading " + file.string(), [&] { return read_text_if_present(file); }).value_or("");
  auto fix_first = [&](std::string_view why) { return Error(fmt::format("fix {} first: {}", file.string(), why)); };
  std::optional<tomledit::Document> doc;
  try {
    doc.emplace(before);
  } catch (const Error& e) {
    throw fix_first(e.message());
  }

  const tomledit::Path table{"folders"};
  Folders current;
  if (const auto* node = doc->find(table)) {
    const auto* folders = node->as_table();
    if (!folders) throw fix_first("`folders` is a table");
    for (const auto& [k, v] : *folders) current[std::string(k.str())] = v.value_exact<std::string>().value_or("");
  }
  // Values of other kinds never count as "off"; they are removed with their key all the same.
  bool was_off = false;
  // Removes every spelling of the folder, so at most one key for it remains after the edit.
  for (const auto& k : same_folder_keys(current, state.key, home)) {
    if (const auto* node = doc->find({"folders", k}); node && node->value_exact<std::string>() == "off") was_off = true;
    doc->remove({"folders", k});
  }
  // Turning a folder on needs no entry of its own. A rule on a parent folder still covers it,
  // though.
  if (off) doc->set_string({"folders", state.key}, "off");
  if (const auto* node = doc->find(table); node && node->as_table() && node->as_table()->empty()) doc->remove(table);

  // Without a change in the text, neither the folder nor the file is touched.
  if (doc->text() != before) {
    util::ensure_state_dir();
    util::write_file_atomically(file, doc->text());
  }
  // Tells whether this folder's own rule changed. It can be false although the file was rewritten,
  // as when an "off" key was only respelled.
  state.changed = was_off != off;
  return state;
}

}  // namespace zn::config
