// Self-update against a fake curl: only a script signed by a trusted key runs, and a release that fails
// or is not newer leaves the previous program file in place.

#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/new_state.hpp"
#include "../../support/temp_dir.hpp"
#include "../util/scoped_env.hpp"
#include "crypto/encoding.hpp"
#include "crypto/ed25519.hpp"
#include "rt/error.hpp"
#include "companion/update_task.hpp"
#include "rt/runtime.hpp"
#include "update/update.hpp"
#include "wait.hpp"

namespace zn::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Update, VersionOrder) {
  struct Case {
    const char* version;
    bool newer;
  } cases[] = {{"0.12.11", false}, {"0.12.12", true},   {"0.12.11.1", true}, {"0.12.11.0", true},
               {"0.12", false},    {"0.13.0-rc1", true}, {"1.2.x", true},     {"", false},
               {"+0.+12.+12", true}, {"0.12.99999999999999999999999", false}, {"v0.13", true}};
  for (const auto& c : cases) EXPECT_EQ(is_newer_version(c.version), c.newer) << c.version;
  EXPECT_EQ(version_numbers("1.2.x"), (std::vector<std::uint64_t>{1, 2, 0}));
}

// Tests compare the target with these exact bytes to tell a program left alone or put back from an
// installed one.
const char* kOldProgram = "#!/bin/sh\necho 'zephanor-network 0.12.11'\n";

// A folder of its own for each case, holding the program to be updated, a fake curl and the files
// that curl serves. No key is trusted until a test sets one, so a test that wants its script to
// run must set the variable itself.
struct Fixture {
  test_support::ScopedEnv env;
  test::TempDir tmp;
  // Built from tmp, so it must stay declared after it: members are initialized in declaration
  // order.
  fs::path target = tmp.path / "bin" / "zephanor-network";
  crypto::SigningKey key = crypto::SigningKey::generate();

  Fixture() {
    tmp.write("bin/zephanor-network", kOldProgram);
    ::chmod(target.c_str(), 0755);
    const std::string d = tmp.path.string();
    // The fake goes by argument position: -fsSLI answers the release probe, and -fsSL takes the
    // output file as $3 and the URL as $4. It records the URL before copying, and a file that
    // isn't in release/ gives 22, curl's own status for an HTTP error under -f.
    tmp.write("fake/curl",
              "#!/bin/sh\ncase \"$1\" in\n"
              "  -fsSLI) cat " + d + "/probe; exit 0 ;;\n"
              "  -fsSL) echo \"$4\" >> " + d + "/fetched; cp " + d + "/release/$(basename \"$4\") \"$3\" 2>/dev/null || exit 22 ;;\n"
              "esac\n");
    ::chmod((tmp.path / "fake/curl").c_str(), 0755);
    // The fake folder comes first so that its curl hides a real one; the system folders stay
    // because the scripts need cat, cp and touch.
    env.set("PATH", d + "/fake:/usr/bin:/bin");
    env.unset("ZEPHANOR_NETWORK_UPDATE_KEY");
    tmp.write("probe", "https://example.invalid/releases/tag/v0.12.12");
  }
  // An install script that leaves a program reporting `version` and exits with `status`.
  std::string script(const std::string& version, int status = 0, const std::string& extra = "") {
    // The marker is made first, so a run that fails later still counts as run. The program is
    // overwritten before the exit, so with a non-zero status the old bytes can be there only if
    // the updater put them back. extra passes through the shell's printf, so a newline in it must
    // arrive there as a backslash and an n.
    return "touch " + tmp.path.string() + "/ran\nprintf '#!/bin/sh\\n" + extra + "echo \"zephanor-network " + version +
           "\"\\n' > \"$ZEPHANOR_NETWORK_BIN_DIR/zephanor-network\"\necho boom >&2\nexit " + std::to_string(status) + "\n";
  }
  // Without sig no signature file is written, so fetching it ends with 22 in the fake curl.
  void release(const std::string& script_text, std::optional<std::string> sig) {
    tmp.write("release/install.sh", script_text);
    if (sig) tmp.write("release/install.sh.sig", *sig);
  }
  // An Ed25519 signature is 64 bytes, so this is 128 hex digits; the newline after them must not
  // make the signature invalid.
  std::string sign(const std::string& text) const { return crypto::hex(key.sign(crypto::bytes_of(text))) + "\n"; }
  bool ran() const { return fs::exists(tmp.path / "ran"); }
};

TEST(Update, OnlyVerifiedScriptsRunAndFailuresRollBack) {
  struct Case {
    const char* name;
    std::string version;  // what the installed program reports
    int status;
    enum { good, none, tampered, short_sig, other_key, no_key } sig;
    std::string want_error;  // empty: updated
    // False where the signature or the key is the reason to refuse; true where the failure comes
    // later or not at all.
    bool runs;
  };
  std::vector<Case> cases{
      {"signed and newer", "0.12.12", 0, Case::good, "", true},
      {"unsigned", "0.12.12", 0, Case::none, "cannot fetch", false},
      {"tampered", "0.12.12", 0, Case::tampered, "does not verify", false},
      {"signature of the wrong length", "0.12.12", 0, Case::short_sig, "not 128 hex", false},
      {"signed by an untrusted key", "0.12.12", 0, Case::other_key, "does not verify", false},
      {"no trusted key", "0.12.12", 0, Case::no_key,
       "no update key is trusted, so no install script may run: set ZEPHANOR_NETWORK_UPDATE_KEY", false},
      {"installs a version that is not newer", "0.12.11", 0, Case::good,
       "the latest release installed as 0.12.11, which is not newer than this one; not restarting", true},
      {"install fails", "0.12.12", 3, Case::good, "install failed: boom", true},
  };
  for (const auto& c : cases) {
    Fixture f;
    std::string text = f.script(c.version, c.status);
    switch (c.sig) {
      case Case::good: f.release(text, f.sign(text)); break;
      case Case::none: f.release(text, std::nullopt); break;
      // The signature covers the text without this added newline, so a change of one byte must be
      // enough to refuse it.
      case Case::tampered: f.release(text + "\n", f.sign(text)); break;
      // 126 of the 128 digits: still whole bytes, but one too few.
      case Case::short_sig: f.release(text, f.sign(text).substr(0, 126)); break;
      case Case::other_key: f.release(text, crypto::hex(crypto::SigningKey::generate().sign(crypto::bytes_of(text)))); break;
      case Case::no_key: f.release(text, f.sign(text)); break;
    }
    // The blank entry before the comma must be skipped, not taken for a malformed key. For no_key
    // the variable stays unset, as the fixture left it.
    if (c.sig != Case::no_key) f.env.set("ZEPHANOR_NETWORK_UPDATE_KEY", "  ," + crypto::hex(f.key.public_key()));
    try {
      CheckResult r = check_once(f.target);
      EXPECT_TRUE(c.want_error.empty()) << c.name;
      EXPECT_TRUE(r.updated) << c.name;
      EXPECT_EQ(r.version, "0.12.12") << c.name;
      EXPECT_NE(test::slurp(f.target), kOldProgram) << c.name;
    } catch (const Error& e) {
      EXPECT_NE(e.short_form().find(c.want_error), std::string::npos) << c.name << ": " << e.short_form();
      // An empty want_error is found in any string, so the check above passes even when a case
      // that should have updated throws; this one catches that.
      EXPECT_FALSE(c.want_error.empty()) << c.name << ": " << e.short_form();
      EXPECT_EQ(test::slurp(f.target), kOldProgram) << c.name << ": previous program not back";
      struct stat st{};
      ::stat(f.target.c_str(), &st);
      // Putting the bytes back isn't enough: the program must be executable again.
      EXPECT_EQ(st.st_mode & 0777, 0755u) << c.name;
    }
    EXPECT_EQ(f.ran(), c.runs) << c.name;
    // The kept copy must be gone after an update, a rollback and a refusal alike.
    EXPECT_FALSE(fs::exists(f.target.string() + ".previous")) << c.name;
  }
}

// An update cut off after it kept its copy leaves "zephanor-network.previous" behind; the next one
// replaces it instead of failing on it, and still puts the program back when its install fails.
TEST(Update, AStaleCopyFromAnEarlierRunIsReplaced) {
  // Status 0 takes the path that drops the copy, 3 the one that restores from it. If the stale
  // file were used as the backup, the second would leave its text in the target instead of
  // kOldProgram.
  for (int status : {0, 3}) {
    SCOPED_TRACE(status);
    Fixture f;
    const fs::path copy = f.target.string() + ".previous";
    f.tmp.write("bin/zephanor-network.previous", "stale copy of an older program");
    std::string text = f.script("0.12.12", status);
    f.release(text, f.sign(text));
    f.env.set("ZEPHANOR_NETWORK_UPDATE_KEY", crypto::hex(f.key.public_key()));
    if (status == 0) {
      EXPECT_TRUE(check_once(f.target).updated);
      EXPECT_NE(test::slurp(f.target).find("0.12.12"), std::string::npos);
    } else {
      EXPECT_THROW(check_once(f.target), Error);
      EXPECT_EQ(test::slurp(f.target), kOldProgram);
    }
    EXPECT_TRUE(f.ran());
    EXPECT_FALSE(fs::exists(copy));
  }
}

TEST(Update, ProbeAndLimits) {
  struct Case {
    const char* name;
    std::string probe;
    std::string extra;  // prepended to the installed program
    std::string script_extra;
    std::string want;  // error text; "-": not newer
  };
  // extra delays the installed program's answer, script_extra the install itself. In "install
  // hangs" the background sleep inherits the script's output and could hold it open after the
  // shell is gone; the update must still end.
  std::vector<Case> cases{
      {"same version", "https://x/releases/tag/v0.12.11\n", "", "", "-"},
      {"no tag", "https://x/releases", "", "", "no release found at https://x/releases"},
      {"nothing after tag", "https://x/releases/tag/v  ", "", "", "no release found at"},
      // Hangs far longer than any run of the test: only the limits end them.
      {"version hangs", "https://x/tag/v0.12.12", "sleep 60\\n", "", "deadline has elapsed"},
      {"install hangs", "https://x/tag/v0.12.12", "", "sleep 60 &\nsleep 60\n", "install timed out"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.tmp.write("probe", c.probe);
    std::string text = c.script_extra + f.script("0.12.12", 0, c.extra);
    f.release(text, f.sign(text));
    f.env.set("ZEPHANOR_NETWORK_UPDATE_KEY", crypto::hex(f.key.public_key()));
    Limits limits;
    limits.install = 500ms;
    limits.verify = 500ms;
    try {
      CheckResult r = check_once(f.target, limits);
      EXPECT_EQ(c.want, "-") << c.name;
      EXPECT_FALSE(r.updated) << c.name;
      // The tag alone settles it: curl was asked for the probe but for no file.
      EXPECT_FALSE(fs::exists(f.tmp.path / "fetched")) << c.name << ": fetched for an old release";
    } catch (const Error& e) {
      EXPECT_NE(e.short_form().find(c.want), std::string::npos) << c.name << ": " << e.short_form();
    }
    // This matters most for "version hangs", where the script has already replaced the program
    // when the limit strikes.
    EXPECT_EQ(test::slurp(f.target), kOldProgram) << c.name;
  }
}

// abcd is valid hex but only two bytes, while an Ed25519 public key has 32. The bad entry throws
// instead of being passed over like a blank one.
TEST(Update, MalformedKeySettingIsAnError) {
  test_support::ScopedEnv env;
  env.set("ZEPHANOR_NETWORK_UPDATE_KEY", "abcd");
  EXPECT_THROW(trusted_update_keys(), Error);
}

// The daemon's task end to end: the first check installs a signed newer release, logs it and ends the
// process with status 0 so that the new program takes over.
TEST(UpdateTask, ASignedNewerReleaseIsLoggedAndTheDaemonRestartsOnIt) {
  Fixture f;
  std::string text = f.script("0.12.12");
  f.release(text, f.sign(text));
  f.env.set("ZEPHANOR_NETWORK_UPDATE_KEY", crypto::hex(f.key.public_key()));
  f.env.set("ZEPHANOR_NETWORK_HOME", (f.tmp.path / "state").string());
  // EXPECT_EXIT runs the block in a child process and matches the pattern against its stderr. The
  // child changes files in the folder both processes see, so they can be checked afterwards.
  // Status 9 tells a hang from the expected 0.
  EXPECT_EXIT(
      {
        rt::Runtime runtime(1, 2);
        runtime.block_on(companion::run_update_task(daemon::new_state(), companion::Waits{0ms, 6h}, f.target));
        // The exit comes from the task's own exit, on the runtime's thread; this only ends a hang.
        std::this_thread::sleep_for(zn::test::kHangGuard);
        std::_Exit(9);
      },
      ::testing::ExitedWithCode(0), "updated to 0\\.12\\.12; restarting on it");
  EXPECT_TRUE(f.ran());
  EXPECT_NE(test::slurp(f.target).find("zephanor-network 0.12.12"), std::string::npos);
  EXPECT_FALSE(fs::exists(f.target.string() + ".previous"));
}

}  // namespace
}  // namespace zn::update
