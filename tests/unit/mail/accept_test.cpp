// A teammate's machine sends a message here: the checks in their order, with their texts, and what
// is stored and answered.
#include <fmt/format.h>

#include "../team/fixture.hpp"
#include "crypto/ulid.hpp"
#include "store/sqlite.hpp"
#include "mail/mail.hpp"
#include "mail/peers.hpp"
#include "net/wire.hpp"
#include "teamops/merge.hpp"
#include "teamops/state.hpp"
#include "fixture.hpp"
#include "store/outbox.hpp"
#include "store/store.hpp"
#include "team/edit.hpp"
#include "team/sign.hpp"
#include "util/time.hpp"

namespace zn::test {

using namespace std::chrono_literals;
namespace tt = team::testing;
using Outcome = std::pair<std::string, std::string>;

class Accept : public Mail {
 protected:
  void SetUp() override {
    Mail::SetUp();
    use_config(config::Config{});
    add("cli:terminal", "terminal");
    add("claude-code:n", "night", "claude-code");
  }
  // Rebuilds the store around the same database with this configuration and a team of f (fay),
  // this machine (ann, box) and b (bob, b1).
  void use_config(config::Config cfg) {
    auto key = s->store->machine_key;
    auto ledger = tt::founded(f);
    tt::admit(ledger, f, key, "ann", "box");
    tt::admit(ledger, f, b, "bob", "b1");
    store::Guarded g = [&] {
      daemon::StateLock lock(*s);  // of the store being replaced: let go before it is
      return store::Guarded{std::move(s->store->guarded.db), team::HeldLedger(ledger), {}};
    }();
    s->store = std::make_shared<store::Store>("ann", "box", std::move(cfg), key, std::move(g), s->store->started_at);
  }
  store::Message message(std::string from = "bob/agent", std::string to = "ann/night", std::string body = "hi") {
    store::Message m;
    m.id = crypto::new_ulid();
    m.from = std::move(from);
    m.to = std::move(to);
    m.body = std::move(body);
    m.sent_at = util::now_ms();
    return m;
  }
  // (state, note), or "error: {text}".
  std::pair<std::string, std::string> accept(store::Message m, const crypto::SigningKey* from = nullptr) {
    try {
      const peer::Ack ack = mail::accept_from_peer(s, quic::EndpointId{(from ? *from : b).public_key()}, std::move(m));
      return {ack.state, ack.note};
    } catch (const Error& e) {
      return {e.code() == peer::kRefusedCode ? "error" : "uncoded error", e.short_form()};
    }
  }
  // A copy of the team ledger as the store holds it.
  team::TeamState stored_ledger() {
    daemon::StateLock lock(*s);
    return *s->store->guarded.team;
  }
  crypto::SigningKey f = tt::machine_key(1), b = tt::machine_key(3);
};

TEST_F(Accept, RefusalsComeInTheirOrderWithTheirTexts) {
  auto with = [&](auto change) {
    auto m = message();
    change(m);
    return m;
  };
  struct Case {
    store::Message m;
    std::string error;
  };
  std::string lower_id = crypto::new_ulid();
  for (auto& ch : lower_id) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const std::string malformed = "malformed message";
  const std::vector<Case> cases = {
      {with([&](store::Message& m) { m.id = lower_id; }), malformed},
      {with([](store::Message& m) { m.to = "ann/" + std::string(117, 'x'); }), malformed},
      {with([](store::Message& m) { m.to = "ann/a_b"; }), malformed},
      {with([](store::Message& m) { m.to = "ann/night@box"; }), malformed},
      {with([](store::Message& m) { m.body = ""; }), malformed},
      {with([](store::Message& m) { m.body = std::string(65'537, 'x'); }), malformed},
      {with([](store::Message& m) { m.from = "bob"; }),
       "update zephanor-network (with the Sorvel CLI, `sorvel update`): messages go between agent sessions now"},
      {with([](store::Message& m) { m.to = "ann"; }),
       "update zephanor-network (with the Sorvel CLI, `sorvel update`): messages go between agent sessions now"},
      {with([](store::Message& m) { m.from = "ann/agent"; }), "bob cannot send as ann/agent"},
      {with([](store::Message& m) {
         m.to = "ann";
         m.notify = true;
       }),
       "a pop-up without a session is only for your own user"},
      {with([](store::Message& m) { m.to = "bob/x"; }), "bob/x is not on this machine"},
  };
  for (const auto& c : cases) EXPECT_EQ(accept(c.m), Outcome("error", c.error)) << c.m.to;
  auto stranger = tt::machine_key(9);
  EXPECT_EQ(accept(message(), &stranger), Outcome("error", "not a team member"));
  EXPECT_EQ(accept(message("bob/agent", "ann/ghost")).second, "no session called ann/ghost on box");
  EXPECT_EQ(message_count(), 0u);
  // a body of exactly 64 KB is a message
  EXPECT_NE(accept(message("bob/agent", "ann/night", std::string(65'536, 'x'))).first, "error");
}

TEST_F(Accept, OptionalTextsAreCleanedAndATerminalSenderGetsItsMachine) {
  auto m = message("bob/terminal");
  m.from_agent = "Claude Code!";
  m.reply_to = std::string(50, 'r');
  m.from_repo = "é";
  auto out = accept(m);
  EXPECT_EQ(out.first, "queued") << out.second;
  daemon::StateLock lock(*s);
  auto st = s->store->guarded.db.connection.prepare("SELECT sender, sender_agent, reply_to, sender_repo FROM messages");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.text(0), "bob/terminal@b1");
  EXPECT_EQ(st.text(1), "ClaudeCode");
  EXPECT_EQ(st.text(2), std::string(40, 'r'));
  EXPECT_TRUE(st.is_null(3));
}

TEST_F(Accept, TheSixtyFirstMessageOfAMinuteFromOneMachineIsRetried) {
  for (int i = 0; i < 60; ++i) {
    auto out = accept(message("bob/terminal"));
    ASSERT_NE(out.first, "retry") << i;
  }
  const auto turned_away = message("bob/terminal");
  EXPECT_EQ(accept(turned_away), Outcome("retry", "queued: box is receiving a lot right now; retrying shortly"));
  advance(60s);
  EXPECT_EQ(accept(turned_away).first, "retry");  // exactly 60 s old stays
  advance(1ms);
  EXPECT_NE(accept(turned_away).first, "retry");
  // once every instant has expired, only the new one counts
  advance(61s);
  accept(message("bob/x", "ann/nobody"));  // refused at the session step, after the rate
  {
    util::MutexLock lock(s->mail.rates_mu);
    EXPECT_EQ(s->mail.mail_in.size(), 1u);
  }
  for (int i = 0; i < 59; ++i) ASSERT_NE(accept(message("bob/terminal")).first, "retry") << i;
  EXPECT_EQ(accept(message("bob/terminal")).first, "retry");
}

// A copy of a message already stored (a resend whose answer was lost) is answered as delivered before
// the pace and the order: it neither counts nor holds anything back, even while the pace is full.
TEST_F(Accept, ACopyOfAStoredMessageIsAnsweredFirstAndHoldsNothingBack) {
  const auto stored = message("bob/terminal");
  ASSERT_NE(accept(stored).first, "retry");
  for (int i = 0; i < 59; ++i) ASSERT_NE(accept(message("bob/terminal")).first, "retry") << i;
  EXPECT_EQ(accept(stored), Outcome("queued", "already delivered")) << "while the pace is full";
  advance(61s);
  EXPECT_NE(accept(message("bob/terminal")).first, "retry") << "nothing waits behind the copy";
}

// One machine's messages are stored in the order they were sent, whatever the order their resends come
// in: once one is turned away, those sent after it are turned away too until it is taken. Older ones,
// pop-ups, and files turned away for the quotas hold nothing back; one that does not come again for
// two minutes stops holding the others.
TEST_F(Accept, MessagesSentAfterOneTurnedAwayWaitUntilItIsTaken) {
  const std::int64_t t = util::now_ms();
  auto at = [&](std::int64_t sent_at) {
    auto m = message("bob/terminal");
    m.sent_at = sent_at;
    return m;
  };
  const Outcome behind("retry", "queued: box takes the messages sent before this one first; retrying shortly");
  for (int i = 0; i < 60; ++i) ASSERT_NE(accept(at(t)).first, "retry") << i;
  const auto m2 = at(t + 2), m3 = at(t + 3), m4 = at(t + 4), m1 = at(t + 1);
  EXPECT_EQ(accept(m2).second, "queued: box is receiving a lot right now; retrying shortly");
  EXPECT_EQ(accept(m3), behind);
  advance(61s);  // the rate window has room again
  EXPECT_EQ(accept(m4), behind);
  EXPECT_EQ(accept(m3), behind);
  EXPECT_NE(accept(m1).first, "retry") << "sent before the one turned away";
  EXPECT_NE(accept(m2).first, "retry");
  // m4 came before m3 and waits behind it: m3 goes first.
  EXPECT_EQ(accept(m4), behind);
  EXPECT_NE(accept(m3).first, "retry");
  EXPECT_NE(accept(m4).first, "retry");
  EXPECT_EQ(accept(m4), Outcome("queued", "already delivered"));

  // A pop-up for a person, and a message refused for good, keep nothing waiting.
  const auto m5 = at(t + 5), m6 = at(t + 6);
  advance(61s);
  for (int i = 0; i < 60; ++i) ASSERT_NE(accept(at(t + 10)).first, "retry") << i;
  ASSERT_EQ(accept(m5).first, "retry");
  advance(61s);
  auto popup = message("bob/terminal", "ann");
  popup.notify = true;
  popup.sent_at = t + 7;
  EXPECT_EQ(accept(popup), Outcome("error", "a pop-up without a session is only for your own user"));
  auto gone = m5;
  gone.to = "ann/nobody";
  EXPECT_EQ(accept(gone).first, "refused");
  EXPECT_NE(accept(m6).first, "retry");

  // One that does not come again holds the others back for two minutes only.
  const auto m7 = at(t + 7), m8 = at(t + 8);
  advance(61s);
  for (int i = 0; i < 60; ++i) ASSERT_NE(accept(at(t + 10)).first, "retry") << i;
  ASSERT_EQ(accept(m7).first, "retry");
  advance(120s);
  EXPECT_EQ(accept(m8), behind);
  advance(1ms);
  EXPECT_NE(accept(m8).first, "retry");
}

// A message turned away for itself again and again (a store with room for small messages only: here a
// trigger that refuses one) holds back the mail sent after it for the step-aside time only, counted from
// when it was first turned away: from then on the rest is taken, the log says so once, and the message
// itself is taken when it can be. A message held back behind another never steps aside on its own.
// Each try of a message that cannot be stored counts nothing for the loop guard: only its store does.
TEST_F(Accept, AMessageTurnedAwayForItselfForMinutesStepsAsideForTheMailSentAfterIt) {
  exec("CREATE TRIGGER stuck BEFORE INSERT ON messages WHEN NEW.body = 'stuck' BEGIN SELECT RAISE(ABORT, 'no room "
       "for it'); END");
  const std::int64_t t = util::now_ms();
  auto at = [&](std::int64_t sent_at, std::string body) {
    auto m = message("bob/agent", "ann/night", std::move(body));
    m.sent_at = sent_at;
    return m;
  };
  const auto stuck = at(t + 1, "stuck"), two = at(t + 2, "two"), three = at(t + 3, "three");
  const Outcome behind("retry", "queued: box takes the messages sent before this one first; retrying shortly");
  ASSERT_TRUE(accept(stuck).second.starts_with("queued: box can't store it right now ("));
  EXPECT_EQ(accept(two), behind);
  // Offered again within the lapse each time, it keeps its place for two minutes since it was first
  // turned away; "two", held back meanwhile, steps aside never.
  for (int i = 0; i < 11; ++i) {
    advance(10s);
    ASSERT_EQ(accept(stuck).first, "retry") << i;
  }
  EXPECT_EQ(accept(three), behind);
  advance(10s - 1ms);
  EXPECT_EQ(accept(two), behind);
  ::testing::internal::CaptureStderr();
  advance(1ms);
  EXPECT_NE(accept(two).first, "retry");
  EXPECT_EQ(accept(stuck).first, "retry");
  EXPECT_NE(accept(three).first, "retry");
  const std::string log = ::testing::internal::GetCapturedStderr();
  const std::string line = "message " + stuck.id + " from " + quic::EndpointId{b.public_key()}.hex().substr(0, 10) +
                           " steps aside: turned away again and again for 120 s";
  const auto first = log.find(line);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(" steps aside", first + line.size()), std::string::npos) << "said once: " << log;
  exec("DROP TRIGGER stuck");
  EXPECT_NE(accept(stuck).first, "retry");
  std::vector<std::string> ids;
  for (const auto& row : rows_for("ann/night")) ids.push_back(row.id);
  EXPECT_EQ(ids, (std::vector<std::string>{two.id, three.id, stuck.id}));
  // Three messages stored, one of them after fourteen tries: the guard counts three, and lets nine more pass.
  for (int i = 0; i < 9; ++i) ASSERT_NE(accept(message()).first, "refused") << i;
  EXPECT_EQ(accept(message()).second, std::string(mail::kLoopText));
}

TEST_F(Accept, TheHourlyFileQuotaTakesExactlyTwentyMegabytes) {
  const std::uint64_t mb20 = 20 * 1'048'576ull;
  daemon::StateLock lock(*s);
  auto& mail = s->mail;
  EXPECT_FALSE(mail::check_file_quota(mail, "bob", mb20 - 10, 0, 0, now));
  EXPECT_EQ(mail::check_file_quota(mail, "bob", 11, 0, 0, now), "it takes 20 MB of files an hour from bob at most");
  EXPECT_FALSE(mail::check_file_quota(mail, "bob", 10, 0, 0, now));
  EXPECT_EQ(mail::check_file_quota(mail, "ann", 1, 100 * 1'048'576ull, 0, now),
            "it keeps 100 MB of teammates' files at most and has that many now; it takes these once some are read");
  EXPECT_EQ(mail::check_file_quota(mail, "ann", 1, 0, 25 * 1'048'576ull, now),
            "it keeps 25 MB of files from ann at most and has that many now; it takes these once some are read");
  advance(3601s);
  EXPECT_FALSE(mail::check_file_quota(mail, "carl", 1, 0, 0, now));
  EXPECT_EQ(mail.file_hours.size(), 1u);  // bob's expired batches took his entry with them
}

TEST_F(Accept, TheThirteenthMessageBetweenTwoAgentsIsALoop) {
  for (int i = 0; i < 12; ++i) ASSERT_NE(accept(message()).first, "refused") << i;
  auto out = accept(message());
  EXPECT_EQ(out.first, "refused");
  EXPECT_EQ(out.second,
            "refused: these two agents have exchanged a lot of messages in the last few minutes, which looks like a "
            "loop. Check with your user before continuing.");
}

TEST_F(Accept, PolicyHoldsOrRefusesAndTheSameIdTwiceIsAlreadyDelivered) {
  config::Config cfg;
  cfg.inbound.people["bob"] = config::InboundPolicy::hold;
  use_config(cfg);
  auto m = message();
  EXPECT_EQ(accept(m), Outcome("held", "held until ann approves it"));
  EXPECT_EQ(accept(m), Outcome("queued", "already delivered"));
  auto rows = rows_for("ann/night");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].held);
  cfg.inbound.people["bob"] = config::InboundPolicy::refuse;
  use_config(cfg);
  EXPECT_EQ(accept(message()), Outcome("refused", "ann doesn't accept messages from bob"));
}

// A message this machine cannot store now (a full disk, a store another process holds locked) is
// asked for again, never refused: the sender keeps it, and its next try is stored once.
TEST_F(Accept, AMessageThatCannotBeStoredNowIsRetriedAndStoredOnceWhenItCan) {
  const auto db_path = dir.path / "state" / "network.db";
  struct Fault {
    std::string name;
    std::function<std::function<void()>()> start;  // starts the fault, gives what ends it
  };
  const std::vector<Fault> faults = {
      {"full disk",
       [&] {
         exec("PRAGMA max_page_count = " + std::to_string([&] {
                daemon::StateLock lock(*s);
                auto st = s->store->guarded.db.connection.prepare("PRAGMA page_count");
                st.step();
                return st.integer(0);
              }()));
         return std::function<void()>([&] { exec("PRAGMA max_page_count = 1073741823"); });
       }},
      {"store locked by another process",
       [&] {
         exec("PRAGMA busy_timeout = 50");
         auto other = std::make_shared<store::Connection>(store::Connection::open(db_path.string()));
         other->exec("BEGIN EXCLUSIVE");
         return std::function<void()>([other] { other->exec("COMMIT"); });
       }},
  };
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.name);
    const std::size_t before = message_count();
    auto m = message("bob/agent", "ann/night", std::string(60000, 'x'));
    auto end = fault.start();
    const auto out = accept(m);
    EXPECT_EQ(out.first, "retry") << out.second;
    EXPECT_TRUE(out.second.starts_with("queued: box can't store it right now (")) << out.second;
    end();
    EXPECT_EQ(message_count(), before);
    EXPECT_NE(accept(m).first, "retry");
    EXPECT_EQ(accept(m), Outcome("queued", "already delivered"));
    EXPECT_EQ(message_count(), before + 1);
  }
}

TEST_F(Accept, GroupsComeOnlyFromTerminals) {
  auto m = message();
  m.via = "ann/*";
  EXPECT_EQ(accept(m), Outcome("refused", "refused: agents message one of ann's sessions, not a group"));
  m = message("bob/terminal");
  m.via = "ann/*";
  EXPECT_NE(accept(m).first, "refused");
}

TEST_F(Accept, AnApprovalThatDoesNotVerifyIsRemovedAndSaidSo) {
  auto m = message();
  team::Approval ap{m.id, "ann/night", "bob", true, "q", "r", "", 1};
  m.approval = team::Signed<team::Approval>{ap, f.public_key(), std::string(128, '0')};  // signed by another machine
  EXPECT_NE(accept(m).first, "error");
  daemon::StateLock lock(*s);
  auto st = s->store->guarded.db.connection.prepare("SELECT body, approval FROM messages");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.text(0), "hi\n\n(It came with an approval that didn't verify.)");
  EXPECT_TRUE(st.is_null(1));
}

TEST_F(Accept, SendTimesAtBothEndsOfTheRangeAreTaken) {
  for (std::int64_t at : {INT64_MIN, INT64_MAX}) {
    auto m = message("bob/agent", "ann/night");
    m.sent_at = at;
    m.notify = true;
    EXPECT_NE(accept(m).first, "error");
  }
}

TEST_F(Accept, AnAckDeletesOnlyTheRowOfTheMachineThatSentIt) {
  const quic::EndpointId to_b{b.public_key()}, to_f{f.public_key()};
  {
    daemon::StateLock lock(*s);
    store::outbox_put(s->store->guarded.db, "id1", to_b.hex(), "{}", 1);
  }
  teamops::ack_outbox(*s, "id1", to_f, true);  // f is a member too, but the message went to b
  {
    daemon::StateLock lock(*s);
    EXPECT_EQ(store::outbox_for(s->store->guarded.db, to_b.hex()).size(), 1u);
  }
  teamops::ack_outbox(*s, "id1", to_b, true);
  daemon::StateLock lock(*s);
  EXPECT_TRUE(store::outbox_for(s->store->guarded.db, to_b.hex()).empty());
}

// Mail not taken within a week goes unsent: a younger row stays, an older one goes, whichever
// machine it waits for, and the log says how many went.
TEST_F(Accept, MailQueuedOverAWeekIsDroppedAndTheLogSaysSo) {
  const quic::EndpointId to_b{b.public_key()}, to_f{f.public_key()};
  const std::int64_t week = 604'800'000;
  const std::int64_t now_ms = util::now_ms();
  {
    daemon::StateLock lock(*s);
    auto& db = s->store->guarded.db;
    store::outbox_put(db, "kept", to_b.hex(), store::serialize_message(message()), now_ms - week + 60'000);
    store::outbox_put(db, "old1", to_b.hex(), "{}", now_ms - week - 1);
    store::outbox_put(db, "old2", to_f.hex(), "{}", 1);
  }
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(teamops::outbox_for_peer(*s, to_b).size(), 1u);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("dropped 2 queued messages unsent: not taken within 7 days"), std::string::npos) << log;
  daemon::StateLock lock(*s);
  EXPECT_TRUE(store::outbox_for(s->store->guarded.db, to_f.hex()).empty());
}

TEST_F(Accept, AMergedLedgerThatCannotBeSavedLeavesTheLedgerAsItWas) {
  auto received = stored_ledger();
  tt::admit(received, f, tt::machine_key(7), "cid", "c1", 2000);
  exec("CREATE TRIGGER no_team BEFORE INSERT ON kv WHEN NEW.key = 'team' BEGIN SELECT RAISE(FAIL, 'disk full'); END");
  const auto before = stored_ledger();
  auto out = teamops::merge_state(*s, received);
  EXPECT_EQ(out.kind, peer::MergeOutcome::Kind::failed);
  EXPECT_NE(out.error.find("disk full"), std::string::npos) << out.error;
  EXPECT_EQ(stored_ledger(), before);
  exec("DROP TRIGGER no_team");
  out = teamops::merge_state(*s, received);
  EXPECT_EQ(out.kind, peer::MergeOutcome::Kind::changed);
  EXPECT_EQ(stored_ledger(), received);
}

// Whether a teammate's frames are taken follows the ledger held: each merge that lets a machine in or
// counts one out changes the answer at once, and a merge whose save fails changes nothing.
TEST_F(Accept, MembershipFollowsEveryLedgerPutInPlace) {
  const auto c = tt::machine_key(7);
  auto with_c = stored_ledger();
  tt::admit(with_c, f, c, "cid", "c1", 2000);
  auto without_b = with_c;
  without_b.members[team::key_hex(b.public_key())] = tt::member_record(f, b, "bob", "b1", false, 6000);
  auto member = [&](const crypto::SigningKey& k) { return teamops::is_member(*s, quic::EndpointId{k.public_key()}); };
  auto peers = [&] {
    std::set<std::string> out;
    for (const auto& e : teamops::peer_endpoints(*s)) out.insert(e.hex());
    return out;
  };
  const std::string bh = quic::EndpointId{b.public_key()}.hex(), ch = quic::EndpointId{c.public_key()}.hex(),
                    fh = quic::EndpointId{f.public_key()}.hex();
  struct Step {
    const char* what;
    const team::TeamState* merged;
    bool save_fails;
    bool b_in, c_in;
    std::set<std::string> peers;
  };
  const std::vector<Step> steps = {
      {"as stored", nullptr, false, true, false, {fh, bh}},
      {"cid let in, its save failing", &with_c, true, true, false, {fh, bh}},
      {"cid let in", &with_c, false, true, true, {fh, bh, ch}},
      {"bob removed", &without_b, false, false, true, {fh, ch}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.save_fails)
      exec("CREATE TRIGGER no_team BEFORE INSERT ON kv WHEN NEW.key = 'team' BEGIN SELECT RAISE(FAIL, 'disk full'); END");
    if (step.merged) teamops::merge_state(*s, *step.merged);
    if (step.save_fails) exec("DROP TRIGGER no_team");
    EXPECT_EQ(member(b), step.b_in);
    EXPECT_EQ(member(c), step.c_in);
    EXPECT_TRUE(member(f));
    EXPECT_EQ(peers(), step.peers);
  }
}

// Bob made the team link; when this machine learns that he left, it replaces the link with one of its
// own, which the merged ledger carries out to the others.
TEST_F(Accept, LearningThatTheLinksMakerLeftReplacesTheLink) {
  auto ledger = stored_ledger();
  team::rotate_link(ledger, b);
  ASSERT_EQ(teamops::merge_state(*s, ledger).kind, peer::MergeOutcome::Kind::changed);
  ASSERT_EQ(stored_ledger().link->by, b.public_key());
  auto received = ledger;
  received.members[team::key_hex(b.public_key())] = tt::member_record(b, b, "bob", "b1", false, 5000);
  const auto out = teamops::merge_state(*s, received);
  ASSERT_EQ(out.kind, peer::MergeOutcome::Kind::changed);
  const auto held = stored_ledger();
  EXPECT_EQ(held.link->by, s->store->machine_key.public_key());
  EXPECT_TRUE(team::link_works(held));
  EXPECT_EQ(out.merged, held);
  EXPECT_FALSE(team::link_works(received));
}

// When this machine learns that bob left, it witnesses his leave with its own key, listing the records
// of his it holds, and the merged ledger carries the witness out; a ledger that held his leave before
// (from a machine that did not witness it) is witnessed at the next merge, even one that brings nothing.
TEST_F(Accept, LearningThatAMachineLeftWitnessesItsLeave) {
  auto received = stored_ledger();
  team::leave(received, b, "bob", "b1");
  const auto& exit = received.members.at(team::key_hex(b.public_key()));
  const std::string key = team::witness_key(exit.sig, s->store->machine_key.public_key());
  const auto out = teamops::merge_state(*s, received);
  ASSERT_EQ(out.kind, peer::MergeOutcome::Kind::changed);
  const auto held = stored_ledger();
  ASSERT_TRUE(held.witnesses.contains(key));
  const auto& w = held.witnesses.at(key);
  EXPECT_EQ(w.by, s->store->machine_key.public_key());
  EXPECT_TRUE(team::verify_witness(w, held.id));
  EXPECT_NE(std::find(w.body.held.begin(), w.body.held.end(), exit.sig), w.body.held.end());
  EXPECT_EQ(out.merged, held);
  EXPECT_EQ(teamops::merge_state(*s, received).kind, peer::MergeOutcome::Kind::unchanged);
  // Held already, unwitnessed: the next merge, with nothing new, witnesses it.
  auto unwitnessed = held;
  unwitnessed.witnesses.clear();
  {
    daemon::StateLock lock(*s);
    s->store->guarded.team = unwitnessed;
  }
  EXPECT_EQ(teamops::merge_state(*s, unwitnessed).kind, peer::MergeOutcome::Kind::changed);
  EXPECT_EQ(stored_ledger().witnesses.at(key), w);
}

// The peer protocol has a record of its own with the stored message's members: every member goes over
// and back unchanged, and the frame holds the very text of the outbox row, text that is not UTF-8
// included (both write it with replacement characters).
TEST(PeerForm, AMessageGoesToThePeerRecordAndBackAndItsFrameHoldsTheOutboxRow) {
  const auto key = tt::machine_key(1);
  store::Message m;
  m.id = "01HZX5Q7Y8ABCDEFGHJKMNPQRS";
  m.from = "fay/desk-1@desk";
  m.from_agent = "claude";
  m.from_repo = "app";
  m.to = "bob/laptop-1";
  m.via = "bob";
  m.reply_to = "01HZX5Q7Y8ABCDEFGHJKMNPQRR";
  m.body = "tab\tbell\x07 \xc3\xa9 \"quoted\"";
  m.wake = true;
  m.notify = true;
  m.sent_at = -5;
  m.approval = team::sign_approval(team::Approval{m.id, "bob/laptop-1", "fay", true, "q?", "r\n", "n", 9}, key, "crew");
  m.files = {{"a.md", "# a\n", std::nullopt}, {"b.txt", "", "/tmp/b.txt"}};
  const net::Msg wire = mail::to_peer_msg(m);
  EXPECT_EQ(mail::from_peer_msg(wire), m);
  EXPECT_EQ(net::read_wire(net::serialize_wire(net::Wire{net::wire::MsgFrame{wire}})), (net::Wire{net::wire::MsgFrame{wire}}));
  for (const std::string& body : {m.body, std::string("not \xff UTF-8 \xc3")}) {
    m.body = body;
    EXPECT_EQ(net::serialize_wire(net::Wire{net::wire::MsgFrame{mail::to_peer_msg(m)}}),
              R"({"t":"msg","msg":)" + store::serialize_message(m) + "}")
        << body;
  }
}

}  // namespace zn::test
