// Merging a received 50-machine ledger into a joining machine's empty one (every record verified),
// beside verifying the same ledger's signatures alone, in one run. The merge should cost at most 1.5
// times the verification: everything around the signatures is bookkeeping. Then a team of 50 with 20
// former keys (removed or departed, each exit sealed; five removed keys had let in a machine their
// remover never saw, so their seals set records aside) and 200 seals: what a member's standing, a
// joining machine's merge and a member's merge of a peer's copy with one new record cost. Then a team of
// 200 with 60 former keys (`large`): the membership check each received frame makes, a merge, and an
// edit's history records signed on the engine held or hashing every record. Beside
// each of the last two, the same team as a history (`team::History`): a peer's copy with one new record,
// the history taken whole, the membership check, and the bytes it is signed over. `flood`: what a key
// that is out costs a history by flooding exits up to its limit.
#include <algorithm>
#include <chrono>
#include <string_view>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <vector>

#include "bench_support.hpp"
#include "team/carried.hpp"
#include "team/edit.hpp"
#include "team/history.hpp"
#include "team/held.hpp"
#include "team/members.hpp"
#include "team/merge.hpp"
#include "team/records.hpp"
#include "rt/error.hpp"
#include "team/sign.hpp"

namespace {

using namespace zn;
using Clock = std::chrono::steady_clock;

constexpr int kMachines = 50;

team::TeamState received_ledger() {
  std::vector<crypto::SigningKey> keys;
  for (int i = 0; i < kMachines; ++i) {
    crypto::Seed seed{};
    seed[0] = static_cast<std::uint8_t>(i + 1);
    seed[1] = 0xbe;
    keys.push_back(crypto::SigningKey::from_seed(seed));
  }
  team::TeamState s;
  s.id = "0123456789abcdef0123456789abcdef";
  s.founder = keys[0].public_key();
  s.meta = team::sign_meta(team::Meta{"crew", std::nullopt, 1}, keys[0], s.id);
  // The founder lets the first ten in; each of those lets four more in: a chain two deep, as teams grow.
  for (int i = 0; i < kMachines; ++i) {
    const auto& signer = i <= 10 ? keys[0] : keys[1 + (i - 11) % 10];
    team::put_member(s, signer, keys[i].public_key(), "p" + std::to_string(i), "m" + std::to_string(i), true);
  }
  team::rotate_link(s, keys[0]);
  team::rotate_link(s, keys[0]);
  return s;
}

bool verify_all(const team::TeamState& s) {
  bool ok = team::verify_meta(s.meta, s.id);
  for (const auto& [k, r] : s.admissions) ok &= team::verify_member(r, s.id);
  for (const auto& [k, r] : s.members) ok &= team::verify_member(r, s.id);
  for (const auto& [k, r] : s.invites) ok &= team::verify_invite(r, s.id);
  if (s.link) ok &= team::verify_link(*s.link, s.id);
  return ok;
}

// The worst shape at the limit: a chain of admissions, each machine let in by the one before with keys
// in descending order, a later member record of each signed by its admitter (so both are checked), and
// invites up to the limit.
team::TeamState chain_ledger(std::size_t machines, std::size_t invites) {
  std::vector<crypto::SigningKey> keys;
  for (std::size_t i = 0; i < machines; ++i) {
    crypto::Seed seed{};
    seed[0] = static_cast<std::uint8_t>(i);
    seed[1] = static_cast<std::uint8_t>(i >> 8);
    seed[2] = 0xc4;
    keys.push_back(crypto::SigningKey::from_seed(seed));
  }
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.public_key() > b.public_key(); });
  team::TeamState s;
  s.id = "0123456789abcdef0123456789abcdef";
  s.founder = keys[0].public_key();
  s.meta = team::sign_meta(team::Meta{"crew", std::nullopt, 1}, keys[0], s.id);
  for (std::size_t i = 0; i < machines; ++i) {
    const auto& signer = keys[i == 0 ? 0 : i - 1];
    team::put_member(s, signer, keys[i].public_key(), "p" + std::to_string(i), "m", true);
    team::put_member(s, signer, keys[i].public_key(), "p" + std::to_string(i), "m2", true);
  }
  for (std::size_t i = 0; s.invites.size() < invites; ++i) {
    const std::string hash = team::invite_hash("secret" + std::to_string(i));
    s.invites[hash] = team::sign_invite(team::Invite{hash, team::kNeverExpires, std::nullopt, std::nullopt, 1, true},
                                        keys.back(), s.id);
  }
  return s;
}

// Each edit of a grown team a later stamp than the one before.
struct Stamps {
  std::int64_t now = 1'000'000;
  team::Context next() {
    team::Context c;
    c.now_ms = [t = now += 10] { return t; };
    return c;
  }
};

// The first `machines` of `keys` let in: the founder (the first) lets `wave` in, each of those the rest in
// turn (a chain two deep, as teams grow); then a team link.
team::TeamState grown_team(const std::vector<crypto::SigningKey>& keys, int machines, int wave, Stamps& stamps) {
  team::TeamState s;
  s.id = "0123456789abcdef0123456789abcdef";
  s.founder = keys[0].public_key();
  s.meta = team::sign_meta(team::Meta{"crew", std::nullopt, 1}, keys[0], s.id);
  for (int i = 0; i < machines; ++i) {
    const auto& signer = i <= wave ? keys[0] : keys[static_cast<std::size_t>(1 + (i - wave - 1) % wave)];
    team::put_member(s, signer, keys[static_cast<std::size_t>(i)].public_key(), "p" + std::to_string(i), "m", true,
                     stamps.next());
  }
  team::rotate_link(s, keys[0], stamps.next());
  return s;
}

// `key` witnesses every leave `s` holds, as a member that took them does (signed here directly, so that
// the input is the same whatever rule decides which members sign).
void witness_all(team::TeamState& s, const crypto::SigningKey& key) {
  std::vector<team::Signed<team::Seal>> made;
  for (const auto& [k, rec] : s.members)
    if (!rec.body.active && rec.by == rec.body.endpoint && rec.by != key.public_key())
      made.push_back(team::sign_witness(team::Seal{rec.body.endpoint, rec.sig, {rec.sig}}, key, s.id));
  for (auto& w : made) s.witnesses[team::witness_key(w.body.removal, key.public_key())] = std::move(w);
}

// 50 members and 20 former keys: ten removed by members, five of them after letting in a machine
// their remover never saw, ten departed; each exit sealed; 180 more seals of exits no longer held;
// `witnessed`: each leave witnessed by every member (500 witness seals).
team::TeamState sealed_ledger(bool witnessed) {
  auto key = [](int i) {
    crypto::Seed seed{};
    seed[0] = static_cast<std::uint8_t>(i + 1);
    seed[1] = 0x5e;
    return crypto::SigningKey::from_seed(seed);
  };
  std::vector<crypto::SigningKey> keys;
  for (int i = 0; i < 75; ++i) keys.push_back(key(i));
  Stamps stamps;
  auto at = [&] { return stamps.next(); };
  team::TeamState s = grown_team(keys, 70, 10, stamps);
  for (int i = 50; i < 60; ++i) {
    const auto& remover = keys[1 + (i - 50)];
    if (i < 55) {
      // The removed key lets a machine in that its remover never hears of before the removal.
      team::TeamState unseen = s;
      team::put_member(unseen, keys[i], keys[i + 20].public_key(), "q" + std::to_string(i), "m", true, at());
      team::remove_member(s, remover, keys[i].public_key(), "p" + std::to_string(i), "m", at());
      const std::string k = team::key_hex(keys[i + 20].public_key());
      s.admissions[k] = unseen.admissions.at(k);
      s.members[k] = unseen.members.at(k);
    } else {
      team::remove_member(s, remover, keys[i].public_key(), "p" + std::to_string(i), "m", at());
    }
  }
  for (int i = 60; i < 70; ++i) team::leave(s, keys[i], "p" + std::to_string(i), "m", at());
  // Each of the 50 members witnesses the ten leaves, as every daemon once did.
  if (witnessed)
    for (int i = 0; i < 50; ++i) witness_all(s, keys[i]);
  for (int i = 0; s.seals.size() < 200; ++i) {
    const std::string removal = team::invite_hash("gone" + std::to_string(i)) + team::invite_hash("was" + std::to_string(i));
    s.seals[removal] = team::sign_seal(team::Seal{keys[i % 50].public_key(), removal, {}}, keys[0], s.id);
  }
  return s;
}


// A team as a history, built as its machines sign it: machines take turns, each holding all that came
// before, so a record names the heads then; every machine that counts acknowledges after each phase (its
// admissions, its removals, its leaves), twenty at a time on the same heads, as members answer a merge.
class HistoryTeam {
 public:
  explicit HistoryTeam(const crypto::SigningKey& founder) : h_(std::string(kTeam), founder.public_key()) {
    sign(founder, team::RecordKind::kAdmit, founder.public_key(), {}, "p0");
    put(founder, team::RecordKind::kMeta, {}, "crew");
  }
  team::RecordId sign(const crypto::SigningKey& by, team::RecordKind kind, const team::EndpointId& target,
                      std::vector<team::RecordId> parents, std::string body) {
    team::HistoryRecord rec{kind, {}, target, std::move(parents), ts_ += 10, {}, std::move(body), {}};
    rec = team::sign_history_record(std::move(rec), by, kTeam);
    if (h_.add({&rec, 1}).added != 1) {
      std::fprintf(stderr, "a record of the built history was not taken\n");
      std::exit(1);
    }
    records_.push_back(rec);
    return team::record_id(kTeam, rec);
  }
  team::RecordId put(const crypto::SigningKey& by, team::RecordKind kind, const team::EndpointId& target,
                     std::string body = {}) {
    return sign(by, kind, target, h_.heads(), std::move(body));
  }
  void acks(const std::vector<crypto::SigningKey>& keys) {
    const auto now = h_.outcome();
    std::vector<const crypto::SigningKey*> in;
    for (const auto& k : keys)
      if (now.active(k.public_key())) in.push_back(&k);
    for (std::size_t i = 0; i < in.size(); i += 20) {
      const auto heads = h_.heads();
      for (std::size_t j = i; j < std::min(in.size(), i + 20); ++j)
        sign(*in[j], team::RecordKind::kAck, {}, heads, {});
    }
  }
  const team::History& history() const { return h_; }
  const std::vector<team::HistoryRecord>& records() const { return records_; }
  static constexpr std::string_view kTeam = "0123456789abcdef0123456789abcdef";

 private:
  team::History h_;
  std::vector<team::HistoryRecord> records_;
  std::int64_t ts_ = 1'000'000;
};

// The first `machines` of `keys` let in as `grown_team` does, then a team link and the acknowledgements.
HistoryTeam grown_history(const std::vector<crypto::SigningKey>& keys, int machines, int wave) {
  HistoryTeam t(keys[0]);
  for (int i = 1; i < machines; ++i) {
    const auto& signer = i <= wave ? keys[0] : keys[static_cast<std::size_t>(1 + (i - wave - 1) % wave)];
    t.put(signer, team::RecordKind::kAdmit, keys[static_cast<std::size_t>(i)].public_key(), "p" + std::to_string(i));
  }
  t.put(keys[0], team::RecordKind::kLink, {}, "secret");
  t.acks(keys);
  return t;
}

std::size_t signed_bytes(const std::vector<team::HistoryRecord>& records) {
  std::size_t n = 0;
  for (const auto& r : records) n += team::history_signing_bytes(HistoryTeam::kTeam, r).size() + r.sig.size();
  return n;
}

// The history's figures beside today's (`today_peer_us`: today's merge of a peer's copy with one new
// record, measured in the same run).
void history_figures(const char* what, const HistoryTeam& built, const crypto::SigningKey& editor,
                     std::size_t members, std::size_t ledger_bytes, double today_peer_us, double today_join_us) {
  team::History member = built.history();
  const team::HistoryOutcome held = member.outcome();
  if (held.members.size() != members) {
    std::fprintf(stderr, "the %s history did not come out as built: %zu members\n", what, held.members.size());
    std::exit(1);
  }
  // A peer's copy with one new record: a member's new name on the heads both hold.
  const team::HistoryRecord edit = team::sign_history_record(
      team::HistoryRecord{team::RecordKind::kMeta, {}, {}, member.heads(), 2'000'000, {}, "crew2", {}}, editor,
      HistoryTeam::kTeam);
  std::vector<team::EndpointId> senders;
  for (const auto& [e, adm] : held.members) senders.push_back(e);
  std::vector<double> peer_us, join_us, check_ns, outcome_us;
  for (int i = 0; i < 20; ++i) {
    team::History ours = member;
    auto t0 = Clock::now();
    const auto taken = ours.add({&edit, 1});
    const team::HistoryOutcome after = ours.outcome();
    auto t1 = Clock::now();
    std::size_t in = 0;
    for (const auto& e : senders) in += after.active(e);
    auto t2 = Clock::now();
    const team::HistoryOutcome again = ours.outcome();
    auto t3 = Clock::now();
    if (taken.added != 1 || in != members || after.meta != team::record_id(HistoryTeam::kTeam, edit) ||
        again.members.size() != members) {
      std::fprintf(stderr, "the %s history did not take the peer's record\n", what);
      std::exit(1);
    }
    peer_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    check_ns.push_back(std::chrono::duration<double, std::nano>(t2 - t1).count() / static_cast<double>(senders.size()));
    outcome_us.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
  }
  for (int i = 0; i < 5; ++i) {
    team::History joining(std::string(HistoryTeam::kTeam), built.records().front().by);
    auto t0 = Clock::now();
    const auto taken = joining.add(built.records());
    const std::size_t in = joining.outcome().members.size();
    auto t1 = Clock::now();
    if (taken.added != built.records().size() || in != members) {
      std::fprintf(stderr, "the %s history was not taken whole\n", what);
      std::exit(1);
    }
    join_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  auto pr = zn::bench::figures(peer_us), jn = zn::bench::figures(join_us), ck = zn::bench::figures(check_ns),
       oc = zn::bench::figures(outcome_us);
  std::size_t exits = 0;
  for (const auto& r : built.records())
    exits += r.kind == team::RecordKind::kRemove || r.kind == team::RecordKind::kLeave;
  std::printf("%s as a history: %zu records (%zu exits), %zu bytes signed over (today's ledger: %zu bytes of text)\n",
              what, built.records().size(), exits, signed_bytes(built.records()), ledger_bytes);
  std::printf("  history, a peer's copy with one new record (add, outcome): p50 %.0f us, p99 %.0f us "
              "(today's merge p50 %.0f us, ratio %.2f)\n",
              pr.p50, pr.p99, today_peer_us, pr.p50 / today_peer_us);
  std::printf("  history taken whole (a joining machine; add, outcome): p50 %.1f ms, p99 %.1f ms "
              "(today's merge into an empty ledger p50 %.1f ms)\n",
              jn.p50 / 1000, jn.p99 / 1000, today_join_us / 1000);
  std::printf("  membership check in the outcome's member set: p50 %.0f ns; outcome() once kept: p50 %.1f us\n",
              ck.p50, oc.p50);
}

// `sealed_ledger`'s team as a history (no seals: a history needs none): ten removed by members, five of
// them after letting in a machine their remover never saw (signed on the heads the removal names), ten
// departed.
HistoryTeam sealed_history() {
  std::vector<crypto::SigningKey> keys;
  for (int i = 0; i < 75; ++i) {
    crypto::Seed seed{};
    seed[0] = static_cast<std::uint8_t>(i + 1);
    seed[1] = 0x5e;
    keys.push_back(crypto::SigningKey::from_seed(seed));
  }
  HistoryTeam t = grown_history({keys.begin(), keys.begin() + 70}, 70, 10);
  for (int i = 50; i < 60; ++i) {
    const auto& remover = keys[static_cast<std::size_t>(1 + (i - 50))];
    const auto& out = keys[static_cast<std::size_t>(i)];
    const auto heads = t.history().heads();
    if (i < 55)
      t.sign(out, team::RecordKind::kAdmit, keys[static_cast<std::size_t>(i + 20)].public_key(), heads,
             "q" + std::to_string(i));
    t.sign(remover, team::RecordKind::kRemove, out.public_key(), heads, {});
  }
  t.acks(keys);
  for (int i = 60; i < 70; ++i) t.put(keys[static_cast<std::size_t>(i)], team::RecordKind::kLeave, {});
  t.acks(keys);
  return t;
}

// A member's merge of a peer's copy as the daemon makes it: on the engine its held ledger keeps, then
// the engine of the result built on it, ready to be put in place.
bool merge_as_held(const team::TeamState& member, const std::shared_ptr<const team::History>& engine,
                   const team::TeamState& peer) {
  team::TeamState ours = member;
  std::shared_ptr<const team::History> united;
  team::Context ctx;
  ctx.held_history = engine.get();
  ctx.united_history = &united;
  const bool changed = team::merge_state(ours, peer, ctx);
  return changed && team::engine_of(ours, united ? united : engine) != nullptr;
}

void sealed_figures(bool witnessed) {
  const team::TeamState theirs = sealed_ledger(witnessed);
  team::TeamState member = theirs;
  team::merge_state(member, theirs);
  // A peer's copy that differs by one record: a relay moved.
  team::TeamState peer = member;
  {
    crypto::Seed seed{};
    seed[0] = 2;
    seed[1] = 0x5e;
    team::set_meta_relay(peer, crypto::SigningKey::from_seed(seed), "https://relay.example/");
  }
  const auto held_engine = team::engine_of(member);
  std::vector<double> standing_us, active_us, join_us, peer_us;
  for (int i = 0; i < 50; ++i) {
    auto t0 = Clock::now();
    const team::Standing standing(member);
    auto t1 = Clock::now();
    std::size_t in = 0;
    for (const auto& [k, rec] : member.members) in += team::is_active_member(member, rec.body.endpoint);
    auto t2 = Clock::now();
    team::TeamState joining;
    joining.id = theirs.id;
    joining.founder = theirs.founder;
    joining.meta = theirs.meta;
    team::merge_state(joining, theirs);
    auto t3 = Clock::now();
    const bool changed = merge_as_held(member, held_engine, peer);
    auto t4 = Clock::now();
    if (in != 50 || standing.active_set().size() != 50 || !changed || joining.members.size() != member.members.size()) {
      std::fprintf(stderr, "the sealed ledger did not come out as built: %zu members in\n", in);
      std::exit(1);
    }
    standing_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    active_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    join_us.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
    peer_us.push_back(std::chrono::duration<double, std::micro>(t4 - t3).count());
  }
  auto st = zn::bench::figures(standing_us), ac = zn::bench::figures(active_us), jn = zn::bench::figures(join_us),
       pr = zn::bench::figures(peer_us);
  std::printf("team of 50, 20 former keys, %zu seals received (%zu held once merged), %zu witness seals\n",
              theirs.seals.size(), member.seals.size(), member.witnesses.size());
  std::printf("standing (%zu replays of the ledger): p50 %.0f us, p99 %.0f us\n", team::Standing(member).replays(), st.p50, st.p99);
  std::printf("is_active_member for each of %zu machines: p50 %.0f us\n", member.members.size(), ac.p50);
  std::printf("merge into a joining machine's empty ledger: p50 %.0f us, p99 %.0f us\n", jn.p50, jn.p99);
  std::printf("merge of a peer's copy with one new record: p50 %.0f us, p99 %.0f us\n", pr.p50, pr.p99);
  if (!witnessed) {
    crypto::Seed seed{};
    seed[0] = 2;
    seed[1] = 0x5e;
    history_figures("team of 50, 20 former keys", sealed_history(), crypto::SigningKey::from_seed(seed), 50,
                    team::team_state_json(member).size(), pr.p50, jn.p50);
  }
}

// The keys of the large team's machines, the same for its ledger and its history.
std::vector<crypto::SigningKey> large_keys(int count) {
  std::vector<crypto::SigningKey> keys;
  for (int i = 0; i < count; ++i) {
    crypto::Seed seed{};
    seed[0] = static_cast<std::uint8_t>(i);
    seed[1] = static_cast<std::uint8_t>(i >> 8);
    seed[2] = 0x1a;
    keys.push_back(crypto::SigningKey::from_seed(seed));
  }
  return keys;
}

// 200 members with history: 260 machines let in (the founder lets 20 in, each of those the rest, a
// chain two deep), 20 removed by members and 40 departed, each exit sealed, each leave witnessed by
// four members.
team::TeamState large_ledger() {
  constexpr int kMembers = 200, kRemoved = 20, kLeft = 40, kAll = kMembers + kRemoved + kLeft;
  const std::vector<crypto::SigningKey> keys = large_keys(kAll);
  Stamps stamps;
  auto at = [&] { return stamps.next(); };
  team::TeamState s = grown_team(keys, kAll, 20, stamps);
  for (int i = kMembers; i < kMembers + kRemoved; ++i)
    team::remove_member(s, keys[1 + i % 20], keys[i].public_key(), "p" + std::to_string(i), "m", at());
  for (int i = kMembers + kRemoved; i < kAll; ++i) team::leave(s, keys[i], "p" + std::to_string(i), "m", at());
  for (int i = 0; i < 4; ++i) witness_all(s, keys[i]);
  return s;
}

// `large_ledger`'s team as a history.
HistoryTeam large_history() {
  constexpr int kMembers = 200, kRemoved = 20, kLeft = 40, kAll = kMembers + kRemoved + kLeft;
  const std::vector<crypto::SigningKey> keys = large_keys(kAll);
  HistoryTeam t = grown_history(keys, kAll, 20);
  for (int i = kMembers; i < kMembers + kRemoved; ++i)
    t.put(keys[static_cast<std::size_t>(1 + i % 20)], team::RecordKind::kRemove, keys[static_cast<std::size_t>(i)].public_key());
  t.acks(keys);
  for (int i = kMembers + kRemoved; i < kAll; ++i) t.put(keys[static_cast<std::size_t>(i)], team::RecordKind::kLeave, {});
  t.acks(keys);
  return t;
}

// What a large team costs: the membership check every received frame makes (before, a replay of the
// ledger under the daemon's lock; now a lookup in the set kept with the ledger), and a member's merge of
// a peer's copy with one new record.
void large_figures() {
  const team::TeamState theirs = large_ledger();
  team::TeamState member = theirs;
  team::merge_state(member, theirs);
  team::TeamState peer = member;
  {
    crypto::Seed seed{};
    seed[2] = 0x1a;
    team::set_meta_relay(peer, crypto::SigningKey::from_seed(seed), "https://relay.example/");
  }
  {
    // An edit signs its history records naming the heads: read off the engine held, or found by hashing
    // every record (a ledger edited with no engine given).
    crypto::Seed seed{};
    seed[2] = 0x1a;
    const auto key = crypto::SigningKey::from_seed(seed);
    const team::HeldLedger held(member);
    for (const bool on_engine : {false, true}) {
      std::vector<double> us;
      for (int i = 0; i < 20; ++i) {
        team::TeamState copy = member;
        const team::Context ctx = on_engine ? held.edit_context() : team::Context{};
        const auto t0 = Clock::now();
        team::set_meta_relay(copy, key, "https://relay" + std::to_string(i) + ".example/", ctx);
        team::record_edit(copy, key, team::RecordKind::kAck, key.public_key(), {}, {}, ctx);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      const auto f = zn::bench::figures(us);
      std::printf("an edit signing two history records (of %zu), %s: p50 %.0f us, p99 %.0f us\n",
                  member.history.size(), on_engine ? "heads read off the engine held" : "every record hashed", f.p50,
                  f.p99);
    }
  }
  const auto built_at = Clock::now();
  const team::HeldLedger base_held(member);
  const double built_ms = std::chrono::duration<double, std::milli>(Clock::now() - built_at).count();
  const auto& held_engine = base_held.history();
  std::vector<team::EndpointId> senders;
  for (const auto& [k, rec] : member.members) senders.push_back(rec.body.endpoint);
  std::vector<double> replay_us, held_ns, put_us, peer_us, join_us;
  std::size_t in = 0;
  for (int i = 0; i < 20; ++i) {
    const team::EndpointId& from = senders[static_cast<std::size_t>(i * 7) % senders.size()];
    auto t0 = Clock::now();
    in += team::is_active_member(member, from);
    auto t1 = Clock::now();
    // As after an edit or a merge: the ledger with one more record, on the engine held.
    const team::HeldLedger held(std::optional<team::TeamState>(peer), &base_held);
    auto t2 = Clock::now();
    std::size_t held_in = 0;
    for (const auto& e : senders) held_in += held.active(e);
    auto t3 = Clock::now();
    const bool changed = merge_as_held(member, held_engine, peer);
    auto t4 = Clock::now();
    if (held_in != 200 || !changed) {
      std::fprintf(stderr, "the large ledger did not come out as built: %zu members in\n", held_in);
      std::exit(1);
    }
    replay_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    put_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    held_ns.push_back(std::chrono::duration<double, std::nano>(t3 - t2).count() / static_cast<double>(senders.size()));
    peer_us.push_back(std::chrono::duration<double, std::micro>(t4 - t3).count());
    if (i < 5) {
      team::TeamState joining;
      joining.id = theirs.id;
      joining.founder = theirs.founder;
      joining.meta = theirs.meta;
      auto t5 = Clock::now();
      team::merge_state(joining, theirs);
      join_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t5).count());
    }
  }
  auto rp = zn::bench::figures(replay_us), hd = zn::bench::figures(held_ns), pt = zn::bench::figures(put_us),
       pr = zn::bench::figures(peer_us);
  std::printf("team of 200, 20 removed, 40 departed: %zu member records, %zu seals, %zu witness seals (%zu received)\n",
              member.members.size(), member.seals.size(), member.witnesses.size(), theirs.witnesses.size());
  std::printf("membership check per frame by a replay (is_active_member; %zu of 20 senders in): p50 %.0f us, p99 %.0f us\n",
              in, rp.p50, rp.p99);
  std::printf("membership check per frame in the held set (HeldLedger::active): p50 %.0f ns, p99 %.0f ns\n", hd.p50,
              hd.p99);
  std::printf("putting the ledger in place with its set and its history's engine, once per change (on the engine "
              "held): p50 %.0f us, p99 %.0f us\n", pt.p50, pt.p99);
  std::printf("putting it in place from nothing (a start, a join; every signature checked): %.1f ms\n", built_ms);
  std::printf("merge of a peer's copy with one new record: p50 %.0f us, p99 %.0f us\n", pr.p50, pr.p99);
  const double join_p50 = zn::bench::figures(join_us).p50;
  std::printf("merge into a joining machine's empty ledger: p50 %.1f ms\n", join_p50 / 1000);
  crypto::Seed seed{};
  seed[0] = 1;
  seed[2] = 0x1a;
  history_figures("team of 200, 20 removed, 40 departed", large_history(), crypto::SigningKey::from_seed(seed), 200,
                  team::team_state_json(member).size(), pr.p50, join_p50);
}


// A key that is out floods exits within the history's limit. The team: 50 members and the key, which a
// member removes; everyone acknowledges. The key then signs, on the heads from before its removal, a chain
// of its own acknowledgements, and on each of them `per` records: removals of members (`removals`), and
// with `leaves` its own leave too, with `puppets` a machine it lets in that removes it; or (`readmit`) a
// chain that removes and lets in again one member in turn. Prints what taking the flood costs, then one
// member's new record (add, outcome) and the outcome.
void flood_figures(const char* what, int removals, bool leaves, bool readmit, std::size_t limit,
                   bool puppets = false) {
  std::vector<crypto::SigningKey> keys;
  for (int i = 0; i < 52; ++i) {
    crypto::Seed seed{};
    seed[0] = static_cast<std::uint8_t>(i + 1);
    seed[1] = 0xf1;
    keys.push_back(crypto::SigningKey::from_seed(seed));
  }
  const crypto::SigningKey& out = keys[51];
  HistoryTeam t = grown_history(keys, 52, 10);
  const auto pre = t.history().heads();
  t.put(keys[1], team::RecordKind::kRemove, out.public_key());
  t.acks(keys);
  const std::size_t honest = t.records().size();
  // The flood, signed apart from the team's history (the key hands it over at once).
  std::vector<team::HistoryRecord> flood;
  team::History scratch = t.history();
  auto forge = [&](team::RecordKind kind, const team::EndpointId& target, std::vector<team::RecordId> parents,
                   const crypto::SigningKey& by) {
    team::HistoryRecord rec{kind, {}, target, std::move(parents), 3'000'000 + static_cast<std::int64_t>(flood.size()), {}, "forged", {}};
    rec = team::sign_history_record(std::move(rec), by, HistoryTeam::kTeam);
    flood.push_back(rec);
    return team::record_id(HistoryTeam::kTeam, rec);
  };
  std::vector<team::RecordId> tip = pre;
  std::size_t exits = 0;
  for (int round = 0; honest + flood.size() + 2 + static_cast<std::size_t>(removals) < limit; ++round) {
    if (readmit) {
      const auto& x = keys[static_cast<std::size_t>(2 + round % 49)];
      const auto r = forge(team::RecordKind::kRemove, x.public_key(), tip, out);
      tip = {forge(team::RecordKind::kAdmit, x.public_key(), {r}, out)};
      ++exits;
      continue;
    }
    tip = {forge(team::RecordKind::kAck, {}, tip, out)};
    for (int j = 0; j < removals; ++j, ++exits)
      forge(team::RecordKind::kRemove, keys[static_cast<std::size_t>(2 + (round + j) % 49)].public_key(), tip, out);
    if (leaves) {
      forge(team::RecordKind::kLeave, {}, tip, out);
      ++exits;
    }
    if (puppets) {
      crypto::Seed seed{};
      seed[0] = static_cast<std::uint8_t>(round);
      seed[1] = static_cast<std::uint8_t>(round >> 8);
      seed[2] = 0x77;
      const auto puppet = crypto::SigningKey::from_seed(seed);
      forge(team::RecordKind::kRemove, out.public_key(), {forge(team::RecordKind::kAdmit, puppet.public_key(), tip, out)},
            puppet);
      ++exits;
    }
  }
  team::History h = t.history();
  const auto before = h.outcome();
  auto t0 = Clock::now();
  const auto taken = h.add(flood);
  auto t1 = Clock::now();
  const auto with = h.outcome();
  auto t2 = Clock::now();
  // A member's record names what it holds, as many heads as a record may name.
  auto heads = h.heads();
  heads.resize(std::min(heads.size(), team::kMaxRecordParents));
  const team::HistoryRecord ack = team::sign_history_record(
      team::HistoryRecord{team::RecordKind::kAck, {}, {}, heads, 4'000'000, {}, {}, {}}, keys[2], HistoryTeam::kTeam);
  auto t3 = Clock::now();
  const bool acked = h.add({&ack, 1}).added == 1;
  auto t4 = Clock::now();
  const auto after = h.outcome();
  auto t5 = Clock::now();
  std::printf("flood (%s): %zu records, %zu exits, history %zu records; members %zu, %zu with it (%s)\n", what,
              flood.size(), exits, h.size(), before.members.size(), with.members.size(),
              before.members == after.members ? "alike" : "DIFFERENT");
  std::printf("  taking the flood %.0f ms, its outcome %.0f ms; then a member's record: add %.0f ms, outcome %.0f ms\n",
              std::chrono::duration<double, std::milli>(t1 - t0).count(),
              std::chrono::duration<double, std::milli>(t2 - t1).count(),
              std::chrono::duration<double, std::milli>(t4 - t3).count(),
              std::chrono::duration<double, std::milli>(t5 - t4).count());
  if (taken.added != flood.size() || !acked) {
    std::fprintf(stderr, "the flood was not taken whole: %zu of %zu\n", taken.added, flood.size());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc > 1 && std::string_view(argv[1]) == "flood") {
    // The history's limit, or fewer records (a second argument) to see how the cost grows.
    const std::size_t limit = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : team::kMaxHistoryRecords;
    const std::string_view only = argc > 3 ? argv[3] : "";
    if (only.empty() || only == "removals")
      flood_figures("removals of every member on each of its acknowledgements", 49, false, false, limit);
    if (only.empty() || only == "leaves")
      flood_figures("a removal and its leave on each of its acknowledgements", 1, true, false, limit);
    if (only.empty() || only == "chain")
      flood_figures("removals and admissions of one member after another in a chain", 0, false, true, limit);
    if (only.empty() || only == "puppets")
      flood_figures("a removal, and a machine it lets in that removes it, on each of its acknowledgements", 1, false,
                    false, limit, true);
    return 0;
  }
  if (argc > 1 && std::string_view(argv[1]) == "large") {
    large_figures();
    return 0;
  }
  if (argc > 1 && std::string_view(argv[1]) == "sealed") {
    sealed_figures(false);
    sealed_figures(true);
    return 0;
  }
  if (argc > 1 && std::string_view(argv[1]) == "cap") {
    // Merging a ledger at the limit into a joining machine's empty one, and a 4 MiB chain-shaped
    // ledger's refusal (reading its text included).
    // Beside each merge, the same ledger's signatures checked alone: what the merge cannot go below.
    for (const std::size_t invites : {team::kMaxLedgerEntries, team::kMaxLedgerInvites}) {
      const team::TeamState big = chain_ledger(team::kMaxLedgerEntries, invites);
      std::vector<double> cap_ms, verify_ms;
      for (int i = 0; i < 5; ++i) {
        team::TeamState ours;
        ours.id = big.id;
        ours.founder = big.founder;
        ours.meta = big.meta;
        auto t0 = Clock::now();
        team::merge_state(ours, big);
        auto t1 = Clock::now();
        const bool ok = verify_all(big);
        auto t2 = Clock::now();
        cap_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        verify_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
        if (ours.members.size() != team::kMaxLedgerEntries || !ok) {
          std::fprintf(stderr, "merge did not take the whole ledger\n");
          return 1;
        }
      }
      const std::size_t signatures = 1 + big.admissions.size() + big.members.size() + big.invites.size();
      auto c = zn::bench::figures(cap_ms), v = zn::bench::figures(verify_ms);
      std::printf("ledger at the limit (%zu chained machines, two records each, %zu invites): merge p50 %.1f ms, "
                  "p99 %.1f ms (target <= 50); its %zu signatures checked alone p50 %.1f ms (%.1f us each)\n",
                  team::kMaxLedgerEntries, invites, c.p50, c.p99, signatures, v.p50, v.p50 * 1000 / signatures);
    }
    team::TeamState huge = chain_ledger(4500, 0);
    const std::string text = team::team_state_json(huge);
    std::vector<double> huge_ms;
    for (int i = 0; i < 5; ++i) {
      auto t0 = Clock::now();
      try {
        team::TeamState theirs = team::team_state_from_json(text);
        team::TeamState ours = theirs;
        team::merge_state(ours, theirs);
        std::fprintf(stderr, "a ledger over the limit was merged\n");
        return 1;
      } catch (const Error&) {
      }
      huge_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    auto h = zn::bench::figures(huge_ms);
    std::printf("chain ledger of %.1f MiB (%zu admissions): read and refused p50 %.1f ms\n",
                static_cast<double>(text.size()) / (1 << 20), huge.admissions.size(), h.p50);
    return 0;
  }
  const team::TeamState theirs = received_ledger();
  const int rounds = 200;
  std::vector<double> merge_us, verify_us;
  for (int i = 0; i < rounds; ++i) {
    team::TeamState ours;
    ours.id = theirs.id;
    ours.founder = theirs.founder;
    ours.meta = theirs.meta;
    auto t0 = Clock::now();
    bool changed = team::merge_state(ours, theirs);
    auto t1 = Clock::now();
    bool ok = verify_all(theirs);
    auto t2 = Clock::now();
    if (!changed || !ok || ours.members.size() != kMachines) {
      std::fprintf(stderr, "merge did not take the whole ledger\n");
      return 1;
    }
    merge_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    verify_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  auto m = zn::bench::figures(merge_us), v = zn::bench::figures(verify_us);
  std::printf("ledger of %d machines, %d rounds\n", kMachines, rounds);
  std::printf("merge into an empty ledger: p50 %.0f us, p99 %.0f us\n", m.p50, m.p99);
  std::printf("verify signatures alone:    p50 %.0f us, p99 %.0f us\n", v.p50, v.p99);
  std::printf("ratio (p50): %.2fx (target <= 1.5x)\n", m.p50 / v.p50);
  sealed_figures(false);
  sealed_figures(true);
  large_figures();
  return 0;
}
