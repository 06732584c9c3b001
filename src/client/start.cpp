#include "client/start.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "rt/error.hpp"
#include "setup/service.hpp"
#include "util/env.hpp"
#include "util/paths.hpp"

namespace zn::client {

std::optional<proc::Child> start_daemon() {
  if (setup::login_service_installed() && !util::env_var("NO_SERVICE") && setup::kickstart_login_service())
    return std::nullopt;
  util::ensure_state_dir();
  const auto log_path = util::state_dir() / "daemon.log";
  // Never through a link: the daemon's output must not land in a file the link names.
  int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (log < 0) throw Error::from_errno(errno).context("opening " + log_path.string());
  proc::Fd log_fd(log);
  const auto exe = util::current_exe();
  proc::Command cmd(exe.string(), {"daemon"});
  cmd.in = proc::Stdio::null();
  // A line on this pipe says the daemon listens; it then points its standard output at the log.
  cmd.out = proc::Stdio::pipe();
  cmd.env.push_back({"ZEPHANOR_NETWORK_READY_PIPE", "1"});
  cmd.err = proc::Stdio::file(log_fd.get());
  cmd.new_process_group = true;
  return proc::spawn(cmd);
}

void wait_for_child(proc::Child child) {
  child.stdin_pipe().reset();
  try {
    child.wait();
  } catch (...) {
    // nothing more can be done for a child that cannot be waited for
  }
}

}  // namespace zn::client
