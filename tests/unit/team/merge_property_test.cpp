// Generated teams of 3 to 8 machines edit their ledgers while split into groups, then meet: joins,
// removals (mutual ones included), leaves, invites, links, relay changes, and removed machines signing
// records dated before their removal. Machines meet as the network lets them: a machine dials those it
// counts as members and those it removed; on a connection each side sends its ledger (the copy for
// outsiders to a machine it does not count in) and takes of a former member's only what settles two
// removals. Whatever the partitions and the order of the meetings, every machine that counts itself in
// ends with the same ledger byte for byte, machines that left stay out (but for one that, removed,
// removes its remover as the senior of the two: its own leave may be lost then), and nothing a removed
// machine signed after its removal, backdated or not, counts where its removal stands; a machine that
// was away since an earlier phase comes back with its old ledger, and all agree again.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "proofs.hpp"
#include "team/edit.hpp"
#include "team/members.hpp"
#include "team/merge.hpp"
#include "team/sign.hpp"

namespace zn::team {
namespace {

using namespace testing;

constexpr int kCases = 2000;
constexpr int kMaxMachines = 8;
constexpr int kPuppets = 4;  // keys a removed machine lets in with a backdated admission

struct Node {
  crypto::SigningKey key;
  std::string person;
  std::optional<TeamState> ledger;
  std::int64_t skew = 0;  // ms its clock is off
  bool left = false;
  std::int64_t left_at = 0;
  bool backdated = false;  // signed records dated before its removal
  std::set<std::string> signed_after_removal;  // the signatures of those records
};

class Generated {
 public:
  explicit Generated(std::uint32_t seed) : rng_(seed) {}

  // Runs one case; an empty text when every check held, else what failed.
  std::string run() {
    const int machines = pick(3, kMaxMachines);
    for (int i = 0; i < machines; ++i)
      nodes_.push_back(Node{machine_key(i + 1), "p" + std::to_string(i), std::nullopt, pick(-40, 40), false, 0, false, {}});
    for (int i = 0; i < kPuppets; ++i) puppets_.push_back(machine_key(100 + i));
    found();
    const int phases = pick(2, 5);
    for (int phase = 0; phase < phases; ++phase) {
      split();
      const int steps = pick(2, 6);
      for (int s = 0; s < steps; ++s) {
        now_ += pick(1, 400);
        edit();
        gossip_within_groups();
      }
      snapshot();
    }
    groups_.assign(nodes_.size(), 0);
    if (!settle()) return "the ledgers did not settle";
    if (not_idempotent_) return "merging a ledger a second time changed ours again";
    snapshot();
    for (const auto& n : nodes_)
      if (counts_itself_in(n) && *n.ledger != *holder()->ledger)
        return "two machines hold different ledgers: " + difference(*holder()->ledger, *n.ledger);
    const TeamState& final_ledger = *holder()->ledger;
    if (auto what = signed_after_removal_counts(); !what.empty()) return what;
    for (const auto& n : nodes_)
      if (n.left && !n.backdated && is_active_member(final_ledger, n.key.public_key())) {
        const auto* rec = find_member(final_ledger, n.key.public_key());
        return n.person + " left yet is active: its record by " + key_hex(rec->by).substr(0, 6) + " at " +
               std::to_string(rec->body.ts) + ", left at " + std::to_string(n.left_at);
      }
    if (!is_active_member(final_ledger, nodes_[0].key.public_key()) && !named_inactive(final_ledger, 0))
      return "the founder is out though no record names it";
    // A machine that was away since some earlier phase comes back with the ledger it had then.
    // One of the machines, restored from a backup: its ledger as some machine held it then, one that holds
    // every machine in the team now (a machine refuses a key its ledger does not hold).
    std::vector<const TeamState*> backups;
    for (const auto& snap : snapshots_)
      if (std::all_of(nodes_.begin(), nodes_.end(),
                      [&](const Node& n) { return !counts_itself_in(n) || find_member(snap, n.key.public_key()); }))
        backups.push_back(&snap);
    if (!backups.empty()) {
      const int r = pick(0, static_cast<int>(nodes_.size()) - 1);
      nodes_[r].ledger = *backups[pick(0, static_cast<int>(backups.size()) - 1)];
      log_ += nodes_[r].person + " restored; ";
    }
    if (!settle()) return "the ledgers did not settle after a machine came back";
    for (const auto& n : nodes_)
      if (counts_itself_in(n) && *n.ledger != *holder()->ledger)
        return "after a machine came back, two hold different ledgers: " + difference(*holder()->ledger, *n.ledger) + views();
    if (auto what = signed_after_removal_counts(); !what.empty()) return "after a machine came back, " + what;
    // Equal records are equal bytes: the writer is canonical.
    for (const auto& n : nodes_)
      if (counts_itself_in(n) && team_state_json(*n.ledger) != team_state_json(*holder()->ledger))
        return "equal ledgers written differently";
    return {};
  }

  std::string description() const { return log_; }

  static std::string difference(const TeamState& a, const TeamState& b) {
    std::string out;
    if (a.meta != b.meta) out += "meta; ";
    if (a.link != b.link) out += "link; ";
    auto keys = [&](const auto& x, const auto& y, const char* what) {
      std::set<std::string> all;
      for (const auto& [k, v] : x) all.insert(k);
      for (const auto& [k, v] : y) all.insert(k);
      for (const auto& k : all) {
        auto i = x.find(k), j = y.find(k);
        if (i == x.end() || j == y.end() || !(i->second == j->second)) out += std::string(what) + " " + k.substr(0, 6) + "; ";
      }
    };
    keys(a.admissions, b.admissions, "admission");
    keys(a.members, b.members, "member");
    {
      // How each side's replay sees the records that differ.
      const Standing sa(a), sb(b);
      for (const auto* side : {&a.members, &b.members})
        for (const auto& [k, v] : *side)
          if (!a.members.contains(k) || !b.members.contains(k) || !(a.members.at(k) == b.members.at(k)))
            out += "[" + std::string(side == &a.members ? "a" : "b") + " " + k.substr(0, 6) + " by " +
                   key_hex(v.by).substr(0, 6) + " act " + std::to_string(v.body.active) + " ts " +
                   std::to_string(v.body.ts) + " counts a " + std::to_string(sa.counts(v)) + " b " +
                   std::to_string(sb.counts(v)) + " signer active a " + std::to_string(sa.active(v.by)) + " b " +
                   std::to_string(sb.active(v.by)) + "] ";
    }
    keys(a.invites, b.invites, "invite");
    return out;
  }

 private:
  std::mt19937 rng_;
  std::vector<Node> nodes_;
  std::vector<crypto::SigningKey> puppets_;
  std::vector<int> groups_;
  std::vector<TeamState> snapshots_;
  std::int64_t now_ = 1'800'000'000'000;
  CheckedSignatures checked_;  // every signature is verified once per case
  bool not_idempotent_ = false;
  std::string log_;

  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(int percent) { return pick(1, 100) <= percent; }

  Context ctx(const Node& n) {
    Context c{[this, skew = n.skew] { return now_ + skew; }, &test_keys()};
    c.checked = &checked_;
    return c;
  }
  Context plain() {
    Context c{[this] { return now_; }, &test_keys()};
    c.checked = &checked_;
    return c;
  }

  void found() {
    Node& f = nodes_[0];
    TeamState t;
    t.id = std::string(kTeamId);
    t.founder = f.key.public_key();
    t.meta = sign_meta(Meta{"crew", std::nullopt, now_ + f.skew}, f.key, t.id);
    put_member(t, f.key, f.key.public_key(), f.person, "m", true, ctx(f));
    rotate_link(t, f.key, ctx(f));
    f.ledger = std::move(t);
  }

  // A machine that holds a ledger counting it in (one that found itself out forgets the team).
  static bool counts_itself_in(const Node& n) {
    return n.ledger && is_active_member(*n.ledger, n.key.public_key());
  }

  std::string views() const {
    std::string out;
    for (const auto& n : nodes_) {
      if (!n.ledger) continue;
      out += n.person + ": ";
      for (const auto& [k, r] : n.ledger->members)
        out += k.substr(0, 4) + (r.body.active ? "+" : "-") + key_hex(r.by).substr(0, 4) + "@" + std::to_string(r.body.ts % 100000) + " ";
      out += "| ";
    }
    for (const auto& n : nodes_) out += n.person + "=" + key_hex(n.key.public_key()).substr(0, 4) + " ";
    return out;
  }

  // The ledger the others are held to: one that counts its machine in, else any (where every machine
  // is out, as when a founder removed by a junior machine removes it back after hearing of its removal).
  const Node* holder() const {
    for (const auto& n : nodes_)
      if (counts_itself_in(n)) return &n;
    for (const auto& n : nodes_)
      if (n.ledger) return &n;
    return nullptr;
  }

  // Where a removed machine's removal stands, nothing it signed after it counts: in the ledger of every
  // machine that counts itself in.
  std::string signed_after_removal_counts() const {
    for (const auto& n : nodes_)
      if (counts_itself_in(n))
        if (auto what = signed_after_removal_counts(*n.ledger); !what.empty()) return what;
    return {};
  }
  std::string signed_after_removal_counts(const TeamState& t) const {
    const Standing standing(t);
    for (const auto& n : nodes_) {
      if (n.signed_after_removal.empty()) continue;
      const auto* rec = find_member(t, n.key.public_key());
      if (!rec || rec->body.active || rec->by == rec->body.endpoint || !standing.counts(*rec)) continue;
      for (const auto* records : {&t.admissions, &t.members})
        for (const auto& [key, r] : *records)
          if (n.signed_after_removal.contains(r.sig) && standing.counts(r))
            return n.person + ", removed, signed a record that counts: of " + key.substr(0, 6);
      // (A meta is in force until a newer one that counts replaces it, counting or not: only one is held.)
      if (n.signed_after_removal.contains(t.meta.sig) && standing.signed_while_active(t.meta.by, t.meta.sig, t.meta.body.ts))
        return n.person + ", removed, signed the meta in force";
    }
    return {};
  }

  bool named_inactive(const TeamState& t, int i) const {
    const auto* rec = find_member(t, nodes_[i].key.public_key());
    return !rec || !rec->body.active;
  }

  void split() {
    const int count = pick(1, 3);
    groups_.resize(nodes_.size());
    for (auto& g : groups_) g = pick(0, count - 1);
  }

  std::vector<int> members_of_view(const TeamState& t) const {
    const AdmittedSet active = active_member_endpoints(t);
    std::vector<int> out;
    for (int i = 0; i < static_cast<int>(nodes_.size()); ++i)
      if (active.contains(nodes_[i].key.public_key())) out.push_back(i);
    return out;
  }

  // The removal of machine `i` some copy holds, signed by another machine.
  std::optional<std::int64_t> removal_of(int i) const {
    std::optional<std::int64_t> at;
    for (const auto& n : nodes_) {
      if (!n.ledger) continue;
      const auto* rec = find_member(*n.ledger, nodes_[i].key.public_key());
      if (rec && !rec->body.active && rec->by != rec->body.endpoint) at = at ? std::min(*at, rec->body.ts) : rec->body.ts;
    }
    return at;
  }

  // The machines whose removal of machine `i` some copy holds.
  std::set<EndpointId> removers_of(int i) const {
    std::set<EndpointId> out;
    for (const auto& n : nodes_) {
      if (!n.ledger) continue;
      const auto* rec = find_member(*n.ledger, nodes_[i].key.public_key());
      if (rec && !rec->body.active && rec->by != rec->body.endpoint) out.insert(rec->by);
    }
    return out;
  }

  void edit() {
    const int kind = pick(0, 9);
    if (kind == 9) {
      backdate();
      return;
    }
    const int i = pick(0, static_cast<int>(nodes_.size()) - 1);
    Node& n = nodes_[i];
    if (!n.ledger || n.left || !is_active_member(*n.ledger, n.key.public_key())) return;
    TeamState& t = *n.ledger;
    const Context c = ctx(n);
    switch (kind) {
      case 0:
      case 1: {  // let a machine in
        std::vector<int> outside;
        for (int j = 0; j < static_cast<int>(nodes_.size()); ++j)
          if (!nodes_[j].ledger) outside.push_back(j);
        if (outside.empty()) return;
        const int j = outside[pick(0, static_cast<int>(outside.size()) - 1)];
        put_member(t, n.key, nodes_[j].key.public_key(), nodes_[j].person, "m", true, c);
        TeamState fresh;
        fresh.id = t.id;
        fresh.founder = t.founder;
        fresh.meta = t.meta;
        merge_state(fresh, t, ctx(nodes_[j]));
        nodes_[j].ledger = std::move(fresh);
        groups_[j] = groups_[i];
        log_ += n.person + " lets in " + nodes_[j].person + "; ";
        return;
      }
      case 2:
      case 3: {  // remove another member, as the `remove` command does
        auto others = members_of_view(t);
        std::erase(others, i);
        if (others.empty()) return;
        const int k = others[pick(0, static_cast<int>(others.size()) - 1)];
        remove_member(t, n.key, nodes_[k].key.public_key(), nodes_[k].person, "m", c);
        rotate_link(t, n.key, c);
        prune(t, c);
        log_ += n.person + " removes " + nodes_[k].person + "; ";
        return;
      }
      case 4:  // leave
        if (i == 0 && chance(50)) return;
        put_member(t, n.key, n.key.public_key(), n.person, "m", false, c);
        n.left = true;
        n.left_at = t.members.at(key_hex(n.key.public_key())).body.ts;
        log_ += n.person + " leaves; ";
        return;
      case 5: {  // a one-time invite
        const std::string hash = invite_hash("code" + std::to_string(pick(0, 1'000'000)));
        t.invites[hash] = sign_invite(Invite{hash, now_ + 3'600'000, std::nullopt, std::nullopt,
                                             signer_ts(t, n.key, 0, c), false},
                                      n.key, t.id);
        prune(t, c);
        log_ += n.person + " invites; ";
        return;
      }
      case 6:
        rotate_link(t, n.key, c);
        prune(t, c);
        log_ += n.person + " makes a new link; ";
        return;
      case 7:
      case 8: {
        static const std::vector<std::optional<std::string>> relays = {
            std::nullopt, "https://one.example/", "https://two.example/"};
        set_meta_relay(t, n.key, relays[pick(0, 2)], c);
        log_ += n.person + " moves the relay; ";
        return;
      }
      default:
        return;
    }
  }

  // A removed machine signs, with its own key, records dated before its removal: the removal of a
  // member, a machine of its own let in, or that machine making it active again.
  void backdate() {
    std::vector<std::pair<int, std::int64_t>> removed;
    for (int i = 0; i < static_cast<int>(nodes_.size()); ++i)
      if (nodes_[i].ledger)
        if (auto at = removal_of(i)) removed.emplace_back(i, *at);
    if (removed.empty()) return;
    const auto [x, at] = removed[pick(0, static_cast<int>(removed.size()) - 1)];
    Node& n = nodes_[x];
    TeamState& t = *n.ledger;
    const std::int64_t ts = at - pick(1, 50);
    n.backdated = true;
    switch (pick(0, 3)) {
      case 0: {
        auto others = members_of_view(t);
        std::erase(others, x);
        if (others.empty()) return;
        const int k = others[pick(0, static_cast<int>(others.size()) - 1)];
        const auto rec = member_record(n.key, nodes_[k].key, nodes_[k].person, "m", false, ts, t.id);
        // Its removal of a machine that removed it may stand, as the senior rule lets it; it is sealed, as
        // `remove` seals (an unsealed one lets its target's records it never saw count where it stands,
        // and those it can hear only from that target, a former member).
        const bool settles = removers_of(x).contains(nodes_[k].key.public_key());
        if (!settles) n.signed_after_removal.insert(rec.sig);
        t.members[key_hex(nodes_[k].key.public_key())] = rec;
        if (settles) seal_removal(t, n.key, nodes_[k].key.public_key());
        log_ += n.person + " (removed) backdates removing " + nodes_[k].person + "; ";
        return;
      }
      case 1: {
        const auto& p = puppets_[pick(0, kPuppets - 1)];
        auto rec = member_record(n.key, p, n.person, "puppet", true, ts, t.id);
        n.signed_after_removal.insert(rec.sig);
        t.admissions.try_emplace(key_hex(p.public_key()), rec);
        t.members[key_hex(p.public_key())] = rec;
        log_ += n.person + " (removed) backdates a machine of its own; ";
        return;
      }
      case 2: {
        t.meta = sign_meta(Meta{"taken", "https://elsewhere.example/", std::max(ts, t.meta.body.ts + 1)}, n.key, t.id);
        n.signed_after_removal.insert(t.meta.sig);
        log_ += n.person + " (removed) backdates renaming the team; ";
        return;
      }
      default: {
        const auto& p = puppets_[pick(0, kPuppets - 1)];
        if (!t.admissions.contains(key_hex(p.public_key()))) return;
        t.members[key_hex(n.key.public_key())] = member_record(p, n.key, n.person, "m", true, now_, t.id);
        log_ += n.person + " (removed) is made active by its own machine; ";
        return;
      }
    }
  }

  // Whether machine `a`, whose ledger counts `active` in, dials `b`: a member it counts in, or a machine
  // it removed.
  bool dials(int a, const AdmittedSet& active, int b) const {
    const Node& n = nodes_[a];
    const EndpointId peer = nodes_[b].key.public_key();
    if (active.contains(peer)) return true;
    const auto* rec = find_member(*n.ledger, peer);
    return rec && !rec->body.active && rec->by == n.key.public_key() && rec->body.endpoint != rec->by;
  }

  // What `from` sends `to` on a connection: its ledger, without link, invites and proofs to a machine
  // it does not count in.
  TeamState sent(int from, const AdmittedSet& active, int to) const {
    const TeamState& t = *nodes_[from].ledger;
    if (active.contains(nodes_[to].key.public_key())) return t;
    TeamState copy = t;
    copy.link.reset();
    copy.invites.clear();
    copy.attestations.clear();
    return copy;
  }

  // `to` takes what `from` sent: whole from a machine it counts in, only what settles two removals from
  // one it held and no longer does, nothing from a machine it never held.
  bool take(int to, const AdmittedSet& active, const TeamState& theirs, int from) {
    Node& dst = nodes_[to];
    const EndpointId peer = nodes_[from].key.public_key();
    std::optional<TeamState> taken;
    if (!active.contains(peer)) {
      if (!find_member(*dst.ledger, peer)) return false;
      taken = from_former_member(*dst.ledger, theirs, peer);
    }
    const TeamState& offered = taken ? *taken : theirs;
    // As the daemon does (a ledger is known by its fingerprint), a copy equal to ours is not merged.
    if (*dst.ledger == offered) return false;
    const bool changed = merge_state(*dst.ledger, offered, ctx(dst));
    // Merging the same ledger again changes nothing.
    if (changed && merge_state(*dst.ledger, offered, ctx(dst))) not_idempotent_ = true;
    return changed;
  }

  // A connection between two machines, when either dials the other: each takes what the other sent.
  bool merge_into(int to, int from) {
    if (!nodes_[to].ledger || !nodes_[from].ledger || *nodes_[to].ledger == *nodes_[from].ledger) return false;
    const AdmittedSet to_counts = active_member_endpoints(*nodes_[to].ledger);
    const AdmittedSet from_counts = active_member_endpoints(*nodes_[from].ledger);
    if (!dials(to, to_counts, from) && !dials(from, from_counts, to)) return false;
    const TeamState to_from = sent(from, from_counts, to), from_to = sent(to, to_counts, from);
    bool changed = take(to, to_counts, to_from, from);
    changed |= take(from, from_counts, from_to, to);
    return changed;
  }

  void gossip_within_groups() {
    const int n = static_cast<int>(nodes_.size());
    const int rounds = pick(0, 2 * n);
    for (int r = 0; r < rounds; ++r) {
      const int a = pick(0, n - 1), b = pick(0, n - 1);
      if (a != b && groups_[a] == groups_[b]) merge_into(a, b);
    }
  }

  bool settle() {
    const int n = static_cast<int>(nodes_.size());
    std::vector<std::pair<int, int>> pairs;
    // A meeting goes both ways: each pair once, in either order.
    for (int a = 0; a < n; ++a)
      for (int b = a + 1; b < n; ++b) pairs.emplace_back(a, b);
    for (int round = 0; round < 40; ++round) {
      std::shuffle(pairs.begin(), pairs.end(), rng_);
      bool changed = false;
      for (const auto& [a, b] : pairs) changed |= chance(50) ? merge_into(a, b) : merge_into(b, a);
      if (!changed) return true;
    }
    return false;
  }

  // One machine's ledger at the end of a phase.
  void snapshot() {
    std::vector<const TeamState*> held;
    for (const auto& n : nodes_)
      if (n.ledger) held.push_back(&*n.ledger);
    snapshots_.push_back(*held[pick(0, static_cast<int>(held.size()) - 1)]);
  }

};

TEST(MergeProperty, GeneratedTeamsConvergeWhateverThePartitionsAndTheMergeOrder) {
  for (int i = 0; i < kCases; ++i) {
    Generated g(static_cast<std::uint32_t>(i));
    const std::string failed = g.run();
    ASSERT_EQ(failed, "") << "case " << i << ": " << g.description();
  }
}

}  // namespace
}  // namespace zn::team
