/*
 * Checks where state, database, socket and configuration are looked for, and which owners and
 * modes a folder may have. The choices build on each other: the environment and the databases
 * found pick the state folder, the database's name picks the socket's name, and the length of the
 * socket's path decides whether it moves to a folder under /tmp. Tests that depend on the
 * environment set it through a scoped helper before they ask. The folder checks take the expected
 * owner as an argument, so a wrong owner can be tried on a folder the test itself made.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "scoped_env.hpp"
#include "util/paths.hpp"

namespace zn::util {
namespace {

using test_support::IsolatedHome;
using test_support::ScopedEnv;
using test_support::TempDir;

// Leaves an empty file, making missing parent folders first. Empty is enough for the database
// tests, as they show that a file's presence counts and not its content.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "";
}

// Without HOME the paths start at "/", so they stay absolute and don't depend on the working
// folder.
TEST(Paths, UnsetHomeMeansRoot) {
  ScopedEnv env;
  env.unset("HOME");
  env.unset("CLAUDE_CONFIG_DIR");
  EXPECT_EQ(default_state_dir(), fs::path("/.zephanor/network"));
  EXPECT_EQ(old_state_dir(), fs::path("/.vantor"));
  EXPECT_EQ(bin_dir(), fs::path("/.zephanor/bin"));
  EXPECT_EQ(claude_config_dir(), fs::path("/.claude"));
}

TEST(Paths, ClaudeConfigDirTakenUnchangedEvenEmpty) {
  IsolatedHome h;
  h.env.set("CLAUDE_CONFIG_DIR", "");
  EXPECT_EQ(claude_config_dir(), fs::path(""));
  h.env.set("CLAUDE_CONFIG_DIR", "/elsewhere/claude");
  EXPECT_EQ(claude_config_dir(), fs::path("/elsewhere/claude"));
  h.env.unset("CLAUDE_CONFIG_DIR");
  EXPECT_EQ(claude_config_dir(), h.home.path() / ".claude");
}

TEST(Paths, StateDirChoice) {
  struct Case {
    const char* what;
    std::optional<std::string> setting;      // ZEPHANOR_NETWORK_HOME
    std::optional<std::string> old_setting;  // VANTOR_HOME
    std::vector<std::string> files;          // relative to home
    std::string expected;                    // relative to home, or absolute when it starts with "/"
  };
  // The order the rows pin down: the new setting, the old setting, the default folder if it holds
  // a database under either name, the old folder if it holds one, and last the default folder. A
  // folder with only config.toml doesn't count as in use.
  const Case cases[] = {
      {"nothing anywhere: default", {}, {}, {}, ".zephanor/network"},
      {"default has network.db", {}, {}, {".zephanor/network/network.db", ".vantor/vantor.db"}, ".zephanor/network"},
      {"default has vantor.db", {}, {}, {".zephanor/network/vantor.db"}, ".zephanor/network"},
      {"only old has a database", {}, {}, {".vantor/vantor.db"}, ".vantor"},
      {"only old, with network.db", {}, {}, {".vantor/network.db"}, ".vantor"},
      {"default folder without database loses to old", {}, {}, {".zephanor/network/config.toml", ".vantor/vantor.db"}, ".vantor"},
      {"setting wins over everything", "/srv/zn", "/srv/old", {".zephanor/network/network.db"}, "/srv/zn"},
      {"empty setting is the empty path", "", "/srv/old", {".zephanor/network/network.db"}, ""},
      {"old setting as fallback", {}, "/srv/old", {}, "/srv/old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    IsolatedHome h;
    h.env.put("ZEPHANOR_NETWORK_HOME", c.setting);
    h.env.put("VANTOR_HOME", c.old_setting);
    for (const auto& f : c.files) touch(h.home.path() / f);
    // With a setting, the expected text is taken as it stands. This matters for the empty setting,
    // which must give the empty path and not the home folder.
    fs::path want = c.setting || c.old_setting || c.expected.empty() || c.expected[0] == '/'
                        ? fs::path(c.expected)
                        : h.home.path() / c.expected;
    EXPECT_EQ(state_dir(), want);
    // The same choice for another program's environment, whatever this process's says.
    std::map<std::string, std::string> theirs{{"HOME", h.home.path().string()}};
    if (c.setting) theirs["ZEPHANOR_NETWORK_HOME"] = *c.setting;
    if (c.old_setting) theirs["VANTOR_HOME"] = *c.old_setting;
    // This process's own values are now made wrong on purpose: a lookup that read them instead of
    // asking the callback would give a path under /not/theirs or /nor/theirs.
    h.env.set("ZEPHANOR_NETWORK_HOME", "/not/theirs");
    h.env.set("HOME", "/nor/theirs");
    EXPECT_EQ(state_dir_in([&](const std::string& name) -> std::optional<std::string> {
                auto it = theirs.find(name);
                return it == theirs.end() ? std::nullopt : std::optional<std::string>(it->second);
              }),
              want);
  }
}

TEST(Paths, DatabaseBaseName) {
  struct Case {
    std::vector<std::string> files;
    bool has;
    std::string base;
  };
  // "network" wins when both files are there and is also the name for a folder with none. A "-wal"
  // file alone is not a database, so it sets neither result.
  const Case cases[] = {
      {{}, false, "network"},
      {{"network.db"}, true, "network"},
      {{"vantor.db"}, true, "vantor"},
      {{"network.db", "vantor.db"}, true, "network"},
      {{"vantor.db-wal", "network.db-wal"}, false, "network"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& f : c.files) touch(dir.path() / f);
    SCOPED_TRACE(fmt::format("{} files", c.files.size()));
    EXPECT_EQ(has_database(dir.path()), c.has);
    EXPECT_EQ(db_base_name(dir.path()), c.base);
  }
}

TEST(Paths, DanglingDatabaseLinkIsNoDatabase) {
  TempDir dir;
  fs::create_symlink(dir.path() / "missing", dir.path() / "network.db");
  EXPECT_FALSE(has_database(dir.path()));
  // Making the link's target turns the same link into a database, so the check follows links.
  touch(dir.path() / "missing");
  EXPECT_TRUE(has_database(dir.path()));
}

TEST(Paths, SocketPathAt99And100Bytes) {
  const std::string tail = "/network.sock";
  // "/tmp/" is 5 bytes and the tail 13, so 81 letters give a socket path of exactly 99 bytes, the
  // longest that stays in the state folder.
  fs::path at99 = "/tmp/" + std::string(99 - 5 - tail.size(), 'a');
  ASSERT_EQ((at99 / "network.sock").native().size(), 99u);
  EXPECT_EQ(socket_path_in(at99), at99 / "network.sock");

  // One letter more, 82, makes 100 bytes. The socket then moves to a folder named after the user
  // id, under a hash of the long path, so that different state folders get different names there.
  fs::path at100 = "/tmp/" + std::string(100 - 5 - tail.size(), 'a');
  fs::path sock = socket_path_in(at100);
  EXPECT_EQ(sock.parent_path(), fs::path(fmt::format("/tmp/zephanor-network-{}", ::getuid())));
  // FNV-1a 64 of the 100-byte path, worked out independently.
  EXPECT_EQ(sock.filename(), fs::path("40e5b66efa357303.sock"));
  EXPECT_TRUE(in_private_tmp_dir(sock));
}

TEST(Paths, SocketOfOldInstallKeepsOldNames) {
  TempDir dir;
  touch(dir.path() / "vantor.db");
  EXPECT_EQ(socket_path_in(dir.path()), dir.path() / "vantor.sock");

  // The 120 letters alone pass the limit, however short the temporary folder's path is. The /tmp
  // folder takes the old name too, since the database is vantor.db.
  fs::path deep = dir.path() / std::string(120, 'x');
  touch(deep / "vantor.db");
  fs::path sock = socket_path_in(deep);
  EXPECT_EQ(sock.parent_path(), fs::path(fmt::format("/tmp/vantor-{}", ::getuid())));
  // 16 hex digits of the 64-bit hash and the 5 bytes of ".sock".
  EXPECT_EQ(sock.filename().native().size(), 16u + 5u);
  EXPECT_TRUE(in_private_tmp_dir(sock));
}

TEST(Paths, SocketPathFollowsStateDir) {
  IsolatedHome h;
  h.env.set("ZEPHANOR_NETWORK_HOME", (h.home.path() / "st").string());
  EXPECT_EQ(socket_path(), h.home.path() / "st" / "network.sock");
}

TEST(Paths, PrivateTmpDirMembership) {
  const auto uid = ::getuid();
  struct Case {
    std::string path;
    bool inside;
  };
  // Only a file directly in one of the user's two folders is inside. A doubled slash changes
  // nothing, but a deeper folder, the folder itself, or a user id with one more digit is outside.
  const Case cases[] = {
      {fmt::format("/tmp/zephanor-network-{}/x.sock", uid), true},
      {fmt::format("/tmp/vantor-{}/x.sock", uid), true},
      {fmt::format("/tmp//zephanor-network-{}/x.sock", uid), true},
      {fmt::format("/tmp/zephanor-network-{}/sub/x.sock", uid), false},
      {fmt::format("/tmp/zephanor-network-{}1/x.sock", uid), false},
      {fmt::format("/tmp/zephanor-network-{}", uid), false},
      {"/tmp/x.sock", false},
      {"x.sock", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(in_private_tmp_dir(c.path), c.inside);
  }
}

TEST(Paths, CheckPrivateDirTexts) {
  TempDir base;
  const uid_t me = ::getuid();
  // The mode is set by a separate chmod because the mode a new folder gets is cut by the umask,
  // and the tests need exact bits.
  auto make = [&](const std::string& name, mode_t mode) {
    fs::path p = base.path() / name;
    fs::create_directory(p);
    ::chmod(p.c_str(), mode);
    return p;
  };
  fs::path ok = make("ok", 0700);
  fs::path group = make("group", 0750);
  // A lone execute bit for others is already too open here, unlike in the state folder check
  // further down, which accepts 0755.
  fs::path other_x = make("other", 0701);
  fs::path link = base.path() / "link";
  fs::create_symlink(ok, link);
  fs::path file = base.path() / "file";
  touch(file);
  fs::path missing = base.path() / "missing";

  EXPECT_EQ(check_private_dir(ok, me), std::nullopt);
  EXPECT_EQ(check_private_dir(group, me), group.string() + " is open to others (mode 750)");
  EXPECT_EQ(check_private_dir(other_x, me), other_x.string() + " is open to others (mode 701)");
  // The link leads to a folder that passes, so the refusal shows that the link itself is looked
  // at.
  EXPECT_EQ(check_private_dir(link, me), link.string() + " is not a directory");
  EXPECT_EQ(check_private_dir(file, me), file.string() + " is not a directory");
  EXPECT_EQ(check_private_dir(missing, me), missing.string() + ": No such file or directory");
  // Asking for another owner stands in for a folder that belongs to someone else, which a test
  // can't make without root rights.
  EXPECT_EQ(check_private_dir(ok, me + 1), fmt::format("{} belongs to uid {}, not {}", ok.string(), me, me + 1));
  // The owner test comes before the mode test.
  EXPECT_EQ(check_private_dir(group, me + 1), fmt::format("{} belongs to uid {}, not {}", group.string(), me, me + 1));
}

TEST(Paths, EnsureStateDirMakesEveryNewFolderPrivate) {
  IsolatedHome h;
  fs::path target = h.home.path() / "a" / "b" / "c";
  h.env.set("ZEPHANOR_NETWORK_HOME", target.string());
  fs::create_directory(h.home.path() / "a");
  ::chmod((h.home.path() / "a").c_str(), 0755);
  // With no umask, the private modes below can come only from ensure_state_dir; under a umask of
  // 077 even a plain mkdir would give 0700. The mask belongs to the whole process, so it is put
  // back before the checks.
  mode_t old_mask = ::umask(0);
  ensure_state_dir();
  ensure_state_dir();  // existing folders are fine
  ::umask(old_mask);
  auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode(h.home.path() / "a"), 0755u);  // left as it was
  EXPECT_EQ(mode(h.home.path() / "a" / "b"), 0700u);
  EXPECT_EQ(mode(target), 0700u);
}

TEST(Paths, EnsureStateDirReportsAFileInTheWay) {
  IsolatedHome h;
  touch(h.home.path() / "blocker");
  h.env.set("ZEPHANOR_NETWORK_HOME", (h.home.path() / "blocker" / "state").string());
  EXPECT_THROW(ensure_state_dir(), Error);
}

// A state folder others can write (or that is not ours) is refused with what mends it; one others may
// only read is accepted, as before.
TEST(Paths, StateFolderOthersCanWriteIsRefused) {
  IsolatedHome h;
  const uid_t me = ::geteuid();
  const fs::path dir = h.home.path() / "my state";
  h.env.set("ZEPHANOR_NETWORK_HOME", dir.string());
  // The inner {} stays open for the mode, which each row fills in; as the text is built at run
  // time, fmt needs fmt::runtime to take it. The space in "my state" shows why the path in the
  // command is quoted.
  const std::string writable = "the state folder " + dir.string() + " can be written by others (mode {}); `chmod 700 '" +
                               dir.string() + "'` mends it";
  // What counts is a write bit for group or others: 0755 has none, 0770 has the group's and 0702
  // the others'. The sticky bit in 01777 doesn't make up for it.
  const std::vector<std::pair<mode_t, std::string>> cases = {
      {0700, ""}, {0755, ""}, {0705, ""}, {0750, ""},
      {0770, fmt::format(fmt::runtime(writable), "770")},
      {0702, fmt::format(fmt::runtime(writable), "702")},
      {01777, fmt::format(fmt::runtime(writable), "1777")},
  };
  for (const auto& [mode, want] : cases) {
    SCOPED_TRACE(fmt::format("{:o}", mode));
    // Makes the folder in the first round only; later rounds find it and just change its mode.
    fs::create_directories(dir);
    ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
    // An empty text stands for "accepted", both here and in got, which stays empty when nothing is
    // thrown.
    EXPECT_EQ(check_state_dir(dir, me).value_or(""), want);
    std::string got;
    try {
      ensure_state_dir();
    } catch (const Error& e) {
      got = e.short_form();
    }
    EXPECT_EQ(got, want);
  }
  // The last row left the folder at 01777, so it is made private again to leave the owner as the
  // only ground for refusal.
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  EXPECT_EQ(check_state_dir(dir, me + 1),
            fmt::format("the state folder {} belongs to uid {}, not {}; use a folder of your own", dir.string(), me,
                        me + 1));
}

TEST(Paths, EnsureStateDirNamesTheFolderItCannotMake) {
  IsolatedHome h;
  touch(h.home.path() / "blocker");
  h.env.set("ZEPHANOR_NETWORK_HOME", (h.home.path() / "blocker" / "state").string());
  try {
    ensure_state_dir();
    FAIL() << "no error";
  } catch (const Error& e) {
    // The message names the part of the path that is in the way, not the state folder asked for
    // beneath it.
    EXPECT_EQ(e.short_form(), "creating " + (h.home.path() / "blocker").string() + ": File exists");
  }
}

TEST(Paths, CurrentExeIsThisProgram) {
  fs::path exe = current_exe();
  EXPECT_TRUE(exe.is_absolute());
  // Compares the files themselves and not the spelling of their paths, as /proc/self/exe is a link
  // to the running program.
  EXPECT_TRUE(fs::equivalent(exe, "/proc/self/exe"));
}

TEST(Paths, CorruptKeyText) {
  EXPECT_STREQ(corrupt_key_error("/s/machine.key").what(), "/s/machine.key is corrupt");
}

}  // namespace
}  // namespace zn::util
