#pragma once
// Reading the agent hosts' own files, best effort. Every open is non-blocking and checked to be a
// regular file first, so a FIFO or a device put where a transcript should be never hangs a caller.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zn::agents {

// An open regular file; closes on destruction.
class RegularFile {
 public:
  // None when the path cannot be opened (links followed) or is not a regular file.
  static std::optional<RegularFile> open(const std::filesystem::path& path);
  RegularFile(RegularFile&& o) noexcept : fd_(o.fd_), size_(o.size_), mtime_(o.mtime_) { o.fd_ = -1; }
  RegularFile& operator=(RegularFile&&) = delete;
  ~RegularFile();

  std::uint64_t size() const { return size_; }
  // Modification time as (seconds, nanoseconds).
  std::pair<std::int64_t, std::int64_t> mtime() const { return mtime_; }
  // Exactly `len` bytes at `offset` (retrying interrupted reads); none when the read fails or ends early.
  std::optional<std::string> read_exact(std::uint64_t offset, std::uint64_t len) const;
  // Everything from `offset` to the end of the file as it is now; none on a read failure.
  std::optional<std::string> read_from(std::uint64_t offset) const;

 private:
  RegularFile(int fd, std::uint64_t size, std::pair<std::int64_t, std::int64_t> mtime)
      : fd_(fd), size_(size), mtime_(mtime) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::pair<std::int64_t, std::int64_t> mtime_{};
};

// The whole file, when it is a regular file that reads.
std::optional<std::string> read_regular_file(const std::filesystem::path& path);

// True when an agent host's session id may name a file: not empty, no path separator, no NUL, and
// not starting with a dot. Any other id is never joined to a folder.
bool safe_session_id(std::string_view id);

}  // namespace zn::agents
