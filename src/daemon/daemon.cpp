#include "daemon/daemon.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "daemon/net_host.hpp"
#include "daemon/new_state.hpp"
#include "daemon/state/log.hpp"
#include "companion/update_task.hpp"
#include "migrate/old_install.hpp"
#include "daemon/server.hpp"
#include "mail/deliver.hpp"
#include "companion/sorvel.hpp"
#include "teamops/snapshot.hpp"
#include "companion/tray_supervisor.hpp"
#include "teamops/network.hpp"
#include "net/endpoint.hpp"
#include "net/machine_key.hpp"
#include "os/memory.hpp"
#include "os/os.hpp"
#include "peer/loops.hpp"
#include "quic/net_libraries.hpp"
#include "relays/relay_list.hpp"
#include "store/store.hpp"
#include "rt/error.hpp"
#include "rt/notify.hpp"
#include "rt/runtime.hpp"
#include "rt/spawn.hpp"
#include "crypto/encoding.hpp"
#include "util/atomic_file.hpp"
#include "util/env.hpp"
#include "util/lock.hpp"
#include "util/paths.hpp"
#include "util/random.hpp"

namespace zn::daemon {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A client that started this daemon reads its standard output, a pipe, until this line or its end
// (client::start_daemon): the socket answers from now on. Standard output then joins the log.
void tell_starter_listening() {
  if (!util::env_var("READY_PIPE")) return;
  struct stat st;
  if (::fstat(STDOUT_FILENO, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  static constexpr char kLine[] = "listening\n";
  while (::write(STDOUT_FILENO, kLine, sizeof kLine - 1) < 0 && errno == EINTR) {
  }
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
}

// Accept failures that leave the listening socket usable: wait a moment and go on.
bool transient_accept_error(int err) {
  switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
      return true;
    default:
      return false;
  }
}

// The connection's peer must be this user; the socket's folder and mode already keep others out.
bool peer_is_us(int fd, uid_t* peer) {
  if (!os::peer_uid(fd, peer)) return false;
  return *peer == ::geteuid();
}

// Each connection lives on one thread of its own loop: a request's read, work and reply follow each
// other on that thread without handing the socket's events to another worker.
class ConnectionThreads {
 public:
  explicit ConnectionThreads(unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      auto io = std::make_unique<asio::io_context>(1);
      guards_.push_back(asio::make_work_guard(*io));
      threads_.emplace_back([ctx = io.get()] { rt::run_handlers(*ctx); });
      ios_.push_back(std::move(io));
    }
  }
  asio::any_io_executor next() { return ios_[next_++ % ios_.size()]->get_executor(); }

 private:
  std::vector<std::unique_ptr<asio::io_context>> ios_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::size_t next_ = 0;
};

ConnectionThreads& connection_threads() {
  static auto* threads = new ConnectionThreads(std::max<unsigned>(1, rt::Runtime::current().workers()));
  return *threads;
}

using Acceptor = asio::local::stream_protocol::acceptor;

// Hands one accepted connection to a loop thread of its own.
void serve_accepted(int fd, const SharedPtr& shared) {
  uid_t peer = 0;
  if (!peer_is_us(fd, &peer)) {
    log("refused a connection from uid " + std::to_string(peer));
    ::close(fd);
    return;
  }
  asio::any_io_executor home = connection_threads().next();
  ipc::Socket sock(home);
  asio::error_code ec;
  sock.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    throw Error(ec.message());
  }
  rt::spawn_detached(home, "serve_connection", serve_connection(std::move(sock), shared));
}

// The file a socket was bound as; another file at its path (or none) means the name is no longer ours.
// A file made after ours was removed may get its inode number: its creation time tells them apart.
struct SocketName {
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t type = 0;
  timespec changed{};
  bool operator==(const SocketName& o) const {
    return dev == o.dev && ino == o.ino && type == o.type && changed.tv_sec == o.changed.tv_sec &&
           changed.tv_nsec == o.changed.tv_nsec;
  }
};

std::optional<SocketName> socket_name(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return SocketName{st.st_dev, st.st_ino, static_cast<mode_t>(st.st_mode & S_IFMT), os::status_changed(st)};
}

// The listening socket and the name it answers by. A clean-up script or a mistaken `rm` that removes
// that name (or puts another file there) would leave every client unable to reach a daemon that still
// holds the lock: checked every tick, and bound again when lost. Lives on the accepting thread only.
struct Listener {
  Acceptor acceptor;
  std::optional<SocketName> name;
  std::string lost;  // why the name must be bound again; empty while it is ours
};

constexpr auto kSocketTick = 2s;

// What became of the socket's name, or empty while it is still this daemon's socket.
std::string name_lost(const Listener& l) {
  const fs::path path = util::socket_path();
  const auto now = socket_name(path);
  if (!now) return "was removed";
  if (!l.name || !(*now == *l.name)) return "is no longer this daemon's socket";
  return {};
}

asio::awaitable<void> watch_socket_name(std::weak_ptr<Listener> weak) {
  for (;;) {
    co_await rt::sleep_for(kSocketTick);
    auto l = weak.lock();
    if (!l) co_return;
    if (!l->lost.empty()) continue;
    l->lost = name_lost(*l);
    if (!l->lost.empty()) l->acceptor.cancel();  // the accept loop wakes and binds again
  }
}

// Binds the socket's name again; the connections already waiting on the old socket are still served.
void bind_again(Listener& l, const SharedPtr& shared, const asio::any_io_executor& accepting) {
  const fs::path path = util::socket_path();
  std::optional<Acceptor> fresh;
  try {
    fresh.emplace(ipc::bind(accepting));
  } catch (...) {
    log("the socket " + path.string() + " " + l.lost + "; binding it again failed (tried again in " +
        std::to_string(kSocketTick.count()) + " s): " + Error::from_current_exception().short_form());
    l.lost.clear();
    return;
  }
  log("the socket " + path.string() + " " + l.lost + "; listening there again");
  for (int fd; (fd = os::accept_connection(l.acceptor.native_handle(), true)) >= 0;) serve_accepted(fd, shared);
  asio::error_code ignored;
  l.acceptor.close(ignored);
  l.acceptor = std::move(*fresh);
  l.name = socket_name(path);
  l.lost.clear();
}

asio::awaitable<void> accept_loop(std::shared_ptr<Listener> l, SharedPtr shared) {
  const asio::any_io_executor accepting = co_await asio::this_coro::executor;
  rt::spawn_detached(accepting, "watch_socket_name", watch_socket_name(l));
  for (;;) {
    if (!l->lost.empty()) bind_again(*l, shared, accepting);
    int fd = os::accept_connection(l->acceptor.native_handle(), true);
    if (fd < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        asio::error_code ec;
        co_await l->acceptor.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec && ec != asio::error::operation_aborted) throw Error(ec.message());
        continue;
      }
      if (transient_accept_error(err)) {
        log("accepting a connection: " + errno_text(err) + "; trying again");
        co_await rt::sleep_for(100ms);
        continue;
      }
      throw Error::from_errno(err);
    }
    serve_accepted(fd, shared);
  }
}

void open_store(Shared& s) {
  s.store = store::open(net::load_machine_key(), [](const std::string& line) { log(line); });
  s.person = s.store->person;
  s.machine = s.store->machine;
  s.started_at = s.store->started_at;
}

asio::awaitable<ipc::Key> write_key_on_pool(fs::path dir) {
  co_return co_await rt::spawn_blocking([dir] { return write_ipc_key(dir); });
}

asio::awaitable<void> open_store_here(SharedPtr shared) {
  open_store(*shared);
  co_return;
}

// What a burst of work touched once (the start, the network's first connections, code that only a
// request runs) would otherwise stay resident while the daemon idles: released once after each burst,
// when no request has begun or ended for a whole tick.
asio::awaitable<void> release_pages_when_quiet(std::weak_ptr<Shared> weak) {
  constexpr auto kTick = 5s;
  std::uint64_t last = 0, released = 0;
  bool pending = true;  // the start is a burst
  for (;;) {
    co_await rt::sleep_for(kTick);
    if (weak.expired()) co_return;
    const std::uint64_t now = request_activity().load(std::memory_order_relaxed);
    if (now != released) pending = true;
    if (now == last && pending) {
      co_await rt::spawn_blocking([] { os::release_idle_pages(); });
      released = now;
      pending = false;
    }
    last = now;
  }
}

// Every connection holds two descriptors: a soft limit below the hard one would turn clients away.
void raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) log("raising the limit of open files: " + errno_text(errno));
}

asio::awaitable<void> run_on_workers(bool service) {
  auto ex = co_await asio::this_coro::executor;
  raise_descriptor_limit();
  // The state folder, made when missing.
  util::ensure_state_dir();
  const fs::path dir = util::state_dir();

  // One daemon per user: the lock file is held for the process's life.
  const fs::path lock_path = dir / "daemon.lock";
  std::error_code probe;
  const bool lock_was_there = fs::exists(fs::symlink_status(lock_path, probe));
  auto lock = co_await rt::spawn_blocking([&] { return util::lock_file(lock_path, service); });
  if (!lock) {
    log("another daemon is already running");
    co_return;
  }
  // Only the daemon that holds the lock sets its log aside, before the first line of this run (two
  // file-status calls, then a rename once per MiB).
  set_full_log_aside();
  rt::spawn_detached(rt::new_strand(ex), "keep_log_small", keep_log_small());

  // What the first requests of a fresh daemon would otherwise wait for, done on the blocking pool while
  // it starts: the network libraries loaded with the first-use work of a dial's TLS session. The team
  // network starts right after the socket; without a team, the first endpoint comes with a request (a
  // join, `init` with a relay).
  asio::post(rt::Runtime::current().blocking(), [] {
    try {
      quic::warm_up_dialing();
    } catch (...) {
      log("not readied for the first requests: " + Error::from_current_exception().short_form());
    }
  });

  // The IPC key, the store and the socket. The key file's sync to disk is slow on some disks, and opening the store does not depend on
  // it: the key is written on the blocking pool while the store opens here. The socket is bound only
  // once the key file is in place, so a client that can connect always reads the key of this daemon.
  auto shared = new_state();
  auto [order, key_error, key, store_error] =
      co_await asio::experimental::make_parallel_group(
          [&](auto token) { return asio::co_spawn(ex, write_key_on_pool(dir), token); },
          [&](auto token) { return asio::co_spawn(ex, open_store_here(shared), token); })
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  // A start that is refused leaves nothing of its own behind: its socket names and, when this start
  // made it, the lock file (removed while still locked, so no other start holds that file).
  auto refuse = [&](std::exception_ptr error) {
    if (!lock_was_there) ::unlink(lock_path.c_str());
    std::rethrow_exception(error);
  };
  if (key_error) refuse(key_error);
  ipc::set_ipc_key(key);
  // The listening socket belongs to one connection loop: a client's connect wakes that one thread,
  // which accepts and hands the connection on, with no worker of the shared pool in between.
  const asio::any_io_executor accepting = connection_threads().next();
  std::optional<asio::local::stream_protocol::acceptor> bound;
  try {
    bound.emplace(ipc::bind(accepting));
  } catch (...) {
    refuse(std::current_exception());
  }
  if (store_error) {
    bound->close();
    ipc::unbind();
    refuse(store_error);
  }
  auto listener = std::make_shared<Listener>(Listener{std::move(*bound), socket_name(util::socket_path()), {}});

  log("listening on " + util::socket_path().string() + " as " + shared->person + "@" + shared->machine);
  tell_starter_listening();
  // A test setting that lengthens the network's waits is never in force unseen.
  if (const auto least = net::test_limits())
    log("ZEPHANOR_NETWORK_TEST_LIMITS is set: the network's time limits are at least " +
        std::to_string(least->count()) + " s");
  if (const auto after = net::test_step_aside()) {
    shared->mail.step_aside = *after;
    log("ZEPHANOR_NETWORK_TEST_STEP_ASIDE is set: mail turned away for " + std::to_string(after->count()) +
        " s steps aside");
  }

  // The team network, with a team; without one the daemon serves its own machine only.
  if (teamops::team_snapshot(*shared)) {
    try {
      co_await teamops::start_team_network_locked(shared);
    } catch (...) {
      log("network not started: " + Error::from_current_exception().short_form());
    }
  }

  // Background tasks: the menu-bar icon's keeper and the companion tasks when switched on, the move
  // from the old install and the relay list refresh always, self-update when switched on.
  // Each on a strand of its own: this task's strand stays in the accept loop below.
  if (companion::should_supervise_tray(shared->store->config.tray, service))
    rt::spawn_detached(rt::new_strand(ex), "tray_supervisor", companion::tray_supervisor());
  companion::start_tasks(shared);
  rt::spawn_detached(rt::new_strand(ex), "move_old_install",
                     migrate::move_old_install([](std::string_view line) { log(line); }));
  rt::spawn_detached(
      rt::new_strand(ex), "refresh_relay_list",
      relays::refresh_relay_list([weak = std::weak_ptr<Shared>(shared)]() -> std::optional<team::TeamState> {
        if (auto s = weak.lock()) return teamops::team_snapshot(*s);
        return std::nullopt;
      }));
  if (companion::should_run(shared->store->config.auto_update))
    rt::spawn_detached(rt::new_strand(ex), "run_update_task", companion::run_update_task(shared));
  rt::spawn_detached(rt::new_strand(ex), "release_pages_when_quiet", release_pages_when_quiet(shared));

  // Serves connections until the process ends.
  co_await asio::co_spawn(accepting, accept_loop(std::move(listener), shared), asio::use_awaitable);
}

}  // namespace

ipc::Key write_ipc_key(const fs::path& folder) {
  ipc::Key key{};
  util::random_bytes(key);
  // A new file of mode 0600 every time: the key is a secret, never written with an old file's mode.
  util::write_file_atomically(folder / "ipc.key", crypto::hex(key), 0600, util::OldFile::Replace);
  return key;
}

asio::awaitable<void> run(bool service) {
  // On a strand: the start awaits parallel groups (the key beside the store, the relay list within
  // its limit), which a bare pool would resume mid-start on another worker.
  co_await asio::co_spawn(rt::new_strand(rt::Runtime::current().executor()), run_on_workers(service),
                          asio::use_awaitable);
}

}  // namespace zn::daemon
