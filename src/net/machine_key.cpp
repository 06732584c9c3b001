#include "net/machine_key.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <optional>

#include "crypto/encoding.hpp"
#include "crypto/hash.hpp"
#include "rt/error.hpp"
#include "util/paths.hpp"

namespace zn::net {

namespace fs = std::filesystem;

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, reporting the failure (a failed close of a written file may mean lost data).
  int close() {
    int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

// The key in the file, or nothing when the file does not exist. With `any_failure`, a file that cannot
// be opened or read also gives nothing instead of its error.
std::optional<crypto::SigningKey> read_key(const fs::path& path, bool any_failure = false) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    int err = errno;
    if (err == ENOENT || any_failure) return std::nullopt;
    throw Error::from_errno(err, fmt::format("cannot read {}", path.string()));
  }
  // One byte more than a key is enough to tell a corrupt file.
  uint8_t buf[33];
  size_t have = 0;
  while (have < sizeof buf) {
    ssize_t n = ::read(fd.get(), buf + have, sizeof buf - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      sodium_memzero(buf, sizeof buf);
      if (any_failure) return std::nullopt;
      throw Error::from_errno(err, fmt::format("cannot read {}", path.string()));
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  if (have != 32) {
    sodium_memzero(buf, sizeof buf);
    throw util::corrupt_key_error(path);
  }
  crypto::Seed seed;
  std::copy(buf, buf + 32, seed.begin());
  sodium_memzero(buf, sizeof buf);
  auto key = crypto::SigningKey::from_seed(seed);
  sodium_memzero(seed.data(), seed.size());
  return key;
}

void write_all(int fd, const uint8_t* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error::from_errno(errno);
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
}

// Writes the seed to a fresh temporary file beside `path` and links it to `path`. False when `path`
// appeared meanwhile.
bool create_key_file(const fs::path& path, const crypto::SigningKey& key) {
  fs::path tmp = path;
  tmp += fmt::format(".tmp-{}-{}", ::getpid(), crypto::hex(crypto::random_array<6>()));
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600));
  if (fd.get() < 0) throw Error::from_errno(errno, fmt::format("cannot create {}", tmp.string()));
  try {
    // The mode is 0600 from the start; this only undoes a umask that took away the owner's bits.
    if (::fchmod(fd.get(), 0600) != 0) throw Error::from_errno(errno);
    write_all(fd.get(), key.seed().data(), key.seed().size());
    if (::fsync(fd.get()) != 0) throw Error::from_errno(errno);
    if (fd.close() != 0) throw Error::from_errno(errno);
  } catch (const Error& e) {
    ::unlink(tmp.c_str());
    throw e.context(fmt::format("cannot write {}", tmp.string()));
  }
  // link(2) never replaces an existing file, unlike rename(2).
  int r = ::link(tmp.c_str(), path.c_str());
  int err = errno;
  ::unlink(tmp.c_str());
  if (r == 0) return true;
  if (err == EEXIST) return false;
  throw Error::from_errno(err, fmt::format("cannot create {}", path.string()));
}

}  // namespace

crypto::SigningKey load_or_create_key(const fs::path& path) {
  if (auto key = read_key(path)) return *key;
  auto key = crypto::SigningKey::generate();
  if (create_key_file(path, key)) return key;
  // Another process made the file first: its key is the machine's.
  if (auto theirs = read_key(path)) return *theirs;
  throw Error(fmt::format("cannot read {}", path.string()), std::vector<std::string>{"it vanished while being created"});
}

crypto::SigningKey load_or_create_unshared_key(const fs::path& path) {
  // A file that cannot be read falls to the create below, which never replaces it.
  if (auto key = read_key(path, true)) return *key;
  auto fresh = crypto::SigningKey::generate();
  if (!create_key_file(path, fresh)) throw Error::from_errno(EEXIST, fmt::format("cannot create {}", path.string()));
  return fresh;
}

crypto::SigningKey load_machine_key() { return load_or_create_key(util::state_dir() / "machine.key"); }

}  // namespace zn::net
