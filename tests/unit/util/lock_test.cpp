#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "flock_waiters.hpp"
#include "rt/error.hpp"
#include "scoped_env.hpp"
#include "util/daemon_stop.hpp"
#include "util/lock.hpp"
#include "wait.hpp"

namespace zn::util {
namespace {

using test_support::TempDir;
using Clock = std::chrono::steady_clock;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

long ms_since(Clock::time_point t) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// A child process that takes the lock, says so on a pipe, and keeps it until told to go.
class LockHolder {
 public:
  explicit LockHolder(const std::filesystem::path& path) {
    int ready[2], go[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      int status = 1;
      try {
        auto lock = lock_file(path, false);
        if (lock) {
          char c = 'y';
          (void)!::write(ready[1], &c, 1);
          (void)!::read(go[0], &c, 1);
          status = 0;
        }
      } catch (...) {
      }
      ::_exit(status);
    }
    ::close(ready[1]);
    ::close(go[0]);
    go_ = go[1];
    char c = 0;
    if (::read(ready[0], &c, 1) != 1) throw std::runtime_error("child did not take the lock");
    ::close(ready[0]);
  }
  ~LockHolder() { finish(); }
  pid_t pid() const { return pid_; }
  int finish() {
    if (pid_ <= 0) return -1;
    ::close(go_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
};

TEST(Lock, WritesOwnPidOverOldContent) {
  TempDir dir;
  auto path = dir.path() / "daemon.lock";
  std::ofstream(path) << "123456789012345\n";
  auto lock = lock_file(path, false);
  ASSERT_TRUE(lock);
  EXPECT_EQ(read_file(path), std::to_string(::getpid()));
  EXPECT_TRUE(lock_is_held(path));
}

// A link planted where the lock goes would have the holder truncate and overwrite the file it names.
TEST(Lock, ALinkInPlaceOfTheLockIsRefusedAndItsTargetKept) {
  TempDir dir;
  auto victim = dir.path() / "precious";
  std::ofstream(victim) << "keep me";
  auto path = dir.path() / "daemon.lock";
  std::filesystem::create_symlink(victim, path);
  try {
    lock_file(path, false);
    FAIL() << "locked through a link";
  } catch (const Error& e) {
    EXPECT_EQ(e.short_form(), "opening " + path.string() + ": Too many levels of symbolic links");
  }
  EXPECT_EQ(read_file(victim), "keep me");
}

TEST(Lock, OtherProcessHoldingItGivesNoneAndKeepsItsPid) {
  TempDir dir;
  auto path = dir.path() / "daemon.lock";
  LockHolder holder(path);
  EXPECT_TRUE(lock_is_held(path));

  // The holder keeps it until told: that the call returns at all shows it did not wait for it.
  auto start = Clock::now();
  auto lock = lock_file(path, false);
  EXPECT_FALSE(lock);
  EXPECT_GE(ms_since(start), 38);  // two 20 ms pauses between three tries
  EXPECT_EQ(read_file(path), std::to_string(holder.pid()));

  EXPECT_EQ(holder.finish(), 0);
  EXPECT_FALSE(lock_is_held(path));
  auto after = lock_file(path, false);
  ASSERT_TRUE(after);
  EXPECT_EQ(read_file(path), std::to_string(::getpid()));
}

TEST(Lock, WaitingBlocksUntilTheHolderEnds) {
  TempDir dir;
  auto path = dir.path() / "daemon.lock";
  LockHolder holder(path);
  std::atomic<bool> let_go{false};
  std::optional<LockFile> lock;
  bool held_too_early = false;
  std::thread waiter([&] {
    lock = lock_file(path, true);
    held_too_early = !let_go;
  });
  ASSERT_TRUE(zn::test::eventually([&] { return zn::test::someone_waits_for_lock(path); }));
  let_go = true;
  EXPECT_EQ(holder.finish(), 0);
  waiter.join();
  ASSERT_TRUE(lock);
  EXPECT_FALSE(held_too_early);
  EXPECT_EQ(read_file(path), std::to_string(::getpid()));
}

TEST(Lock, TwoOpensInOneProcessExcludeEachOther) {
  TempDir dir;
  auto path = dir.path() / "move.lock";
  auto first = lock_file(path, false);
  ASSERT_TRUE(first);
  EXPECT_FALSE(lock_file(path, false));
  EXPECT_TRUE(lock_is_held(path));

  // A moved-from handle must not release the lock; the new owner keeps it.
  LockFile moved = std::move(*first);
  first.reset();
  EXPECT_TRUE(lock_is_held(path));

  moved.release();
  EXPECT_FALSE(lock_is_held(path));
  EXPECT_TRUE(lock_file(path, false));
}

// A holder that removes the file before letting go (a refused daemon start) leaves a waiter locking
// the file that the path names afterwards, so a third start cannot lock a second file beside it.
TEST(Lock, AWaiterWhoseFileWasRemovedLocksTheFileAtThePath) {
  TempDir dir;
  auto path = dir.path() / "daemon.lock";
  auto first = lock_file(path, false);
  ASSERT_TRUE(first);
  std::optional<LockFile> second;
  std::thread waiter([&] { second = lock_file(path, true); });
  ASSERT_TRUE(zn::test::eventually([&] { return zn::test::someone_waits_for_lock(path); }));  // on the file being removed
  ASSERT_EQ(::unlink(path.c_str()), 0);
  first->release();
  waiter.join();
  ASSERT_TRUE(second);
  EXPECT_TRUE(lock_is_held(path));
  EXPECT_FALSE(lock_file(path, false));
}

TEST(Lock, ProbeNeverCreatesTheFile) {
  TempDir dir;
  auto path = dir.path() / "daemon.lock";
  EXPECT_FALSE(lock_is_held(path));
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(Lock, OpenFailureIsAnErrorNotAHolder) {
  TempDir dir;
  EXPECT_THROW(lock_file(dir.path() / "no" / "such" / "daemon.lock", false), Error);
  EXPECT_THROW(lock_file(dir.path(), false), Error);  // a folder can't be opened for writing
}

// A listener on the folder's socket path, which a stop must leave alone when no daemon holds the lock.
struct SocketListener {
  int fd = -1;
  explicit SocketListener(const std::filesystem::path& dir) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string sock = (dir / "network.sock").string();
    std::memcpy(addr.sun_path, sock.c_str(), sock.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0)
      throw std::runtime_error("listen");
  }
  ~SocketListener() { ::close(fd); }
  bool was_called() const {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) ::close(c);
    return c >= 0;
  }
};

// Without a holder there is nothing to ask and nothing to wait for: no request on the socket, no
// error, and no lock file made.
TEST(StopDaemon, NoHolderIsNothingToStop) {
  for (const bool file : {false, true}) {
    TempDir dir;
    if (file) std::ofstream(dir.path() / "daemon.lock") << "99999";
    SocketListener listener(dir.path());
    EXPECT_NO_THROW(stop_daemon_at(dir.path())) << file;
    EXPECT_FALSE(listener.was_called()) << file;
    EXPECT_EQ(std::filesystem::exists(dir.path() / "daemon.lock"), file);
  }
}

// A stand-in daemon: holds daemon.lock, listens on the folder's socket, and lets go of the lock once
// it has read a whole line.
TEST(StopDaemon, SendsShutdownAndWaitsForTheLock) {
  TempDir dir;
  auto lock = lock_file(dir.path() / "daemon.lock", false);
  ASSERT_TRUE(lock);

  int srv = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(srv, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock = (dir.path() / "network.sock").string();
  std::memcpy(addr.sun_path, sock.c_str(), sock.size());
  ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(srv, 4), 0);

  // The stop's looks at the lock, each an open of its file.
  const int opens = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(opens, 0);
  ASSERT_GE(::inotify_add_watch(opens, (dir.path() / "daemon.lock").c_str(), IN_OPEN), 0);

  std::string received;
  std::atomic<bool> let_go{false};
  std::atomic<bool> returned{false};
  std::thread daemon([&] {
    int c = ::accept4(srv, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    char buf[256];
    ssize_t n;
    while ((n = ::read(c, buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
    ::close(c);
    // A daemon takes its time to end: it lets go once the stop has found the lock still held after
    // sending its request (its first look came before), and the stop must keep waiting meanwhile.
    int looks = 0;
    zn::test::eventually([&] {
      alignas(inotify_event) char events[4096];
      for (ssize_t got; (got = ::read(opens, events, sizeof events)) > 0;)
        for (char* at = events; at < events + got; at += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(at)->len)
          ++looks;
      return looks >= 2 || returned;
    });
    let_go = true;
    lock->release();
  });

  EXPECT_NO_THROW(stop_daemon_at(dir.path()));
  returned = true;
  EXPECT_TRUE(let_go) << "returned while the lock was still held";
  daemon.join();
  ::close(srv);
  ::close(opens);
  EXPECT_EQ(received, "{\"id\":1,\"op\":\"shutdown\"}\n");
}

TEST(StopDaemon, GivesUpAfterAboutTenSecondsWhenTheLockStaysHeld) {
  TempDir dir;
  LockHolder holder(dir.path() / "daemon.lock");  // no socket: the request can't even be sent
  auto start = Clock::now();
  try {
    stop_daemon_at(dir.path());
    ADD_FAILURE() << "expected an error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "the daemon on the old state didn't stop");
  }
  // The holder keeps it until told, so the error arriving at all shows the stop gave up.
  EXPECT_GE(ms_since(start), 9500);
}

}  // namespace
}  // namespace zn::util
