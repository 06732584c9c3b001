#pragma once
// The git information of session folders, each answer kept for 30 s so that registrations and
// who-lists do not start git again and again; and the connected-first order of team machines.

#include <algorithm>
#include <asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "daemon/state/state.hpp"
#include "util/git.hpp"

namespace zn::sessions {

inline constexpr std::chrono::seconds kGitInfoFresh{30};

// Never fails: a failed lookup gives empty information (which is cached like any other answer).
asio::awaitable<util::GitInfo> git_info(daemon::SharedPtr s, std::string folder);

// The cached answer for `folder` when it is younger than 30 whole seconds (or dated in the future).
std::optional<util::GitInfo> cached_git_info(daemon::Shared& s, const std::string& folder,
                                             std::chrono::steady_clock::time_point now);
void store_git_info(daemon::Shared& s, const std::string& folder, util::GitInfo info,
                    std::chrono::steady_clock::time_point now);

// Stable: the ids `is_connected` says yes to come first; the others keep their order. The test is
// asked afresh for each comparison.
template <typename Id, typename Pred>
void sort_connected_first(std::vector<Id>& ids, Pred is_connected) {
  std::stable_sort(ids.begin(), ids.end(),
                   [&](const Id& a, const Id& b) { return is_connected(a) && !is_connected(b); });
}

}  // namespace zn::sessions
