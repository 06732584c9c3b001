#pragma once
// The order and the filter of the who-list.

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "ipc/records.hpp"

namespace zn::sessions {

// Own sessions first; then person, machine; sessions that can receive mail before those that can't;
// live before offline; then name. Texts compare byte by byte.
using WhoKey = std::tuple<bool, std::string_view, std::string_view, bool, bool, std::string_view>;
WhoKey who_sort_key(std::string_view own_person, const ipc::SessionInfo& entry);
bool compare_who_entries(std::string_view own_person, const ipc::SessionInfo& a, const ipc::SessionInfo& b);
// Stable: entries with equal keys keep their order.
void sort_who(std::string_view own_person, std::vector<ipc::SessionInfo>& entries);

// `filter` is already lower-cased: true when it occurs in the lower-cased address, agent, cwd,
// machine, repo, branch or doing text.
bool matches_filter(std::string_view filter, const ipc::SessionInfo& entry);
// Lower-cases the filter once; an empty result keeps every entry.
void apply_filter(const std::string& filter, std::vector<ipc::SessionInfo>& entries);

}  // namespace zn::sessions
