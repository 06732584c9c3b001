// The history a ledger carries: what each edit signs into it, its start on the founder's machine, its
// union in a merge, its JSON and its limits. Membership still comes from the ledger's own records.

#include "team/carried.hpp"

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "team/edit.hpp"
#include "team/held.hpp"
#include "team/members.hpp"
#include "team/merge.hpp"
#include "team/sign.hpp"

namespace zn::team {
namespace {

using namespace testing;

const crypto::SigningKey ann = machine_key(1), bob = machine_key(2), carol = machine_key(3), dave = machine_key(4),
                         eve = machine_key(5);

// A team made as `init` makes one: the founder's own admission starts the history, the name follows.
TeamState made(const crypto::SigningKey& founder = ann) {
  TeamState t;
  t.id = std::string(kTeamId);
  t.founder = founder.public_key();
  t.meta = sign_meta(Meta{"crew", std::nullopt, 1000}, founder, t.id);
  put_member(t, founder, founder.public_key(), "ann", "desk", true);
  record_edit(t, founder, RecordKind::kMeta, founder.public_key(), {}, signed_json(t.meta));
  return t;
}

std::set<RecordId> ids(const TeamState& t) {
  std::set<RecordId> out;
  for (const auto& r : t.history) out.insert(record_id(t.id, r));
  return out;
}

// The records `after` holds that `before` did not, parents before children.
std::vector<HistoryRecord> added(const TeamState& before, const TeamState& after) {
  const auto old = ids(before);
  const History h = history_of(after);
  std::vector<HistoryRecord> out;
  for (const auto& id : h.closure(h.heads()))
    if (!old.contains(id)) out.push_back(*h.find(id));
  return out;
}

// A history record of a name, signed by `by` on `parents`, as a peer could hand one over.
HistoryRecord meta_record(const TeamState& t, const crypto::SigningKey& by, std::vector<RecordId> parents,
                          std::string body) {
  return sign_history_record(
      HistoryRecord{RecordKind::kMeta, {}, by.public_key(), std::move(parents), 5, {}, std::move(body), {}}, by, t.id);
}

TEST(CarriedHistory, AMadeTeamStartsWithTheFoundersAdmissionThenItsName) {
  const TeamState t = made();
  const History h = history_of(t);
  ASSERT_EQ(h.size(), 2u);
  ASSERT_EQ(t.history.size(), 2u);
  const auto recs = added(TeamState{}, t);
  EXPECT_EQ(recs[0].kind, RecordKind::kAdmit);
  EXPECT_EQ(recs[0].target, ann.public_key());
  EXPECT_TRUE(recs[0].parents.empty());
  EXPECT_EQ(recs[0].body, signed_json(t.admissions.at(key_hex(ann.public_key()))));
  EXPECT_EQ(recs[1].kind, RecordKind::kMeta);
  EXPECT_EQ(recs[1].parents, std::vector<RecordId>{record_id(t.id, recs[0])});
  EXPECT_TRUE(h.outcome().active(ann.public_key()));
  EXPECT_EQ(h.outcome().meta, record_id(t.id, recs[1]));
}

// Each edit leaves its records, the first naming the heads held before, each next one the one before.
TEST(CarriedHistory, EachEditSignsItsRecordsNamingTheHeadsItHeld) {
  struct Case {
    const char* name;
    std::function<void(TeamState&)> edit;
    std::vector<RecordKind> kinds;
    std::function<std::string(const TeamState&)> body;  // of the last record
    EndpointId target;
  };
  const std::string hash = invite_hash("secret");
  const auto member_of = [](const crypto::SigningKey& k) {
    return [&k](const TeamState& t) { return signed_json(t.members.at(key_hex(k.public_key()))); };
  };
  const std::vector<Case> cases = {
      {"admission", [](TeamState& t) { put_member(t, ann, carol.public_key(), "cat", "box", true); },
       {RecordKind::kAdmit}, member_of(carol), carol.public_key()},
      {"removal", [](TeamState& t) { remove_member(t, ann, bob.public_key(), "bob", "box"); }, {RecordKind::kRemove},
       member_of(bob), bob.public_key()},
      {"leave", [](TeamState& t) { leave(t, bob, "bob", "box"); }, {RecordKind::kLeave}, member_of(bob),
       bob.public_key()},
      {"relay", [](TeamState& t) { set_meta_relay(t, bob, "https://relay.example.com/"); }, {RecordKind::kMeta},
       [](const TeamState& t) { return signed_json(t.meta); }, bob.public_key()},
      {"link", [](TeamState& t) { rotate_link(t, ann); },
       {RecordKind::kInvite, RecordKind::kInvite, RecordKind::kLink},
       [](const TeamState& t) { return signed_json(*t.link); }, ann.public_key()},
      {"invite made",
       [&](TeamState& t) { put_invite(t, bob, Invite{hash, 5'000'000'000'000, "bob", std::nullopt, 1, false}); },
       {RecordKind::kInvite}, [&](const TeamState& t) { return signed_json(t.invites.at(hash)); }, bob.public_key()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TeamState t = made();
    put_member(t, ann, bob.public_key(), "bob", "box", true);
    rotate_link(t, ann);
    const TeamState before = t;
    const auto heads = history_of(before).heads();
    c.edit(t);
    const auto recs = added(before, t);
    ASSERT_EQ(recs.size(), c.kinds.size());
    std::vector<RecordId> parents = heads;
    for (std::size_t i = 0; i < recs.size(); ++i) {
      EXPECT_EQ(recs[i].kind, c.kinds[i]);
      EXPECT_EQ(recs[i].parents, parents);
      EXPECT_TRUE(verify_history_record(recs[i], t.id));
      parents = {record_id(t.id, recs[i])};
    }
    EXPECT_EQ(recs.back().target, c.target);
    EXPECT_EQ(recs.back().body, c.body(t));
    EXPECT_EQ(history_of(t).heads(), parents);
    // Kept in the order of ids.
    EXPECT_TRUE(std::is_sorted(t.history.begin(), t.history.end(), [&](const auto& a, const auto& b) {
      return record_id(t.id, a) < record_id(t.id, b);
    }));
  }
  // An invite used: the record names the invite's hash and carries it re-signed.
  TeamState t = made();
  put_invite(t, ann, Invite{hash, 5'000'000'000'000, std::nullopt, std::nullopt, 1, false});
  const TeamState before = t;
  Invite used = t.invites.at(hash).body;
  used.used_by = bob.public_key();
  used.ts = 2;
  put_invite(t, ann, used);
  const auto recs = added(before, t);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].kind, RecordKind::kInvite);
  EXPECT_EQ(recs[0].subject, hash);
  EXPECT_EQ(history_of(t).outcome().invites.at(hash), record_id(t.id, recs[0]));
}

// Records made at once by more machines than a record may name as parents: an edit first gathers the heads
// by acknowledgements, so its record still has each of them in its past; where the history has no room
// for those and the record, the edit stands in the ledger without them.
TEST(CarriedHistory, AnEditOverMoreHeadsThanARecordNamesGathersThemFirst) {
  struct Case {
    std::size_t heads;
    std::size_t added;  // records the edit adds: acknowledgements, then its own
  };
  const std::size_t room_for_sixteen_acks_and_one = kMaxHistoryRecords - 2 - 17;
  for (const Case& c : std::vector<Case>{{kMaxRecordParents, 1},
                                         {kMaxRecordParents + 1, 2},  // one of 256, the last head named as it is
                                         {kMaxRecordParents + 2, 3},
                                         {600, 4},
                                         {room_for_sixteen_acks_and_one, 17},
                                         {room_for_sixteen_acks_and_one + 1, 0}}) {
    SCOPED_TRACE(c.heads);
    TeamState t = made();
    const RecordId name = history_of(t).heads().front();
    for (std::size_t i = 0; i < c.heads; ++i)
      t.history.push_back(sign_history_record(
          HistoryRecord{RecordKind::kAck, ann.public_key(), {}, {name}, 5, {}, std::to_string(i), {}}, ann, t.id));
    sort_history(t.id, t.history);
    const TeamState before = t;
    ASSERT_EQ(history_of(before).heads().size(), c.heads);
    put_member(t, ann, carol.public_key(), "cat", "box", true);
    EXPECT_TRUE(t.members.contains(key_hex(carol.public_key())));
    ASSERT_EQ(t.history.size(), before.history.size() + c.added);
    if (c.added == 0) continue;
    const History h = history_of(t);
    EXPECT_EQ(h.size(), t.history.size()) << "every record is taken";
    ASSERT_EQ(h.heads().size(), 1u);
    const HistoryRecord* admission = h.find(h.heads().front());
    EXPECT_EQ(admission->kind, RecordKind::kAdmit);
    EXPECT_EQ(admission->target, carol.public_key());
    EXPECT_TRUE(h.outcome().active(carol.public_key()));
    EXPECT_TRUE(std::is_sorted(t.history.begin(), t.history.end(), [&](const auto& a, const auto& b) {
      return record_id(t.id, a) < record_id(t.id, b);
    }));
  }
}

// A ledger written before the history: a machine other than the founder's signs nothing into it, and
// the founder's machine, while active, starts it with each machine Standing counts active.
TEST(CarriedHistory, TheFoundersMachineStartsTheHistoryOfAnOlderLedger) {
  TeamState old = founded(ann, "ann");
  admit(old, ann, bob, "bob");
  admit(old, bob, carol, "cat");
  admit(old, ann, dave, "dan");
  old.members[key_hex(dave.public_key())] = member_record(ann, dave, "dan", "box", false, 2000);  // removed

  TeamState at_bob = old;
  put_member(at_bob, bob, eve.public_key(), "eve", "box", true);
  set_meta_relay(at_bob, bob, "https://relay.example.com/");
  EXPECT_TRUE(at_bob.history.empty());
  EXPECT_FALSE(start_history(at_bob, bob));
  EXPECT_TRUE(at_bob.history.empty());

  TeamState at_ann = old;
  ASSERT_TRUE(start_history(at_ann, ann));
  EXPECT_FALSE(start_history(at_ann, ann));  // once
  const auto recs = added(TeamState{}, at_ann);
  ASSERT_EQ(recs.size(), 3u);  // ann, then bob and carol; dave is out
  EXPECT_TRUE(recs[0].parents.empty());
  std::set<EndpointId> admitted;
  for (std::size_t i = 0; i < recs.size(); ++i) {
    EXPECT_EQ(recs[i].kind, RecordKind::kAdmit);
    EXPECT_EQ(recs[i].by, ann.public_key());
    EXPECT_EQ(recs[i].body, signed_json(old.admissions.at(key_hex(recs[i].target))));
    if (i > 0) EXPECT_EQ(recs[i].parents, std::vector<RecordId>{record_id(old.id, recs[i - 1])});
    admitted.insert(recs[i].target);
  }
  EXPECT_EQ(admitted, (std::set<EndpointId>{ann.public_key(), bob.public_key(), carol.public_key()}));
  const auto outcome = history_of(at_ann).outcome();
  EXPECT_EQ(outcome.members.size(), 3u);
  // The rest of the ledger is as it was.
  TeamState without = at_ann;
  without.history.clear();
  EXPECT_EQ(without, old);

  // A founder that left starts nothing.
  TeamState gone = old;
  gone.members[key_hex(ann.public_key())] = member_record(ann, ann, "ann", "desk", false, 3000);
  ASSERT_FALSE(Standing(gone).active(ann.public_key()));
  EXPECT_FALSE(start_history(gone, ann));

  // bob adopts it by a merge, and from then on signs its edits into it.
  ASSERT_TRUE(merge_state(at_bob, at_ann));
  EXPECT_EQ(ids(at_bob), ids(at_ann));
  const TeamState adopted = at_bob;
  set_meta_relay(at_bob, bob, "https://other.example.com/");
  const auto mine = added(adopted, at_bob);
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].parents, history_of(adopted).heads());
}

// Two machines edit apart, then take each other's copy: byte for byte the same ledger either way, and
// through a third machine in either order.
TEST(CarriedHistory, CopiesEditedApartMergeToTheSameBytesWhateverTheOrder) {
  TeamState base = made();
  put_member(base, ann, bob.public_key(), "bob", "box", true);
  rotate_link(base, ann);
  TeamState a = base, b = base, c = base;
  put_member(a, ann, carol.public_key(), "cat", "box", true);
  set_meta_relay(a, ann, "https://relay.example.com/");
  put_member(b, bob, dave.public_key(), "dan", "box", true);
  rotate_link(b, bob);
  ASSERT_NE(ids(a), ids(b));

  TeamState ab = a, ba = b;
  ASSERT_TRUE(merge_state(ab, b));
  ASSERT_TRUE(merge_state(ba, a));
  EXPECT_EQ(team_state_json(ab), team_state_json(ba));
  std::set<RecordId> both = ids(a);
  both.merge(ids(b));
  EXPECT_EQ(ids(ab), both);
  EXPECT_EQ(history_of(ab).size(), both.size());
  EXPECT_EQ(history_of(ab).heads().size(), 2u);

  TeamState c1 = c, c2 = c;
  merge_state(c1, a);
  merge_state(c1, b);
  merge_state(c2, b);
  merge_state(c2, a);
  EXPECT_EQ(team_state_json(c1), team_state_json(c2));
  EXPECT_EQ(team_state_json(c1), team_state_json(ab));
  // A second merge of the same copy changes nothing.
  EXPECT_FALSE(merge_state(ab, b));
  EXPECT_FALSE(merge_state(ab, a));
}

// An edit of the held ledger's copy reads the heads off the engine held and hashes only what it adds:
// over two heads, for each of several records, it signs what an edit hashing every record signs. An
// engine holding a record the ledger lacks is not the ledger's, and is not read.
TEST(CarriedHistory, AnEditOnTheHeldEngineSignsWhatOneHashingEveryRecordSigns) {
  TeamState base = made();
  put_member(base, ann, bob.public_key(), "bob", "box", true);
  TeamState a = base, b = base;
  put_member(a, ann, carol.public_key(), "cat", "box", true);
  put_member(b, bob, dave.public_key(), "dan", "box", true);
  ASSERT_TRUE(merge_state(a, b));
  ASSERT_EQ(history_of(a).heads().size(), 2u);
  TeamState ahead = a;
  put_member(ahead, ann, machine_key(6).public_key(), "fay", "box", true);
  const HeldLedger held(a), other(ahead);
  Context clock;
  clock.now_ms = [] { return std::int64_t{2'000'000'000'000}; };
  const auto edit = [](TeamState& t, const Context& ctx) {
    remove_member(t, ann, bob.public_key(), "bob", "box", ctx);
    set_meta_relay(t, ann, "https://relay.example.com/", ctx);
    put_member(t, ann, eve.public_key(), "eve", "box", true, ctx);
  };
  TeamState hashed = a;
  edit(hashed, clock);
  ASSERT_EQ(hashed.history.size(), a.history.size() + 3);
  for (const HeldLedger* engine : {&held, &other}) {
    SCOPED_TRACE(engine == &held ? "the held engine" : "an engine ahead of the ledger");
    TeamState on_engine = a;
    Context ctx = engine->edit_context();
    ctx.now_ms = clock.now_ms;
    edit(on_engine, ctx);
    EXPECT_EQ(on_engine.history, hashed.history);
  }
  const History h = history_of(hashed);
  EXPECT_EQ(h.size(), hashed.history.size());
  EXPECT_EQ(h.heads().size(), 1u);
}

// ann and bob move the relay at once. bob was let in by a clock running ahead, so his move is stamped
// after his admission, later than ann's though his own clock is behind hers: the ledger keeps his, and
// the history, stamped as the ledger records it carries, chooses his too.
TEST(CarriedHistory, ConcurrentRelayMovesGoWhereTheLedgersStampsTakeThem) {
  const auto at = [](std::int64_t ms) {
    Context c;
    c.now_ms = [ms] { return ms; };
    return c;
  };
  TeamState base = made();
  put_member(base, ann, bob.public_key(), "bob", "box", true, at(3000));
  TeamState a = base, b = base;
  set_meta_relay(a, ann, "https://ann.example/", at(2500));
  set_meta_relay(b, bob, "https://bob.example/", at(2000));
  ASSERT_GT(b.meta.body.ts, a.meta.body.ts);
  for (const bool ann_first : {true, false}) {
    TeamState merged = ann_first ? a : b;
    ASSERT_TRUE(merge_state(merged, ann_first ? b : a));
    EXPECT_EQ(merged.meta, b.meta);
    const History h = history_of(merged);
    ASSERT_TRUE(h.outcome().meta);
    EXPECT_EQ(h.find(*h.outcome().meta)->body, signed_json(merged.meta));
  }
}

// A copy that differs only by its history still merges: the union is taken, the rest is untouched.
TEST(CarriedHistory, ACopyAheadOnlyInHistoryIsMerged) {
  TeamState ours = made();
  TeamState theirs = ours;
  record_edit(theirs, ann, RecordKind::kAck, ann.public_key(), {}, {});
  ASSERT_TRUE(merge_state(ours, theirs));
  EXPECT_EQ(ours, theirs);
}

// What a merge takes of a history: only records whose whole past is held or comes along; a bad
// signature never; a record by a key never let in, as data (the history's pass finds it invalid).
TEST(CarriedHistory, AMergeTakesARecordOnlyWithItsPastAndAsSignedData) {
  const TeamState base = made();
  const auto heads = history_of(base).heads();
  const HistoryRecord parent = meta_record(base, ann, heads, "parent");
  const HistoryRecord child = meta_record(base, ann, {record_id(base.id, parent)}, "child");
  HistoryRecord forged = meta_record(base, ann, heads, "forged");
  forged.body = "changed";  // the signature no longer holds
  const HistoryRecord stranger = meta_record(base, eve, heads, "stranger");

  struct Case {
    const char* name;
    std::vector<HistoryRecord> offered;
    std::vector<HistoryRecord> kept;
  };
  const std::vector<Case> cases = {
      {"child without its parent", {child}, {}},
      {"child with its parent", {child, parent}, {parent, child}},
      {"bad signature", {forged}, {}},
      {"a key never let in", {stranger}, {stranger}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TeamState ours = base, theirs = base;
    theirs.history.insert(theirs.history.end(), c.offered.begin(), c.offered.end());
    merge_state(ours, theirs);
    std::set<RecordId> want = ids(base);
    for (const auto& r : c.kept) want.insert(record_id(base.id, r));
    EXPECT_EQ(ids(ours), want);
  }
  TeamState ours = base, theirs = base;
  theirs.history.push_back(stranger);
  merge_state(ours, theirs);
  const History h = history_of(ours);
  EXPECT_FALSE(h.valid(record_id(base.id, stranger)));
  EXPECT_EQ(h.outcome().meta, history_of(base).outcome().meta);
}

TEST(CarriedHistory, TheJsonRoundTripsAndAnOlderLedgerReadsAsBefore) {
  TeamState t = made();
  put_member(t, ann, bob.public_key(), "bob", "box", true);
  rotate_link(t, ann);
  const std::string text = team_state_json(t);
  EXPECT_NE(text.find(",\"history\":[{\"kind\":\""), std::string::npos);
  EXPECT_EQ(team_state_from_json(text), t);
  // Read out of order, kept by id: the same bytes again.
  TeamState shuffled = t;
  std::reverse(shuffled.history.begin(), shuffled.history.end());
  EXPECT_EQ(team_state_json(team_state_from_json(team_state_json(shuffled))), text);
  // A ledger without a history writes no key for it.
  TeamState old = founded(ann);
  EXPECT_EQ(team_state_json(old).find("history"), std::string::npos);
  // The reader passes over a key it does not know: how a peer of an earlier version reads `history`.
  std::string later = team_state_json(old);
  later.insert(later.size() - 1, R"(,"later":[{"kind":"x","parents":[[]]}])");
  EXPECT_EQ(team_state_from_json(later), old);
}

std::string ledger_with(const std::vector<HistoryRecord>& history) {
  TeamState t = founded(ann);
  std::string text = team_state_json(t);
  std::string list = ",\"history\":[";
  for (std::size_t i = 0; i < history.size(); ++i) {
    if (i) list += ",";
    serialize_history_record(history[i], list);
  }
  list += "]";
  text.insert(text.size() - 1, list);
  return text;
}

HistoryRecord raw(std::size_t parents, std::size_t subject, std::size_t body, int n = 0) {
  HistoryRecord r{RecordKind::kAck, ann.public_key(), ann.public_key(), {}, n, std::string(subject, 's'),
                  std::string(body, 'b'), std::string(128, '0')};
  for (std::size_t i = 0; i < parents; ++i) {
    RecordId id{};
    id[0] = static_cast<std::uint8_t>(i);
    id[1] = static_cast<std::uint8_t>(i >> 8);
    r.parents.push_back(id);
  }
  std::sort(r.parents.begin(), r.parents.end());
  return r;
}

// Each limit of the reader, at it and one past it; past one, the ledger is refused whole.
TEST(CarriedHistory, TheReaderHoldsEachLimit) {
  struct Case {
    const char* name;
    std::vector<HistoryRecord> history;
    std::string refusal;  // empty: read
  };
  std::vector<HistoryRecord> many, too_many;
  for (std::size_t i = 0; i < kMaxHistoryRecords; ++i) many.push_back(raw(0, 0, 0, static_cast<int>(i)));
  too_many = many;
  too_many.push_back(raw(0, 0, 0, -1));
  const std::vector<Case> cases = {
      {"records at the limit", many, ""},
      {"records past it", too_many, "ledger too large: more than 4096 entries in history"},
      {"parents at the limit", {raw(kMaxRecordParents, 0, 0)}, ""},
      {"parents past it", {raw(kMaxRecordParents + 1, 0, 0)}, "ledger too large: more than 256 entries in parents"},
      {"subject at the limit", {raw(0, kMaxRecordText, 0)}, ""},
      {"subject past it", {raw(0, kMaxRecordText + 1, 0)}, "ledger too large: more than 1024 bytes in subject"},
      {"body at the limit", {raw(0, 0, kMaxRecordText)}, ""},
      {"body past it", {raw(0, 0, kMaxRecordText + 1)}, "ledger too large: more than 1024 bytes in body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = ledger_with(c.history);
    if (c.refusal.empty()) {
      EXPECT_EQ(team_state_from_json(text).history.size(), c.history.size());
    } else {
      try {
        team_state_from_json(text);
        ADD_FAILURE() << "read";
      } catch (const Error& e) {
        EXPECT_NE(e.message().find(c.refusal), std::string::npos) << e.message();
      }
    }
  }
  // Ill-formed records are refused as any record of the ledger is.
  for (const std::string bad : {R"({"kind":"seal"})", R"({"kind":"ack","by":"00"})"}) {
    std::string text = team_state_json(founded(ann));
    text.insert(text.size() - 1, ",\"history\":[" + bad + "]");
    EXPECT_THROW(team_state_from_json(text), Error) << bad;
  }
}

// Two copies each within the limit whose union is not: each keeps its own history, and the rest of the
// ledger still merges (a refused merge would stop the team's removals for good).
TEST(CarriedHistory, AHistoryUnionPastTheLimitKeepsOursAndTheRestMerges) {
  TeamState base = made();
  const auto heads = history_of(base).heads();
  TeamState a = base, b = base;
  const std::size_t each = kMaxHistoryRecords / 2 + 2;
  for (std::size_t i = 0; i < each; ++i) {
    for (auto [t, tag] : {std::pair{&a, "a"}, std::pair{&b, "b"}}) {
      HistoryRecord r{RecordKind::kAck, {}, ann.public_key(), heads, 0, {}, std::string(tag) + std::to_string(i), {}};
      t->history.push_back(sign_history_record(std::move(r), ann, base.id));
    }
  }
  sort_history(a.id, a.history);
  sort_history(b.id, b.history);
  const std::vector<HistoryRecord> held = a.history;
  set_meta_relay(b, ann, "https://relay.example/");
  // Alike on the engine a held ledger keeps: the union is built whole, and not taken.
  const auto engine = engine_of(a);
  ASSERT_EQ(engine->size(), a.history.size());
  Context ctx;
  ctx.held_history = engine.get();
  TeamState on_held = a;
  ASSERT_NO_THROW(merge_state(on_held, b, ctx));
  ASSERT_NO_THROW(merge_state(a, b));
  EXPECT_EQ(a.meta, b.meta) << "the rest of the ledger merged";
  EXPECT_EQ(a.history, held);
  EXPECT_EQ(on_held, a);
}

// A merge on the engine a held ledger keeps judges only what ours lacks: it must take exactly what a
// merge that builds the union anew takes, and the engine built on the held one must decide as one built
// from nothing. Each case is one kind of copy a peer sends.
TEST(CarriedHistory, AMergeOnTheHeldEngineTakesWhatOneBuiltAnewTakes) {
  TeamState base = made();
  put_member(base, ann, bob.public_key(), "bob", "box", true);
  const auto heads = history_of(base).heads();
  const HistoryRecord parent = meta_record(base, ann, heads, "parent");
  const HistoryRecord child = meta_record(base, ann, {record_id(base.id, parent)}, "child");
  HistoryRecord forged = meta_record(base, bob, heads, "forged");
  forged.body = "changed";

  TeamState edited_apart = base;
  put_member(edited_apart, bob, dave.public_key(), "dan", "box", true);
  rotate_link(edited_apart, bob);
  TeamState ours_ahead = base;
  put_member(ours_ahead, ann, carol.public_key(), "cat", "box", true);
  TeamState resigned = base;  // a record ours holds, under a signature that does not hold
  resigned.history.back().sig[0] = static_cast<char>(resigned.history.back().sig[0] ^ 1);
  TeamState unrelated = base;  // for an engine that is not ours'
  put_member(unrelated, bob, eve.public_key(), "eve", "box", true);

  struct Case {
    const char* name;
    TeamState ours;
    std::vector<HistoryRecord> offered;  // beside what `theirs` holds of its own
    TeamState theirs;
  };
  const std::vector<Case> cases = {
      {"edited apart", ours_ahead, {}, edited_apart},
      {"an older copy of ours", ours_ahead, {}, base},
      {"a child without its parent", base, {child}, base},
      {"a child with its parent", base, {child, parent}, base},
      {"a bad signature beside a good record", base, {forged, parent}, base},
      {"a key never let in", base, {meta_record(base, eve, heads, "stranger")}, base},
      {"a record ours holds, signed otherwise", base, {}, resigned},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TeamState theirs = c.theirs;
    theirs.history.insert(theirs.history.end(), c.offered.begin(), c.offered.end());
    TeamState anew = c.ours;
    const bool changed = merge_state(anew, theirs);
    // Ours' engine, and one that is not (a caller's slip: it must be told apart, not trusted).
    for (const auto& held : {engine_of(c.ours), engine_of(unrelated)}) {
      TeamState on_held = c.ours;
      std::shared_ptr<const History> united;
      Context ctx;
      ctx.held_history = held.get();
      ctx.united_history = &united;
      EXPECT_EQ(merge_state(on_held, theirs, ctx), changed);
      EXPECT_EQ(team_state_json(on_held), team_state_json(anew));
      const History from_nothing = history_of(on_held);
      for (const auto& built_on : {engine_of(on_held, held), engine_of(on_held, united)}) {
        if (!built_on) continue;  // no union made
        EXPECT_EQ(built_on->size(), from_nothing.size());
        EXPECT_EQ(built_on->outcome(), from_nothing.outcome());
      }
      if (united) EXPECT_EQ(engine_of(on_held, united), united) << "an engine that holds it all is kept";
    }
  }

  // An engine holding a record the ledger does not is not built on.
  TeamState other = base;
  put_member(other, ann, carol.public_key(), "cat", "box", true);
  const auto wrong = engine_of(other);
  EXPECT_EQ(engine_of(edited_apart, wrong)->size(), history_of(edited_apart).size());
  EXPECT_EQ(engine_of(edited_apart, wrong)->outcome(), history_of(edited_apart).outcome());

  // A held ledger that changes builds on its engine, and one of another team does not take it.
  HeldLedger held(base);
  held = ours_ahead;
  ASSERT_TRUE(held.history());
  EXPECT_EQ(held.history()->size(), ours_ahead.history.size());
  EXPECT_EQ(held.history()->outcome(), history_of(ours_ahead).outcome());
  const TeamState foreign = made(dave);  // another founder
  held = foreign;
  EXPECT_EQ(held.history()->size(), foreign.history.size());
}

}  // namespace
}  // namespace zn::team
