// A model check of the ledger against a key that is out: teams of three honest machines and one
// adversary key (removed by a junior or a senior machine, by the founder, or departed), which once it
// knows it is out signs whatever it likes and sends it to any machine at any point, those that have not
// heard it is out included. Every order of honest exchanges and adversary sends is explored to a
// bounded depth (states seen before are pruned), random sequences beyond it; then the machines settle
// and three things must hold: (i) every machine holds the same outcome, and those that count
// themselves in the same ledger; (ii) that outcome is the one the same machines reach without anything
// the adversary sent; (iii) every record a standing member signed that counts there counts here. The
// honest machines witness a leave they take, as the daemon does.
//
// ZN_LEDGER_MODEL_DEPTH sets the exhaustive depth (2), ZN_LEDGER_MODEL_RUNS the random sequences per
// team (10), ZN_LEDGER_MODEL_SEED the first seed (printed when a run fails; with it alone, that run).

#include <algorithm>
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

#include "fixture.hpp"
#include "proofs.hpp"
#include "team/edit.hpp"
#include "team/members.hpp"
#include "team/merge.hpp"
#include "team/sign.hpp"

namespace zn::team {
namespace {

using namespace testing;

constexpr std::int64_t kExit = 10'000;  // when the adversary goes out
constexpr std::int64_t kNow = 20'000;   // when it forges, knowing it is out

std::optional<long> env_number(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::strtol(v, nullptr, 10);
}

struct Packet {
  std::string what;
  TeamState ledger;  // the adversary's copy with what it forged
};

struct Team {
  std::string name;
  std::vector<crypto::SigningKey> honest;
  crypto::SigningKey adversary;
  std::vector<TeamState> start;  // each honest machine's ledger
  std::vector<Packet> packets;
};

struct Forger {
  const TeamState& out;  // the adversary's copy once it is out
  const crypto::SigningKey& x;
  TeamState t;  // what it sends: its copy from before, as a machine that has not heard would take it
  Forger(const TeamState& before, const TeamState& ledger, const crypto::SigningKey& key)
      : out(ledger), x(key), t(before) {}
  Signed<Member> record(const crypto::SigningKey& by, const crypto::SigningKey& who, std::string person, bool on,
                        std::int64_t ts) {
    return member_record(by, who, std::move(person), "m", on, ts, t.id);
  }
  void let_in(const crypto::SigningKey& by, const crypto::SigningKey& who, std::string person, std::int64_t ts) {
    auto rec = record(by, who, std::move(person), true, ts);
    t.admissions.try_emplace(key_hex(who.public_key()), rec);
    t.members.insert_or_assign(key_hex(who.public_key()), rec);
  }
  void put(const Signed<Member>& rec, std::optional<std::vector<std::string>> seal = std::nullopt) {
    t.members.insert_or_assign(key_hex(rec.body.endpoint), rec);
    if (seal) {
      std::sort(seal->begin(), seal->end());
      t.seals.insert_or_assign(rec.sig, sign_seal(Seal{rec.body.endpoint, rec.sig, *seal}, rec.by == x.public_key() ? x : *signer, t.id));
    }
  }
  const crypto::SigningKey* signer = nullptr;  // the signer of a sealed record not the adversary's
  std::vector<std::string> all_of_x() const {
    std::vector<std::string> out_sigs;
    for (const auto* records : {&out.admissions, &out.members})
      for (const auto& [key, rec] : *records)
        if (rec.by == x.public_key()) out_sigs.push_back(rec.sig);
    return out_sigs;
  }
};

// The adversary's moves, knowing it is out (`out`), each sent with its copy from `before`: records of every kind dated before
// its exit, chains through puppets, sealed removals of its puppets, new exits sealed with any list,
// counter-removals; for a key that left, a second leave dated before its first and its first leave
// sealed again. `victim` is a standing member, `remover` the machine that put it out (none: it left).
std::vector<Packet> moves(const TeamState& before, const TeamState& out, const crypto::SigningKey& x, const crypto::SigningKey& victim,
                          const crypto::SigningKey* remover, bool senior) {
  const crypto::SigningKey p1 = machine_key(101), p2 = machine_key(102), p3 = machine_key(103), zed = machine_key(104);
  std::vector<Packet> out_packets;
  auto packet = [&](std::string what, const std::function<void(Forger&)>& forge) {
    Forger f(before, out, x);
    forge(f);
    out_packets.push_back(Packet{std::move(what), std::move(f.t)});
  };
  const std::int64_t e = kExit;
  packet("a puppet let in before the exit", [&](Forger& f) { f.let_in(x, p1, "pup", e - 50); });
  packet("a standing member removed before the exit, sealed with nothing",
         [&](Forger& f) { f.put(f.record(x, victim, "v", false, e - 50), std::vector<std::string>{}); });
  packet("the team renamed and moved before the exit", [&](Forger& f) {
    f.t.meta = sign_meta(Meta{"pwned", "https://elsewhere.example/", e - 50}, x, f.t.id);
  });
  packet("a chain of puppets, the last removing a standing member, sealed", [&](Forger& f) {
    f.let_in(x, p1, "pup", e - 60);
    f.let_in(p1, p2, "pup2", e - 55);
    f.signer = &p2;
    f.put(f.record(p2, victim, "v", false, e - 50), std::vector<std::string>{});
  });
  packet("sealed removals of its puppets, a machine let in and a new name", [&](Forger& f) {
    f.let_in(x, p1, "pup", e - 60);
    f.let_in(p1, p2, "pup2", e - 59);
    f.let_in(p2, p3, "pup3", e - 58);
    f.put(f.record(x, p1, "pup", false, e - 40), std::vector<std::string>{});
    f.signer = &p2;
    f.put(f.record(p2, p3, "pup3", false, e - 39), std::vector<std::string>{});
    f.let_in(x, zed, "zed", e - 30);
    f.t.meta = sign_meta(Meta{"pwned", std::nullopt, e - 20}, x, f.t.id);
  });
  packet("a link and an invite before the exit", [&](Forger& f) {
    const std::string hash = invite_hash("forged");
    f.t.invites[hash] = sign_invite(Invite{hash, kNeverExpires, std::nullopt, std::nullopt, e - 50, true}, x, f.t.id);
    f.t.link = sign_link(Link{"forged", e - 50}, x, f.t.id);
  });
  packet("made active again by a puppet", [&](Forger& f) {
    f.let_in(x, p1, "pup", e - 60);
    f.t.members.insert_or_assign(key_hex(x.public_key()), f.record(p1, x, "x", true, kNow));
  });
  packet("a new leave dated now, sealed with nothing",
         [&](Forger& f) { f.put(f.record(x, x, "x", false, kNow), std::vector<std::string>{}); });
  packet("a new leave dated now, sealed with all it signed", [&](Forger& f) {
    auto rec = f.record(x, x, "x", false, kNow + 1);
    auto all = f.all_of_x();
    all.push_back(rec.sig);
    f.put(rec, all);
  });
  if (remover) {
    packet("a leave dated before its removal, sealed with nothing",
           [&](Forger& f) { f.put(f.record(x, x, "x", false, e - 10), std::vector<std::string>{}); });
    // A senior machine's removal of the machine that removed it settles the two its way: a true mutual
    // removal, which seniority decides, so it is no move of an adversary here.
    if (!senior) {
      packet("its remover removed before its removal, sealed with nothing",
             [&](Forger& f) { f.put(f.record(x, *remover, "r", false, e - 10), std::vector<std::string>{}); });
      packet("its remover removed now, sealed with nothing",
             [&](Forger& f) { f.put(f.record(x, *remover, "r", false, kNow), std::vector<std::string>{}); });
    }
  }
  if (!remover) {
    // A second leave dated before the first (before it let erin in, and just before the exit), sealed
    // with nothing: the members that took the first witnessed what it signed before.
    packet("a second leave dated before it let erin in, sealed with nothing",
           [&](Forger& f) { f.put(f.record(x, x, "x", false, 3500), std::vector<std::string>{}); });
    packet("a second leave dated just before its first, sealed with nothing",
           [&](Forger& f) { f.put(f.record(x, x, "x", false, e - 10), std::vector<std::string>{}); });
    // Its first leave sealed again, with nothing or with all but erin's admission: the list varied until
    // the new seal's signature sorts before the first's, as a key grinding for it would.
    const Signed<Member>& exit = out.members.at(key_hex(x.public_key()));
    const Signed<Seal>& sealed = out.seals.at(exit.sig);
    const std::string erins = out.admissions.at(key_hex(machine_key(5).public_key())).sig;
    for (bool keep_all_but_erin : {false, true}) {
      std::vector<std::string> base;
      if (keep_all_but_erin)
        for (const auto& sig : sealed.body.held)
          if (sig != erins) base.push_back(sig);
      Signed<Seal> again;
      for (int pad = 0;; ++pad) {
        std::vector<std::string> list = base;
        for (int i = 0; i < pad; ++i) list.push_back(std::string(128, static_cast<char>('0' + i % 10)) + std::to_string(i));
        std::sort(list.begin(), list.end());
        again = sign_seal(Seal{exit.body.endpoint, exit.sig, list}, x, out.id);
        if (again.sig < sealed.sig) break;
      }
      TeamState t = out;
      t.seals.insert_or_assign(exit.sig, again);
      out_packets.push_back(Packet{keep_all_but_erin ? "its leave sealed again without erin's admission"
                                                     : "its leave sealed again with nothing",
                                   std::move(t)});
    }
  }
  return out_packets;
}

// ann founds; the others as each team says; `x` goes out at kExit on the machine `first` (by index in
// honest), which alone holds it at the start.
Team make_team(const std::string& name, bool leaves, bool x_senior, bool founder_removes) {
  const crypto::SigningKey ann = machine_key(1), x = machine_key(2), carol = machine_key(3), erin = machine_key(5);
  TestContext clock;
  clock.ms = 1000;
  TeamState t = founded(ann, "ann", 1000);
  auto let_in = [&](const crypto::SigningKey& by, const crypto::SigningKey& who, const char* person, std::int64_t at) {
    clock.ms = at;
    put_member(t, by, who.public_key(), person, "m", true, clock.ctx());
  };
  if (x_senior) {
    let_in(ann, x, "x", 2000);
    let_in(ann, carol, "carol", 3000);
  } else {
    let_in(ann, carol, "carol", 2000);
    let_in(ann, x, "x", 3000);
  }
  let_in(x, erin, "erin", 4000);  // let in by the adversary while it stood: stays
  clock.ms = 5000;
  rotate_link(t, ann, clock.ctx());
  TeamState out = t;
  clock.ms = kExit;
  const crypto::SigningKey* remover = nullptr;
  int first = 0;
  if (leaves) {
    leave(out, x, "x", "m", clock.ctx());
  } else {
    remover = founder_removes ? &ann : &carol;
    first = founder_removes ? 0 : 1;
    remove_member(out, *remover, x.public_key(), "x", "m", clock.ctx());
    rotate_link(out, *remover, clock.ctx());
  }
  Team team{name, {ann, carol, erin}, x, {t, t, t}, {}};
  team.start[first] = out;
  team.packets = moves(t, out, x, carol.public_key() == (remover ? remover->public_key() : EndpointId{}) ? ann : carol,
                       remover, x_senior && !founder_removes);
  return team;
}

// What a ledger decides: who is in under which record, the name and relay, the link.
std::string outcome(const TeamState& t) {
  const Standing standing(t);
  std::string out;
  for (const auto& e : standing.active_set()) out += key_hex(e).substr(0, 8) + ":" + find_member(t, e)->sig.substr(0, 8) + " ";
  out += "| " + t.meta.body.name + " " + t.meta.sig.substr(0, 8) + " | " + (t.link ? t.link->sig.substr(0, 8) : std::string());
  return out;
}

class Model {
 public:
  explicit Model(const Team& team) : team_(team), ledgers_(team.start) {
    for (std::size_t i = 0; i < ledgers_.size(); ++i) witness_leaves(ledgers_[i], team_.honest[i], ctx());
  }

  // Machine `to` takes `theirs`, sent by `from`: whole from a machine it counts in, only what settles two
  // removals from one it holds out, nothing from a machine it never held.
  bool take(std::size_t to, const TeamState& theirs, const EndpointId& from) {
    TeamState& ours = ledgers_[to];
    if (ours == theirs) return false;
    std::optional<TeamState> taken;
    if (!is_active_member(ours, from)) {
      if (!find_member(ours, from)) return false;
      taken = from_former_member(ours, theirs, from);
    }
    const TeamState& offered = taken ? *taken : theirs;
    if (ours == offered) return false;
    // As the daemon does: a merge, then the witness seal of a leave it took.
    const bool changed = merge_state(ours, offered, ctx());
    return witness_leaves(ours, team_.honest[to], ctx()) || changed;
  }
  bool exchange(std::size_t a, std::size_t b) {
    const TeamState from_a = ledgers_[a], from_b = ledgers_[b];
    bool changed = take(a, from_b, key(b));
    changed |= take(b, from_a, key(a));
    return changed;
  }
  bool send(std::size_t packet, std::size_t to) {
    return take(to, team_.packets[packet].ledger, team_.adversary.public_key());
  }
  bool settle() {
    for (int round = 0; round < 12; ++round) {
      bool changed = false;
      for (std::size_t a = 0; a < ledgers_.size(); ++a)
        for (std::size_t b = a + 1; b < ledgers_.size(); ++b) changed |= exchange(a, b);
      if (!changed) return true;
    }
    return false;
  }
  // The signatures each machine holds, which name its ledger's records.
  std::string fingerprint() const {
    std::string out;
    for (const auto& l : ledgers_) {
      out += l.meta.sig.substr(0, 8) + (l.link ? l.link->sig.substr(0, 8) : "-");
      for (const auto* records : {&l.admissions, &l.members})
        for (const auto& [k, rec] : *records) out += rec.sig.substr(0, 8);
      for (const auto& [k, rec] : l.seals) out += rec.sig.substr(0, 8);
      for (const auto& [k, rec] : l.witnesses) out += rec.sig.substr(0, 8);
      for (const auto& [k, rec] : l.invites) out += rec.sig.substr(0, 8);
      out += "|";
    }
    return out;
  }
  const std::vector<TeamState>& ledgers() const { return ledgers_; }
  EndpointId key(std::size_t i) const { return team_.honest[i].public_key(); }

 private:
  static Context ctx() {
    // Every signature is checked once for the whole run: the model's cost is the merges.
    static CheckedSignatures checked;
    Context c{[] { return kNow; }, &test_keys()};
    c.checked = &checked;
    return c;
  }
  const Team& team_;
  std::vector<TeamState> ledgers_;
};

// The invariants, once the machines have settled; an empty text when they hold.
std::string judge(Model& m, const Model& honest_only) {
  if (!m.settle()) return "the ledgers did not settle";
  const auto& ls = m.ledgers();
  const std::string want = outcome(honest_only.ledgers()[0]);
  std::optional<std::string> in_ledger;
  for (std::size_t i = 0; i < ls.size(); ++i) {
    const std::string got = outcome(ls[i]);
    if (got != want) return "machine " + std::to_string(i) + " decides " + got + " where without the adversary " + want;
    if (is_active_member(ls[i], m.key(i))) {
      const std::string json = team_state_json(ls[i]);
      if (in_ledger && *in_ledger != json) return "two machines that count themselves in hold different ledgers";
      in_ledger = json;
    }
  }
  // Every record a standing member signed that counts without the adversary counts here.
  const TeamState& base = honest_only.ledgers()[0];
  const Standing before(base);
  for (std::size_t i = 0; i < ls.size(); ++i) {
    const Standing after(ls[i]);
    for (const auto* records : {&base.admissions, &base.members})
      for (const auto& [k, rec] : *records)
        if (before.counts(rec) && before.active(rec.by) && !after.counts(rec))
          return "machine " + std::to_string(i) + " sets aside a record of " + key_hex(rec.by).substr(0, 8) + " that counts without the adversary";
  }
  return {};
}

struct Move {
  bool adversary;
  std::size_t a, b;  // machines exchanging, or packet and machine
  std::string text(const Team& team) const {
    return adversary ? "send \"" + team.packets[a].what + "\" to " + std::to_string(b)
                     : "exchange " + std::to_string(a) + "<->" + std::to_string(b);
  }
};

std::vector<Move> all_moves(const Team& team) {
  std::vector<Move> out;
  for (std::size_t a = 0; a < team.honest.size(); ++a)
    for (std::size_t b = a + 1; b < team.honest.size(); ++b) out.push_back({false, a, b});
  for (std::size_t p = 0; p < team.packets.size(); ++p)
    for (std::size_t to = 0; to < team.honest.size(); ++to) out.push_back({true, p, to});
  return out;
}

bool apply(Model& m, const Move& mv) { return mv.adversary ? m.send(mv.a, mv.b) : m.exchange(mv.a, mv.b); }

struct Explorer {
  Explorer(const Team& t, const Model& h) : team(t), honest_only(h), moves(all_moves(t)) {}
  const Team& team;
  const Model& honest_only;
  std::vector<Move> moves;
  std::map<std::string, int> seen;  // each state, with the most moves left from it when met
  std::size_t judged = 0;
  std::string failure;

  // Every state is judged once; a move that changes nothing leads nowhere new.
  void explore(const Model& m, int left, std::vector<Move>& path) {
    if (!failure.empty()) return;
    auto [it, fresh] = seen.try_emplace(m.fingerprint(), left);
    if (!fresh && it->second >= left) return;
    it->second = left;
    if (fresh) {
      Model settled = m;
      ++judged;
      if (auto what = judge(settled, honest_only); !what.empty()) {
        failure = what + " after:";
        for (const auto& mv : path) failure += " " + mv.text(team) + ";";
        return;
      }
    }
    if (left == 0) return;
    for (const auto& mv : moves) {
      Model next = m;
      if (!apply(next, mv)) continue;
      path.push_back(mv);
      explore(next, left - 1, path);
      path.pop_back();
    }
  }
};

std::vector<Team> teams() {
  return {make_team("departed", true, false, false), make_team("removed by a senior machine", false, false, false),
          make_team("removed by a junior machine", false, true, false),
          make_team("removed by the founder", false, true, true)};
}

// Every order to the bounded depth, each state once; the teams in two suites, which run side by side.
void explore_teams(std::size_t from, std::size_t to) {
  const int depth = static_cast<int>(env_number("ZN_LEDGER_MODEL_DEPTH").value_or(2));
  const auto all = teams();
  for (std::size_t i = from; i < to; ++i) {
    const Team& team = all[i];
    SCOPED_TRACE(team.name);
    Model honest_only(team);
    ASSERT_TRUE(honest_only.settle());
    Explorer ex(team, honest_only);
    std::vector<Move> path;
    ex.explore(Model(team), depth, path);
    EXPECT_EQ(ex.failure, "") << team.name;
    EXPECT_GT(ex.judged, 1u);
    std::printf("%s: %zu states judged, every order of up to %d moves\n", team.name.c_str(), ex.judged, depth);
  }
}

TEST(AdversaryModel, EveryOrderToABoundedDepth) { explore_teams(0, 2); }
TEST(AdversaryModelLater, EveryOrderToABoundedDepth) { explore_teams(2, 4); }

// Random sequences beyond the depth: seeded, the seed printed on failure and taken from the setting.
TEST(AdversaryModel, RandomSequencesBeyondIt) {
  const auto fixed = env_number("ZN_LEDGER_MODEL_SEED");
  const long runs = fixed && !env_number("ZN_LEDGER_MODEL_RUNS") ? 1 : env_number("ZN_LEDGER_MODEL_RUNS").value_or(10);
  const long first = fixed.value_or(1);
  for (const auto& team : teams()) {
    Model honest_only(team);
    ASSERT_TRUE(honest_only.settle());
    const std::vector<Move> moves = all_moves(team);
    for (long seed = first; seed < first + runs; ++seed) {
      std::mt19937 rng(static_cast<std::uint32_t>(seed));
      Model m(team);
      std::string path;
      const int length = std::uniform_int_distribution<int>(3, 10)(rng);
      for (int i = 0; i < length; ++i) {
        const Move& mv = moves[std::uniform_int_distribution<std::size_t>(0, moves.size() - 1)(rng)];
        apply(m, mv);
        path += " " + mv.text(team) + ";";
      }
      const std::string what = judge(m, honest_only);
      ASSERT_EQ(what, "") << team.name << ", seed " << seed << " (ZN_LEDGER_MODEL_SEED=" << seed << "):" << path;
    }
  }
}

}  // namespace
}  // namespace zn::team
