/*
 * Opens the daemon's listening Unix socket, connects clients to it and answers the hello challenge
 * with a keyed hash. bind() prepares the folder, clears the old name, and hands a listening
 * descriptor to asio; unbind() takes the names away again. Both connecting paths run refusal() on
 * the path before they open a descriptor, and differ in whether failures are thrown or returned as
 * none. The process key is shared state: set_ipc_key() has to run before hello_proof() can answer.
 */
#include "ipc/socket.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "os/os.hpp"

#include "rt/error.hpp"
#include "util/paths.hpp"

namespace zn::ipc {

namespace fs = std::filesystem;

namespace {

// Written once before the socket accepts anything and only read afterwards.
Key g_key{};
// Stored with release after the key is copied, and loaded with acquire in has_ipc_key(): a thread
// that reads true also sees all 32 bytes of g_key, without a lock.
std::atomic<bool> g_key_set{false};
std::once_flag g_key_once;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Closes a descriptor unless released.
struct Fd {
  // -1 means nothing is held. release() puts it back to -1, so the destructor does not close a
  // descriptor that asio has taken over.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

}  // namespace

sockaddr_un socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  // A path as long as the array is refused too, which leaves room for the closing zero that the
  // zeroed struct supplies. With Linux's 108 bytes, 107 characters fit and 108 throw.
  if (p.size() >= sizeof(addr.sun_path)) throw Error::from_errno(ENAMETOOLONG);
  std::memcpy(addr.sun_path, p.data(), p.size());
  return addr;
}

void set_ipc_key(const Key& key) {
  std::call_once(g_key_once, [&] {
    g_key = key;
    g_key_set.store(true, std::memory_order_release);
  });
}

bool has_ipc_key() { return g_key_set.load(std::memory_order_acquire); }

std::string compute_proof(const Key& key, std::string_view nonce) {
  // sodium_init() returns 1 when the library is already running, so repeated calls are fine and
  // only a negative result is a failure.
  if (sodium_init() < 0) throw Error("hello: libsodium did not start");
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(kHelloContext.data()),
                                kHelloContext.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(nonce.data()), nonce.size());
  unsigned char tag[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_final(&st, tag);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : tag) {
    // Two digits a byte, high half first: 0xa7 gives digits[10] and digits[7], "a7". The 32 bytes
    // of the tag fill the 64 reserved characters.
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::string hello_proof(std::string_view nonce) {
  // The limits count characters, and the nonce is hashed as the text received, not decoded: "AB"
  // and "ab" within a nonce lead to different proofs.
  bool ok = nonce.size() >= 16 && nonce.size() <= 128;
  for (char c : nonce) ok = ok && is_hex(c);
  if (!ok) throw Error("hello: the nonce must be 16 to 128 hex characters");
  if (!has_ipc_key()) throw Error("hello: this daemon has no key");
  return compute_proof(g_key, nonce);
}

asio::local::stream_protocol::acceptor bind(const asio::any_io_executor& ex) {
  fs::path path = util::socket_path();
  fs::path dir = path.parent_path();
  if (util::in_private_tmp_dir(path)) {
    if (dir.empty()) dir = util::state_dir();
    ::mkdir(dir.c_str(), 0700);  // it may exist; the check below decides
    if (auto bad = util::check_private_dir(dir, ::geteuid()))
      throw Error(*bad + ": not a private directory of yours; remove it");
  } else {
    util::ensure_state_dir();
  }
  // We hold daemon.lock: a socket here belongs to a daemon that is gone. Whatever else stays in the way
  // (a folder) is the cause to report: the bind would only say the address is in use.
  std::optional<Error> in_the_way;
  // ENOENT is the ordinary case of no leftover socket. Another failure is only remembered here,
  // and thrown below if the bind then finds the address in use.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    in_the_way = Error::from_errno(errno).context("cannot remove what is there");

  asio::local::stream_protocol::acceptor acceptor(ex);
  try {
    sockaddr_un addr = socket_address(path);
    // Fd owns the descriptor until the acceptor has adopted it, so a throw from any step in
    // between closes it once.
    Fd fd{os::open_socket(AF_UNIX, SOCK_STREAM, 0, true)};
    if (fd.fd < 0) throw Error::from_errno(errno);
    if (::bind(fd.fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      if (errno == EADDRINUSE && in_the_way) throw *in_the_way;
      throw Error::from_errno(errno);
    }
    if (::listen(fd.fd, SOMAXCONN) != 0) throw Error::from_errno(errno);
    asio::error_code ec;
    acceptor.assign(asio::local::stream_protocol(), fd.fd, ec);
    if (ec) throw Error(ec.message());
    fd.release();
  } catch (const Error& e) {
    throw e.context("binding " + path.string());
  }
  if (::chmod(path.c_str(), 0600) != 0) {
    // Copied first, because closing the acceptor may overwrite errno.
    int err = errno;
    acceptor.close();
    throw Error::from_errno(err).context("binding " + path.string());
  }
  if (path.filename() == "network.sock") {
    fs::path old = path.parent_path() / "vantor.sock";
    ::unlink(old.c_str());
    // The target is relative, so the link resolves inside its own folder. The unlink before it is
    // needed because symlink() does not replace an existing name.
    if (::symlink("network.sock", old.c_str()) != 0) {
      // a missing second name only affects clients of the old name
    }
  }
  return acceptor;
}

void unbind() {
  const fs::path path = util::socket_path();
  ::unlink(path.c_str());
  if (path.filename() == "network.sock") {
    const fs::path old = path.parent_path() / "vantor.sock";
    std::error_code ec;
    // Only a link that still points at network.sock is removed. For a missing name or an ordinary
    // file read_symlink() sets ec and returns an empty path, which does not match.
    if (fs::read_symlink(old, ec) == "network.sock") ::unlink(old.c_str());
  }
}

std::optional<std::string> refusal(const fs::path& path, unsigned uid) {
  if (util::in_private_tmp_dir(path) && path.has_parent_path()) {
    if (auto bad = util::check_private_dir(path.parent_path(), uid)) return bad;
  }
  struct stat st {};
  // lstat() looks at the name itself, so a symbolic link is refused as "not a socket" even when it
  // leads to one. When lstat() fails, the path passes.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return path.string() + " is not a socket";
    if (st.st_uid != uid)
      return path.string() + " belongs to uid " + std::to_string(st.st_uid) + ", not " + std::to_string(uid);
  }
  return std::nullopt;
}

// The path is taken by value: the coroutine keeps its own copy across suspensions, so connect()
// can pass a temporary.
asio::awaitable<asio::local::stream_protocol::socket> connect_path(fs::path path) {
  if (auto why = refusal(path, ::geteuid())) throw Error(*why).context("not connecting to the network daemon");
  auto ex = co_await asio::this_coro::executor;
  asio::local::stream_protocol::socket sock(ex);
  Fd fd{os::open_socket(AF_UNIX, SOCK_STREAM, 0, true)};
  if (fd.fd < 0) throw std::system_error(errno, std::system_category());
  asio::error_code ec;
  sock.assign(asio::local::stream_protocol(), fd.fd, ec);
  if (ec) throw std::system_error(ec);
  fd.release();
  asio::local::stream_protocol::endpoint ep(path.native());
  co_await sock.async_connect(ep, asio::use_awaitable);
  co_return sock;
}

asio::awaitable<asio::local::stream_protocol::socket> connect() { return connect_path(util::socket_path()); }

asio::awaitable<std::optional<asio::local::stream_protocol::socket>> try_connect() {
  const fs::path path = util::socket_path();
  if (refusal(path, ::geteuid())) co_return std::nullopt;
  asio::local::stream_protocol::socket sock(co_await asio::this_coro::executor);
  Fd fd{os::open_socket(AF_UNIX, SOCK_STREAM, 0, true)};
  if (fd.fd < 0) co_return std::nullopt;
  asio::error_code ec;
  sock.assign(asio::local::stream_protocol(), fd.fd, ec);
  if (ec) co_return std::nullopt;
  fd.release();
  // redirect_error puts a failed connect into ec where the plain awaitable would throw.
  co_await sock.async_connect(asio::local::stream_protocol::endpoint(path.native()),
                              asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;
  co_return std::optional<asio::local::stream_protocol::socket>(std::move(sock));
}

}  // namespace zn::ipc
