#include "team/history.hpp"

#include <algorithm>
#include <bit>
#include <functional>
#include <utility>

#include "crypto/encoding.hpp"

namespace zn::team {
namespace {

using Index = std::uint32_t;

// A set of record indices (ancestry, descendants, what is held, what is ignored): the words that have a
// bit set, by their place. Dense for a team's own history, small where records are many and pasts short.
struct Bits {
  std::vector<std::pair<Index, std::uint64_t>> w;  // sorted by place
  void set(Index i) {
    const Index k = i / 64;
    const std::uint64_t bit = std::uint64_t{1} << (i % 64);
    if (!w.empty() && w.back().first == k) {
      w.back().second |= bit;
      return;
    }
    auto it = std::lower_bound(w.begin(), w.end(), k, [](const auto& e, Index key) { return e.first < key; });
    if (it != w.end() && it->first == k) it->second |= bit;
    else w.insert(it, {k, bit});
  }
  bool test(Index i) const {
    const Index k = i / 64;
    auto it = std::lower_bound(w.begin(), w.end(), k, [](const auto& e, Index key) { return e.first < key; });
    return it != w.end() && it->first == k && ((it->second >> (i % 64)) & 1) != 0;
  }
  void unite(const Bits& o) {
    std::vector<std::pair<Index, std::uint64_t>> out;
    out.reserve(w.size() + o.w.size());
    auto a = w.cbegin();
    auto b = o.w.cbegin();
    while (a != w.cend() || b != o.w.cend()) {
      if (b == o.w.cend() || (a != w.cend() && a->first < b->first)) out.push_back(*a++);
      else if (a == w.cend() || b->first < a->first) out.push_back(*b++);
      else out.emplace_back(a->first, (a++)->second | (b++)->second);
    }
    w = std::move(out);
  }
  void intersect(const Bits& o) {
    std::vector<std::pair<Index, std::uint64_t>> out;
    auto a = w.cbegin();
    auto b = o.w.cbegin();
    while (a != w.cend() && b != o.w.cend()) {
      if (a->first < b->first) ++a;
      else if (b->first < a->first) ++b;
      else {
        if (const std::uint64_t v = a->second & b->second) out.emplace_back(a->first, v);
        ++a, ++b;
      }
    }
    w = std::move(out);
  }
  bool meets(const Bits& o) const {
    auto a = w.cbegin();
    auto b = o.w.cbegin();
    while (a != w.cend() && b != o.w.cend()) {
      if (a->first < b->first) ++a;
      else if (b->first < a->first) ++b;
      else if ((a->second & b->second) != 0) return true;
      else ++a, ++b;
    }
    return false;
  }
  template <typename F>
  void each(F&& f) const {
    for (const auto& [k, word] : w)
      for (std::uint64_t v = word; v != 0; v &= v - 1)
        f(static_cast<Index>(std::size_t{k} * 64 + static_cast<std::size_t>(std::countr_zero(v))));
  }
};

bool is_exit(RecordKind k) { return k == RecordKind::kRemove || k == RecordKind::kLeave; }

char kind_letter(RecordKind k) {
  switch (k) {
    case RecordKind::kAdmit: return 'a';
    case RecordKind::kRemove: return 'r';
    case RecordKind::kLeave: return 'l';
    case RecordKind::kMeta: return 'm';
    case RecordKind::kLink: return 'k';
    case RecordKind::kInvite: return 'i';
    case RecordKind::kAck: return 'c';
  }
  return '?';
}

void append_sized(std::string_view text, std::string& out) {
  out += std::to_string(text.size());
  out += ':';
  out += text;
}

struct Node {
  std::shared_ptr<const HistoryRecord> rec;  // shared by copies of the history: a record never changes
  RecordId id{};
  std::vector<Index> parents;
  Bits past;  // strict ancestors
  Bits below; // strict descendants
  bool valid = false;
  std::vector<Index> auth;  // itself, then the admissions on its signer's chain as its past saw them
  std::uint32_t signer = 0, put_out = 0;  // keys by number: its signer, and the key it lets in or puts out
};

// What a pass over a closed set decides.
struct Resolved {
  std::map<EndpointId, Index> active;  // each active key, by the admission that counts (smallest id)
  std::vector<Index> exits_in;
  std::vector<Index> counted;  // only when asked for
  std::size_t tiebreaks = 0;
};

// A counterfactual: records treated as never signed, and what follows from it.
struct Ctx {
  const Bits* ignored = nullptr;
  std::map<Index, std::pair<bool, std::vector<Index>>> judged;  // records whose past meets `ignored`
  std::map<std::vector<Index>, Resolved> memo;
};

}  // namespace

std::string history_signing_bytes(std::string_view team, const HistoryRecord& rec) {
  std::string out(kSigningDomain);
  out += team;
  out += "/history/";
  out += kind_letter(rec.kind);
  out += '/';
  out += key_hex(rec.by);
  out += '/';
  out += key_hex(rec.target);
  out += '/';
  for (const auto& p : rec.parents) {
    out += crypto::hex(p);
    out += ',';
  }
  out += '/';
  out += std::to_string(rec.ts);
  out += '/';
  append_sized(rec.subject, out);
  append_sized(rec.body, out);
  return out;
}

RecordId record_id(std::string_view team, const HistoryRecord& rec) {
  return crypto::sha256(crypto::bytes_of(history_signing_bytes(team, rec)));
}

HistoryRecord sign_history_record(HistoryRecord rec, const crypto::SigningKey& key, std::string_view team) {
  rec.by = key.public_key();
  std::sort(rec.parents.begin(), rec.parents.end());
  rec.parents.erase(std::unique(rec.parents.begin(), rec.parents.end()), rec.parents.end());
  rec.sig = crypto::hex(key.sign(crypto::bytes_of(history_signing_bytes(team, rec))));
  return rec;
}

bool verify_history_record(const HistoryRecord& rec, std::string_view team, CheckedSignatures* checked) {
  return verify_signed_bytes(rec.by, rec.sig, history_signing_bytes(team, rec), checked);
}

struct History::Impl {
  std::string team;
  EndpointId founder{};
  HistoryRules rules;
  std::size_t capacity = kMaxHistoryRecords;
  std::vector<Node> nodes;
  std::map<RecordId, Index> index;
  std::map<EndpointId, std::uint32_t> keys;  // each key a record names, numbered as first seen
  std::vector<bool> head;
  Ctx base;                                                      // no record ignored
  mutable std::map<std::vector<Index>, HistoryOutcome> outcomes;  // by heads

  EndpointId target_of(Index i) const {
    const auto& r = *nodes[i].rec;
    return r.kind == RecordKind::kLeave ? r.by : r.target;
  }
  bool is_genesis(const HistoryRecord& r) const {
    return r.kind == RecordKind::kAdmit && r.by == founder && r.target == founder && r.parents.empty();
  }

  // The records of `ids` that no other has in its past, sorted.
  std::vector<Index> heads_of(std::vector<Index> ids) const {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::vector<Index> out;
    for (Index i : ids) {
      bool inner = false;
      for (Index j : ids)
        if (j != i && nodes[j].past.test(i)) {
          inner = true;
          break;
        }
      if (!inner) out.push_back(i);
    }
    return out;
  }
  Bits closed(const std::vector<Index>& heads) const {
    Bits d;
    for (Index h : heads) {
      d.unite(nodes[h].past);
      d.set(h);
    }
    return d;
  }

  // Validity and authority chain of record `r` under `ctx`.
  const std::pair<bool, std::vector<Index>>* judged(Ctx& ctx, Index r) {
    if (ctx.ignored == nullptr || (!ctx.ignored->test(r) && !nodes[r].past.meets(*ctx.ignored))) return nullptr;
    auto it = ctx.judged.find(r);
    if (it != ctx.judged.end()) return &it->second;
    auto v = ctx.ignored->test(r) ? std::pair<bool, std::vector<Index>>{false, {}} : judge(ctx, r);
    return &ctx.judged.emplace(r, std::move(v)).first->second;
  }
  bool valid(Ctx& ctx, Index r) {
    const auto* j = judged(ctx, r);
    return j ? j->first : nodes[r].valid;
  }
  const std::vector<Index>& auth(Ctx& ctx, Index r) {
    const auto* j = judged(ctx, r);
    return j ? j->second : nodes[r].auth;
  }

  // A record is judged in the state its own past resolves to.
  std::pair<bool, std::vector<Index>> judge(Ctx& ctx, Index r) {
    const HistoryRecord& rec = *nodes[r].rec;
    if (is_genesis(rec)) return {true, {r}};
    if (rec.parents.empty()) return {false, {}};
    const Resolved& pre = resolve(ctx, heads_of(nodes[r].parents));
    auto signer = pre.active.find(rec.by);
    if (signer == pre.active.end()) return {false, {}};
    bool ok = true;
    switch (rec.kind) {
      case RecordKind::kAdmit:
        ok = !pre.active.contains(rec.target) && rec.target != rec.by;
        break;
      case RecordKind::kRemove:
        ok = pre.active.contains(rec.target) && rec.target != rec.by;
        break;
      case RecordKind::kLeave: break;
      default: break;
    }
    if (!ok) return {false, {}};
    std::vector<Index> chain{r};
    const auto& above = auth(ctx, signer->second);
    chain.insert(chain.end(), above.begin(), above.end());
    return {true, std::move(chain)};
  }

  const Resolved& resolve(Ctx& ctx, const std::vector<Index>& heads) {
    auto it = ctx.memo.find(heads);
    if (it != ctx.memo.end()) return it->second;
    Resolved res = pass(ctx, closed(heads), false);
    return ctx.memo.emplace(heads, std::move(res)).first->second;
  }

  // The one pass over the closed set `d`.
  Resolved pass(Ctx& ctx, const Bits& d, bool want_counted) {
    std::vector<Index> all;
    d.each([&](Index i) { all.push_back(i); });
    std::vector<Index> exits;
    for (Index i : all)
      if (is_exit(nodes[i].rec->kind) && valid(ctx, i)) exits.push_back(i);
    std::sort(exits.begin(), exits.end(), [&](Index a, Index b) { return nodes[a].id < nodes[b].id; });
    const std::size_t e = exits.size();

    // Valid admissions of each key, for the new admissions that lift an earlier exit's cut.
    std::vector<std::vector<Index>> admissions(keys.size());
    for (Index i : all)
      if (nodes[i].rec->kind == RecordKind::kAdmit && valid(ctx, i)) admissions[nodes[i].put_out].push_back(i);
    // Valid exits of each key, for the keys that went before an exit (pins).
    std::vector<std::vector<Index>> exits_of(keys.size());
    for (Index z : exits) exits_of[nodes[z].put_out].push_back(z);

    // Whether exit `z` cuts record `r`: signed by the key it puts out, outside its past, and not after an
    // admission of that key the exit did not see (a machine let in again, or at once), whose own chain the
    // exit leaves whole.
    std::function<bool(Index, Index)> cuts = [&](Index z, Index r) {
      if (!rules.exit_cuts || r == z) return false;
      const std::uint32_t x = nodes[z].put_out;
      if (nodes[r].signer != x) return false;
      if (is_exit(nodes[r].rec->kind) && nodes[r].put_out == x) return false;  // two exits of one key: both say it is out
      if (nodes[z].past.test(r)) return false;
      if (rules.readmission) {
        for (Index adm : admissions[x]) {
          if (nodes[z].past.test(adm) || !nodes[r].past.test(adm)) continue;
          bool whole = true;
          for (Index c : auth(ctx, adm))
            if (cuts(z, c)) {
              whole = false;
              break;
            }
          if (whole) return false;
        }
      }
      return true;
    };

    // Exit y is pinned against exit x made apart from it (x then does not attack it) where each key let in
    // by y's past signed y, or a record after it, without x in its past: each member of y's team built on
    // y before it heard of x, so x, whoever signed it and whenever, does not undo y. Not asked: y's
    // target; x's signer, who cannot build on y before x, and the key x puts out, which once out can say
    // it built on y first whenever it likes; a key that went before y by its leave or by an exit pinned
    // against x in turn; a key never of y's team, or in only where x does not stand. Read off which
    // record each key signed before which, not off an outcome, so a pin has one answer. A record that
    // does not count counts here only as the last words of a key put out, in its past, by an exit made
    // after y, or by another key's removal of it that stands only where y does (y cuts that key's
    // removal by y's target, which cuts the removal too): it held y, though it no longer speaks for the
    // team, and it is out only if y holds; not one past only other exits of its signer made apart from y
    // (a key that went apart from y could date such a record as it likes), nor one that does not count
    // for what it says (a removal of a machine already out). Nor a record its key signed apart from its
    // own leave that x names (a second branch of its own history).
    std::map<std::pair<Index, Index>, bool> pins;
    // What a pin of y reads, once per y: each key's first records after y (a key that signed on one line
    // has one; x is in the past of a later record whenever it is in the past of the first), the members
    // of y's past, and the keys in only where y stands (y cuts the exit that put them out).
    struct After {
      std::map<std::uint32_t, std::vector<Index>> first;
      const Resolved* before = nullptr;
      std::vector<Index> held_up;  // exits of y's target that y cuts: their keys are in only where y stands
      std::set<std::uint32_t> team;  // the keys active in y's past, or put out there by an exit that counts
      bool others = false;  // a key besides y's signer built on it: without one, y is pinned against nothing
      bool held_found = false;
      bool weighed = false;  // `before` and `team` found
    };
    std::vector<std::unique_ptr<After>> after(nodes.size());
    std::vector<std::vector<Index>> signed_exits(keys.size());
    for (Index z : exits) signed_exits[nodes[z].signer].push_back(z);
    // Found only when asked: y's target may have many exits.
    auto held_up_of = [&](After& a, Index y) -> const std::vector<Index>& {
      if (!std::exchange(a.held_found, true))
        for (Index e : signed_exits[nodes[y].put_out])
          if (cuts(y, e)) a.held_up.push_back(e);
      return a.held_up;
    };
    // Exit z stands only where y does: y cuts its signer's exit by y's target (`held`), which cuts z too.
    auto stands_only_with = [&](const std::vector<Index>& held, Index z) {
      return std::ranges::any_of(held, [&](Index e) { return nodes[e].put_out == nodes[z].signer && cuts(e, z); });
    };
    auto after_of = [&](Index y) -> const After& {
      if (after[y]) return *after[y];
      After& a = *(after[y] = std::make_unique<After>());
      a.first[nodes[y].signer].push_back(y);
      nodes[y].below.each([&](Index v) {
        if (!d.test(v) || (ctx.ignored && ctx.ignored->test(v))) return;
        if (!valid(ctx, v)) {
          bool last_words = false;
          for (Index z : exits_of[nodes[v].signer]) {
            if (last_words || !nodes[v].past.test(z)) continue;
            last_words = z == y || nodes[z].past.test(y) ||
                         (nodes[z].signer != nodes[v].signer && stands_only_with(held_up_of(a, y), z));
          }
          if (!last_words) return;
        }
        auto& firsts = a.first[nodes[v].signer];
        for (Index f : firsts)
          if (nodes[v].past.test(f)) return;
        firsts.push_back(v);
      });
      a.others = a.first.size() > 1;
      return a;
    };
    auto weighed = [&](Index y) -> const After& {
      After& a = *after[y];
      if (a.weighed) return a;
      a.weighed = true;
      a.before = &resolve(ctx, heads_of(nodes[y].parents));
      held_up_of(a, y);
      for (const auto& [key, adm] : a.before->active) a.team.insert(nodes[adm].put_out);
      for (Index z : a.before->exits_in) a.team.insert(nodes[z].put_out);
      return a;
    };
    // Whether exit x cuts admission `adm`, or every way in its signer had before it: a puppet's puppet
    // is in only where its maker is.
    // Walked with a stack of its own: a chain of admissions may be as long as the history.
    std::map<std::pair<Index, Index>, bool> ways_cut;
    auto way_cut = [&](Index x, Index adm) -> bool {
      std::vector<Index> todo{adm};
      while (!todo.empty()) {
        const Index r = todo.back();
        if (ways_cut.contains({x, r})) {
          todo.pop_back();
          continue;
        }
        const std::size_t mark = todo.size();
        bool any = false, all = true, waiting = false;
        if (!cuts(x, r))
          for (Index b : admissions[nodes[r].signer]) {
            if (b == r || !nodes[r].past.test(b)) continue;
            any = true;
            auto known = ways_cut.find({x, b});
            if (known == ways_cut.end()) {
              todo.push_back(b);
              waiting = true;
            } else if (!known->second) {
              all = false;
              break;
            }
          }
        else
          any = true;
        if (!all) todo.resize(mark);  // decided: what it waited on is not needed
        else if (waiting) continue;
        ways_cut[{x, r}] = any && all;
        todo.pop_back();
      }
      return ways_cut.at({x, adm});
    };
    std::function<bool(Index, Index)> pinned = [&](Index y, Index x) -> bool {
      if (!rules.pinning) return false;
      // Asked once per exit, not per pair: a key's exits nobody built on (its forgeries) are many.
      const After& a = after_of(y);
      if (!a.others || nodes[y].past.test(x) || nodes[x].past.test(y)) return false;
      if (cuts(y, x)) return false;  // a ring of two: a pin never breaks one (either may be the out key's)
      auto [it, fresh] = pins.try_emplace({y, x}, false);
      if (!fresh) return it->second;
      weighed(y);
      // Not a record made apart from its key's own leave that x names: x's signer held that key gone by
      // its own word, and a key signs apart from its own leave only on a second branch of its history,
      // which it can date as it likes (a machine removed apart from its record built honestly).
      auto apart_from_its_leave = [&](Index v) {
        for (Index z : exits_of[nodes[v].signer])
          if (nodes[z].rec->kind == RecordKind::kLeave && nodes[x].past.test(z) && !nodes[v].past.test(z) &&
              !nodes[z].past.test(v))
            return true;
        return false;
      };
      auto built = [&](std::uint32_t k) {
        auto f = a.first.find(k);
        if (f == a.first.end()) return false;
        for (Index v : f->second)
          if (!nodes[v].past.test(x) && !apart_from_its_leave(v)) return true;
        return false;
      };
      // A key in only where y stands neither pins y nor is asked, but against a key y's past had put out.
      const bool x_was_in = a.before->active.contains(nodes[x].rec->by);
      // A key whose admissions in y's past never counted there (a puppet let in by a key cut before y)
      // was never of y's team, and one whose every way in there x cuts (a puppet of x's key, or its
      // puppet) is in only where x does not stand: neither is asked or pins. One put out before y is
      // asked unless it went for good (below).
      auto cut_in = [&](std::uint32_t k) {
        bool any = false;
        for (Index adm : admissions[k]) {
          if (!nodes[y].past.test(adm)) continue;
          if (!way_cut(x, adm)) return false;
          any = true;
        }
        return any;
      };
      auto held_up = [&](std::uint32_t k) {
        return std::ranges::any_of(a.held_up, [&](Index e) { return nodes[e].put_out == k; });
      };
      // Unless it is out where y stands too: its last words name its removal by another key, which stands
      // only where y does (out either way, it gains nothing by y).
      auto out_with_y = [&](std::uint32_t k) {
        auto f = a.first.find(k);
        if (f == a.first.end()) return false;
        for (Index v : f->second) {
          if (nodes[v].past.test(x) || valid(ctx, v)) continue;
          for (Index z : exits_of[k])
            if (nodes[v].past.test(z) && nodes[z].signer != k && stands_only_with(a.held_up, z)) return true;
        }
        return false;
      };
      auto asked = [&](std::uint32_t k) {
        return k != nodes[y].put_out && k != nodes[x].signer && k != nodes[x].put_out &&
               !(x_was_in && held_up(k) && !out_with_y(k)) && a.team.contains(k) && !cut_in(k);
      };
      // At least one of them other than y's signer: a key alone does not pin its own exits.
      bool ok = false;
      for (const auto& [k, firsts] : a.first) ok = ok || (k != nodes[y].signer && asked(k) && built(k));
      for (std::uint32_t k = 0; k < keys.size() && ok; ++k) {
        if (!asked(k) || built(k)) continue;
        for (Index adm : admissions[k]) {
          if (!nodes[y].past.test(adm)) continue;
          bool gone = false;
          for (Index z : exits_of[k]) {
            if (!nodes[y].past.test(z) || !nodes[z].past.test(adm)) continue;
            gone = nodes[z].rec->kind == RecordKind::kLeave || pinned(z, x);
            if (gone) break;
          }
          if (!gone) {
            ok = false;
            break;
          }
        }
      }
      pins[{y, x}] = ok;
      return ok;
    };

    struct Decision {
      std::vector<bool> in;
      Bits counted;
      std::size_t tiebreaks = 0;
    };
    // An exit cuts only records of the key it puts out: the pairs worth a look are found through the
    // exits of each key, so a pass costs the pairs where one exit can cut another, not every pair.
    std::vector<std::vector<std::size_t>> against(keys.size());
    for (std::size_t a = 0; a < e; ++a) against[nodes[exits[a]].put_out].push_back(a);
    auto exits_against = [&](Index r) -> const std::vector<std::size_t>& { return against[nodes[r].signer]; };

    auto decide = [&]() {
      enum : std::uint8_t { kDirect = 1, kVoid = 2 };
      // z attacks y: directly where z cuts y, else void where z cuts an admission on the way y's signer came
      // in by: its chain, as y's past chose it. With `any_admission`, where that chain is cut, another
      // admission of the signer in y's past is a way too, cut also where an exit of the signer between the
      // two counts; y is void only when every way it has is cut. Most exits have one way, where any
      // attacker in puts y out; those with more keep their ways apart.
      struct Ways {
        std::vector<std::uint32_t> direct;
        std::vector<std::vector<std::uint32_t>> ways;  // sorted
        std::size_t live = 0, clear = 0, unbroken = 0;
        std::vector<std::size_t> live_way;
        std::vector<bool> broken;
      };
      std::vector<std::vector<std::pair<std::uint32_t, std::uint8_t>>> attackers(e);  // by y, sorted by z
      std::vector<std::int32_t> several(e, -1);  // where y has more ways than one: its place in `multi`
      std::vector<Ways> multi;
      std::vector<std::pair<std::uint32_t, std::uint32_t>> voids;  // (z, y): z cuts every way y has
      std::vector<std::uint32_t> direct, first;
      std::vector<std::vector<std::uint32_t>> others;
      // A leave has no attacker (no exit of its key cuts it, and it stands however its key came in), so it
      // counts: an exit a leave of its signer cuts, unpinned, is out whatever else attacks it. Its other
      // attackers are not looked for: a key's leaves and removals on many branches of its own history
      // cut one another, and looking at each pair grew with the square of what the key signed.
      const bool leaves_count = rules.exit_cuts && (!rules.authority_chain || rules.leave_stands);
      auto out_by_a_leave = [&](std::size_t b) {
        const Index y = exits[b];
        for (std::size_t a : exits_against(y))
          if (a != b && nodes[exits[a]].rec->kind == RecordKind::kLeave && cuts(exits[a], y) && !pinned(y, exits[a])) {
            attackers[b].emplace_back(static_cast<std::uint32_t>(a), kDirect);
            return true;
          }
        return false;
      };
      // Likewise an exit nothing can attack (no exit cuts it or its way in) counts, so an exit it cuts,
      // unpinned, directly or on its one way in, is out; it cannot be struck back, as its target would
      // then be among its attackers. A key's flood of exits on many branches, each cut by the exit that
      // put the key out, then costs each exit once, not each pair.
      auto cut_in_chain = [&](std::size_t b, auto&& by) {
        const Index y = exits[b];
        if (!rules.authority_chain || (rules.leave_stands && nodes[y].rec->kind == RecordKind::kLeave)) return false;
        const auto& chain = auth(ctx, y);
        for (std::size_t c = 1; c < chain.size(); ++c)
          if (by(chain[c])) return true;
        return false;
      };
      std::vector<char> unattacked(e, 0);
      std::vector<std::vector<std::size_t>> unattacked_against(keys.size());
      for (std::size_t b = 0; b < e; ++b) {
        auto cut = [&](Index r) {
          for (std::size_t a : exits_against(r))
            if (a != b && cuts(exits[a], r)) return true;
          return false;
        };
        if (cut(exits[b]) || cut_in_chain(b, cut)) continue;
        unattacked[b] = 1;
        unattacked_against[nodes[exits[b]].put_out].push_back(b);
      }
      auto out_by_the_unattacked = [&](std::size_t b) {
        const Index y = exits[b];
        for (std::size_t a : unattacked_against[nodes[y].signer])
          if (a != b && cuts(exits[a], y) && !pinned(y, exits[a])) {
            attackers[b].emplace_back(static_cast<std::uint32_t>(a), kDirect);
            return true;
          }
        // On its way in only where that is its one way: another admission of its signer may still hold.
        if (rules.any_admission) {
          const auto& chain = auth(ctx, y);
          for (Index adm : admissions[nodes[y].signer])
            if (nodes[y].past.test(adm) && !(chain.size() > 1 && adm == chain[1])) return false;
        }
        std::uint32_t found = 0;
        const bool cut = cut_in_chain(b, [&](Index r) {
          for (std::size_t a : unattacked_against[nodes[r].signer])
            if (a != b && cuts(exits[a], r) && !pinned(y, exits[a])) {
              found = static_cast<std::uint32_t>(a);
              return true;
            }
          return false;
        });
        if (cut) attackers[b].emplace_back(found, kVoid);
        return cut;
      };
      for (std::size_t b = 0; b < e; ++b) {
        const Index y = exits[b];
        if (leaves_count && out_by_a_leave(b)) continue;
        if (!unattacked[b] && out_by_the_unattacked(b)) continue;
        direct.clear();
        first.clear();
        others.clear();
        for (std::size_t a : exits_against(y))
          if (a != b && cuts(exits[a], y) && !pinned(y, exits[a])) direct.push_back(static_cast<std::uint32_t>(a));
        // A leave says only that its own key goes: it stands however that key came in.
        if (rules.authority_chain && !(rules.leave_stands && nodes[y].rec->kind == RecordKind::kLeave)) {
          auto cutters = [&](const std::vector<Index>& chain, std::size_t from, std::vector<std::uint32_t>& out) {
            for (std::size_t c = from; c < chain.size(); ++c)
              for (std::size_t a : exits_against(chain[c]))
                if (a != b && cuts(exits[a], chain[c]) && !pinned(y, exits[a])) out.push_back(static_cast<std::uint32_t>(a));
          };
          const auto& chain = auth(ctx, y);
          cutters(chain, 1, first);
          if (rules.any_admission && !first.empty()) {
            const std::uint32_t x = nodes[y].signer;
            for (Index adm : admissions[x]) {
              if ((chain.size() > 1 && adm == chain[1]) || !nodes[y].past.test(adm)) continue;
              auto& way = others.emplace_back();
              cutters(auth(ctx, adm), 0, way);
              for (std::size_t a : against[x])
                if (a != b && nodes[y].past.test(exits[a]) && nodes[exits[a]].past.test(adm))
                  way.push_back(static_cast<std::uint32_t>(a));
            }
          }
        }
        auto& found = attackers[b];
        for (std::uint32_t a : direct) found.emplace_back(a, kDirect);
        for (std::uint32_t a : first) found.emplace_back(a, kVoid);
        for (const auto& way : others)
          for (std::uint32_t a : way) found.emplace_back(a, kVoid);
        // One edge a pair, a direct one first.
        std::sort(found.begin(), found.end());
        found.erase(std::unique(found.begin(), found.end(), [](const auto& x, const auto& z) { return x.first == z.first; }),
                    found.end());
        if (!others.empty()) {
          several[b] = static_cast<std::int32_t>(multi.size());
          Ways& m = multi.emplace_back();
          m.direct = direct;
          m.ways.push_back(first);
          for (auto& way : others) m.ways.push_back(std::move(way));
          std::sort(m.direct.begin(), m.direct.end());
          for (auto& way : m.ways) {
            std::sort(way.begin(), way.end());
            way.erase(std::unique(way.begin(), way.end()), way.end());
          }
        }
        for (const auto& [a, kind] : found) {
          if (kind != kVoid) continue;
          bool every = true;
          if (several[b] >= 0)
            for (const auto& way : multi[static_cast<std::size_t>(several[b])].ways)
              every = every && std::binary_search(way.begin(), way.end(), a);
          if (every) voids.emplace_back(a, static_cast<std::uint32_t>(b));
        }
      }
      if (rules.cut_cannot_strike && !voids.empty()) {
        std::sort(voids.begin(), voids.end());
        for (std::size_t b = 0; b < e; ++b) {
          auto struck = [&](std::uint32_t a) {
            return std::binary_search(voids.begin(), voids.end(), std::pair{static_cast<std::uint32_t>(b), a});
          };
          std::erase_if(attackers[b], [&](const auto& edge) { return struck(edge.first); });
          if (several[b] < 0) continue;
          Ways& m = multi[static_cast<std::size_t>(several[b])];
          std::erase_if(m.direct, struck);
          for (auto& way : m.ways) std::erase_if(way, struck);
        }
      }
      std::vector<std::vector<std::uint32_t>> attacks(e);
      for (std::size_t b = 0; b < e; ++b)
        for (const auto& [a, kind] : attackers[b]) attacks[a].push_back(static_cast<std::uint32_t>(b));

      // Labels as attacks settle them: in where every attacker is out (with several ways: every direct one,
      // and every one of some way), out where one is in (with several ways: a direct one, or one of each
      // way). Each label is set once and each edge looked at once when its attacker's label is.
      const std::vector<Ways> fresh_multi = multi;
      auto labelled = [&](bool doubt, std::size_t& tiebreaks) {
        std::vector<Ways> multi = fresh_multi;
        std::vector<std::int8_t> label(e, -1);  // -1 open, 0 out, 1 in
        std::vector<std::size_t> live(e);       // attackers not out
        std::vector<std::size_t> settled, doubted_ones;
        auto put = [&](std::size_t b, std::int8_t v) {
          label[b] = v;
          settled.push_back(b);
        };
        auto ready = [](const Ways& m) { return m.live == 0 && m.clear > 0; };
        for (std::size_t b = 0; b < e; ++b) {
          if (several[b] < 0) {
            if ((live[b] = attackers[b].size()) == 0) put(b, 1);
            continue;
          }
          Ways& m = multi[static_cast<std::size_t>(several[b])];
          m.live = m.direct.size();
          m.unbroken = m.ways.size();
          m.broken.assign(m.ways.size(), false);
          for (const auto& way : m.ways) {
            m.live_way.push_back(way.size());
            if (way.empty()) ++m.clear;
          }
          if (ready(m)) put(b, 1);
        }
        // An attacker of y with several ways settled: `in` whether it counts.
        auto settle_in = [&](std::size_t b, std::uint32_t a, bool in) {
          Ways& m = multi[static_cast<std::size_t>(several[b])];
          if (std::binary_search(m.direct.begin(), m.direct.end(), a)) {
            if (in) return put(b, 0);
            --m.live;
          }
          for (std::size_t w = 0; w < m.ways.size() && label[b] < 0; ++w) {
            if (!std::binary_search(m.ways[w].begin(), m.ways[w].end(), a) || m.broken[w]) continue;
            if (in) {
              m.broken[w] = true;
              if (--m.unbroken == 0) put(b, 0);
            } else if (--m.live_way[w] == 0) {
              ++m.clear;
            }
          }
          if (label[b] < 0 && ready(m)) put(b, 1);
        };
        for (;;) {
          while (!settled.empty()) {
            const std::size_t a = settled.back();
            settled.pop_back();
            for (std::uint32_t b : attacks[a]) {
              if (label[b] >= 0) continue;
              if (several[b] >= 0) settle_in(b, static_cast<std::uint32_t>(a), label[a] == 1);
              else if (label[a] == 1) put(b, 0);
              else if (--live[b] == 0) put(b, 1);
            }
          }
          std::vector<std::size_t> open;
          for (std::size_t b = 0; b < e; ++b)
            if (label[b] < 0) open.push_back(b);
          if (open.empty()) break;
          bool ring = false;
          if (rules.rings_count_whole) {
            for (const auto& group : rings(open, attackers, attacks)) {
              ring = true;
              for (std::size_t b : group) put(b, 1);
            }
          }
          if (ring) continue;
          // A chain in doubt does not hold: an exit whose way in an undecided exit would cut (with several
          // ways, each way), where it does not cut that exit in turn, is out before anything is decided by id.
          bool doubted = false;
          auto strikes = [&](std::size_t b, std::uint32_t a) {
            return std::find(attacks[b].begin(), attacks[b].end(), a) != attacks[b].end();
          };
          if (doubt)
            for (std::size_t b : open) {
              if (several[b] < 0) {
                for (const auto& [a, kind] : attackers[b])
                  if (kind == kVoid && label[a] < 0 && !strikes(b, a)) {
                    put(b, 0);
                    doubted_ones.push_back(b);
                    doubted = true;
                    break;
                  }
                continue;
              }
              const Ways& m = multi[static_cast<std::size_t>(several[b])];
              bool every = !m.ways.empty();
              for (const auto& way : m.ways) {
                bool cut = false;
                for (std::uint32_t a : way) cut = cut || (label[a] != 0 && !strikes(b, a));
                every = every && cut;
              }
              if (every) {
                put(b, 0);
                doubted_ones.push_back(b);
                doubted = true;
              }
            }
          if (doubted) continue;
          ++tiebreaks;
          put(open.front(), 1);  // exits are sorted by id
        }
        // Each exit set out for doubt must end with a way in cut by an exit that counts; where one does not,
        // the doubt was wrong, and the labels are made again without it.
        for (std::size_t b : doubted_ones) {
          bool cut = false;
          if (several[b] < 0) {
            for (const auto& [a, kind] : attackers[b]) cut = cut || (kind == kVoid && label[a] == 1);
          } else {
            cut = true;
            for (const auto& way : fresh_multi[static_cast<std::size_t>(several[b])].ways) {
              bool one = false;
              for (std::uint32_t a : way) one = one || label[a] == 1;
              cut = cut && one;
            }
          }
          if (!cut) return std::optional<std::vector<std::int8_t>>{};
        }
        return std::optional<std::vector<std::int8_t>>{std::move(label)};
      };
      Decision out;
      std::optional<std::vector<std::int8_t>> found_labels;
      if (rules.doubt_cuts) found_labels = labelled(true, out.tiebreaks);
      if (!found_labels) {
        out.tiebreaks = 0;
        found_labels = labelled(false, out.tiebreaks);
      }
      const std::vector<std::int8_t>& label = *found_labels;
      out.in.assign(e, false);
      std::vector<std::vector<Index>> in(keys.size());  // by the key each puts out
      for (std::size_t a = 0; a < e; ++a)
        if (label[a] == 1) {
          out.in[a] = true;
          out.counted.set(exits[a]);
          in[nodes[exits[a]].put_out].push_back(exits[a]);
        }
      auto cut_by_in = [&](Index x) {
        for (Index z : in[nodes[x].signer])
          if (cuts(z, x)) return true;
        return false;
      };
      // Another admission of r's signer in r's past that counts, with no exit of the signer counting
      // between the two: r's signer was a member there by it. A readmission undone by a removal of the
      // readmitter brings back the first admission with the exit it undid; what was signed under the one
      // stands under the other.
      std::map<std::uint32_t, Bits> in_against;  // counted exits of each key, as a set, when first asked
      auto under_another = [&](Index r) {
        const std::uint32_t x = nodes[r].signer;
        auto [it, fresh] = in_against.try_emplace(x);
        if (fresh)
          for (Index z : in[x]) it->second.set(z);
        Bits before_r = it->second;  // its counted exits that r saw
        before_r.intersect(nodes[r].past);
        for (Index adm : admissions[x])
          if (nodes[r].past.test(adm) && out.counted.test(adm) && !before_r.meets(nodes[adm].below)) return true;
        return false;
      };
      // In index order, parents before children: an admission is settled before what was signed under it.
      for (Index r : all) {
        if (is_exit(nodes[r].rec->kind) || !valid(ctx, r)) continue;
        const auto& chain = auth(ctx, r);
        const std::size_t n = rules.authority_chain ? chain.size() : 1;
        bool cut = false;
        for (std::size_t c = 0; c < n && !cut; ++c) cut = cut_by_in(chain[c]);
        if (cut && rules.any_admission && !cut_by_in(r)) cut = !under_another(r);
        if (!cut) out.counted.set(r);
      }
      return out;
    };

    const Decision dec = decide();

    Resolved res;
    res.tiebreaks = dec.tiebreaks;
    // An admission is undone by a counted exit of its key that has it in its past: looked for among the
    // exits of that key alone (a chain of removals and admissions weighed each against each).
    std::vector<std::vector<Index>> in_against(keys.size());
    for (std::size_t a = 0; a < e; ++a)
      if (dec.in[a]) {
        res.exits_in.push_back(exits[a]);
        in_against[nodes[exits[a]].put_out].push_back(exits[a]);
      }
    dec.counted.each([&](Index r) {
      const HistoryRecord& rec = *nodes[r].rec;
      if (rec.kind != RecordKind::kAdmit) return;
      for (Index z : in_against[nodes[r].put_out])
        if (nodes[z].past.test(r)) return;
      auto [it, fresh] = res.active.try_emplace(rec.target, r);
      if (!fresh && nodes[r].id < nodes[it->second].id) it->second = r;
    });
    if (want_counted) dec.counted.each([&](Index r) { res.counted.push_back(r); });
    return res;
  }

  // Groups of open exits that cut one another in a ring, all by direct cuts, with no open attacker
  // outside the group. `attackers[y]`: (z, kind), kind 1 direct; `attacks[z]`: each y.
  static std::vector<std::vector<std::size_t>> rings(
      const std::vector<std::size_t>& open, const std::vector<std::vector<std::pair<std::uint32_t, std::uint8_t>>>& attackers,
      const std::vector<std::vector<std::uint32_t>>& attacks) {
    const std::size_t e = attacks.size();
    std::vector<bool> is_open(e, false);
    for (std::size_t b : open) is_open[b] = true;
    // Tarjan's strongly connected components over the open exits.
    std::vector<int> idx(e, -1), low(e, 0), comp(e, -1);
    std::vector<bool> on(e, false);
    std::vector<std::size_t> stack;
    int counter = 0, comps = 0;
    std::function<void(std::size_t)> strong = [&](std::size_t v) {
      idx[v] = low[v] = counter++;
      stack.push_back(v);
      on[v] = true;
      for (std::size_t w : attacks[v]) {
        if (!is_open[w]) continue;
        if (idx[w] < 0) {
          strong(w);
          low[v] = std::min(low[v], low[w]);
        } else if (on[w]) {
          low[v] = std::min(low[v], idx[w]);
        }
      }
      if (low[v] == idx[v]) {
        for (;;) {
          const std::size_t w = stack.back();
          stack.pop_back();
          on[w] = false;
          comp[w] = comps;
          if (w == v) break;
        }
        ++comps;
      }
    };
    for (std::size_t v : open)
      if (idx[v] < 0) strong(v);
    std::map<int, std::vector<std::size_t>> groups;
    for (std::size_t v : open) groups[comp[v]].push_back(v);
    std::vector<std::vector<std::size_t>> out;
    for (auto& [c, g] : groups) {
      if (g.size() < 2) continue;
      bool ok = true;
      for (std::size_t y : g)
        for (const auto& [z, kind] : attackers[y]) {
          if (!ok) break;
          if (comp[z] == c && is_open[z]) ok = kind == 1;  // direct
          else if (is_open[z]) ok = false;
        }
      if (ok) out.push_back(std::move(g));
    }
    return out;
  }

  HistoryOutcome outcome(const std::vector<Index>& heads, const Bits* ignored) {
    if (!ignored) {
      auto it = outcomes.find(heads);
      if (it != outcomes.end()) return it->second;
    }
    Ctx scratch;
    scratch.ignored = ignored;
    Ctx& ctx = ignored ? scratch : base;
    const Resolved res = pass(ctx, closed(heads), true);
    HistoryOutcome out;
    out.tiebreaks = res.tiebreaks;
    for (const auto& [key, adm] : res.active) out.members.emplace(key, nodes[adm].id);
    for (Index z : res.exits_in) out.exits.push_back(nodes[z].id);
    for (Index r : res.counted) out.counted.push_back(nodes[r].id);
    std::sort(out.exits.begin(), out.exits.end());
    std::sort(out.counted.begin(), out.counted.end());
    // The name, the link and each invite: the newest that counts by ancestry; of concurrent ones, the
    // latest stamp (a relay moved after another, by a machine that had not heard of it, is the one a
    // user expects), then the smallest id. Only members' records count, so a stamp picks among theirs.
    std::map<std::pair<RecordKind, std::string>, std::vector<Index>> latest;
    for (Index r : res.counted) {
      const HistoryRecord& rec = *nodes[r].rec;
      if (rec.kind != RecordKind::kMeta && rec.kind != RecordKind::kLink && rec.kind != RecordKind::kInvite) continue;
      latest[{rec.kind, rec.kind == RecordKind::kInvite ? rec.subject : std::string()}].push_back(r);
    }
    for (auto& [what, list] : latest) {
      std::optional<Index> best;
      for (Index r : list) {
        bool newest = true;
        for (Index o : list)
          if (o != r && nodes[o].past.test(r)) newest = false;
        if (!newest) continue;
        const HistoryRecord& b = best ? *nodes[*best].rec : *nodes[r].rec;
        if (!best || nodes[r].rec->ts > b.ts || (nodes[r].rec->ts == b.ts && nodes[r].id < nodes[*best].id)) best = r;
      }
      const RecordId id = nodes[*best].id;
      if (what.first == RecordKind::kMeta) out.meta = id;
      else if (what.first == RecordKind::kLink) out.link = id;
      else out.invites.emplace(what.second, id);
    }
    if (!ignored) outcomes.emplace(heads, out);
    return out;
  }

  std::vector<Index> indices(const std::vector<RecordId>& ids) const {
    std::vector<Index> out;
    for (const auto& id : ids) {
      auto it = index.find(id);
      if (it != index.end()) out.push_back(it->second);
    }
    return out;
  }
  std::vector<Index> all_heads() const {
    std::vector<Index> out;
    for (Index i = 0; i < head.size(); ++i)
      if (head[i]) out.push_back(i);
    return out;
  }

  // Forget only when settled: after its own valid leave, or when out by exits whose signers are not out
  // themselves and every member, and every member of the state each such exit was signed in, has signed a
  // record with every exit held in its past.
  bool may_forget(const EndpointId& me, const std::vector<Index>& heads) {
    const Bits d = closed(heads);
    const Resolved& res = resolve(base, heads);
    if (res.active.contains(me)) return false;
    std::vector<Index> all;
    d.each([&](Index i) { all.push_back(i); });
    bool admitted = false;
    for (Index i : all) {
      const HistoryRecord& rec = *nodes[i].rec;
      if (rec.kind == RecordKind::kAdmit && rec.target == me) admitted = true;
      if (rec.kind == RecordKind::kLeave && rec.by == me && nodes[i].valid) return true;
    }
    if (!admitted) return false;
    if (!rules.settle_before_forget) return true;
    std::vector<Index> mine;
    for (Index z : res.exits_in)
      if (target_of(z) == me) mine.push_back(z);
    for (Index z : mine)
      for (Index y : res.exits_in)
        if (target_of(y) == nodes[z].rec->by) return false;  // put out by a key that is out itself
    std::set<EndpointId> need;
    for (const auto& [key, adm] : res.active) need.insert(key);
    for (Index z : mine)
      for (const auto& [key, adm] : resolve(base, heads_of(nodes[z].parents)).active) need.insert(key);
    need.erase(me);
    Bits held_exits;
    for (Index i : all)
      if (is_exit(nodes[i].rec->kind) && nodes[i].valid) held_exits.set(i);
    // Whether `key` signed a record with every one of `exits` in its past.
    auto built_on = [&](const EndpointId& key, const Bits& exits) {
      for (Index v : all) {
        if (nodes[v].rec->by != key) continue;
        Bits seen = nodes[v].past;
        seen.set(v);
        bool every = true;
        exits.each([&](Index z) { every = every && seen.test(z); });
        if (every) return true;
      }
      return false;
    };
    for (const auto& key : need)
      if (!built_on(key, held_exits)) return false;
    if (rules.last_words)
      for (Index y : res.exits_in) {
        const EndpointId t = target_of(y);
        if (t == me || nodes[y].rec->kind == RecordKind::kLeave) continue;
        Bits one;
        one.set(y);
        if (!built_on(t, one)) return false;
      }
    // A key my remover also put out can sign a counter-removal of it on a branch no one has seen, while
    // its last words went on another: the ring they make would undo my removal, which no one but the two
    // of us has built on. Wait for a third member to build on it before holding an exit of the remover.
    if (rules.wait_for_a_third)
      for (Index z : mine) {
        if (nodes[z].rec->kind != RecordKind::kRemove) continue;
        const std::uint32_t remover = nodes[z].signer;
        bool others = false;
        for (Index y : res.exits_in)
          if (nodes[y].rec->kind == RecordKind::kRemove && nodes[y].signer == remover && target_of(y) != me)
            others = true;
        if (!others) continue;
        Bits remover_exits;
        for (Index i : all)
          if (is_exit(nodes[i].rec->kind) && nodes[i].valid && nodes[i].put_out == remover) remover_exits.set(i);
        bool third = false;
        nodes[z].below.each([&](Index v) {
          if (third || !d.test(v)) return;
          const EndpointId& by = nodes[v].rec->by;
          if (by == me || nodes[v].signer == remover || !res.active.contains(by)) return;
          if (!nodes[v].past.meets(remover_exits)) third = true;
        });
        if (!third) return false;
      }
    return true;
  }

  bool well_formed(const HistoryRecord& rec) const {
    if (rec.parents.size() > kMaxRecordParents) return false;
    if (rec.subject.size() > kMaxRecordText || rec.body.size() > kMaxRecordText) return false;
    for (std::size_t i = 1; i < rec.parents.size(); ++i)
      if (!(rec.parents[i - 1] < rec.parents[i])) return false;
    return true;
  }

  void take(const HistoryRecord& rec, const RecordId& id) {
    const Index i = static_cast<Index>(nodes.size());
    Node n;
    n.rec = std::make_shared<const HistoryRecord>(rec);
    n.id = id;
    auto number = [&](const EndpointId& k) {
      return keys.try_emplace(k, static_cast<std::uint32_t>(keys.size())).first->second;
    };
    n.signer = number(rec.by);
    n.put_out = number(rec.kind == RecordKind::kLeave ? rec.by : rec.target);
    for (const auto& p : rec.parents) {
      const Index pi = index.at(p);
      n.parents.push_back(pi);
      n.past.unite(nodes[pi].past);
      n.past.set(pi);
      head[pi] = false;
    }
    n.past.each([&](Index a) { nodes[a].below.set(i); });
    nodes.push_back(std::move(n));
    index.emplace(id, i);
    head.push_back(true);
    auto [ok, chain] = judge(base, i);
    nodes[i].valid = ok;
    nodes[i].auth = std::move(chain);
    outcomes.clear();
  }
};

History::History(std::string team, EndpointId founder, HistoryRules rules, std::size_t capacity)
    : impl_(std::make_unique<Impl>()) {
  impl_->capacity = capacity;
  impl_->team = std::move(team);
  impl_->founder = founder;
  impl_->rules = rules;
}
History::~History() = default;
namespace {

// A copy leaves the caches behind: copying every state resolved so far cost a merge more than the
// passes the few records it adds need.
std::unique_ptr<History::Impl> without_caches(const History::Impl& o) {
  auto m = std::make_unique<History::Impl>();
  m->team = o.team;
  m->founder = o.founder;
  m->rules = o.rules;
  m->capacity = o.capacity;
  m->nodes = o.nodes;
  m->index = o.index;
  m->keys = o.keys;
  m->head = o.head;
  return m;
}

}  // namespace

History::History(const History& o) : impl_(without_caches(*o.impl_)) {}
History& History::operator=(const History& o) {
  if (this != &o) impl_ = without_caches(*o.impl_);
  return *this;
}

History::Taken History::add(std::span<const HistoryRecord> records, CheckedSignatures* checked) {
  Impl& m = *impl_;
  Taken out;
  std::map<RecordId, const HistoryRecord*> pending;
  for (const auto& rec : records) {
    const RecordId id = record_id(m.team, rec);
    if (m.index.contains(id) || pending.contains(id)) continue;
    if (!m.well_formed(rec) || !verify_history_record(rec, m.team, checked)) {
      ++out.refused;
      continue;
    }
    pending.emplace(id, &rec);
  }
  // Parents before children, whatever order they came in.
  for (bool progress = true; progress && !pending.empty();) {
    progress = false;
    for (auto it = pending.begin(); it != pending.end();) {
      const HistoryRecord& rec = *it->second;
      bool ready = true;
      for (const auto& p : rec.parents)
        if (!m.index.contains(p)) {
          ready = false;
          break;
        }
      if (!ready) {
        ++it;
        continue;
      }
      if (m.nodes.size() >= m.capacity) {
        out.refused += pending.size();
        return out;
      }
      m.take(rec, it->first);
      ++out.added;
      progress = true;
      it = pending.erase(it);
    }
  }
  std::set<RecordId> missing;
  for (const auto& [id, rec] : pending)
    for (const auto& p : rec->parents)
      if (!m.index.contains(p) && !pending.contains(p)) missing.insert(p);
  out.waiting = pending.size();
  out.missing.assign(missing.begin(), missing.end());
  return out;
}

std::size_t History::size() const { return impl_->nodes.size(); }
bool History::holds(const RecordId& id) const { return impl_->index.contains(id); }
std::vector<const HistoryRecord*> History::in_id_order() const {
  std::vector<const HistoryRecord*> out;
  out.reserve(impl_->index.size());
  for (const auto& [id, i] : impl_->index) out.push_back(impl_->nodes[i].rec.get());
  return out;
}
const HistoryRecord* History::find(const RecordId& id) const {
  auto it = impl_->index.find(id);
  return it == impl_->index.end() ? nullptr : impl_->nodes[it->second].rec.get();
}

std::vector<RecordId> History::heads() const {
  std::vector<RecordId> out;
  for (Index i : impl_->all_heads()) out.push_back(impl_->nodes[i].id);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<RecordId> History::heads_of(const std::vector<RecordId>& ids) const {
  std::vector<RecordId> out;
  for (Index i : impl_->heads_of(impl_->indices(ids))) out.push_back(impl_->nodes[i].id);
  std::sort(out.begin(), out.end());
  return out;
}

bool History::covers(const std::vector<RecordId>& heads, const RecordId& id) const {
  auto it = impl_->index.find(id);
  if (it == impl_->index.end()) return false;
  for (Index h : impl_->indices(heads))
    if (h == it->second || impl_->nodes[h].past.test(it->second)) return true;
  return false;
}

std::vector<RecordId> History::closure(const std::vector<RecordId>& heads) const {
  std::vector<RecordId> out;
  impl_->closed(impl_->indices(heads)).each([&](Index i) { out.push_back(impl_->nodes[i].id); });
  return out;
}

bool History::valid(const RecordId& id) const {
  auto it = impl_->index.find(id);
  return it != impl_->index.end() && impl_->nodes[it->second].valid;
}

HistoryOutcome History::outcome() const { return impl_->outcome(impl_->all_heads(), nullptr); }

HistoryOutcome History::outcome_at(const std::vector<RecordId>& heads, const std::set<RecordId>* ignored) const {
  const auto hs = impl_->heads_of(impl_->indices(heads));
  if (!ignored) return impl_->outcome(hs, nullptr);
  Bits bits;
  for (Index i : impl_->indices({ignored->begin(), ignored->end()})) bits.set(i);
  return impl_->outcome(hs, &bits);
}

bool History::may_forget_at(const EndpointId& me, const std::vector<RecordId>& heads) const {
  return impl_->may_forget(me, impl_->heads_of(impl_->indices(heads)));
}

bool History::ack_due_at(const EndpointId& me, const std::vector<RecordId>& heads) const {
  const auto hs = impl_->heads_of(impl_->indices(heads));
  const HistoryOutcome o = impl_->outcome(hs, nullptr);
  if (!o.active(me)) {
    if (!impl_->rules.last_words) return false;
    Bits seen;
    impl_->closed(hs).each([&](Index i) {
      if (impl_->nodes[i].rec->by != me) return;
      seen.unite(impl_->nodes[i].past);
      seen.set(i);
    });
    for (const auto& id : o.exits) {
      const Index z = impl_->index.at(id);
      if (impl_->target_of(z) == me && impl_->nodes[z].rec->kind != RecordKind::kLeave && !seen.test(z)) return true;
    }
    return false;
  }
  // Due while a record other than an acknowledgement is held that nothing of its own has in its past:
  // acknowledgements alone call for none, or members would answer one another's for ever.
  const Bits d = impl_->closed(hs);
  Bits seen;
  d.each([&](Index i) {
    if (impl_->nodes[i].rec->by != me) return;
    seen.unite(impl_->nodes[i].past);
    seen.set(i);
  });
  bool due = false;
  d.each([&](Index i) { due = due || (impl_->nodes[i].rec->kind != RecordKind::kAck && !seen.test(i)); });
  return due;
}

}  // namespace zn::team
