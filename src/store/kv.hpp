#pragma once
// The kv table (team ledger, markers, caches) and the daily message counts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/database.hpp"

namespace zn::store {

std::optional<std::string> kv_get(Database& db, std::string_view key);
void kv_put(Database& db, std::string_view key, std::string_view value);

// Deletes exactly one key ("team", "auto_join_off", one "code:…" entry).
void kv_delete(Database& db, std::string_view key);

// A group of keys: every key that begins with `prefix` ("presence:", "code:"), in key order.
std::vector<std::pair<std::string, std::string>> kv_scan_prefix(Database& db, std::string_view prefix);
void kv_delete_prefix(Database& db, std::string_view prefix);

// Raises the sent or received count of the UTC day of `at_ms` and keeps the 8 newest days.
void bump_count(Database& db, std::int64_t at_ms, bool received);

// The counts of the days from `first` to `last` (YYYY-MM-DD, both included), in day order.
std::vector<DayCountRow> counts_between(Database& db, const std::string& first, const std::string& last);

}  // namespace zn::store
