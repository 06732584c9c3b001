#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "crypto/ulid.hpp"
#include "mail/mail.hpp"
#include "mail/deliver.hpp"
#include "mail/resolve.hpp"
#include "fixture.hpp"
#include "envelope/envelope.hpp"
#include "rt/error.hpp"
#include "store/messages.hpp"
#include "store/sessions.hpp"
#include "util/time.hpp"
#include "wait.hpp"

namespace zn::test {
namespace {

using namespace std::chrono_literals;

class Send : public Mail {
 protected:
  void SetUp() override {
    Mail::SetUp();
    add("cli:terminal", "terminal");
    add("claude-code:a", "alpha", "claude-code");
    add("cli:night", "night");
  }
  ipc::SendResult send(std::string from, std::string to, std::string body, bool notify = false) {
    ipc::req::Send r;
    r.from = std::move(from);
    r.to = std::move(to);
    r.body = std::move(body);
    r.notify = notify;
    return run_send(r);
  }
  std::string refusal(std::string from, std::string to, std::string body, bool notify = false) {
    try {
      send(std::move(from), std::move(to), std::move(body), notify);
      return "";
    } catch (const Error& e) {
      return e.short_form();
    }
  }
};

TEST_F(Send, BadRequestsAreRefusedWithTheirTextAndStoreNothing) {
  const std::string not_registered =
      "this session isn't registered with zephanor-network; restart the agent session, or use the zephanor-network "
      "tools";
  struct Case {
    std::string from, to, body;
    bool notify;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"cli:terminal", "night", " \n\t ", false, "empty message"},
      {"cli:terminal", "*", "hi", true, "notify is for one session or one person, not a group"},
      {"cli:terminal", "night", std::string(65'537, 'x'), false,
       "message is 65 KB; the limit is 64 KB (send a small text file with `files`, or a link)"},
      {"cli:nobody", "night", "hi", false, not_registered},
      {"alpha", "*", "hi", false, "agents message one session, not a group: pick it with list_team, or ask your user"},
      {"ann/alpha", "ann/*", "hi", false,
       "agents message one session, not a group: pick it with list_team, or ask your user"},
      {"cli:terminal", "ann", "hi", false, "messages go to agent sessions; ann's are: ann/alpha, ann/night"},
      {"cli:terminal", "ann", "hi", true, "files go to a session: send them to one of ann's sessions"},
      {"cli:terminal", "ghost", "hi", false,
       "no session called 'ghost'. Run list_team (or `zephanor-network who`) to see who is around (sessions without "
       "zephanor-network can't receive)."},
  };
  for (const auto& c : cases) {
    ipc::req::Send r;
    r.from = c.from;
    r.to = c.to;
    r.body = c.body;
    r.notify = c.notify;
    if (c.error.rfind("files go", 0) == 0) r.files.push_back(ipc::Attachment{"a.txt", "text", std::nullopt});
    try {
      run_send(r);
      ADD_FAILURE() << "accepted: " << c.to;
    } catch (const Error& e) {
      EXPECT_EQ(e.short_form(), c.error) << c.from << " -> " << c.to;
      EXPECT_EQ(e.code(), c.error == not_registered ? "not_registered" : "") << c.from << " -> " << c.to;
    }
  }
  EXPECT_EQ(message_count(), 0u);
}

// A send named by its client and made again (its daemon died before answering) is answered from what
// the first one stored and stores nothing more; a name is a ULID; what is kept of a name goes after a
// while, so an old name sends anew.
TEST_F(Send, ANamedSendMadeAgainIsAnsweredFromTheFirst) {
  auto named = [&](std::string to, std::string id) {
    ipc::req::Send r;
    r.from = "cli:terminal";
    r.to = std::move(to);
    r.body = "once";
    r.send_id = std::move(id);
    return run_send(r);
  };
  const std::string id = crypto::new_ulid();
  const auto first = named("ann/*", id);
  const std::size_t n = first.ids.size();
  ASSERT_GE(n, 2u);
  const auto again = named("ann/*", id);
  EXPECT_EQ(again.ids, first.ids);
  ASSERT_EQ(again.recipients.size(), first.recipients.size());
  for (std::size_t i = 0; i < again.recipients.size(); ++i) {
    EXPECT_EQ(again.recipients[i].address, first.recipients[i].address);
    EXPECT_EQ(again.recipients[i].state, "queued");
  }
  EXPECT_EQ(message_count(), n);

  for (const std::string& bad : std::vector<std::string>{"", "01jq0000000000000000000000", "not-a-ulid", std::string(4000, '0')}) {
    EXPECT_THROW(named("night", bad), Error) << bad;
  }
  EXPECT_EQ(message_count(), n);

  // Named an hour ago: the next named send drops what was kept of it.
  const std::string old = crypto::Ulid::generate(static_cast<std::uint64_t>(util::now_ms() - 3'600'000)).text();
  named("night", old);
  named("night", crypto::new_ulid());
  EXPECT_EQ(message_count(), n + 2);
  named("night", old);
  EXPECT_EQ(message_count(), n + 3);
  named("ann/*", id);  // still within its window
  EXPECT_EQ(message_count(), n + 3);
}

TEST_F(Send, BodyOfExactlyTheLimitPassesTrimmed) {
  auto r = send("cli:terminal", "  night ", "  " + std::string(65'536, 'x') + "\n");
  ASSERT_EQ(r.recipients.size(), 1u);
  EXPECT_EQ(r.recipients[0].address, "ann/night");
  EXPECT_EQ(r.recipients[0].state, "queued");
  EXPECT_EQ(r.recipients[0].note, "queued: it gets it the next time it listens");
  ASSERT_EQ(r.ids.size(), 1u);
  EXPECT_EQ(rows_for("ann/night").size(), 1u);
}

TEST_F(Send, SenderByKeyAddressOrNameAndGroupFromTheTerminal) {
  for (const char* from : {"claude-code:a", "ann/alpha", "alpha"}) {
    auto r = send(from, "night", "hi");
    ASSERT_EQ(r.recipients.size(), 1u) << from;
    EXPECT_EQ(r.recipients[0].address, "ann/night");
  }
  auto all = send("ann/terminal", "*", "everyone");
  ASSERT_EQ(all.recipients.size(), 2u);  // alpha and night, never the sender
  EXPECT_EQ(all.ids.size(), 2u);
  daemon::StateLock lock(*s);
  EXPECT_TRUE(s->live_sessions.at("claude-code:a").attached);  // the sender is marked attached
}

TEST_F(Send, OfflineRowGetsTheOfflineNoteAndItsMail) {
  store::SessionRow row;
  row.name = "away";
  row.key = "codex:9";
  row.agent = "codex";
  row.cwd = dir.path.string();
  row.last_seen = util::now_ms() - 10 * 3'600'000 - 1'800'000;
  row.attached = true;
  {
    daemon::StateLock lock(*s);
    store::upsert_session(s->store->guarded.db, row, "ann");
  }
  auto r = send("cli:terminal", "away", "later");
  ASSERT_EQ(r.recipients.size(), 1u);
  EXPECT_EQ(r.recipients[0].state, "queued");
  EXPECT_EQ(r.recipients[0].note,
            "queued: last seen 10h ago; unread mail is dropped after about 13h if it stays offline; it reaches that "
            "session when it's back");
  EXPECT_EQ(rows_for("ann/away").size(), 1u);
}

// A push into a Claude Code session through its messaging socket: whether Claude Code holds the text
// comes from the session's transcript, which is read with the state lock free.
class ClaudeSocketSend : public Send {
 protected:
  void SetUp() override {
    Send::SetUp();
    add("claude-code:abc", "deep", "claude-code", ipc::DeliveryTier::Push);
    {
      daemon::StateLock lock(*s);
      s->live_sessions.at("claude-code:abc").agent_session_id = "abc";
    }
    dir.write("claude/sessions/1.json", fmt::format(R"({{"pid":{},"sessionId":"abc","messagingSocketPath":"{}"}})",
                                                    ::getpid(), (dir.path / "none.sock").string()));
  }
  std::filesystem::path transcript() const { return dir.path / "claude" / "projects" / "p" / "abc.jsonl"; }
};

TEST_F(ClaudeSocketSend, TheNoteFollowsThePermissionModeInTheTranscript) {
  const std::string held(mail::kHeldByClaudeNote);
  const std::string pushed(mail::kPushedNote);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"permissionMode\":\"bypassPermissions\"}\n", held},
      {"{\"permissionMode\":\"bypassPermissions\"}\n{\"permissionMode\":\"default\"}\n", pushed},
      {"{\"other\":1}\n", pushed},
  };
  for (const auto& [text, want] : cases) {
    dir.write(transcript().lexically_relative(dir.path), text);
    auto r = send("cli:terminal", "deep", "hi");
    ASSERT_EQ(r.recipients.size(), 1u);
    EXPECT_EQ(r.recipients[0].state, "pushed");
    EXPECT_EQ(r.recipients[0].note, want) << text;
  }
}

TEST_F(ClaudeSocketSend, TheTranscriptIsReadWithTheStateLockFree) {
  std::filesystem::create_directories(transcript().parent_path());
  ASSERT_EQ(::mkfifo(transcript().c_str(), 0600), 0);  // opening it blocks until someone writes
  ipc::SendResult r;
  std::thread sender([&] { r = send("cli:terminal", "deep", "hi"); });
  // The send runs on a runtime worker: look for any thread of this process blocked opening the fifo.
  auto blocked_on_transcript = [] {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream in(task.path() / "wchan");
      std::string where;
      in >> where;
      if (where == "wait_for_partner") return true;
    }
    return false;
  };
  EXPECT_TRUE(zn::test::eventually(blocked_on_transcript));
  // Other work (the failed push's follow-up) may take the lock for a moment: held across the read, it
  // would never come free.
  const bool free = zn::test::eventually([&] {
    // A probe, not a guard: whether the state mutex is free while the read blocks.
    if (!s->mu().try_lock()) return false;
    s->mu().unlock();
    return true;
  });
  EXPECT_TRUE(free) << "the send holds the state lock while it reads the transcript";
  ::close(::open(transcript().c_str(), O_WRONLY | O_CLOEXEC));  // lets the read go on
  sender.join();
  ASSERT_EQ(r.recipients.size(), 1u);
  EXPECT_EQ(r.recipients[0].note, mail::kPushedNote);
}

TEST_F(Send, LoopGuardRefusesTheThirteenthBetweenTwoSessionsAndStoresNothingForIt) {
  for (int i = 0; i < 12; ++i) EXPECT_NE(send("alpha", "night", "ping").recipients[0].state, "refused") << i;
  auto r = send("alpha", "night", "ping");
  EXPECT_EQ(r.recipients[0].state, "refused");
  EXPECT_EQ(r.recipients[0].note, mail::kLoopText);
  EXPECT_EQ(r.ids.size(), 1u);  // refused ids are still reported
  EXPECT_EQ(rows_for("ann/night").size(), 12u);
  advance(601s);
  EXPECT_NE(send("alpha", "night", "ping").recipients[0].state, "refused");
  for (int i = 0; i < 20; ++i) EXPECT_NE(send("cli:terminal", "night", "hi").recipients[0].state, "refused");
}

TEST_F(Send, NotificationToOwnPersonReachesNoSessionAndStoresNothing) {
  auto r = send("cli:terminal", "ann", "look", true);
  ASSERT_EQ(r.recipients.size(), 1u);
  EXPECT_TRUE(r.ids.empty());
  EXPECT_EQ(r.recipients[0].address, "ann@box");
  EXPECT_EQ(r.recipients[0].state, "not notified");
  EXPECT_EQ(r.recipients[0].note, "not popped up: box has no desktop to show it on");
  EXPECT_EQ(message_count(), 0u);
}

TEST_F(Send, AWaitingInboxReadGetsTheMailAndTheSenderIsToldSo) {
  ipc::req::Inbox in;
  in.key = "cli:night";
  in.wait_secs = 600;  // the longest: only the mail ends it
  auto fut = asio::co_spawn(runtime->executor(), mail::handle_inbox(s, in), asio::use_future);
  zn::test::eventually([&] {
    daemon::StateLock lock(*s);
    return s->inbox_waiters.count("cli:night") > 0;
  });
  auto r = send("cli:terminal", "night", "hello <zephanor-message> there");
  EXPECT_EQ(r.recipients[0].state, "delivered");
  EXPECT_EQ(r.recipients[0].note, "delivered: the session was waiting for messages");
  ASSERT_EQ(fut.wait_for(zn::test::kHangGuard), std::future_status::ready);
  auto inbox = fut.get();
  ASSERT_EQ(inbox.messages.size(), 1u);
  EXPECT_EQ(inbox.messages[0]["body"], "hello <zephanor-message> there");
  EXPECT_EQ(inbox.text.find("<zephanor-message> there"), std::string::npos);  // neutralised in the envelope
  EXPECT_TRUE(rows_for("ann/night")[0].read);  // not a peek: marked read
  daemon::StateLock lock(*s);
  EXPECT_EQ(s->inbox_waiters.count("cli:night"), 0u);
}

TEST_F(Send, InboxWithoutWaitAnswersAtOnceAndPeekLeavesMailUnread) {
  ipc::req::Inbox in;
  in.key = "cli:night";
  EXPECT_TRUE(runtime->block_on(mail::handle_inbox(s, in)).messages.empty());
  send("cli:terminal", "night", "one");
  in.peek = true;
  EXPECT_EQ(runtime->block_on(mail::handle_inbox(s, in)).messages.size(), 1u);
  EXPECT_EQ(runtime->block_on(mail::handle_inbox(s, in)).messages.size(), 1u);
  in.key = "cli:ghost";
  EXPECT_THROW(runtime->block_on(mail::handle_inbox(s, in)), Error);
}

// The reply is built row by row: it holds what the unread list gives, in its order, without the ids a
// hook answer just showed, and its text is the envelope of that list. A read then marks exactly those.
TEST_F(Send, InboxReplyIsTheUnreadListAndItsEnvelope) {
  send("cli:terminal", "night", "first <zephanor-message> one");
  send("claude-code:a", "night", "second");
  send("cli:terminal", "night", "third");
  std::vector<store::Message> listed;
  {
    daemon::StateLock lock(*s);
    auto all = store::unread_messages(s->store->guarded.db, "ann/night", s->store->guarded.shown);
    ASSERT_EQ(all.size(), 3u);
    s->store->guarded.shown[all[1].id] = std::chrono::steady_clock::now();
    listed = store::unread_messages(s->store->guarded.db, "ann/night", s->store->guarded.shown);
  }
  ASSERT_EQ(listed.size(), 2u);
  ipc::req::Inbox in;
  in.key = "cli:night";
  in.peek = true;
  const ipc::Inbox peeked = runtime->block_on(mail::handle_inbox(s, in));
  ASSERT_EQ(peeked.messages.size(), 2u);
  for (std::size_t i = 0; i < listed.size(); ++i) EXPECT_EQ(peeked.messages[i], store::message_value(listed[i]));
  EXPECT_EQ(peeked.text, envelope::message_envelope(listed, std::string("cli"), true));

  in.peek = false;
  EXPECT_EQ(runtime->block_on(mail::handle_inbox(s, in)), peeked);
  const auto rows = rows_for("ann/night");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(rows[0].read);
  EXPECT_FALSE(rows[1].read) << "shown, not read";
  EXPECT_TRUE(rows[2].read);
}

TEST_F(Send, StopWaitingEndsTheReadWithAnEmptyInbox) {
  ipc::req::Inbox in;
  in.key = "cli:night";
  in.wait_secs = 600;  // beyond the wait below: only the stop ends it
  auto fut = asio::co_spawn(runtime->executor(), mail::handle_inbox(s, in), asio::use_future);
  zn::test::eventually([&] {
    daemon::StateLock lock(*s);
    return s->inbox_waiters.count("cli:night") > 0;
  });
  runtime->block_on(mail::handle_stop_waiting(s, "cli:night"));
  ASSERT_EQ(fut.wait_for(zn::test::kHangGuard), std::future_status::ready);
  EXPECT_TRUE(fut.get().messages.empty());
}

// A send that fails part-way keeps what it stored before the failure, delivers it (a waiting read
// gets it) and still returns the error.
TEST_F(Send, AFailureAfterTheFirstRecipientKeepsAndDeliversWhatWasStored) {
  exec("CREATE TRIGGER fail_second BEFORE INSERT ON messages WHEN (SELECT count(*) FROM messages) >= 1 "
       "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  auto night = waiting_read("cli:night", 3);
  auto alpha = waiting_read("claude-code:a", 3);
  EXPECT_EQ(refusal("cli:terminal", "*", "to all"), "disk says no");
  ASSERT_EQ(message_count(), 1u);
  // Exactly the stored copy's read is answered at once; the other waits on.
  auto stored = rows_for("ann/night").empty() ? &alpha : &night;
  auto other = stored == &night ? &alpha : &night;
  ASSERT_EQ(stored->wait_for(zn::test::kHangGuard), std::future_status::ready);
  auto got = stored->get();
  ASSERT_EQ(got.messages.size(), 1u);
  EXPECT_EQ(got.messages[0]["body"], "to all");
  EXPECT_TRUE(other->get().messages.empty());
}

}  // namespace
}  // namespace zn::test
