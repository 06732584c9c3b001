#include "dispatch/agent/fixed.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "proc/process.hpp"
#include "rt/error.hpp"
#include "rt/hanging.hpp"
#include "text/unicode.hpp"

namespace zn::dispatch::agent {

namespace {

using Clock = std::chrono::steady_clock;

// Two a run, each until the last process holding its pipe ends.
constinit rt::HangingKind programs_output{"programs' output", 64};

// What one reading thread has kept so far. The thread owns its pipe end; the run may stop waiting for
// it (a grandchild can hold the pipe open long after the program itself ended).
struct Drained {
  std::mutex mu;
  std::condition_variable cv;
  std::string kept;
  bool done = false;
};

// Reads to the end, keeping at most `cap` bytes; past the cap it reads on and discards, so the
// program never stalls on a full pipe.
void drain_into(int fd, size_t cap, Drained& d) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;  // the end, or any failure (an interrupted read included): what was kept stays
    std::lock_guard lock(d.mu);
    size_t room = cap - d.kept.size();
    d.kept.append(buf, std::min(room, static_cast<size_t>(n)));
  }
  ::close(fd);
  {
    std::lock_guard lock(d.mu);
    d.done = true;
  }
  d.cv.notify_all();
}

std::shared_ptr<Drained> start_drain(proc::Fd& fd, size_t cap) {
  auto d = std::make_shared<Drained>();
  int raw = fd.release();
  // Read on a thread of its own: a grandchild may hold the pipe open long after the run.
  if (!rt::spawn_hanging(programs_output, "reading a program's output", [d, raw, cap] { drain_into(raw, cap, *d); })) {
    ::close(raw);
    throw std::system_error(EAGAIN, std::generic_category(), "too many earlier programs' output still read");
  }
  return d;
}

// What the thread kept by `deadline`.
std::string kept_by(Drained& d, Clock::time_point deadline) {
  std::unique_lock lock(d.mu);
  d.cv.wait_until(lock, deadline, [&] { return d.done; });
  return d.kept;
}

std::string system_text(const Error& e) {
  auto causes = e.causes();
  return causes.empty() ? e.message() : causes.back();
}

}  // namespace

RunResult run_program(const std::string& program, const std::vector<std::string>& args, uint64_t limit_s) {
  return run_program_for(program, args, std::chrono::seconds(limit_s), limit_s);
}

RunResult run_program_for(const std::string& program, const std::vector<std::string>& args,
                          std::chrono::milliseconds limit, uint64_t limit_s) {
  RunResult r;
  if (program.empty() || program.front() != '/') {
    r.error = fmt::format("not an absolute program path: {}", program);
    return r;
  }
  proc::Command cmd(program, args);
  cmd.env.emplace_back("LC_ALL", "C");
  cmd.in = proc::Stdio::null();
  cmd.out = proc::Stdio::pipe();
  cmd.err = proc::Stdio::pipe();
  // Its own group, so the kill at the limit reaches what it started too.
  cmd.new_process_group = true;
  proc::Child child;
  try {
    child = proc::spawn(cmd);
  } catch (const Error& e) {
    r.error = fmt::format("could not start {}: {}", program, system_text(e));
    return r;
  }
  std::shared_ptr<Drained> out, err;
  try {
    out = start_drain(child.stdout_pipe(), kStdoutCap);
    err = start_drain(child.stderr_pipe(), kStderrCap);
  } catch (const std::system_error& e) {
    child.kill(SIGKILL);
    child.wait();
    r.error = fmt::format("could not start {}: {}", program, e.what());
    return r;
  }
  const auto deadline = Clock::now() + limit;
  std::optional<proc::Exit> exit;
  for (;;) {
    try {
      exit = child.try_wait();
    } catch (const Error& e) {
      r.error = fmt::format("{}: {}", program, system_text(e));
      return r;
    }
    if (exit) break;
    if (Clock::now() >= deadline) {
      child.kill(SIGKILL);
      try {
        child.wait();
      } catch (const Error&) {
        // Killed already; the time limit is the error this run reports.
      }
      r.error = fmt::format("{} took longer than {} s", program, limit_s);
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // sleep_for resumes after a signal
  }
  r.ok = true;
  r.output.exited = exit->code.has_value();
  r.output.code = exit->code ? static_cast<uint32_t>(*exit->code) : 0;
  r.output.stdout_text = zn::text::to_valid_utf8(kept_by(*out, deadline));
  r.output.stderr_text = zn::text::to_valid_utf8(kept_by(*err, deadline));
  return r;
}

}  // namespace zn::dispatch::agent
