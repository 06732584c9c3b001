/*
 * Keeps a paired PC linked to its central and carries out the orders that come over the link. Each
 * link is dialled, greeted and then served from a single event queue fed by a frame reader, a beat
 * timer and the ends of actions. Actions run on the blocking pool while the serving coroutine
 * keeps beating, and orders are handled one after another in the order they arrived. An order
 * passes its checks, is acknowledged, run, audited and reported. When a link ends, the outer loop
 * dials again after a growing delay, until it is stopped, revoked or unknown to the central.
 */
#include "dispatch/agent/loop.hpp"

#include <algorithm>
#include <deque>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "cli/command.hpp"
#include "dispatch/agent/pair.hpp"
#include "dispatch/wire/frame.hpp"
#include "dispatch/wire/text.hpp"
#include "dispatch/wire/wait.hpp"
#include "json/writer.hpp"
#include "net/endpoint.hpp"
#include "rt/runtime.hpp"
#include "team/records.hpp"
#include "rt/spawn.hpp"

namespace zn::dispatch::agent {

namespace {

using namespace asio::experimental::awaitable_operators;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Reports larger than this are refused as result_too_large.
constexpr size_t kResultLimit = 65'536;

// An id must be 26 digits or capital letters. run_order tests this before it copies the id into
// the audit log or a reply.
bool valid_order_id(std::string_view id) {
  return id.size() == 26 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
         });
}

// Members keep the order given; a key given twice keeps its last value.
Json fields_of(std::initializer_list<std::pair<const char*, Json>> members) {
  Json j = Json::object();
  for (const auto& [k, v] : members) j[k] = v;
  return j;
}

// What the serving loop waits for, in one queue so that nothing taken from it is lost in a race:
// frames from the reader, ticks of the beat timer, the end of a running action, the reader's end.
struct Tick {};
struct ReaderEnd {};
using Event = std::variant<wire::Down, Tick, ActionEnd, ReaderEnd>;

// Posts the task to the blocking pool; its end goes to `done`.
void start_action(ActionTask task, std::function<void(ActionEnd)> done) {
  // `done` is called on the pool's thread too, so it should only hand the end over, as the callers
  // here do by sending it into a channel.
  asio::post(rt::Runtime::current().blocking(), [task = std::move(task), done = std::move(done)]() mutable {
    ActionEnd end;
    try {
      end = task();
    } catch (...) {
      // An end without an outcome: the order is reported and audited as stopped.
    }
    done(std::move(end));
  });
}

// Sleeps `d`; false when the stop signal ended the wait first.
asio::awaitable<bool> wait_or_stop(std::chrono::milliseconds d, StopSignal& stop) {
  // Whichever wait finishes first cancels the other; index 0 is the timer. A closed stop channel
  // also counts as a stop.
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto r = co_await (t.async_wait(asio::use_awaitable) || stop.recv());
  co_return r.index() == 0;
}

// Tells run what to do next: Revoked ends the loop, Refused ends it only for the reason "unknown",
// and Lost and Failed lead to another dial.
struct LinkEnd {
  enum class Kind { Revoked, Refused, Lost, Failed };
  Kind kind = Kind::Lost;
  std::string text;  // Refused: the reason; Failed: the error with its causes
};

// Reads frames into the queue until the stream fails or the queue's receiver is gone.
asio::awaitable<void> read_frames(quic::RecvStream recv, rt::Sender<Event> queue) {
  for (;;) {
    wire::Down frame;
    try {
      frame = co_await wire::read_down_frame(recv);
    } catch (...) {
      // Queued behind the frames already read, so those are served before the link counts as
      // ended.
      queue.send(ReaderEnd{});
      co_return;
    }
    if (!queue.send(std::move(frame))) co_return;
  }
}

// Queues a tick every period from now; ticks that fall due while the loop is busy wait in the queue
// and are served one after another. Ends when the timer is cancelled or the queue is gone.
asio::awaitable<void> tick(std::shared_ptr<asio::steady_timer> timer, std::chrono::milliseconds period,
                           rt::Sender<Event> queue) {
  // The first tick is due at once, so a new link sends its status without waiting a whole period.
  auto next = Clock::now();
  for (;;) {
    timer->expires_at(next);
    asio::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !queue.send(Tick{})) co_return;
    // Counts from the planned time and not from now, so that delays in serving do not shift the
    // later beats.
    next += period;
  }
}

// Revoked or Lost, from how the connection ended and what is still queued.
asio::awaitable<LinkEnd::Kind> link_outcome(quic::Connection conn, rt::Receiver<Event>& queue,
                                            const LoopOptions& o) {
  // The reason may be known already; otherwise the wait for it is bounded by close_wait.
  auto reason = conn.close_reason();
  if (!reason) {
    try {
      reason = co_await wire::within(o.close_wait, conn.closed());
    } catch (...) {
      // No reason to be had: only a frame still queued can tell a revocation now.
    }
  }
  // One deadline for the whole loop, so frames that keep arriving cannot prolong it.
  auto drain_end = Clock::now() + o.drain;
  for (;;) {
    auto left = drain_end - Clock::now();
    if (left <= Clock::duration::zero()) break;
    // Two layers of optional: the outer is empty when the time ran out, the inner when the queue
    // has ended.
    std::optional<std::optional<Event>> got = co_await wire::within(left, queue.recv());
    if (!got || !*got) break;  // the time is up, or the queue is closed and empty
    auto* frame = std::get_if<wire::Down>(&**got);
    // Other events are dropped here, orders included, because the link that would carry their
    // answers has ended.
    if (frame && std::holds_alternative<wire::Down::Revoked>(frame->kind)) co_return LinkEnd::Kind::Revoked;
  }
  // The code counts only when the peer's application closed the connection; the same number from
  // another kind of close means nothing here.
  if (reason && reason->kind == quic::CloseInfo::Kind::peer_application && reason->code == wire::kCloseRevoked)
    co_return LinkEnd::Kind::Revoked;
  co_return LinkEnd::Kind::Lost;
}

// One welcomed link's state.
struct Link {
  quic::Connection conn;
  quic::SendStream send;
  // Kept so that await_action can give each action's callback a sender of its own.
  rt::Sender<Event> tx;
  rt::Receiver<Event> queue;
  // Holds frames and the reader's end, in arrival order. Ticks are not held, as await_action
  // answers them itself.
  std::deque<Event> held;  // taken from the queue while an action ran, served next
  // The switch position last seen, so that beat audits a change once and not at every tick.
  bool last_off = false;
  bool beats_fail = false;
};

// Owns the endpoint across all links. The callbacks made in serve_link point to this object and to
// the link, so both have to outlive the orders being served.
class Loop {
 public:
  Loop(AgentHome home, quic::Endpoint endpoint, quic::EndpointAddr central, LoopOptions o)
      : home_(std::move(home)), endpoint_(std::move(endpoint)), central_(std::move(central)), o_(std::move(o)) {
    // Fills in only an empty runner; one given in the options stays.
    if (!o_.run_action)
      o_.run_action = [](const wire::Action& a, const Target& t, Json link) {
        return run_action(a, t, std::move(link));
      };
  }

  // Takes one link from dialling to teardown. Failures to dial or greet come back as a LinkEnd
  // rather than an exception, so that run decides about the next attempt in one place.
  asio::awaitable<LinkEnd> one_link() {
    std::optional<quic::Connection> conn;
    try {
      conn = co_await wire::within(o_.dial, endpoint_.connect(central_, std::string(wire::kAlpn)));
    } catch (...) {
      co_return LinkEnd{LinkEnd::Kind::Failed,
                        fmt::format("중앙 컴퓨터에 닿지 못했어요: {}", Error::from_current_exception().short_form())};
    }
    // An empty optional means the dial time ran out; a connection error has been caught above.
    if (!conn) co_return LinkEnd{LinkEnd::Kind::Failed, "중앙 컴퓨터에 닿지 못했어요(30초)"};
    quic::BiStream bi;
    try {
      bi = co_await conn->open_bi();
      // Opening a QUIC stream sends nothing by itself; this frame is what makes the central notice
      // it.
      co_await wire::write_up_frame(bi.send,
                                    wire::Up{wire::Up::Hello{1, std::string(cli::kProgramVersion), std::string(kOs)}});
    } catch (...) {
      co_return LinkEnd{LinkEnd::Kind::Failed, Error::from_current_exception().short_form()};
    }
    std::optional<wire::Down> first;
    try {
      first = co_await wire::within(o_.hello, wire::read_down_frame(bi.recv));
    } catch (...) {
      // No first frame: the link is lost and dialled again.
    }
    if (!first) co_return LinkEnd{LinkEnd::Kind::Lost, {}};
    if (auto* r = std::get_if<wire::Down::Refused>(&first->kind)) {
      if (r->reason == "revoked") {
        // This path returns before the teardown below, so it audits and forgets on its own. The
        // "at" field tells it from a revocation on a serving link.
        append_audit(home_, "revoked", fields_of({{"at", "hello"}}));
        forget_pairing(home_.path);
        co_return LinkEnd{LinkEnd::Kind::Revoked, {}};
      }
      co_return LinkEnd{LinkEnd::Kind::Refused, r->reason};
    }
    // A first frame that is neither Refused nor Welcome is treated like a lost link and dialled
    // again.
    if (!std::holds_alternative<wire::Down::Welcome>(first->kind)) co_return LinkEnd{LinkEnd::Kind::Lost, {}};

    append_audit(home_, "connected");
    write_shown(home_.path, true, std::nullopt);
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = rt::channel<Event>(ex);
    // last_off starts from the current switch, so the first beat audits nothing unless the switch
    // has moved since.
    Link link{*conn, bi.send, tx, std::move(rx), {}, is_off(home_.path)};
    rt::spawn_detached(conn->executor(), "dispatch agent read_frames", read_frames(std::move(bi.recv), tx));
    auto timer = std::make_shared<asio::steady_timer>(ex);
    rt::spawn_detached(ex, "dispatch agent tick", tick(timer, o_.beat, tx));
    LinkEnd::Kind end = co_await serve_link(link);
    // Teardown: the timer stops, the queue closes (the reader stops at its next frame), then the
    // connection.
    timer->cancel();
    // Dropping this sender and closing the queue makes later sends fail, which ends the reader and
    // the ticker.
    link.tx.reset();
    link.queue.close();
    if (end == LinkEnd::Kind::Revoked) {
      append_audit(home_, "revoked");
      forget_pairing(home_.path);
    }
    write_shown(home_.path, false, std::nullopt);
    link.conn.close(0, "bye");
    co_return LinkEnd{end, {}};
  }

  asio::awaitable<void> beat(Link& link, const std::optional<std::string>& busy) {
    // Built from the files at every beat, so a switch or an allow-list edit made by another
    // process reaches the central with the next one.
    wire::Status status = beat_status(home_.path);
    if (status.off != link.last_off) {
      link.last_off = status.off;
      append_audit(home_, status.off ? "off.seen" : "on.seen");
    }
    // Written before the network send, which may throw, so the icon's status is fresh even when
    // this beat fails.
    write_shown(home_.path, true, busy);
    co_await wire::write_up_frame(link.send, wire::Up{wire::Up::Beat{std::move(status)}});
  }

  // Runs an action while the link keeps beating; frames that come meanwhile are held for later.
  asio::awaitable<ActionEnd> await_action(Link& link, ActionTask task, std::string busy) {
    // The end arrives through the same queue as frames and ticks, so one recv serves them all.
    start_action(std::move(task), [tx = link.tx](ActionEnd end) { tx.send(std::move(end)); });
    for (;;) {
      auto ev = co_await link.queue.recv();
      // The queue has ended. An end without an outcome makes run_order report the action as
      // stopped.
      if (!ev) co_return ActionEnd{};
      if (auto* end = std::get_if<ActionEnd>(&*ev)) co_return std::move(*end);
      if (std::holds_alternative<Tick>(*ev)) {
        // A link that failed a beat gets no more; the action still runs to its end and is audited,
        // and the report's write then ends the link.
        if (link.beats_fail) continue;
        try {
          co_await beat(link, busy);
        } catch (...) {
          link.beats_fail = true;
        }
        continue;
      }
      // The reader's end is held as well: the action finishes first, and serve_link meets the end
      // afterwards in its turn.
      link.held.push_back(std::move(*ev));
    }
  }

  asio::awaitable<LinkEnd::Kind> serve_link(Link& link) {
    OrderContext ctx{home_,
                     [this] { return link_summary(endpoint_); },
                     [&link](const wire::Up& up) { return wire::write_up_frame(link.send, up); },
                     o_.run_action,
                     [this, &link](ActionTask task, std::string busy) {
                       return await_action(link, std::move(task), std::move(busy));
                     }};
    try {
      for (;;) {
        std::optional<Event> ev;
        // Held events are older than anything in the queue, so they go first to keep the order of
        // arrival.
        if (!link.held.empty()) {
          ev = std::move(link.held.front());
          link.held.pop_front();
        } else {
          ev = co_await link.queue.recv();
        }
        if (!ev || std::holds_alternative<ReaderEnd>(*ev)) break;  // the link has ended
        if (std::holds_alternative<Tick>(*ev)) {
          co_await beat(link, std::nullopt);
          continue;
        }
        auto* frame = std::get_if<wire::Down>(&*ev);
        if (!frame) continue;
        if (auto* order = std::get_if<wire::Down::Order>(&frame->kind)) {
          // Returns only after the order is answered, so two orders never run at the same time on
          // a link.
          co_await run_order(*order, ctx);
        } else if (std::holds_alternative<wire::Down::Revoked>(frame->kind)) {
          co_return LinkEnd::Kind::Revoked;
        }
      }
    } catch (...) {
      // A write failed: the link has ended; how is decided below.
    }
    // Stands outside the handler because C++ allows no co_await inside one; an ended queue or
    // reader leads here too.
    co_return co_await link_outcome(link.conn, link.queue, o_);
  }

  asio::awaitable<void> run(StopSignal& stop) {
    write_shown(home_.path, false, std::nullopt);
    auto delay = o_.retry_first;
    // Doubles the wait up to the maximum: if retry_first were 5 s and retry_most 60 s, repeated
    // failures would wait 5, 10, 20, 40, 60 and 60 s.
    auto grow = [&] { delay = std::min(delay * 2, o_.retry_most); };
    for (;;) {
      auto r = co_await (one_link() || stop.recv());
      if (r.index() == 1) break;
      LinkEnd end = std::get<0>(std::move(r));
      switch (end.kind) {
        case LinkEnd::Kind::Failed: print_error_line(end.text); break;
        case LinkEnd::Kind::Refused:
          // Dialling again cannot help until the PC is paired anew, so the loop ends with an
          // error. Unlike a revocation, this leaves the pairing files in place.
          if (end.text == "unknown") {
            write_shown(home_.path, false, std::nullopt);
            co_await endpoint_.close();
            throw Error("중앙 컴퓨터가 이 PC를 몰라요. 새 코드로 다시 연결하세요.");
          }
          print_error_line("중앙이 거절했어요: " + end.text);
          break;
        // Starts the delays over, so a link that dropped is dialled again after the shortest wait.
        // The grow below still applies, so a failure right after it waits twice as long.
        case LinkEnd::Kind::Lost: delay = o_.retry_first; break;
        case LinkEnd::Kind::Revoked:
          print_line("중앙 컴퓨터가 이 에이전트를 끊었어요. 다시 쓰려면 새 코드로 `agent pair`를 하세요.");
          write_shown(home_.path, false, std::nullopt);
          co_await endpoint_.close();
          co_return;
      }
      bool waited = co_await wait_or_stop(delay, stop);
      grow();
      if (!waited) break;
    }
    write_shown(home_.path, false, std::nullopt);
    co_await endpoint_.close();
  }

 private:
  AgentHome home_;
  quic::Endpoint endpoint_;
  quic::EndpointAddr central_;
  LoopOptions o_;
};

}  // namespace

// Turns the name in an order into the host, service or path the allow list gives it. A name not
// listed and a list that failed to load give the same error.
std::variant<Target, wire::ActionError> resolve_target(const std::variant<AllowList, Error>& allow,
                                                 const wire::Action& action) {
  const auto* list = std::get_if<AllowList>(&allow);
  if (!list) return wire::ActionError::not_allowed();
  if (auto* a = std::get_if<wire::NetworkCheck>(&action)) {
    auto it = list->hosts.find(a->host);
    if (it == list->hosts.end()) return wire::ActionError::not_allowed();
    return Target{target::Host{it->second.first, it->second.second}};
  }
  if (auto* a = std::get_if<wire::ServicesStatus>(&action)) {
    auto it = list->services.find(a->name);
    if (it == list->services.end()) return wire::ActionError::not_allowed();
    return Target{target::Service{it->second}};
  }
  if (auto* a = std::get_if<wire::AppLogs>(&action)) {
    auto it = list->apps.find(a->app);
    if (it == list->apps.end()) return wire::ActionError::not_allowed();
    // Tested before the order is acknowledged. The target takes the folder along with the path,
    // and not the file opened here.
    auto opened = check_outside_home(it->second, list->folder);
    if (!std::holds_alternative<proc::Fd>(opened)) return wire::ActionError::not_allowed();
    return Target{target::AppLog{it->second, list->folder}};  // the opened file closes here
  }
  return Target{target::None{}};
}

wire::Up failed_report(const std::string& order, std::string error) {
  return wire::Up{wire::Up::Report{order, false, std::nullopt, std::move(error)}};
}

// Audits the refusal and builds the report but does not send it; the caller must.
wire::Up order_error(const std::string& order, const AgentHome& home, const wire::ActionError& error) {
  append_audit(home, "refused", fields_of({{"order", order}, {"why", error.display()}}));
  return failed_report(order, "refused: " + error.display());
}

// When the list cannot be loaded, the choices stay empty and the reason goes in allow_error, cut
// to 300.
wire::Status beat_status(const fs::path& folder) {
  wire::Status s;
  auto allow = load_allow(folder);
  if (auto* list = std::get_if<AllowList>(&allow))
    s.choices = allow_names(*list);
  else
    s.allow_error = wire::truncate_text(std::get<Error>(allow).short_form(), 300);
  s.off = is_off(folder);
  s.actions = wire::action_names();
  return s;
}

// An order with a valid id gets one report, whether refused, failed or done, unless a send throws.
// Only an order that passed every check is acknowledged before it.
asio::awaitable<void> run_order(const wire::Down::Order& order, OrderContext& ctx) {
  const AgentHome& home = ctx.home;
  auto& send = ctx.send;
  if (!valid_order_id(order.id)) {
    append_audit(home, "order.ignored", fields_of({{"why", "bad order id"}}));
    co_return;
  }
  // Written before the checks, so that refused orders are on record with their arguments too.
  append_audit(home, "order", fields_of({{"order", order.id}, {"action", order.action}, {"args", order.args}}));
  auto checked = wire::check_args(order.action, order.args);
  if (auto* e = std::get_if<wire::ActionError>(&checked)) {
    co_await send(order_error(order.id, home, *e));
    co_return;
  }
  wire::Action action = std::get<wire::Action>(std::move(checked));
  std::string name(wire::action_name(action));
  auto names = wire::action_names();
  if (std::find(names.begin(), names.end(), name) == names.end()) {
    co_await send(order_error(order.id, home, wire::ActionError::unsupported_here()));
    co_return;
  }
  // The list is loaded for each order, so an edit takes effect without a restart.
  auto resolved = resolve_target(load_allow(home.path), action);
  if (auto* e = std::get_if<wire::ActionError>(&resolved)) {
    co_await send(order_error(order.id, home, *e));
    co_return;
  }
  // Read at this moment rather than when the frame came, so an order that was held behind a long
  // action still meets a switch turned off meanwhile.
  if (is_off(home.path)) {
    append_audit(home, "refused", fields_of({{"order", order.id}, {"why", "off_here"}}));
    co_await send(failed_report(order.id, "off_here"));
    co_return;
  }
  co_await send(wire::Up{wire::Up::Ack{order.id}});
  print_line("원격 점검 중 — " + name);
  write_shown(home.path, true, name);
  // Taken here, before the task goes to the pool, so the pool's thread need not touch the
  // endpoint.
  Json link = ctx.link_summary();

  // The task holds its own runner, action, target and link summary, because it runs on another
  // thread and may outlast this coroutine.
  ActionTask task = [runner = ctx.run_action, action, target = std::get<Target>(resolved),
                     link = std::move(link)]() mutable { return ActionEnd{runner(action, target, std::move(link))}; };
  ActionEnd finished;
  if (ctx.await_action) {
    finished = co_await ctx.await_action(std::move(task), name);
  } else {
    // Without an await_action the order waits on a channel of its own, and no beats are sent from
    // here meanwhile.
    auto [tx, rx] = rt::channel<ActionEnd>(co_await asio::this_coro::executor);
    start_action(std::move(task), [tx = std::move(tx)](ActionEnd end) { tx.send(std::move(end)); });
    finished = (co_await rx.recv()).value_or(ActionEnd{});
  }
  write_shown(home.path, true, std::nullopt);

  if (!finished.outcome) {
    append_audit(home, "ran", fields_of({{"order", order.id}, {"action", order.action}, {"ok", false}, {"error", "panicked"}}));
    co_await send(failed_report(order.id, "failed: the read stopped"));
    co_return;
  }
  if (auto* error = std::get_if<Error>(&*finished.outcome)) {
    // The same shortened text goes into the audit line and the report, so the two can be matched.
    std::string cut = wire::truncate_text(error->short_form(), 500);
    append_audit(home, "ran", fields_of({{"order", order.id}, {"action", order.action}, {"ok", false}, {"error", cut}}));
    co_await send(failed_report(order.id, "failed: " + cut));
    co_return;
  }
  auto& result = std::get<ActionResult>(*finished.outcome);
  size_t bytes = json::compact(result.value).size();
  // Measured on the compact JSON of the value alone: 65,536 bytes still fit, 65,537 do not. The
  // size is audited either way, and before the send, so a run is recorded even if the link fails
  // now.
  bool fits = bytes <= kResultLimit;
  append_audit(home, "ran",
               fields_of({{"order", order.id},
                          {"action", order.action},
                          {"read", result.read},
                          {"result_bytes", bytes},
                          {"ok", fits}}));
  if (!fits) {
    co_await send(failed_report(order.id, "result_too_large"));
    co_return;
  }
  co_await send(wire::Up{wire::Up::Report{order.id, true, std::move(result.value), std::nullopt}});
}

asio::awaitable<void> serve(AgentHome home, quic::Endpoint endpoint, quic::EndpointAddr central, StopSignal stop,
                            LoopOptions options) {
  // Lives in this coroutine's frame, as does `stop`, which run takes by reference.
  Loop loop(std::move(home), std::move(endpoint), std::move(central), std::move(options));
  co_await loop.run(stop);
}

asio::awaitable<void> run_loop(AgentHome home, StopSignal stop) {
  // Pairing, central key and own key are all read before an endpoint is made, so a damaged folder
  // fails without opening one.
  auto paired = read_pairing(home.path);
  if (!paired) throw Error("연결된 중앙 컴퓨터가 없어요. 먼저 `agent pair <코드>`를 하세요.");
  quic::EndpointId central;
  try {
    central.bytes = team::parse_key_text(paired->central);
  } catch (const Error&) {
    throw Error("central.json is corrupt");
  }
  auto addr = central_address(central, paired->relay);
  auto key = load_key(home.path);
  // The agent's signing key is also the endpoint's identity, so the fingerprint that `agent
  // status` prints belongs to the key used on the link.
  auto bound = co_await net::make_endpoint(quic::SecretKey::from_seed(key.seed()), std::nullopt, std::nullopt, false);
  co_await serve(std::move(home), bound.endpoint, std::move(addr), std::move(stop));
}

}  // namespace zn::dispatch::agent
