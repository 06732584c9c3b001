/*
 * Checks how the config file is read, written and updated, and how a person's name is derived from
 * it. Most tests set up a temporary home, put text into its config file, call the reader or a
 * writer, and compare either the parsed Config or the exact bytes left on disk. The strict read
 * throws on a bad file, while the forgiving one warns and falls back to the defaults. Updates read
 * the file, let a callback edit the result and write it back, and this must hold up between
 * processes too.
 */
#include "config/config.hpp"

#include <sys/wait.h>

#include <csignal>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "config/folders.hpp"
#include "rt/error.hpp"
#include "temp_home.hpp"

namespace zn::config {
namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempHome;

// What a default Config looks like on disk. The person, the port and the folders have no line as
// long as they are unset, but the empty `[inbound.people]` table still gets its header.
const std::string kDefaultText =
    "share_paths = false\n"
    "share_unmanaged = false\n"
    "lan = true\n"
    "tray = true\n"
    "sorvel = false\n"
    "auto_update = true\n"
    "\n"
    "[inbound]\n"
    "default = \"accept\"\n"
    "\n"
    "[inbound.people]\n";

TEST(ConfigRead, MissingFileOrFolderGivesTheDefaults) {
  TempHome t;
  EXPECT_EQ(read_config(), Config{});  // no state folder at all
  fs::create_directories(t.state());
  EXPECT_EQ(read_config(), Config{});
}

TEST(ConfigRead, EmptyAndUnknownKeysGiveTheDefaults) {
  TempHome t;
  // Unknown keys are passed over at the top level, in a table of their own and inside the known
  // `[inbound]` table, so a file with settings this program doesn't know still loads.
  for (const char* text : {"", "\n# only a comment\n", "colour = \"blue\"\n[extra]\nx = [1, 2]\n",
                           "[inbound]\nsomething = 1\n"}) {
    t.write_config(text);
    EXPECT_EQ(read_config(), Config{}) << text;
  }
}

TEST(ConfigRead, ReadsEveryKeyAndKeepsDefaultsForMissingOnes) {
  TempHome t;
  // 65535 is the highest port that fits; the refusal test below shows 65536 failing. Four switches
  // are left out on purpose, to show that they keep their defaults next to keys that are set.
  t.write_config(
      "person = \"Ann\"\nshare_paths = true\nlan = false\nport = 65535\n"
      "[inbound]\ndefault = \"hold\"\n[inbound.people]\nbob = \"refuse\"\ncid = \"accept\"\n"
      "[folders]\n\"~/work\" = \"off\"\n\"/x\" = \"on\"\n");
  Config c = read_config();
  EXPECT_EQ(c.person, "Ann");
  EXPECT_TRUE(c.share_paths);
  EXPECT_FALSE(c.share_unmanaged);
  EXPECT_FALSE(c.lan);
  EXPECT_TRUE(c.tray);
  EXPECT_FALSE(c.sorvel);
  EXPECT_TRUE(c.auto_update);
  EXPECT_EQ(c.port, 65535);
  EXPECT_EQ(c.inbound.default_policy, InboundPolicy::hold);
  EXPECT_EQ(c.inbound.people, (std::map<std::string, InboundPolicy>{{"bob", InboundPolicy::refuse},
                                                                     {"cid", InboundPolicy::accept}}));
  // Folder values are kept as plain text, so "on" survives the read as well and is not turned into
  // a flag.
  EXPECT_EQ(c.folders, (std::map<std::string, std::string>{{"/x", "on"}, {"~/work", "off"}}));

  // This header creates `inbound` without a `default` key, and the policy must then still be
  // accept.
  t.write_config("[inbound.people]\nbob = \"hold\"\n");
  EXPECT_EQ(read_config().inbound.default_policy, InboundPolicy::accept);
}

// The message part may stand anywhere in the error, so a case need not spell out the whole text.
struct BadCase {
  const char* text;
  const char* message_part;
};

TEST(ConfigRead, RefusesBadFilesWholeAndTheForgivingReadFallsBack) {
  TempHome t;
  // Most texts pair the bad value with a valid `lan = false`. One bad value must discard the good
  // ones too, and a reader that kept what it had parsed so far would leave `lan` off in the
  // fallback. Policy names are matched exactly: neither "Hold" nor " hold" passes.
  const BadCase cases[] = {
      {"port = 65536\nlan = false\n", "invalid value: integer `65536`"},
      {"lan = false\nport = -1\n", "invalid value: integer `-1`"},
      {"lan = false\nport = \"80\"\n", "invalid type: string"},
      {"lan = false\n[inbound]\ndefault = \"Hold\"\n", "unknown variant `Hold`, expected one of `accept`, `hold`, `refuse`"},
      {"lan = false\n[inbound.people]\nbob = \" hold\"\n", "unknown variant ` hold`"},
      {"lan = false\n[inbound.people]\nbob = 1\n", "invalid type: integer"},
      {"lan = \"yes\"\n", "invalid type: string, expected a boolean"},
      {"lan = false\nperson = 7\n", "invalid type: integer, expected a string"},
      {"lan = false\ninbound = 3\n", "expected a table"},
      {"lan = false\n[folders]\n\"/a\" = true\n", "invalid type: boolean"},
      {"lan = false\nlan = true\n", "line 2"},
      {"lan = \n", "line 1"},
  };
  for (const auto& c : cases) {
    t.write_config(c.text);
    try {
      read_config();
      // Not fatal, so the remaining cases still run when one text is wrongly accepted.
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const Error& e) {
      EXPECT_NE(e.message().find(c.message_part), std::string::npos) << e.message();
      // The message has to say everything by itself, since the warning checked below is built from
      // it alone.
      EXPECT_TRUE(e.causes().empty());
      ::testing::internal::CaptureStderr();
      Config fallback = load_config();
      std::string warned = ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(fallback, Config{}) << c.text;  // lan is back at true too
      EXPECT_EQ(warned, "zephanor-network: ignoring " + t.config_file().string() + " (fix or delete it): " +
                            e.message() + "\n");
    }
    EXPECT_EQ(t.read_config(), c.text);  // nothing written back
  }
}

TEST(ConfigRead, UnreadableFilesAreErrors) {
  TempHome t;
  // The byte 0xff cannot occur in UTF-8, which TOML requires.
  t.write_config("lan = \"\xff\"\n");
  EXPECT_THROW(read_config(), Error);
  fs::remove(t.config_file());
  // A folder in the file's place is not the same as a missing file: it must raise an error instead
  // of giving the defaults.
  fs::create_directories(t.config_file());
  EXPECT_THROW(read_config(), Error);
}

TEST(ConfigSave, DefaultsGiveElevenLinesAndRoundTrip) {
  TempHome t;
  // There is no state folder yet, so saving has to create it. The mode check below wants it open
  // to its owner only.
  save_config(Config{});
  EXPECT_EQ(t.read_config(), kDefaultText);
  EXPECT_EQ(read_config(), Config{});
  save_config(read_config());
  EXPECT_EQ(t.read_config(), kDefaultText);
  struct stat st;
  ASSERT_EQ(::stat(t.state().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(ConfigSave, WritesFieldsInOrderAndQuotesKeysAsNeeded) {
  Config c;
  c.person = "ann";
  c.port = 4242;
  c.inbound.default_policy = InboundPolicy::refuse;
  c.inbound.people["bob"] = InboundPolicy::hold;
  c.folders["/Users/ann/work"] = "off";
  // Plain keys have to come before the first table header, because TOML counts a key after a
  // header as part of that table. That is why `port` stands above `[inbound]`.
  EXPECT_EQ(render_config(c),
            "person = \"ann\"\nshare_paths = false\nshare_unmanaged = false\nlan = true\ntray = true\n"
            "sorvel = false\nauto_update = true\nport = 4242\n\n[inbound]\ndefault = \"refuse\"\n\n"
            "[inbound.people]\nbob = \"hold\"\n\n[folders]\n\"/Users/ann/work\" = \"off\"\n");

  // Strings get double quotes unless they hold a double quote or a backslash, in which case single
  // quotes avoid escaping. An apostrophe is fine within double quotes, and a tab is written as an
  // escape. A key with a space must be quoted, while `bob` above stays bare.
  Config q;
  q.folders["C:\\work"] = "off";
  q.folders["/it's"] = "off";
  q.folders["/tab\there"] = "off";
  q.inbound.people["Ann Lee"] = InboundPolicy::accept;
  q.person = "say \"hi\"";
  std::string text = render_config(q);
  EXPECT_NE(text.find("person = 'say \"hi\"'\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"Ann Lee\" = \"accept\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("'C:\\work' = \"off\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"/it's\" = \"off\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"/tab\\there\" = \"off\"\n"), std::string::npos) << text;
  EXPECT_EQ(parse_config(text), q);  // what is written reads back the same
}

// Sorted, because a directory iterator gives its entries in no fixed order.
std::vector<std::string> folder_entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ConfigSave, ReplacesTheFileWholeKeepingLinkAndMode) {
  TempHome t;
  fs::create_directories(t.state());
  fs::path real_dir = t.root() / "dotfiles";
  fs::create_directories(real_dir);
  fs::path real = real_dir / "zn.toml";
  std::ofstream(real) << "lan = false\n# mine\n";
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  // The link's target is relative, so it has to be resolved from the folder that holds the link
  // and not from the current one.
  fs::create_symlink("../dotfiles/zn.toml", t.config_file());

  Config c = read_config();
  EXPECT_FALSE(c.lan);
  c.tray = false;
  save_config(c);

  // Renaming a new file over the link itself would turn it into a plain file and leave the real
  // one stale. The write must land in the target's folder and carry over the 0640 mode set above.
  EXPECT_TRUE(fs::is_symlink(t.config_file()));
  EXPECT_EQ(fs::read_symlink(t.config_file()), "../dotfiles/zn.toml");
  EXPECT_FALSE(read_config().tray);
  struct stat st;
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(folder_entries(real_dir), std::vector<std::string>{"zn.toml"});  // no temporary file left
}

TEST(ConfigSave, AFailedWriteLeavesTheOldFile) {
  TempHome t;
  t.write_config("tray = false\n");
  // A file size limit makes the write fail part-way, even for root.
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // By default SIGXFSZ ends the process. With the signal ignored, the write past the limit returns
  // an error that save_config can throw.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // The default text is much longer than 16 bytes, so the write can't finish. Only the soft limit
  // is lowered, which lets the process raise it again afterwards.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  EXPECT_THROW(save_config(Config{}), Error);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(t.read_config(), "tray = false\n");
  // The lock file stays behind after a save; a half-written temporary file must not.
  EXPECT_EQ(folder_entries(t.state()), (std::vector<std::string>{"config.lock", "config.toml"}));
}

// Writers in several processes at once, each adding its own folders through both writers (the whole
// rewrite and the in-place folder edit): every edit is still there at the end.
TEST(ConfigUpdate, WritersInSeveralProcessesLoseNoEdit) {
  TempHome t;
  t.write_config("person = \"ann\"\n");
  constexpr int kProcesses = 4, kEdits = 15;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    // Separate processes and not threads, so a lock that works only within one process would not
    // be enough to pass.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int rc = 0;
      try {
        for (int i = 0; i < kEdits; ++i) {
          const std::string folder = "/work/p" + std::to_string(p) + "-" + std::to_string(i);
          // Odd processes use the in-place folder edit and even ones the whole rewrite, so the two
          // writers have to respect the same lock. Folder names such as /work/p1-0 are distinct,
          // so no edit can hide the loss of another.
          if (p % 2)
            set_folder_state(folder, true);
          else
            update_config([&](Config& c) {
              c.folders[folder] = "off";
              return true;
            });
        }
      } catch (...) {
        // An exception must not leave the child, or it would go on running the parent's test. It
        // becomes exit code 1, which the parent checks.
        rc = 1;
      }
      ::_exit(rc);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const Config c = read_config();
  // 4 processes with 15 edits each make 60 folders. A writer that saved over a stale read would
  // leave fewer.
  EXPECT_EQ(c.folders.size(), static_cast<std::size_t>(kProcesses * kEdits));
  EXPECT_EQ(c.person, "ann");
}

TEST(ConfigUpdate, ABrokenFileIsNamedAndNothingUnaskedIsWritten) {
  TempHome t;
  t.write_config("lan = = true\n");
  bool called = false;
  try {
    // The callback records that it was called. With a file that can't be parsed there is no Config
    // to hand it, so it must not run.
    update_config([&](Config&) { return called = true; });
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message().rfind("fix " + t.config_file().string() + " first: ", 0), 0u) << e.message();
  }
  EXPECT_FALSE(called);
  EXPECT_EQ(t.read_config(), "lan = = true\n");

  // An edit that changes nothing leaves the person's own layout alone.
  t.write_config("# mine\ntray = false\n");
  // The callback's result decides about writing: false leaves the file untouched, comment
  // included, and true has it rewritten.
  update_config([](Config&) { return false; });
  EXPECT_EQ(t.read_config(), "# mine\ntray = false\n");
  update_config([](Config& c) {
    c.person = "bob";
    return true;
  });
  EXPECT_EQ(read_config().person, "bob");
  // The callback got the file's current values, so a key it did not touch survives the rewrite.
  EXPECT_FALSE(read_config().tray);
}

struct PersonCase {
  std::optional<std::string> configured;
  std::optional<std::string> user;
  std::string expected;
};

TEST(ConfigPerson, DefaultPerson) {
  // A configured name wins even when nothing usable is left of it: "" and "!!!" give "me" and not
  // "bob". USER counts only when no name is configured, and text without a usable letter or with
  // invalid UTF-8 ends at "me" too. "Ann Lee" shows the form: lower case, with a hyphen for the
  // space.
  const PersonCase cases[] = {
      {"Ann Lee", "bob", "ann-lee"},
      {"", "bob", "me"},
      {"!!!", "bob", "me"},
      {std::nullopt, "Bob", "bob"},
      {std::nullopt, "...", "me"},
      {std::nullopt, std::nullopt, "me"},
      {std::nullopt, "\xff", "me"},
  };
  for (const auto& c : cases) {
    ScopedEnv user("USER", c.user);
    EXPECT_EQ(default_person(c.configured), c.expected) << c.configured.value_or("(none)");
  }
}

TEST(ConfigPerson, PersonNameTakesAGivenNameUnchanged) {
  TempHome t;
  ScopedEnv user("USER", "zed");
  // A name passed in is not reshaped. Without one the configured name comes first and then USER,
  // and a configured "Ann" is lowered to "ann".
  EXPECT_EQ(person_name("Not A Slug"), "Not A Slug");
  EXPECT_EQ(person_name(std::nullopt), "zed");
  t.write_config("person = \"Ann\"\n");
  EXPECT_EQ(person_name(std::nullopt), "ann");
}

}  // namespace
}  // namespace zn::config
