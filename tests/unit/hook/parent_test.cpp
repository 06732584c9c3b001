/*
 * Checks the walk from a process up through the shells above it to the agent that ran them, first
 * on a made-up process table and then on real processes. The comparison fixture reads a process
 * through /proc and through ps and wants the same parent and name from both. The program also
 * serves as its own child: started with ZN_HOOK_PRINT_WALK set, it prints two pids and ends, and
 * walk_under parses that line. The comparison tests change LC_ALL for the whole program, so their
 * fixture puts the old value back.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "hook/parent.hpp"
#include "proc/process.hpp"
#include "util/process.hpp"
#include "wait.hpp"

namespace zn::hook {
namespace {

namespace fs = std::filesystem;

// Run as a child with ZN_HOOK_PRINT_WALK set, this program prints the walk from its parent, found
// through /proc and through ps, and ends.
const bool kPrintWalk = [] {
  // This initializer runs before main, so a child started for its walk ends here without running a
  // test. Without the variable it yields false and the tests start as usual.
  if (!::getenv("ZN_HOOK_PRINT_WALK")) return false;
  const auto start = static_cast<std::uint32_t>(::getppid());
  auto by_proc = agent_pid(start, [](std::uint32_t p) { return proc_parent_process(p); });
  auto by_ps = agent_pid(start, [](std::uint32_t p) { return util::parent_process(p); });
  // -1 stands for a walk that found no agent, since the reader of this line expects two numbers in
  // any case.
  std::printf("%ld %ld\n", by_proc ? long(*by_proc) : -1L, by_ps ? long(*by_ps) : -1L);
  // _exit does not flush stdio, so without this the line would be lost when stdout is a pipe.
  std::fflush(stdout);
  ::_exit(0);
}();

// Stands in for the parent lookup and records the pids asked for, in order, so a test can check
// where the walk stopped as well as what it returned.
struct Fake {
  std::map<std::uint32_t, util::ParentProcess> table;
  std::vector<std::uint32_t> asked;
  std::optional<util::ParentProcess> operator()(std::uint32_t pid) {
    asked.push_back(pid);
    auto it = table.find(pid);
    if (it == table.end()) return std::nullopt;
    return it->second;
  }
};

TEST(HookPid, WalkPassesAtMostThreeShells) {
  struct Case {
    const char* name;
    std::map<std::uint32_t, util::ParentProcess> table;  // pid -> parent and own name
    std::optional<std::uint32_t> want;
    std::vector<std::uint32_t> asked;
  };
  // A row is read from pid 10: for zsh under bash, 10 is zsh with parent 11, 11 is bash with
  // parent 12, and 12 is claude, no shell, so the answer is 12. With four shells the walk moves
  // from 10 to 11, 12 and 13 and returns 13 without looking it up.
  const std::vector<Case> cases = {
      {"run by the agent itself", {{10, {1, "node"}}}, 10, {10}},
      {"zsh under bash under the agent", {{10, {11, "zsh"}}, {11, {12, "bash"}}, {12, {1, "claude"}}}, 12, {10, 11, 12}},
      {"login shell name already cleaned", {{10, {11, "sh"}}, {11, {1, "codex"}}}, 11, {10, 11}},
      {"four shells: the third move is taken unseen",
       {{10, {11, "sh"}}, {11, {12, "bash"}}, {12, {13, "fish"}}, {13, {14, "zsh"}}, {14, {1, "agent"}}},
       13,
       {10, 11, 12}},
      {"every shell name", {{10, {11, "dash"}}, {11, {12, "pwsh"}}, {12, {13, "ksh"}}}, 13, {10, 11, 12}},
      {"windows shells", {{10, {11, "cmd"}}, {11, {12, "powershell"}}, {12, {1, "x"}}}, 12, {10, 11, 12}},
      {"a name that only looks like a shell", {{10, {11, "bash5"}}, {11, {1, "x"}}}, 10, {10}},
      {"a lookup that fails at the start", {}, std::nullopt, {10}},
      {"a lookup that fails halfway", {{10, {11, "bash"}}}, std::nullopt, {10, 11}},
  };
  for (const auto& c : cases) {
    Fake fake{c.table, {}};
    EXPECT_EQ(agent_pid(10, std::ref(fake)), c.want) << c.name;
    EXPECT_EQ(fake.asked, c.asked) << c.name;
  }
}

TEST(HookPid, ShownCommandLikePs) {
  struct Case {
    std::string comm;
    std::string utf8;
    std::string ascii;
  };
  // In UTF-8 a control character or a broken byte becomes one question mark; otherwise bytes above
  // ASCII become one mark apiece and control bytes become dots. So C2 85, a single control
  // character, gives one mark in the first form and two in the second.
  const std::vector<Case> cases = {
      {"bash", "bash", "bash"},
      {"a b)c", "a b)c", "a b)c"},
      {"tab\tx", "tab?x", "tab.x"},
      {"\x01" "ctl\x7f", "?ctl?", ".ctl."},
      {"h\xC3\xA9llo", "h\xC3\xA9llo", "h??llo"},
      {"\xFF\xFE", "??", "??"},
      {"x\xE4\xB8", "x??", "x??"},
      {"e\xC2\x85" "f", "e?f", "e??f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ps_shown_command(c.comm, true), c.utf8) << c.comm;
    EXPECT_EQ(ps_shown_command(c.comm, false), c.ascii) << c.comm;
  }
}

class ProcMatchesPs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!has_proc()) GTEST_SKIP() << "no /proc here";
    if (!util::parent_process(static_cast<std::uint32_t>(::getpid()))) GTEST_SKIP() << "no ps here";
    if (const char* v = ::getenv("LC_ALL")) saved_ = v;
  }
  void TearDown() override {
    if (saved_)
      ::setenv("LC_ALL", saved_->c_str(), 1);
    else
      ::unsetenv("LC_ALL");
  }

  // Compares both readings of one process; a process that ends between the two is read again.
  static void expect_same(std::uint32_t pid) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      const auto a = proc_parent_process(pid);
      const auto b = util::parent_process(pid);
      const bool same = a.has_value() == b.has_value() && (!a || (a->pid == b->pid && a->command == b->command));
      if (same) return;
      if (attempt == 2) {
        ADD_FAILURE() << "pid " << pid << ": /proc says " << (a ? std::to_string(a->pid) + " " + a->command : "none")
                      << ", ps says " << (b ? std::to_string(b->pid) + " " + b->command : "none");
      }
    }
  }

  std::optional<std::string> saved_;
};

TEST_F(ProcMatchesPs, EveryProcessOfThisMachine) {
  std::vector<std::uint32_t> pids;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string n = e.path().filename().string();
    if (!n.empty() && n.find_first_not_of("0123456789") == std::string::npos) pids.push_back(std::stoul(n));
  }
  ASSERT_FALSE(pids.empty());
  // A bounded sample keeps the run short on a crowded machine; our own ancestors are always in it.
  if (pids.size() > 40) pids.resize(40);
  for (std::uint32_t p = static_cast<std::uint32_t>(::getpid()); p > 1;) {
    pids.push_back(p);
    auto up = proc_parent_process(p);
    if (!up) break;
    p = up->pid;
  }
  for (const char* locale : {"C.UTF-8", "C"}) {
    ::setenv("LC_ALL", locale, 1);
    for (auto pid : pids) expect_same(pid);
  }
}

TEST_F(ProcMatchesPs, OddNamesMissingProcessesAndThreads) {
  // Parentheses, spaces and digits in a name can mislead a reader of /proc stat, which puts the
  // name in parentheses among the other fields. Linux keeps 15 bytes of a name, so the 17-letter
  // one becomes abcdefghijklmno.
  const std::vector<std::string> names = {
      "bash",      "sh ",           " zsh",         "-bash",      "/x/y",          "a b)c",          "(x) (y",
      "tab\tx",    "nl\nx",         "\x01" "c",     "del\x7f",    "h\xC3\xA9llo",  "\xFF\xFE",       "x\xE4\xB8",
      "e\xC2\x85", "a\xC2\xA0" "b", "z\xE2\x80\x8B", "\xE4\xB8\xAD\xE6\x96\x87", "abcdefghijklmnopq", "",
      "12 34",     "\xF0\x9F\x98\x80z",
  };
  // Each child says on this pipe that it has named itself.
  int named[2];
  ASSERT_EQ(::pipe(named), 0);
  std::vector<pid_t> kids;
  for (const auto& n : names) {
    pid_t k = ::fork();
    ASSERT_GE(k, 0);
    if (k == 0) {
      ::prctl(PR_SET_NAME, n.c_str());
      (void)!::write(named[1], "n", 1);
      ::pause();
      ::_exit(0);
    }
    kids.push_back(k);
  }
  ::close(named[1]);
  // Counts bytes, not reads, because one read may return the bytes of several children.
  for (std::size_t said = 0; said < names.size();) {
    char buf[64];
    const ssize_t n = ::read(named[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0) << "a child ended before naming itself";
    said += static_cast<std::size_t>(n);
  }
  ::close(named[0]);
  // One child that has ended and is not reaped yet.
  pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  kids.push_back(zombie);
  siginfo_t ended{};
  // WNOWAIT waits for the child to end but leaves it unreaped, so its pid still exists as a zombie
  // during the comparisons.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &ended, WEXITED | WNOWAIT), 0);

  // A thread that runs until the comparisons are done.
  std::atomic<std::uint32_t> thread_id{0};
  std::promise<void> compared;
  std::thread t([&, done = compared.get_future()] {
    // The kernel's thread id differs from the pid here, and /proc opens under it although the
    // directory listing does not show it.
    thread_id = static_cast<std::uint32_t>(::gettid());
    done.wait();
  });
  ASSERT_TRUE(zn::test::eventually([&] { return thread_id != 0; }));

  for (const char* locale : {"C.UTF-8", "C"}) {
    ::setenv("LC_ALL", locale, 1);
    for (pid_t k : kids) expect_same(static_cast<std::uint32_t>(k));
    expect_same(thread_id);
    expect_same(0);
    // No particular result is asked for here, only that both readings agree, so the check holds
    // whether or not such a pid exists.
    expect_same(4'000'000);
  }
  // Agreement alone would accept a wrong answer given twice, so a thread id and pid 0 are also
  // required to give none.
  EXPECT_EQ(proc_parent_process(thread_id), std::nullopt);
  EXPECT_EQ(proc_parent_process(0), std::nullopt);
  // The thread waits on this promise, so joining before setting it would hang.
  compared.set_value();
  t.join();
  for (pid_t k : kids) {
    ::kill(k, SIGKILL);
    ::waitpid(k, nullptr, 0);
  }
}

// Runs this program under a shell line and reads the walk it prints: (by /proc, by ps).
std::pair<long, long> walk_under(const std::string& shell_line, pid_t* shell_pid = nullptr) {
  proc::Command cmd("bash", {"-c", shell_line});
  cmd.env.emplace_back("ZN_HOOK_PRINT_WALK", "1");
  cmd.err = proc::Stdio::inherit();
  proc::Child child = proc::spawn(cmd);
  if (shell_pid) *shell_pid = child.pid();
  proc::Output out = proc::communicate(child, std::nullopt, std::nullopt);
  long a = -2, b = -2;
  std::sscanf(out.out.c_str(), "%ld %ld", &a, &b);
  return {a, b};
}

TEST(HookPid, RealShells) {
  // Resolved here because /proc/self/exe would name the shell itself when a shell followed it.
  const std::string self = fs::canonical("/proc/self/exe").string();
  const long me = ::getpid();

  // Run directly: the parent itself.
  {
    proc::Command cmd(self);
    cmd.env.emplace_back("ZN_HOOK_PRINT_WALK", "1");
    proc::Output out = proc::run(cmd);
    long a = -2, b = -2;
    std::sscanf(out.out.c_str(), "%ld %ld", &a, &b);
    EXPECT_EQ(a, me);
    EXPECT_EQ(b, me);
  }
  // sh under bash under this program: two moves up, to this program. "; true" keeps each shell from
  // replacing itself with its last command.
  EXPECT_EQ(walk_under("sh -c '\"" + self + "\"; true'; true"), std::make_pair(me, me));
  // Four nested shells: the outermost shell, reached by the third move, whatever its name.
  pid_t outer = 0;
  // The program's parent is sh, where the walk starts; its three moves go to the inner bash, the
  // next bash and the bash that walk_under started, whose pid is outer.
  auto got = walk_under("bash -c 'bash -c \"sh -c \\\"" + self + "; true\\\"; true\"; true'; true", &outer);
  EXPECT_EQ(got, std::make_pair(long(outer), long(outer)));
}

}  // namespace
}  // namespace zn::hook
