/*
 * Wraps POSIX descriptor calls so that callers get whole results: reads and writes loop over short
 * counts and repeat after a signal. The reader reports failure by throwing, the writer by
 * returning false.
 */
#include "util/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "rt/error.hpp"

namespace zn::util {

bool path_exists(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string read_file_capped(const std::filesystem::path& path, std::size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error::from_errno(errno);
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Closing may change errno, so the read's error is kept first.
      int err = errno;
      ::close(fd);
      throw Error::from_errno(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Tested after each block: exactly max_bytes passes, and the text never outgrows the cap by
    // more than one block.
    if (out.size() > max_bytes) {
      ::close(fd);
      throw Error(fmt::format("over {} bytes", max_bytes));
    }
  }
  ::close(fd);
  return out;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace zn::util
