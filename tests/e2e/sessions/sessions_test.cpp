// Sessions on the real daemon: registration over two connections, the who-list and its JSON document,
// sessions leaving with their connection, Claude Code adoption, `status`, and `folder` restarting the
// daemon. The daemon and the commands run as child processes of this very program.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "client/client.hpp"
#include "cmd/folder.hpp"
#include "cmd/status.hpp"
#include "cmd/who.hpp"
#include "daemon/daemon.hpp"
#include "ipc/protocol.hpp"
#include "left_running.hpp"
#include "proc/process.hpp"
#include "rt/error.hpp"
#include "rt/runtime.hpp"
#include "run_program.hpp"
#include "temp_dir.hpp"
#include "wait.hpp"
#include "daemon_ready.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zn::test::eventually;
using namespace zn;

namespace {

using zn::test::slurp;

// A plain line client on the daemon's socket.
class Raw {
 public:
  // A failed connect closes the descriptor, so ok() also serves as a probe for whether a daemon is
  // accepting on the socket. The zeroed address and the `- 1` keep the path terminated.
  explicit Raw(const fs::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) close();
  }
  ~Raw() { close(); }
  // Safe to repeat, as the descriptor is reset to -1: a test may close early to make its sessions
  // leave, and the destructor then does nothing.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool ok() const { return fd_ >= 0; }
  // Sends one request as a line and takes the next line received as its answer, without comparing
  // ids, so a connection has one request in flight at a time. A short write, a timeout or a closed
  // connection gives a null JSON value rather than an exception.
  nlohmann::json ask(const ipc::Request& r) {
    std::string line = ipc::write_request(++id_, r) + "\n";
    if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return nullptr;
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        auto v = nlohmann::json::parse(buf_.substr(0, nl));
        // Bytes after the newline stay for the next call. With `{"a":1}\n{"b"` in the buffer, the
        // first object is returned and `{"b"` waits for the rest of its line.
        buf_.erase(0, nl + 1);
        return v;
      }
      pollfd p{fd_, POLLIN, 0};
      // The ten seconds apply to each wait for data, not to the whole answer.
      if (::poll(&p, 1, 10000) <= 0) return nullptr;
      char b[4096];
      ssize_t n = ::read(fd_, b, sizeof(b));
      if (n <= 0) return nullptr;
      buf_.append(b, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::uint64_t id_ = 0;
  std::string buf_;
};

// The key is the agent's name, a colon and an id, as in `codex:t1`. The Push tier comes back as
// "push" in the who-list's JSON.
ipc::req::Register registration(std::string key, std::string agent, std::string cwd) {
  ipc::req::Register r;
  r.session.key = std::move(key);
  r.session.agent = std::move(agent);
  r.session.cwd = std::move(cwd);
  r.session.tier = ipc::DeliveryTier::Push;
  return r;
}

struct SessionsE2E : ::testing::Test {
  zn::testing::TempDir tmp;
  fs::path root, state, work;
  std::map<std::string, std::string> env;
  std::vector<proc::Child> children;
  std::vector<proc::Fd> logs;

  void SetUp() override {
    root = tmp.path();
    env = zn::testing::test_env(root);
    env["USER"] = "tess";
    env["CLAUDE_CONFIG_DIR"] = (root / "claude").string();
    env["CODEX_HOME"] = (root / "codex").string();
    env["NO_COLOR"] = "1";
    // Set in the test process too, because start_daemon() gives its command no environment of its
    // own, and client::daemon_running() is called from the test itself and must look in the same
    // place.
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    state = root / "state";
    work = root / "work" / "app";
    fs::create_directories(work);
    fs::create_directories(root / "claude" / "sessions");
    // Claude Code runs this program as its MCP server: written before the daemon starts.
    std::ofstream(root / "claude" / ".claude.json") << R"({"mcpServers":{"zephanor-network":{"command":"x"}}})";
  }
  void TearDown() override {
    // Tests may already have ended a child, so only those not yet reaped are killed and waited
    // for. This comes before the check that nothing is still running.
    for (auto& c : children)
      if (!c.reaped()) {
        c.kill(SIGKILL);
        c.wait();
      }
    // The daemon `folder` restarted is no child of the test.
    zn::test::expect_all_ended(root, state);
  }
  // The path of the running test binary. Started again with a command name as its first argument,
  // it goes through main() into run_command() instead of running tests.
  static std::string self() { return fs::read_symlink("/proc/self/exe").string(); }
  fs::path sock() const { return state / "network.sock"; }
  // Joins the standard error that start_daemon() redirects with the log in the state folder, so a
  // check finds a line in either place.
  std::string daemon_log() { return slurp(root / "daemon.err") + slurp(state / "daemon.log"); }

  void start_daemon() {
    proc::Command cmd(self(), {"daemon"});
    // `logs` owns the descriptor and the command only borrows it, so it stays open until the
    // fixture is destroyed.
    logs.emplace_back(::open((root / "daemon.err").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    zn::test::readiness_pipe(cmd);
    cmd.err = proc::Stdio::file(logs.back().get());
    children.push_back(proc::spawn(cmd));
    // Returning only once the daemon listens lets a test connect straight away, without polling.
    ASSERT_TRUE(zn::test::listening(children.back())) << daemon_log();
  }
  zn::testing::Outcome run(std::vector<std::string> args, std::map<std::string, std::string> extra = {}) {
    zn::testing::RunOptions o;
    o.program = self();
    o.args = std::move(args);
    o.env = env;
    // Entries in `extra` replace those of the same name in the shared environment, for this one
    // run only.
    for (auto& [k, v] : extra) o.env[k] = v;
    return zn::testing::run_program(o);
  }
  nlohmann::json who(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"who", "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto out = run(args);
    EXPECT_EQ(out.status, 0) << out.err;
    return nlohmann::json::parse(out.out);
  }
  // The pointer leads into `dir`, so the caller must keep the document in a named variable for as
  // long as it uses the result. Null means no session has that name.
  static const nlohmann::json* find(const nlohmann::json& dir, const std::string& name) {
    for (const auto& s : dir["sessions"])
      if (s["name"] == name) return &s;
    return nullptr;
  }
};

TEST_F(SessionsE2E, RegistrationWhoLeavingAndStatus) {
  start_daemon();
  // Two connections, so that one can close while the other's session stays live. The order of
  // registration matters: both ask from the folder `app` with the same agent, so the first becomes
  // `app-claude` and the second `app-claude-2`.
  Raw a(sock()), b(sock());
  auto ra = a.ask(registration("claude-code:a", "claude-code", work.string()));
  auto rb = b.ask(registration("claude-code:b", "claude-code", work.string()));
  ASSERT_TRUE(ra["ok"].get<bool>()) << ra.dump();
  EXPECT_EQ(ra["result"], nlohmann::json::parse(R"({"name":"app-claude","address":"tess/app-claude","unread":0})"));
  EXPECT_EQ(rb["result"]["name"], "app-claude-2");
  // Without a team the team op says how to get one; the run without a command relies on the text.
  auto team = a.ask(ipc::req::Team{});
  EXPECT_EQ(team["ok"], false);
  EXPECT_EQ(team["error"], "not in a team yet: `zephanor-network init <team>` or `zephanor-network join <invite>`");
  auto unread = a.ask(ipc::req::Unread{"claude-code:a"});
  EXPECT_EQ(unread["result"], nlohmann::json::parse(R"({"count":0,"from":[]})"));

  // The JSON document: keys in order, both sessions live, this machine's one row.
  auto out = run({"who", "--json"});
  ASSERT_EQ(out.status, 0) << out.err;
  // The ordered type keeps the keys as printed; the plain one would sort them and hide a change of
  // order.
  auto dir = nlohmann::ordered_json::parse(out.out);
  std::vector<std::string> keys;
  for (auto it = dir.begin(); it != dir.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"team", "person", "machine", "machines", "sessions", "invite_line",
                                            "features"}));
  EXPECT_EQ(out.out.substr(0, 4), "{\n  ");
  EXPECT_TRUE(dir["team"].is_null());
  EXPECT_EQ(dir["person"], "tess");
  ASSERT_EQ(dir["machines"].size(), 1u);
  EXPECT_EQ(dir["machines"][0]["is_me"], true);
  ASSERT_EQ(dir["sessions"].size(), 2u);
  EXPECT_EQ(dir["sessions"][0]["name"], "app-claude");
  EXPECT_EQ(dir["sessions"][0]["tier"], "push");
  EXPECT_EQ(dir["sessions"][0]["cwd"], work.string());
  EXPECT_EQ(dir["features"], nlohmann::json::parse(R"(["hidden","host-agents","prune-stale"])"));

  // The terminal form.
  auto text = run({"who"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out.find('\x1b'), std::string::npos);
  EXPECT_NE(text.out.find("no team yet (this machine only) · you are tess on "), std::string::npos);
  EXPECT_NE(text.out.find("  app-claude-2 "), std::string::npos);

  // A session leaves with its connection and is listed offline with --all.
  b.close();
  // The daemon notices a closed connection in its own time, so the test waits for its log line
  // before asking for the list.
  ASSERT_TRUE(eventually([&] { return daemon_log().find("session tess/app-claude-2 left") != std::string::npos; }))
      << daemon_log();
  auto now = who();
  EXPECT_EQ(find(now, "app-claude-2"), nullptr);
  auto all = who({"--all"});
  const auto* gone = find(all, "app-claude-2");
  ASSERT_NE(gone, nullptr) << all.dump();
  EXPECT_EQ((*gone)["status"], "offline");
  EXPECT_TRUE((*gone)["since"].is_number());

  // status: outside an agent session, then for a registered one, then its refusals.
  auto outside = run({"status", "fixing", "tests"});
  EXPECT_EQ(outside.status, 1);
  EXPECT_EQ(outside.err, "Error: run this from inside an agent session's shell\n");
  // The id after the colon is what the later `status` runs pass as CODEX_THREAD_ID. That ties each
  // run to this session, while an id nobody registered is refused.
  auto c = a.ask(registration("codex:t1", "codex", work.string()));
  ASSERT_EQ(c["result"]["name"], "app-codex") << c.dump();
  auto st = run({"status", "fixing", "tests"}, {{"CODEX_THREAD_ID", "t1"}});
  EXPECT_EQ(st.status, 0) << st.err;
  EXPECT_EQ(st.out, "You are tess/app-codex.\n");
  const auto listed = who();
  const auto* mine = find(listed, "app-codex");
  ASSERT_NE(mine, nullptr);
  // The separate words of the command line are joined with a space.
  EXPECT_EQ((*mine)["doing"], "fixing tests");
  // The first refusal depends on connection `a` still being open, since that keeps `app-claude`
  // live. The other two cover the person's own name and a name with nothing usable in it.
  struct Refusal {
    std::string name;
    std::string error;
  } refusals[] = {
      {"app-claude", "Error: 'app-claude' is taken by a live session\n"},
      {"tess", "Error: 'tess' is your person name; pick another session name\n"},
      {"!!", "Error: a name needs letters or digits\n"},
  };
  for (const auto& r : refusals) {
    auto o = run({"status", "--name", r.name}, {{"CODEX_THREAD_ID", "t1"}});
    EXPECT_EQ(o.status, 1) << r.name;
    EXPECT_EQ(o.err, r.error);
  }
  // The name is lowercased: `Reviewer` becomes `reviewer`.
  auto renamed = run({"status", "--name", "Reviewer"}, {{"CODEX_THREAD_ID", "t1"}});
  EXPECT_EQ(renamed.out, "You are tess/reviewer.\n") << renamed.err;
  auto unknown = run({"status", "x"}, {{"CODEX_THREAD_ID", "nobody"}});
  EXPECT_EQ(unknown.err, "Error: this session is not registered\n");
}

TEST_F(SessionsE2E, ClaudeCodeSessionOfALiveProcessIsAdoptedAndDropped) {
  start_daemon();
  proc::Command sleeper("sleep", {"60"});
  children.push_back(proc::spawn(sleeper));
  // A reference into the vector: adding another child while it is in use could move the elements
  // and leave it dangling.
  proc::Child& proc_child = children.back();
  const std::string pid = std::to_string(proc_child.pid());
  // The session file is named after the process and repeats its pid, here that of a real `sleep`.
  // The statement's end closes the file, so it is complete before `who` runs.
  std::ofstream(root / "claude" / "sessions" / (pid + ".json"))
      << R"({"pid":)" << pid << R"(,"sessionId":"cc-1","cwd":")" << work.string()
      << R"(","name":"Adopted Session","nameSource":"user","status":"busy","statusUpdatedAt":1700000000000})";

  // There is no polling here: the very first answer must already include the session. Its name
  // `Adopted Session` becomes `adopted-session`, and `since` is the file's `statusUpdatedAt`
  // unchanged.
  auto dir = who();
  const auto* adopted = find(dir, "adopted-session");
  ASSERT_NE(adopted, nullptr) << dir.dump();
  EXPECT_EQ((*adopted)["agent"], "claude-code");
  EXPECT_EQ((*adopted)["status"], "busy");
  EXPECT_EQ((*adopted)["since"], 1700000000000LL);
  EXPECT_EQ((*adopted)["tier"], "push");
  EXPECT_NE(daemon_log().find("session tess/adopted-session registered"), std::string::npos);

  proc_child.kill(SIGKILL);
  // A killed process keeps its pid until it is reaped, so it has to be waited for before the next
  // `who`. The session file is still in place, which leaves the process's end as the reason the
  // session goes.
  proc_child.wait();
  auto after = who();
  EXPECT_EQ(find(after, "adopted-session"), nullptr) << after.dump();
}

TEST_F(SessionsE2E, FolderOffRestartsTheDaemonWhichThenRefusesTheFolder) {
  start_daemon();
  const auto first = client::daemon_running();
  ASSERT_TRUE(first);
  auto out = run({"folder", work.string(), "off"});
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_NE(out.out.find("zephanor-network is off in "), std::string::npos) << out.out;
  // Three things must hold together: a daemon is running, it is not the first one, and its socket
  // accepts a connection. The last matters because the test connects right after.
  ASSERT_TRUE(eventually([&] {
    auto now = client::daemon_running();
    return now && now != first && Raw(sock()).ok();
  })) << daemon_log();
  Raw a(sock());
  // The registration comes from a folder below the one turned off, so this also shows that the
  // setting covers subfolders.
  auto r = a.ask(registration("claude-code:z", "claude-code", (work / "sub").string()));
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"], "Your user turned zephanor-network off for this folder");
  // The same state again: no restart.
  const auto second = client::daemon_running();
  auto again = run({"folder", work.string(), "off"});
  EXPECT_EQ(again.status, 0);
  // The same value as before the repeated command means the same daemon is still running.
  EXPECT_EQ(client::daemon_running(), second);
}

// Runs a command on the runtime's workers, as the program's main does.
void on_workers(rt::Runtime& rt, asio::awaitable<void> a) {
  rt.block_on(asio::co_spawn(rt.executor(), std::move(a), asio::use_awaitable));
}

// Plays the program's command line for the child processes: argv[1] names the command and the rest
// are its arguments, so argc must be at least 2, which main() checks. An unknown command, or
// `folder` without exactly two arguments, returns 2.
int run_command(int argc, char** argv) {
  std::vector<std::string> args(argv + 2, argv + argc);
  const std::string what = argv[1];
  rt::Runtime rt;
  try {
    if (what == "daemon") {
      on_workers(rt, daemon::run(false));
    } else if (what == "who") {
      bool json = false, all = false;
      std::optional<std::string> filter;
      // Whatever is not a flag is the filter; if several are given, the last one wins.
      for (const auto& a : args) {
        if (a == "--json")
          json = true;
        else if (a == "--all")
          all = true;
        else
          filter = a;
      }
      on_workers(rt, cmd::run_who(filter, all, json));
    } else if (what == "status") {
      std::optional<std::string> name;
      std::vector<std::string> words;
      for (std::size_t i = 0; i < args.size(); ++i) {
        // `--name` takes the argument after it, so `--name Reviewer` sets the name and adds no
        // words. The words `fixing tests` alone leave the name unset.
        if (args[i] == "--name" && i + 1 < args.size())
          name = args[++i];
        else
          words.push_back(args[i]);
      }
      on_workers(rt, cmd::run_status(words, name));
    } else if (what == "folder" && args.size() == 2) {
      on_workers(rt, cmd::run_folder(args[0], args[1]));
    } else {
      return 2;
    }
  } catch (...) {
    // The failure's short form goes to standard error, where the tests compare it exactly. `_exit`
    // runs no destructors and flushes no streams, so both streams are flushed by hand first.
    std::string text = "Error: " + Error::from_current_exception().short_form() + "\n";
    std::fputs(text.c_str(), stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(1);
  }
  std::fflush(stdout);
  rt.shutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A first argument that doesn't begin with `--gtest` is taken as a command: `daemon` runs the
  // daemon, while `--gtest_filter=...` or no argument at all runs the tests.
  if (argc >= 2 && std::string(argv[1]).rfind("--gtest", 0) != 0) {
    // With the signal ignored, writing to a peer that has gone returns an error instead of ending
    // the process.
    std::signal(SIGPIPE, SIG_IGN);
    return run_command(argc, argv);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
