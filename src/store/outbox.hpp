#pragma once
// The outbox: messages for sessions on other machines, one row per (message, machine), kept until
// that machine acknowledges them or they are 7 days old.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/database.hpp"

namespace zn::store {

// `target` is the machine's endpoint id as 64 lower-case hex characters; `msg` the message's JSON.
void outbox_put(Database& db, std::string_view id, std::string_view target, std::string_view msg,
                std::int64_t created_at);
// Deletes the row of `id` meant for `target`; the number of rows that went (0 or 1). A machine's
// ack never touches a row meant for another.
std::int64_t outbox_delete(Database& db, std::string_view id, std::string_view target);
// Deletes every row created before `before`; the number of rows that went.
std::int64_t outbox_expire(Database& db, std::int64_t before);
// The msg texts queued for `target`, oldest first, messages of one ms by id: the order in which a
// receiving machine takes one machine's mail.
std::vector<std::string> outbox_for(Database& db, std::string_view target);

// What identifies a queued message without its text: the sender's memory holds this much of each.
struct OutboxEntry {
  std::string id;
  std::int64_t sent_at = 0;
  std::size_t bytes = 0;  // of its text
  bool files = false;
};
// The entries queued for `target`, in outbox_for's order; a row that does not read as a message is left out.
std::vector<OutboxEntry> outbox_entries(Database& db, std::string_view target);
// The text of `id` queued for `target`, if it is still queued.
std::optional<std::string> outbox_get(Database& db, std::string_view id, std::string_view target);

}  // namespace zn::store
