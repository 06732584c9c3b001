#pragma once
// The per-folder off switch: [folders] in config.toml maps a folder to "off", which switches the network
// off for that folder and everything below it. A folder is recognised however it is named: through
// symbolic links, in another case, with "~", backslashes, "." or "..".

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"

namespace zn::config {

using Components = std::vector<std::string>;
using Folders = std::map<std::string, std::string>;

// HOME as text (bytes that are not UTF-8 replaced), "/" when unset.
std::string home_text();
// Trims white space; "~" alone or before "/" or "\" becomes the home text.
std::string expand_tilde(std::string_view text, std::string_view home);
// After tilde expansion: starts with "/" or "\", or with a drive letter, ":" and a separator.
bool is_absolute_text(std::string_view expanded);
// The lower-cased components of a path text, with ".", ".." and empty pieces applied.
Components path_components(std::string_view text, std::string_view home);
// The path with its longest existing leading part made canonical and the rest kept as written.
std::filesystem::path resolve_existing(const std::filesystem::path& path);
// The components of a path text after resolving it (when absolute).
Components resolved_components(std::string_view text, std::string_view home);
// The rule counts: its value is exactly "off" and its key is absolute.
bool is_off_rule(std::string_view key, std::string_view value, std::string_view home);
// The component lists under which the queried folder is recognised.
std::vector<Components> path_forms(std::string_view path, std::string_view home);
// How many components of the rule's key match a leading part of one of the forms; none when it doesn't.
std::optional<std::size_t> rule_match_len(std::string_view key, std::string_view home,
                                          const std::vector<Components>& forms);
// Keys of `folders` that name the same folder as `key`.
std::vector<std::string> same_folder_keys(const Folders& folders, std::string_view key, std::string_view home);

// The nearest counting rule for the path: the deepest enclosing folder; the later key on a tie.
std::optional<std::pair<std::string, std::string>> nearest_folder_rule(const Folders& folders, std::string_view home,
                                                                       std::string_view path);

// True when the network is off for the folder. Never fails.
bool folder_is_off(const Config& config, std::string_view path);
// True when the network is off for the project folder (agents::project_dir, given by the caller) or
// this process's current folder.
bool network_off_here(std::string_view project_dir);
// The key of the rule that switches the folder off, by the forgiving read of config.toml.
std::optional<std::string> off_rule_for(std::string_view path);

struct FolderState {
  std::string key;       // the folder as recorded: its resolved path, with the home folder as "~"
  bool changed = false;  // its setting changed
};

// Records the folder as off (true) or removes its rules (false) in config.toml, editing only [folders]
// and writing nothing when the text stays the same. Throws zn::Error.
FolderState set_folder_state(std::string_view path, bool off);

}  // namespace zn::config
