// The history: taking records only with their past, its limits, and the membership outcomes that broke
// under stamps alone, each as a fixed case that fails with the rule that decides it taken out.

#include <algorithm>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "history_fixture.hpp"

namespace zn::team {
namespace {

using namespace testing;

const crypto::SigningKey ann = machine_key(1), bob = machine_key(2), carol = machine_key(3), dave = machine_key(4),
                         eve = machine_key(5), frank = machine_key(6);

HistoryRecord signed_record(const crypto::SigningKey& by, RecordKind kind, Heads parents, std::string body = "x") {
  return sign_history_record(HistoryRecord{kind, {}, {}, std::move(parents), 0, {}, std::move(body), {}}, by, kTeamId);
}

HistoryRecord genesis() {
  return sign_history_record(HistoryRecord{RecordKind::kAdmit, {}, ann.public_key(), {}, 0, {}, "ann", {}}, ann,
                             kTeamId);
}

TEST(History, TakesARecordOnlyWithItsPastAndNamesWhatIsMissing) {
  History h(std::string(kTeamId), ann.public_key());
  const HistoryRecord g = genesis();
  const RecordId gid = record_id(kTeamId, g);
  const HistoryRecord a = signed_record(ann, RecordKind::kAck, {gid});
  const HistoryRecord b = signed_record(ann, RecordKind::kAck, {record_id(kTeamId, a)});
  // Child first, parent missing: nothing is taken, and the parent is named.
  auto taken = h.add(std::vector<HistoryRecord>{b});
  EXPECT_EQ(taken.added, 0u);
  EXPECT_EQ(taken.waiting, 1u);
  ASSERT_EQ(taken.missing, std::vector<RecordId>{record_id(kTeamId, a)});
  // The rest in any order: a set union.
  taken = h.add(std::vector<HistoryRecord>{b, a, g, a});
  EXPECT_EQ(taken.added, 3u);
  EXPECT_TRUE(taken.missing.empty());
  EXPECT_EQ(h.heads(), std::vector<RecordId>{record_id(kTeamId, b)});
  EXPECT_EQ(h.add(std::vector<HistoryRecord>{g, b}).added, 0u);
  EXPECT_TRUE(h.outcome().active(ann.public_key()));
}

TEST(History, RefusesABadSignatureAndUnsortedParents) {
  History h(std::string(kTeamId), ann.public_key());
  const HistoryRecord g = genesis();
  ASSERT_EQ(h.add(std::vector<HistoryRecord>{g}).added, 1u);
  HistoryRecord forged = signed_record(bob, RecordKind::kAck, {record_id(kTeamId, g)});
  forged.by = ann.public_key();  // claims another signer
  HistoryRecord x = signed_record(ann, RecordKind::kAck, {record_id(kTeamId, g)}, "one");
  HistoryRecord y = signed_record(ann, RecordKind::kAck, {record_id(kTeamId, g)}, "two");
  ASSERT_EQ(h.add(std::vector<HistoryRecord>{x, y}).added, 2u);
  Heads backwards{record_id(kTeamId, x), record_id(kTeamId, y)};
  std::sort(backwards.rbegin(), backwards.rend());
  HistoryRecord unsorted{RecordKind::kAck, {}, {}, backwards, 0, {}, {}, {}};
  unsorted.by = ann.public_key();
  unsorted.sig = crypto::hex(ann.sign(crypto::bytes_of(history_signing_bytes(kTeamId, unsorted))));
  const auto taken = h.add(std::vector<HistoryRecord>{forged, unsorted});
  EXPECT_EQ(taken.refused, 2u);
  EXPECT_EQ(h.size(), 3u);
}

TEST(History, LimitsOfParentsAndText) {
  History h(std::string(kTeamId), ann.public_key());
  const HistoryRecord g = genesis();
  const RecordId gid = record_id(kTeamId, g);
  std::vector<HistoryRecord> acks;
  for (std::size_t i = 0; i <= kMaxRecordParents; ++i)
    acks.push_back(signed_record(ann, RecordKind::kAck, {gid}, std::to_string(i)));
  acks.push_back(g);
  ASSERT_EQ(h.add(acks).added, kMaxRecordParents + 2);
  Heads all = h.heads();
  ASSERT_EQ(all.size(), kMaxRecordParents + 1);
  const HistoryRecord over = signed_record(ann, RecordKind::kAck, all);
  all.pop_back();
  const HistoryRecord at = signed_record(ann, RecordKind::kAck, all);
  const HistoryRecord text_at = signed_record(ann, RecordKind::kMeta, {gid}, std::string(kMaxRecordText, 'n'));
  const HistoryRecord text_over = signed_record(ann, RecordKind::kMeta, {gid}, std::string(kMaxRecordText + 1, 'n'));
  const auto taken = h.add(std::vector<HistoryRecord>{over, at, text_at, text_over});
  EXPECT_EQ(taken.added, 2u);
  EXPECT_EQ(taken.refused, 2u);
  EXPECT_TRUE(h.holds(record_id(kTeamId, at)));
  EXPECT_TRUE(h.holds(record_id(kTeamId, text_at)));
}

TEST(History, HoldsUpToItsLimitOfRecords) {
  History h(std::string(kTeamId), ann.public_key());
  const HistoryRecord g = genesis();
  std::vector<HistoryRecord> recs{g};
  for (std::size_t i = 1; i <= kMaxHistoryRecords; ++i)
    recs.push_back(signed_record(ann, RecordKind::kAck, {record_id(kTeamId, g)}, std::to_string(i)));
  const auto taken = h.add(recs);
  EXPECT_EQ(taken.added, kMaxHistoryRecords);
  EXPECT_EQ(taken.refused, 1u);
  EXPECT_EQ(h.size(), kMaxHistoryRecords);
  EXPECT_TRUE(h.outcome().active(ann.public_key()));
}

// A key that is out floods exits up to the history's limit: removals of every member, again and again on
// a chain of its own acknowledgements from before its exit, and a member builds on them. The members are
// those of its first round alone (its counter-removal takes its remover out with it, as the bound says;
// the rest adds nothing), and a pass looks only at pairs of exits where one can cut the other (every pair
// of the flood took seconds a pass here).
TEST(History, AFloodOfExitsAtTheLimitChangesNothingItsFirstRoundDoesNot) {
  std::vector<HistoryRecord> honest{genesis()};
  auto next = [&](const crypto::SigningKey& by, RecordKind kind, const crypto::SigningKey* who) {
    HistoryRecord rec{kind, {}, who ? who->public_key() : EndpointId{}, {record_id(kTeamId, honest.back())}, 0, {}, "x", {}};
    honest.push_back(sign_history_record(std::move(rec), by, kTeamId));
  };
  for (const auto* k : {&bob, &carol, &dave, &eve}) next(ann, RecordKind::kAdmit, k);
  const RecordId before_exit = record_id(kTeamId, honest.back());
  next(bob, RecordKind::kRemove, &eve);
  next(carol, RecordKind::kAck, nullptr);

  std::vector<HistoryRecord> flood;
  RecordId tip = before_exit;
  const std::vector<const crypto::SigningKey*> targets{&bob, &carol, &dave};
  while (honest.size() + flood.size() + targets.size() + 2 <= kMaxHistoryRecords) {
    flood.push_back(sign_history_record(HistoryRecord{RecordKind::kAck, {}, {}, {tip}, 0, {}, "f", {}}, eve, kTeamId));
    tip = record_id(kTeamId, flood.back());
    for (const auto* k : targets)
      flood.push_back(
          sign_history_record(HistoryRecord{RecordKind::kRemove, {}, k->public_key(), {tip}, 0, {}, "f", {}}, eve, kTeamId));
  }
  const std::size_t round = targets.size() + 1;
  std::set<RecordId> extra;
  for (std::size_t i = round; i < flood.size(); ++i) extra.insert(record_id(kTeamId, flood[i]));

  History first(std::string(kTeamId), ann.public_key());
  ASSERT_EQ(first.add(honest).added, honest.size());
  ASSERT_EQ(first.add(std::span(flood).first(round)).added, round);
  const HistoryOutcome one_round = first.outcome();
  ASSERT_FALSE(one_round.active(eve.public_key()));
  ASSERT_TRUE(one_round.active(carol.public_key()));

  History h(std::string(kTeamId), ann.public_key());
  ASSERT_EQ(h.add(honest).added, honest.size());
  ASSERT_EQ(h.add(flood).added, flood.size());
  // dave names what it holds, as many heads as a record may: the team's own and the flood's.
  Heads heads{record_id(kTeamId, honest.back())};
  for (const auto& id : h.heads())
    if (heads.size() < kMaxRecordParents && id != heads.front()) heads.push_back(id);
  const HistoryRecord built = signed_record(dave, RecordKind::kAck, heads);
  ASSERT_EQ(h.add(std::vector<HistoryRecord>{built}).added, 1u);
  ASSERT_EQ(h.size(), kMaxHistoryRecords);

  const HistoryOutcome with = h.outcome();
  EXPECT_EQ(with.members, one_round.members);
  EXPECT_EQ(with.meta, one_round.meta);
  EXPECT_EQ(with.tiebreaks, 0u);
  // As if the key had signed nothing past its first round, dave's record still taking part.
  EXPECT_EQ(h.outcome_at(h.heads(), &extra).members, one_round.members);
  EXPECT_TRUE(h.valid(record_id(kTeamId, built)));
}

// A chain of admissions as long as a history may hold, each machine letting in the next: a pin that asks
// each of them whether the other exit cuts its way in walks the whole chain, and does so without a call
// per link (no stack to run out of at the limit).
TEST(History, AChainOfAdmissionsAtTheLimitIsWeighedForAPin) {
  Pool p(ann);
  RecordId tip = p.admit(ann, carol, {p.admit(ann, bob, {p.admit(ann, ann, {})})});
  std::vector<crypto::SigningKey> chain{ann};
  while (chain.size() + 8 < kMaxHistoryRecords) {
    chain.push_back(machine_key(1000 + static_cast<int>(chain.size())));
    tip = p.admit(chain[chain.size() - 2], chain.back(), {tip});
  }
  const RecordId carol_out = p.remove(bob, carol, {tip});
  const Heads all = p.unite({p.ack(ann, {carol_out})}, {p.remove(chain.back(), bob, {tip})});
  const auto o = p.history().outcome_at(all);
  EXPECT_FALSE(o.active(bob.public_key()));
  EXPECT_TRUE(o.active(carol.public_key()));
  EXPECT_TRUE(o.active(chain.back().public_key()));
}

// ---- Membership outcomes as fixed cases: each returns what went wrong, or nothing.

struct Team {
  Pool pool;
  RecordId start;  // ann founds, lets in bob, carol, dave
  explicit Team(HistoryRules rules) : pool(ann, rules) {
    const RecordId g = pool.admit(ann, ann, {});
    const RecordId m = pool.sign(ann, RecordKind::kMeta, {}, {g}, "crew");
    const RecordId b = pool.admit(ann, bob, {m});
    const RecordId c = pool.admit(ann, carol, {b});
    start = pool.admit(ann, dave, {c});
  }
};

std::string members(const Pool& pool, const Heads& heads) {
  std::string out;
  const auto o = pool.history().outcome_at(heads);
  for (const auto& [who, name] : {std::pair{ann.public_key(), "ann"}, {bob.public_key(), "bob"},
                                  {carol.public_key(), "carol"}, {dave.public_key(), "dave"},
                                  {eve.public_key(), "eve"}, {frank.public_key(), "frank"}})
    if (o.active(who)) out += std::string(out.empty() ? "" : " ") + name;
  return out;
}

// Three machines remove one another while apart; their removals reach ann in three orders. Every order
// ends alike, with all three out (a removal and its counter-removal cannot be told from a forgery), and
// none of them forgets its team while any still lists it.
std::string removals_in_a_cycle(HistoryRules rules) {
  Team t(rules);
  Pool& p = t.pool;
  const RecordId bc = p.remove(bob, carol, {t.start}), cd = p.remove(carol, dave, {t.start}),
                 db = p.remove(dave, bob, {t.start});
  std::vector<std::vector<RecordId>> orders{{bc, cd, db}, {cd, db, bc}, {db, cd, bc}};
  std::set<std::string> ends;
  for (const auto& order : orders) {
    Heads at_ann{t.start};
    std::map<const crypto::SigningKey*, Heads> view{{&bob, {bc}}, {&carol, {cd}}, {&dave, {db}}};
    for (RecordId r : order) {
      at_ann = p.unite(at_ann, {r});
      for (auto& [who, heads] : view) {
        heads = p.unite(heads, at_ann);  // each takes ann's copy as it grows
        if (p.history().may_forget_at(who->public_key(), heads) && (p.active(at_ann, *who)))
          return "a machine ann still lists forgets its team";
      }
    }
    ends.insert(members(p, at_ann));
  }
  if (ends.size() != 1) return "the orders end differently";
  if (*ends.begin() != "ann") return "ends with " + *ends.begin() + ", not ann alone";
  return {};
}

// bob, removed by carol, hands dave (who has not heard) its removal of dave made with old parents: dave
// keeps its team, and is a member again once carol's removal of bob reaches it. Where ann built on the
// forged removal before she heard (the bound: a removal a third member built on stands), dave is out, but
// never forgets its team, as the key that put it out is out itself.
std::string a_key_that_is_out_removes_a_member_that_missed_its_exit(HistoryRules rules) {
  Team t(rules);
  Pool& p = t.pool;
  const RecordId out = p.remove(carol, bob, {t.start});
  const RecordId forged = p.remove(bob, dave, {t.start});
  const Heads at_dave{p.ack(bob, {forged})};
  if (p.history().may_forget_at(dave.public_key(), at_dave)) return "dave forgets on bob's word";
  const Heads held = p.unite(at_dave, {out});
  if (!p.active(held, dave)) return "dave is out once carol's removal of bob is held";
  if (p.active(held, bob)) return "bob is back";
  const RecordId ann_acks = p.ack(ann, at_dave);
  Heads all{p.ack(carol, p.unite({ann_acks}, {out}))};
  all = {p.ack(ann, all)};
  if (p.history().may_forget_at(dave.public_key(), all)) return "dave forgets where bob put it out";
  return {};
}

// bob leaves while dave is off; bob then hands dave an admission of eve made with parents from before its
// leave, and a second leave on top. dave acknowledges it. Once the first leave is held, eve is nowhere a
// member.
std::string a_departed_key_admits_an_outsider(HistoryRules rules) {
  Team t(rules);
  Pool& p = t.pool;
  const RecordId left = p.leave(bob, {t.start});
  const RecordId eve_in = p.admit(bob, eve, {t.start});
  const RecordId again = p.leave(bob, {eve_in});
  Heads at_dave = p.unite({t.start}, {again});
  at_dave = {p.ack(dave, at_dave)};
  const Heads all = p.unite(at_dave, {left});
  const Heads ann_acks{p.ack(ann, all)};
  for (const Heads& h : {all, ann_acks})
    if (p.active(h, eve)) return "eve is a member: " + members(p, h);
  return {};
}

// A machine let in after bob's leave builds on bob's admission of eve made with parents from before it:
// eve is not a member for that.
std::string a_member_let_in_after_a_leave_vouches_for_it(HistoryRules rules) {
  Team t(rules);
  Pool& p = t.pool;
  const RecordId left = p.leave(bob, {t.start});
  const RecordId frank_in = p.admit(carol, frank, {left});
  const RecordId eve_in = p.admit(bob, eve, {t.start});
  const RecordId helps = p.ack(frank, {frank_in, eve_in});
  const Heads all{p.ack(ann, {helps})};
  if (!p.active(all, frank)) return "frank is not a member";
  if (p.active(all, eve)) return "eve is a member: " + members(p, all);
  return {};
}

// carol removes bob, then dave, and ann builds on dave's removal. bob, out, signs a removal of carol with
// parents from before its exit: the two removals of each other count whole, but dave's removal, which a
// third member built on, stands; bob cannot bring back a machine the team has moved past.
std::string an_out_key_counters_its_remover_after_a_member_built_on_its_removals(HistoryRules rules) {
  Team t(rules);
  Pool& p = t.pool;
  const RecordId out = p.remove(carol, bob, {t.start});
  const RecordId dave_out = p.remove(carol, dave, {out});
  const RecordId built = p.ack(ann, {dave_out});
  const RecordId counter = p.remove(bob, carol, {t.start});
  const Heads all{p.ack(ann, {built, counter})};
  if (p.active(all, bob)) return "bob is back: " + members(p, all);
  if (p.active(all, dave)) return "dave is back: " + members(p, all);
  return {};
}

// carol removes bob, then ann, the founder; dave builds on ann's removal. ann, not having heard, removes
// dave, and bob, out, removes carol on parents from before its exit. ann stays out: dave built on her
// removal before any of that, and her removal of dave, made apart from it, is cut by it.
std::string the_founder_removed_removes_the_member_that_built_on_it(HistoryRules rules) {
  Team t(rules);
  Pool& p = t.pool;
  const RecordId out = p.remove(carol, bob, {t.start});
  const RecordId ann_out = p.remove(carol, ann, {out});
  const RecordId built = p.ack(dave, {ann_out});
  const RecordId ann_removes_dave = p.remove(ann, dave, {t.start});
  const RecordId counter = p.remove(bob, carol, {t.start});
  const Heads all = p.unite({built}, {ann_removes_dave, counter});
  if (p.active(all, ann)) return "ann is back: " + members(p, all);
  if (!p.active(all, dave)) return "dave is out: " + members(p, all);
  return {};
}

// A machine bob let in (carol) removes bob, and bob, out, removes carol back and lets eve in, who removes
// dave. ann, not having heard, removes bob too; dave removes ann, and carol ann, each apart. Whether eve
// counts turns on exits that cut one another; it is decided by how they cut, never by their ids, which a
// key can grind: eve is out.
std::string a_puppet_in_exits_that_cut_one_another(HistoryRules rules) {
  Pool p(ann, rules);
  const RecordId g = p.admit(ann, ann, {});
  const RecordId m = p.sign(ann, RecordKind::kMeta, {}, {g}, "crew");
  const RecordId b = p.admit(ann, bob, {m});
  const RecordId c = p.admit(bob, carol, {b});
  const RecordId start = p.admit(ann, dave, {c});
  const RecordId out = p.remove(carol, bob, {start});
  const RecordId counter = p.remove(bob, carol, {start});
  const RecordId puppet = p.admit(bob, eve, {counter});
  const RecordId by_puppet = p.remove(eve, dave, {puppet});
  const RecordId ann_removes_bob = p.remove(ann, bob, {start});
  const RecordId dave_removes_ann = p.remove(dave, ann, {start});
  const RecordId carol_removes_ann = p.remove(carol, ann, {p.admit(carol, frank, {out})});
  const Heads all = p.unite({by_puppet, ann_removes_bob}, {dave_removes_ann, carol_removes_ann});
  if (p.active(all, eve)) return "eve is in: " + members(p, all);
  if (p.history().outcome_at(all).tiebreaks != 0) return "decided by id";
  return {};
}

// carol removes bob and lets it in again, and bob signs under that admission; ann removed carol meanwhile,
// which undoes both of carol's records, so bob is a member by its first admission again. What bob signed
// stands: it was a member when it signed, by the one admission or the other.
std::string a_record_signed_under_a_readmission_that_is_undone(HistoryRules rules) {
  Team t(rules);
  Pool& p = t.pool;
  const RecordId out = p.remove(carol, bob, {t.start});
  const RecordId back = p.admit(carol, bob, {out});
  const RecordId signed_by_bob = p.sign(bob, RecordKind::kMeta, {}, {back}, "bob's crew");
  const RecordId ann_removes_carol = p.remove(ann, carol, {t.start});
  const Heads all{p.ack(dave, {signed_by_bob, ann_removes_carol})};
  const HistoryOutcome o = p.history().outcome_at(all);
  if (!p.active(all, bob)) return "bob is out: " + members(p, all);
  if (!std::binary_search(o.counted.begin(), o.counted.end(), signed_by_bob)) return "bob's record is set aside";
  if (o.meta != signed_by_bob) return "the name bob gave does not count";
  return {};
}

// The founder has left. bob and carol remove each other while apart; carol's removal of bob has not left
// her machine yet. bob then removes dave. dave, holding bob's records, must not forget its team: once
// carol's counter-removal is held, the two put each other out and bob's removal of dave, which nobody else
// built on, no longer counts.
std::string a_counter_removal_not_yet_sent(HistoryRules rules) {
  Team t(rules);
  Pool& p = t.pool;
  const RecordId ann_left = p.leave(ann, {t.start});
  const RecordId bob_removes_carol = p.remove(bob, carol, {ann_left});
  const RecordId carol_removes_bob = p.remove(carol, bob, {ann_left});
  const Heads at_dave{p.remove(bob, dave, {bob_removes_carol})};
  if (p.active(at_dave, dave)) return "dave is a member before carol's counter-removal is held";
  const Heads all = p.unite(at_dave, {carol_removes_bob});
  if (!p.active(all, dave)) return "dave is out once the counter-removal is held: " + members(p, all);
  if (p.history().may_forget_at(dave.public_key(), at_dave)) return "dave forgets before carol's counter-removal";
  return {};
}

// bob, removed by carol and let in again by her, lets eve in; ann removed carol meanwhile, which undoes
// carol's records made apart from it, so bob is a member by its first admission and eve's admission counts
// by it. eve leaves and forgets its team on that leave, so the leave must put it out, though the way its
// admission was signed under (bob's readmission) is undone.
std::string a_leave_under_an_admission_that_is_undone(HistoryRules rules) {
  Team t(rules);
  Pool& p = t.pool;
  const RecordId out = p.remove(carol, bob, {t.start});
  const RecordId back = p.admit(carol, bob, {out});
  const RecordId eve_in = p.admit(bob, eve, {back});
  const RecordId left = p.leave(eve, {eve_in});
  const RecordId ann_removes_carol = p.remove(ann, carol, {t.start});
  if (!p.history().may_forget_at(eve.public_key(), {left})) return "eve does not forget after its own leave";
  const Heads all{p.ack(ann, {left, ann_removes_carol})};
  if (!p.active(all, bob)) return "bob is out: " + members(p, all);
  if (p.active(all, eve)) return "eve forgot its team and is a member: " + members(p, all);
  return {};
}

// bob removes dave, and ann and carol build on it; bob then leaves on a branch from before that removal,
// which its leave cuts. The removal stands: each member built on it before it held the leave.
std::string a_leave_on_a_branch_from_before_a_removal_its_key_made(HistoryRules rules) {
  Team t(rules);
  Pool& p = t.pool;
  const RecordId dave_out = p.remove(bob, dave, {t.start});
  const RecordId built = p.ack(carol, {p.ack(ann, {dave_out})});
  const RecordId left = p.leave(bob, {t.start});
  const Heads all{p.ack(ann, {built, left})};
  if (p.active(all, dave)) return "dave is back: " + members(p, all);
  if (p.active(all, bob)) return "bob is in: " + members(p, all);
  return {};
}

// carol removes dave, then bob, then ann, who holds all three and signs her last words. dave, out, signs a
// removal of carol on parents from before its exit: the two put each other out, but carol's removal of bob
// stands, as ann built on it before she held dave's forgery; her last words are a record she signed like
// any other.
std::string last_words_close_the_window_on_a_removal_before(HistoryRules rules) {
  Team t(rules);
  Pool& p = t.pool;
  const RecordId out = p.remove(carol, dave, {t.start});
  const RecordId bob_out = p.remove(carol, bob, {out});
  const RecordId ann_out = p.remove(carol, ann, {bob_out});
  const RecordId last_words = p.ack(ann, {ann_out});
  const RecordId counter = p.remove(dave, carol, {t.start});
  const Heads all = p.unite({last_words}, {counter});
  if (p.active(all, bob)) return "bob is back: " + members(p, all);
  if (p.active(all, carol) || p.active(all, dave)) return "carol or dave is in: " + members(p, all);
  return {};
}

// bob removes dave. dave lets eve in on parents from before that, and ann, not having heard, holds it and
// passes it to bob, who then removes ann; carol builds on that removal, dave's last words name its own,
// and ann signs hers and may forget. dave's removal of bob, on parents from before its exit, must not bring
// ann back: eve, whose admission never counted where bob removed ann, is not asked to build on it.
std::string a_puppet_never_in_the_team_of_a_removal(HistoryRules rules) {
  Team t(rules);
  Pool& p = t.pool;
  const RecordId out = p.remove(bob, dave, {t.start});
  const RecordId puppet_held = p.ack(dave, {p.admit(dave, eve, {t.start})});
  const RecordId ann_out = p.remove(bob, ann, p.unite({out}, {puppet_held}));
  const RecordId built = p.ack(carol, {ann_out});
  const RecordId dave_last = p.ack(dave, p.unite({out}, {puppet_held}));
  const Heads at_ann{p.ack(ann, p.unite({built}, {dave_last}))};
  if (!p.history().may_forget_at(ann.public_key(), at_ann)) return {};  // nothing forgotten: nothing to undo
  const Heads all = p.unite(at_ann, {p.remove(dave, bob, {t.start})});
  if (p.active(all, ann)) return "ann forgot her team and is back: " + members(p, all);
  return {};
}

// ann removes dave and carol removes bob. eve, let in by dave on parents from before its exit, removes
// carol, and dave builds on that removal: dave's word that it built on it before its own removal pins
// nothing, so eve's removal, whose way in ann's removal of dave cuts, does not undo carol's removal of bob.
std::string the_key_an_exit_puts_out_vouches_against_it(HistoryRules rules) {
  Team t(rules);
  Pool& p = t.pool;
  const RecordId out = p.remove(ann, dave, {t.start});
  const RecordId bob_out = p.remove(carol, bob, {t.start});
  const RecordId by_puppet = p.remove(eve, carol, {p.admit(dave, eve, {t.start})});
  const Heads all = p.unite({out, bob_out}, {p.ack(dave, {by_puppet})});
  if (p.active(all, bob)) return "bob is back: " + members(p, all);
  return {};
}

// ann lets in dave, then bob, and removes dave; dave, out, removes bob on parents from before its exit, and
// a key never let in, or a puppet dave lets in on that forgery, signs on it. Nobody of the team built on the
// forgery: bob stays.
std::string a_key_that_is_out_pins_its_forgery_by_a_key_never_in(HistoryRules rules) {
  for (bool puppet : {false, true}) {
    Pool p(ann, rules);
    const RecordId b = p.admit(ann, bob, {p.admit(ann, dave, {p.admit(ann, ann, {})})});
    const RecordId out = p.remove(ann, dave, {b});
    const RecordId forged = p.remove(dave, bob, {b});
    const RecordId sock = p.ack(eve, {puppet ? p.admit(dave, eve, {forged}) : forged});
    const Heads all = p.unite({out}, {sock});
    if (!p.active(all, bob) || p.active(all, dave))
      return std::string(puppet ? "by a puppet" : "by a key never let in") + ": " + members(p, all);
  }
  return {};
}

// bob removes dave, then ann, then carol; ann, not having heard, removed carol too. carol's last words
// name both removals of her: they count as her building on bob's removal of ann, which was made before
// one of them, so dave's removal of bob on parents from before its exit does not bring ann back.
std::string last_words_after_two_removals_one_made_apart(HistoryRules rules) {
  Team t(rules);
  Pool& p = t.pool;
  const RecordId out = p.remove(bob, dave, {t.start});
  const RecordId ann_out = p.remove(bob, ann, {out});
  const RecordId carol_out = p.remove(bob, carol, {ann_out});
  const RecordId apart = p.remove(ann, carol, {t.start});
  const RecordId last_words = p.ack(carol, p.unite({carol_out}, {apart}));
  const Heads all = p.unite({last_words}, {p.remove(dave, bob, {t.start})});
  if (p.active(all, ann)) return "ann is back: " + members(p, all);
  return {};
}

// dave leaves, and only ann holds it. On parents without it, dave lets eve in and, once bob has left,
// removes ann; eve removes carol on that, and ann, holding the leave, removes carol too. eve is in only
// where dave's leave does not stand, so her building on the forged removal pins nothing: ann stays, and
// carol, who may forget, is out. The same where a puppet eve lets in (frank) builds on it instead.
std::string a_puppet_in_only_where_the_other_exit_does_not_stand(HistoryRules rules) {
  for (bool chain : {false, true}) {
    Team t(rules);
    Pool& p = t.pool;
    const RecordId left = p.leave(dave, {t.start});
    RecordId in = p.admit(dave, eve, {t.start});
    if (chain) in = p.admit(eve, frank, {in});
    const RecordId forged = p.remove(dave, ann, p.unite({p.leave(bob, {t.start})}, {in}));
    const RecordId by_puppet = p.remove(chain ? frank : eve, carol, {forged});
    const Heads all = p.unite({by_puppet}, {p.remove(ann, carol, p.unite({left}, {forged}))});
    if (!p.active(all, ann) || p.active(all, carol))
      return std::string(chain ? "frank" : "eve") + " pins it: " + members(p, all);
  }
  return {};
}

// dave leaves; ann, holding the leave, removes bob, while bob removes carol not having heard. dave, on
// parents without its leave, acknowledges bob's removal of carol: it cannot have built on it before ann
// removed bob, whose removal names its leave, so carol's removal stays cut, and carol removes ann.
std::string a_departed_key_builds_on_a_removal_apart_from_its_leave(HistoryRules rules) {
  Team t(rules);
  Pool& p = t.pool;
  const RecordId bob_out = p.remove(ann, bob, {p.leave(dave, {t.start})});
  const RecordId carol_out = p.remove(bob, carol, {t.start});
  const RecordId ann_out = p.remove(carol, ann, p.unite({carol_out}, {bob_out}));
  const Heads all = p.unite({ann_out}, {p.ack(dave, {carol_out})});
  if (!p.active(all, carol) || p.active(all, ann)) return "dave's word keeps carol out: " + members(p, all);
  return {};
}

// ann removes dave, then bob; dave's counter-removal of ann (a ring: both count) undoes ann's removal of
// bob, so bob's removal of carol, made apart, counts. bob builds on the counter-removal and carol signs
// her last words on it: she is out only where it stands. dave's leave, on a branch from before, does not
// undo the counter-removal then, and carol, who may forget, stays out.
std::string last_words_of_a_machine_out_only_where_a_removal_stands(HistoryRules rules) {
  Team t(rules);
  Pool& p = t.pool;
  const RecordId bob_out = p.remove(ann, bob, {p.remove(ann, dave, {t.start})});
  const Heads view = p.unite(p.unite({bob_out}, {p.remove(dave, ann, {t.start})}), {p.remove(bob, carol, {t.start})});
  const Heads acked = p.unite({p.ack(bob, view)}, {p.ack(carol, view)});
  if (p.active(acked, carol) || !p.active(acked, bob)) return "not as built: " + members(p, acked);
  const Heads all = p.unite(acked, {p.leave(dave, {t.start})});
  if (p.active(all, carol)) return "carol is back: " + members(p, all);
  return {};
}

// bob removes dave, then ann, lets her in again and removes carol; carol, not having heard, removes ann.
// dave's counter-removal of bob (a ring: both count) undoes what bob did after, so carol's removal puts
// ann out. ann signs her last words on it and carol builds on it: ann is out whether or not it stands,
// so her word counts though it cuts bob's removal of her. dave's leave, on a branch from before, does not
// undo the counter-removal: ann, who may forget, stays out, and bob too.
std::string last_words_of_a_machine_out_either_way(HistoryRules rules) {
  Team t(rules);
  Pool& p = t.pool;
  const RecordId bob_in_again = p.admit(bob, ann, {p.remove(bob, ann, {p.remove(bob, dave, {t.start})})});
  const Heads view = p.unite(p.unite({p.remove(bob, carol, {bob_in_again})}, {p.remove(carol, ann, {t.start})}),
                             {p.remove(dave, bob, {t.start})});
  const Heads at_ann{p.ack(ann, view)};
  const Heads acked = p.unite(at_ann, {p.ack(carol, view)});
  if (members(p, acked) != "carol") return "not as built: " + members(p, acked);
  const Heads all = p.unite(acked, {p.leave(dave, {t.start})});
  if (p.active(all, ann) || p.active(all, bob)) return "back: " + members(p, all);
  return {};
}

// bob removes dave, then ann; carol removes dave, then bob; dave, out, leaves on a branch from before and
// removes carol, and ann removes carol on that. bob, ann and carol removed one another in a ring: all
// out. dave's removal of ann on everything but ann's removal of carol names its own leave, which says
// nothing of who else is out: it is no last words, and ann does not come back.
std::string a_key_own_leave_is_no_word_of_another(HistoryRules rules) {
  Team t(rules);
  Pool& p = t.pool;
  const RecordId out = p.remove(bob, dave, {t.start});
  const RecordId ann_out = p.remove(bob, ann, {out});
  const RecordId carol_out_dave = p.remove(carol, dave, {t.start});
  const RecordId bob_out = p.remove(carol, bob, {carol_out_dave});
  const RecordId forged = p.ack(dave, {p.remove(dave, carol, p.unite(p.unite({out}, {carol_out_dave}), {p.leave(dave, {t.start})}))});
  const RecordId carol_out = p.remove(ann, carol, {forged});
  const RecordId word = p.remove(dave, ann, p.unite(p.unite({ann_out}, {forged}), {bob_out}));
  const Heads all = p.unite({carol_out}, {word});
  if (!members(p, all).empty()) return "back: " + members(p, all);
  return {};
}

// bob removes dave, then ann; ann, not having heard, removes carol, and carol, holding bob's removal of
// ann, removes bob. dave, out, signs on ann's removal of carol without bob's removal of ann: bob put it
// out before carol removed bob, so it is out whether or not ann's removal stands, and its word pins
// nothing. ann's removal of carol stays cut, and carol's removal of bob counts.
std::string an_out_key_out_either_way_builds_on_a_removal(HistoryRules rules) {
  Team t(rules);
  Pool& p = t.pool;
  const RecordId out = p.remove(bob, dave, {t.start});
  const RecordId ann_out = p.remove(bob, ann, {out});
  const RecordId carol_out = p.remove(ann, carol, {t.start});
  const RecordId dave_left = p.leave(dave, {out});
  const RecordId bob_out = p.remove(carol, bob, p.unite({ann_out}, {dave_left}));
  const Heads all = p.unite({bob_out}, {p.ack(dave, p.unite({carol_out}, {dave_left}))});
  if (p.active(all, bob) || !p.active(all, carol)) return "dave's word pins it: " + members(p, all);
  return {};
}

struct Case {
  const char* name;
  std::function<std::string(HistoryRules)> run;
  bool HistoryRules::*rule;  // the rule that decides it
};

TEST(HistoryOutcomes, EachHoldsAndFailsWithItsRuleTakenOut) {
  const std::vector<Case> cases{
      {"three removals in a cycle", removals_in_a_cycle, &HistoryRules::rings_count_whole},
      {"an out key's removal of a member that missed its exit", a_key_that_is_out_removes_a_member_that_missed_its_exit,
       &HistoryRules::settle_before_forget},
      {"an out key's removal of a member that missed its exit, once held",
       a_key_that_is_out_removes_a_member_that_missed_its_exit, &HistoryRules::exit_cuts},
      {"a departed key's backdated admission", a_departed_key_admits_an_outsider, &HistoryRules::exit_cuts},
      {"a member let in after a leave vouching for it", a_member_let_in_after_a_leave_vouches_for_it,
       &HistoryRules::exit_cuts},
      {"an out key's counter-removal after a member built on", an_out_key_counters_its_remover_after_a_member_built_on_its_removals,
       &HistoryRules::pinning},
      {"a record signed under a readmission that is undone", a_record_signed_under_a_readmission_that_is_undone,
       &HistoryRules::any_admission},
      {"a counter-removal not yet sent", a_counter_removal_not_yet_sent, &HistoryRules::settle_before_forget},
      {"the founder, removed, removes the member that built on it",
       the_founder_removed_removes_the_member_that_built_on_it, &HistoryRules::pinning},
      {"a puppet in exits that cut one another", a_puppet_in_exits_that_cut_one_another, &HistoryRules::doubt_cuts},
      {"a leave under an admission that is undone", a_leave_under_an_admission_that_is_undone,
       &HistoryRules::leave_stands},
      {"a leave on a branch from before a removal its key made",
       a_leave_on_a_branch_from_before_a_removal_its_key_made, &HistoryRules::pinning},
      {"last words close the window on a removal made before", last_words_close_the_window_on_a_removal_before,
       &HistoryRules::pinning},
      {"a puppet never in the team of a removal", a_puppet_never_in_the_team_of_a_removal, &HistoryRules::pinning},
      {"the key an exit puts out vouches against it", the_key_an_exit_puts_out_vouches_against_it,
       &HistoryRules::authority_chain},
      {"a key that is out pins its forgery by a key never in", a_key_that_is_out_pins_its_forgery_by_a_key_never_in,
       &HistoryRules::exit_cuts},
      {"last words after two removals, one made apart", last_words_after_two_removals_one_made_apart,
       &HistoryRules::pinning},
      {"a puppet in only where the other exit does not stand", a_puppet_in_only_where_the_other_exit_does_not_stand,
       &HistoryRules::exit_cuts},
      {"a departed key builds on a removal apart from its leave", a_departed_key_builds_on_a_removal_apart_from_its_leave,
       &HistoryRules::exit_cuts},
      {"last words of a machine out only where a removal stands", last_words_of_a_machine_out_only_where_a_removal_stands,
       &HistoryRules::pinning},
      {"last words of a machine out either way", last_words_of_a_machine_out_either_way, &HistoryRules::pinning},
      {"a key's own leave is no word of another", a_key_own_leave_is_no_word_of_another, &HistoryRules::rings_count_whole},
      {"an out key, out either way, builds on a removal", an_out_key_out_either_way_builds_on_a_removal,
       &HistoryRules::exit_cuts},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.run(HistoryRules{}), "") << c.name;
    HistoryRules without;
    without.*c.rule = false;
    EXPECT_NE(c.run(without), "") << c.name << ": holds with its rule taken out";
  }
}

// A machine removed and let in again acts as a member: its old exit does not cut what it signs after.
TEST(HistoryOutcomes, AMachineLetInAgainActsAsAMember) {
  for (bool readmission : {true, false}) {
    HistoryRules rules;
    rules.readmission = readmission;
    Team t(rules);
    Pool& p = t.pool;
    const RecordId out = p.remove(ann, bob, {t.start});
    const RecordId back = p.admit(carol, bob, {out});
    const RecordId bob_removes = p.remove(bob, dave, {back});
    const Heads all{p.ack(ann, {bob_removes})};
    EXPECT_TRUE(p.active(all, bob));
    EXPECT_EQ(p.active(all, dave), !readmission) << "readmission " << readmission;
  }
}

}  // namespace
}  // namespace zn::team
