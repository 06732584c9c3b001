#include "util/clipboard.hpp"

#include <unistd.h>

#include <cerrno>
#include <pthread.h>
#include <csignal>
#include <ctime>

#include "proc/process.hpp"
#include "rt/error.hpp"
#include "util/file.hpp"

namespace zn::util {

namespace {

// Writes with SIGPIPE held back on this thread, so a program that quits without reading gives EPIPE
// instead of ending the whole process; a SIGPIPE this raised is taken before the mask is restored.
bool write_holding_sigpipe(int fd, std::string_view text) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  bool ok = util::write_all(fd, text);
  if (!ok && errno == EPIPE) {
    timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

bool copy_with(proc::Command cmd, std::string_view text) {
  cmd.in = proc::Stdio::pipe();
  cmd.out = proc::Stdio::null();
  cmd.err = proc::Stdio::null();
  proc::Child child;
  try {
    child = proc::spawn(cmd);
  } catch (const Error&) {
    return false;  // not installed here
  }
  bool written = write_holding_sigpipe(child.stdin_pipe().get(), text);
  child.stdin_pipe().reset();
  return child.wait().success() && written;
}

}  // namespace

bool copy_to_clipboard(std::string_view text) {
  return copy_with({"pbcopy"}, text) || copy_with({"wl-copy"}, text) ||
         copy_with({"xclip", {"-selection", "clipboard"}}, text);
}

}  // namespace zn::util
