// The macOS forms of os.hpp's calls, from Apple's documented interfaces.
#include "os/os.hpp"

#if defined(__APPLE__)

#include <fcntl.h>
#include <libproc.h>
#include <mach-o/dyld.h>
#include <pthread.h>
#include <signal.h>
#include <sys/param.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/sysctl.h>
#include <sys/un.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>

namespace zn::os {

namespace {

// No SOCK_CLOEXEC or SOCK_NONBLOCK here: set after the fact, before the descriptor is handed out.
// A program that spawns children does so with posix_spawn's close-on-exec default (proc/process.cpp).
bool set_up_descriptor(int fd, bool nonblocking, bool socket) {
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return false;
  if (nonblocking) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  }
  if (socket) {
    // Datagram sockets ignore it; stream sockets then answer a write to a closed peer with EPIPE.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
  }
  return true;
}

int checked(int fd, bool nonblocking, bool socket) {
  if (fd < 0) return fd;
  if (!set_up_descriptor(fd, nonblocking, socket)) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

int open_socket(int family, int type, int protocol, bool nonblocking) {
  return checked(::socket(family, type, protocol), nonblocking, true);
}

int open_address_watch() { return checked(::socket(PF_ROUTE, SOCK_RAW, AF_UNSPEC), true, true); }

int accept_connection(int listener, bool nonblocking) {
  return checked(::accept(listener, nullptr, nullptr), nonblocking, true);
}

int open_pipe(int fds[2]) {
  if (::pipe(fds) != 0) return -1;
  for (int i = 0; i < 2; ++i) {
    if (::fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0) {
      const int err = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      errno = err;
      return -1;
    }
  }
  return 0;
}

ssize_t send_quiet(int fd, const void* data, std::size_t size, int flags) {
  // The socket may come from elsewhere (Asio's): set SO_NOSIGPIPE before the write, once is enough.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
  return ::send(fd, data, size, flags);
}

bool peer_uid(int fd, uid_t* uid) {
  gid_t gid = 0;
  return ::getpeereid(fd, uid, &gid) == 0;
}

timespec status_changed(const struct stat& st) { return st.st_ctimespec; }

bool peer_pid(int fd, pid_t* pid) {
  socklen_t len = sizeof(*pid);
  return ::getsockopt(fd, SOL_LOCAL, LOCAL_PEERPID, pid, &len) == 0;
}

bool random_bytes(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    const std::size_t n = std::min<std::size_t>(size, 256);  // getentropy's limit
    if (::getentropy(p, n) != 0) return false;
    p += n;
    size -= n;
  }
  return true;
}

bool signal_at_parent_exit(int) {
  errno = ENOSYS;
  return false;
}

unsigned usable_processors() {
  // macOS has no per-process processor mask: the processors the system runs now.
  int n = 0;
  std::size_t len = sizeof n;
  if (::sysctlbyname("hw.activecpu", &n, &len, nullptr, 0) == 0 && n > 0) return static_cast<unsigned>(n);
  return std::max(1u, std::thread::hardware_concurrency());
}

std::optional<std::string> own_path() {
  char buf[PROC_PIDPATHINFO_MAXSIZE];
  const int n = ::proc_pidpath(::getpid(), buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

int open_folder_watch(const std::vector<std::string>&) {
  errno = ENOSYS;
  return -1;
}

int open_process_handle(pid_t) {
  errno = ENOSYS;
  return -1;
}

// Apple's flag: descriptors not named by the file actions are closed in the child.
int spawn_closes_others(posix_spawn_file_actions_t*, short* flags) {
  *flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  return 0;
}

// No sigtimedwait here: sigwait returns at once for a signal already pending.
void consume_pending_signal(int signal) {
  sigset_t pending;
  if (::sigpending(&pending) != 0 || sigismember(&pending, signal) != 1) return;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  int got = 0;
  ::sigwait(&set, &got);
}

bool on_main_thread() { return ::pthread_main_np() != 0; }

std::optional<std::uint64_t> boot_time() {
  struct timeval tv {};
  std::size_t len = sizeof tv;
  int mib[2] = {CTL_KERN, KERN_BOOTTIME};
  if (::sysctl(mib, 2, &tv, &len, nullptr, 0) != 0 || tv.tv_sec <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(tv.tv_sec);
}

std::optional<std::uint64_t> total_memory() {
  std::uint64_t bytes = 0;
  std::size_t len = sizeof bytes;
  if (::sysctlbyname("hw.memsize", &bytes, &len, nullptr, 0) != 0) return std::nullopt;
  return bytes;
}

std::optional<std::string> descriptor_path(int fd, std::size_t limit) {
  char buf[MAXPATHLEN] = {};
  if (::fcntl(fd, F_GETPATH, buf) != 0) return std::nullopt;
  std::string out(buf);
  if (out.size() > limit) {
    errno = ENAMETOOLONG;
    return std::nullopt;
  }
  return out;
}

// The kernel's short name (sysctl KERN_PROC) is not what ps shows; callers ask ps (has_process_table).
std::optional<ProcessEntry> process_entry(std::uint32_t) { return std::nullopt; }

bool has_process_table() { return false; }

}  // namespace zn::os

#endif
