// Pruning: live sessions whose process or hooks are gone, stale off-folder entries, rows gone for a
// day, and at most every ten minutes the sweep of the inbox folder's attachment folders.

#include <fmt/format.h>

#include <filesystem>
#include <unordered_set>

#include "crypto/ulid.hpp"
#include "daemon/state/log.hpp"
#include "sessions/sessions.hpp"
#include "sessions/claude.hpp"
#include "store/messages.hpp"
#include "util/process.hpp"
#include "util/time.hpp"

namespace zn::sessions {

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kKeptUnreadMs = 604'800'000;
constexpr std::int64_t kKeptReadMs = 86'400'000;
// A message being stored makes its folder before its row names it: a folder this young is spared.
constexpr std::int64_t kFreshFolderMs = 600'000;

std::optional<std::int64_t> ulid_time(std::string_view text) {
  auto u = crypto::Ulid::parse(text);
  if (!u) return std::nullopt;
  return static_cast<std::int64_t>(u->timestamp_ms());
}

void prune_rows(daemon::Shared& s, store::Database& db, std::int64_t now) REQUIRES(util::state_mutex) {
  try {
    std::unordered_set<std::string> live_names;
    for (const auto& [k, ls] : s.live_sessions) live_names.insert(ls.name);
    // Each deletion commits on its own: a session's kept files go only once its rows are gone for good.
    for (const auto& row : store::sessions_seen_before(db, now - kRowAgeMs))
      if (!live_names.count(row.name)) store::delete_session(db, row, s.person);
  } catch (const std::exception&) {
    // row pruning stops for this run; the next one tries again
  }
}

// The live sessions' last_seen, the rows whose files have had their time, and the inbox folders no
// row keeps. The rows change in one commit; folders go only once it has landed.
void sweep(daemon::Shared& s, store::Database& db, std::int64_t now) REQUIRES(util::state_mutex) {
  std::unordered_set<std::string> keep;
  store::BatchOutcome batch;
  auto weigh = [&]() REQUIRES(util::state_mutex) {
    for (const auto& [k, ls] : s.live_sessions) {
      try {
        store::touch_session(db, ls.name, now);
      } catch (const std::exception&) {
        // Each sweep saves last_seen again; a miss only makes the row look older for a while.
      }
    }
    for (const auto& r : store::rows_with_files(db)) {
      std::optional<store::Kept> kept;
      try {
        kept = store::deserialize_kept(r.files);
      } catch (const std::exception&) {
        // A files record that does not read keeps no folder: below, it counts as files already gone.
      }
      std::optional<std::int64_t> at = kept ? ulid_time(kept->dir) : std::nullopt;
      const bool read_recently = r.read_at && *r.read_at > now - kKeptReadMs;
      if (r.held) {
        if (!kept || !at || *at <= now - kKeptUnreadMs)
          store::delete_message(db, r.id);
        else
          keep.insert(kept->dir);
      } else if (kept && at) {
        if ((!r.read_at && *at > now - kKeptUnreadMs) || read_recently)
          keep.insert(kept->dir);
        else
          store::forget_files(db, r.id);
      } else if (kept) {
        if (read_recently)
          keep.insert(kept->dir);
        else
          store::forget_files(db, r.id);
      } else if (!read_recently) {
        store::forget_files(db, r.id);
      }
    }
  };
  try {
    batch = store::run_batch(db.connection, "sweep", weigh);
  } catch (...) {
    batch.error = std::current_exception();
  }
  // Without every row weighed, the folders to keep are not known.
  if (batch.error) {
    daemon::log(fmt::format("sweeping the inbox folder: {}", error_text(batch.error)));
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
    if (auto at = ulid_time(name); at && *at > now - kFreshFolderMs) continue;
    doomed.push_back(it->path());
  }
  for (const auto& p : doomed) {
    std::error_code rm;
    fs::remove_all(p, rm);
  }
}

}  // namespace

void prune_stale_sessions(daemon::Shared& s, store::Database& db) { prune_stale_sessions(s, db, util::now_ms()); }

void prune_stale_sessions(daemon::Shared& s, store::Database& db, std::int64_t now) {
  std::vector<std::string> gone;
  for (const auto& [k, ls] : s.live_sessions) {
    if (ls.connection) continue;
    if (!ls.last_hook || now - *ls.last_hook > kHookSilenceMs || (ls.pid && !util::process_alive(*ls.pid))) gone.push_back(k);
  }
  if (!gone.empty()) {
    // One commit for them all; a failed one is logged, and the sessions have left all the same.
    try {
      (void)store::run_batch(db.connection, "leave", [&]() REQUIRES(util::state_mutex) {
        for (const auto& k : gone) end_live_session(s, k, now, "");
      });
    } catch (const std::exception& e) {
      for (const auto& k : gone) end_live_session(s, k, now, "");
      daemon::log(fmt::format("saving when {} sessions were last seen: {}", gone.size(), error_text(e)));
    }
  }
  std::erase_if(s.registry.off_folder, [&](const auto& e) { return now - e.second.at_ms > kHookSilenceMs; });
  if (now - s.started_at > kStartGraceMs) prune_rows(s, db, now);
  if (now - s.registry.last_sweep_ms > kSweepIntervalMs) {
    s.registry.last_sweep_ms = now;
    sweep(s, db, now);
  }
}

}  // namespace zn::sessions
