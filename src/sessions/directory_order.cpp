#include "sessions/directory_order.hpp"

#include <algorithm>

#include "text/unicode.hpp"

namespace zn::sessions {

WhoKey who_sort_key(std::string_view own_person, const ipc::SessionInfo& e) {
  return {e.person != own_person, e.person, e.machine, e.tier == ipc::DeliveryTier::None, e.status == "offline",
          e.name};
}

bool compare_who_entries(std::string_view own_person, const ipc::SessionInfo& a, const ipc::SessionInfo& b) {
  return who_sort_key(own_person, a) < who_sort_key(own_person, b);
}

void sort_who(std::string_view own_person, std::vector<ipc::SessionInfo>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) {
    return compare_who_entries(own_person, a, b);
  });
}

bool matches_filter(std::string_view filter, const ipc::SessionInfo& e) {
  auto has = [&](std::string_view field) { return text::to_lower(field).find(filter) != std::string::npos; };
  if (has(e.address) || has(e.agent) || has(e.cwd) || has(e.machine)) return true;
  if (e.repo && has(*e.repo)) return true;
  if (e.branch && has(*e.branch)) return true;
  return e.doing && has(*e.doing);
}

void apply_filter(const std::string& filter, std::vector<ipc::SessionInfo>& entries) {
  const std::string lowered = text::to_lower(filter);
  if (lowered.empty()) return;
  std::erase_if(entries, [&](const auto& e) { return !matches_filter(lowered, e); });
}

}  // namespace zn::sessions
