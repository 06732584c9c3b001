#pragma once
// Moving the state of an install made under the old code name (~/.vantor, vantor.db) over to the
// current names, at every start before any mode runs.

#include <filesystem>
#include <optional>
#include <string>

struct sqlite3;

namespace zn::migrate {

// True when there is something to move: no HOME setting, the old folder is a real folder (not a link)
// holding vantor.db, and the new folder holds no database yet.
bool needs_move(const std::optional<std::string>& home_setting, const std::filesystem::path& old_dir,
                const std::filesystem::path& new_dir);

// Copies the whole write-ahead log of `db` into the database file and empties the log. Takes the
// connection over and closes it, whatever happens. Throws when the checkpoint fails, or when it could
// not take in the whole log (another connection still reads or writes it), since only then may the
// log files be removed without losing committed data.
void checkpoint_wal(sqlite3* db);

// Moves an old install over, under the move lock in ~/.zephanor, and leaves a link at the old folder's
// path. Never fails and prints nothing: whatever is left undone is retried at the next start, and the
// state folder rules keep finding the data meanwhile.
void move_at_start(const std::optional<std::string>& home_setting, const std::filesystem::path& old_dir,
                   const std::filesystem::path& new_dir);

}  // namespace zn::migrate
