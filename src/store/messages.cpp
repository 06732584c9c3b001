/*
 * Keeps mail in the messages table and its attachments either inside the row or in an inbox
 * folder. A held message carries file contents in its Kept record; one that is not held has them
 * saved to a folder which the record names. insert_message makes that choice, message_from_row
 * reads it back by the held flag, and release_held switches a row from one form to the other. The
 * unread listings also filter by the caller's ShownIds, which hides mail for a while without
 * marking it read.
 */
#include "store/messages.hpp"

#include <system_error>

#include <fmt/format.h>

#include "crypto/ulid.hpp"
#include "files/attachment.hpp"
#include "files/attachment_json.hpp"

namespace zn::store {

// The order is a contract: message_from_row reads these twelve columns by index 0 to 11, and
// insert_message binds them as ?1 to ?12. A new column has to be added in all three places, and it
// shifts the index of held.
const char* const kMessageColumns =
    "id, sender, sender_agent, sender_repo, recipient, via, reply_to, body, wake, sent_at, approval, files";

namespace {

std::string read_query(std::string_view where) {
  // held comes right after the twelve shared columns, which makes it index 12 in message_from_row.
  return fmt::format("SELECT {}, held FROM messages {}", kMessageColumns, where);
}

}  // namespace

// ---- Kept ----

Kept Kept::from_json(const json::Value& v) {
  auto o = v.record("struct Kept", 3);
  Kept k;
  k.dir = o.req<std::string>("dir");
  k.bytes = o.req<std::uint64_t>("bytes");
  k.files = o.req<std::vector<files::Attachment>>("files");
  o.finish();
  return k;
}

std::string serialize_kept(const Kept& kept) {
  std::string out = "{\"dir\":";
  out += nlohmann::ordered_json(kept.dir).dump(-1, ' ', false,
                                               nlohmann::ordered_json::error_handler_t::replace);
  // Only the comma is written here, so serialize_attachments has to supply the whole files member,
  // key included. The bytes key is also read by SQL, in kept_bytes_total and kept_bytes_from.
  out += fmt::format(",\"bytes\":{},", kept.bytes);
  files::serialize_attachments(kept.files, out);
  out += "}";
  return out;
}

Kept deserialize_kept(std::string_view text) { return json::read<Kept>(text); }

std::optional<std::filesystem::path> kept_dir_path(const Database& db, std::string_view dir) {
  // Only a name that reads as a ULID and writes back as the same text: never a path.
  auto id = crypto::Ulid::parse(dir);
  // delete_session removes the resulting folder recursively, so a text such as ".." must give no
  // path at all.
  if (!id || id->text() != dir) return std::nullopt;
  return db.inbox / std::string(dir);
}

// ---- Rows ----

Message message_from_row(const Database& db, const Statement& st) {
  const bool held = st.integer(12) != 0;
  std::vector<files::Attachment> attachments;
  if (auto text = st.opt_text(11)) {
    std::optional<Kept> kept;
    try {
      kept = deserialize_kept(*text);
    } catch (const Error&) {
      // An unreadable record loses the files, never the message.
    }
    if (kept) {
      // While held, the record itself has the contents. Afterwards it only has saved names, and
      // the attachments are rebuilt from the folder; a dir that names no valid folder yields a
      // message without files.
      if (held) {
        attachments = std::move(kept->files);
      } else if (auto folder = kept_dir_path(db, kept->dir)) {
        attachments = files::kept_attachments(*folder, kept->files);
      }
    }
  }
  Message m;
  m.id = st.text(0);
  m.from = st.text(1);
  m.from_agent = st.opt_text(2);
  m.from_repo = st.opt_text(3);
  m.to = st.text(4);
  m.via = st.opt_text(5);
  m.reply_to = st.opt_text(6);
  m.body = st.text(7);
  m.wake = st.integer(8) != 0;
  m.sent_at = st.integer(9);
  if (auto approval = st.opt_text(10)) {
    try {
      m.approval = team::signed_approval_from_json(*approval);
    } catch (const Error&) {
      // Unreadable: shown as a message without an approval.
    }
  }
  // No column stores notify, so a message read from the table has it off.
  m.notify = false;
  m.files = std::move(attachments);
  return m;
}

std::vector<Message> map_message_row(const Database& db, Statement& st) {
  std::vector<Message> out;
  while (st.step()) out.push_back(message_from_row(db, st));
  return out;
}

// ---- Queries ----

bool message_exists(Database& db, std::string_view id) {
  auto st = db.connection.cached("SELECT 1 FROM messages WHERE id = ?1");
  st.bind(1, id);
  return st.step();
}

bool insert_message(Database& db, Message& message, bool held, const std::optional<std::string>& peer) {
  // This check comes before the files are saved, so an ordinary duplicate leaves nothing on disk.
  // The insert below still handles an id that appears in the meantime.
  if (message_exists(db, message.id)) return false;

  std::optional<Kept> kept;
  std::optional<std::filesystem::path> folder;
  if (!message.files.empty()) {
    Kept k;
    k.dir = crypto::new_ulid();
    for (const auto& f : message.files) {
      // The total is taken from the contents as they arrive, because save_to_inbox replaces the
      // list below. Two files of 10 and 20 bytes give 30.
      k.bytes += f.content.size();
      k.files.push_back(files::Attachment{f.name, f.content, std::nullopt});
    }
    // The files are written before the row, so a stored row does not point at a folder still to be
    // filled. The price is that a failed or ignored insert has to remove the folder again. A held
    // message gets a dir name too, but no folder.
    if (!held) {
      folder = db.inbox / k.dir;
      k.files = files::save_to_inbox(*folder, k.files);
    }
    kept = std::move(k);
  }

  std::optional<std::string> approval;
  if (message.approval) approval = team::signed_approval_json(*message.approval);
  std::optional<std::string> files_text;
  if (kept) files_text = serialize_kept(*kept);

  std::int64_t changed = 0;
  try {
    // OR IGNORE turns a duplicate id into zero changed rows instead of an error. held and peer
    // follow the shared columns as ?13 and ?14.
    auto st = db.connection.cached(fmt::format(
        "INSERT OR IGNORE INTO messages ({}, held, peer) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
        "?10, ?11, ?12, ?13, ?14)",
        kMessageColumns));
    st.bind(1, message.id)
        .bind(2, message.from)
        .bind(3, message.from_agent)
        .bind(4, message.from_repo)
        .bind(5, message.to)
        .bind(6, message.via)
        .bind(7, message.reply_to)
        .bind(8, message.body)
        .bind(9, std::int64_t{message.wake ? 1 : 0})
        .bind(10, message.sent_at)
        .bind(11, approval)
        .bind(12, files_text)
        .bind(13, std::int64_t{held ? 1 : 0})
        .bind(14, peer);
    st.run();
    // Read directly after the insert, because another write on this connection would replace the
    // count.
    changed = db.connection.changes();
  } catch (...) {
    if (folder) {
      std::error_code ec;
      std::filesystem::remove_all(*folder, ec);  // the row is what failed; its error is the one to see
    }
    throw;
  }
  if (folder && changed != 1) {
    // Another writer stored this id between the check and the insert: its row owns no folder of ours.
    std::error_code ec;
    std::filesystem::remove_all(*folder, ec);
    return false;
  }
  if (folder) message.files = files::kept_attachments(*folder, kept->files);
  // A held message or one without files has no folder to remove, so a lost race for the id is
  // reported here as false.
  return changed == 1;
}

namespace {

void forget_old_shown(ShownIds& shown, std::chrono::steady_clock::time_point now) {
  // An entry exactly 90 seconds old is dropped: shown at 100 s and checked at 190 s, 100 <= 190 -
  // 90 holds, and the message is listed again.
  std::erase_if(shown, [&](const auto& entry) { return entry.second <= now - kShownFor; });
}

}  // namespace

std::vector<Message> unread_messages(Database& db, std::string_view recipient, ShownIds& shown) {
  return unread_messages(db, recipient, shown, std::chrono::steady_clock::now());
}

std::vector<Message> unread_messages(Database& db, std::string_view recipient, ShownIds& shown,
                                     std::chrono::steady_clock::time_point now) {
  // Expired ids must go first, or the filter below would keep hiding their messages.
  forget_old_shown(shown, now);
  auto st = db.connection.cached(
      read_query("WHERE recipient = ?1 AND read_at IS NULL AND held = 0 ORDER BY sent_at, rowid"));
  st.bind(1, recipient);
  auto list = map_message_row(db, st);
  std::erase_if(list, [&](const Message& m) { return shown.contains(m.id); });
  return list;
}

std::vector<std::string> unread_senders(Database& db, std::string_view recipient, ShownIds& shown) {
  const auto now = std::chrono::steady_clock::now();
  forget_old_shown(shown, now);
  // The condition and order must match unread_messages. There is one entry for each message, so a
  // sender with three unread messages appears three times.
  auto st = db.connection.cached(
      "SELECT id, sender FROM messages WHERE recipient = ?1 AND read_at IS NULL AND held = 0 "
      "ORDER BY sent_at, rowid");
  st.bind(1, recipient);
  std::vector<std::string> out;
  while (st.step())
    if (!shown.contains(st.text(0))) out.push_back(st.text(1));
  return out;
}

// Shown ids are not considered here, so the count can be higher than the length of the
// unread_messages list.
std::uint32_t count_unread(Database& db, std::string_view recipient) {
  auto st = db.connection.cached(
      "SELECT COUNT(*) FROM messages WHERE recipient = ?1 AND read_at IS NULL AND held = 0");
  st.bind(1, recipient);
  // COUNT(*) without GROUP BY yields one row even when nothing matches, so the result of step
  // needs no check.
  st.step();
  std::int64_t n = st.integer(0);
  if (n < 0 || n > static_cast<std::int64_t>(UINT32_MAX))
    throw Error(fmt::format("unread count {} is out of range", n));
  return static_cast<std::uint32_t>(n);
}

std::vector<Message> held_messages(Database& db) {
  auto st = db.connection.cached(read_query("WHERE held = 1 ORDER BY sent_at, rowid"));
  return map_message_row(db, st);
}

void mark_read(Database& db, const std::vector<std::string>& ids, std::int64_t at_ms) {
  const BatchOutcome out = run_batch(db.connection, "mark_read", [&] {
    // The read_at IS NULL condition keeps the first read time when an id is marked again or occurs
    // twice in the list.
    auto st = db.connection.cached("UPDATE messages SET read_at = ?2 WHERE id = ?1 AND read_at IS NULL");
    for (const auto& id : ids) {
      st.bind(1, id).bind(2, at_ms);
      st.run();
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
      // next id depends on this.
      st.reset();
    }
  });
  // run_batch hands a failure back in its outcome; without the rethrow the caller would take the
  // batch as complete.
  if (out.error) std::rethrow_exception(out.error);
}

bool has_unread_wake(Database& db, std::string_view recipient) {
  auto st = db.connection.cached(
      "SELECT EXISTS(SELECT 1 FROM messages WHERE recipient = ?1 AND read_at IS NULL AND held = 0 AND wake != 0)");
  st.bind(1, recipient);
  return st.step() && st.integer(0) != 0;
}

std::optional<std::string> files_record(Database& db, std::string_view id) {
  auto st = db.connection.cached("SELECT files FROM messages WHERE id = ?1");
  st.bind(1, id);
  if (!st.step()) return std::nullopt;
  return st.opt_text(0);
}

void release_held(Database& db, std::string_view id, const std::optional<std::string>& files) {
  // Both columns change in one statement because held decides how files is read. The caller must
  // have saved the files first: with held at 0, message_from_row looks in the folder and no longer
  // takes contents from the record.
  auto st = db.connection.cached("UPDATE messages SET held = 0, files = ?2 WHERE id = ?1");
  st.bind(1, id).bind(2, files);
  st.run();
}

void delete_message(Database& db, std::string_view id) {
  // Only the row goes; an inbox folder that it names is left in place.
  auto st = db.connection.cached("DELETE FROM messages WHERE id = ?1");
  st.bind(1, id);
  st.run();
}

std::vector<KeptRow> rows_with_files(Database& db) {
  // Held rows are included, and their record names a folder that was not created by
  // insert_message. A null read_at becomes an empty optional, meaning unread.
  auto st = db.connection.cached("SELECT id, files, read_at, held FROM messages WHERE files IS NOT NULL");
  std::vector<KeptRow> rows;
  while (st.step())
    rows.push_back(KeptRow{st.text(0), st.text(1), st.is_null(2) ? std::nullopt : std::optional(st.integer(2)),
                           st.integer(3) != 0});
  return rows;
}

void forget_files(Database& db, std::string_view id) {
  // From then on the row no longer counts in the byte totals and its message reads back without
  // attachments.
  auto st = db.connection.cached("UPDATE messages SET files = NULL WHERE id = ?1");
  st.bind(1, id);
  st.run();
}

namespace {

std::uint64_t sum_bytes(Statement& st) {
  st.step();
  if (st.is_null(0)) return 0;
  std::int64_t n = st.integer(0);
  // A negative sum becomes 0, since the cast would turn it into a huge unsigned number.
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

}  // namespace

std::uint64_t kept_bytes_total(Database& db) {
  auto st = db.connection.cached(
      "SELECT COALESCE(SUM(json_extract(files, '$.bytes')), 0) FROM messages WHERE files IS NOT NULL");
  return sum_bytes(st);
}

std::uint64_t kept_bytes_from(Database& db, std::string_view person) {
  // Compares the start of sender with the person plus a slash, literally, so % or _ in a name is
  // no wildcard as it would be with LIKE. For "ab" the first 3 characters are compared: "ab/x"
  // gives "ab/" and matches, "abc/x" gives "abc" and does not.
  auto st = db.connection.cached(
      "SELECT COALESCE(SUM(json_extract(files, '$.bytes')), 0) FROM messages\n"
      "                   WHERE files IS NOT NULL AND substr(sender, 1, length(?1) + 1) = ?1 || '/'");
  st.bind(1, person);
  return sum_bytes(st);
}

}  // namespace zn::store
