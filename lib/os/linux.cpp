// The Linux forms of os.hpp's calls.
#include "os/os.hpp"

#if defined(__linux__)

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <time.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

namespace zn::os {

int open_socket(int family, int type, int protocol, bool nonblocking) {
  // Both flags go into the call itself, so another thread that forks and execs meanwhile cannot
  // inherit the descriptor.
  return ::socket(family, type | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), protocol);
}

int open_address_watch() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // close may overwrite errno, and the caller should see why bind failed.
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

int accept_connection(int listener, bool nonblocking) {
  // On Linux an accepted socket does not inherit the listener's non-blocking mode, so it is asked
  // for here.
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0));
}

int open_pipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC); }

ssize_t send_quiet(int fd, const void* data, std::size_t size, int flags) {
  // Sending to a peer that has gone then fails with EPIPE instead of raising SIGPIPE, which by
  // default ends the process.
  return ::send(fd, data, size, flags | MSG_NOSIGNAL);
}

bool peer_uid(int fd, uid_t* uid) {
  struct ucred cred {};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  *uid = cred.uid;
  return true;
}

timespec status_changed(const struct stat& st) { return st.st_ctim; }

bool peer_pid(int fd, pid_t* pid) {
  struct ucred cred {};
  socklen_t len = sizeof(cred);
  // The kernel recorded these credentials when the connection was made, so the process may have
  // exited since.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  *pid = cred.pid;
  return true;
}

bool random_bytes(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    // Requests of up to 256 bytes are not cut short by signals once the kernel's generator is
    // ready. 600 bytes take three calls: 256, 256 and 88.
    const ssize_t got = ::getrandom(p, std::min<std::size_t>(size, 256), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// The setting belongs to the calling process and is not passed on by fork. A parent that exited
// before this call causes no signal.
bool signal_at_parent_exit(int sig) { return ::prctl(PR_SET_PDEATHSIG, sig) == 0; }

unsigned usable_processors() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  // Counts the processors this thread may run on, which can be fewer than the machine has. The
  // call fails if the kernel's mask is larger than cpu_set_t; the fallback may report 0, hence the
  // floor of 1.
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) return std::max(1, CPU_COUNT(&allowed));
  return std::max(1u, std::thread::hardware_concurrency());
}

std::optional<std::string> own_path() {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    // readlink cuts a long path without an error, so a full buffer may hold only part of it. A
    // 255-byte path is accepted at once; one of 256 bytes is read again with 512.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

int open_folder_watch(const std::vector<std::string>& folders) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return -1;
  for (const auto& folder : folders) {
    // All folders or none: one that is missing or, through IN_ONLYDIR, not a directory fails the
    // whole call, and closing the descriptor drops the watches already added.
    if (::inotify_add_watch(fd, folder.c_str(),
                            IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_ATTRIB | IN_CLOSE_WRITE | IN_ONLYDIR) < 0) {
      const int err = errno;
      ::close(fd);
      errno = err;
      return -1;
    }
  }
  return fd;
}

int open_process_handle(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // close-on-exec by default
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

int spawn_closes_others(posix_spawn_file_actions_t* actions, short*) {
  // File actions run in the order they were added, so any that need a descriptor from 3 up as
  // their source must come before this one.
  return ::posix_spawn_file_actions_addclosefrom_np(actions, 3);
}

void consume_pending_signal(int signal) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  const timespec zero{};
  // The zero timeout takes a pending signal or returns at once with EAGAIN; only an interrupted
  // call is repeated.
  while (::sigtimedwait(&set, nullptr, &zero) < 0 && errno == EINTR) {
  }
}

// On Linux the first thread's id equals the process id.
bool on_main_thread() { return ::syscall(SYS_gettid) == ::getpid(); }

std::optional<std::uint64_t> boot_time() {
  FILE* f = std::fopen("/proc/stat", "re");
  if (!f) return std::nullopt;
  char line[256];
  std::optional<std::uint64_t> out;
  while (std::fgets(line, sizeof line, f)) {
    // A line longer than 255 characters arrives in pieces, each tested here as if it were a line.
    if (std::strncmp(line, "btime ", 6) != 0) continue;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(line + 6, &end, 10);
    // For "btime 1700000000" parsing starts at offset 6. No digits, an overflow or trailing text
    // leaves the result empty.
    if (errno == 0 && end != line + 6 && (*end == '\n' || *end == '\0')) out = v;
    break;
  }
  std::fclose(f);
  return out;
}

std::optional<std::uint64_t> total_memory() {
  struct sysinfo si {};
  if (::sysinfo(&si) != 0) return std::nullopt;
  // totalram counts units of mem_unit bytes; widening it first keeps the product from overflowing
  // where long has 32 bits.
  return static_cast<std::uint64_t>(si.totalram) * si.mem_unit;
}

std::optional<std::string> descriptor_path(int fd, std::size_t limit) {
  // The extra byte tells a path that just fits from one cut short: with a limit of 10, a result of
  // 11 bytes means too long.
  std::string buf(limit + 1, '\0');
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0) return std::nullopt;
  if (static_cast<std::size_t>(n) > limit) {
    errno = ENAMETOOLONG;
    return std::nullopt;
  }
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

namespace {

// The whole of a small /proc file, or none.
std::optional<std::string> read_small(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[1024];
  for (;;) {
    // Files in /proc usually report a size of 0, so the text is read until read returns 0 rather
    // than sized beforehand.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    ::close(fd);
    if (n < 0) return std::nullopt;
    return out;
  }
}

std::optional<std::uint32_t> read_number(std::string_view s) {
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number that fits 32 bits: an empty string, "12a" and 4294967296 all
  // give none.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The "Tgid:" line of /proc/<pid>/status.
std::optional<std::uint32_t> thread_group(std::string_view status) {
  // The leading newline ties the key to the start of a line, so the same text inside another line
  // does not match.
  static constexpr std::string_view kKey = "\nTgid:";
  std::size_t at = status.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = status.substr(at + kKey.size());
  rest = rest.substr(0, rest.find('\n'));
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  return read_number(rest);
}

}  // namespace

// Gives the parent's id and the name of a running process. The two files are read one after the
// other, so a process that exits in between yields none.
std::optional<ProcessEntry> process_entry(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  const std::string dir = "/proc/" + std::to_string(pid) + "/";
  auto stat = read_small(dir + "stat");
  if (!stat) return std::nullopt;
  // "<pid> (<comm>) <state> <ppid> ...": the name may hold anything but a NUL, so it ends at the last ")".
  const std::size_t open = stat->find('(');
  const std::size_t close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  // " S 1234 ..."
  if (rest.size() < 4 || rest[0] != ' ' || rest[2] != ' ') return std::nullopt;
  rest.remove_prefix(3);
  const auto parent = read_number(rest.substr(0, rest.find(' ')));
  if (!parent) return std::nullopt;
  // A thread's id has a folder too, but only processes count.
  auto status = read_small(dir + "status");
  if (!status) return std::nullopt;
  const auto tgid = thread_group(*status);
  if (!tgid || *tgid != pid) return std::nullopt;
  // In "42 (a) b) S 1" the parentheses stand at 3 and 8, so 4 characters from index 4 give the
  // name "a) b".
  return ProcessEntry{*parent, stat->substr(open + 1, close - open - 1)};
}

bool has_process_table() {
  // Checked on the first call only; later calls return the stored answer.
  static const bool yes = ::access("/proc/self/stat", R_OK) == 0;
  return yes;
}

}  // namespace zn::os

#endif
