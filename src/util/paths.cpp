/*
 * Works out where the program's files live from the environment and from which database files
 * exist, and checks that the folders are closed enough to use. The state folder comes first: the
 * database base name, and from it the socket path, are derived from that folder. Paths are
 * computed afresh on each call, so a database that appears can change the answers.
 */
#include "util/paths.hpp"

#include <cerrno>
#include <cstdint>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/os.hpp"
#include "text/unicode.hpp"
#include "util/env.hpp"
#include "util/text.hpp"

namespace zn::util {

namespace {

// Only an unset HOME gives "/"; an empty one gives an empty path, and the folders built on it
// become relative, such as ".zephanor/network".
fs::path home_dir_in(const EnvLookup& lookup) {
  if (auto home = lookup("HOME")) return fs::path(*home);
  return fs::path("/");
}

fs::path default_state_dir_in(const EnvLookup& lookup) { return home_dir_in(lookup) / ".zephanor" / "network"; }
fs::path old_state_dir_in(const EnvLookup& lookup) { return home_dir_in(lookup) / ".vantor"; }

}  // namespace

fs::path home_dir() { return home_dir_in(getenv_raw); }

fs::path default_state_dir() { return default_state_dir_in(getenv_raw); }

fs::path old_state_dir() { return old_state_dir_in(getenv_raw); }

fs::path bin_dir() { return home_dir() / ".zephanor" / "bin"; }

fs::path claude_config_dir() {
  if (auto dir = getenv_raw("CLAUDE_CONFIG_DIR")) return fs::path(*dir);
  return home_dir() / ".claude";
}

fs::path state_dir() { return state_dir_in(getenv_raw); }

fs::path state_dir_in(const EnvLookup& lookup) {
  if (auto home = env_var_in("HOME", lookup)) return fs::path(*home);
  // The default folder is tried first, so it wins when both hold a database, and a fresh install
  // with neither also lands there.
  fs::path def = default_state_dir_in(lookup);
  if (has_database(def)) return def;
  fs::path old = old_state_dir_in(lookup);
  if (has_database(old)) return old;
  return def;
}

std::vector<std::string> state_dir_variables() {
  // Must stay in step with state_dir_in: the first two names are the setting's own, and plain HOME
  // is what the default and old folders are built from.
  const auto own = env_var_names("HOME");
  return {own[0], own[1], "HOME"};
}

void ensure_state_dir() {
  fs::path dir = state_dir();
  // An empty setting means the working directory: there is nothing to create, and the check below
  // looks at "." instead.
  if (!dir.empty()) {
    // Walk down from the top so each folder we create gets 0700 itself, not only the last one.
    fs::path cur;
    for (const auto& part : dir) {
      cur /= part;
      // A folder that already exists keeps its mode. For "/home/u/x" the calls are "/", "/home",
      // "/home/u" and "/home/u/x", and the existing ones come back as EEXIST.
      if (::mkdir(cur.c_str(), 0700) == 0) continue;
      // Saved at once, since the calls that follow may overwrite errno.
      int err = errno;
      if (err == EEXIST) {
        struct stat st {};
        // Links are followed, so a link to a folder passes, while a plain file or a dangling link
        // ends in the EEXIST error.
        if (::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        throw Error::from_errno(EEXIST).context("creating " + cur.string());
      }
      throw Error::from_errno(err).context("creating " + cur.string());
    }
  }
  // Another user who can write here could plant links where the daemon writes its lock, key and log.
  if (auto bad = check_state_dir(dir.empty() ? fs::path(".") : dir, ::geteuid())) throw Error(*bad);
}

std::optional<std::string> check_state_dir(const fs::path& folder, uid_t uid) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return fmt::format("{}: {}", folder.string(), errno_text(errno));
  std::string quoted = shell_quote(folder, "");
  quoted.pop_back();  // the space before the empty arguments
  if (st.st_uid != uid)
    return fmt::format("the state folder {} belongs to uid {}, not {}; use a folder of your own", folder.string(),
                       st.st_uid, uid);
  // 022 is the write bit of group and others: mode 0755 passes, 0775 is refused.
  if ((st.st_mode & 022) != 0)
    return fmt::format("the state folder {} can be written by others (mode {:o}); `chmod 700 {}` mends it",
                       folder.string(), st.st_mode & 07777, quoted);
  return std::nullopt;
}

namespace {
// True for anything stat can reach, folders included; a dangling link or a path that may not be
// searched counts as absent.
bool file_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

fs::path private_dir(std::string_view prefix) {
  return fs::path(fmt::format("/tmp/{}-{}", prefix, ::getuid()));
}
}  // namespace

bool has_database(const fs::path& folder) {
  return file_exists(folder / "network.db") || file_exists(folder / "vantor.db");
}

// Checks in the order that makes network.db win when both exist. The name also picks the socket,
// so processes must see the same database files to meet at the same socket.
std::string db_base_name(const fs::path& folder) {
  if (file_exists(folder / "network.db")) return "network";
  if (file_exists(folder / "vantor.db")) return "vantor";
  return "network";
}

fs::path socket_path_in(const fs::path& folder) {
  std::string base = db_base_name(folder);
  fs::path p = folder / (base + ".sock");
  const std::string& bytes = p.native();
  // The limit counts bytes, not characters, and stays below the 104 bytes macOS gives a socket
  // address's path and the 108 of Linux. A path of 99 bytes is used as it is, one of 100 is
  // hashed.
  if (bytes.size() <= 99) return p;
  // FNV-1a 64: a stable short name, so every process finds the same socket for the same folder.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  // The whole socket path is hashed as spelled, file name included, so another spelling of the
  // same folder gives another name. Changing the hash would part new processes from a daemon
  // already listening.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  // in_private_tmp_dir lists these same two prefixes; a new one has to be added there too.
  std::string_view prefix = base == "vantor" ? "vantor" : "zephanor-network";
  return private_dir(prefix) / fmt::format("{:016x}.sock", h);
}

fs::path socket_path() { return socket_path_in(state_dir()); }

bool in_private_tmp_dir(const fs::path& path) {
  if (!path.has_parent_path()) return false;
  fs::path parent = path.parent_path();
  // Compared component by component: a trailing separator or doubled slashes don't matter.
  auto same = [&](const fs::path& dir) { return parent.compare(dir) == 0; };
  return same(private_dir("zephanor-network")) || same(private_dir("vantor"));
}

// Stricter than check_state_dir, because anyone can create names in /tmp: lstat judges a link
// itself, which then fails the directory test, and even read access for others is refused. Mode
// 0700 passes, 0750 does not.
std::optional<std::string> check_private_dir(const fs::path& folder, uid_t uid) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return fmt::format("{}: {}", folder.string(), errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return fmt::format("{} is not a directory", folder.string());
  if (st.st_uid != uid) return fmt::format("{} belongs to uid {}, not {}", folder.string(), st.st_uid, uid);
  if ((st.st_mode & 077) != 0) return fmt::format("{} is open to others (mode {:o})", folder.string(), st.st_mode & 0777);
  return std::nullopt;
}

fs::path current_exe() {
  auto own = os::own_path();
  if (!own) throw Error::from_errno(errno);
  std::string buf = std::move(*own);
  // The kernel marks a replaced or removed executable this way; the path we want is without it.
  constexpr std::string_view kDeleted = " (deleted)";
  // The length is compared first because the subtraction is unsigned and would wrap on a shorter
  // path. "/opt/zn (deleted)" has 17 bytes and is cut by 10 to "/opt/zn".
  if (text::is_valid_utf8(buf) && buf.size() >= kDeleted.size() &&
      buf.compare(buf.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    buf.resize(buf.size() - kDeleted.size());
  return fs::path(buf);
}

bool is_dev_build() {
  try {
    // Whole components are compared: "/src/target/debug/zn" matches, "/src/targets/zn" does not.
    for (const auto& part : current_exe())
      if (part == "target") return true;
  } catch (const Error&) {
    // A program that cannot find its own path is taken for an installed one.
  }
  return false;
}

Error corrupt_key_error(const fs::path& path) { return Error(fmt::format("{} is corrupt", path.string())); }

}  // namespace zn::util
