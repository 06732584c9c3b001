#pragma once
// Who belongs to a team: the admission chain from the founder, and the questions the rest of the
// program asks of a ledger. A machine counts only when an unbroken chain of admissions leads from the
// founder's self-signed admission to it; the members map alone never decides. Pure reads: no
// signature checks (admissions were checked when they entered the ledger), no clock.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "team/records.hpp"

namespace zn::team {

struct Context;

// Endpoint -> admission depth (the founder 0, a machine admitted by one of depth d gets d + 1).
using AdmissionDepths = std::map<EndpointId, std::uint64_t>;
using AdmittedSet = std::set<EndpointId>;

// Endpoint -> the admission that gave it its depth (the founder has none).
using AdmissionParents = std::map<EndpointId, const Signed<Member>*>;

AdmissionDepths admission_depths(const TeamState& state, AdmissionParents* parents = nullptr);
AdmittedSet admitted_endpoints(const TeamState& state);

// Who is a member, by one principle (src/team/README.md gives the whole account):
//
//   A key that is out, removed or departed, changes nothing by what it signs from then on. Records are
//   replayed in the order of their stamps, and a record counts only where its signer is an active
//   member; a key is out from the first of its exits (its own leave, a removal by an active member)
//   that counts. A stamp is its signer's own word, so a key that is out could date what it signs before
//   its exit: a sealed exit is the word of the member that made it, while standing, on which records of
//   that key came before, and every other record of that key dated up to the exit takes part just
//   after it. A seal speaks only where its exit counts, with the seals that hold. A seal that says another seal's exit, or an
//   admission on the way from the founder to that seal's signer, came from the key it puts out once out
//   is decided first, and the other holds only where it does not; seals that say so of each other (two
//   removals made at once, neither in the other's seal) are decided the senior signer's first. A leave's
//   seal is the leaving key's own word: it never moves another exit of that key. For a leave, the word
//   that decides is that of the members that took it: where a witness seal of the key's leave counts
//   (signed by a machine active at that leave's stamp, not let in through the key), the key's own seals
//   speak no more, and the witnesses make one seal of its earliest witnessed leave, listing every record
//   of the key any of them lists (those dated after that leave count just before it), which moves the
//   key's other leaves too.
//
// What takes part: every admission and current record (and a merge's offered ones) whose machine and
// signer the admission chain reaches; a record counts only when, at its place, its signer is an active
// member and, for a removal, the machine it names is active, and for a record making a machine active
// under a person's name, the person rule allows it (the signer is a machine of that person, or the
// person has no other active machine, or the ledger holds proofs of the same account for the new
// machine and another of the person's). The founder's self-signed admission starts the team and never
// moves; a machine's own leaving record counts while it is active; a self-signed active record never
// counts otherwise; a removal of a machine that itself removed the signer and is senior to it (nearer
// the founder, then admitted earlier) does not count; a machine removed by another is not made active
// again by a machine it let in. A machine is active when its current record counted, is active and is
// the last of its records that counted. Nothing depends on the order records arrived in.
class Standing {
 public:
  // `extra`: records beside the ledger's own that take part (a merge's offered ones).
  // `ctx` gives the clock and trusted keys for sign-in proofs (none: the defaults).
  explicit Standing(const TeamState& state, const std::vector<const Signed<Member>*>& extra = {},
                    const Context* ctx = nullptr);
  bool active(const EndpointId& endpoint) const { return active_.contains(endpoint); }
  const AdmittedSet& active_set() const { return active_; }
  // Whether the record counted.
  bool counts(const Signed<Member>& rec) const;
  // Whether `signer` is an active member once every record of it stamped up to `ts` is replayed: the
  // test for a meta, link or invite it signed.
  bool active_through(const EndpointId& signer, std::int64_t ts) const;
  const AdmissionDepths& depths() const { return depths_; }
  // Whether endpoint `e` was an active member at some point of the replay.
  bool ever_active(const EndpointId& e) const { return ever_.contains(e); }
  // Where a record `by` signed (its signature and stamp) takes part: at its stamp, or, when a seal that
  // holds names `by` and does not list it, no earlier than the sealed record and after it (`late`).
  struct Placed {
    std::int64_t ts;
    bool late;
  };
  Placed placed(const EndpointId& by, std::string_view sig, std::int64_t ts) const;
  // Whether what `by` signed at `ts` with `sig` (a meta, link or invite) counts: its signer is active
  // where it takes part.
  bool signed_while_active(const EndpointId& by, std::string_view sig, std::int64_t ts) const {
    return active_through(by, placed(by, sig, ts).ts);
  }
  // The seals that hold, by the signature of the record each seals.
  const std::set<std::string>& seals_holding() const { return holding_; }
  // How many times the records were replayed to decide the seals: one, and one per trial of a seal that
  // moves records.
  std::size_t replays() const { return replays_; }

  struct Sealed {
    std::string record;             // the sealed record's signature
    std::int64_t at;                // its stamp
    std::vector<std::string> held;  // sorted
    bool own = false;               // a leave's, signed by the machine leaving
    bool witnessed = false;         // a leave's, from the witness seals of the members that took it
  };
  // The seals that take part in a replay, by the key each puts out: indices into `seals_`.
  using Sealing = std::map<EndpointId, std::vector<std::size_t>>;

 private:
  struct Change {
    std::int64_t ts;
    bool active;
  };
  struct Replay {
    std::set<std::pair<EndpointId, std::string>> counted;
    std::map<EndpointId, std::vector<Change>> timeline;
    std::map<EndpointId, bool> status;
    AdmittedSet ever;
  };
  Replay replay(const TeamState& state, const std::vector<const Signed<Member>*>& records,
                const AdmissionParents& parents, const Sealing& sealing, const Context& ctx) const;
  struct Witness {
    const Signed<Seal>* seal;
    const Signed<Member>* exit;  // the leave it names, or where that is not held the key's first leave held
    bool named;
  };
  using Witnessed = std::map<EndpointId, std::vector<Witness>>;  // by the key that left
  void decide(const TeamState& state, const std::vector<const Signed<Member>*>& records,
              const AdmissionParents& parents, const Context& ctx, const Witnessed& witnessed);
  // Whether a witnessed seal places what it lists, dated after its leave, just before that leave.
  bool pulled_by(const Sealed& seal, std::string_view sig, std::int64_t ts, bool own_exit) const;
  Placed placed_in(const Sealing& sealing, const EndpointId& by, std::string_view sig, std::int64_t ts,
                   bool own_exit = false) const;
  // Whether `seal` places what its key signed (`sig` at `ts`; `own_exit`: that key's own leave) after its exit.
  bool moved_by(const Sealed& seal, std::string_view sig, std::int64_t ts, bool own_exit) const;

  std::string founding_;  // the founder's own admission: never moved
  std::size_t replays_ = 0;
  std::vector<Sealed> seals_;  // every candidate seal, its list sorted
  Sealing sealed_;
  std::set<std::string> holding_;
  AdmissionDepths depths_;
  AdmittedSet active_;
  AdmittedSet ever_;
  std::set<std::pair<EndpointId, std::string>> counted_;
  std::map<EndpointId, std::vector<Change>> timeline_;
};

// An active member: the replay of the ledger's membership records leaves it active.
bool is_active_member(const TeamState& state, const EndpointId& endpoint);
// The active machines of a ledger, from one replay (for asking about many machines of one ledger).
AdmittedSet active_member_endpoints(const TeamState& state);

// The next record from `cursor` (moving it past that record) that is active and whose endpoint is in
// `active` (active_member_endpoints); nullptr once the map is exhausted.
const Signed<Member>* next_active_member(SignedMembers::const_iterator& cursor, SignedMembers::const_iterator end,
                                         const AdmittedSet& active);

// The machines whose current record is a removal `signer` signed, stamped at or after `since`.
std::vector<EndpointId> removed_by(const TeamState& state, const EndpointId& signer, std::int64_t since);

// The persons of the active admitted machines, each once, in ascending byte order.
std::vector<std::string> list_people(const TeamState& state);
// The same with the active machines already worked out (active_member_endpoints).
std::vector<std::string> list_people(const TeamState& state, const AdmittedSet& active);

// A person or machine name the ledger may carry into addresses: at most 64 bytes of a-z, 0-9 and "-"
// (the empty name included).
bool is_member_name(std::string_view name);

// For a stable sort that puts machines nearer the founder first; no depth counts as the largest.
bool compare_by_admission_depth(const AdmissionDepths& depths, const Signed<Member>& a, const Signed<Member>& b);

}  // namespace zn::team
