#pragma once
// The central's one shared record: the request loop, the agent connections and the expiry task meet
// here. The database and the maps sit under one mutex, held only for short sections that never wait.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <asio/awaitable.hpp>

#include "dispatch/wire/messages.hpp"
#include "quic/connection.hpp"
#include "quic/endpoint.hpp"
#include "quic/router.hpp"
#include "rt/channel.hpp"
#include "store/sqlite.hpp"
#include "util/thread_safety.hpp"

namespace zn::dispatch::central {

// An agent's 32-byte public key, its endpoint id.
using AgentKey = std::array<uint8_t, 32>;

// A one-time pairing code, known by the hex BLAKE3 digest of its secret.
struct CodeEntry {
  int64_t expires_at = 0;
  bool used = false;
};

// A pairing that waits for the application's answer; dropping it closes `waiter`.
struct PendingPairing {
  rt::Sender<bool> waiter;
  std::string name, os, version;
  int64_t at = 0;
  int64_t expires_at = 0;
};

// One live agent link.
struct AgentLink {
  quic::Connection connection;
  rt::Sender<wire::Down> outbox;
  uint64_t link = 0;
};

struct ThrottleEntry {
  std::optional<int64_t> last;  // none: never written
  uint32_t left_out = 0;
};

// The audit throttle: at most one row per (agent, kind) a minute, 100 throttled rows per window.
struct Throttle {
  int64_t window_start = 0;
  uint32_t window_count = 0;
  std::map<std::pair<AgentKey, std::string>, ThrottleEntry> entries;
};

// An agent link that sends nothing for this long (it beats far more often) is closed "idle".
inline constexpr std::chrono::seconds kIdleLimit{90};
// A new connection opens its stream, and sends its first frame on it, each within this.
inline constexpr std::chrono::seconds kGreetingLimit{10};
// A revoked link stays open this long after "revoked" is written: what the agent sent meanwhile is read
// and dropped as late.
inline constexpr std::chrono::milliseconds kRevokeGrace{100};

struct CentralState {
  // The central mutex, over everything below down to next_link.
  util::Mutex mu;
  store::Connection db GUARDED_BY(mu);
  std::map<AgentKey, AgentLink> links GUARDED_BY(mu);
  std::map<std::string, CodeEntry> codes GUARDED_BY(mu);
  std::map<AgentKey, PendingPairing> pending GUARDED_BY(mu);
  Throttle throttle GUARDED_BY(mu);
  uint64_t next_link GUARDED_BY(mu) = 1;
  // Agent id texts of listed rows as read once: the curve check dominated a list of many agents.
  std::unordered_map<std::string, std::optional<AgentKey>> listed_ids GUARDED_BY(mu);

  // Read-only after start.
  quic::Endpoint endpoint;
  std::function<void(std::string_view)> log;
  // Waits out one of the limits above (kIdleLimit anew for each frame a link reads); tests pass them
  // at will.
  std::function<asio::awaitable<void>(std::chrono::milliseconds)> wait_out;
  // The wall clock (milliseconds since the epoch) and the expiry pass period; tests replace them.
  std::function<int64_t()> clock;
  std::chrono::milliseconds expiry_period{std::chrono::seconds(5)};

  // The router serving the dispatch protocol; taken out at shutdown.
  util::Mutex router_mu;
  std::optional<quic::Router> router GUARDED_BY(router_mu);

  int64_t now() const { return clock(); }
  AgentKey own_key() const { return endpoint.id().bytes; }
};

// The central's log function: one line, with control characters (a peer's text can hold them) as
// spaces so that a line stays one line.
void log_line(std::string_view text);

// An agent's key as its short form in log lines: the first 5 bytes in hex.
std::string short_key(const AgentKey& key);
std::string key_hex(const AgentKey& key);

}  // namespace zn::dispatch::central
