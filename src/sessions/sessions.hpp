#pragma once
// The session registry: registering and refreshing sessions, their names (availability, choice,
// lapse, set_status), ending them, `attach`, unread summaries, and pruning with the attachment sweep.
// Functions that take a Database expect the caller to hold the state mutex; the others take it.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "daemon/state/state.hpp"
#include "ipc/protocol.hpp"
#include "ipc/records.hpp"
#include "store/message.hpp"
#include "store/sessions.hpp"
#include "util/git.hpp"

namespace zn::sessions {

inline constexpr std::string_view kOffHere = "Your user turned zephanor-network off for this folder";

inline constexpr std::int64_t kHookSilenceMs = 21'600'000;
inline constexpr std::int64_t kStartGraceMs = 21'600'000;
inline constexpr std::int64_t kRowAgeMs = 86'400'000;
inline constexpr std::int64_t kSweepIntervalMs = 600'000;

using LiveMap = std::unordered_map<std::string, daemon::LiveSession>;

struct Registration {
  std::string name;
  std::string address;
  std::uint32_t unread = 0;
  std::string key;
  std::vector<store::Message> wake;  // unread mail that asks to wake the session, oldest first
};

// What this machine knows of the session names on the person's other machines.
struct PeerNames {
  std::set<std::string> live;
  std::set<std::string> offline;
  bool all_terminals = false;
};

std::string address_of(const daemon::Shared& s, std::string_view name);

store::SessionRow session_row(const daemon::LiveSession& session, std::int64_t last_seen);
// The tier hooks give an agent: push for pi, opencode and sorvel, and for codex when its program was
// found (`codex_found`, from codex_program_found) and delivery through it has not failed; turn otherwise.
ipc::DeliveryTier hook_tier(std::string_view agent, bool program_failed, bool codex_found);
// Whether `agent`'s hooks may push through the codex program: a PATH search for an agent named
// "codex", false for any other. Never under the state mutex.
bool codex_program_found(std::string_view agent) EXCLUDES(util::state_mutex);

// Must be called without the state mutex held (it reads the ledger and the network).
PeerNames peer_sessions(daemon::Shared& s, std::int64_t now);

bool name_listed(std::string_view person, const LiveMap& live, std::string_view key,
                 const std::set<std::string>& peer_live, std::string_view name);
// True when an offline row keeps its name from others: attached, of another key that is not a process
// key, and with a mailbox, seen within a day, or the daemon started less than six hours ago.
bool row_holds_name(const store::SessionRow& row, std::string_view key, std::int64_t now, std::int64_t started_at);
bool name_available(store::Database& db, std::string_view key, std::int64_t now, std::int64_t started_at,
                    std::string_view person, const LiveMap& live, const std::set<std::string>& peer_live,
                    const std::set<std::string>& peer_offline, std::string_view name) REQUIRES(util::state_mutex);
void lapse_name(daemon::Shared& s, store::Database& db, std::string_view name, std::string_view key)
    REQUIRES(util::state_mutex);

// The name a new session of `key` gets (no lapse): a free requested name for a "cli:" key, the name of
// the key's last row when nobody uses it, else the requested or default name with -2, -3 ... as needed.
std::string pick_name(daemon::Shared& s, store::Database& db, std::string_view key, std::string_view agent,
                      std::string_view cwd, const std::optional<std::string>& requested, const util::GitInfo& git,
                      const PeerNames& peers, std::int64_t now) REQUIRES(util::state_mutex);

// `hook_at`: a hook registers the session, which counts as heard from then (so no prune in between
// can take it for a session whose hooks went silent).
Registration register_session(daemon::Shared& s, std::optional<std::uint64_t> connection, const ipc::SessionReg& reg,
                              const util::GitInfo& git, std::optional<std::int64_t> hook_at = std::nullopt)
    EXCLUDES(util::state_mutex);
// Registers, then hands the session its unread wake mail by its tier (RegistryState::deliver_wake).
ipc::Registered register_and_deliver(const daemon::SharedPtr& s, std::optional<std::uint64_t> connection,
                                     const ipc::SessionReg& reg, const util::GitInfo& git) EXCLUDES(util::state_mutex);
// The same for a caller that delivers the wake mail itself: the mail stays unread here.
ipc::Registered register_and_deliver(daemon::Shared& s, std::optional<std::uint64_t> connection,
                                     const ipc::SessionReg& reg, const util::GitInfo& git) EXCLUDES(util::state_mutex);
// Ends the live session of `key`, when there is one: it leaves the live sessions, its row keeps when it
// was last seen (a write that fails is logged; the session ends all the same), "session {address} {why}"
// is logged when `why` is not empty, and teammates hear of it once the state lock is let go. True when
// one ended.
bool end_live_session(daemon::Shared& s, const std::string& key, std::int64_t now, std::string_view why)
    REQUIRES(util::state_mutex);
void end_moved_sessions(daemon::Shared& s, const std::vector<std::string>& keys, std::int64_t now)
    REQUIRES(util::state_mutex);
// The session a many-session host's call comes from: the one busy session of `agent` (in `cwd` when
// several are busy), or none. With `pid`, a one-session host's MCP server asks instead for the session
// its host's hooks registered for that process (hooked_session).
std::optional<std::string> attach(daemon::Shared& s, std::string_view agent, std::string_view cwd,
                                  std::optional<std::uint32_t> pid = std::nullopt);
// Hosts other than Codex, Cursor and opencode run one MCP server per session.
bool one_session_host(std::string_view agent);
// The live session that `agent`'s hooks registered for host process `pid` (a key of the host's own
// session id, not a process key), the most recently heard from when there are several; none else.
std::optional<std::string> hooked_session(const LiveMap& live, std::string_view agent, std::uint32_t pid);
ipc::Unread unread_summary(daemon::Shared& s, std::string_view key);
void mark_attached(daemon::Shared& s, store::Database& db, std::string_view key) REQUIRES(util::state_mutex);

void prune_stale_sessions(daemon::Shared& s, store::Database& db) REQUIRES(util::state_mutex);
void prune_stale_sessions(daemon::Shared& s, store::Database& db, std::int64_t now) REQUIRES(util::state_mutex);

ipc::Registered set_status(daemon::Shared& s, std::string_view key, const std::optional<std::string>& doing,
                           const std::optional<std::string>& name);

}  // namespace zn::sessions
