// Generated teams of 3 to 8 machines edit their ledgers while split into groups, then meet: joins,
// removals (mutual ones included), leaves, invites, links, relay changes, and removed machines signing
// records dated before their removal. Machines meet as the network lets them: a machine dials those it
// counts as members and those it removed; on a connection each side sends its ledger (the copy for
// outsiders to a machine it does not count in) and takes of a former member's only what settles two
// removals. Whatever the partitions and the order of the meetings, every machine that counts itself in
// ends with the same ledger byte for byte, machines that left stay out (but for one that, removed,
// removes its remover as the senior of the two: its own leave may be lost then), and nothing a removed
// machine signed after its removal, backdated or not, counts where its removal stands; a machine that
// was away since an earlier phase comes back with its old ledger, and all agree again. Where no removal
// was made apart from a record of the machine it removes, the history each ledger carries decides the
// members, the name and the link as the ledger does.

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "proofs.hpp"
#include "team/carried.hpp"
#include "team/edit.hpp"
#include "team/members.hpp"
#include "team/merge.hpp"
#include "team/sign.hpp"

namespace zn::team {
namespace {

using namespace testing;

constexpr int kCases = 2000;
constexpr int kAdversaryCases = 1000;  // and the fixed seeds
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
  // What it signs once it knows it is out (a removed or departed key), sent beside its ledger: its
  // removals of those that removed it with its own admission as its record, and the rest.
  struct Forged {
    SignedMembers admissions, members;
    SignedSeals seals;
    std::optional<Signed<Meta>> meta;
    std::optional<Signed<Link>> link;
    SignedInvites invites;
    bool empty() const {
      return admissions.empty() && members.empty() && seals.empty() && !meta && !link && invites.empty();
    }
  };
  std::array<Forged, 2> forged;
};

class Generated {
 public:
  explicit Generated(std::uint32_t seed) : rng_(seed), adversary_rng_(seed ^ 0x9e3779b9u) {}

  // Runs one case; an empty text when every check held, else what failed.
  std::string run() {
    phases(2, 5, true);
    groups_.assign(nodes_.size(), 0);
    if (!settle()) return "the ledgers did not settle";
    if (not_idempotent_) return "merging a ledger a second time changed ours again";
    snapshot();
    for (const auto& n : nodes_)
      if (counts_itself_in(n) && *n.ledger != *holder()->ledger)
        return "two machines hold different ledgers: " + difference(*holder()->ledger, *n.ledger);
    if (auto what = history_disagrees(); !what.empty()) return what;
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

  // The honest phases, then every key that knows it is out (removed or departed) signs whatever it
  // likes and sends it with its ledger while the machines settle. The outcome at every machine must
  // equal that of the same meetings without those records. `compared` tells whether the case was
  // judged (not when a removal of a forger does not stand once the honest records meet: it is a member
  // then, and what it signs counts).
  std::string run_adversary(bool& compared) {
    compared = false;
    phases(1, 4, false);
    Generated honest = *this;
    std::set<int> forgers;
    for (int i = 0; i < static_cast<int>(nodes_.size()); ++i)
      if (forge(i)) forgers.insert(i);
    if (forgers.empty()) return {};
    for (auto* g : {this, &honest}) {
      for (int round = g->pick(0, 3); round > 0; --round) {
        g->split();
        g->gossip_within_groups();
      }
      g->groups_.assign(g->nodes_.size(), 0);
      if (!g->settle()) return std::string(g == this ? "with" : "without") + " the forged records, the ledgers did not settle";
      if (g->not_idempotent_) return "merging a ledger a second time changed ours again";
    }
    for (int x : forgers)
      if (honest.counts_itself_in(honest.nodes_[x]) || (honest.holder() && is_active_member(*honest.holder()->ledger, nodes_[x].key.public_key())))
        return {};
    compared = true;
    for (int i = 0; i < static_cast<int>(nodes_.size()); ++i) {
      const bool in = counts_itself_in(nodes_[i]), was = honest.counts_itself_in(honest.nodes_[i]);
      if (in != was)
        return nodes_[i].person + (in ? " counts itself in" : " counts itself out") + " only with the forged records; " +
               difference(*honest.nodes_[i].ledger, *nodes_[i].ledger) + views();
      if (in && outcome(*nodes_[i].ledger) != outcome(*honest.nodes_[i].ledger))
        return "at " + nodes_[i].person + " the forged records changed the outcome: " +
               difference(*honest.nodes_[i].ledger, *nodes_[i].ledger) + views();
    }
    for (const auto& n : nodes_)
      if (counts_itself_in(n) && *n.ledger != *holder()->ledger)
        return "with the forged records, two machines hold different ledgers: " + difference(*holder()->ledger, *n.ledger);
    return {};
  }

  std::string description() const { return log_; }
  int history_judged() const { return history_judged_; }

  // A team founded, then phases of edits (removed machines backdating records with `backdating`) and
  // meetings within groups; with `backdating`, one machine's ledger kept at the end of each phase.
  void phases(int fewest, int most, bool backdating) {
    const int machines = pick(3, kMaxMachines);
    for (int i = 0; i < machines; ++i)
      nodes_.push_back(Node{machine_key(i + 1), "p" + std::to_string(i), std::nullopt, pick(-40, 40), false, 0, false, {}, {}});
    for (int i = 0; i < kPuppets; ++i) puppets_.push_back(machine_key(100 + i));
    found();
    const int count = pick(fewest, most);
    for (int phase = 0; phase < count; ++phase) {
      split();
      const int steps = pick(2, 6);
      for (int s = 0; s < steps; ++s) {
        now_ += pick(1, 400);
        edit(backdating);
        gossip_within_groups();
      }
      if (backdating) snapshot();
    }
  }

  static std::string difference(const TeamState& a, const TeamState& b) {
    std::string out;
    if (a.meta != b.meta) out += "meta; ";
    if (a.link != b.link) {
      out += "link (";
      for (const auto* t : {&a, &b})
        out += t->link ? key_hex(t->link->by).substr(0, 4) + "@" + std::to_string(t->link->body.ts % 100000) + " " : "none ";
      out += "); ";
    }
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
  std::mt19937 adversary_rng_;
  std::vector<Node> nodes_;
  std::vector<crypto::SigningKey> puppets_;
  std::vector<int> groups_;
  std::vector<TeamState> snapshots_;
  std::int64_t now_ = 1'800'000'000'000;
  CheckedSignatures checked_;  // every signature is verified once per case
  bool not_idempotent_ = false;
  int history_judged_ = 0;  // settled states where the history was held to the ledger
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

  // The history each ledger carries decides as the ledger does (members, name, link) at every machine
  // that counts itself in, unless a removal was made apart from a record of the machine it removes (the
  // history cuts that record: a removed key signs such records once out too; today's ledger orders them
  // by stamp) or a removed machine signed ledger records past its removal (they have no history record).
  // Held before any machine is restored from a backup: the copy a former member gets carries its removal
  // without the history, and a restored machine can take that removal back from it.
  std::string history_disagrees() {
    if (std::any_of(nodes_.begin(), nodes_.end(), [](const Node& n) { return n.backdated; })) return {};
    std::vector<std::pair<const Node*, std::shared_ptr<const History>>> held;
    for (const auto& n : nodes_) {
      if (!counts_itself_in(n)) continue;
      auto engine = engine_of(*n.ledger);
      if (!engine) return n.person + " holds no history";
      std::map<EndpointId, std::vector<RecordId>> signed_by;
      for (const HistoryRecord* r : engine->in_id_order()) signed_by[r->by].push_back(record_id(n.ledger->id, *r));
      for (const HistoryRecord* r : engine->in_id_order()) {
        if (r->kind != RecordKind::kRemove) continue;
        const RecordId removal = record_id(n.ledger->id, *r);
        for (const RecordId& of_target : signed_by[r->target])
          if (!engine->covers({removal}, of_target)) return {};
      }
      held.emplace_back(&n, std::move(engine));
    }
    ++history_judged_;
    for (const auto& [n, engine] : held) {
      const HistoryOutcome decided = engine->outcome();
      AdmittedSet members;
      for (const auto& [e, admission] : decided.members) members.insert(e);
      const TeamState& t = *n->ledger;
      if (members != Standing(t).active_set()) return "at " + n->person + " the history's members are not the ledger's";
      if (decided.meta && engine->find(*decided.meta)->body != signed_json(t.meta))
        return "at " + n->person + " the history's name and relay are not the ledger's";
      if (decided.link.has_value() != t.link.has_value() ||
          (decided.link && engine->find(*decided.link)->body != signed_json(*t.link)))
        return "at " + n->person + " the history's link is not the ledger's";
    }
    return {};
  }

  // What a ledger decides: who is in under which record, the meta, link and invites in force.
  static std::string outcome(const TeamState& t) {
    const Standing standing(t);
    std::string out;
    for (const auto& e : standing.active_set()) out += find_member(t, e)->sig + " ";
    out += "| " + t.meta.sig + " | " + (t.link ? t.link->sig : std::string()) + " |";
    for (const auto& [key, rec] : t.invites) out += " " + rec.sig;
    return out;
  }

  int pick_forged(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(adversary_rng_); }

  // Whether machine `a` is senior to `b` in ledger `t`: nearer the founder, then let in earlier.
  static bool senior(const TeamState& t, const EndpointId& a, const EndpointId& b) {
    AdmissionParents parents;
    const AdmissionDepths depths = admission_depths(t, &parents);
    auto da = depths.find(a), db = depths.find(b);
    if (da == depths.end() || db == depths.end()) return false;
    if (da->second != db->second) return da->second < db->second;
    auto pa = parents.find(a), pb = parents.find(b);
    if (pa == parents.end() || pb == parents.end()) return false;
    if (pa->second->body.ts != pb->second->body.ts) return pa->second->body.ts < pb->second->body.ts;
    return pa->second->sig < pb->second->sig;
  }

  bool senior_anywhere(const EndpointId& a, const EndpointId& b) const {
    return std::any_of(nodes_.begin(), nodes_.end(), [&](const Node& n) { return n.ledger && senior(*n.ledger, a, b); });
  }

  // Some of the signatures of what `of` signed in `t`, and now and then one of another machine.
  std::vector<std::string> some_sigs(const TeamState& t, const EndpointId& of) {
    std::set<std::string> all, out;
    for (const auto* records : {&t.admissions, &t.members})
      for (const auto& [key, rec] : *records)
        if (rec.by == of || pick_forged(0, 9) == 0) all.insert(rec.sig);
    if (t.meta.by == of) all.insert(t.meta.sig);
    if (t.link && t.link->by == of) all.insert(t.link->sig);
    const int keep = pick_forged(0, 3);  // 0: none, 3: all, else about half
    for (const auto& sig : all)
      if (keep == 3 || (keep != 0 && pick_forged(0, 1) == 0)) out.insert(sig);
    return {out.begin(), out.end()};
  }

  // Machine `x`, once it knows it is out, signs what it likes (kept beside its ledger, sent with it):
  // records of every kind, of any date, seals with any list, removals of the machines that removed it.
  // True when it signed anything.
  bool forge(int x) {
    Node& n = nodes_[x];
    if (!n.ledger) return false;
    const TeamState& t = *n.ledger;
    const EndpointId me = n.key.public_key();
    const auto* own = find_member(t, me);
    if (!own || own->body.active || is_active_member(t, me)) return false;
    auto stamp = [&] { return now_ + pick_forged(-3000, 1000); };
    auto seal = [&](const crypto::SigningKey& by, const Signed<Member>& rec, const EndpointId& of) {
      Seal body{rec.body.endpoint, rec.sig, some_sigs(t, of)};
      std::sort(body.held.begin(), body.held.end());
      n.forged[1].seals.insert_or_assign(rec.sig, sign_seal(std::move(body), by, t.id));
    };
    // A machine senior to one that removed it may settle both removals its way by removing that one (the
    // senior rule): whatever it signs may count then, and such a case tells nothing; it signs nothing here.
    for (int y = 0; y < static_cast<int>(nodes_.size()); ++y)
      if (y != x && removers_of(x).contains(nodes_[y].key.public_key()) && senior_anywhere(me, nodes_[y].key.public_key()))
        return false;
    std::vector<int> removers;
    for (int y = 0; y < static_cast<int>(nodes_.size()); ++y)
      if (y != x && removers_of(x).contains(nodes_[y].key.public_key())) removers.push_back(y);
    // Its own admission given as its current record.
    if (auto adm = t.admissions.find(key_hex(me)); adm != t.admissions.end())
      n.forged[0].members.insert_or_assign(adm->first, adm->second);
    for (int y : removers) {  // its removals of the machines that removed it, often dated now
      const auto rec = member_record(n.key, nodes_[y].key, nodes_[y].person, "m", false,
                                     pick_forged(0, 1) ? now_ + pick_forged(0, 1000) : stamp(), t.id);
      n.forged[0].members.insert_or_assign(key_hex(rec.body.endpoint), rec);
      switch (pick_forged(0, 3)) {
        case 0:
          break;
        case 1:
        case 2: {  // sealed with a list of nothing but the remover's removal of it, or of nothing
          std::vector<std::string> held;
          if (const auto* removal = find_member(t, me); removal && pick_forged(0, 1)) held.push_back(removal->sig);
          n.forged[0].seals.insert_or_assign(rec.sig, sign_seal(Seal{rec.body.endpoint, rec.sig, held}, n.key, t.id));
          break;
        }
        default:
          seal(n.key, rec, rec.body.endpoint);
          n.forged[0].seals.insert(n.forged[1].seals.extract(rec.sig));
      }
    }
    const int count = pick_forged(1, 6);
    for (int i = 0; i < count; ++i) {
      const int k = pick_forged(0, static_cast<int>(nodes_.size()) - 1);
      const Node& other = nodes_[k];
      const auto& puppet = puppets_[pick_forged(0, kPuppets - 1)];
      switch (pick_forged(0, 7)) {
        case 0: {  // a removal, sealed or not (of a machine senior to it: one it is senior to may have
                   // removed it too, and the senior rule may settle those two its way)
          if (k == x || senior_anywhere(me, other.key.public_key())) break;
          const auto rec = member_record(n.key, other.key, other.person, "m", false, stamp(), t.id);
          n.forged[1].members.insert_or_assign(key_hex(rec.body.endpoint), rec);
          if (pick_forged(0, 1)) seal(n.key, rec, rec.body.endpoint);
          break;
        }
        case 1: {  // a machine of its own, which removes another or lets it back in
          const auto rec = member_record(n.key, puppet, pick_forged(0, 1) ? n.person : "puppet", "puppet", true, stamp(), t.id);
          n.forged[1].admissions.insert_or_assign(key_hex(puppet.public_key()), rec);
          n.forged[1].members.insert_or_assign(key_hex(puppet.public_key()), rec);
          if (pick_forged(0, 1)) {
            if (k == x) {
              n.forged[1].members.insert_or_assign(key_hex(me), member_record(puppet, n.key, n.person, "m", true, stamp(), t.id));
            } else {
              const auto gone = member_record(puppet, other.key, other.person, "m", false, stamp(), t.id);
              n.forged[1].members.insert_or_assign(key_hex(gone.body.endpoint), gone);
              if (pick_forged(0, 1)) seal(puppet, gone, gone.body.endpoint);
            }
          }
          break;
        }
        case 2:  // itself back in
          n.forged[1].members.insert_or_assign(key_hex(me), member_record(n.key, n.key, n.person, "m", true, stamp(), t.id));
          break;
        case 3: {  // another leave of its own, sealed
          const auto rec = member_record(n.key, n.key, n.person, "m", false, stamp(), t.id);
          n.forged[1].members.insert_or_assign(key_hex(me), rec);
          seal(n.key, rec, me);
          break;
        }
        case 4:  // the team renamed and moved
          n.forged[1].meta = sign_meta(Meta{"pwned", "https://elsewhere.example/", stamp()}, n.key, t.id);
          break;
        case 5: {  // a link and an invite
          const std::string secret = "forged" + std::to_string(pick_forged(0, 1'000'000));
          const std::string hash = invite_hash(secret);
          n.forged[1].invites.insert_or_assign(hash, sign_invite(Invite{hash, kNeverExpires, std::nullopt, std::nullopt, stamp(), true}, n.key, t.id));
          n.forged[1].link = sign_link(Link{secret, stamp()}, n.key, t.id);
          break;
        }
        case 6: {  // another machine active again, under its own name
          if (k == x) break;
          n.forged[1].members.insert_or_assign(key_hex(other.key.public_key()),
                                            member_record(n.key, other.key, other.person, "m", true, stamp(), t.id));
          break;
        }
        default: {  // a seal of a removal it made while in, with another list
          for (const auto& [key, rec] : t.members)
            if (rec.by == me && !rec.body.active && rec.body.endpoint != me) {
              seal(n.key, rec, rec.body.endpoint);
              break;
            }
          break;
        }
      }
    }
    log_ += n.person + " forges; ";
    return true;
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

  void edit(bool backdating) {
    const int kind = pick(0, 9);
    if (kind == 9) {
      if (backdating) backdate();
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
        leave(t, n.key, n.person, "m", c);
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
  TeamState sent(int from, const AdmittedSet& active, int to, const Node::Forged* forged = nullptr) const {
    const TeamState t = forged ? with_forged(nodes_[from], *forged) : *nodes_[from].ledger;
    if (active.contains(nodes_[to].key.public_key())) return t;
    TeamState copy = t;
    copy.link.reset();
    copy.invites.clear();
    copy.attestations.clear();
    return copy;
  }

  // A machine's ledger with what it forged in place of its own records.
  static TeamState with_forged(const Node& n, const Node::Forged& f) {
    TeamState t = *n.ledger;
    for (const auto& [k, rec] : f.admissions) t.admissions.try_emplace(k, rec);
    for (const auto& [k, rec] : f.members) t.members.insert_or_assign(k, rec);
    for (const auto& [k, rec] : f.seals) t.seals.insert_or_assign(k, rec);
    for (const auto& [k, rec] : f.invites) t.invites.insert_or_assign(k, rec);
    if (f.meta) t.meta = *f.meta;
    if (f.link) t.link = *f.link;
    return t;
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
    // A machine that forged sends what it forged as well, before or after its ledger.
    const bool forgers = !nodes_[to].forged[0].empty() || !nodes_[to].forged[1].empty() ||
                         !nodes_[from].forged[0].empty() || !nodes_[from].forged[1].empty();
    const bool before = forgers && chance(50);
    bool changed = false;
    if (before) changed = forged_to(to, from) + forged_to(from, to) > 0;
    changed |= take(to, to_counts, to_from, from);
    changed |= take(from, from_counts, from_to, to);
    if (!before) changed |= forged_to(to, from) + forged_to(from, to) > 0;
    return changed;
  }

  // What `from` forged reaches `to` where `to` holds it out (the exchange with a former member). A
  // machine that has not heard of the removal or leave takes such records as a member's until it does,
  // and a record of its own they displace meanwhile is lost where nobody else holds it: the standing
  // tests show what it drops once it hears.
  bool forged_to(int to, int from) {
    bool changed = false;
    for (const auto& f : nodes_[from].forged) {
      if (f.empty()) continue;
      const AdmittedSet to_counts = active_member_endpoints(*nodes_[to].ledger);
      if (to_counts.contains(nodes_[from].key.public_key())) continue;
      changed |= take(to, to_counts, sent(from, active_member_endpoints(*nodes_[from].ledger), to, &f), from);
    }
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

void converge_cases(int from, int to) {
  int judged = 0;
  for (int i = from; i < to; ++i) {
    Generated g(static_cast<std::uint32_t>(i));
    const std::string failed = g.run();
    ASSERT_EQ(failed, "") << "case " << i << ": " << g.description();
    judged += g.history_judged() > 0;
  }
  // Most cases hold the history to the ledger: those with a removal made apart from its target's records
  // are the few.
  EXPECT_GT(judged, (to - from) / 2);
}

// The cases in two suites, which run side by side.
TEST(MergeProperty, GeneratedTeamsConvergeWhateverThePartitionsAndTheMergeOrder) { converge_cases(0, kCases / 2); }
TEST(MergePropertyLater, GeneratedTeamsConvergeWhateverThePartitionsAndTheMergeOrder) {
  converge_cases(kCases / 2, kCases);
}

// A removed or departed key signs anything once it knows it is out. These seeds let such records change
// the outcome while a seal moved records wherever its record took part: fixed cases.
constexpr std::uint32_t kOnceChanged[] = {104, 1205, 1210};

TEST(MergeProperty, WhatAKeySignsOnceItKnowsItIsOutChangesNothing) {
  for (const std::uint32_t seed : kOnceChanged) {
    Generated g(seed);
    bool compared = false;
    const std::string failed = g.run_adversary(compared);
    ASSERT_EQ(failed, "") << "case " << seed << ": " << g.description();
  }
  int judged = 0;
  for (int i = 0; i < kAdversaryCases; ++i) {
    Generated g(static_cast<std::uint32_t>(i));
    bool compared = false;
    const std::string failed = g.run_adversary(compared);
    ASSERT_EQ(failed, "") << "case " << i << ": " << g.description();
    judged += compared;
  }
  // Most cases with a forger are judged: its removal or leave stands once the honest records meet.
  EXPECT_GT(judged, kAdversaryCases / 10);
}

}  // namespace
}  // namespace zn::team
