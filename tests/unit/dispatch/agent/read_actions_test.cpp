// The inspection actions with stand-in programs, the safe opening of log files and the reading of
// their tails, and network.check against loopback.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "dispatch/agent/read_actions.hpp"
#include "rt/error.hpp"
#include "tcp_listener.hpp"
#include "temp_dir.hpp"

namespace zn::dispatch::agent {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Stand-in programs: each a script that prints `out`, `err` and exits with `code`.
struct FakePrograms {
  zn::test::TempDir dir;
  Programs programs;
  // Each program starts as a silent script that succeeds. A test calls script() again to change
  // one: the files are rewritten under the same path, so the paths in `programs` stay right.
  FakePrograms() {
    programs.ps = script("ps", "", "", 0);
    programs.lpstat = script("lpstat", "", "", 0);
    programs.launchctl = script("launchctl", "", "", 0);
    programs.log = script("log", "", "", 0);
    programs.softwareupdate = script("softwareupdate", "", "", 0);
  }
  // The output goes into files of its own that the script prints with cat, so the text needs no
  // shell quoting. The script first records its arguments, then writes both streams and exits with
  // the given status.
  std::string script(const std::string& name, const std::string& out, const std::string& err, int code) {
    dir.write(name + ".out", out);
    dir.write(name + ".err", err);
    auto p = dir.write(name, "#!/bin/sh\necho \"$@\" > " + (dir.path / (name + ".args")).string() + "\ncat " +
                                 (dir.path / (name + ".out")).string() + "\ncat " +
                                 (dir.path / (name + ".err")).string() + " >&2\nexit " + std::to_string(code) + "\n");
    // The script is started by its path, so it needs the execute bit.
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }
  // The arguments of the latest run, joined by single spaces and ended by echo's line end.
  std::string args(const std::string& name) { return zn::test::slurp(dir.path / (name + ".args")); }
};

std::string error_of(const ActionOutcome& o) { return std::holds_alternative<Error>(o) ? std::get<Error>(o).message() : "ok"; }
// Throws the action's own Error when there is no value, so a test that expected one stops with the
// cause.
Json value_of(const ActionOutcome& o) {
  if (auto* e = std::get_if<Error>(&o)) throw *e;
  return std::get<ActionResult>(o).value;
}

// Each step rewrites one script, runs the action that reads it, and compares the exact JSON. The
// recorded arguments are compared where the command line matters.
TEST(Inspect, ProgramsAreReadAsTheActionsSay) {
  FakePrograms f;
  std::string ps;
  // The memory is i % 5 KiB, so pids 4, 9, 14, 19 and 24 tie at the top with 4 KiB. That gives
  // 4096 bytes for the first entry and leaves the order of equals visible.
  for (int i = 1; i <= 25; ++i) ps += std::to_string(i) + " " + std::to_string(i % 5) + " /bin/p" + std::to_string(i) + "\n";
  // A line that does not parse is skipped: the count below stays 25 and the action does not fail.
  ps += "x 1 bad\n";
  f.script("ps", ps, "", 1);  // the status is not looked at
  auto top = run_action(wire::ProcessesTop{}, target::None{}, nullptr, f.programs);
  auto v = value_of(top);
  EXPECT_EQ(f.args("ps"), "-axo pid=,rss=,comm=\n");
  EXPECT_EQ(v["count"], 25);
  EXPECT_EQ(v["top"].size(), 10u);
  EXPECT_EQ(v["top"][0].dump(), R"({"pid":4,"name":"p4","memory":4096,"hung":null})");
  EXPECT_EQ(v["top"][1]["pid"], 9);  // equal memory keeps ps's order
  EXPECT_EQ(v["hung_checked"], false);
  EXPECT_EQ(std::get<ActionResult>(top).read, std::vector<std::string>{"processes"});

  // The exit code is passed on as text, not as a number, and is cut at 100 characters.
  f.script("launchctl", "state = running\npid = 77\nlast exit code = " + std::string(150, 'e') + "\n", "", 0);
  v = value_of(run_action(wire::ServicesStatus{"cups"}, target::Service{"org.cups.cupsd"}, nullptr, f.programs));
  EXPECT_EQ(f.args("launchctl"), "print system/org.cups.cupsd\n");
  // "service" is the label from the target, which launchctl was asked about; "name" is the name
  // from the request.
  EXPECT_EQ(v.dump(), R"({"service":"org.cups.cupsd","state":"running","pid":77,"exit_code":")" + std::string(100, 'e') +
                          "…\",\"name\":\"cups\"}");
  // A successful run with missing or unreadable fields is still an answer: no state line gives
  // "unknown", and a pid of "-" gives null.
  f.script("launchctl", "pid = -\n", "", 0);
  v = value_of(run_action(wire::ServicesStatus{"cups"}, target::Service{"x"}, nullptr, f.programs));
  EXPECT_EQ(v.dump(), R"({"service":"x","state":"unknown","pid":null,"exit_code":null,"name":"cups"})");
  // Here a failing status does matter: it means not_found, and the pid and exit code keys are left
  // out.
  f.script("launchctl", "", "no such service", 113);
  v = value_of(run_action(wire::ServicesStatus{"cups"}, target::Service{"x"}, nullptr, f.programs));
  EXPECT_EQ(v.dump(), R"({"service":"x","state":"not_found","name":"cups"})");

  // "[restart]" in the output sets reboot_required and also stays in the title.
  f.script("softwareupdate", "* Label: A\n* B [restart]\n", "", 0);
  v = value_of(run_action(wire::UpdatesPending{}, target::None{}, nullptr, f.programs));
  EXPECT_EQ(v.dump(), R"({"count":2,"titles":["A","B [restart]"],"reboot_required":true})");
  // A failing softwareupdate becomes an Error made of the program's name and its error text, cut
  // at 300 characters.
  f.script("softwareupdate", "", std::string(400, 's'), 1);
  EXPECT_EQ(error_of(run_action(wire::UpdatesPending{}, target::None{}, nullptr, f.programs)),
            "softwareupdate: " + std::string(300, 's') + "…");

  // The header line is dropped and the events keep the order in which log printed them.
  f.script("log", "Timestamp Type\nold\nnew\n", "", 0);
  v = value_of(run_action(wire::EventsRecent{wire::EventLog::Application, 5}, target::None{}, nullptr, f.programs));
  EXPECT_EQ(f.args("log"),
            "show --last 1h --style compact --predicate messageType == error AND NOT subsystem BEGINSWITH \"com.apple\"\n");
  EXPECT_EQ(v.dump(), R"({"log":"Application","events":[{"message":"old"},{"message":"new"}]})");
  // The control character comes out as a space in the message. The hex escape ends before the "p"
  // only because that is no hex digit.
  f.script("log", "", "bad\x01predicate", 1);
  EXPECT_EQ(error_of(run_action(wire::EventsRecent{wire::EventLog::System, 5}, target::None{}, nullptr, f.programs)),
            "log show: bad predicate");

  // The status 1 of lpstat is ignored and its output used, as with ps.
  f.script("lpstat", "printer a is idle\n\nprinter b\n", "", 1);
  v = value_of(run_action(wire::PrintersList{}, target::None{}, nullptr, f.programs));
  EXPECT_EQ(v.dump(), R"({"printers":["printer a is idle","printer b"]})");

  // Ignoring the exit status does not cover a program that cannot be started: that is still an
  // Error.
  f.programs.lpstat = "/nonexistent/lpstat";
  EXPECT_EQ(error_of(run_action(wire::PrintersList{}, target::None{}, nullptr, f.programs)),
            "could not start /nonexistent/lpstat: No such file or directory");
  // These three actions need a target of their own kind. With target::None they end in this error,
  // whatever name the request gave.
  for (const wire::Action& a :
       {wire::Action{wire::NetworkCheck{"h"}}, wire::Action{wire::ServicesStatus{"s"}}, wire::Action{wire::AppLogs{"a", 1}}})
    EXPECT_EQ(error_of(run_action(a, target::None{}, nullptr, f.programs)), "no allow.toml entry for that name");
}

TEST(Inspect, SystemSummaryKeys) {
  Json link = {{"relay", nullptr}, {"direct_addrs", 2}};
  auto r = std::get<ActionResult>(run_action(wire::SystemSummary{}, target::None{}, link));
  std::vector<std::string> keys;
  // ordered_json keeps the order of insertion, so this comparison also fixes the order of the
  // keys, and `read` has to list the same ones.
  for (auto& [k, _] : r.value.items()) keys.push_back(k);
  EXPECT_EQ(keys, r.read);
  EXPECT_EQ(keys, (std::vector<std::string>{"hostname", "os", "arch", "agent_version", "uptime_s", "memory", "disks",
                                            "cpus", "link"}));
  // The values from here on are those of a Linux machine, so the test passes only there.
  EXPECT_EQ(r.value["os"], "linux");
  EXPECT_EQ(r.value["disks"].size(), 1u);  // no /System/Volumes/Data here
  EXPECT_EQ(r.value["disks"][0]["mount"], "/");
  EXPECT_TRUE(r.value["memory"]["free"].is_null());
  EXPECT_GT(r.value["cpus"].get<int>(), 0);
  EXPECT_TRUE(r.value["uptime_s"].is_number_unsigned());
  // The link state is handed in by the caller and comes out unchanged.
  EXPECT_EQ(r.value["link"], link);
}

TEST(Inspect, LogFilesOpenOnlyWhenPlainSingleAndOutside) {
  zn::test::TempDir dir;
  fs::path agent = dir.path / "Agent";
  fs::create_directories(agent);
  auto log = dir.write("logs/app.log", "x\n");
  dir.write("Agent/audit.jsonl", "secret\n");
  fs::create_symlink(log, dir.path / "logs" / "link.log");
  dir.write("logs/twice.log", "t\n");
  // Both names now share one file with a link count of 2, so the first name is refused as well,
  // not just the added one.
  fs::create_hard_link(dir.path / "logs" / "twice.log", dir.path / "logs" / "twice2.log");
  ::mkfifo((dir.path / "logs" / "pipe").c_str(), 0600);
  fs::create_symlink(agent, dir.path / "via");
  // A link as the last part of the path is refused at opening. A link further up, as in
  // via/audit.jsonl, is followed, and the file is then refused for where it really lies. The pipe
  // must be answered without waiting for a writer.
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {log, "ok"},
      {dir.path / "logs" / "link.log", "Too many levels of symbolic links"},
      {dir.path / "logs" / "twice.log", "the file has another name (a hard link)"},
      {dir.path / "logs" / "pipe", "not a file"},
      {dir.path / "logs", "not a file"},
      {dir.path / "logs" / "missing.log", "No such file or directory"},
      {agent / "audit.jsonl", "inside the agent folder"},
      {dir.path / "via" / "audit.jsonl", "inside the agent folder"},
  };
  for (const auto& [path, want] : cases) {
    auto r = check_outside_home(path.string(), agent);
    std::string got = std::holds_alternative<Error>(r) ? std::get<Error>(r).message() : "ok";
    EXPECT_EQ(got, want) << path;
  }
  // The folder named by other letter case: the opened file's path still lies inside it.
  auto r = check_outside_home((agent / "audit.jsonl").string(), dir.path / "via");
  // Now the agent folder itself is given through a link. Comparing the two path texts would find
  // no common folder; the real locations have to be compared.
  EXPECT_EQ(std::get<Error>(r).message(), "inside the agent folder");
  // The log file alone would pass, but when the agent folder cannot be opened nothing shows that
  // the file lies outside it, so the answer is an error.
  EXPECT_EQ(std::get<Error>(check_outside_home(log.string(), dir.path / "none")).message(),
            "agent folder: No such file or directory");
}

TEST(Inspect, AppLogsReadsTheTailOnly) {
  zn::test::TempDir dir;
  fs::path agent = dir.path / "agent";
  fs::create_directories(agent);
  // The target carries both the file and the agent folder, so each read also goes through the
  // check against that folder.
  auto run = [&](const fs::path& p, uint32_t lines) {
    return run_action(wire::AppLogs{"pos", lines}, target::AppLog{p.string(), agent}, nullptr);
  };
  // 1 MiB of numbered lines: the window starts inside a line, which is dropped.
  std::string big;
  // Each line is 7 digits and a line end, 8 bytes, so 1 MiB holds 131072 lines and the last one
  // reads 0131071.
  for (int i = 0; big.size() < (1 << 20); ++i) big += fmt::format("{:07}\n", i);
  auto p = dir.write("big.log", big);
  auto v = value_of(run(p, 200));
  EXPECT_EQ(v["lines"].size(), 200u);
  // Steps back over the last 8 bytes and takes 7 of them, the final line without its line end.
  EXPECT_EQ(v["lines"].back(), big.substr(big.size() - 8, 7));
  EXPECT_EQ(v["app"], "pos");
  // A 100-byte file is read whole, its first line included.
  p = dir.write("small.log", "first\n" + std::string(93, 's') + "\n");
  v = value_of(run(p, 5));
  // 6 bytes, 93 and a line end make the 100. With the start of the file in the window, the first
  // line is whole and must not be dropped.
  EXPECT_EQ(v["lines"][0], "first");
  // UTF-16 little-endian with its mark.
  std::string u16 = "\xFF\xFE";
  // Low byte first: each ASCII character is followed by a zero byte.
  for (char c : std::string("ab\r\ncd\n")) u16 += std::string{c, '\0'};
  // The length is given because the text begins with a zero byte and would otherwise end there.
  // The two bytes are the unit D800, half of a pair, which is read as U+FFFD.
  u16 += std::string("\x00\xD8", 2);  // an unpaired surrogate
  p = dir.write("wide.log", u16);
  // The expected text is parsed and dumped again, so both sides write the replacement character in
  // the same way.
  EXPECT_EQ(value_of(run(p, 5))["lines"].dump(), R"(["ab","cd","\uFFFD"])"_json.dump());
  p = dir.write("empty.log", "");
  EXPECT_EQ(value_of(run(p, 5))["lines"].dump(), "[]");
  // The error names the app from the request, not the path of the file.
  EXPECT_EQ(error_of(run(dir.path / "none.log", 5)), "pos: No such file or directory");
}

TEST(Inspect, NetworkCheckAgainstLoopback) {
  zn::test::TcpListener listener;
  // Kept apart because the port is used again after the listener has closed.
  uint16_t open_port = listener.port;
  auto v = value_of(run_action(wire::NetworkCheck{"gw"}, target::Host{"127.0.0.1", open_port}, nullptr));
  // The answer shows the name that was asked for, not the address behind it.
  EXPECT_EQ(v["host"], "gw");
  EXPECT_EQ(v["dns_ok"], true);
  EXPECT_EQ(v["addresses"], Json::array({"127.0.0.1"}));
  EXPECT_EQ(v["port"], open_port);
  EXPECT_EQ(v["tcp_ok"], true);
  EXPECT_TRUE(v["error"].is_null());
  listener.close();
  // Nothing listens on the port any more, so the connection is refused. The address is still
  // reported: the name step and the connection step are judged separately.
  v = value_of(run_action(wire::NetworkCheck{"gw"}, target::Host{"::1", open_port}, nullptr));
  EXPECT_EQ(v["addresses"], Json::array({"::1"}));
  EXPECT_EQ(v["tcp_ok"], false);
  EXPECT_TRUE(v["tcp_ms"].is_null());
  EXPECT_EQ(v["error"], "Connection refused");
  // The top-level domain "invalid" is reserved and never resolves, so the lookup fails on any
  // network.
  v = value_of(run_action(wire::NetworkCheck{"gw"}, target::Host{"no-such-host.invalid", 80}, nullptr));
  EXPECT_EQ(v["dns_ok"], false);
  // After a failed lookup the time is left out altogether, unlike tcp_ms, which is null after a
  // failed connection.
  EXPECT_FALSE(v.contains("dns_ms"));
  EXPECT_TRUE(v["error"].is_string());
}

}  // namespace
}  // namespace zn::dispatch::agent
