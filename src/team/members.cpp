#include "team/members.hpp"

#include <algorithm>
#include <limits>

namespace zn::team {

AdmissionDepths admission_depths(const TeamState& state) {
  AdmissionDepths depths;
  // Repeated passes in key order: a depth given earlier in a pass is seen by later records, and a
  // pass that adds nothing ends it, so a chain resolves whatever the key order of its links.
  for (bool added = true; added;) {
    added = false;
    for (const auto& [key, rec] : state.admissions) {
      const EndpointId& e = rec.body.endpoint;
      if (depths.contains(e)) continue;
      if (rec.by == e) {
        if (e == state.founder) {
          depths.emplace(e, 0);
          added = true;
        }
        continue;
      }
      auto signer = depths.find(rec.by);
      if (signer == depths.end()) continue;
      depths.emplace(e, signer->second + 1);
      added = true;
    }
  }
  return depths;
}

AdmittedSet admitted_endpoints(const TeamState& state) {
  AdmittedSet out;
  for (const auto& [e, d] : admission_depths(state)) out.insert(e);
  return out;
}

bool is_active_member(const TeamState& state, const EndpointId& endpoint) {
  const auto* rec = find_member(state, endpoint);
  if (!rec || !rec->body.active) return false;
  return admitted_endpoints(state).contains(endpoint);
}

const Signed<Member>* next_active_member(SignedMembers::const_iterator& cursor, SignedMembers::const_iterator end,
                                         const AdmittedSet& admitted) {
  while (cursor != end) {
    const Signed<Member>& rec = (cursor++)->second;
    if (rec.body.active && admitted.contains(rec.body.endpoint)) return &rec;
  }
  return nullptr;
}

std::vector<std::string> list_people(const TeamState& state) {
  const AdmittedSet admitted = admitted_endpoints(state);
  std::vector<std::string> out;
  auto it = state.members.cbegin();
  while (const auto* rec = next_active_member(it, state.members.cend(), admitted)) out.push_back(rec->body.person);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool is_member_name(std::string_view name) {
  if (name.size() > 64) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

bool compare_by_admission_depth(const AdmissionDepths& depths, const Signed<Member>& a, const Signed<Member>& b) {
  auto depth = [&](const EndpointId& e) {
    auto it = depths.find(e);
    return it == depths.end() ? std::numeric_limits<std::uint64_t>::max() : it->second;
  };
  return depth(a.body.endpoint) < depth(b.body.endpoint);
}

}  // namespace zn::team
