#include "util/log.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>

#include "rt/error.hpp"
#include "rt/log.hpp"
#include "util/thread_safety.hpp"

namespace zn::util {

namespace {

// Where log_line sets a full log aside, once rotate_log_when_full named it.
struct Rotation {
  Mutex mu;
  std::filesystem::path path GUARDED_BY(mu);
  std::atomic<std::uint64_t> limit{0};  // 0: no rotation
};

Rotation& rotation() {
  static auto* r = new Rotation;  // never destroyed: a log line may come after static destructors
  return *r;
}

// After a line took standard error to the limit: set it aside now, so a burst of lines cannot grow the
// log far past it before the daemon's next check. One caller rotates (under the mutex, as two renames
// at once would set the fresh file aside too); the others go on writing.
void rotate_if_full() {
  // A line the rotation itself logs (its failure) comes back here: the rotation under way decides.
  thread_local bool rotating = false;
  if (rotating) return;
  Rotation& r = rotation();
  const std::uint64_t limit = r.limit.load(std::memory_order_relaxed);
  if (limit == 0) return;
  struct stat err {};
  if (::fstat(STDERR_FILENO, &err) != 0 || static_cast<std::uint64_t>(err.st_size) < limit) return;
  if (!r.mu.try_lock()) return;
  rotating = true;
  rotate_log(r.path, limit);
  rotating = false;
  r.mu.unlock();
}

}  // namespace

void rotate_log_when_full(const std::filesystem::path& path, std::uint64_t limit) {
  Rotation& r = rotation();
  {
    MutexLock lock(r.mu);
    r.path = path;
    r.limit.store(limit, std::memory_order_relaxed);
  }
  rt::after_each_line(&rotate_if_full);  // every line, the network layer's too
  rotate_if_full();
}

void log_line(std::string_view text) { rt::log_line(text); }

bool rotate_log(const std::filesystem::path& path, std::uint64_t limit) {
  struct stat err {}, named {}, out {};
  if (::fstat(STDERR_FILENO, &err) != 0 || !S_ISREG(err.st_mode)) return false;
  if (static_cast<std::uint64_t>(err.st_size) < limit) return false;
  if (::lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode) || named.st_dev != err.st_dev ||
      named.st_ino != err.st_ino)
    return false;
  const bool out_too = ::fstat(STDOUT_FILENO, &out) == 0 && out.st_dev == err.st_dev && out.st_ino == err.st_ino;
  const std::filesystem::path older = path.string() + ".1";
  if (::rename(path.c_str(), older.c_str()) != 0) {
    // Written past the size check: a rotation runs under the rotation's mutex, which that check takes.
    rt::log_line(
        fmt::format("rotating {} failed: moving it to {}: {}", path.string(), older.string(), errno_text(errno)));
    return false;
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int open_error = errno;
    ::rename(older.c_str(), path.c_str());
    rt::log_line(fmt::format("rotating {} failed: opening a fresh file: {}", path.string(), errno_text(open_error)));
    return false;
  }
  ::dup2(fd, STDERR_FILENO);
  if (out_too) ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
  return true;
}

}  // namespace zn::util
