#pragma once
// The session registry's parts of the daemon's shared state, besides the live-sessions map.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/message.hpp"
#include "util/git.hpp"
#include "util/thread_safety.hpp"

namespace zn::sessions {

// A session whose last hook came from a folder where the person turned the network off.
struct OffFolder {
  bool busy = false;
  std::int64_t at_ms = 0;
};

struct GitEntry {
  std::chrono::steady_clock::time_point at;
  util::GitInfo info;
};

struct RegistryState {
  // ---- set once, before the state is shared ----
  // Hands a session just registered its unread wake mail by its route: messaging sets it
  // (mail::install_wake_delivery), as the registry sits below delivery. Unset, the mail waits for the
  // session's next read. Called with the state mutex free.
  std::function<void(const std::string& key, const std::vector<store::Message>& wake)> deliver_wake;

  // ---- guarded by the state mutex ----
  std::unordered_map<std::string, OffFolder> off_folder GUARDED_BY(util::state_mutex);
  // When the attachment sweep last ran; 0 makes the first pruning after a start sweep at once.
  std::int64_t last_sweep_ms GUARDED_BY(util::state_mutex) = 0;

  // ---- own lock ----
  util::Mutex git_mu;
  std::unordered_map<std::string, GitEntry> git_cache GUARDED_BY(git_mu);  // folder text as given
};

}  // namespace zn::sessions
