#pragma once
// The maker's signed relay list: checking a document, the cached copy `relays.json` in the state
// folder, fetching new copies with `curl`, and the daemon's background refresh.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "quic/types.hpp"
#include "team/records.hpp"
#include "jws/jws.hpp"

namespace zn::relays {

inline constexpr std::size_t kMaxDocumentBytes = 65'536;
inline constexpr std::size_t kMaxRelays = 16;

struct RelayList {
  std::vector<quic::RelayUrl> relays;
  std::int64_t iat = 0;
  bool operator==(const RelayList&) const = default;
};

// "https://{services::relay_list_host()}/network/relays.json"
std::string relay_list_url();
// The issuer every list must name: "https://{services::kRelayListHost}/network/relays".
std::string relay_list_issuer();

// The list a document holds, checked in order (size, form, signature, claims, issuer and audience,
// date, expiry with 300 s of grace when asked, count, each relay). `now` in seconds since the epoch.
RelayList verify_relay_list(std::string_view document, std::int64_t now, bool check_expiry,
                            const std::vector<jws::TrustedKey>& keys);
RelayList verify_relay_list(std::string_view document, std::int64_t now, bool check_expiry);

// The cached list of the state folder, checked without expiry; none when missing or failing.
std::optional<RelayList> load_cached_relay_list(const std::filesystem::path& state_dir);

// How long curl may take: its whole output from the start, then its exit after the output ended.
struct FetchLimits {
  std::chrono::milliseconds output{40'000};
  std::chrono::milliseconds exit{10'000};
};

// Fetches the list with curl, checks it with expiry and, unless it is older than the cached one,
// stores it as relays.json (temporary file and rename). curl is killed when the fetch gives up on it
// or is dropped.
asio::awaitable<void> fetch_relay_list(std::filesystem::path state_dir, std::string url, FetchLimits limits = {});

// One fetch; a failure leaves "relays: {error}; using the default relay" in the log.
asio::awaitable<void> log_relay_fetch(std::filesystem::path state_dir, std::string url);

// The daemon's task: a fetch at once and then every 6 hours, skipped while the team names its own
// relay; a failure leaves "relays: {error}; keeping the relays this machine has" in the log.
// `team_snapshot` is the daemon's copy of its ledger (taken under its lock).
asio::awaitable<void> refresh_relay_list(std::function<std::optional<team::TeamState>()> team_snapshot);

}  // namespace zn::relays
