#include "proc/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string_view>

#include "os/os.hpp"
#include "rt/error.hpp"
#include "rt/thread_safety.hpp"

extern char** environ;

namespace zn::proc {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

// A pipe whose ends are close-on-exec and above the standard streams, so a dup2 onto 0..2 in the
// child never meets its own source (possible when the caller closed one of its standard streams).
std::pair<Fd, Fd> make_pipe() {
  int fds[2];
  if (os::open_pipe(fds) != 0) throw Error::from_errno(errno, "cannot create a pipe");
  Fd ends[2] = {Fd(fds[0]), Fd(fds[1])};
  for (auto& end : ends) {
    if (end.get() <= 2) {
      const int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
      if (moved < 0) throw Error::from_errno(errno, "cannot create a pipe");
      end.reset(moved);
    }
  }
  return {std::move(ends[0]), std::move(ends[1])};
}

void check(int rc, const char* what) {
  if (rc != 0) throw Error::from_errno(rc, what);
}

void no_nul(const std::string& s, const std::string& program) {
  if (s.find('\0') != std::string::npos) {
    throw Error("cannot run " + program, std::vector<std::string>{"an argument or setting holds a NUL byte"});
  }
}

// True when no entry of PATH holds `file` at all, so the search that posix_spawnp makes in the child
// could only end in ENOENT: the caller learns it without starting a child. Any other outcome (a
// file that is there, a search directory it may not read, a PATH entry that is a file) is left to
// posix_spawnp itself. The search follows glibc's: the caller's own PATH, "/bin:/usr/bin" when it
// is unset, an empty entry for the folder the child starts in, and every relative entry taken from
// that folder too.
bool missing_from_path(const std::string& file, const std::optional<std::filesystem::path>& cwd) {
  const char* env = ::getenv("PATH");
  const std::string_view path = env ? env : "/bin:/usr/bin";
  std::string candidate;
  for (std::size_t start = 0;;) {
    const std::size_t end = std::min(path.find(':', start), path.size());
    const std::string_view dir = path.substr(start, end - start);
    if (dir.empty())
      candidate = cwd ? (*cwd / file).string() : file;
    else if (dir.front() != '/' && cwd)
      candidate = (*cwd / dir / file).string();
    else
      candidate.assign(dir).append("/").append(file);
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 || errno != ENOENT) return false;
    if (end == path.size()) return true;
    start = end + 1;
  }
}

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { check(posix_spawn_file_actions_init(&fa), "cannot prepare a child process"); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { check(posix_spawnattr_init(&attr), "cannot prepare a child process"); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

Exit decode_status(int status) {
  Exit e;
  if (WIFEXITED(status)) e.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
  return e;
}

std::vector<std::string> child_environment(const Command& cmd) {
  std::vector<std::string> env;
  if (!cmd.clear_env) {
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  }
  for (const auto& [name, value] : cmd.env) {
    if (name.empty() || name.find('=') != std::string::npos) {
      throw Error("cannot run " + cmd.program, std::vector<std::string>{"bad environment variable name \"" + name + "\""});
    }
    const std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& entry) { return entry.compare(0, prefix.size(), prefix) == 0; });
    if (value) env.push_back(prefix + *value);
  }
  return env;
}

}  // namespace

namespace {

// The children to end with this process. A pid leaves before its child is reaped, so the kill below
// never reaches a process that took the pid over.
rt::Mutex noted_mu;
std::map<pid_t, bool> noted_children GUARDED_BY(noted_mu);  // pid, whether it leads its own group

void note_child(pid_t pid, bool own_group) {
  rt::MutexLock lock(noted_mu);
  noted_children.emplace(pid, own_group);
}

void forget_child(pid_t pid) {
  rt::MutexLock lock(noted_mu);
  noted_children.erase(pid);
}

}  // namespace

void end_children_at_exit() {
  rt::MutexLock lock(noted_mu);
  for (const auto& [pid, own_group] : noted_children) ::kill(own_group ? -pid : pid, SIGKILL);
}

Child::~Child() {
  if (noted_ && pid_ > 0 && !status_) forget_child(pid_);
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      own_group_(other.own_group_),
      noted_(std::exchange(other.noted_, false)),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      pidfd_(std::move(other.pidfd_)),
      status_(std::exchange(other.status_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (noted_ && pid_ > 0 && !status_) forget_child(pid_);
    pid_ = std::exchange(other.pid_, -1);
    own_group_ = other.own_group_;
    noted_ = std::exchange(other.noted_, false);
    in_ = std::move(other.in_);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
    pidfd_ = std::move(other.pidfd_);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

bool Child::kill(int sig) {
  // Once reaped, the pid may already belong to someone else.
  if (pid_ <= 0 || status_) return false;
  return ::kill(own_group_ ? -pid_ : pid_, sig) == 0;
}

std::optional<Exit> Child::try_wait() { return reap(false); }

Exit Child::wait() { return *reap(true); }

std::optional<Exit> Child::reap(bool block) {
  if (status_) return status_;
  if (pid_ <= 0) throw Error("no child process to wait for");
  if (noted_) {
    // Looked at without reaping first: the pid stays this child's until it leaves the noted set.
    siginfo_t info{};
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
    } while (r < 0 && errno == EINTR);
    if (r < 0) throw Error::from_errno(errno, "cannot wait for process " + std::to_string(pid_));
    if (info.si_pid == 0) return std::nullopt;
    // Some systems report a stopped child here too: it stays noted until it has ended.
    if (info.si_code == CLD_EXITED || info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
      forget_child(pid_);
      noted_ = false;
    } else if (!block) {
      return std::nullopt;
    }
  }
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) throw Error::from_errno(errno, "cannot wait for process " + std::to_string(pid_));
  if (r == 0) return std::nullopt;
  if (noted_) {
    forget_child(pid_);
    noted_ = false;
  }
  status_ = decode_status(status);
  pidfd_.reset();
  return status_;
}

Child spawn(const Command& cmd) {
  const std::string& program = cmd.program;
  no_nul(program, program);
  for (const auto& a : cmd.args) no_nul(a, program);
  if (cmd.arg0) no_nul(*cmd.arg0, program);
  for (const auto& [name, value] : cmd.env) {
    no_nul(name, program);
    if (value) no_nul(*value, program);
  }
  if (program.empty()) throw Error("cannot run an empty program name");
  const bool search = program.find('/') == std::string::npos;
  // The child would fail its exec: a spawn of a whole process (clone, file actions, its report
  // back) to learn it costs far more than looking first.
  if (search && missing_from_path(program, cmd.cwd)) throw Error::from_errno(ENOENT).context("cannot run " + program);

  Child child;
  FileActions fa;
  SpawnAttr sa;
  std::array<Fd, 3> child_ends;  // our copies of the ends the child gets; closed after the spawn
  const std::array<const Stdio*, 3> streams = {&cmd.in, &cmd.out, &cmd.err};
  std::array<Fd*, 3> parent_ends = {&child.in_, &child.out_, &child.err_};

  if (cmd.cwd) check(posix_spawn_file_actions_addchdir_np(&fa.fa, cmd.cwd->c_str()), "cannot prepare a child process");
  for (int target = 0; target < 3; ++target) {
    const Stdio& s = *streams[target];
    switch (s.kind) {
      case Stdio::Kind::Inherit:
        break;
      case Stdio::Kind::Null:
        check(posix_spawn_file_actions_addopen(&fa.fa, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0),
              "cannot prepare a child process");
        break;
      case Stdio::Kind::Pipe: {
        auto [r, w] = make_pipe();
        if (target == 0) {
          child_ends[0] = std::move(r);
          *parent_ends[0] = std::move(w);
        } else {
          child_ends[target] = std::move(w);
          *parent_ends[target] = std::move(r);
        }
        check(posix_spawn_file_actions_adddup2(&fa.fa, child_ends[target].get(), target),
              "cannot prepare a child process");
        break;
      }
      case Stdio::Kind::File:
        if (s.fd < 0) throw Error("cannot run " + program, std::vector<std::string>{"bad descriptor for a standard stream"});
        if (s.fd != target) {
          check(posix_spawn_file_actions_adddup2(&fa.fa, s.fd, target), "cannot prepare a child process");
        }
        break;
    }
  }
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // Whatever else is open here, close-on-exec or not (a library's stray descriptor), stays here.
  check(os::spawn_closes_others(&fa.fa, &flags), "cannot prepare a child process");
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The runtime blocks signals on its threads and the program ignores SIGPIPE; children start clean.
  check(posix_spawnattr_setsigmask(&sa.attr, &none), "cannot prepare a child process");
  check(posix_spawnattr_setsigdefault(&sa.attr, &all), "cannot prepare a child process");
  if (cmd.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (cmd.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    check(posix_spawnattr_setpgroup(&sa.attr, 0), "cannot prepare a child process");
  }
  check(posix_spawnattr_setflags(&sa.attr, flags), "cannot prepare a child process");

  std::vector<char*> argv;
  std::string arg0 = cmd.arg0 ? *cmd.arg0 : program;
  argv.push_back(arg0.data());
  std::vector<std::string> args = cmd.args;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  char** envp = environ;
  std::vector<std::string> env_storage;
  std::vector<char*> env_ptrs;
  if (cmd.clear_env || !cmd.env.empty()) {
    env_storage = child_environment(cmd);
    for (auto& e : env_storage) env_ptrs.push_back(e.data());
    env_ptrs.push_back(nullptr);
    envp = env_ptrs.data();
  }

  pid_t pid = -1;
  const int rc = search ? posix_spawnp(&pid, program.c_str(), &fa.fa, &sa.attr, argv.data(), envp)
                        : posix_spawn(&pid, program.c_str(), &fa.fa, &sa.attr, argv.data(), envp);
  if (rc != 0) throw Error::from_errno(rc).context("cannot run " + program);

  child.pid_ = pid;
  child.own_group_ = cmd.new_process_group || cmd.new_session;
  if (cmd.ends_with_caller) {
    note_child(pid, child.own_group_);
    child.noted_ = true;
  }
  if (const int pidfd = os::open_process_handle(pid); pidfd >= 0) child.pidfd_.reset(pidfd);
  return child;
}

namespace {

void set_nonblocking(const Fd& fd) {
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    throw Error::from_errno(errno, "cannot set up a pipe to a child process");
  }
}


// Reads what is available; false once the pipe reached its end.
bool drain(Fd& fd, std::string& into) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    throw Error::from_errno(errno, "cannot read from a child process");
  }
}

}  // namespace

// The signal is blocked for this thread and a SIGPIPE we caused is consumed.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set, old, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  const ssize_t n = ::write(fd, data, size);
  const int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    os::consume_pending_signal(SIGPIPE);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

Output communicate(Child& child, std::optional<std::string> input,
                   std::optional<std::chrono::steady_clock::time_point> deadline) {
  Output result;
  Fd& in = child.stdin_pipe();
  Fd& out = child.stdout_pipe();
  Fd& err = child.stderr_pipe();
  std::size_t& written = result.input_written;
  if (in && (!input || input->empty())) in.reset();
  for (Fd* fd : {&in, &out, &err}) {
    if (*fd) set_nonblocking(*fd);
  }

  using Clock = std::chrono::steady_clock;
  for (;;) {
    const bool pipes_open = in || out || err;
    if (!pipes_open && child.reaped()) break;

    int wait_ms = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        child.kill(SIGKILL);
        in.reset();
        out.reset();
        err.reset();
        result.exit = child.wait();
        result.timed_out = true;
        return result;
      }
      wait_ms = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    if (!pipes_open && !child.exit_fd()) {
      // No exit descriptor on this system: poll the child with a short sleep.
      if (!deadline) {
        result.exit = child.wait();
        return result;
      }
      if (auto e = child.try_wait()) {
        result.exit = *e;
        return result;
      }
      wait_ms = std::min(wait_ms, 10);
    }

    std::array<pollfd, 4> fds{};
    std::array<Fd*, 4> owners{};
    nfds_t n = 0;
    if (in) fds[n] = {in.get(), POLLOUT, 0}, owners[n++] = &in;
    if (out) fds[n] = {out.get(), POLLIN, 0}, owners[n++] = &out;
    if (err) fds[n] = {err.get(), POLLIN, 0}, owners[n++] = &err;
    const bool watch_exit = child.exit_fd() && !child.reaped();
    if (watch_exit) fds[n] = {child.exit_fd().get(), POLLIN, 0}, owners[n++] = nullptr;

    const int ready = ::poll(fds.data(), n, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw Error::from_errno(errno, "cannot wait for a child process");
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      Fd* owner = owners[i];
      if (owner == nullptr) {
        child.try_wait();
      } else if (owner == &in) {
        const ssize_t w = write_no_sigpipe(in.get(), input->data() + written, input->size() - written);
        if (w > 0) {
          written += static_cast<std::size_t>(w);
          if (written == input->size()) in.reset();
        } else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          // The child stopped reading (EPIPE) or the pipe broke: what it did not take is dropped.
          in.reset();
        }
      } else {
        if (!drain(*owner, owner == &out ? result.out : result.err)) owner->reset();
      }
    }
  }
  result.exit = child.wait();
  return result;
}

Output run(Command cmd, const RunOptions& options) {
  if (options.input) cmd.in = Stdio::pipe();
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (options.timeout) deadline = std::chrono::steady_clock::now() + *options.timeout;
  Child child = spawn(cmd);
  try {
    return communicate(child, options.input, deadline);
  } catch (...) {
    // Never leave a running child behind an error.
    child.kill(SIGKILL);
    try {
      child.wait();
    } catch (...) {
      // The error being thrown is the one to report; the child was killed either way.
    }
    throw;
  }
}

}  // namespace zn::proc
