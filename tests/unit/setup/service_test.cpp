// The login service: its name, its two definition files, and the launchctl and systemctl sequences
// against fake programs on PATH that log their arguments.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "fixture.hpp"
#include "proc/process.hpp"
#include "rt/error.hpp"
#include "rt/runtime.hpp"
#include "setup/service.hpp"
#include "text/unicode.hpp"

namespace zn::setup {
namespace {

using setup_test::Home;

// Gives each test its own home folder, plus shell scripts posing as launchctl, systemctl and
// loginctl. A test runs an install, then compares the logged calls, the files on disk and the
// number of daemon stops. Marker files in the fake folder switch failures on and off while a test
// runs.
struct ServiceFixture : ::testing::Test {
  Home h;
  // Shared by the three scripts, so the order of calls is kept across programs: a loginctl call
  // after a systemctl call shows up after it.
  fs::path log = h.tmp.path / "calls.log";
  rt::Runtime runtime{1, 1};
  // How often the install asked for the running daemon to be stopped; no daemon is involved.
  int stops = 0;

  void SetUp() override {
    // launchctl print fails until bootstrap succeeded; bootstrap fails while FAIL_BOOTSTRAP exists.
    const std::string dir = (h.tmp.path / "fake").string();
    // The file "loaded" is this script's whole memory: bootstrap makes it, bootout deletes it,
    // print answers by it. The FAIL check comes before the touch, so a failed bootstrap leaves the
    // service unloaded. Other subcommands, kickstart among them, fall through to exit 0.
    h.script(h.tmp.path / "fake/launchctl", "#!/bin/sh\necho \"launchctl $*\" >> " + log.string() +
                                   "\ncase \"$1\" in\n  print) [ -f " + dir + "/loaded ] || exit 113 ;;\n"
                                   "  bootstrap) if [ -f " + dir + "/FAIL ]; then echo ' no such domain ' >&2; exit 5; fi; "
                                   "touch " + dir + "/loaded ;;\n  bootout) rm -f " + dir + "/loaded ;;\nesac\nexit 0\n");
    // Without a user manager (NO_MANAGER) it cannot show the environment; a failing enable (FAIL)
    // has linked the unit in first, as systemctl does.
    const std::string units = (h.home / ".config/systemd/user").string();
    // Arguments are matched by position: in "--user enable --now x.service", $2 is the subcommand,
    // $3 is --now and $4 the unit. The FAIL branch looks only at $3, so it also catches "disable
    // --now".
    h.script(h.tmp.path / "fake/systemctl",
             "#!/bin/sh\necho \"systemctl $*\" >> " + log.string() + "\nif [ \"$2\" = show-environment ] && [ -f " +
                 dir + "/NO_MANAGER ]; then echo 'Failed to connect to bus: No medium found' >&2; exit 1; fi\n" +
                 "if [ \"$3\" = \"--now\" ] && [ -f " + dir + "/FAIL ]; then mkdir -p " + units +
                 "/default.target.wants; ln -sf " + units + "/$4 " + units +
                 "/default.target.wants/$4; echo 'unit broken' >&2; exit 1; fi\nexit 0\n");
    h.script(h.tmp.path / "fake/loginctl", "#!/bin/sh\necho \"loginctl $*\" >> " + log.string() + "\n");
    // The fake folder comes first so that bare program names find the scripts; the system folders
    // stay because the scripts themselves need touch, rm, mkdir and ln.
    h.env.set("PATH", dir + ":/usr/bin:/bin");
    // The systemd test expects this name in the enable-linger call, whoever runs the tests.
    h.env.set("USER", "ann");
    // A value left over from the caller's environment would add a suffix to the service label, and
    // the plain names expected below would not match.
    h.env.unset("ZEPHANOR_NETWORK_HOME");
  }

  // Runs the coroutine on the runtime's executor and blocks until it ends. get() rethrows what the
  // coroutine threw, which is how the tests below can catch Error from an install.
  std::string install(util::ServiceKind kind, bool remove = false, bool dry_run = false, bool take_over = true) {
    StopDaemon stop = [this]() -> asio::awaitable<void> {
      ++stops;
      co_return;
    };
    return asio::co_spawn(runtime.executor(), install_login_service(h.exe, remove, dry_run, take_over, stop, kind),
                          asio::use_future)
        .get();
  }
  // Returns what was logged since the last call and deletes the log, so each check sees only its
  // own commands. No log file reads as an empty string; a call whose result is ignored just clears
  // the log.
  std::string calls() {
    std::string text = fs::exists(log) ? h.read(log) : "";
    fs::remove(log);
    return text;
  }
};

TEST_F(ServiceFixture, LabelsDependOnTheStateFolderSetting) {
  EXPECT_EQ(util::service_label(util::kBaseLabel), "ai.zephanor.network");
  EXPECT_EQ(util::launch_agent_plist_path("ai.zephanor.network"),
            h.home / "Library/LaunchAgents/ai.zephanor.network.plist");
  h.env.set("ZEPHANOR_NETWORK_HOME", "/a");
  std::string a = util::service_label(util::kBaseLabel);
  h.env.set("ZEPHANOR_NETWORK_HOME", "/b");
  std::string b = util::service_label(util::kBaseLabel);
  EXPECT_NE(a, b);
  // The suffix is a dot and eight lower-case hex digits. "ai.zephanor.network." is 20 characters
  // long, so the search for other characters starts at index 20, the first digit.
  ASSERT_EQ(a.size(), std::string("ai.zephanor.network.").size() + 8);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 20), std::string::npos);
  // Set but empty is not the same as unset: it still gets a label of its own.
  h.env.set("ZEPHANOR_NETWORK_HOME", "");
  EXPECT_NE(util::service_label(util::kBaseLabel), "ai.zephanor.network");
}

// The state folder holds the characters XML reserves in text, and the program path holds double
// quotes, which need no escape there and must come out unchanged.
TEST_F(ServiceFixture, PropertyListEscapesAndCarriesTheSettings) {
  h.env.set("ZEPHANOR_NETWORK_HOME", "/s&<x>");
  h.env.set("ZEPHANOR_NETWORK_SORVEL_BIN", "");
  auto s = current_service_settings("/p \"q\"/zephanor-network");
  std::string plist = property_list(s);
  EXPECT_NE(plist.find("<array><string>/p \"q\"/zephanor-network</string><string>daemon</string>"), std::string::npos);
  EXPECT_NE(plist.find("<string>" + h.home.string() + "/.local/bin:"), std::string::npos);
  // The closing dict tag directly after this entry shows that it is the last one, so the setting
  // given as an empty string has left no entry behind it.
  EXPECT_NE(plist.find("</string>\n    <key>ZEPHANOR_NETWORK_HOME</key><string>/s&amp;&lt;x&gt;</string>\n  </dict>\n"),
            std::string::npos)
      << plist;
  EXPECT_EQ(plist.find("SORVEL_BIN"), std::string::npos);
  EXPECT_NE(plist.find("<key>StandardErrorPath</key><string>/s&amp;&lt;x&gt;/daemon.log</string>"), std::string::npos);
  EXPECT_EQ(plist.back(), '\n');

  // Without HOME the root folder serves as home. Joining "/" with "/.local/bin" is what gives the
  // double slashes expected in the search path.
  h.env.unset("HOME");
  EXPECT_EQ(util::launch_agent_plist_path("l"), fs::path("/Library/LaunchAgents/l.plist"));
  EXPECT_NE(property_list(current_service_settings("/x")).find("<string>//.local/bin://.bun/bin:"), std::string::npos);
}

TEST_F(ServiceFixture, UnitValuesCannotChangeTheCommand) {
  h.env.set("ZEPHANOR_NETWORK_HOME", "/s%h");
  auto s = current_service_settings("/a b/\"x\"\\$HOME%i/zephanor-network");
  std::string unit = systemd_unit(s);
  // The path is handed to the shell as $0 instead of being the command itself. For systemd, $ is
  // doubled to $$ and % to %%, while quotes and backslashes get a backslash: \$HOME%i is written
  // \\$$HOME%%i. Systemd undoes this, and the shell then runs "$0" as one word, spaces included.
  EXPECT_NE(unit.find("ExecStart=/bin/sh -c 'exec \"$$0\" daemon --service' \"/a b/\\\"x\\\"\\\\$$HOME%%i/zephanor-network\"\n"),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("Environment=\"ZEPHANOR_NETWORK_HOME=/s%%h\"\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("StandardError=append:/s%%h/daemon.log\n"), std::string::npos);
  EXPECT_NE(unit.find("Restart=always\n"), std::string::npos);
  EXPECT_NE(unit.find("WantedBy=default.target\n"), std::string::npos);
  // A line break would end the ExecStart line and turn the rest into a directive of its own, so
  // such a path is refused, not escaped.
  s.exe = "/a\nExecStartPre=/bin/evil";
  EXPECT_THROW(systemd_unit(s), Error);
}

// systemd itself reads the written unit: whatever characters the program's path or the state folder
// hold, the unit loads without a fatal error or a warning about its own lines.
TEST_F(ServiceFixture, SystemdLoadsTheUnitForAnyPath) {
  // A missing tool can show itself as a failed exit or as an Error from run; both skip the test.
  try {
    if (!proc::run(proc::Command("systemd-analyze", {"--version"})).exit.success()) GTEST_SKIP() << "no systemd-analyze";
  } catch (const Error&) {
    GTEST_SKIP() << "no systemd-analyze";
  }
  // Names that mean something to a layer in between: quotes and backslashes, $ expansion, %
  // specifiers, separators, a leading dash, and bytes that are not valid UTF-8.
  const std::vector<std::string> folders = {
      "plain",   "with space",  "it's",      "say \"hi\"", "p$x",        "p$$x",      "${HOME}", "100%",
      "%h%i",    "back\\slash", "caf\u00e9 \u6771\u4eac", "a=b",    "semi;colon", "\xff\xfe", "-dash",
  };
  for (const auto& name : folders) {
    SCOPED_TRACE(name);
    const fs::path dir = h.tmp.path / "paths" / name;
    const fs::path exe = h.script(dir / "zephanor-network", "#!/bin/sh\n");
    // The log file is named bare in the unit, so only a UTF-8 state folder can hold it.
    h.env.set("ZEPHANOR_NETWORK_HOME", (text::is_valid_utf8(name) ? dir / "state" : h.state).string());
    const fs::path file = h.write(h.tmp.path / "units" / "ai.zephanor.network.service",
                                  systemd_unit(current_service_settings(exe)));
    auto out = proc::run(proc::Command("systemd-analyze", {"verify", file.string()}));
    EXPECT_TRUE(out.exit.success()) << out.err;
    // The tool may also complain about other units on the machine, so only output that names this
    // file counts.
    EXPECT_EQ(out.err.find(file.string()), std::string::npos) << out.err;
  }
}

TEST_F(ServiceFixture, LaunchdInstallsOnceThenOnlyLooks) {
  // A dry run answers with the same sentence as a real install, but writes no property list.
  EXPECT_EQ(install(util::ServiceKind::launchd, false, true), "installed the login service (launchd)");
  EXPECT_FALSE(fs::exists(util::launch_agent_plist_path("ai.zephanor.network")));
  calls();
  EXPECT_EQ(install(util::ServiceKind::launchd), "installed the login service (launchd)");
  const std::string uid = std::to_string(::getuid());
  // print fails first, as nothing is loaded yet. bootout still runs before bootstrap, so that a
  // leftover registration under this label would not be in the way.
  EXPECT_EQ(calls(), "launchctl print gui/" + uid + "/ai.zephanor.network\nlaunchctl bootout gui/" + uid +
                         "/ai.zephanor.network\nlaunchctl bootstrap gui/" + uid + " " +
                         util::launch_agent_plist_path("ai.zephanor.network").string() + "\n");
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(util::login_service_installed(util::ServiceKind::launchd));
  // Now "loaded" exists and print succeeds, so the install ends after that one question.
  EXPECT_EQ(install(util::ServiceKind::launchd), "login service already running");
  EXPECT_EQ(calls(), "launchctl print gui/" + uid + "/ai.zephanor.network\n");
  EXPECT_TRUE(util::kickstart_login_service(util::ServiceKind::launchd));
  EXPECT_EQ(calls(), "launchctl kickstart gui/" + uid + "/ai.zephanor.network\n");

  EXPECT_EQ(install(util::ServiceKind::launchd, true, true), "removed the login service");
  EXPECT_TRUE(util::login_service_installed(util::ServiceKind::launchd));
  EXPECT_EQ(install(util::ServiceKind::launchd, true), "removed the login service");
  EXPECT_FALSE(util::login_service_installed(util::ServiceKind::launchd));
  // Removing a service that is already gone gives the same answer and no error.
  EXPECT_EQ(install(util::ServiceKind::launchd, true), "removed the login service");
}

TEST_F(ServiceFixture, AFailedBootstrapKeepsTheFileAndTheNextInstallTriesAgain) {
  h.write(h.tmp.path / "fake/FAIL", "");
  try {
    install(util::ServiceKind::launchd);
    FAIL();
  } catch (const Error& e) {
    // The script prints the reason with spaces around it; the message has them trimmed and the
    // failed subcommand put in front.
    EXPECT_EQ(e.message(), "launchctl bootstrap: no such domain");
  }
  EXPECT_TRUE(util::login_service_installed(util::ServiceKind::launchd));
  fs::remove(h.tmp.path / "fake/FAIL");
  // The file left from the failed try does not count as running: print still fails, so bootstrap
  // is run again.
  EXPECT_EQ(install(util::ServiceKind::launchd), "installed the login service (launchd)");
}

TEST_F(ServiceFixture, OldServiceOfThisProgramIsTakenOver) {
  const fs::path old = util::launch_agent_plist_path("dev.vantor.daemon");
  // What makes the old service ours is the program it names: "vantor" in the same folder as the
  // current program. The same label with a path elsewhere, as further down, is left alone.
  h.write(old, "<string>" + (h.exe.parent_path() / "vantor").string() + "</string>");
  EXPECT_TRUE(old_service_is_ours(h.exe, util::ServiceKind::launchd));
  install(util::ServiceKind::launchd);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_NE(calls().find("launchctl bootout gui/" + std::to_string(::getuid()) + "/dev.vantor.daemon\n"),
            std::string::npos);
  h.write(old, "<string>/someone/else</string>");
  EXPECT_FALSE(remove_old_service_plist(h.exe, util::ServiceKind::launchd));
  EXPECT_TRUE(fs::exists(old));
}

TEST_F(ServiceFixture, SystemdSequenceAndItsFailures) {
  EXPECT_EQ(install(util::ServiceKind::systemd, false, true), "installed the login service (systemd --user)");
  // For systemd a dry run does not even ask whether a user manager is there.
  EXPECT_EQ(calls(), "");
  EXPECT_EQ(install(util::ServiceKind::systemd), "installed the login service (systemd --user)");
  // The order matters: the manager is probed before anything is changed, and daemon-reload lets
  // systemd see the new unit before enable names it.
  EXPECT_EQ(calls(), "systemctl --user show-environment\nsystemctl --user daemon-reload\n"
                     "systemctl --user enable --now ai.zephanor.network.service\nloginctl enable-linger ann\n");
  EXPECT_EQ(stops, 1);
  const fs::path unit = h.home / ".config/systemd/user/ai.zephanor.network.service";
  EXPECT_TRUE(util::login_service_installed(util::ServiceKind::systemd));
  // With take_over false and the unit already in place, the install leaves the running daemon
  // alone, so the stop count stays at 1.
  EXPECT_EQ(install(util::ServiceKind::systemd, false, false, false), "login service already set");
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(util::kickstart_login_service(util::ServiceKind::systemd));
  calls();

  EXPECT_EQ(install(util::ServiceKind::systemd, true), "removed the login service");
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_EQ(calls(), "systemctl --user disable --now ai.zephanor.network.service\nsystemctl --user daemon-reload\n");

  h.write(h.tmp.path / "fake/FAIL", "");
  try {
    install(util::ServiceKind::systemd);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "systemctl: unit broken");
  }
  EXPECT_FALSE(fs::exists(unit));
  // is_symlink looks at the link itself. exists would follow it to the deleted unit and report
  // false even if a dangling link had been left.
  EXPECT_FALSE(fs::is_symlink(unit.parent_path() / "default.target.wants/ai.zephanor.network.service"));

  // Only "not found" is no failure when the unit is deleted.
  fs::create_directories(unit / "in-the-way");
  EXPECT_THROW(install(util::ServiceKind::systemd, true), Error);
}

// No systemd user manager (a container, an SSH session without lingering): one plain sentence, no
// file and no link left behind, and nothing else run.
TEST_F(ServiceFixture, WithoutAUserManagerNothingIsWrittenAndItSaysSo) {
  h.write(h.tmp.path / "fake/NO_MANAGER", "");
  const std::string why = "no systemd user manager runs here (as in containers, or SSH sessions without lingering)";
  EXPECT_EQ(login_service_unavailable(util::ServiceKind::systemd).value_or(""), why);
  EXPECT_FALSE(login_service_unavailable(util::ServiceKind::launchd));
  // Clears what the questions above logged, so that the check below sees only the calls of the
  // install.
  calls();
  try {
    install(util::ServiceKind::systemd);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.short_form(), why);
  }
  EXPECT_EQ(calls(), "systemctl --user show-environment\n");
  // Not even the folder for the unit is made, so the probe has to come before the first write, and
  // before the daemon is stopped.
  EXPECT_FALSE(fs::exists(h.home / ".config/systemd"));
  EXPECT_EQ(stops, 0);
}

TEST_F(ServiceFixture, XdgConfigHomeMovesTheUnit) {
  h.env.set("XDG_CONFIG_HOME", (h.tmp.path / "xdg").string());
  EXPECT_EQ(util::systemd_unit_path("l"), h.tmp.path / "xdg/systemd/user/l.service");
  // A relative value is ignored as if it were unset, and the path falls back to .config in the
  // home folder.
  h.env.set("XDG_CONFIG_HOME", "relative");
  EXPECT_EQ(util::systemd_unit_path("l"), h.home / ".config/systemd/user/l.service");
}

}  // namespace
}  // namespace zn::setup
