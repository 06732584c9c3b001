#pragma once
// The team's records as a history: every record names, by hash, the records its signer held as the newest
// when it signed, and membership, the name, the relay, the link and the invites are one function of the set
// of records held. Pure: no I/O, no clock; signatures are checked as records are taken. Not yet what the
// daemon uses (src/team/README.md, "The history").
//
// The principle, in the order of what matters most:
//  (a) Nobody outside the team gets in, and no removed machine gets back in, except by a new admission from
//      a member. A record counts only where its signer is a member in the state its own past resolves to,
//      and only while every admission on the way from the founder to its signer counts (but a leave, which
//      says only that its own key goes: it stands however that key came in), or, where that way is cut,
//      while another admission of its signer in its past counts with no exit of it counting between (a
//      readmission undone by its readmitter's removal brings back the first admission). An exit (a removal
//      of a key, or its leave) cuts everything that key signed outside the exit's past, but what it signed
//      after an admission of it that the exit did not see (let in again). A key that is out can still sign
//      records naming old parents, byte for byte what it would have signed while cut off; so a removal and
//      a counter-removal made at once (or a ring of them) all count: every machine in the ring is out.
//  (b) Every machine holding the same records reaches the same outcome: the pass depends on the set alone;
//      where structure leaves exits undecided, an exit whose way in an undecided exit would cut is out first
//      (a chain in doubt does not hold), and only then the smallest id counts first.
//  (c) No machine forgets its team on a state records it does not hold could change: it forgets only after
//      its own leave, or once every member, and every member of the state its exit was signed in, has
//      signed a record with every exit it holds in its past, each machine a counted removal put out has
//      signed one with that removal in its past (its last words: it then holds nothing it signed that the
//      others lack), where its remover put out others too a third member has built on its removal, and
//      never when the key that put it out is itself out (may_forget).
//  (d) Least loss of honest standing: an exit stands against another exit made apart from it (is pinned)
//      where each key let in by its past built on it before holding that other exit, at least one besides
//      its signer (a record that counts is building, and so are the last words of a key put out after it,
//      or by a removal that stands only where it does: they say what the key held; not a record a key
//      signed apart from its own leave that the other exit names); not asked are its target, the other
//      exit's signer (who cannot have built on it first) and the key that exit puts out (which can always
//      say it did), a key that went before it by a leave or by an exit so pinned, a key that is in only
//      where it stands (it cuts its target's exit of it; not one its last words say is out there too, by a
//      removal that stands only where it does), a key that is in only where the other exit does not stand
//      (that exit cuts its every way in, or its maker's), and a key never of its team (its admissions
//      there never counted). A pin never breaks a ring of two (each puts out the other's signer): either
//      may be forged.
//
// What a key that is out can do at worst: where its exit is not yet held, act as a member (undone when the
// exit arrives; nobody forgets meanwhile); take out with it each machine whose removal of it counts, by a
// counter-removal, and what that machine signed apart from it; remove a machine through a third member that
// builds on the forged removal before it holds the exit, and with it what that machine signed apart
// from the removal (its removal of that member too); undo a removal its remover made, by a counter-
// removal of the remover, until each other member of that removal's team has built on it (a window one
// round of acknowledgements long). It can never admit anyone where its exit is held, change the name,
// relay, link or invites, or get itself back in. The founder is a key as any other once the team has
// started: it can leave, be removed and be let in again. Where an honest member, not having heard of the
// exit, removes the key's remover, the exit does not count and the key is a member wherever that removal
// stands. A member can sign two branches of its own history, a removal on one and its leave on the other:
// the machine it removed may forget its team before the other branch, which undoes the removal, arrives;
// no rule on the records held sees a branch not yet sent.
//
// Cost: n records, c the length of an admission chain, and p the pairs of exits (z, y) where y, or an
// admission on y's chain, is signed by the key z puts out: an exit cuts only records of that key, so a pass
// finds those pairs through the exits against each key and looks at no other. A pass is O(n c + p (c + n /
// 64)): attacks settle once each, rings by strongly connected components. An exit whose chain is cut also
// weighs each other admission of its signer in its past as a way in (for an honest team, one or two).
// A pin reads, once per exit attacked, each key's first records after it, then per attacking pair those.
// Each record's validity is computed once, when taken (its past never changes): a pass over its past; a
// history taken whole costs n passes, a record added after two (its validity, then the outcome). Ancestry
// and descent are a bit set per record (about n^2 / 8 bytes in all). Outcomes are kept per set of heads.
// An honest team's p is about its exits, as a key signs one removal of a machine per admission of it. A
// leave has no attacker, so an exit a leave of its signer cuts, unpinned, is out without its other
// attackers looked for; an exit nobody but its signer built on is pinned against nothing, found once per
// exit. Likewise an exit nothing can attack counts, so an exit it cuts, unpinned, directly or on its one
// way in, is out without its other attackers looked for: machines a key that is out lets in on many
// branches of its own history, each removing it, and its removals there, which cut one another pair by
// pair, are each cut by the exit that put the key out, and cost once each.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/ed25519.hpp"
#include "crypto/hash.hpp"
#include "team/records.hpp"
#include "team/sign.hpp"

namespace zn::team {

std::string history_signing_bytes(std::string_view team, const HistoryRecord& rec);
HistoryRecord sign_history_record(HistoryRecord rec, const crypto::SigningKey& key, std::string_view team);
bool verify_history_record(const HistoryRecord& rec, std::string_view team, CheckedSignatures* checked = nullptr);

// Each rule on its own, for the model test to take out; the daemon keeps them all.
struct HistoryRules {
  bool exit_cuts = true;            // an exit cuts its key's records outside its past
  bool readmission = true;          // ... except those after a new admission that has the exit in its past
  bool authority_chain = true;      // a record counts only with every admission on its signer's chain
  bool leave_stands = true;         // ... but a leave, which stands however its key came in
  bool any_admission = true;        // ... or under another admission in its past that still counts
  bool cut_cannot_strike = true;    // an exit whose chain another cuts cannot attack that one
  bool rings_count_whole = true;    // exits cutting one another in a ring all count
  bool doubt_cuts = true;           // ... then an exit whose way in an undecided exit would cut is out
  bool pinning = true;              // an exit each member built on before hearing of another stands against it
  bool settle_before_forget = true; // forget only when every member has built on the exits
  bool last_words = true;           // ... and every machine put out has built on its own exit
  bool wait_for_a_third = true;     // ... and a third member built on a removal whose remover put out others
};

struct HistoryOutcome {
  std::map<EndpointId, RecordId> members;  // each active machine, by the admission that counts
  std::optional<RecordId> meta, link;
  std::map<std::string, RecordId> invites;  // by hash
  std::vector<RecordId> exits;              // the removals and leaves that count, sorted
  std::vector<RecordId> counted;            // every record that counts, sorted
  std::size_t tiebreaks = 0;                // exits decided by id (no structure decided them)
  bool operator==(const HistoryOutcome&) const = default;
  bool active(const EndpointId& e) const { return members.contains(e); }
};

// The outcome reads (`outcome`, `outcome_at`, `may_forget`, `ack_due`) keep caches: a History they are
// asked of is used by one thread at a time (the caller's lock). The other reads (`size`, `holds`, `find`,
// `in_id_order`, `heads`, `closure`, `valid`, a copy) only read, and may be shared.
class History {
 public:
  // `capacity`: a test's pool of every record its machines ever signed holds more than one team's copy.
  History(std::string team, EndpointId founder, HistoryRules rules = {}, std::size_t capacity = kMaxHistoryRecords);
  ~History();
  History(const History&);
  History& operator=(const History&);

  struct Taken {
    std::size_t added = 0;
    std::vector<RecordId> missing;  // parents neither held nor sent: ask the sender for them
    std::size_t waiting = 0;        // records not taken for want of those
    std::size_t refused = 0;        // bad signature, over a limit, or the history full
  };
  // Takes every record whose whole past is held or comes in `records` (any order); a set union.
  Taken add(std::span<const HistoryRecord> records, CheckedSignatures* checked = nullptr);

  std::size_t size() const;
  bool holds(const RecordId& id) const;
  const HistoryRecord* find(const RecordId& id) const;
  std::vector<RecordId> heads() const;
  // The records of `ids` that no other of them has in its past (all must be held).
  std::vector<RecordId> heads_of(const std::vector<RecordId>& ids) const;
  // Whether `id` is one of `heads` or in the past of one.
  bool covers(const std::vector<RecordId>& heads, const RecordId& id) const;
  // Every record held, in the order of their ids: the order a ledger keeps them in. Valid while the
  // history is not changed.
  std::vector<const HistoryRecord*> in_id_order() const;
  // The records `heads` close over, parents before children.
  std::vector<RecordId> closure(const std::vector<RecordId>& heads) const;
  // Whether the record is valid: its signer a member in the state of its own past.
  bool valid(const RecordId& id) const;

  HistoryOutcome outcome() const;
  // The outcome of the records `heads` close over; with `ignored`, as if those had never been signed
  // (what the outcome would be without them, honest records built on them still taking part).
  HistoryOutcome outcome_at(const std::vector<RecordId>& heads, const std::set<RecordId>* ignored = nullptr) const;
  // Whether the records a machine holds let it forget its team (`me` out for good), and whether it owes
  // an acknowledgement (a record naming its heads) after a merge brought records.
  bool may_forget(const EndpointId& me) const { return may_forget_at(me, heads()); }
  bool may_forget_at(const EndpointId& me, const std::vector<RecordId>& heads) const;
  bool ack_due(const EndpointId& me) const { return ack_due_at(me, heads()); }
  bool ack_due_at(const EndpointId& me, const std::vector<RecordId>& heads) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zn::team
