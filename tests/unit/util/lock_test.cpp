#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "rt/error.hpp"
#include "scoped_env.hpp"
#include "util/daemon_stop.hpp"
#include "util/lock.hpp"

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

// A child process that takes the lock, says so on a pipe, and keeps it until told to go (or for
// `hold_ms` when that is positive).
class LockHolder {
 public:
  LockHolder(const std::filesystem::path& path, int hold_ms = 0) {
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
          if (hold_ms > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
          } else {
            (void)!::read(go[0], &c, 1);
          }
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

  auto start = Clock::now();
  auto lock = lock_file(path, false);
  long waited = ms_since(start);
  EXPECT_FALSE(lock);
  EXPECT_GE(waited, 38);  // two 20 ms pauses between three tries
  EXPECT_LT(waited, 1000);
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
  LockHolder holder(path, 300);
  auto start = Clock::now();
  auto lock = lock_file(path, true);
  ASSERT_TRUE(lock);
  EXPECT_GE(ms_since(start), 150);
  EXPECT_EQ(read_file(path), std::to_string(::getpid()));
  EXPECT_EQ(holder.finish(), 0);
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
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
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

TEST(StopDaemon, NoLockFileIsNothingToStop) {
  TempDir dir;
  auto start = Clock::now();
  EXPECT_NO_THROW(stop_daemon_at(dir.path()));
  EXPECT_LT(ms_since(start), 500);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "daemon.lock"));
}

TEST(StopDaemon, UnheldLockIsNothingToStop) {
  TempDir dir;
  std::ofstream(dir.path() / "daemon.lock") << "99999";
  auto start = Clock::now();
  EXPECT_NO_THROW(stop_daemon_at(dir.path()));
  EXPECT_LT(ms_since(start), 500);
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

  std::string received;
  std::thread daemon([&] {
    int c = ::accept4(srv, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    char buf[256];
    ssize_t n;
    while ((n = ::read(c, buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
    ::close(c);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    lock->release();
  });

  auto start = Clock::now();
  EXPECT_NO_THROW(stop_daemon_at(dir.path()));
  daemon.join();
  ::close(srv);
  EXPECT_GE(ms_since(start), 200);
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
  long waited = ms_since(start);
  EXPECT_GE(waited, 9500);
  EXPECT_LT(waited, 30000);  // generous: loaded test machines are slow
}

}  // namespace
}  // namespace zn::util
