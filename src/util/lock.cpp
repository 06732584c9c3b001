#include "util/lock.hpp"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "rt/error.hpp"

namespace zn::util {

namespace {
// flock, restarted when a signal interrupts it. Returns 0 or the errno of the failure.
int flock_retry(int fd, int op) {
  for (;;) {
    if (::flock(fd, op) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// Gives the lock up and closes, then throws the system's error `err` about `path`.
[[noreturn]] void fail_locked(int fd, int err, const std::filesystem::path& path) {
  ::flock(fd, LOCK_UN);
  ::close(fd);
  throw Error::from_errno(err).context("locking " + path.string());
}
}  // namespace

LockFile::LockFile(LockFile&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

LockFile::~LockFile() { release(); }

void LockFile::release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

std::optional<LockFile> lock_file(const std::filesystem::path& path, bool wait) {
  // Not truncated on open: a failed attempt must leave the holder's pid readable. A link is refused:
  // it would have us truncate and write whatever file it names.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) throw Error::from_errno(errno).context("opening " + path.string());

  const int op = LOCK_EX | (wait ? 0 : LOCK_NB);
  bool locked = false;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int err = flock_retry(fd, op);
    if (err == 0) {
      locked = true;
      break;
    }
    // Only "someone else has it" is worth another try; anything else (no locks on this file system,
    // out of lock memory, ...) is a real failure and must not pass for a running holder.
    if (err != EWOULDBLOCK && err != EAGAIN) {
      ::close(fd);
      throw Error::from_errno(err).context("locking " + path.string());
    }
  }
  if (!locked) {
    ::close(fd);
    return std::nullopt;
  }
  // A start that is refused removes the lock file it made, still holding it: a lock won on that file
  // meanwhile guards nothing, so it is taken again on the file that the path names now.
  struct stat held {}, named {};
  if (::fstat(fd, &held) == 0 &&
      (::lstat(path.c_str(), &named) != 0 || held.st_ino != named.st_ino || held.st_dev != named.st_dev)) {
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return lock_file(path, wait);
  }

  for (;;) {
    if (::ftruncate(fd, 0) == 0) break;
    if (errno != EINTR) fail_locked(fd, errno, path);
  }
  std::string pid = std::to_string(::getpid());
  size_t done = 0;
  while (done < pid.size()) {
    ssize_t n = ::pwrite(fd, pid.data() + done, pid.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_locked(fd, errno, path);
    }
    done += static_cast<size_t>(n);
  }
  return LockFile(fd, path);
}

bool lock_is_held(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = flock_retry(fd, LOCK_SH | LOCK_NB) != 0;
  if (!held) ::flock(fd, LOCK_UN);
  ::close(fd);
  return held;
}

}  // namespace zn::util
