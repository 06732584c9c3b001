/*
 * Gets a daemon running and lets a client wait for it. start_daemon either hands the work to the
 * login service or spawns this executable, whose child wait_for_child later reaps. StateChanges
 * sleeps between a client's looks at the daemon, on a folder watch through readable_within, or on
 * a plain timer when there is no watch.
 */
#include "client/start.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>

#include "os/os.hpp"
#include "rt/error.hpp"
#include "rt/spawn.hpp"
#include "util/login_service.hpp"
#include "util/env.hpp"
#include "util/paths.hpp"

namespace zn::client {

std::optional<proc::Child> start_daemon() {
  // A kickstart that fails, or NO_SERVICE in the environment, falls through to spawning the daemon
  // here.
  if (util::login_service_installed() && !util::env_var("NO_SERVICE") && util::kickstart_login_service())
    return std::nullopt;
  // Must come before the open below, which creates the log but not its folder.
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
  // Ctrl-C in the terminal signals the foreground process group, so a daemon in its own group
  // outlives the client's interruption.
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

asio::awaitable<void> readable_within(std::shared_ptr<asio::posix::stream_descriptor> fd,
                                      std::chrono::steady_clock::duration limit) {
  asio::steady_timer timer(fd->get_executor(), limit);
  // The handler holds its own reference to the descriptor. A cancelled timer passes an error, so
  // it then leaves the descriptor alone.
  timer.async_wait([fd](const std::error_code& ec) {
    if (!ec) fd->cancel();
  });
  // as_tuple turns the cancellation into a value, so running out of time returns normally, just as
  // readiness does.
  co_await fd->async_wait(asio::posix::descriptor_base::wait_read,
                          asio::experimental::as_tuple(asio::use_awaitable));
  timer.cancel();
}

StateChanges::StateChanges(const asio::any_io_executor& ex) {
  std::vector<std::string> folders{util::state_dir().string()};
  const auto socket_folder = util::socket_path().parent_path().string();
  if (socket_folder != folders[0]) folders.push_back(socket_folder);
  const int fd = os::open_folder_watch(folders);
  if (fd >= 0) watch_ = std::make_shared<asio::posix::stream_descriptor>(rt::new_strand(ex), fd);
}

asio::awaitable<void> StateChanges::next(std::chrono::steady_clock::time_point until) {
  const auto now = std::chrono::steady_clock::now();
  // An `until` already past gives zero, not a negative wait.
  const auto left = std::max<std::chrono::steady_clock::duration>(until - now, {});
  if (!watch_) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::min<std::chrono::steady_clock::duration>(left, kPoll));
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    co_return;
  }
  // Runs on the watch's strand, whatever executor the caller has, so the timer's handler and the
  // wait never touch the descriptor at the same time.
  co_await asio::co_spawn(watch_->get_executor(),
                          readable_within(watch_, std::min<std::chrono::steady_clock::duration>(left, kRecheck)),
                          asio::use_awaitable);
  // Changes left unread would keep the descriptor readable and end the next wait at once.
  os::drain_changes(watch_->native_handle(), 64);
}

}  // namespace zn::client
