#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "pool.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "rt/hanging.hpp"
#include "rt/log.hpp"
#include "rt/spawn.hpp"
#include "rt/task_set.hpp"
#include "wait.hpp"

namespace {

asio::awaitable<void> count(int& ran) {
  ++ran;
  co_return;
}

asio::awaitable<void> count_after_a_hop(int& ran) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  ++ran;
}

asio::awaitable<void> fail() {
  throw std::runtime_error("dropped");
  co_return;
}

// Handlers run is what a task costs the workers: every extra one may wake another thread.
TEST(SpawnDetached, ATaskThatEndsAtOnceNeedsNoHandlerAfterIt) {
  struct Case {
    const char* what;
    bool on_strand;
  };
  for (const Case c : {Case{"plain", false}, Case{"strand", true}}) {
    asio::io_context io;
    asio::any_io_executor ex = io.get_executor();
    if (c.on_strand) ex = asio::make_strand(io);
    int ran = 0;
    zn::rt::spawn_detached(ex, "count", count(ran));
    EXPECT_EQ(io.run(), 1u) << c.what;  // the start only
    EXPECT_EQ(ran, 1) << c.what;

    // asio's own detached completion is one more handler
    io.restart();
    asio::co_spawn(ex, count(ran), asio::detached);
    EXPECT_EQ(io.run(), 2u) << c.what;
  }
}

// Standard error pointed into a pipe for the test's length, so a test can read the lines logged.
struct CapturedErrors {
  int saved = ::dup(STDERR_FILENO);
  int read_end = -1;
  CapturedErrors() {
    int ends[2];
    if (::pipe(ends) != 0) throw std::runtime_error("pipe failed");
    read_end = ends[0];
    ::dup2(ends[1], STDERR_FILENO);
    ::close(ends[1]);
  }
  ~CapturedErrors() {
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(read_end);
  }
  // The lines logged so far: a last line of its own marks their end.
  std::vector<std::string> lines() {
    zn::rt::log_line("end of the test's lines");
    std::vector<std::string> out;
    std::string pending;
    char buf[4096];
    for (;;) {
      ssize_t got = ::read(read_end, buf, sizeof buf);
      if (got <= 0) return out;
      pending.append(buf, static_cast<size_t>(got));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
        if (pending.substr(0, nl).ends_with("] end of the test's lines")) return out;
        out.push_back(pending.substr(0, nl));
      }
    }
  }
};

asio::awaitable<void> fail_after_a_hop(int number) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw std::runtime_error("lost " + std::to_string(number));
}

TEST(SpawnDetached, ATaskThatWaitsEndsAndOneThatThrowsIsLoggedByName) {
  CapturedErrors errors;
  asio::io_context io;
  int ran = 0;
  zn::rt::spawn_detached(io.get_executor(), "count", count_after_a_hop(ran));
  zn::rt::spawn_detached(io.get_executor(), "failing task", fail());
  io.run();
  EXPECT_EQ(ran, 1);
  const auto lines = errors.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], testing::MatchesRegex(R"(\[[0-9]+\] task failing task ended on an error: dropped)"));
}

// Two kinds of work that may hang, each with a cap of its own, as the program's are (its DNS lookups and
// its programs' output).
zn::rt::HangingKind stuck_lookups{"stuck lookups", 4};
zn::rt::HangingKind stuck_programs{"stuck programs' output", 4};

// Work that may hang gets threads up to its kind's cap and no more: past it, a start is refused and
// logged, and once the hung work ends its place is free again; what escapes such work is logged by name.
TEST(SpawnHanging, IsCappedAndLogsWhatEscapesByName) {
  CapturedErrors errors;
  std::promise<void> release;
  auto go_on = release.get_future().share();
  for (std::size_t i = 0; i < stuck_lookups.cap(); ++i)
    ASSERT_TRUE(zn::rt::spawn_hanging(stuck_lookups, "a stuck lookup", [go_on] { go_on.wait(); }));
  EXPECT_EQ(stuck_lookups.running(), stuck_lookups.cap());
  bool ran = false;
  EXPECT_FALSE(zn::rt::spawn_hanging(stuck_lookups, "one too many", [&ran] { ran = true; }));
  release.set_value();
  ASSERT_TRUE(zn::test::eventually([] { return stuck_lookups.running() == 0; }));
  EXPECT_FALSE(ran);
  std::promise<void> thrown;
  auto done = thrown.get_future();
  ASSERT_TRUE(zn::rt::spawn_hanging(stuck_lookups, "a failing lookup", [&thrown] {
    struct Signal {
      std::promise<void>& p;
      ~Signal() { p.set_value(); }
    } signal{thrown};
    throw std::runtime_error("resolver gone");
  }));
  done.wait();
  ASSERT_TRUE(zn::test::eventually([] { return stuck_lookups.running() == 0; }));
  const auto lines = errors.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], testing::MatchesRegex(R"(\[[0-9]+\] one too many not started: 4 threads of stuck lookups are still running)"));
  EXPECT_THAT(lines[1], testing::MatchesRegex(R"(\[[0-9]+\] a failing lookup ended on an error: resolver gone)"));
}

// Programs whose children keep their pipes open fill their kind's places, and the lookups still get
// theirs: one cap for all let a pile of such programs starve every name lookup.
TEST(SpawnHanging, AKindAtItsCapLeavesAnotherKindItsPlaces) {
  CapturedErrors errors;
  std::promise<void> release;
  auto go_on = release.get_future().share();
  for (std::size_t i = 0; i < stuck_programs.cap(); ++i)
    ASSERT_TRUE(zn::rt::spawn_hanging(stuck_programs, "reading a program's output", [go_on] { go_on.wait(); }));
  EXPECT_FALSE(zn::rt::spawn_hanging(stuck_programs, "reading one more program's output", [] {}));
  std::promise<void> answered;
  auto lookup = answered.get_future();
  ASSERT_TRUE(zn::rt::spawn_hanging(stuck_lookups, "a lookup", [&answered] { answered.set_value(); }));
  lookup.wait();
  EXPECT_EQ(stuck_programs.running(), stuck_programs.cap());
  release.set_value();
  ASSERT_TRUE(zn::test::eventually([] { return stuck_programs.running() == 0 && stuck_lookups.running() == 0; }));
  const auto lines = errors.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], testing::HasSubstr("reading one more program's output not started: 4 threads of stuck "
                                           "programs' output are still running"));
}

// Tasks failing on several threads at once: each failure is one whole line naming its task.
TEST(SpawnDetached, FailuresOnAPoolAreEachLoggedInOneLine) {
  constexpr int kTasks = 200;
  CapturedErrors errors;
  asio::io_context io;
  for (int i = 0; i < kTasks; ++i)
    zn::rt::spawn_detached(zn::rt::new_strand(io.get_executor()), "pool task", fail_after_a_hop(i));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
  for (auto& t : threads) t.join();  // every task and its completion has run
  std::set<std::string> seen;
  for (const auto& line : errors.lines()) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(\[[0-9]+\] task pool task ended on an error: lost ([0-9]+))")))
        << line;
    seen.insert(m[1]);
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kTasks));
}

asio::awaitable<void> wait_long() {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await t.async_wait(asio::use_awaitable);
}

// A task tied to a handle or a set: its own failure is logged by name; the error an abort makes it
// throw is how it stops, and is not.
TEST(AbortHandle, AFailureIsLoggedByNameAndAnAbortIsNot) {
  CapturedErrors errors;
  asio::io_context io;
  auto failing = zn::rt::AbortHandle::spawn(io.get_executor(), "failing handle", fail_after_a_hop(1));
  auto aborted = zn::rt::AbortHandle::spawn(io.get_executor(), "aborted handle", wait_long());
  zn::rt::TaskSet set(io.get_executor());
  set.spawn("failing member", fail_after_a_hop(2));
  set.spawn("aborted member", wait_long());
  while (!failing.finished()) io.run_one();
  aborted.abort();
  set.abort_all();
  io.run();
  const auto lines = errors.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines, testing::UnorderedElementsAre(
                         testing::MatchesRegex(R"(\[[0-9]+\] task failing handle ended on an error: lost 1)"),
                         testing::MatchesRegex(R"(\[[0-9]+\] task failing member ended on an error: lost 2)")));
}

using zn::rt::test::Pool;

// Two timers already due: both finish on whichever worker polls the reactor, often before the
// awaiting thread has left the group's start. On a bare pool ThreadSanitizer reports the caller's
// cancellation slot written by both threads.
asio::awaitable<void> race_two_due_timers() {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer a(ex, std::chrono::steady_clock::duration::zero());
  asio::steady_timer b(ex, std::chrono::steady_clock::duration::zero());
  co_await (a.async_wait(asio::use_awaitable) || b.async_wait(asio::use_awaitable));
}

TEST(NewStrand, AwaitedOrOnAPoolRacesNothing) {
  Pool pool(4);
  for (int i = 0; i < 2000; ++i)
    asio::co_spawn(zn::rt::new_strand(pool.io.get_executor()), race_two_due_timers(), asio::use_future).get();
}

// A strand made beneath another strand must not queue behind it: the daemon's background tasks get
// theirs from the start-up task's strand, which then sits in its accept loop.
TEST(NewStrand, BeneathAStrandItRunsWhileThatStrandIsBusy) {
  Pool pool(2);
  struct Case {
    const char* what;
    asio::any_io_executor first;
  };
  for (const Case& c : {Case{"strand of the loop", asio::make_strand(pool.io)},
                        Case{"strand of any executor", asio::make_strand(asio::any_io_executor(pool.io.get_executor()))}}) {
    const asio::any_io_executor second = zn::rt::new_strand(c.first);
    // Shared with the held task, which may still be returning from them after this turn ends.
    auto release = std::make_shared<std::promise<void>>();
    auto holding = std::make_shared<std::promise<void>>();
    auto held = holding->get_future();
    asio::post(c.first, [holding, released = release->get_future().share()] {
      holding->set_value();
      released.wait();  // holds `first` until the other task has run
    });
    held.wait();
    auto ran = asio::post(second, asio::use_future);
    const bool ran_meanwhile = ran.wait_for(zn::test::kHangGuard) == std::future_status::ready;
    release->set_value();
    EXPECT_TRUE(ran_meanwhile) << c.what;
    EXPECT_TRUE(second.target_type() == typeid(asio::strand<asio::any_io_executor>)) << c.what;
  }
}

}  // namespace
