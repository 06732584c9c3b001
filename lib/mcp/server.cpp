/*
 * Serves one client over a pair of descriptors. The read loop cuts input into lines and handles
 * each in turn: most requests are answered on the spot, while tools requests become tasks listed
 * in a map by id, where a cancel notification or the shutdown can find them. Answers go through
 * one channel to a single writer task, so lines from concurrent tasks don't mix. run() starts the
 * writer before reading, and once input ends or output fails it lets the requests finish, then
 * closes the channel, then waits for the writer; another order would lose answers.
 */
#include "mcp/server.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <map>
#include <unistd.h>

#include "mcp/protocol.hpp"
#include "mcp/stdio.hpp"
#include "rt/channel.hpp"
#include "rt/error.hpp"
#include "rt/notify.hpp"
#include "rt/task_set.hpp"
#include "rt/spawn.hpp"
#include "rt/thread_safety.hpp"

namespace zn::mcp {

// ---- Connection ----

std::optional<Json> Connection::client_info() const {
  // The getters return copies made under the lock, as a later request may change the fields.
  rt::MutexLock lock(mu_);
  return client_info_;
}
std::optional<Json> Connection::client_capabilities() const {
  rt::MutexLock lock(mu_);
  return capabilities_;
}
std::optional<std::string> Connection::protocol_version() const {
  rt::MutexLock lock(mu_);
  return version_;
}
bool Connection::handshake_done() const {
  rt::MutexLock lock(mu_);
  return handshake_done_;
}

// Overwrites what earlier requests noted, unlike note_meta, which fills gaps. A clientInfo or
// capabilities that is missing or not an object leaves the old value in place.
void Connection::note_initialize(const Json& params, const std::string& version) {
  rt::MutexLock lock(mu_);
  if (params.is_object()) {
    if (auto i = params.find("clientInfo"); i != params.end() && i->is_object()) client_info_ = *i;
    if (auto c = params.find("capabilities"); c != params.end() && c->is_object()) capabilities_ = *c;
  }
  version_ = version;
}

// The first value noted stays. `meta` must be an object; on_request ensures this by calling here
// after meta_version has found a version in it.
void Connection::note_meta(const Json& meta, const std::string& version) {
  rt::MutexLock lock(mu_);
  if (!client_info_)
    if (auto i = meta.find(meta_key::client_info); i != meta.end() && i->is_object()) client_info_ = *i;
  if (!capabilities_)
    if (auto c = meta.find(meta_key::client_capabilities); c != meta.end() && c->is_object()) capabilities_ = *c;
  if (!version_) version_ = version;
}

bool Connection::complete_handshake() {
  rt::MutexLock lock(mu_);
  // The exchange returns the old flag, so one caller gets true even when several race, and the
  // rest get false.
  return !std::exchange(handshake_done_, true);
}

// ---- Handler defaults ----

void Handler::on_initialized(std::shared_ptr<Connection>) {}

void Handler::diagnostic(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::string_view rest = line;
  // A write may take just part of the line, so it goes on with what is left.
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;  // standard error gone: nowhere left to say it
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// ---- Server ----

struct Server::State : std::enable_shared_from_this<State> {
  State(asio::any_io_executor e, std::shared_ptr<Handler> h, ServerOptions o)
      : ex(std::move(e)), handler(std::move(h)), options(o), conn(std::make_shared<Connection>()) {}

  asio::any_io_executor ex;
  std::shared_ptr<Handler> handler;
  ServerOptions options;
  std::shared_ptr<Connection> conn;

  // Lines for the writer task; empty once the server has closed its output.
  rt::Mutex out_mu;
  std::optional<rt::Sender<std::string>> out GUARDED_BY(out_mu);
  // The writer sets these before it notifies writer_event, and waiters listen before they read
  // them, so no change is missed.
  std::atomic<bool> writer_done{false};
  std::atomic<bool> output_failed{false};
  rt::Notify writer_event;

  // Requests being served, by the compact text of their id.
  struct Running {
    std::shared_ptr<Cancellation> cancel;
    // Null from the moment the entry is made until spawn_tool_request stores the handle, so
    // wind_down checks it before aborting.
    std::shared_ptr<rt::AbortHandle> task;
  };
  rt::Mutex run_mu;
  std::map<std::string, Running> running GUARDED_BY(run_mu);
  std::atomic<int> answering{0};  // requests out of `running` whose answer is not queued yet
  rt::Notify running_event;

  // Queues a line without waiting for its write. Once wind_down has reset `out`, the line is
  // dropped.
  void send(std::string line) {
    std::optional<rt::Sender<std::string>> to;
    {
      rt::MutexLock lock(out_mu);
      to = out;
    }
    // Outside the lock: the writer may resume inside send() and, ending, lead to what takes the lock.
    if (to) to->send(std::move(line));
  }
  void answer(const Json& id, const Json& result) { send(result_line(id, result)); }
  void refuse(const Json& id, const RpcError& e) { send(error_line(id, e)); }

  void say(std::string_view text) {
    try {
      handler->diagnostic(text);
    } catch (...) {
      // The diagnostic channel is where errors go: a failing one leaves nowhere else to say it.
    }
  }

  // Holds its own reference to the state, so the state lives as long as this task. Queued lines
  // carry no line feed; it is added here.
  static asio::awaitable<void> writer(std::shared_ptr<State> s, rt::Receiver<std::string> rx,
                                      std::shared_ptr<FdStream> stream) {
    try {
      while (auto line = co_await rx.recv()) {
        line->push_back('\n');
        co_await stream->write_all(*line);
      }
    } catch (...) {
      s->output_failed = true;
      s->say(Error::from_current_exception().short_form());
    }
    rx.close();
    // The descriptor is borrowed: its stream goes before run() may end and the owner close it.
    stream.reset();
    // Set last, after the stream reference is dropped: run() takes this flag as the sign that the
    // writer no longer uses the descriptor.
    s->writer_done = true;
    s->writer_event.notify_all();
  }

  // Also completes when the writer ended without a failure. After a failed write it wakes when the
  // writer has wound up, as that is where writer_event is notified.
  asio::awaitable<void> wait_output_failed() {
    for (;;) {
      auto l = writer_event.listen(co_await asio::this_coro::executor);
      if (output_failed || writer_done) co_return;
      co_await l.wait();
    }
  }

  void complete_handshake() {
    // Several requests can get this far on one connection; the first goes on, so on_initialized
    // runs at most once. Its exception is reported and not passed on, so the request that led here
    // is still served.
    if (!conn->complete_handshake()) return;
    try {
      handler->on_initialized(conn);
    } catch (...) {
      say(Error::from_current_exception().context("starting after the handshake").short_form());
    }
  }

  static Json stamped(Json result, std::string_view version) {
    // Overwrites a resultType the handler may have set; results for older versions pass unchanged.
    if (version == stateless_version && result.is_object()) result["resultType"] = "complete";
    return result;
  }

  Json initialize_result(const std::string& version) {
    auto info = handler->server_info();
    Json r = Json::object();
    r["protocolVersion"] = version;
    r["capabilities"] = info.capabilities;
    r["serverInfo"] = info.server_info;
    if (info.instructions) r["instructions"] = *info.instructions;
    return r;
  }

  Json discover_result() {
    auto info = handler->server_info();
    Json r = Json::object();
    r["resultType"] = "complete";
    r["supportedVersions"] = Json::array();
    for (auto v : supported_versions) r["supportedVersions"].push_back(v);
    r["protocolVersion"] = info.protocol_version;
    r["capabilities"] = info.capabilities;
    r["serverInfo"] = info.server_info;
    if (info.instructions) r["instructions"] = *info.instructions;
    // Clients of the stateless version read the answer as a discovery result only with its cache
    // hints, and otherwise give up on the server: nothing here may be cached beyond this connection.
    r["ttlMs"] = 0;
    r["cacheScope"] = "private";
    // Some clients read the server's information from here instead.
    r["_meta"] = Json::object();
    r["_meta"][std::string(meta_key::server_info)] = info.server_info;
    return r;
  }

  // A tools request as a task of its own, cancellable by the client and abortable at shutdown.
  void spawn_tool_request(Request req, std::string version, Json meta) {
    // The compact text keeps id types apart: the integer 1 gives 1, the string "1" gives "1" with
    // its quotes. on_notification builds its key the same way, so the two must change together.
    std::string key = req.id.dump();
    auto cancel = std::make_shared<Cancellation>();
    {
      rt::MutexLock lock(run_mu);
      if (running.count(key)) {
        refuse(req.id, RpcError(code::invalid_request, "Invalid Request: id already in use by a running request"));
        return;
      }
      // Entered before the task is spawned: a task that ends at once must find its entry to
      // remove, and a second request with this id must be refused.
      running[key] = Running{cancel, nullptr};
    }
    // Copies the id while `req` is still whole; the next statement moves `req` into the task.
    RequestContext ctx{req.id, cancel, std::move(meta), conn, version};
    auto handle = std::make_shared<rt::AbortHandle>(
        rt::AbortHandle::spawn(ex, "tool call",
                               serve_tool_request(shared_from_this(), key, std::move(req), std::move(ctx))));
    rt::MutexLock lock(run_mu);
    // The task may already have ended and removed its entry, and then there is nothing to record.
    // Comparing the signal makes sure the entry belongs to this request and not to another with
    // the same id.
    if (auto it = running.find(key); it != running.end() && it->second.cancel == cancel) it->second.task = handle;
  }

  static asio::awaitable<void> serve_tool_request(std::shared_ptr<State> s, std::string key, Request req,
                                                  RequestContext ctx) {
    // Leaves the running map however the task ends, aborted included.
    struct Done {
      // A raw pointer is enough: a coroutine's locals are destroyed before its parameters, so `s`
      // outlives `done`.
      State* s;
      std::string key;
      bool left = false;
      void leave() {
        // The destructor calls this again after a normal answer. Without the flag, that second
        // call could erase the entry of a new request that has reused the id meanwhile.
        if (std::exchange(left, true)) return;
        std::shared_ptr<rt::AbortHandle> task;  // released outside the lock
        {
          rt::MutexLock lock(s->run_mu);
          if (auto it = s->running.find(key); it != s->running.end()) {
            task = std::move(it->second.task);
            s->running.erase(it);
          }
        }
        s->running_event.notify_all();
      }
      ~Done() { leave(); }
    } done{s.get(), key};

    // Kept aside because `ctx` is moved into the handler, and the version is still needed to stamp
    // the result.
    std::string version = ctx.protocol_version;
    try {
      Json result;
      if (req.method == "tools/list") {
        result = co_await s->handler->list_tools(std::move(ctx));
      } else {
        const Json& p = req.params;
        auto name = p.is_object() ? p.find("name") : p.end();
        if (!p.is_object() || name == p.end()) throw RpcError(code::invalid_params, "Invalid params: missing field `name`");
        if (!name->is_string()) throw RpcError(code::invalid_params, "Invalid params: `name` must be a string");
        // Missing or null arguments reach the handler as null, which it can tell from an empty
        // object.
        Json args = nullptr;
        if (auto a = p.find("arguments"); a != p.end() && !a->is_null()) {
          if (!a->is_object()) throw RpcError(code::invalid_params, "Invalid params: `arguments` must be an object");
          args = *a;
        }
        result = co_await s->handler->call_tool(name->get<std::string>(), std::move(args), std::move(ctx));
      }
      answer_and_leave(*s, done, result_line(req.id, stamped(std::move(result), version)));
    } catch (const RpcError& e) {
      answer_and_leave(*s, done, error_line(req.id, e));
    } catch (...) {
      answer_and_leave(*s, done,
                       error_line(req.id, RpcError(code::internal_error, Error::from_current_exception().short_form())));
    }
  }

  // The id is free before its answer leaves (a client may reuse it at once), and the end of the
  // connection waits for the answer all the same: `answering` covers the step between.
  template <typename Done>
  static void answer_and_leave(State& s, Done& done, std::string line) {
    // Must come before leave(). With one request running, idle() could otherwise see an empty map
    // and a count of 0 while the line is not yet queued, and wind_down would close the output and
    // lose the answer.
    s.answering.fetch_add(1);
    done.leave();
    s.send(std::move(line));
    s.answering.fetch_sub(1);
    s.running_event.notify_all();
  }

  void on_request(Request req) {
    // A copy, as request_meta returns a reference into params, which are moved away for tools
    // requests.
    Json meta = request_meta(req.params);
    std::optional<std::string> named;
    try {
      named = meta_version(meta);
    } catch (const RpcError& e) {
      refuse(req.id, e);
      return;
    }
    // A version named in "_meta" stands in for initialize, so a stateless client completes the
    // handshake with whichever request comes first.
    if (named) {
      conn->note_meta(meta, *named);
      complete_handshake();
    }
    // The request's own version wins over the connection's. After initialize settled "2025-06-18",
    // a tools/list without "_meta" runs under that; before any version is known, it is empty.
    std::string version = named ? *named : conn->protocol_version().value_or("");

    try {
      if (req.method == "initialize") {
        // Missing params or a missing protocolVersion become null, which negotiate_version turns
        // into the fallback.
        std::string settled = negotiate_version(req.params.is_object() ? req.params.value("protocolVersion", Json())
                                                                       : Json());
        conn->note_initialize(req.params, settled);
        // Stamped by the version the request came under, not by the settled one, which is never
        // the stateless version.
        Json result = stamped(initialize_result(settled), version);
        // The answer first: what the handshake starts does not change it, and must not delay it.
        answer(req.id, result);
        complete_handshake();
      } else if (req.method == "server/discover") {
        Json result = discover_result();
        answer(req.id, result);
        // Discovery counts as a handshake even when the request named no version; if one was
        // named, this call does nothing more.
        complete_handshake();
      } else if (req.method == "tools/list" || req.method == "tools/call") {
        spawn_tool_request(std::move(req), std::move(version), std::move(meta));
      } else {
        answer(req.id, stamped(default_answer(req.method, version), version));
      }
    } catch (const RpcError& e) {
      refuse(req.id, e);
    } catch (...) {
      refuse(req.id, RpcError(code::internal_error, Error::from_current_exception().short_form()));
    }
  }

  void on_notification(const Notification& n) {
    // Other notifications, notifications/initialized among them, have no effect: the handshake was
    // completed by a request.
    if (n.method != "notifications/cancelled") return;
    if (!n.params.is_object()) return;
    auto id = n.params.find("requestId");
    if (id == n.params.end() || !valid_id(*id)) return;
    std::shared_ptr<Cancellation> cancel;
    {
      rt::MutexLock lock(run_mu);
      if (auto it = running.find(id->dump()); it != running.end()) cancel = it->second.cancel;
    }
    // Fired outside the lock, since a task woken by it takes run_mu when it leaves. The shared
    // pointer keeps the signal alive if the request ends first; an unknown or finished id does
    // nothing.
    if (cancel) cancel->fire();
  }

  void on_line(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // Blank lines get no answer. The trimming above also removes the carriage return of a CRLF
    // line end.
    if (line.empty()) return;
    auto msg = read_message(line);
    if (auto* r = std::get_if<Request>(&msg)) {
      on_request(std::move(*r));
    } else if (auto* n = std::get_if<Notification>(&msg)) {
      on_notification(*n);
    } else if (auto* f = std::get_if<Refused>(&msg)) {
      refuse(f->id, f->error);
    } else {
      say("ignoring a response from the client: this server sends no requests");
    }
  }

  // `pending` carries an unfinished line from one read to the next. With "ab\ncd" in a chunk, "ab"
  // is handled at once and "cd" waits for its line feed or the end of input.
  asio::awaitable<void> read_loop(std::shared_ptr<FdStream> in) {
    std::string pending;
    bool skipping = false;  // inside a line that was too long, until its end
    std::vector<char> chunk(64 * 1024);
    for (;;) {
      std::size_t n = 0;
      try {
        n = co_await in->read_some(chunk.data(), chunk.size());
      } catch (const Error& e) {
        // A failed read ends the loop as the end of input does, so running requests still get
        // their wind-down.
        say(e.short_form());
        break;
      }
      if (n == 0) break;
      std::string_view data(chunk.data(), n);
      while (!data.empty()) {
        auto nl = data.find('\n');
        // Without a line feed `nl` is npos, and this takes all the rest of the chunk.
        std::string_view part = data.substr(0, nl);
        if (skipping) {
          if (nl != std::string_view::npos) skipping = false;
        } else if (pending.size() + part.size() > options.max_line) {
          // The size is tested before appending, so `pending` never outgrows max_line: with a
          // limit of 10, 8 bytes held and 5 more coming, 13 is refused. The line is refused once,
          // and if its end isn't in this chunk, what follows is skipped up to the line feed.
          refuse(nullptr, RpcError(code::parse_error, "Parse error: message too long"));
          pending.clear();
          skipping = nl == std::string_view::npos;
        } else {
          pending.append(part);
          if (nl != std::string_view::npos) {
            on_line(pending);
            pending.clear();
          }
        }
        if (nl == std::string_view::npos) break;
        data.remove_prefix(nl + 1);
      }
    }
    // A last line without its line feed still counts.
    if (!skipping && !pending.empty()) on_line(pending);
  }

  // Waits until `done()` holds or `deadline` passes; true when it holds.
  template <typename F>
  asio::awaitable<bool> wait_for(rt::Notify& event, F done, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      // A new listener is made each turn before the condition is tested, so a notification between
      // test and wait isn't lost. An event may come for another reason, hence the loop.
      auto l = event.listen(co_await asio::this_coro::executor);
      if (done()) co_return true;
      if (!co_await l.wait_until(deadline)) co_return done();
    }
  }

  bool idle() {
    rt::MutexLock lock(run_mu);
    // answer_and_leave raises `answering` before it erases the entry under this lock, so whoever
    // sees the map empty also sees the count raised until the answer is queued.
    return running.empty() && answering.load() == 0;
  }

  // Ends the connection in steps with a time limit each: signal the running requests and wait
  // shutdown_grace, abort what remains and wait 500 ms, then close the output and give the writer
  // 2 s.
  asio::awaitable<void> wind_down() {
    std::vector<Running> left;
    {
      rt::MutexLock lock(run_mu);
      // Copied so that the signals are fired after the lock is released.
      for (auto& [k, r] : running) left.push_back(r);
    }
    for (auto& r : left) r.cancel->fire();
    auto now = std::chrono::steady_clock::now();
    if (!co_await wait_for(running_event, [this] { return idle(); }, now + options.shutdown_grace)) {
      say("requests still running at the end of the connection are abandoned");
      {
        rt::MutexLock lock(run_mu);
        for (auto& [k, r] : running)
          if (r.task) r.task->abort();
      }
      co_await wait_for(running_event, [this] { return idle(); },
                        std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
    }
    {
      rt::MutexLock lock(out_mu);
      // Comes after the requests are over or given up, as send() drops lines from here on. With
      // this sender gone, the writer's loop can come to its end.
      out.reset();
    }
    co_await wait_for(writer_event, [this] { return writer_done.load(); },
                      std::chrono::steady_clock::now() + std::chrono::seconds(2));
  }
};

// The state is shared with the writer and the tool tasks, so it can outlive the Server.
Server::Server(asio::any_io_executor ex, std::shared_ptr<Handler> handler, ServerOptions options)
    : s_(std::make_shared<State>(std::move(ex), std::move(handler), options)) {}

Server::~Server() = default;

std::shared_ptr<Connection> Server::connection() const { return s_->conn; }

asio::awaitable<void> Server::run() {
  using namespace asio::experimental::awaitable_operators;
  // Keeps the state alive across suspensions even if the Server is destroyed meanwhile.
  auto s = s_;
  auto in = std::make_shared<FdStream>(s->ex, s->options.in_fd);
  auto out = std::make_shared<FdStream>(s->ex, s->options.out_fd);
  auto [tx, rx] = rt::channel<std::string>(s->ex);
  {
    rt::MutexLock lock(s->out_mu);
    // Set before reading starts, or the first answers would be dropped by send().
    s->out = std::move(tx);
  }
  rt::spawn_detached(s->ex, "mcp writer", State::writer(s, std::move(rx), out));

  // Whichever side finishes first cancels the other: once output has failed, no answer could be
  // delivered, so reading on is pointless.
  co_await (s->read_loop(in) || s->wait_output_failed());
  co_await s->wind_down();
  if (!s->writer_done) {
    // A client that reads nothing holds the writer in its write: end that write, and let the writer
    // drop the stream before the owner may close the borrowed descriptor.
    asio::post(s->ex, [out] { out->cancel(); });
    co_await s->wait_for(s->writer_event, [&s] { return s->writer_done.load(); },
                         std::chrono::steady_clock::now() + std::chrono::seconds(10));
  }

  // Tested last, so that pending answers have had their chance to go out. A client that sent
  // nothing but a ping without "_meta" ends here too.
  if (!s->conn->handshake_done())
    throw Error("the MCP client closed the connection before the handshake (no initialize)");
}

}  // namespace zn::mcp
