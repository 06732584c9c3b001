#include "team/members.hpp"

#include <algorithm>
#include <limits>

namespace zn::team {

AdmissionDepths admission_depths(const TeamState& state, AdmissionParents* parents) {
  // One walk from the founder with the admissions indexed by signer: linear in the ledger, whatever
  // the key order of a chain's links. Each machine has one admission (its key), so the depth it gets is
  // its signer's plus one.
  std::map<EndpointId, std::vector<const Signed<Member>*>> by_signer;
  const Signed<Member>* founding = nullptr;
  for (const auto& [key, rec] : state.admissions) {
    if (rec.by != rec.body.endpoint) by_signer[rec.by].push_back(&rec);
    else if (rec.by == state.founder && !founding) founding = &rec;
  }
  AdmissionDepths depths;
  if (!founding) return depths;
  depths.emplace(state.founder, 0);
  std::vector<EndpointId> queue{state.founder};
  for (std::size_t next = 0; next < queue.size(); ++next) {
    const EndpointId signer = queue[next];
    auto signed_by = by_signer.find(signer);
    if (signed_by == by_signer.end()) continue;
    const std::uint64_t depth = depths.at(signer) + 1;
    for (const auto* rec : signed_by->second) {
      if (!depths.emplace(rec->body.endpoint, depth).second) continue;
      if (parents) parents->emplace(rec->body.endpoint, rec);
      queue.push_back(rec->body.endpoint);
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

AdmittedSet active_member_endpoints(const TeamState& state) {
  AdmittedSet out;
  const AdmittedSet admitted = admitted_endpoints(state);
  auto cursor = state.members.cbegin();
  while (const auto* m = next_active_member(cursor, state.members.cend(), admitted)) out.insert(m->body.endpoint);
  return out;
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
