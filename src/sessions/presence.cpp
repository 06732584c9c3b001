// This machine's presence: what its peers hear about its sessions.
#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "sessions/directory.hpp"
#include "daemon/state/log.hpp"
#include "store/sessions.hpp"
#include "util/time.hpp"

namespace zn::sessions {

namespace {

constexpr std::size_t kNamesMax = 100;
constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kSixHoursMs = 21'600'000;

std::string last_component(const std::string& cwd) {
  std::filesystem::path p(cwd);
  auto name = p.filename();
  if (cwd.empty() || name.empty() || name == "." || name == "..") return "~";
  return name.string();
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The socket protocol's session record and the peer protocol's have the same members.
template <typename To, typename From>
To same_session(From from) {
  To to;
  to.address = std::move(from.address);
  to.name = std::move(from.name);
  to.person = std::move(from.person);
  to.machine = std::move(from.machine);
  to.agent = std::move(from.agent);
  to.cwd = std::move(from.cwd);
  to.repo = std::move(from.repo);
  to.branch = std::move(from.branch);
  to.status = std::move(from.status);
  to.since = from.since;
  to.doing = std::move(from.doing);
  to.tier = from.tier;
  to.unread = from.unread;
  to.is_me = from.is_me;
  return to;
}

}  // namespace

net::PeerSession to_peer_session(ipc::SessionInfo info) { return same_session<net::PeerSession>(std::move(info)); }

ipc::SessionInfo from_peer_session(net::PeerSession session) {
  return same_session<ipc::SessionInfo>(std::move(session));
}

asio::awaitable<net::Presence> build_presence(daemon::SharedPtr sp) {
  daemon::Shared& s = *sp;
  net::Presence p;
  try {
    for (auto& info : co_await local_sessions(sp, std::nullopt, s.store->config.share_unmanaged))
      p.sessions.push_back(to_peer_session(std::move(info)));
  } catch (const std::exception&) {
    p.sessions.clear();
  }
  if (!s.store->config.share_paths)
    for (auto& info : p.sessions) info.cwd = last_component(info.cwd);

  daemon::StateLock lock(s);
  std::vector<std::string> hidden;
  for (const auto& [key, ls] : s.live_sessions)
    if (ls.hidden) hidden.push_back(ls.name);
  std::erase_if(p.sessions, [&](const net::PeerSession& i) {
    return std::find(hidden.begin(), hidden.end(), i.name) != hidden.end();
  });
  auto rows = store::all_sessions(s.store->guarded.db, s.live_sessions, s.store->config);
  std::stable_sort(rows.begin(), rows.end(),
                   [](const store::SessionRow& a, const store::SessionRow& b) { return a.last_seen > b.last_seen; });
  const std::int64_t now = std::max<std::int64_t>(util::now_ms(), 0);
  std::vector<std::string> candidates;
  for (const auto& r : rows) {
    if (r.agent == "cli" || !r.attached || starts_with(r.key, "proc:")) continue;
    if (r.mailbox || now - r.last_seen <= kDayMs || now - s.started_at <= kSixHoursMs) candidates.push_back(r.name);
  }
  if (candidates.size() > kNamesMax && !s.kept_notice.exchange(true))
    daemon::log(fmt::format("{} names are kept for offline sessions here: other machines hear of the {} most recent",
                            candidates.size(), kNamesMax));
  if (candidates.size() > kNamesMax) candidates.resize(kNamesMax);
  p.kept = std::move(candidates);
  p.known = hidden;
  for (const auto& r : rows) p.known.push_back(r.name);
  if (p.known.size() > kNamesMax) p.known.resize(kNamesMax);
  p.features = {"files", "terminals"};
  co_return p;
}

}  // namespace zn::sessions
