#pragma once
// Single-instance guards: an exclusive advisory lock (flock) on a file that holds the holder's pid.
// The lock belongs to the open file description, so two opens in one process exclude each other just
// as two processes do.

#include <filesystem>
#include <optional>

namespace zn::util {

// An open file holding an exclusive flock. Closing it (destruction or release()) gives the lock up.
class LockFile {
 public:
  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();

  // Unlocks and closes now; later calls do nothing.
  void release();
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  friend std::optional<LockFile> lock_file(const std::filesystem::path&, bool);
  LockFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// Opens (creating, mode 0666 before the umask, never truncating first, never through a link) and locks `path`, blocking per
// attempt when `wait` is true. Three attempts, 20 ms apart; none when another holder keeps it. With the
// lock held the file is rewritten to hold our pid. Throws the system's error when the file can't be
// opened, locked for a reason other than another holder, truncated or written.
std::optional<LockFile> lock_file(const std::filesystem::path& path, bool wait);

// True when some process (or another open file in this one) holds the lock on `path`. A file that
// can't be opened has no holder. Never creates the file.
bool lock_is_held(const std::filesystem::path& path);

}  // namespace zn::util
