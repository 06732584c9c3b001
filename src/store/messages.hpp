#pragma once
// The `messages` table: storing mail (with its files saved or kept in the row), unread and held
// listings, read marks, kept-file sizes, and `Kept`, the record of a message's files.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/database.hpp"
#include "store/message.hpp"

namespace zn::store {

// The `files` column: the message's own folder in the inbox (a fresh ULID), the byte total of the
// contents as they arrived, and the files: contents while held, saved names once written.
struct Kept {
  std::string dir;
  std::uint64_t bytes = 0;
  std::vector<files::Attachment> files;

  bool operator==(const Kept&) const = default;
  static Kept from_json(const json::Value& v);
};

std::string serialize_kept(const Kept& kept);
// Throws json::ParseError on anything but one Kept record (white space may follow).
Kept deserialize_kept(std::string_view text);

// The folder of a kept `dir`: only a canonical upper-case ULID names one, directly inside the inbox
// folder. Anything else (lower case, separators, "..") gives none.
std::optional<std::filesystem::path> kept_dir_path(const Database& db, std::string_view dir);

// Message ids a hook answer showed, with the monotonic time of showing; unread listings leave them
// out for 90 seconds.
using ShownIds = std::unordered_map<std::string, std::chrono::steady_clock::time_point>;
inline constexpr std::chrono::seconds kShownFor{90};

// The message columns; reading statements append ", held".
extern const char* const kMessageColumns;

// Stores `message` unless its id is already stored (then false, and nothing is written). A message
// that is not held has its files saved into a fresh inbox folder, and comes back with their paths
// and empty contents; a held one keeps its files inside the row.
bool insert_message(Database& db, Message& message, bool held, const std::optional<std::string>& peer);

bool message_exists(Database& db, std::string_view id);
// The recipient's unread, not held mail, oldest first, without the ids shown in the last 90 s.
std::vector<Message> unread_messages(Database& db, std::string_view recipient, ShownIds& shown);
std::vector<Message> unread_messages(Database& db, std::string_view recipient, ShownIds& shown,
                                     std::chrono::steady_clock::time_point now);
// The senders of the same mail, in the same order: what a summary needs without loading bodies and files.
std::vector<std::string> unread_senders(Database& db, std::string_view recipient, ShownIds& shown);
std::uint32_t count_unread(Database& db, std::string_view recipient);
std::vector<Message> held_messages(Database& db);
// Marks each id read at `at_ms` unless it already is, in one commit; stops at the first failure (the
// ids before it stay marked).
void mark_read(Database& db, const std::vector<std::string>& ids, std::int64_t at_ms);
// True when the recipient has unread, not held mail that wakes.
bool has_unread_wake(Database& db, std::string_view recipient);
// The `files` column of one message: none when the row is gone or holds no files.
std::optional<std::string> files_record(Database& db, std::string_view id);
// Clears `held` and writes the `files` column (the record of the files as saved now, or none).
void release_held(Database& db, std::string_view id, const std::optional<std::string>& files);
// Drops one message row.
void delete_message(Database& db, std::string_view id);

// A row that names kept files, as the inbox sweep weighs it.
struct KeptRow {
  std::string id;
  std::string files;
  std::optional<std::int64_t> read_at;
  bool held = false;
};
std::vector<KeptRow> rows_with_files(Database& db);
// Forgets a row's files (the row stays; its folder is the sweep's to remove).
void forget_files(Database& db, std::string_view id);
std::uint64_t kept_bytes_total(Database& db);
// Bytes kept from one person: senders "{person}/…" (not "{person}x/…").
std::uint64_t kept_bytes_from(Database& db, std::string_view person);

// One row of the message columns and `held`.
Message message_from_row(const Database& db, const Statement& st);
std::vector<Message> map_message_row(const Database& db, Statement& st);

}  // namespace zn::store
