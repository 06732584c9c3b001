#pragma once
// The one client through which every role reaches the daemon: it finds or makes the connection, starts
// a missing daemon, matches replies to requests by id and passes pushed events on.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "ipc/protocol.hpp"
#include "rt/async_mutex.hpp"
#include "rt/channel.hpp"
#include "rt/error.hpp"
#include "util/thread_safety.hpp"

namespace zn::client {

// Waiters of the requests in flight on one connection, by request id.
struct Pending {
  util::Mutex mu;
  std::unordered_map<std::uint64_t, rt::Sender<ipc::Reply>> waiters GUARDED_BY(mu);
};
// The error text of the latest failure reply that matched no waiting request.
struct Said {
  util::Mutex mu;
  std::optional<std::string> text GUARDED_BY(mu);
};

// One connection to the daemon; cheap to copy.
struct DaemonConnection {
  rt::Sender<std::string> lines;
  std::shared_ptr<Pending> pending;
  std::shared_ptr<std::atomic<bool>> alive;
  std::shared_ptr<Said> said;
  // The daemon process behind it, 0 when the system could not tell.
  std::uint32_t daemon_pid = 0;
};

struct DaemonClient {
  DaemonClient(asio::any_io_executor ex, std::optional<rt::Sender<ipc::Event>> events, bool auto_start);

  asio::any_io_executor ex;
  rt::AsyncMutex connection_mu;
  std::optional<DaemonConnection> connection;  // under connection_mu
  util::Mutex registrations_mu;
  std::map<std::string, ipc::SessionReg> registrations GUARDED_BY(registrations_mu);
  std::optional<rt::Sender<ipc::Event>> events;
  std::atomic<std::uint64_t> next_id{1};
  bool auto_start;
  // While a step runs (whole_step), the connection it began on: its requests go there or fail as
  // closed, never to the next daemon midway. A client that runs steps serves one task (a command).
  util::Mutex step_mu;
  std::optional<DaemonConnection> step GUARDED_BY(step_mu);
};

using ClientPtr = std::shared_ptr<DaemonClient>;

// A client on the process's runtime; it does no input or output until the first request.
ClientPtr new_client(std::optional<rt::Sender<ipc::Event>> events, bool auto_start);
ClientPtr new_client(asio::any_io_executor ex, std::optional<rt::Sender<ipc::Event>> events, bool auto_start);

// A connection that was live when handed out: connects, starts the daemon when allowed, and re-sends
// the saved registrations on a new connection.
asio::awaitable<DaemonConnection> connection(ClientPtr client);

// Runs `body`, whose requests all go to one daemon, and runs it whole again on the next daemon when that
// one's connection is lost midway (a restart): what the first daemon was told but never answered is
// told again, so each of body's requests must be harmless to repeat after a prefix of them (a send
// carries its send_id). Other errors end it at once.
asio::awaitable<void> whole_step(ClientPtr client, std::function<asio::awaitable<void>()> body);

// Whether an error is the loss of a daemon's connection (kClosedCode or kUnsentCode).
bool connection_lost(const Error& e);

// Returns once the daemon behind `conn` has let go of its lock, or after about 10 s: the next try then
// meets the next daemon (or starts it), not the one that is ending.
asio::awaitable<void> wait_for_next_daemon(const DaemonConnection& conn);

// Sends one request and waits for its reply within the op's time limit; the reply's result (null when
// it has none), or its error text.
asio::awaitable<ipc::Value> request(DaemonClient& client, DaemonConnection conn, ipc::Request request);

// The same with an explicit time limit (tests).
asio::awaitable<ipc::Value> request_within(DaemonClient& client, DaemonConnection conn, ipc::Request request,
                                           std::chrono::milliseconds limit);

// A reply's result (null when it has none), or an Error with its error text.
ipc::Value take_result(ipc::Reply reply);

// Handles one line from the daemon: a reply goes to its waiter, an event to `events`.
void handle_line(Pending& pending, Said& said, std::string_view line, const rt::Sender<ipc::Event>* events);

// The op's time limit in seconds.
unsigned op_timeout_secs(const ipc::Request& request);

// The process id of the daemon that holds daemon.lock of the state folder, or none. Never blocks.
std::optional<std::uint32_t> daemon_running();

Error start_failed();
// A daemon holds daemon.lock (process `pid`) but its socket is gone or does not answer: says so, names
// the process and how to end it.
Error daemon_not_answering(std::uint32_t pid);
// The connection ended before the request's answer; its code word is kClosedCode, or kUnsentCode when
// the request was never written.
Error connection_closed();
inline constexpr std::string_view kClosedCode = "connection_closed";
inline constexpr std::string_view kUnsentCode = "connection_closed_unsent";

}  // namespace zn::client
