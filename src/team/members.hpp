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
#include <vector>

#include "team/records.hpp"

namespace zn::team {

// Endpoint -> admission depth (the founder 0, a machine admitted by one of depth d gets d + 1).
using AdmissionDepths = std::map<EndpointId, std::uint64_t>;
using AdmittedSet = std::set<EndpointId>;

// Endpoint -> the admission that gave it its depth (the founder has none).
using AdmissionParents = std::map<EndpointId, const Signed<Member>*>;

AdmissionDepths admission_depths(const TeamState& state, AdmissionParents* parents = nullptr);
AdmittedSet admitted_endpoints(const TeamState& state);

// A current record that is active, of an admitted machine.
bool is_active_member(const TeamState& state, const EndpointId& endpoint);
// The active machines of a ledger, from one walk: the bodies' endpoints of the active records of admitted
// machines (for asking about many machines of one ledger).
AdmittedSet active_member_endpoints(const TeamState& state);

// The next record from `cursor` (moving it past that record) that is active and whose endpoint is
// admitted; nullptr once the map is exhausted.
const Signed<Member>* next_active_member(SignedMembers::const_iterator& cursor, SignedMembers::const_iterator end,
                                         const AdmittedSet& admitted);

// The persons of the active admitted machines, each once, in ascending byte order.
std::vector<std::string> list_people(const TeamState& state);

// A person or machine name the ledger may carry into addresses: at most 64 bytes of a-z, 0-9 and "-"
// (the empty name included).
bool is_member_name(std::string_view name);

// For a stable sort that puts machines nearer the founder first; no depth counts as the largest.
bool compare_by_admission_depth(const AdmissionDepths& depths, const Signed<Member>& a, const Signed<Member>& b);

}  // namespace zn::team
