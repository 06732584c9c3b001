/*
 * Tests the local link between client and daemon: the proof a daemon gives for a nonce, the key
 * file it writes, and the rules for binding and connecting its Unix socket. File tests run in a
 * temporary state folder reached through environment variables, which must be set before a path is
 * asked for. Socket tests run coroutines on a real runtime and wait for them, so errors thrown
 * inside reach the test as ordinary exceptions. Expected refusals are compared as text.
 */
#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "daemon/daemon.hpp"
#include "ipc/socket.hpp"
#include "rt/runtime.hpp"
#include "util/paths.hpp"

namespace fs = std::filesystem;
using namespace zn;

namespace {

// An independent HMAC-SHA256 (OpenSSL) of context + nonce, to check the daemon's proof against.
std::string openssl_proof(const ipc::Key& key, const std::string& nonce) {
  // The nonce goes in as the characters received, not as decoded bytes, so the same hex digits in
  // another case give another proof.
  std::string msg = std::string(ipc::kHelloContext) + nonce;
  unsigned char out[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), out, &len);
  // Room for 64 digits and a final NUL: each snprintf writes two digits and a NUL that the next
  // round overwrites.
  char hex[65];
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", out[i]);
  return std::string(hex, 64);
}

// Other standard exceptions get a "std: " prefix, which lets a test tell a system error from one
// of the program's own.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.short_form();
  } catch (const std::exception& e) {
    return std::string("std: ") + e.what();
  }
  return "(no error)";
}

// A state folder of its own, with HOME pointing there too.
struct TempState {
  fs::path dir;
  TempState() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zn-ipc-XXXXXX";
    dir = ::mkdtemp(tmpl);
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("ZEPHANOR_NETWORK_HOME", (dir / "state").c_str(), 1);
  }
  ~TempState() { fs::remove_all(dir); }
};

TEST(HelloProof, ContextIs33BytesAndFourWords) {
  EXPECT_EQ(ipc::kHelloContext.size(), 33u);
  EXPECT_EQ(ipc::kHelloContext.back(), '\n');
  EXPECT_EQ(std::count(ipc::kHelloContext.begin(), ipc::kHelloContext.end(), ' '), 3);
}

TEST(HelloProof, ChecksTheNonceAndMatchesAnIndependentHmac) {
  // Has to come before set_ipc_key: the key is held for the whole process and cannot be taken
  // back, so no earlier test in the same process may set one.
  EXPECT_EQ(error_of([] { ipc::hello_proof("0123456789abcdef"); }), "hello: this daemon has no key");
  ipc::Key key{};
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  ipc::set_ipc_key(key);
  ipc::Key other{};
  ipc::set_ipc_key(other);  // the key never changes once set

  const std::string refused = "hello: the nonce must be 16 to 128 hex characters";
  // One character too short, one too long, an "x" and a "g" inside the allowed length, and empty.
  // Each gets the same message.
  for (std::string bad : {std::string(15, 'a'), std::string(129, 'a'), std::string("0x0123456789abcdef"),
                          std::string("0123456789abcdeg"), std::string()})
    EXPECT_EQ(error_of([&] { ipc::hello_proof(bad); }), refused) << bad;

  for (std::string nonce : {std::string(16, 'a'), std::string("0123456789ABCDEF"), std::string(128, 'F')}) {
    std::string proof = ipc::hello_proof(nonce);
    EXPECT_EQ(proof, openssl_proof(key, nonce));
    EXPECT_EQ(proof, ipc::hello_proof(nonce));
  }
  EXPECT_NE(ipc::hello_proof("0123456789ABCDEF"), ipc::hello_proof("0123456789abcdef"));
}

TEST(IpcKey, IsFreshHexWithMode0600EvenOverAWiderOldFile) {
  TempState st;
  fs::create_directories(st.dir / "state");
  auto old = st.dir / "state" / "ipc.key";
  std::ofstream(old) << "old";
  // Sets the mode explicitly so the umask has no say. Writing into the old file in place would
  // keep 0644 and fail the mode check below.
  ASSERT_EQ(::chmod(old.c_str(), 0644), 0);
  auto k1 = daemon::write_ipc_key(st.dir / "state");
  std::string text;
  std::getline(std::ifstream(st.dir / "state" / "ipc.key"), text);
  EXPECT_EQ(text.size(), 64u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat sb {};
  ASSERT_EQ(::stat((st.dir / "state" / "ipc.key").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(st.dir / "state"), fs::directory_iterator{}), 1);  // no temporary left
  auto k2 = daemon::write_ipc_key(st.dir / "state");
  EXPECT_NE(k1, k2);
}

TEST(IpcKey, UnwritableFolderNamesTheKeyFile) {
  TempState st;
  auto dir = st.dir / "missing";
  std::string err = error_of([&] { daemon::write_ipc_key(dir); });
  // rfind with start 0 is a prefix test; the reason after the colon is left open.
  EXPECT_EQ(err.rfind("cannot write " + (dir / "ipc.key").string() + ": ", 0), 0u) << err;
}

// Connects and gives the descriptor flags of the connected socket.
asio::awaitable<int> connect_flags() {
  auto sock = co_await ipc::connect();
  co_return ::fcntl(sock.native_handle(), F_GETFD) & FD_CLOEXEC;
}

struct Runtime : ::testing::Test {
  rt::Runtime runtime{2, 2};
  template <typename T>
  T run(asio::awaitable<T> a) {
    // Blocks the test thread until the coroutine ends on the runtime's threads; get() returns its
    // result or rethrows its exception. Calling this from a runtime thread could wait on itself.
    return asio::co_spawn(runtime.executor(), std::move(a), asio::use_future).get();
  }
};

TEST_F(Runtime, BindReplacesAStaleSocketSetsModesAndTheOldName) {
  TempState st;
  fs::create_directories(st.dir / "state");
  auto path = util::socket_path();
  // a socket file left by a killed daemon
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path is a small fixed array; the short folder name under /tmp keeps the path within it.
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);
  std::ofstream(st.dir / "state" / "vantor.sock") << "old file";

  auto acceptor = ipc::bind(runtime.executor());
  struct stat sb {};
  // lstat does not follow links, so a link to a socket would not pass for the socket itself.
  ASSERT_EQ(::lstat(path.c_str(), &sb), 0);
  EXPECT_TRUE(S_ISSOCK(sb.st_mode));
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_EQ(::fcntl(acceptor.native_handle(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_TRUE(fs::is_symlink(st.dir / "state" / "vantor.sock"));
  // The link target is relative, so it names the socket beside it.
  EXPECT_EQ(fs::read_symlink(st.dir / "state" / "vantor.sock"), "network.sock");

  // Works without an accept call because the connection waits in the listener's queue; acceptor
  // must stay alive until here.
  EXPECT_EQ(run(connect_flags()), FD_CLOEXEC);
}

TEST_F(Runtime, ConnectRefusesWhatIsNotOurSocket) {
  TempState st;
  fs::create_directories(st.dir / "state");
  auto path = util::socket_path();
  // nothing there: the connect call's own not-found error, so the client knows to start a daemon
  std::string missing = error_of([&] { run(connect_flags()); });
  EXPECT_EQ(missing.rfind("std: ", 0), 0u) << missing;

  std::ofstream(path) << "x";
  EXPECT_EQ(error_of([&] { run(connect_flags()); }),
            "not connecting to the network daemon: " + path.string() + " is not a socket");
  fs::remove(path);
  fs::create_symlink("/tmp", path);
  EXPECT_EQ(error_of([&] { run(connect_flags()); }),
            "not connecting to the network daemon: " + path.string() + " is not a socket");
}

TEST_F(Runtime, ALoosePrivateSocketFolderIsRefused) {
  TempState st;
  // A state folder deep enough that the socket moves to /tmp/zephanor-network-<uid>.
  auto deep = st.dir / std::string(60, 'd') / std::string(60, 'e');
  ::setenv("ZEPHANOR_NETWORK_HOME", deep.c_str(), 1);
  // The state path alone has 140 characters (18 + 61 + 61), more than a Unix socket address holds.
  auto path = util::socket_path();
  ASSERT_TRUE(util::in_private_tmp_dir(path)) << path;
  auto folder = path.parent_path();
  // This folder depends on the user and not on TempState, so a running daemon may be using it.
  if (fs::exists(folder)) GTEST_SKIP() << folder << " exists; not touching a folder this test did not make";
  // The chmod after mkdir is not subject to the umask, so the mode is exactly the 755 quoted in
  // the message.
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  ::chmod(folder.c_str(), 0755);
  const std::string why = folder.string() + " is open to others (mode 755)";
  EXPECT_EQ(error_of([&] { ipc::bind(runtime.executor()); }), why + ": not a private directory of yours; remove it");
  EXPECT_EQ(error_of([&] { run(connect_flags()); }), "not connecting to the network daemon: " + why);
  ::chmod(folder.c_str(), 0700);
  {
    auto acceptor = ipc::bind(runtime.executor());
    EXPECT_TRUE(fs::exists(path));
    EXPECT_FALSE(fs::exists(folder / "vantor.sock"));  // only network.sock gets the second name
  }
  // The folder lies outside st.dir, so TempState's destructor would leave it behind.
  fs::remove_all(folder);
}

}  // namespace
