/*
 * Follows stored mail on its way to a session and checks both the outcome told to the sender and
 * what becomes of the message. A typical test adds a live session, stores an unread message,
 * delivers it, then looks at the read mark and at the `shown` map, which keeps mail in flight out
 * of the unread list. The result of a hand-over comes back through handle_push_failed,
 * handle_delivered or finish_agent_program, which settle the message and the session's route. The
 * daemon's state is shared with the runtime, so direct access to it goes through a StateLock held
 * for a short scope.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <algorithm>
#include <asio/use_future.hpp>
#include <atomic>
#include <fstream>
#include <thread>
#include <optional>

#include "sessions/directory.hpp"
#include "mail/mail.hpp"
#include "mail/deliver.hpp"
#include "sessions/sessions.hpp"
#include "fixture.hpp"
#include "store/messages.hpp"
#include "util/time.hpp"
#include "wait.hpp"

namespace zn::test {
namespace {

using namespace std::chrono_literals;
using zn::test::eventually;
using mail::DeliveryOutcome;

TEST(OfflineNote, ByRowAge) {
  const std::int64_t now = 1'000'000'000'000;
  auto row = [&](std::int64_t hours_ago, std::string key, bool attached, bool mailbox) {
    store::SessionRow r;
    r.key = std::move(key);
    // Times are in milliseconds, 3'600'000 to the hour, and `now` is fixed so that the ages come
    // out exact.
    r.last_seen = now - hours_ago * 3'600'000;
    r.attached = attached;
    r.mailbox = mailbox;
    return std::optional<store::SessionRow>(r);
  };
  const std::string back = "it reaches that session when it's back";
  const std::string other = "a new session that takes this name gets the mail";
  // Unread mail lasts about 24 hours from last_seen: at 10h the note leaves 14h, at 25h it may go
  // any time, and a mailbox row gets no such warning. The ending depends on the key as well as on
  // `attached`: codex:1 gets `back` only when attached, while proc:7 gets `other` even so.
  const std::vector<std::pair<std::optional<store::SessionRow>, std::string>> cases = {
      {std::nullopt, "queued: the session is offline; " + other},
      {row(10, "codex:1", true, false),
       "queued: last seen 10h ago; unread mail is dropped after about 14h if it stays offline; " + back},
      {row(10, "proc:7", true, false),
       "queued: last seen 10h ago; unread mail is dropped after about 14h if it stays offline; " + other},
      {row(10, "codex:1", false, false),
       "queued: last seen 10h ago; unread mail is dropped after about 14h if it stays offline; " + other},
      {row(25, "codex:1", true, false), "queued: last seen 1d ago; unread mail may be dropped any time; " + back},
      {row(25, "cli:terminal", true, true), "queued: last seen 1d ago; " + back},
  };
  for (const auto& [r, want] : cases) EXPECT_EQ(mail::describe_offline_queue(r, now), want);
  // A last_seen near the top of the range never overflows into the past.
  store::SessionRow far;
  // Adding as little as 6 to this value would pass the largest int64, so a drop time computed as
  // last_seen plus a day would wrap to a negative number and read as long past.
  far.last_seen = INT64_MAX - 5;
  EXPECT_NE(mail::describe_offline_queue(far, now).find("is dropped after about"), std::string::npos);
}

// Two names are in play: the key, such as cli:x, finds the live session, while the address, such
// as ann/x, is what the mail is stored under. A test has to keep the two matched itself.
class Deliver : public Mail {
 protected:
  // Puts the message in the database without delivering it, so it starts out unread; the copy
  // returned gives the test its id.
  store::Message stored(const std::string& to, bool wake = true) {
    store::Message m;
    m.id = crypto_id();
    m.from = "ann/terminal";
    m.to = to;
    m.body = "hi";
    m.wake = wake;
    m.sent_at = util::now_ms();
    daemon::StateLock lock(*s);
    store::insert_message(s->store->guarded.db, m, false, std::nullopt);
    return m;
  }
  DeliveryOutcome deliver(const std::string& key, const store::Message& m, bool wake = true) {
    // The facts are gathered before the lock is taken and then passed in, as gathering them may
    // take longer than the state should stay locked.
    const auto facts = mail::gather_session_facts(*s, key);
    daemon::StateLock lock(*s);
    return mail::deliver_to_session(s, key, {m}, wake, facts);
  }
  // An empty result has two possible causes: the message was read, or it is in `shown` and so in
  // flight. Tests that care which one look at the row or at `shown` as well.
  std::vector<std::string> unread(const std::string& to) {
    daemon::StateLock lock(*s);
    std::vector<std::string> ids;
    for (const auto& m : store::unread_messages(s->store->guarded.db, to, s->store->guarded.shown)) ids.push_back(m.id);
    return ids;
  }
  // A copy of the live session under `key`, read under the state guard.
  daemon::LiveSession live(const std::string& key) {
    daemon::StateLock lock(*s);
    return s->live_sessions.at(key);
  }
  static std::string crypto_id();
};

// The counter is static, so ids stay distinct across the tests of one process, and its three
// padded digits make them sort in the order of creation: 001, then 002.
std::string Deliver::crypto_id() {
  static int n = 0;
  char buf[32];
  std::snprintf(buf, sizeof buf, "01JAAAAAAAAAAAAAAAAAAAA%03d", ++n);
  return buf;
}

TEST_F(Deliver, RoutesByTierAndAgent) {
  add("cli:x", "x", "cli", ipc::DeliveryTier::Turn);
  add("opencode:o", "o", "opencode", ipc::DeliveryTier::Pull);
  add("cursor:c", "c", "cursor", ipc::DeliveryTier::Pull, false);
  add("claude-code:n", "n", "claude-code", ipc::DeliveryTier::Push, false);  // no connection, no socket
  // The tier alone doesn't settle the note: opencode:o and cursor:c are both Pull and get
  // different ones. claude-code:n is Push but has no way to be reached, so it gets the same note
  // as cursor:c. codex:gone was never added and is treated as offline.
  const std::vector<std::tuple<std::string, std::string, DeliveryOutcome>> cases = {
      {"cli:x", "ann/x", {"queued", "queued: it gets it the next time it listens"}},
      {"opencode:o", "ann/o", {"queued", "queued: delivered within seconds once the session is idle"}},
      {"cursor:c", "ann/c", {"queued", "queued: this agent only sees it when it checks its inbox"}},
      {"claude-code:n", "ann/n", {"queued", "queued: this agent only sees it when it checks its inbox"}},
      {"codex:gone", "ann/gone", {"queued", "queued: the session is offline; a new session that takes this name gets the mail"}},
  };
  for (const auto& [key, to, want] : cases) EXPECT_EQ(deliver(key, stored(to)), want) << key;
  // FYI mail never wakes, even with a read waiting; a waiting read answers wake mail whatever the tier.
  {
    daemon::StateLock lock(*s);
    // The count stays set for both deliveries below, so it is the wake flags that turn the outcome
    // from queued into delivered.
    s->inbox_waiters["cursor:c"] = 2;
  }
  EXPECT_EQ(deliver("cursor:c", stored("ann/c", false), false),
            (DeliveryOutcome{"queued", "queued as FYI: it reads it at its next natural pause"}));
  EXPECT_EQ(deliver("cursor:c", stored("ann/c")),
            (DeliveryOutcome{"delivered", "delivered: the session was waiting for messages"}));
}

TEST_F(Deliver, PushToTheMcpServerThenPushFailedFallsBack) {
  add("claude-code:p", "p", "claude-code", ipc::DeliveryTier::Push, true);
  auto [tx, rx] = rt::channel<std::string>(runtime->executor());
  {
    // A push needs these three together: the session names a connection, it is marked ready, and
    // that connection's sending end is in the map under the same number.
    daemon::StateLock lock(*s);
    auto& ls = s->live_sessions.at("claude-code:p");
    ls.connection = 7;
    ls.push_ready = true;
    s->connections.emplace(7, tx);
  }
  auto m = stored("ann/p");
  EXPECT_EQ(deliver("claude-code:p", m),
            (DeliveryOutcome{"pushed", "delivered into the session: it reads it between tool calls, or wakes up if idle"}));
  auto line = rx.try_recv();
  ASSERT_TRUE(line);
  // rfind from position 0 compared with 0 is a prefix test; the wording of the text after it is
  // left open.
  EXPECT_EQ(line->rfind("{\"event\":\"deliver\",\"key\":\"claude-code:p\",\"ids\":[\"" + m.id + "\"],\"text\":", 0), 0u)
      << *line;
  EXPECT_TRUE(unread("ann/p").empty());  // in flight

  // The failure report takes the message out of flight and also closes the push route. The channel
  // is still in the connections map, so the next message shows that the lowered tier, not a lost
  // connection, keeps it from being sent.
  mail::handle_push_failed(s, "claude-code:p", {m.id});
  EXPECT_EQ(unread("ann/p"), std::vector<std::string>{m.id});  // shows again at once
  EXPECT_FALSE(live("claude-code:p").push_ready);
  EXPECT_EQ(live("claude-code:p").tier, ipc::DeliveryTier::Pull);
  EXPECT_EQ(deliver("claude-code:p", stored("ann/p")).note, "queued: it sees it at its next tool call or when its turn ends");
  EXPECT_FALSE(rx.try_recv());
}

TEST_F(Deliver, FailingCodexProgramFallsBackToHooksAndLeavesTheMailUnread) {
  fake_program("codex", "echo 'no such thread' >&2\nexit 1\n");
  add("codex:t", "t", "codex", ipc::DeliveryTier::Push);
  {
    daemon::StateLock lock(*s);
    s->live_sessions.at("codex:t").agent_session_id = "t";
  }
  auto m = stored("ann/t");
  // "pushed" is reported before the program has ended, so its failure only shows up later and the
  // test has to poll for it.
  EXPECT_EQ(deliver("codex:t", m),
            (DeliveryOutcome{"pushed", "queued into the Codex session: it runs after the current turn, or now if idle"}));
  ASSERT_TRUE(eventually([&] { return live("codex:t").program_failed; }));
  // A failed program lowers the session to Turn, whereas a failed push over a connection lowers it
  // to Pull.
  EXPECT_EQ(live("codex:t").tier, ipc::DeliveryTier::Turn);
  EXPECT_EQ(unread("ann/t"), std::vector<std::string>{m.id});
}

// A send reads all a Codex transcript grew by since the last read (here 96 MiB of lines that decide
// nothing): `who` started meanwhile answers without waiting for that read.
TEST_F(Deliver, WhoAnswersWhileASendReadsAGrownCodexTranscript) {
  fake_program("codex", "exit 0\n");
  const auto rollout = dir.path / "rollout.jsonl";
  {
    const std::string line = R"({"type":"response_item","payload":{"type":"message","content":"a line"}})" "\n";
    std::string block;
    while (block.size() < 1024 * 1024) block += line;
    std::ofstream out(rollout, std::ios::binary);
    for (int i = 0; i < 96; ++i) out << block;
  }
  add("codex:t", "t", "codex", ipc::DeliveryTier::Push);
  {
    daemon::StateLock lock(*s);
    auto& ls = s->live_sessions.at("codex:t");
    ls.agent_session_id = "th";
    ls.transcript = rollout.string();
  }
  add("cursor:me", "me", "cursor");

  // A first `who` reads the transcript's last lines for what the session is doing; later ones only
  // what was appended since. The send reads the grown transcript with the state lock free (a debug
  // build stops where it is held), so the `who`s asked meanwhile are answered.
  asio::co_spawn(runtime->executor(), sessions::who(s, ipc::req::Who{}), asio::use_future).get();
  // Written by the sender thread and polled by this one, hence atomic.
  std::atomic<bool> sending{true};
  std::thread sender([&] {
    ipc::req::Send req;
    req.from = "cursor:me";
    req.to = "ann/t";
    req.body = "hi";
    auto r = run_send(req);
    // Cleared before the assertions, because a failing ASSERT leaves the lambda at once and the
    // loop below would then never end.
    sending = false;
    ASSERT_EQ(r.recipients.size(), 1u);
    EXPECT_EQ(r.recipients[0].state, "pushed");
  });
  int asked_during = 0;  // `who`s begun while the send ran
  while (sending) {
    // Counted before the call, so that a `who` begun during the send counts even if the send ends
    // before its answer comes.
    ++asked_during;
    auto d = asio::co_spawn(runtime->executor(), sessions::who(s, ipc::req::Who{}), asio::use_future).get();
    EXPECT_EQ(d.sessions.size(), 2u);
  }
  sender.join();
  EXPECT_GT(asked_during, 0);
}

TEST_F(Deliver, SucceedingProgramMarksReadAndGetsTheTextLast) {
  const auto out = dir.path / "args";
  fake_program("codex", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + out.string() + "'\n");
  add("codex:t", "t", "codex", ipc::DeliveryTier::Push);
  {
    daemon::StateLock lock(*s);
    s->live_sessions.at("codex:t").agent_session_id = "th";
  }
  auto m = stored("ann/t");
  deliver("codex:t", m);
  // The message stays in `shown` while the program runs. Once it has gone, the program has ended
  // and its file can be read. A failure also takes the message out of `shown`, so the read mark
  // below is what tells success apart.
  ASSERT_TRUE(eventually([&] {
    daemon::StateLock lock(*s);
    return !s->store->guarded.shown.count(m.id);
  }));
  EXPECT_TRUE(rows_for("ann/t")[0].read);
  std::ifstream in(out);
  std::string a1, a2, a3, a4;
  std::getline(in, a1), std::getline(in, a2), std::getline(in, a3), std::getline(in, a4);
  // Only the first four arguments are compared; the message text comes after --message and may run
  // over several lines.
  EXPECT_EQ(a1 + " " + a2 + " " + a3 + " " + a4, "queue --thread th --message");
}

TEST_F(Deliver, ATextTooLongForACommandLineFailsThatDeliveryOnly) {
  fake_program("codex", "exit 0\n");
  add("codex:t", "t", "codex", ipc::DeliveryTier::Push);
  auto m = stored("ann/t");
  {
    daemon::StateLock lock(*s);
    s->live_sessions.at("codex:t").agent_session_id = "th";
    // Puts the message in flight by hand, so that finish_agent_program can be tested without
    // running a program.
    s->store->guarded.shown[m.id] = std::chrono::steady_clock::now();  // handed to the program
  }
  ASSERT_TRUE(unread("ann/t").empty());
  // The last argument says that the text was too long. The session then keeps its Push tier and
  // isn't marked as failed, so a shorter message can still go to the program, while this one
  // returns to the unread list.
  mail::finish_agent_program(s, "codex", {m.id}, "codex:t", std::string("Argument list too long"), true);
  EXPECT_FALSE(live("codex:t").program_failed);
  EXPECT_EQ(live("codex:t").tier, ipc::DeliveryTier::Push);
  EXPECT_EQ(unread("ann/t"), std::vector<std::string>{m.id});  // waits for the session's own read
  bool too_long = false;
  // On Linux with 4 KiB pages a single argument can take at most 131,072 bytes, so 200,000 can't
  // be passed. The flag is set in addition to the returned error, which lets the caller tell this
  // case from a broken program.
  auto error = mail::run_agent_program("codex", {"queue"}, std::string(200'000, 'x'), 5s, too_long);
  EXPECT_TRUE(too_long);
  EXPECT_TRUE(error);
}

TEST_F(Deliver, CompanionProgramBacksOffFifteenThirtySixtyAndSuccessClearsIt) {
  add("sorvel:z", "z", "sorvel", ipc::DeliveryTier::Push);
  {
    daemon::StateLock lock(*s);
    s->live_sessions.at("sorvel:z").agent_session_id = "z";
  }
  // Each failure in a row doubles the wait, held in milliseconds in the second part of
  // program_retry. The id list is empty, so only the session's own state changes.
  for (std::int64_t want : {15'000, 30'000, 60'000}) {
    mail::finish_agent_program(s, "sorvel", {}, "sorvel:z", std::string("down"), false);
    const auto retry = live("sorvel:z").program_retry;
    ASSERT_TRUE(retry);
    EXPECT_EQ(retry->second, want);
  }
  // While a retry is pending, new mail is queued with this note instead of going to the program.
  EXPECT_EQ(deliver("sorvel:z", stored("ann/z")).note, "queued: Sorvel didn't take the last delivery; it is retried shortly");
  // No error text means success, which removes the pending retry.
  mail::finish_agent_program(s, "sorvel", {}, "sorvel:z", std::nullopt, false);
  EXPECT_FALSE(live("sorvel:z").program_retry);
}

// The push is queued under the state lock; the connection's writer, on the same thread, must not run
// before the lock is let go.
TEST_F(Deliver, APushWakesTheConnectionOnlyOnceTheStateIsUnlocked) {
  add("claude-code:p", "p", "claude-code", ipc::DeliveryTier::Push, true);
  asio::io_context loop;  // the connection's loop, one thread
  auto [tx, rx] = rt::channel<std::string>(loop.get_executor());
  {
    daemon::StateLock lock(*s);
    auto& ls = s->live_sessions.at("claude-code:p");
    ls.connection = 7;
    ls.push_ready = true;
    s->connections.emplace(7, tx);
  }
  std::optional<bool> unlocked;
  asio::co_spawn(
      loop,
      [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
        auto line = co_await rx.recv();
        EXPECT_TRUE(line);
        // A probe, not a guard: the state mutex is free at this point or it is not.
        const bool free = s->mu().try_lock();
        // Given back at once if the probe got it, or later users of the state would block.
        if (free) s->mu().unlock();
        unlocked = free;
      },
      asio::detached);
  // Runs what is ready without blocking, which takes the coroutine as far as recv(). It has to be
  // waiting there before the push, or the push would have nothing to wake.
  loop.poll();  // the writer waits
  auto m = stored("ann/p");
  // Posted so that deliver runs on the same thread as the waiting coroutine. If the send resumed
  // it directly, the probe would run inside deliver, before its StateLock is released, and
  // `unlocked` would come out false.
  asio::post(loop, [&] { EXPECT_EQ(deliver("claude-code:p", m).state, "pushed"); });
  loop.run();
  // An empty value means that the coroutine never got the line, which is a different failure from
  // finding the state locked.
  ASSERT_TRUE(unlocked.has_value());
  EXPECT_TRUE(*unlocked);
}

TEST_F(Deliver, DeliveredMarksReadAndEndsTheLease) {
  add("claude-code:p", "p", "claude-code", ipc::DeliveryTier::Push, true);
  auto [tx, rx] = rt::channel<std::string>(runtime->executor());
  {
    daemon::StateLock lock(*s);
    auto& ls = s->live_sessions.at("claude-code:p");
    ls.connection = 1;
    ls.push_ready = true;
    s->connections.emplace(1, tx);
  }
  auto m = stored("ann/p");
  deliver("claude-code:p", m);
  // The session's own report, naming its key and the ids, is what marks the message read and takes
  // it out of `shown`; the push alone did neither.
  mail::handle_delivered(*s, ipc::req::Delivered{"claude-code:p", {m.id}});
  EXPECT_TRUE(rows_for("ann/p")[0].read);
  daemon::StateLock lock(*s);
  EXPECT_FALSE(s->store->guarded.shown.count(m.id));
}

// Mail that arrived before its session registered: the registration hands the wake mail to the new
// session's route at once; FYI mail waits for its next read.
TEST_F(Deliver, ARegistrationAfterTheMailArrivedPushesItsWakeMail) {
  auto wake = stored("ann/night");
  auto fyi = stored("ann/night", false);
  auto [tx, rx] = rt::channel<std::string>(runtime->executor());
  {
    daemon::StateLock lock(*s);
    // The connection must be in the map before the registration, which pushes to it straight away.
    // Unlike the other push tests, nothing here sets `connection` or `push_ready` by hand.
    s->connections.emplace(3, tx);
  }
  ipc::SessionReg reg;
  reg.key = "claude-code:abc";
  reg.agent = "claude-code";
  reg.cwd = dir.path.string();
  reg.agent_session_id = "abc";
  reg.tier = ipc::DeliveryTier::Push;
  reg.name = "night";
  const auto out = sessions::register_and_deliver(s, 3, reg, util::GitInfo{});
  EXPECT_EQ(out.address, "ann/night");
  // Both messages count here, including the one that the same call has just pushed.
  EXPECT_EQ(out.unread, 2u);
  auto line = rx.try_recv();
  ASSERT_TRUE(line) << "the wake mail is pushed on the registering connection";
  // The prefix closes the id list right after the wake message, so the FYI one can't be in it, and
  // the empty channel below shows that it wasn't sent separately either.
  EXPECT_EQ(line->rfind("{\"event\":\"deliver\",\"key\":\"claude-code:abc\",\"ids\":[\"" + wake.id + "\"],", 0), 0u)
      << *line;
  EXPECT_FALSE(rx.try_recv());
  EXPECT_EQ(unread("ann/night"), std::vector<std::string>{fyi.id});  // the pushed one is in flight
}

}  // namespace
}  // namespace zn::test
