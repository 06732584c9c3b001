#pragma once
// The `sessions` table: every agent session this machine has known, named and keyed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "store/database.hpp"
#include "tier/tier.hpp"

namespace zn::config {
struct Config;
}

namespace zn::store {

using tier::DeliveryTier;
using tier::tier_word;
// The tier a stored word names: any word but "push", "turn" or "pull" reads as none.
DeliveryTier parse_tier(std::string_view text);

struct SessionRow {
  std::string name;
  std::string key;
  std::string agent;
  std::string cwd;
  std::optional<std::string> repo;
  std::optional<std::string> branch;
  std::optional<std::string> doing;
  DeliveryTier tier = DeliveryTier::None;
  std::int64_t last_seen = 0;
  bool attached = true;
  bool mailbox = false;

  bool operator==(const SessionRow&) const = default;
};

// The session columns in the order every whole-row statement uses.
extern const char* const kSessionColumns;

// Reads one row of the session columns (in kSessionColumns order) from a stepped statement.
SessionRow session_from_row(const Statement& st);
// Steps `st` and reads every row; the first failing row fails the list.
std::vector<SessionRow> collect_sessions(Statement& st);
// Steps `st` and reads column 0 of every row as text.
std::vector<std::string> map_text_row(Statement& st);

// Saves `row`, first folding into it every other row that holds the same key (their unread mail
// follows). All of it lands or none.
void upsert_session(Database& db, const SessionRow& row, std::string_view person);

// Renames a session together with its unread mail; a row already holding `new_name` is dropped.
// All of it lands or none.
void rename_session(Database& db, std::string_view old_name, std::string_view new_name,
                    std::string_view old_address, std::string_view new_address);

// Deletes a session with its unread mail (held mail too when it is attached and not a process
// session), then removes the kept folders of that mail.
void delete_session(Database& db, const SessionRow& row, std::string_view person);

std::optional<SessionRow> session_by_key(Database& db, std::string_view key);
std::optional<SessionRow> session_by_name(Database& db, std::string_view name);
void touch_session(Database& db, std::string_view name, std::int64_t at_ms);
// Rows last seen before `before_ms` that hold no mailbox.
std::vector<SessionRow> sessions_seen_before(Database& db, std::int64_t before_ms);

// The stored sessions whose names no live session holds and whose folder the person has not turned
// the network off for, in name order. A failing query gives an empty list.
std::vector<SessionRow> all_sessions(Database& db, const std::unordered_set<std::string>& live_names,
                                     const config::Config& config);

// The same, gathering the live names from the daemon's map of live sessions (values with a `name`).
template <typename LiveMap>
std::vector<SessionRow> all_sessions(Database& db, const LiveMap& live, const config::Config& config) {
  std::unordered_set<std::string> names;
  names.reserve(live.size());
  for (const auto& [key, session] : live) names.insert(session.name);
  return all_sessions(db, names, config);
}

}  // namespace zn::store
