#pragma once
// Where the program keeps its files: the state folder and its fallbacks, the database's base name, the
// daemon socket's path, the install folder, and the running executable.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include <sys/types.h>

#include "rt/error.hpp"
#include "util/env.hpp"

namespace zn::util {

namespace fs = std::filesystem;

// HOME as raw bytes, or "/" when it is not set. An empty HOME gives relative paths, unchecked.
fs::path home_dir();

// home/.zephanor/network
fs::path default_state_dir();
// home/.vantor: the folder of the install before the rename.
fs::path old_state_dir();
// home/.zephanor/bin: where the installed executable lives.
fs::path bin_dir();
// CLAUDE_CONFIG_DIR unchanged (even empty), else home/.claude.
fs::path claude_config_dir();

// The HOME setting when present (unchanged, even empty); else the default folder when it holds a
// database; else the old folder when it does; else the default folder.
fs::path state_dir();
// The state folder of this program run in another environment (a host's MCP server).
fs::path state_dir_in(const EnvLookup& lookup);
// The variables state_dir_in reads.
std::vector<std::string> state_dir_variables();

// Creates state_dir() and its missing parents, each new folder mode 0700, then refuses the folder
// when check_state_dir does. Throws the system's error with the path, or the refusal.
void ensure_state_dir();
// None when the folder (links followed) belongs to uid and no one else can write to it; else the
// refusal, naming the folder and what mends it. A folder others may only read is accepted.
std::optional<std::string> check_state_dir(const fs::path& folder, uid_t uid);

// True when the folder holds network.db or vantor.db (links followed).
bool has_database(const fs::path& folder);
// "network" when the folder holds network.db, else "vantor" when it holds vantor.db, else "network".
std::string db_base_name(const fs::path& folder);

// The daemon socket of a folder: <base>.sock inside it when that path is at most 99 bytes, else a
// hashed name in the private folder /tmp/<prefix>-<uid>, since Unix socket paths are short.
fs::path socket_path_in(const fs::path& folder);
fs::path socket_path();

// True when the path's parent is /tmp/zephanor-network-<uid> or /tmp/vantor-<uid>.
bool in_private_tmp_dir(const fs::path& path);
// None when the folder (not followed if a link) is a directory owned by uid and closed to group and
// others; else the reason as text.
std::optional<std::string> check_private_dir(const fs::path& folder, uid_t uid);

// The running executable's path. Throws the system's error.
fs::path current_exe();
// True when the executable runs from a build tree (a path component named "target").
bool is_dev_build();

// "<path> is corrupt": the error for a key file whose content has the wrong form.
Error corrupt_key_error(const fs::path& path);

}  // namespace zn::util
