#pragma once
// dispatch.db: the paired agents, every order with its outcome, and the audit trail. One connection,
// used only under the central mutex; the library's default settings (rollback journal, no PRAGMA).

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "dispatch/central/state.hpp"
#include "store/sqlite.hpp"

namespace zn::dispatch::central {

using Json = nlohmann::ordered_json;

// The schema batch, run on every open.
extern const std::string_view kSchema;

// Opens (creating) the database, runs the schema batch and the migrations.
store::Connection open_database(const std::filesystem::path& path);
// The column migrations alone.
void migrate(store::Connection& db);

// One audit row; a failed insert is dropped (audit never fails its caller).
void insert_audit(store::Connection& db, const std::optional<AgentKey>& agent, const std::optional<std::string>& order,
                  std::string_view kind, const Json& detail);
// One audit row through the throttle, or counted as left out.
void audit_throttled(Throttle& throttle, store::Connection& db, const AgentKey& agent,
                     const std::optional<std::string>& order, std::string_view kind, Json detail, int64_t now);

enum class AgentState { None, Active, Revoked };
AgentState agent_state(store::Connection& db, const AgentKey& agent);

// The columns of an order row, in the order of its JSON keys.
inline constexpr std::string_view kOrderColumns =
    "id, agent, action, args, state, created, updated, deadline, result, error, note, retry_of, attempt";
// Appends the compact JSON of the order row `st` is on (its columns as kOrderColumns).
void append_order(std::string& out, const store::Statement& st);
// The order's row as JSON; "Query returned no rows" for an unknown id.
Json load_order(store::Connection& db, std::string_view id);

struct OpenOrder {
  std::string id, action, args;
};
// An agent's "sent" and "received" orders, oldest first.
std::vector<OpenOrder> open_order_rows(store::Connection& db, std::string_view agent_hex);

// The JSON a stored text holds; null when absent or not JSON.
Json json_or_null(const std::optional<std::string>& text);
// Appends that JSON as compact text.
void append_stored_json(std::string& out, const std::optional<std::string>& text);

// Cancels the agent's open orders (inside the revoke's transaction); the number cancelled.
int64_t cancel_agent_orders(store::Connection& db, std::string_view agent_hex, int64_t now);

}  // namespace zn::dispatch::central
