// Pruning: live sessions whose process or hooks are gone, stale off-folder entries, rows gone for a
// day, and at most every ten minutes the sweep of the inbox folder's attachment folders.

#include <fmt/format.h>

#include <filesystem>
#include <unordered_set>

#include "crypto/ulid.hpp"
#include "daemon/log.hpp"
#include "daemon/sessions.hpp"
#include "daemon/sessions_claude.hpp"
#include "store/messages.hpp"
#include "util/time.hpp"

namespace zn::daemon::sessions {

namespace {

namespace fs = std::filesystem;

// Seven days, for unread and held mail, counted from the time in the folder's name.
constexpr std::int64_t kKeptUnreadMs = 604'800'000;
// One day, counted from the moment the message was read.
constexpr std::int64_t kKeptReadMs = 86'400'000;
// A message being stored makes its folder before its row names it: a folder this young is spared.
constexpr std::int64_t kFreshFolderMs = 600'000;

// A ULID carries its creation time in milliseconds; any other name gives no time.
std::optional<std::int64_t> ulid_time(std::string_view text) {
  auto u = crypto::Ulid::parse(text);
  if (!u) return std::nullopt;
  return static_cast<std::int64_t>(u->timestamp_ms());
}

void prune_rows(Shared& s, store::Database& db, std::int64_t now) {
  try {
    // A live session's row may have an old last_seen, so rows are also checked against the live
    // names.
    std::unordered_set<std::string> live_names;
    for (const auto& [k, ls] : s.live_sessions) live_names.insert(ls.name);
    auto st = db.connection.prepare(
        fmt::format("SELECT {} FROM sessions WHERE last_seen < ?1 AND mailbox = 0", store::kSessionColumns));
    st.bind(1, now - kRowAgeMs);
    auto rows = store::collect_sessions(st);
    for (const auto& row : rows)
      if (!live_names.count(row.name)) store::delete_session(db, row, s.person);
  } catch (const std::exception&) {
    // row pruning stops for this run; the next one tries again
  }
}

// Builds the set of folders that messages still need, then removes the rest of the inbox folder.
void sweep(Shared& s, store::Database& db, std::int64_t now) {
  for (const auto& [k, ls] : s.live_sessions) {
    try {
      store::touch_session(db, ls.name, now);
    } catch (const std::exception&) {
    }
  }
  std::unordered_set<std::string> keep;
  try {
    struct Row {
      std::string id;
      std::string files;
      std::optional<std::int64_t> read_at;
      bool held;
    };
    // Read in full first, so that no query is still stepping through the table while the loop
    // below changes it.
    std::vector<Row> rows;
    {
      auto st = db.connection.prepare("SELECT id, files, read_at, held FROM messages WHERE files IS NOT NULL");
      while (st.step())
        rows.push_back(Row{st.text(0), st.text(1), st.is_null(2) ? std::nullopt : std::optional(st.integer(2)),
                           st.integer(3) != 0});
    }
    auto drop_ref = [&](const std::string& id) {
      db.connection.prepare("UPDATE messages SET files = NULL WHERE id = ?1").bind(1, id).run();
    };
    for (const auto& r : rows) {
      // Stays empty when the stored text can't be read; a held message is then deleted, another
      // loses its reference unless read within the day.
      std::optional<store::Kept> kept;
      try {
        kept = store::deserialize_kept(r.files);
      } catch (const std::exception&) {
      }
      std::optional<std::int64_t> at = kept ? ulid_time(kept->dir) : std::nullopt;
      const bool read_recently = r.read_at && *r.read_at > now - kKeptReadMs;
      if (r.held) {
        // Held mail goes as a whole row, whatever its read time; at exactly seven days it is
        // already too old.
        if (!kept || !at || *at <= now - kKeptUnreadMs)
          db.connection.prepare("DELETE FROM messages WHERE id = ?1").bind(1, r.id).run();
        else
          keep.insert(kept->dir);
      } else if (kept && at) {
        // With a folder eight days old, an unread message loses its files, but one read 23 hours
        // ago keeps them.
        if ((!r.read_at && *at > now - kKeptUnreadMs) || read_recently)
          keep.insert(kept->dir);
        else
          drop_ref(r.id);
      } else if (kept) {
        // Without a time in the folder's name, only a recent read keeps it.
        if (read_recently)
          keep.insert(kept->dir);
        else
          drop_ref(r.id);
      } else if (!read_recently) {
        drop_ref(r.id);
      }
    }
  } catch (const std::exception& e) {
    log(fmt::format("sweeping the inbox folder: {}", error_text(e)));
    // Stops before the folder pass: with `keep` incomplete, folders still in use would be removed.
    return;
  }
  std::error_code ec;
  fs::directory_iterator it(db.inbox, ec);
  if (ec) return;
  std::vector<fs::path> doomed;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    if (keep.count(name)) continue;
    // A name that is no ULID gets no grace.
    if (auto at = ulid_time(name); at && *at > now - kFreshFolderMs) continue;
    // Collected first, so the directory doesn't change under its iterator.
    doomed.push_back(it->path());
  }
  for (const auto& p : doomed) {
    std::error_code rm;
    fs::remove_all(p, rm);
  }
}

}  // namespace

void prune_stale_sessions(Shared& s, store::Database& db) { prune_stale_sessions(s, db, util::now_ms()); }

// Call it under the state mutex: it takes no StateLock itself. Dead sessions leave the live map
// first, so prune_rows no longer counts their names as live.
void prune_stale_sessions(Shared& s, store::Database& db, std::int64_t now) {
  std::vector<std::string> gone;
  for (const auto& [k, ls] : s.live_sessions) {
    if (ls.connection) continue;
    // Without a connection, a session stays only if a hook was heard within kHookSilenceMs and its
    // process, when known, still runs.
    if (!ls.last_hook || now - *ls.last_hook > kHookSilenceMs || (ls.pid && !pid_alive(*ls.pid))) gone.push_back(k);
  }
  for (const auto& k : gone) {
    auto it = s.live_sessions.find(k);
    const std::string name = it->second.name;
    s.live_sessions.erase(it);
    try {
      // Marks the row as seen now, so its age counts from this removal.
      store::touch_session(db, name, now);
    } catch (const std::exception&) {
    }
  }
  std::erase_if(s.registry.off_folder, [&](const auto& e) { return now - e.second.at_ms > kHookSilenceMs; });
  if (now - s.started_at > kStartGraceMs) prune_rows(s, db, now);
  if (now - s.registry.last_sweep_ms > kSweepIntervalMs) {
    // Set before the sweep, so a failed one also waits out the interval.
    s.registry.last_sweep_ms = now;
    sweep(s, db, now);
  }
}

}  // namespace zn::daemon::sessions
