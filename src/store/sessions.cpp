/*
 * Stores the known agent sessions and keeps their mail consistent with them. Mail is addressed by
 * person and session name, so renaming or deleting a session also has to touch the messages table,
 * and both do so inside a savepoint. upsert_session ties a session key to one name by first
 * folding rows with the same key and another name into the new one. The remaining functions look
 * up, touch or list rows.
 */
#include "store/sessions.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "config/folders.hpp"
#include "store/messages.hpp"

namespace zn::store {

// session_from_row reads these by index 0 to 10 and upsert_session binds them as ?1 to ?11, so the
// order must stay the same in all three.
const char* const kSessionColumns =
    "name, key, agent, cwd, repo, branch, doing, tier, last_seen, attached, mailbox";

// A word that is not a known tier reads as None, so an odd value in the table does not make the
// row unreadable.
DeliveryTier parse_tier(std::string_view text) { return tier::tier_from_word(text).value_or(DeliveryTier::None); }

SessionRow session_from_row(const Statement& st) {
  SessionRow row;
  row.name = st.text(0);
  row.key = st.text(1);
  row.agent = st.text(2);
  row.cwd = st.text(3);
  row.repo = st.opt_text(4);
  row.branch = st.opt_text(5);
  row.doing = st.opt_text(6);
  row.tier = parse_tier(st.text(7));
  row.last_seen = st.integer(8);
  row.attached = st.integer(9) != 0;
  row.mailbox = st.integer(10) != 0;
  return row;
}

std::vector<SessionRow> collect_sessions(Statement& st) {
  std::vector<SessionRow> rows;
  while (st.step()) rows.push_back(session_from_row(st));
  return rows;
}

std::vector<std::string> map_text_row(Statement& st) {
  std::vector<std::string> out;
  while (st.step()) out.push_back(st.text(0));
  return out;
}

namespace {

std::string address(std::string_view person, std::string_view name) {
  // This must produce the same text as the recipient column of messages, which is compared with it
  // for equality.
  return fmt::format("{}/{}", person, name);
}

// Has no savepoint of its own, so that upsert_session can run it several times within one. The two
// names must differ: with equal names the DELETE would drop the very row that is to be moved.
void rename_inner(Database& db, std::string_view old_name, std::string_view new_name,
                  std::string_view old_address, std::string_view new_address) {
  auto& c = db.connection;
  // Only unread mail follows the session; read mail keeps the old address.
  auto mail = c.cached("UPDATE messages SET recipient = ?2 WHERE recipient = ?1 AND read_at IS NULL");
  mail.bind(1, old_address).bind(2, new_address);
  mail.run();
  // The target name has to be free before the move, because session names are unique and the
  // UPDATE would otherwise conflict.
  auto drop = c.cached("DELETE FROM sessions WHERE name = ?1");
  drop.bind(1, new_name);
  drop.run();
  auto move = c.cached("UPDATE sessions SET name = ?2 WHERE name = ?1");
  move.bind(1, old_name).bind(2, new_name);
  move.run();
}

}  // namespace

void rename_session(Database& db, std::string_view old_name, std::string_view new_name,
                    std::string_view old_address, std::string_view new_address) {
  Savepoint sp(db.connection, "rename_session");
  rename_inner(db, old_name, new_name, old_address, new_address);
  sp.commit();
}

void upsert_session(Database& db, const SessionRow& row, std::string_view person) {
  Savepoint sp(db.connection, "upsert_session");
  std::vector<std::string> others;
  {
    // The names are collected in full and the statement goes out of scope before the loop changes
    // the same table.
    auto st = db.connection.cached("SELECT name FROM sessions WHERE key = ?1 AND name != ?2");
    st.bind(1, row.key).bind(2, row.name);
    others = map_text_row(st);
  }
  // With others a and b and the new name n, a becomes n, then b's turn deletes that row and b
  // becomes n. One row remains, and the unread mail of both is now addressed to n.
  for (const auto& other : others) {
    rename_inner(db, other, row.name, address(person, other), address(person, row.name));
  }
  // In the CASE expressions a bare key is the value stored before the update. For the same key,
  // max keeps a flag that was once set: stored 1 and passed 0 stays 1. For a different key another
  // session has taken the name, so the passed flags replace the old ones. A row renamed above
  // still has its key, so its flags survive.
  const std::string sql = fmt::format(
      "INSERT INTO sessions ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)\n"
      "ON CONFLICT (name) DO UPDATE SET key = ?2, agent = ?3, cwd = ?4, repo = ?5, branch = ?6,\n"
      "doing = ?7, tier = ?8, last_seen = ?9,\n"
      "attached = CASE WHEN key = ?2 THEN max(attached, ?10) ELSE ?10 END,\n"
      "mailbox = CASE WHEN key = ?2 THEN max(mailbox, ?11) ELSE ?11 END",
      kSessionColumns);
  auto st = db.connection.cached(sql);
  st.bind(1, row.name)
      .bind(2, row.key)
      .bind(3, row.agent)
      .bind(4, row.cwd)
      .bind(5, row.repo)
      .bind(6, row.branch)
      .bind(7, row.doing)
      .bind(8, tier_word(row.tier))
      .bind(9, row.last_seen)
      .bind(10, std::int64_t{row.attached ? 1 : 0})
      .bind(11, std::int64_t{row.mailbox ? 1 : 0});
  st.run();
  sp.commit();
}

void delete_session(Database& db, const SessionRow& row, std::string_view person) {
  // An attached agent session takes its held mail with it; a process session's (or a detached
  // one's) held mail waits for the person's decision.
  const bool take_held = row.attached && !row.key.starts_with("proc:");
  // The SELECT and the DELETE share this text, so the records collected belong to exactly the kind
  // of rows that are deleted. Read mail is left alone.
  const char* filter = take_held ? "FROM messages WHERE recipient = ?1 AND read_at IS NULL"
                                 : "FROM messages WHERE recipient = ?1 AND read_at IS NULL AND held = 0";
  const std::string addr = address(person, row.name);

  // Declared outside the block because the folders are removed after the savepoint has been
  // committed.
  std::vector<std::string> kept;
  {
    Savepoint sp(db.connection, "delete_session");
    {
      auto st = db.connection.cached(fmt::format("SELECT files {} AND files IS NOT NULL", filter));
      st.bind(1, addr);
      kept = map_text_row(st);
    }
    auto del = db.connection.cached(fmt::format("DELETE {}", filter));
    del.bind(1, addr);
    del.run();
    auto drop = db.connection.cached("DELETE FROM sessions WHERE name = ?1");
    drop.bind(1, row.name);
    drop.run();
    sp.commit();
  }
  // Files go only once the rows that point at them are gone for good.
  for (const auto& text : kept) {
    std::optional<Kept> k;
    try {
      k = deserialize_kept(text);
    } catch (const Error&) {
      continue;  // unreadable record: nothing we can safely resolve
    }
    auto dir = kept_dir_path(db, k->dir);
    if (!dir) continue;
    // The error code overload keeps a file system failure from throwing; the rows are already
    // gone, so the remaining folders still get their turn.
    std::error_code ec;
    std::filesystem::remove_all(*dir, ec);  // a held message's folder never existed
  }
}

std::optional<SessionRow> session_by_key(Database& db, std::string_view key) {
  // Several rows could share a key, so the one seen last is chosen.
  auto st = db.connection.cached(fmt::format(
      "SELECT {} FROM sessions WHERE key = ?1 ORDER BY last_seen DESC LIMIT 1", kSessionColumns));
  st.bind(1, key);
  if (!st.step()) return std::nullopt;
  return session_from_row(st);
}

std::optional<SessionRow> session_by_name(Database& db, std::string_view name) {
  auto st = db.connection.cached(fmt::format("SELECT {} FROM sessions WHERE name = ?1", kSessionColumns));
  st.bind(1, name);
  if (!st.step()) return std::nullopt;
  return session_from_row(st);
}

void touch_session(Database& db, std::string_view name, std::int64_t at_ms) {
  // An unknown name changes nothing and is not reported.
  auto st = db.connection.cached("UPDATE sessions SET last_seen = ?2 WHERE name = ?1");
  st.bind(1, name).bind(2, at_ms);
  st.run();
}

std::vector<SessionRow> sessions_seen_before(Database& db, std::int64_t before_ms) {
  // Sessions with a mailbox are left out however old they are, and a row seen exactly at before_ms
  // does not count as before it.
  auto st = db.connection.cached(
      fmt::format("SELECT {} FROM sessions WHERE last_seen < ?1 AND mailbox = 0", kSessionColumns));
  st.bind(1, before_ms);
  return collect_sessions(st);
}

std::vector<SessionRow> all_sessions(Database& db, const std::unordered_set<std::string>& live_names,
                                     const config::Config& config) {
  std::vector<SessionRow> rows;
  try {
    auto st = db.connection.cached(fmt::format("SELECT {} FROM sessions ORDER BY name", kSessionColumns));
    rows = collect_sessions(st);
  } catch (const Error&) {
    return {};  // a listing is best effort: callers treat it as "nothing stored"
  }
  std::vector<SessionRow> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    // Names in live_names are skipped, so a caller that merges this list with its live sessions
    // gets no name twice. The order by name is kept.
    if (live_names.contains(row.name)) continue;
    if (config::folder_is_off(config, row.cwd)) continue;
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace zn::store
