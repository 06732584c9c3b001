// The Linux forms of the platform calls, where their effect can be seen: descriptors' flags, a socket
// peer's user, randomness, the program's own path, the processors allowed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <vector>
#include <string>
#include <thread>

#include "os/compare.hpp"
#include "os/chars.hpp"
#include "os/library.hpp"
#include "os/os.hpp"

namespace zn::os {
namespace {

bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool non_blocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

TEST(OpenSocket, IsCloseOnExecAndNonBlockingOnlyWhenAsked) {
  for (bool nonblocking : {false, true}) {
    const int fd = open_socket(AF_UNIX, SOCK_STREAM, 0, nonblocking);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_TRUE(close_on_exec(fd));
    EXPECT_EQ(non_blocking(fd), nonblocking);
    ::close(fd);
  }
  const int udp = open_socket(AF_INET, SOCK_DGRAM, 0, true);
  ASSERT_GE(udp, 0);
  EXPECT_TRUE(close_on_exec(udp));
  EXPECT_TRUE(non_blocking(udp));
  ::close(udp);
  EXPECT_EQ(open_socket(-1, SOCK_STREAM, 0, false), -1);
}

TEST(OpenPipe, BothEndsCloseOnExec) {
  int fds[2] = {-1, -1};
  ASSERT_EQ(open_pipe(fds), 0);
  EXPECT_TRUE(close_on_exec(fds[0]));
  EXPECT_TRUE(close_on_exec(fds[1]));
  EXPECT_FALSE(non_blocking(fds[0]));
  ::close(fds[0]);
  ::close(fds[1]);
}

// A listening socket in a fresh folder; accepted connections are close-on-exec.
TEST(AcceptConnection, SetsTheFlagsAndTellsThePeersUser) {
  const std::string dir = ::testing::TempDir() + "os_test_" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/s";
  ::unlink(path.c_str());
  const int listener = open_socket(AF_UNIX, SOCK_STREAM, 0, true);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(listener, 4), 0);
  // Nothing waiting yet: a non-blocking listener says so instead of blocking.
  EXPECT_EQ(accept_connection(listener, true), -1);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);

  const int client = open_socket(AF_UNIX, SOCK_STREAM, 0, false);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  for (bool nonblocking : {true, false}) {
    const int other = nonblocking ? client : open_socket(AF_UNIX, SOCK_STREAM, 0, false);
    if (!nonblocking) ASSERT_EQ(::connect(other, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const int conn = accept_connection(listener, nonblocking);
    ASSERT_GE(conn, 0) << std::strerror(errno);
    EXPECT_TRUE(close_on_exec(conn));
    EXPECT_EQ(non_blocking(conn), nonblocking);
    uid_t uid = 12345;
    ASSERT_TRUE(peer_uid(conn, &uid));
    EXPECT_EQ(uid, ::geteuid());
    ::close(conn);
    if (!nonblocking) ::close(other);
  }
  ::close(client);
  ::close(listener);
  std::filesystem::remove_all(dir);
}

TEST(PeerUid, OfASocketPairIsThisUserAndFailsOnAPipe) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  uid_t uid = 12345;
  ASSERT_TRUE(peer_uid(sv[0], &uid));
  EXPECT_EQ(uid, ::geteuid());
  ::close(sv[0]);
  ::close(sv[1]);
  int fds[2];
  ASSERT_EQ(open_pipe(fds), 0);
  EXPECT_FALSE(peer_uid(fds[0], &uid));
  ::close(fds[0]);
  ::close(fds[1]);
}

// Writing to a socket whose peer has gone answers EPIPE, with SIGPIPE at its default (ending the
// process): run in a child so that a signal would show as its death.
TEST(SendQuiet, APeerGoneIsEpipeNotADeadProcess) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) ::_exit(2);
    ::close(sv[1]);
    const ssize_t n = send_quiet(sv[0], "x", 1, 0);
    ::_exit(n == -1 && errno == EPIPE ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(RandomBytes, FillsLongBuffersAndTwoDrawsDiffer) {
  // Longer than one call of the system's source returns.
  std::array<unsigned char, 1000> a{}, b{};
  ASSERT_TRUE(random_bytes(a.data(), a.size()));
  ASSERT_TRUE(random_bytes(b.data(), b.size()));
  EXPECT_NE(a, b);
  // The tail is written too: not all 64 last bytes zero.
  int zeros = 0;
  for (std::size_t i = a.size() - 64; i < a.size(); ++i) zeros += a[i] == 0;
  EXPECT_LT(zeros, 16);
  EXPECT_TRUE(random_bytes(a.data(), 0));
}

TEST(OwnPath, IsThisTestProgram) {
  const auto path = own_path();
  ASSERT_TRUE(path);
  EXPECT_TRUE(std::filesystem::equivalent(*path, "/proc/self/exe"));
  EXPECT_EQ(std::filesystem::path(*path).filename(), "test_os");
}

TEST(UsableProcessors, CountsTheAffinityMask) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  EXPECT_EQ(usable_processors(), static_cast<unsigned>(CPU_COUNT(&allowed)));
  // A narrower mask is seen at once (as under `taskset`), then restored.
  int first = 0;
  while (!CPU_ISSET(first, &allowed)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(usable_processors(), 1u);
  ASSERT_EQ(::sched_setaffinity(0, sizeof allowed, &allowed), 0);
}

TEST(ProcessEntry, NamesThisProcessAndItsParentAndNoThreadOrMissingProcess) {
  ASSERT_TRUE(has_process_table());
  const auto self = process_entry(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(self);
  EXPECT_EQ(self->parent, static_cast<std::uint32_t>(::getppid()));
  // The kernel keeps the first 15 bytes of the program's file name.
  EXPECT_EQ(self->command, std::string("test_os").substr(0, 15));
  // A thread has a folder of its own under /proc, but is no process.
  std::uint32_t thread_id = 0;
  std::thread([&] { thread_id = static_cast<std::uint32_t>(::gettid()); }).join();
  struct Case {
    const char* name;
    std::uint32_t pid;
  };
  for (const Case& c : {Case{"no pid", 0}, Case{"a thread", thread_id}, Case{"no such process", 4'194'304}})
    EXPECT_FALSE(process_entry(c.pid)) << c.name;
}

TEST(DescriptorPath, NamesTheOpenFileAndKeepsItsLimit) {
  const std::string dir = ::testing::TempDir() + "os_path_" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string file = std::filesystem::canonical(dir).string() + "/f";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(descriptor_path(fd, 4096).value_or(""), file);
  EXPECT_EQ(descriptor_path(fd, file.size()).value_or(""), file);
  EXPECT_FALSE(descriptor_path(fd, file.size() - 1));
  ::close(fd);
  std::filesystem::remove_all(dir);
}

TEST(Machine, BootTimeIsInThePastAndMemoryIsKnown) {
  const auto boot = boot_time();
  ASSERT_TRUE(boot);
  EXPECT_GT(*boot, 1'000'000'000u);
  EXPECT_LE(*boot, static_cast<std::uint64_t>(::time(nullptr)));
  EXPECT_GT(total_memory().value_or(0), 0u);
}

TEST(OpenLibrary, LoadsByNameAndReportsAMissingOne) {
  std::string why;
  void* c = open_library("libc.so.6", why);
  ASSERT_NE(c, nullptr) << why;
  EXPECT_NE(library_symbol(c, "getpid"), nullptr);
  EXPECT_EQ(library_symbol(c, "zn_no_such_symbol"), nullptr);
  EXPECT_EQ(open_library("libzn-no-such-library.so.1", why), nullptr);
  EXPECT_NE(why.find("libzn-no-such-library.so.1"), std::string::npos) << why;
}

// The stand-ins for what an older libc++ lacks give the standard answers (here they are the standard
// calls; the table pins the answers the macOS build must match).
TEST(Shims, ParseDoubleAndCompareBytes) {
  struct Case {
    const char* text;
    double value;
    std::errc ec;
  } cases[] = {{"1.5", 1.5, {}}, {"-0", -0.0, {}}, {"1e308", 1e308, {}}, {"2.5E-3", 2.5e-3, {}},
               {"1e400", 0, std::errc::result_out_of_range}, {"x", 0, std::errc::invalid_argument}};
  for (const auto& c : cases) {
    double v = 0;
    const auto r = parse_double(c.text, c.text + std::strlen(c.text), v);
    EXPECT_EQ(r.ec, c.ec) << c.text;
    if (c.ec == std::errc()) {
      EXPECT_EQ(v, c.value) << c.text;
      EXPECT_EQ(std::signbit(v), std::signbit(c.value)) << c.text;
      EXPECT_EQ(r.ptr, c.text + std::strlen(c.text));
    }
  }
  const std::array<std::uint8_t, 3> low{1, 2, 0xff}, high{1, 3, 0};
  EXPECT_EQ(compare_bytes(low, high), std::strong_ordering::less);
  EXPECT_EQ(compare_bytes(high, low), std::strong_ordering::greater);
  EXPECT_EQ(compare_bytes(low, low), std::strong_ordering::equal);
}

// An address watch turns readable when an address is added: in a network namespace of its own (a
// child process, as root), so that the machine's own network is left alone.
TEST(Os, AddressWatchSeesAnAddressAdded) {
  if (geteuid() != 0) GTEST_SKIP() << "a network namespace needs root; skipped";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // 2: no namespace here; 3: no watch; 4: the change was not seen.
    if (::unshare(CLONE_NEWNET) != 0) _exit(2);
    int fd = open_address_watch();
    if (fd < 0) _exit(3);
    if (drain_changes(fd, 64)) _exit(4);  // nothing yet
    if (std::system("ip link set lo up && ip addr add 10.219.0.1/32 dev lo") != 0) _exit(5);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, -1) != 1) _exit(6);
    _exit(drain_changes(fd, 64) ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "network namespaces cannot be made here; skipped";
  if (WEXITSTATUS(status) == 5) GTEST_SKIP() << "the ip program is missing; skipped";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the watch did not see the address added";
}

// A folder watch wakes for what a starting or ending daemon does in its folder (a socket made, its mode
// set, a lock file closed after writing, a name removed), and not for a reader looking at a file, as a
// client waiting on it does: it would wake itself.
TEST(FolderWatch, SeesWhatADaemonDoesAndNotWhatAReaderDoes) {
  char tmpl[] = "/tmp/zn-watch-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  const std::string lock = dir / "daemon.lock", sock = dir / "network.sock";
  { std::FILE* f = std::fopen(lock.c_str(), "w"); std::fclose(f); }
  const int fd = open_folder_watch({dir.string()});
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  struct Case {
    const char* what;
    std::function<void()> act;
    bool wakes;
  };
  int listener = -1;
  const std::vector<Case> cases = {
      {"a reader opens and closes the lock", [&] { ::close(::open(lock.c_str(), O_RDONLY)); }, false},
      {"a socket bound", [&] {
         listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::strncpy(addr.sun_path, sock.c_str(), sizeof(addr.sun_path) - 1);
         ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
       }, true},
      {"its mode set after listening", [&] { ::chmod(sock.c_str(), 0600); }, true},
      {"the lock closed by its writer", [&] { ::close(::open(lock.c_str(), O_WRONLY)); }, true},
      {"the socket removed", [&] { ::unlink(sock.c_str()); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.act();
    pollfd p{fd, POLLIN, 0};
    // A change is queued by the call that made it: nothing to wait for.
    EXPECT_EQ(::poll(&p, 1, 0), c.wakes ? 1 : 0);
    EXPECT_EQ(drain_changes(fd, 64), c.wakes);
  }
  ::close(listener);
  ::close(fd);
  EXPECT_LT(open_folder_watch({(dir / "missing").string()}), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zn::os
