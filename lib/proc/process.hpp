#pragma once
// Child processes started from an argument vector, never through a shell.
//
// spawn() starts a child and hands back its pipes; run() is spawn + feed stdin + collect output + wait,
// with an optional time limit. The pipe ends are plain non-blocking-capable descriptors so an async
// runner can wrap them (asio::posix::stream_descriptor) instead of calling communicate().

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zn::proc {

// An owned file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// What one of the child's standard streams is connected to.
struct Stdio {
  enum class Kind { Inherit, Null, Pipe, File };
  Kind kind = Kind::Inherit;
  // For File: a descriptor of the caller's, duplicated into the child (the caller keeps it). Streams are
  // set up in order 0, 1, 2, so err = file(1) follows whatever out was set to, as "2>&1" does.
  int fd = -1;

  static Stdio inherit() { return {Kind::Inherit, -1}; }
  static Stdio null() { return {Kind::Null, -1}; }
  static Stdio pipe() { return {Kind::Pipe, -1}; }
  static Stdio file(int fd) { return {Kind::File, fd}; }
};

struct Command {
  // Program to run: a path, or a bare name looked up in PATH.
  std::string program;
  // Arguments after the program name.
  std::vector<std::string> args;
  // argv[0] when it must differ from `program`.
  std::optional<std::string> arg0;
  // Working folder of the child; the caller's when unset.
  std::optional<std::filesystem::path> cwd;
  // Start from an empty environment instead of the caller's.
  bool clear_env = false;
  // Changes to the environment: a value sets the variable, none removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;

  Stdio in = Stdio::null();
  Stdio out = Stdio::pipe();
  Stdio err = Stdio::pipe();

  // Put the child in a process group of its own, so that a kill reaches its children too.
  bool new_process_group = false;
  // Start a new session (detached from the controlling terminal), e.g. for a background server.
  bool new_session = false;
  // Killed by `end_children_at_exit` while not reaped: a process that ends by _exit runs no destructor
  // that would end it.
  bool ends_with_caller = false;

  Command() = default;
  Command(std::string program_, std::vector<std::string> args_ = {})
      : program(std::move(program_)), args(std::move(args_)) {}
};

// How a child ended.
struct Exit {
  std::optional<int> code;    // exit status when it exited
  std::optional<int> signal;  // signal number when a signal ended it
  bool success() const { return code && *code == 0; }
};

// A started child. The destructor closes the pipes but neither kills nor waits for the child.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();

  pid_t pid() const { return pid_; }
  // Pipe ends for the streams set to Stdio::pipe() (empty otherwise); close-on-exec.
  Fd& stdin_pipe() { return in_; }
  Fd& stdout_pipe() { return out_; }
  Fd& stderr_pipe() { return err_; }
  // A descriptor that becomes readable when the child ends (Linux pidfd); empty where unsupported.
  const Fd& exit_fd() const { return pidfd_; }
  bool in_own_group() const { return own_group_; }

  // Sends `sig` to the child, or to its whole process group when it has one. False when it is gone.
  bool kill(int sig);
  // Non-blocking: the exit once the child has ended.
  std::optional<Exit> try_wait();
  // Blocks until the child ends.
  Exit wait();
  bool reaped() const { return status_.has_value(); }

 private:
  friend Child spawn(const Command& cmd);
  pid_t pid_ = -1;
  // Takes the child's exit status; `block` waits for it to end.
  std::optional<Exit> reap(bool block);

  bool own_group_ = false;
  bool noted_ = false;  // among the children `end_children_at_exit` kills
  Fd in_, out_, err_, pidfd_;
  std::optional<Exit> status_;
};

// Kills every child started with `ends_with_caller` and not reaped yet; for a process about to _exit.
void end_children_at_exit();

// Starts `cmd`. Throws zn::Error ("cannot run {program}" with the system's reason as cause) when it
// cannot be started, e.g. a program that does not exist. Only the three standard streams reach the
// child: every other descriptor is closed in it.
Child spawn(const Command& cmd);

struct Output {
  Exit exit;
  std::string out;  // captured standard output (when Stdio::pipe())
  std::string err;  // captured standard error (when Stdio::pipe())
  bool timed_out = false;  // the time limit ran out and the child was killed
  std::size_t input_written = 0;  // bytes of the input the child took before its end or the time limit
  bool success() const { return !timed_out && exit.success(); }
};

struct RunOptions {
  // Written to the child's stdin, which is then closed (sets cmd.in to a pipe).
  std::optional<std::string> input;
  // Time limit for the whole run; on expiry the child (or its whole group) gets SIGKILL.
  std::optional<std::chrono::milliseconds> timeout;
};

// Runs `cmd` to its end, blocking the calling thread (call it on a blocking worker). Output is
// collected until the child exits and its pipes close; after a time-out kill it stops at once.
// Throws zn::Error when the child cannot be started or a pipe fails.
Output run(Command cmd, const RunOptions& options = {});

// write(2) that turns a closed reader into EPIPE without raising SIGPIPE, whatever the process's
// disposition.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size);

// Feeds `input`, collects the child's pipes and waits for it, within an optional deadline.
Output communicate(Child& child, std::optional<std::string> input,
                   std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace zn::proc
