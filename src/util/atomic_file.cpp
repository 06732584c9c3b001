#include <atomic>
#include <filesystem>
#include <string_view>
#include <cerrno>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "util/atomic_file.hpp"
#include "rt/error.hpp"

namespace zn::util {

namespace fs = std::filesystem;

namespace {

// The file a path finally names, following symbolic links (also dangling ones), so that the rename
// replaces the target and leaves the link in place.
fs::path final_target(fs::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char buf[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    if (n < 0) throw Error::from_errno(errno, fmt::format("cannot read the link {}", path.string()));
    fs::path target(std::string(buf, static_cast<std::size_t>(n)));
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  throw Error::from_errno(ELOOP, fmt::format("cannot follow {}", path.string()));
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error::from_errno(errno);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void write_file_atomically(const fs::path& path, std::string_view text, unsigned new_mode, OldFile old) {
  fs::path target = old == OldFile::Keep ? final_target(path) : path;
  fs::path folder = target.parent_path();
  static std::atomic<unsigned> counter{0};
  fs::path temp = folder / fmt::format(".{}.{}-{}.tmp", target.filename().string(), ::getpid(), counter++);

  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(new_mode));
  if (fd < 0) throw Error::from_errno(errno, fmt::format("cannot write {}", path.string()));
  try {
    struct stat st;
    if (old == OldFile::Keep && ::stat(target.c_str(), &st) == 0 && ::fchmod(fd, st.st_mode & 07777) != 0)
      throw Error::from_errno(errno);
    write_all(fd, text);
    if (::fsync(fd) != 0) throw Error::from_errno(errno);
    if (::close(fd) != 0) {
      fd = -1;
      throw Error::from_errno(errno);
    }
    fd = -1;
    if (::rename(temp.c_str(), target.c_str()) != 0) throw Error::from_errno(errno);
  } catch (const Error& e) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    throw e.context(fmt::format("cannot write {}", path.string()));
  }
  // The rename is only durable once the folder is written; a failure here loses nothing already read.
  int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

std::optional<std::string> read_whole_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Block reads, not a character at a time: the program file itself (over 100 MB unoptimised) is read
  // twice at every daemon start to compare it with its old-named copy.
  std::string data;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace zn::util
