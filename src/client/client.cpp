#include "client/client.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <concepts>
#include <cstdio>
#include <new>

#include "client/start.hpp"
#include "ipc/lines.hpp"
#include "ipc/socket.hpp"
#include "os/os.hpp"
#include "render/program.hpp"
#include "rt/hanging.hpp"
#include "rt/notify.hpp"
#include "rt/runtime.hpp"
#include "rt/task_set.hpp"
#include "util/login_service.hpp"
#include "util/paths.hpp"
#include "rt/spawn.hpp"

namespace zn::client {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A daemon this process started is reaped by a thread that waits as long as the daemon runs.
constinit rt::HangingKind reapers{"reaping started daemons", 16};

constexpr std::string_view kFolderOff = "Your user turned zephanor-network off for this folder";

// Daemons one connect may start: a second when the first gave way to a daemon that then ended.
constexpr int kMaxStarts = 2;
// How long a daemon this client started may take to say it listens.
constexpr auto kStartSaysLimit = 60s;
// How long a client waits for a daemon it did not start (or that gave way) to answer.
constexpr auto kOthersStartLimit = 5s;
// How long a client waits for an ending daemon to let go of its lock.
constexpr auto kEndingLimit = 10s;

template <typename T, typename... Of>
concept OneOf = (std::same_as<T, Of> || ...);

// The time limit of each op, by request type; every type is named, so an op added without its limit
// does not compile.
namespace limits {
using namespace ipc::req;
unsigned secs(const OneOf<Inbox, Ask> auto&) { return 660; }
unsigned secs(const OneOf<CreateTeam, Join, AutoJoin, Proof, Invite, Link, Remove, Leave, SetRelay> auto&) {
  return 600;
}
unsigned secs(const OneOf<Register, SetStatus, Wiring, PruneStale, Who, Send, Unread, StopWaiting, Delivered,
                          PushFailed, Hook, Attach, Team, Held, Settle, Shutdown, Hello> auto&) {
  return 120;
}
}  // namespace limits

asio::awaitable<void> reconnect(std::weak_ptr<DaemonClient> weak);

asio::awaitable<void> read_replies(ipc::Socket sock, std::shared_ptr<Pending> pending, std::shared_ptr<Said> said,
                                   std::shared_ptr<std::atomic<bool>> alive,
                                   std::optional<rt::Sender<ipc::Event>> events, std::weak_ptr<DaemonClient> weak) {
  ipc::LineReader in(sock, ipc::kMaxReplyLine);
  try {
    while (auto line = co_await in.next()) handle_line(*pending, *said, *line, events ? &*events : nullptr);
  } catch (const Error&) {
    // A reply line over the limit: the connection is given up like one that ended.
  } catch (const std::bad_alloc&) {
    // No room for the line while it grew toward the limit: the same.
  }
  alive->store(false);
  std::unordered_map<std::uint64_t, rt::Sender<ipc::Reply>> dropped;
  {
    util::MutexLock lock(pending->mu);
    dropped.swap(pending->waiters);
  }
  dropped.clear();  // each waiter wakes with the closed outcome
  if (events) {
    auto ex = co_await asio::this_coro::executor;
    rt::spawn_detached(ex, "client reconnect", reconnect(weak));
  }
}

// The guard of starting a daemon, or none while another client of this state folder holds it. A file
// that cannot be opened guards nothing and stops no start: the daemon's own lock still keeps one daemon.
std::optional<proc::Fd> take_start_guard() {
  util::ensure_state_dir();
  const fs::path path = util::state_dir() / "daemon.start";
  proc::Fd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  return fd;
}

asio::awaitable<ipc::Socket> try_connect(bool* ok) {
  auto s = co_await ipc::try_connect();
  *ok = s.has_value();
  if (s) co_return std::move(*s);
  co_return ipc::Socket(co_await asio::this_coro::executor);
}

// Waits until the daemon this client started says on its pipe that it listens, or ends without saying so
// (gave way to another, or failed), then closes the pipe. A daemon that says nothing for a minute is
// given up here; the client then waits on as for a daemon started elsewhere.
asio::awaitable<void> until_listening(proc::Child& child) {
  auto strand = rt::new_strand(co_await asio::this_coro::executor);
  auto pipe = std::make_shared<asio::posix::stream_descriptor>(strand, child.stdout_pipe().release());
  co_await asio::co_spawn(strand, readable_within(pipe, kStartSaysLimit), asio::use_awaitable);
}

// Connects, starting the daemon when allowed; the daemon started here tells when it listens, others are
// waited for up to kOthersStartLimit, looking again at each change of the state folder, and for as long
// as another client is still starting one (up to kStartSaysLimit more). A daemon that is
// ending (a restart) holds its lock a moment after its socket is gone: the loop looks at the lock again
// on every change and starts a daemon once it is free, so a client arriving in that moment does not give
// up on a lock that is about to be released.
asio::awaitable<ipc::Socket> connect_or_start(DaemonClient& client) {
  bool ok = false;
  auto sock = co_await try_connect(&ok);
  if (ok) co_return sock;
  if (!client.auto_start) throw Error("the network daemon isn't running");

  std::optional<proc::Child> child;
  bool asked_service = false;  // the login service was asked: it starts the daemon, once
  int starts = 0;
  // Held while this client starts daemons: the clients arriving meanwhile wait for its daemon instead
  // of each starting one that would only give way.
  std::optional<proc::Fd> starting;
  auto start_when_free = [&] {
    if (child || asked_service || starts >= kMaxStarts || daemon_running()) return;
    if (!starting && !(starting = take_start_guard())) return;
    ++starts;
    child = start_daemon();
    asked_service = !child;
  };
  start_when_free();

  StateChanges changes(co_await asio::this_coro::executor);
  const auto first_give_up = std::chrono::steady_clock::now() + kOthersStartLimit;
  auto give_up = first_give_up;
  for (;;) {
    if (std::chrono::steady_clock::now() >= give_up) {
      // While another client holds the start guard its daemon is on its way, however slow the machine,
      // and that client's own limit bounds the start (a guard held longer, by a stopped client, is not
      // waited for). A guard found free is taken: no one starts a daemon, so this client may.
      if (starting || give_up >= first_give_up + kStartSaysLimit) break;
      starting = take_start_guard();
      if (starting) {
        start_when_free();
        if (!child) break;
      }
      give_up = std::chrono::steady_clock::now() + kOthersStartLimit;
      continue;
    }
    if (child && child->stdout_pipe()) {
      co_await until_listening(*child);
      give_up = std::chrono::steady_clock::now() + kOthersStartLimit;
    } else {
      co_await changes.next(give_up);
    }
    sock = co_await try_connect(&ok);
    if (ok) break;
    if (child && !child->reaped()) {
      std::optional<proc::Exit> exited;
      try {
        exited = child->try_wait();
      } catch (...) {
        // A child whose state cannot be read counts as still starting; the time limit ends the wait.
      }
      if (exited) {
        child.reset();
        // Status 0 is a daemon that gave way to another (one that may be ending): wait on; any other
        // status is a start that failed.
        if (!exited->success() && !daemon_running()) throw start_failed();
      }
    }
    start_when_free();
  }
  // Reaped on a thread of its own: the daemon it started may run for days. Refused (and logged) at the
  // cap, the child is left for this process's end.
  if (child && !child->reaped())
    rt::spawn_hanging(reapers, "reaping a started daemon",
                      [started = std::make_shared<proc::Child>(std::move(*child))] { wait_for_child(std::move(*started)); });
  if (!ok) {
    if (auto pid = daemon_running()) throw daemon_not_answering(*pid);
    throw start_failed();
  }
  co_return sock;
}

asio::awaitable<void> reconnect(std::weak_ptr<DaemonClient> weak) {
  auto delay = 1s;
  for (;;) {
    co_await rt::sleep_for(delay);
    auto client = weak.lock();
    if (!client) co_return;
    try {
      co_await connection(client);
      co_return;
    } catch (const Error& e) {
      std::string line = "zephanor-network: reconnecting to daemon: " + e.short_form() + "\n";
      std::fputs(line.c_str(), stderr);
    } catch (const std::exception& e) {
      std::string line = std::string("zephanor-network: reconnecting to daemon: ") + e.what() + "\n";
      std::fputs(line.c_str(), stderr);
    }
    delay = std::min<std::chrono::seconds>(delay * 2, 30s);
  }
}

}  // namespace

DaemonClient::DaemonClient(asio::any_io_executor ex_, std::optional<rt::Sender<ipc::Event>> events_, bool auto_start_)
    : ex(std::move(ex_)), connection_mu(ex), events(std::move(events_)), auto_start(auto_start_) {}

ClientPtr new_client(std::optional<rt::Sender<ipc::Event>> events, bool auto_start) {
  return new_client(rt::Runtime::current().executor(), std::move(events), auto_start);
}

ClientPtr new_client(asio::any_io_executor ex, std::optional<rt::Sender<ipc::Event>> events, bool auto_start) {
  return std::make_shared<DaemonClient>(std::move(ex), std::move(events), auto_start);
}

Error start_failed() {
  const auto log = util::state_dir() / "daemon.log";
  struct stat st{};
  if (::stat(log.c_str(), &st) == 0) return Error("could not start the network daemon; see " + log.string());
  // A daemon started by this client or by the login service writes that log, so nothing started one.
  if (util::login_service_installed())
    return Error("could not start the network daemon: the login service did not start it");
  return Error("could not start the network daemon");
}

Error daemon_not_answering(std::uint32_t pid) {
  const fs::path lock = util::state_dir() / "daemon.lock";
  const fs::path sock = util::socket_path();
  struct stat st{};
  const std::string what = ::lstat(sock.c_str(), &st) == 0 ? "does not answer on its socket " + sock.string()
                                                            : "has no socket: " + sock.string() + " is gone";
  return Error("the network daemon (process " + std::to_string(pid) + ", holding " + lock.string() + ") " + what +
               "; `" + render::program_command().text() + " stop` ends it and the next command starts a new one");
}

Error connection_closed() { return Error("network daemon connection closed", std::string(kClosedCode)); }

unsigned op_timeout_secs(const ipc::Request& request) {
  return std::visit([](const auto& r) { return limits::secs(r); }, request);
}

asio::awaitable<DaemonConnection> connection(ClientPtr client) {
  auto guard = co_await client->connection_mu.lock();
  if (client->connection && client->connection->alive->load()) co_return *client->connection;

  {
    std::optional<DaemonConnection> step;
    {
      util::MutexLock lock(client->step_mu);
      step = client->step;
    }
    // A step goes on only with the daemon it began with.
    if (step) {
      if (!step->alive->load()) throw connection_closed();
      co_return *step;
    }
  }

  auto sock = co_await connect_or_start(*client);
  pid_t daemon_pid = 0;
  if (!os::peer_pid(sock.native_handle(), &daemon_pid)) daemon_pid = 0;
  auto [reader, writer] = ipc::split(std::move(sock));
  auto [tx, rx] = rt::channel<std::string>(client->ex);
  DaemonConnection conn{tx, std::make_shared<Pending>(), std::make_shared<std::atomic<bool>>(true),
                        std::make_shared<Said>(), static_cast<std::uint32_t>(daemon_pid > 0 ? daemon_pid : 0)};
  // Both end with the connection if the saved registrations cannot be made again on it.
  auto writing =
      rt::AbortHandle::spawn(client->ex, "request writer", ipc::write_lines(std::move(writer), std::move(rx)));
  auto reading = rt::AbortHandle::spawn(client->ex, "reply reader",
                                        read_replies(std::move(reader), conn.pending, conn.said, conn.alive,
                                                     client->events, std::weak_ptr<DaemonClient>(client)));

  std::vector<ipc::SessionReg> saved;
  {
    util::MutexLock lock(client->registrations_mu);
    for (const auto& [key, reg] : client->registrations) saved.push_back(reg);
  }
  for (auto& reg : saved) {
    try {
      co_await request(*client, conn, ipc::req::Register{reg});
    } catch (const Error& e) {
      if (e.short_form() != kFolderOff) throw;
      util::MutexLock lock(client->registrations_mu);
      client->registrations.erase(reg.key);
    }
  }
  writing.release();
  reading.release();
  client->connection = conn;
  co_return conn;
}

bool connection_lost(const Error& e) { return e.code() == kClosedCode || e.code() == kUnsentCode; }

asio::awaitable<void> wait_for_next_daemon(const DaemonConnection& conn) {
  if (conn.daemon_pid == 0) co_return;
  // An ending daemon closes its team network before it lets go of its lock; a stop waits as long.
  StateChanges changes(co_await asio::this_coro::executor);
  const auto give_up = std::chrono::steady_clock::now() + kEndingLimit;
  while (daemon_running() == conn.daemon_pid && std::chrono::steady_clock::now() < give_up)
    co_await changes.next(give_up);
}

asio::awaitable<void> whole_step(ClientPtr client, std::function<asio::awaitable<void>()> body) {
  constexpr int kTries = 5;
  for (int tried = 1;; ++tried) {
    const DaemonConnection conn = co_await connection(client);
    {
      util::MutexLock lock(client->step_mu);
      client->step = conn;
    }
    std::exception_ptr failed;
    try {
      co_await body();
    } catch (...) {
      failed = std::current_exception();
    }
    {
      util::MutexLock lock(client->step_mu);
      client->step.reset();
    }
    if (!failed) co_return;
    bool again = false;
    try {
      std::rethrow_exception(failed);
    } catch (const Error& e) {
      again = connection_lost(e) && tried < kTries;
    } catch (...) {
    }
    if (!again) std::rethrow_exception(failed);
    co_await wait_for_next_daemon(conn);
  }
}

asio::awaitable<ipc::Value> request(DaemonClient& client, DaemonConnection conn, ipc::Request req) {
  const std::chrono::seconds limit(op_timeout_secs(req));
  co_return co_await request_within(client, std::move(conn), std::move(req), limit);
}

asio::awaitable<ipc::Value> request_within(DaemonClient& client, DaemonConnection conn, ipc::Request req,
                                           std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  const std::uint64_t id = client.next_id.fetch_add(1);
  auto [tx, rx] = rt::channel<ipc::Reply>(co_await asio::this_coro::executor);
  {
    util::MutexLock lock(conn.pending->mu);
    conn.pending->waiters.insert_or_assign(id, std::move(tx));
  }
  auto drop_waiter = [&] {
    rt::Sender<ipc::Reply> gone;  // ends outside the lock
    util::MutexLock lock(conn.pending->mu);
    if (auto it = conn.pending->waiters.find(id); it != conn.pending->waiters.end()) {
      gone = std::move(it->second);
      conn.pending->waiters.erase(it);
    }
  };
  std::string line;
  try {
    line = ipc::write_request(id, req);
  } catch (...) {
    drop_waiter();
    throw;
  }
  if (!conn.lines.send(std::move(line))) {
    drop_waiter();
    // Never written: the daemon cannot have seen it.
    throw Error(connection_closed().short_form(), std::string(kUnsentCode));
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto got = co_await (rx.recv() || timer.async_wait(asio::use_awaitable));
  std::optional<ipc::Reply> reply;
  if (got.index() == 0) {
    auto r = std::get<0>(std::move(got));
    if (!r) throw connection_closed();
    reply = std::move(*r);
  } else if (auto r = rx.try_recv()) {  // a reply that is there wins over the clock
    reply = std::move(*r);
  }
  if (!reply) {
    drop_waiter();
    std::optional<std::string> said;
    {
      util::MutexLock lock(conn.said->mu);
      said.swap(conn.said->text);
    }
    throw Error("no answer from the network daemon in " + std::to_string(secs) + "s" +
                (said ? " (it said: " + *said + ")" : "") + "; is it an older version?");
  }
  co_return take_result(std::move(*reply));
}

ipc::Value take_result(ipc::Reply reply) {
  if (reply.ok) return reply.result ? std::move(*reply.result) : ipc::Value(nullptr);
  throw Error(reply.error ? *reply.error : "unknown error", reply.code.value_or(""));
}

void handle_line(Pending& pending, Said& said, std::string_view line, const rt::Sender<ipc::Event>* events) {
  auto read = ipc::read_daemon_line(line);
  if (auto* ev = std::get_if<ipc::Deliver>(&read)) {
    if (events) events->send(std::move(*ev));
    return;
  }
  auto* reply = std::get_if<ipc::Reply>(&read);
  if (!reply) return;
  rt::Sender<ipc::Reply> waiter;
  {
    util::MutexLock lock(pending.mu);
    if (auto it = pending.waiters.find(reply->id); it != pending.waiters.end()) {
      waiter = std::move(it->second);
      pending.waiters.erase(it);
    }
  }
  // Sent with the lock released: the waiting request may resume right here and lock it again.
  if (waiter) {
    waiter.send(std::move(*reply));
    return;
  }
  if (reply->ok) return;
  util::MutexLock lock2(said.mu);
  said.text = reply->error.value_or("");
}

std::optional<std::uint32_t> daemon_running() {
  const fs::path path = util::state_dir() / "daemon.lock";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return std::nullopt;
  }
  ::close(fd);
  fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > 64) break;
  }
  ::close(fd);
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && is_space(text.back())) text.pop_back();
  std::size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  text.erase(0, i);
  if (!text.empty() && text[0] == '+') text.erase(0, 1);
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > 0xffffffffull) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

}  // namespace zn::client
