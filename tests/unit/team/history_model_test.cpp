// A model check of the history. Teams of three to five honest machines edit at once while apart (removals
// and leaves in any order, the founder's among them, a new machine let in, a removed one let in again,
// acknowledgements, a removed machine's last words), deliver one
// way (a machine takes another's whole copy), restart (losing what it took last, unsaved), and forget their
// team when may_forget says so, for good. Beside them, an adversary key that is out signs anything (an
// admission of a puppet, removals, leaves, a new name, acknowledgements, branches of its own history) with
// parents from before its exit, on its own forgeries, from what it heard since without its exit, or with its
// exit, and hands each record to any machine at any time, those that have not heard it is out included.
// Every order of moves is explored to a bounded depth (states seen are pruned), random sequences beyond;
// then the machines exchange everything and acknowledge, and the invariants are checked:
//   (a) where the exit is held, no puppet is a member, no key is back in that is out without the
//       adversary (apart from the window the header bounds, and a removal whose signer the key removes
//       through a third member), the name is the one without the adversary;
//   (b) machines holding the same records decide alike, whatever order a history took them in;
//   (c) a machine that forgot its team is out in every history the records signed so far can make;
//   (d) an active honest machine's records made since its admission count.
//
// ZN_HISTORY_MODEL_DEPTH sets the exhaustive depth (2), ZN_HISTORY_MODEL_RUNS the random sequences per team
// (20), ZN_HISTORY_MODEL_SEED the first seed (printed on failure; with it alone, that run).

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "history_fixture.hpp"

namespace zn::team {
namespace {

using namespace testing;

std::optional<long> env_number(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::strtol(v, nullptr, 10);
}

// Machines by letter: F founds; A B C D honest; K the adversary; O its puppet; N a new machine.
const std::string kLetters = "FABCDKON";
const crypto::SigningKey& key_of(char letter) {
  static const std::vector<crypto::SigningKey> keys = [] {
    std::vector<crypto::SigningKey> out;
    for (std::size_t i = 0; i < kLetters.size(); ++i) out.push_back(machine_key(static_cast<int>(i) + 1));
    return out;
  }();
  return keys[kLetters.find(letter)];
}
EndpointId pk(char letter) { return key_of(letter).public_key(); }
char letter_of(const EndpointId& e) {
  for (char c : kLetters)
    if (pk(c) == e) return c;
  return '?';
}

struct Scenario {
  std::string name;
  std::string honest;  // letters
  bool adversary = false;
  RecordId exit{};     // K's exit, held at the start by one machine
  Heads pre;           // what everyone held before it
  std::vector<Heads> start;
};

Scenario build(Pool& p, const std::string& name) {
  Scenario s;
  s.name = name;
  const RecordId g = p.admit(key_of('F'), key_of('F'), {});
  const RecordId m = p.sign(key_of('F'), RecordKind::kMeta, {}, {g}, "crew");
  if (name == "cycle" || name == "five") {
    RecordId last = m;
    const std::string first = name == "cycle" ? "ABC" : "ABCD";
    // Among five, the new machine acts once let in (before, it holds what the others start with).
    s.honest = "F" + first + (name == "five" ? "N" : "");
    for (char c : first) last = p.admit(key_of('F'), key_of(c), {last});
    s.pre = {last};
    s.start.assign(s.honest.size(), s.pre);
    return s;
  }
  RecordId a, b, k;
  if (name == "junior") {
    k = p.admit(key_of('F'), key_of('K'), {m});
    a = p.admit(key_of('K'), key_of('A'), {k});
    b = p.admit(key_of('F'), key_of('B'), {a});
  } else {
    a = p.admit(key_of('F'), key_of('A'), {m});
    b = p.admit(key_of('F'), key_of('B'), {a});
    k = p.admit(key_of('F'), key_of('K'), {b});
  }
  s.pre = p.history().heads_of({k, b});
  s.honest = "FAB";
  s.adversary = true;
  char holder = 'F';
  if (name == "rmA" || name == "junior") {
    s.exit = p.remove(key_of('A'), key_of('K'), s.pre);
    holder = 'A';
  } else if (name == "rmF") {
    s.exit = p.remove(key_of('F'), key_of('K'), s.pre);
  } else {
    s.exit = p.leave(key_of('K'), s.pre);
  }
  s.start.assign(3, s.pre);
  s.start[s.honest.find(holder)] = {s.exit};
  return s;
}

struct World {
  std::vector<Heads> views;
  std::vector<Heads> before;  // what each held before its last merge
  std::set<RecordId> forged;
  std::set<RecordId> honest_signed;
  unsigned forgot = 0;
  bool let_in_new = false, let_in_again = false;
  std::string path;

  std::string key() const {
    std::string out;
    auto put = [&](const RecordId& id) { out.append(reinterpret_cast<const char*>(id.data()), 6); };
    for (const auto& v : views) {
      for (const auto& id : v) put(id);
      out += '|';
    }
    for (const auto& id : forged) put(id);
    out += static_cast<char>(forgot);
    out += let_in_new ? 'n' : '-';
    out += let_in_again ? 'a' : '-';
    return out;
  }
};

struct Move {
  enum Kind { kSign, kSend, kRestart, kForge, kDeliver } kind;
  Move(Kind k, char w, RecordKind wh = {}, char t = 0, int dest = -1) : kind(k), who(w), what(wh), target(t), to(dest) {}
  static Move deliver(const RecordId& r, std::size_t to) {
    Move m(kDeliver, 'K', {}, 0, static_cast<int>(to));
    m.record = r;
    return m;
  }
  char who = 0;              // signer, sender, machine restarting, forger
  RecordKind what{};         // what is signed
  char target = 0;
  int to = -1;               // receiving machine
  std::string base;          // a forgery's parents
  RecordId record{};         // the forgery delivered
};

struct Finding {
  std::string what;
  std::string path;
};

class Model {
 public:
  Model(const std::string& scenario, HistoryRules rules)
      : pool_(key_of('F'), rules), s_(build(pool_, scenario)), rules_(rules) {}

  World start() const {
    World w;
    w.views = s_.start;
    w.before = s_.start;
    return w;
  }
  const History& h() const { return pool_.history(); }
  const Scenario& scenario() const { return s_; }

  Heads everything(const World& w) {
    Heads all;
    for (const auto& v : w.views) all.insert(all.end(), v.begin(), v.end());
    all.insert(all.end(), w.forged.begin(), w.forged.end());
    all.insert(all.end(), w.honest_signed.begin(), w.honest_signed.end());
    return h().heads_of(all);
  }
  bool live(const World& w, std::size_t i) const { return (w.forgot & (1u << i)) == 0; }

  // Parents for a forgery: from before the exit, on its own forgeries, what it heard since without its
  // exit, or everything it heard.
  Heads base(const World& w, const std::string& name) {
    Heads own(w.forged.begin(), w.forged.end());
    if (name == "pre") return s_.pre;
    if (name == "chain") return pool_.unite(s_.pre, own);
    const Heads all = everything(w);
    if (name == "now") return all;
    const auto known = h().closure(all);
    Heads exits{s_.exit};
    for (const auto& id : known) {
      const HistoryRecord* r = h().find(id);
      if (r->kind == RecordKind::kRemove && r->target == pk('K') && r->by != pk('K') && r->by != pk('O'))
        exits.push_back(id);
    }
    Heads late;
    for (const auto& id : known) {
      bool knows = w.forged.contains(id);
      for (const auto& z : exits) knows = knows || h().covers({id}, z);
      if (!knows) late.push_back(id);
    }
    return pool_.unite(h().heads_of(late), own);
  }

  std::vector<Move> moves(const World& w, std::size_t max_forged) {
    std::vector<Move> out;
    for (std::size_t i = 0; i < s_.honest.size(); ++i) {
      if (!live(w, i)) continue;
      const char me = s_.honest[i];
      const auto o = h().outcome_at(w.views[i]);
      if (o.active(pk(me))) {
        for (const auto& [who, adm] : o.members) {
          const char t = letter_of(who);
          if (t != me) out.push_back(Move(Move::kSign, me, RecordKind::kRemove, t));
        }
        out.push_back(Move(Move::kSign, me, RecordKind::kLeave));
        if (!w.let_in_new) out.push_back(Move(Move::kSign, me, RecordKind::kAdmit, 'N'));
        if (!w.let_in_again)
          for (char t : s_.honest)
            if (t != me && t != 'N' && !o.active(pk(t)))
              out.push_back(Move(Move::kSign, me, RecordKind::kAdmit, t));
      }
      if (h().ack_due_at(pk(me), w.views[i])) out.push_back(Move(Move::kSign, me, RecordKind::kAck));
      for (std::size_t j = 0; j < s_.honest.size(); ++j)
        if (j != i && live(w, j) && pool_.unite(w.views[j], w.views[i]) != w.views[j])
          out.push_back(Move(Move::kSend, me, RecordKind{}, 0, static_cast<int>(j)));
      if (w.before[i] != w.views[i]) out.push_back(Move(Move::kRestart, me));
    }
    if (!s_.adversary) return out;
    if (w.forged.size() < max_forged) {
      bool puppet = false;
      for (const auto& id : w.forged)
        if (h().find(id)->kind == RecordKind::kAdmit && h().find(id)->target == pk('O')) puppet = true;
      std::vector<std::pair<char, std::pair<RecordKind, char>>> kinds{
          {'K', {RecordKind::kAdmit, 'O'}}, {'K', {RecordKind::kLeave, 0}}, {'K', {RecordKind::kAck, 0}},
          {'K', {RecordKind::kMeta, 0}}};
      for (char t : s_.honest) {
        kinds.push_back({'K', {RecordKind::kRemove, t}});
        if (puppet) kinds.push_back({'O', {RecordKind::kRemove, t}});
      }
      for (const auto& [signer, kt] : kinds)
        for (const char* b : {"pre", "chain", "late", "now"}) {
          if (signer == 'O' && std::string(b) == "pre") continue;
          Move m(Move::kForge, signer, kt.first, kt.second);
          m.base = b;
          out.push_back(m);
        }
    }
    for (const auto& r : w.forged)
      for (std::size_t j = 0; j < s_.honest.size(); ++j)
        if (live(w, j) && !h().covers(w.views[j], r)) {
          out.push_back(Move::deliver(r, j));
        }
    return out;
  }

  RecordId sign(char by, RecordKind what, char target, Heads parents, const std::string& body = {}) {
    return pool_.sign(key_of(by), what, target ? pk(target) : EndpointId{}, std::move(parents), body);
  }

  World apply(const World& w0, const Move& m) {
    World w = w0;
    std::vector<std::size_t> touched;
    auto take = [&](std::size_t j, const Heads& more) {
      w.before[j] = w.views[j];
      w.views[j] = pool_.unite(w.views[j], more);
      touched.push_back(j);
    };
    std::string text;
    switch (m.kind) {
      case Move::kSign: {
        const std::size_t i = s_.honest.find(m.who);
        const RecordId r = sign(m.who, m.what, m.target, w.views[i]);
        w.honest_signed.insert(r);
        w.views[i] = {r};
        w.before[i] = w.views[i];  // stored before it is sent
        touched.push_back(i);
        if (m.what == RecordKind::kAdmit) (m.target == 'N' ? w.let_in_new : w.let_in_again) = true;
        text = std::string(1, m.who) + " signs " + kind_text(m.what) + (m.target ? std::string(" ") + m.target : "");
        break;
      }
      case Move::kSend: {
        const std::size_t i = s_.honest.find(m.who);
        take(static_cast<std::size_t>(m.to), w.views[i]);
        text = std::string(1, m.who) + " sends to " + s_.honest[static_cast<std::size_t>(m.to)];
        break;
      }
      case Move::kRestart: {
        const std::size_t i = s_.honest.find(m.who);
        w.views[i] = w.before[i];
        text = std::string(1, m.who) + " restarts";
        break;
      }
      case Move::kForge: {
        const RecordId r = sign(m.who, m.what, m.target, base(w, m.base), "forged");
        w.forged.insert(r);
        text = std::string(1, m.who) + " forges " + kind_text(m.what) + (m.target ? std::string(" ") + m.target : "") +
               " on " + m.base;
        break;
      }
      case Move::kDeliver:
        take(static_cast<std::size_t>(m.to), {m.record});
        text = "K hands " + kind_text(h().find(m.record)->kind) + " to " + s_.honest[static_cast<std::size_t>(m.to)];
        break;
    }
    for (std::size_t i : touched)
      if (live(w, i) && h().may_forget_at(pk(s_.honest[i]), w.views[i])) w.forgot |= 1u << i;
    w.path += text + "; ";
    return w;
  }

  static std::string kind_text(RecordKind k) {
    switch (k) {
      case RecordKind::kAdmit: return "admit";
      case RecordKind::kRemove: return "remove";
      case RecordKind::kLeave: return "leave";
      case RecordKind::kMeta: return "meta";
      case RecordKind::kLink: return "link";
      case RecordKind::kInvite: return "invite";
      case RecordKind::kAck: return "ack";
    }
    return "?";
  }

  // Everyone exchanges everything (the adversary's records too, or none) and acknowledges, until still.
  World heal(World w, bool with_forged) {
    for (int round = 0; round < 6; ++round) {
      const std::string before = w.key();
      for (std::size_t j = 0; j < s_.honest.size(); ++j) {
        if (!live(w, j)) continue;
        const std::set<RecordId> forged = w.forged;
        if (with_forged)
          for (const auto& r : forged)
            if (!h().covers(w.views[j], r)) w = apply(w, Move::deliver(r, j));
      }
      for (std::size_t i = 0; i < s_.honest.size(); ++i)
        for (std::size_t j = 0; j < s_.honest.size(); ++j)
          if (i != j && live(w, i) && live(w, j) && pool_.unite(w.views[j], w.views[i]) != w.views[j])
            w = apply(w, Move(Move::kSend, s_.honest[i], RecordKind{}, 0, static_cast<int>(j)));
      for (std::size_t i = 0; i < s_.honest.size(); ++i)
        if (live(w, i) && h().ack_due_at(pk(s_.honest[i]), w.views[i]))
          w = apply(w, Move(Move::kSign, s_.honest[i], RecordKind::kAck));
      if (w.key() == before) break;
    }
    return w;
  }

  // An honest member removed the key's remover concurrently with that remover's removal of the key: the key
  // is a member wherever that removal stands, and acts as one.
  bool remover_removed_apart(const Heads& d) {
    const HistoryRecord* exit = h().find(s_.exit);
    if (exit->kind != RecordKind::kRemove) return false;
    for (const auto& y : h().closure(d)) {
      const HistoryRecord* r = h().find(y);
      if (s_.honest.find(letter_of(r->by)) == std::string::npos) continue;  // an honest member's
      if ((r->kind == RecordKind::kRemove && r->target == exit->by) || (r->kind == RecordKind::kLeave && r->by == exit->by))
        if (h().valid(y) && !h().covers({y}, s_.exit) && !h().covers({s_.exit}, y)) return true;
    }
    return false;
  }

  // Each honest member of the state the exit was signed in, other than its signer and target, built on it
  // before it held any forgery (at least one did): the counter-removal window is closed.
  bool acknowledged(const RecordId& z, const Heads& d, const World& w) {
    const HistoryRecord* zr = h().find(z);
    const EndpointId target = zr->kind == RecordKind::kLeave ? zr->by : zr->target;
    const auto then = h().outcome_at(zr->parents);
    std::set<EndpointId> built;
    for (const auto& v : h().closure(d)) {
      const HistoryRecord* vr = h().find(v);
      if (v == z || !h().covers({v}, z)) continue;
      bool clean = true;
      for (const auto& f : w.forged)
        if (h().covers({v}, f)) clean = false;
      if (clean) built.insert(vr->by);
    }
    bool third = false;
    for (const auto& [who, adm] : then.members) {
      if (who == zr->by || who == target || who == pk('K') || who == pk('O')) continue;
      if (!built.contains(who)) return false;
      third = true;
    }
    return third;
  }

  // The key removed z's signer, apart from z, and each other honest member of that removal's past built
  // on it before it held the exit: the key removes a machine through a third member, and what that
  // machine signed apart from the removal, z among it, falls with it (the bound in the header).
  bool falls_with_its_signer(const RecordId& z, const Heads& d, const HistoryOutcome& res, const World& w) {
    const EndpointId signer = h().find(z)->by;
    for (const auto& f : res.exits) {
      const HistoryRecord* fr = h().find(f);
      if (!w.forged.contains(f) || fr->kind != RecordKind::kRemove || fr->target != signer) continue;
      if (h().covers({f}, z) || h().covers({z}, f)) continue;
      std::set<EndpointId> built;
      for (const auto& v : h().closure(d))
        if (h().covers({v}, f) && !h().covers({v}, s_.exit)) built.insert(h().find(v)->by);
      bool each = false;
      for (const auto& [who, adm] : h().outcome_at(fr->parents).members) {
        if (who == signer || s_.honest.find(letter_of(who)) == std::string::npos) continue;
        each = built.contains(who);
        if (!each) break;
      }
      if (each) return true;
    }
    return false;
  }

  std::optional<std::string> check(const World& w, bool final) {
    for (std::size_t i = 0; i < s_.honest.size(); ++i) {
      if (!live(w, i)) continue;
      const Heads& d = w.views[i];
      const auto res = h().outcome_at(d);
      const std::string at = std::string(" at ") + s_.honest[i];
      // (d): what an active honest machine signed since its admission counts.
      for (const auto& r : h().closure(d)) {
        const HistoryRecord* rec = h().find(r);
        auto member = res.members.find(rec->by);
        if (member == res.members.end() || s_.honest.find(letter_of(rec->by)) == std::string::npos) continue;
        if (r != member->second && h().covers({r}, member->second) && h().valid(r) &&
            !std::binary_search(res.counted.begin(), res.counted.end(), r))
          return std::string("d: a record of active ") + letter_of(rec->by) + " set aside" + at;
      }
      if (!s_.adversary || !h().covers(d, s_.exit)) continue;  // where the exit is not held, K acts
      const auto& rh = without_adversary(d, w.forged);
      if (rh.active(pk('K'))) continue;  // the honest records themselves keep K in
      // An honest removal of the exit's signer, made without it, undoes the exit: K was a member for the
      // honest machines that took its records before another exit put it out.
      if (!std::binary_search(rh.exits.begin(), rh.exits.end(), s_.exit)) continue;
      // Where an honest removal of its remover keeps K's exit from counting, K acted as the member it
      // was there (an honest member may remove it later; what it did as a member stays).
      const bool member_there =
          remover_removed_apart(d) && (res.active(pk('K')) || !std::binary_search(res.exits.begin(), res.exits.end(), s_.exit));
      if (res.active(pk('O')) && !member_there) return "a: the puppet is a member" + at;
      if (res.meta != rh.meta && !member_there) return "a: the name changed" + at;
      for (const auto& [who, adm] : res.members) {
        if (rh.active(who) || letter_of(who) == 'O') continue;
        bool let_in_anew = false;  // by a member, counting only with the adversary's records held
        for (const auto& r : res.counted) {
          const HistoryRecord* rec = h().find(r);
          if (rec->kind == RecordKind::kAdmit && rec->target == who &&
              s_.honest.find(letter_of(rec->by)) != std::string::npos &&
              !std::binary_search(rh.counted.begin(), rh.counted.end(), r))
            let_in_anew = true;
        }
        if (let_in_anew) continue;
        bool window = false;  // the counter-removal window: its exits nobody else built on
        if (who != pk('K'))
          for (const auto& z : rh.exits) {
            const HistoryRecord* zr = h().find(z);
            if ((zr->kind == RecordKind::kRemove ? zr->target : zr->by) != who) continue;
            // An exit a counted admission of the machine came after puts it out no more.
            bool undone = false;
            for (const auto& r : rh.counted) {
              const HistoryRecord* rec = h().find(r);
              undone = undone || (rec->kind == RecordKind::kAdmit && rec->target == who && h().covers({r}, z));
            }
            if (undone) continue;
            window = !acknowledged(z, d, w) || falls_with_its_signer(z, d, res, w);
            if (!window) break;
          }
        if (who == pk('K') && remover_removed_apart(d)) continue;
        if (!window) return std::string("a: ") + letter_of(who) + " is back" + at;
      }
    }
    // (c): a machine that forgot is out in every history the records so far can make.
    if (w.forgot == 0 && !final) return std::nullopt;
    const Heads all = everything(w);
    Heads honest;
    for (const auto& id : h().closure(all)) {
      bool clean = true;
      for (const auto& f : w.forged)
        if (h().covers({id}, f)) clean = false;
      if (clean) honest.push_back(id);
    }
    // Where honest records undo K's exit, K is a member, and a member that signs two branches of its own
    // history (a removal on one, its leave on another) undoes what it did on one by the other, sent later:
    // the bound in the header, not a fault of the forgetting rule.
    bool member_key = false;
    if (s_.adversary) {
      const auto without = h().outcome_at(all, &w.forged);
      member_key = !std::binary_search(without.exits.begin(), without.exits.end(), s_.exit);
    }
    for (std::size_t i = 0; i < s_.honest.size() && !member_key; ++i) {
      if (live(w, i)) continue;
      for (const Heads& hs : {all, pool_.unite(h().heads_of(honest), w.views[i])}) {
        const auto o = h().outcome_at(hs);
        auto it = o.members.find(pk(s_.honest[i]));
        // Listed by an admission it held when it forgot (a new one is a new join).
        if (it != o.members.end() && h().covers(w.views[i], it->second))
          return std::string("c: ") + s_.honest[i] + " forgot its team and is listed";
      }
    }
    if (!final) return std::nullopt;
    // (b): one outcome among those that hold the same, and the same whatever order a history took them in.
    std::optional<HistoryOutcome> first;
    for (std::size_t i = 0; i < s_.honest.size(); ++i) {
      if (!live(w, i)) continue;
      const auto o = h().outcome_at(w.views[i]);
      if (first) {
        if (first->members != o.members || first->meta != o.meta) return std::string("b: the machines decide differently");
        continue;
      }
      History fresh(std::string(kTeamId), pk('F'), rules());
      std::vector<HistoryRecord> recs;
      for (const auto& id : h().closure(w.views[i])) recs.push_back(*h().find(id));
      std::reverse(recs.begin(), recs.end());
      fresh.add(recs, &checked_);
      if (fresh.outcome() != o) return std::string("b: another order decides otherwise at ") + s_.honest[i];
      first = o;
    }
    return std::nullopt;
  }

  HistoryRules rules() const { return rules_; }

  // The outcome as if the adversary had signed nothing of what it forged (kept: the pool only grows).
  const HistoryOutcome& without_adversary(const Heads& d, const std::set<RecordId>& forged) {
    std::string key;
    for (const auto& id : d) key.append(reinterpret_cast<const char*>(id.data()), 8);
    key += '|';
    for (const auto& id : forged) key.append(reinterpret_cast<const char*>(id.data()), 8);
    auto it = counterfactual_.find(key);
    if (it == counterfactual_.end()) it = counterfactual_.emplace(key, h().outcome_at(d, &forged)).first;
    return it->second;
  }

 private:
  Pool pool_;
  Scenario s_;
  HistoryRules rules_;
  CheckedSignatures checked_;
  std::map<std::string, HistoryOutcome> counterfactual_;
};

struct Explorer {
  explicit Explorer(Model& model) : m(model) {}
  Model& m;
  std::size_t max_forged = 3;
  std::map<std::string, int> seen;
  std::size_t states = 0;
  std::optional<Finding> found;

  void leaf(const World& w) {
    for (bool with_forged : {true, false}) {
      const World healed = m.heal(w, with_forged);
      if (auto bad = m.check(healed, true)) {
        found = Finding{*bad, healed.path};
        return;
      }
    }
  }
  void explore(const World& w, int left) {
    if (found) return;
    auto [it, fresh] = seen.try_emplace(w.key(), left);
    if (!fresh && it->second >= left) return;
    it->second = left;
    ++states;
    if (auto bad = m.check(w, false)) {
      found = Finding{*bad, w.path};
      return;
    }
    const auto ms = m.moves(w, max_forged);
    if (left == 0 || ms.empty()) {
      leaf(w);
      return;
    }
    for (const auto& mv : ms) explore(m.apply(w, mv), left - 1);
  }
  void random(std::uint32_t seed, int length) {
    std::mt19937 rng(seed);
    World w = m.start();
    for (int d = 0; d < length && !found; ++d) {
      const auto ms = m.moves(w, max_forged + 2);
      if (ms.empty()) break;
      w = m.apply(w, ms[std::uniform_int_distribution<std::size_t>(0, ms.size() - 1)(rng)]);
      ++states;
      if (auto bad = m.check(w, false)) found = Finding{*bad, w.path};
    }
    if (!found) leaf(w);
  }
};

// Explores one team; the first violation, with the seed that reached it when random.
std::optional<std::string> run(const std::string& scenario, HistoryRules rules, int depth, long runs, long first_seed,
                               std::size_t* states = nullptr) {
  Model m(scenario, rules);
  Explorer ex(m);
  ex.explore(m.start(), scenario == "five" ? std::min(depth, 1) : depth);
  if (ex.found) return scenario + ": " + ex.found->what + " after: " + ex.found->path;
  for (long seed = first_seed; seed < first_seed + runs; ++seed) {
    ex.random(static_cast<std::uint32_t>(seed), 12);
    if (ex.found)
      return scenario + ", seed " + std::to_string(seed) + " (ZN_HISTORY_MODEL_SEED=" + std::to_string(seed) +
             "): " + ex.found->what + " after: " + ex.found->path;
  }
  if (states) *states = ex.states;
  return std::nullopt;
}

struct Budget {
  int depth;
  long runs;
  long seed;
};
Budget budget() {
  const auto fixed = env_number("ZN_HISTORY_MODEL_SEED");
  const auto runs = env_number("ZN_HISTORY_MODEL_RUNS");
  return {static_cast<int>(env_number("ZN_HISTORY_MODEL_DEPTH").value_or(2)),
          fixed && !runs ? 1 : runs.value_or(20), fixed.value_or(1)};
}

class HistoryModel : public ::testing::TestWithParam<std::string> {};

TEST_P(HistoryModel, InvariantsHoldInEveryOrderAndAtRandom) {
  const Budget b = budget();
  std::size_t states = 0;
  const auto bad = run(GetParam(), HistoryRules{}, b.depth, b.runs, b.seed, &states);
  EXPECT_EQ(bad.value_or(""), "");
  std::printf("%s: %zu states, every order to depth %d, %ld random runs\n", GetParam().c_str(), states, b.depth, b.runs);
}

// Walks longer than the suite's found these; each is walked again on its own.
TEST(HistoryModelWalks, EachWalkThatFoundAFaultHolds) {
  const std::vector<std::pair<const char*, long>> walks{
      {"junior", 41217},   // last words did not count as building on a removal
      {"rmA", 63645},      // a puppet never of a removal's team was asked to build on it
      {"rmF", 104388},     // the key the other exit puts out pinned its puppet's removal
      {"rmA", 101213},     // last words past two removals, one made apart
      {"junior", 101213},
      {"left", 101953},    // a departed key's records past its leave, made apart, counted as last words
      {"left", 107294},    // a puppet's removal of a machine already out counted as last words
      {"left", 242716},    // a puppet in only where the other exit does not stand pinned a forgery
      {"rmF", 446168},     // a machine the key removes through a third member: its removal of that member falls
      {"left", 946693},    // the departed key's record apart from its leave counted as building
      {"left", 1121037},
      {"left", 901119},
      {"left", 972562},
      {"rmA", 953551},     // last words of a machine out only where a counter-removal stands did not count
      {"junior", 954299},
      {"rmF", 956701},
      {"rmA", 120533},     // a machine removed apart from its honest record kept from building
      {"rmA", 243157},
      {"rmF", 360298},
      {"rmF", 485957},
      {"rmA", 609659},     // a machine out either way was not asked
      {"junior", 609659},
      {"rmA", 239243},     // the key's own leave said its forged record was last words
      {"rmA", 843686},     // a removal made before its signer's removal said the key it put out was out only there
      {"rmF", 367967},     // a builder's discount narrowed to removals made without the other exit broke a ring
  };
  for (const auto& [team, seed] : walks) EXPECT_EQ(run(team, HistoryRules{}, 0, 1, seed).value_or(""), "");
}

// A suite per team, so that they run side by side.
INSTANTIATE_TEST_SUITE_P(RemovedByAMember, HistoryModel, ::testing::Values("rmA"));
INSTANTIATE_TEST_SUITE_P(RemovedByTheFounder, HistoryModel, ::testing::Values("rmF"));
INSTANTIATE_TEST_SUITE_P(Departed, HistoryModel, ::testing::Values("left"));
INSTANTIATE_TEST_SUITE_P(RemovedByAJuniorMachine, HistoryModel, ::testing::Values("junior"));
INSTANTIATE_TEST_SUITE_P(FourHonest, HistoryModel, ::testing::Values("cycle"));
INSTANTIATE_TEST_SUITE_P(FiveHonest, HistoryModel, ::testing::Values("five"));

// Each rule taken out on its own: the model itself finds a violation.
struct RuleOut {
  const char* name;
  bool HistoryRules::*rule;
  const char* team;  // the team whose exploration catches it first
  long seed = 0;     // where only a longer random walk does: the first seed that reaches it
};

class HistoryModelRuleOut : public ::testing::TestWithParam<RuleOut> {};

TEST_P(HistoryModelRuleOut, TheModelFails) {
  const Budget b = budget();
  HistoryRules rules;
  rules.*GetParam().rule = false;
  const bool walk = GetParam().seed != 0 && !env_number("ZN_HISTORY_MODEL_SEED");
  const auto bad = run(GetParam().team, rules, b.depth, b.runs, walk ? GetParam().seed : b.seed);
  ASSERT_TRUE(bad.has_value()) << GetParam().name << " taken out, and the model holds";
  std::printf("%s out: %s\n", GetParam().name, bad->c_str());
}

INSTANTIATE_TEST_SUITE_P(Rules, HistoryModelRuleOut,
                         ::testing::Values(RuleOut{"exit_cuts", &HistoryRules::exit_cuts, "rmA"},
                                           RuleOut{"readmission", &HistoryRules::readmission, "rmA"},
                                           RuleOut{"authority_chain", &HistoryRules::authority_chain, "rmA"},
                                           RuleOut{"cut_cannot_strike", &HistoryRules::cut_cannot_strike, "junior"},
                                           RuleOut{"rings_count_whole", &HistoryRules::rings_count_whole, "junior"},
                                           RuleOut{"doubt_cuts", &HistoryRules::doubt_cuts, "junior", 1708},
                                           RuleOut{"pinning", &HistoryRules::pinning, "rmA", 1797},
                                           RuleOut{"settle_before_forget", &HistoryRules::settle_before_forget, "rmA"},
                                           RuleOut{"any_admission", &HistoryRules::any_admission, "cycle", 235},
                                           RuleOut{"last_words", &HistoryRules::last_words, "left", 2827},
                                           RuleOut{"wait_for_a_third", &HistoryRules::wait_for_a_third, "rmF", 1926}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zn::team
