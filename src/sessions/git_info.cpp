#include "sessions/git_info.hpp"

#include "rt/runtime.hpp"

namespace zn::sessions {

std::optional<util::GitInfo> cached_git_info(daemon::Shared& s, const std::string& folder,
                                             std::chrono::steady_clock::time_point now) {
  util::MutexLock lock(s.registry.git_mu);
  auto it = s.registry.git_cache.find(folder);
  if (it == s.registry.git_cache.end()) return std::nullopt;
  const auto age = now - it->second.at;
  if (age < std::chrono::steady_clock::duration::zero() ||
      std::chrono::duration_cast<std::chrono::seconds>(age) < kGitInfoFresh)
    return it->second.info;
  return std::nullopt;
}

void store_git_info(daemon::Shared& s, const std::string& folder, util::GitInfo info,
                    std::chrono::steady_clock::time_point now) {
  util::MutexLock lock(s.registry.git_mu);
  s.registry.git_cache[folder] = sessions::GitEntry{now, std::move(info)};
}

asio::awaitable<util::GitInfo> git_info(daemon::SharedPtr s, std::string folder) {
  if (auto hit = cached_git_info(*s, folder, std::chrono::steady_clock::now())) co_return *hit;
  util::GitInfo info;
  try {
    // Pointer capture: the blocking job's lambda must not own a string (it is moved bytewise on its way).
    const std::string* f = &folder;
    info = co_await rt::spawn_blocking([f] { return util::git_info(std::filesystem::path(*f)); });
  } catch (const std::exception&) {
    // a lookup that did not finish gives empty information
  }
  store_git_info(*s, folder, info, std::chrono::steady_clock::now());
  co_return info;
}

}  // namespace zn::sessions
