/*
 * Opens a path once, checks the open descriptor to be a regular file, then reads at explicit
 * offsets with pread, so no read depends on a shared file position. The size taken at opening is
 * only a starting estimate for reading to the end, since the file may grow or shrink meanwhile. An
 * open or read that fails comes back as an empty optional.
 */
#include "agents/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "os/os.hpp"

namespace zn::agents {

std::optional<RegularFile> RegularFile::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // The check is made on the descriptor, not on the path, so the file checked is the one read
  // later even if the path is replaced in between.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  return RegularFile(fd, static_cast<std::uint64_t>(st.st_size),
                     os::modified_time(st));
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> RegularFile::read_exact(std::uint64_t offset, std::uint64_t len) const {
  std::string out(len, '\0');
  std::uint64_t got = 0;
  while (got < len) {
    ssize_t n = ::pread(fd_, out.data() + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return std::nullopt;
    got += static_cast<std::uint64_t>(n);
  }
  return out;
}

std::optional<std::string> RegularFile::read_from(std::uint64_t offset) const {
  // Read in place into a buffer of the size the file had when opened; what was appended since is read
  // on in pieces.
  std::string out(size_ > offset ? size_ - offset : 0, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(fd_, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // The file shrank since it was opened. With size 100 and offset 40 the buffer holds 60 bytes;
    // if only 30 can be read, the 30 unused zero bytes are cut off.
    if (n == 0) {
      out.resize(got);
      return out;
    }
    got += static_cast<std::size_t>(n);
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::pread(fd_, buf, sizeof(buf), static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    got += static_cast<std::size_t>(n);
  }
  return out;
}

std::optional<std::string> read_regular_file(const std::filesystem::path& path) {
  auto f = RegularFile::open(path);
  if (!f) return std::nullopt;
  return f->read_from(0);
}

bool safe_session_id(std::string_view id) {
  // The dot test also refuses the folder names "." and "..", which contain no separator.
  if (id.empty() || id.front() == '.') return false;
  for (char c : id)
    if (c == '/' || c == '\\' || c == '\0') return false;
  return true;
}

}  // namespace zn::agents
