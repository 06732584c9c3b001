#include "peer/connection.hpp"

#include <atomic>
#include <deque>
#include <functional>
#include <set>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "net/frame.hpp"
#include "net/log.hpp"
#include "peer/handle.hpp"
#include "peer/outbox.hpp"
#include "peer/relay_watch.hpp"
#include "rt/bell.hpp"
#include "rt/error.hpp"
#include "rt/notify.hpp"
#include "rt/spawn.hpp"
#include "rt/task_set.hpp"

namespace zn::peer {

using namespace std::chrono_literals;

namespace {

// Whether a connection ended on a frame from a peer this machine's ledger no longer counts in.
bool no_longer_a_member(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const Error& err) {
    return err.code() == kNoLongerAMember;
  } catch (...) {
    // Any other end: a plain close; the caller rethrows it.
  }
  return false;
}

// What waits to be written to one peer, serialised as it is queued: its bytes are bounded, so a peer
// that reads nothing cannot grow this machine's memory, and a write that makes no progress is timed,
// so such a peer is dropped. The pump, the writer and the watchdog all run on the connection's
// executor (one strand), which is what guards this state.
struct Outgoing {
  std::deque<std::string> frames;
  std::atomic<std::size_t> bytes = 0;  // queued, and the frame being written (read from any thread)
  bool writing = false;
  std::function<Clock::time_point()> clock;  // the network's, which tests set
  Clock::time_point progress;  // the last piece the transport took while writing
  bool ended = false;          // nothing more will be queued
  rt::Bell ready;
  rt::Bell write_started;  // wakes the watchdog, which sleeps while nothing is being written
};

// Pieces a frame is written in: each one the transport takes counts as progress.
constexpr std::size_t kWritePiece = 64 * 1024;

asio::awaitable<void> pump_frames(rt::Receiver<net::Wire> rx, std::shared_ptr<Outgoing> out,
                                  std::shared_ptr<PeerLink> link, std::shared_ptr<UnderWay> under_way,
                                  quic::EndpointId peer, std::size_t limit) {
  for (;;) {
    std::optional<net::Wire> frame = co_await rx.recv();
    if (!frame) break;
    const bool msg = std::holds_alternative<net::wire::MsgFrame>(frame->kind);
    std::string text = net::serialize_wire(*frame);
    frame.reset();
    if (out->bytes + text.size() + 4 > limit) {
      // Whatever would be left out is lost or goes out of its place (a message left to the outbox was
      // overtaken by the next one sent on this connection), so a peer that lets this much pile up loses
      // the connection: the next one starts afresh, its mail from the head of the queue, in order.
      net::log(fmt::format("{} reads too slowly: over {} MiB wait to be sent to it; dropping the connection{}",
                           short_id(peer), limit >> 20, msg ? " (its mail goes again on the next, in order)" : ""));
      link->close(0, "bye");
      break;
    }
    out->bytes += text.size() + 4;
    out->frames.push_back(std::move(text));
    if (msg) ++under_way->messages_sent;
    out->ready.ring();
  }
  out->ended = true;
  out->ready.ring();
}

asio::awaitable<void> write_frames(quic::SendStream stream, std::shared_ptr<Outgoing> out) {
  for (;;) {
    if (out->frames.empty()) {
      if (out->ended) break;
      co_await out->ready.async_wait(asio::use_awaitable);
      continue;
    }
    std::string text = std::move(out->frames.front());
    out->frames.pop_front();
    out->writing = true;
    out->progress = out->clock();
    out->write_started.ring();
    try {
      auto len = net::encode_frame_length(static_cast<uint32_t>(text.size()));
      co_await stream.write_all(std::span<const uint8_t>(len));
      const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
      for (std::size_t at = 0; at < text.size(); at += kWritePiece) {
        out->progress = out->clock();
        co_await stream.write_all(std::span<const uint8_t>(bytes + at, std::min(kWritePiece, text.size() - at)));
      }
    } catch (...) {
      co_return;
    }
    out->writing = false;
    out->bytes -= text.size() + 4;
  }
  try {
    co_await stream.finish();
  } catch (...) {
    // The peer is gone or closing: nothing is left to write, and the connection's end is seen elsewhere.
  }
}

// A peer whose transport has taken nothing for `stall` while a frame waits reads nothing. The watch
// runs only while a frame is being written: an idle connection costs no wake-ups.
asio::awaitable<void> watch_writes(std::shared_ptr<Outgoing> out, std::shared_ptr<PeerLink> link,
                                   quic::EndpointId peer, Clock::duration stall) {
  for (;;) {
    if (!out->writing) {
      co_await out->write_started.async_wait(asio::use_awaitable);
      continue;
    }
    co_await rt::sleep_for(stall / 15);
    if (link->is_closed()) co_return;
    if (out->writing && out->clock() - out->progress >= stall) {
      net::log(fmt::format("{} read nothing for {} s; dropping the connection", short_id(peer),
                      std::chrono::duration_cast<std::chrono::seconds>(stall).count()));
      link->close(0, "bye");
      co_return;
    }
  }
}

// What a former member sends first (its hello, then its ledger): of the ledger only what settles two
// removals is merged (two members who removed each other while apart each hold the other out, and only
// this way does the one whose removal does not stand learn that it is still a member).
asio::awaitable<void> take_former_members_ledger(quic::RecvStream& recv, std::shared_ptr<TeamNetwork> net,
                                                 quic::EndpointId peer, std::string team) {
  // A stream that ends or breaks ends the wait for the ledger at once (`||` would wait past a throw).
  try {
    for (int frames = 0; frames < 3; ++frames) {
      net::Wire frame = net::read_wire(co_await net::read_frame_text(recv));
      if (auto* hello = std::get_if<net::wire::Hello>(&frame.kind); hello && hello->team != team) co_return;
      if (auto* st = std::get_if<net::wire::State>(&frame.kind)) {
        merge_from_former_member(net, peer, std::move(st->state));
        co_return;
      }
    }
  } catch (...) {
    net::log(fmt::format("{} is no longer a member: its ledger did not come ({})", short_id(peer), current_error_text()));
  }
}

// Closes a replaced connection once nothing is under way on it (see close_when_settled).
asio::awaitable<void> close_once_settled(std::shared_ptr<PeerLink> link, Clock::duration silent_limit,
                                         Clock::duration limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!link->is_closed() && !link->settled() && link->unanswered_for() < silent_limit &&
         std::chrono::steady_clock::now() < give_up)
    co_await rt::sleep_for(10ms);
  link->close(0, "replaced");
}

// A connection that another replaced still carries what was under way on it (an ack for a message just
// taken, a message awaiting its ack): closed at once, that is lost, and the sender, told nothing, says
// "queued" and its resend "already delivered". It is closed once settled, at once when its peer no
// longer answers, and at the latest after a send's ack wait.
void close_when_settled(TeamNetwork& net, std::shared_ptr<PeerLink> link) {
  if (link->is_closed()) return;
  if (link->settled() || link->unanswered_for() >= net.silent_limit) {
    link->close(0, "replaced");
    return;
  }
  rt::spawn_detached(net.executor, "close_once_settled", close_once_settled(std::move(link), net.silent_limit, net.ack_wait));
}

}  // namespace

namespace {

// The messages to `peer` whose sends wait for their answer on another connection than `here` that
// still answers.
std::set<std::string> awaited_elsewhere(TeamNetwork& net, const quic::EndpointId& peer, const PeerLink* here) {
  std::set<std::string> awaited;
  util::MutexLock lock(net.pending_mu);
  for (auto it = net.pending.lower_bound({peer, std::string()}); it != net.pending.end() && it->first.first == peer;
       ++it) {
    auto via = it->second->via.lock();
    if (via && via.get() != here && !via->is_closed() && via->unanswered_for() < net.silent_limit)
      awaited.insert(it->first.second);
  }
  return awaited;
}

}  // namespace

std::vector<MailItem> mail_to_open_with(TeamNetwork& net, Host& host, const quic::EndpointId& peer,
                                        const PeerLink* here) {
  const std::set<std::string> awaited = awaited_elsewhere(net, peer, here);
  auto mail = host.outbox_items(peer);
  std::erase_if(mail, [&](const MailItem& m) { return awaited.count(m.key.id) > 0; });
  return mail;
}

asio::awaitable<void> exchange_with_former_member(quic::Connection conn, std::shared_ptr<TeamNetwork> net,
                                                 bool dialed) {
  const quic::EndpointId peer = conn.remote_id();
  std::optional<std::string> team;
  std::optional<team::TeamState> copy;
  if (auto host = net->store.lock()) {
    team = host->team_id();
    if (team) copy = host->team_snapshot();
  }
  if (!team || !copy || !team::find_member(*copy, peer.bytes)) co_return;
  try {
    quic::BiStream stream = dialed ? co_await conn.open_bi() : co_await conn.accept_bi();
    try {
      if (dialed) co_await net::write_frame(stream.send, net::serialize_wire(net::Wire{net::wire::Hello{*team, net::kProtocolVersion}}));
      co_await net::write_frame(stream.send, net::serialize_wire(net::Wire{net::wire::State{team_state_for_outsider(*copy, peer)}}));
      net::log(fmt::format("{} is no longer a member: told it the ledger and turned it away", short_id(peer)));
    } catch (...) {
      // A former member that cannot be told is turned away all the same.
      net::log(fmt::format("{} is no longer a member: turned away untold ({})", short_id(peer), current_error_text()));
    }
    copy.reset();
    try {
      co_await stream.send.finish();
    } catch (...) {
      // Likewise: the connection closes after the pause whatever the stream did.
    }
    // The pause lets our ledger reach it before the close; meanwhile its own is taken.
    using namespace asio::experimental::awaitable_operators;
    const auto pause_ends = std::chrono::steady_clock::now() + 2s;
    co_await (take_former_members_ledger(stream.recv, net, peer, *team) || rt::sleep_for(net->former_wait));
    co_await rt::sleep_for(std::max<std::chrono::steady_clock::duration>(pause_ends - std::chrono::steady_clock::now(),
                                                                        std::chrono::steady_clock::duration::zero()));
  } catch (...) {
    // The connection is closed by the caller either way.
    net::log(fmt::format("{} is no longer a member: turned away ({})", short_id(peer), current_error_text()));
  }
  ++net->former_exchanges;
}

namespace {

// What the choice's actions leave to the connections concerned, once the registry's part is done.
struct Carried {
  PairChoice::Actions own;
  std::vector<std::shared_ptr<PeerLink>> replaced, unheld;
};

Carried carry(TeamNetwork& net, const quic::EndpointId& peer, PairLinks& pair, const PairChoice::Actions& actions)
    REQUIRES(net.conns_mu) {
  Carried out;
  for (const auto& a : actions) {
    auto it = pair.open.find(a.conn);
    if (it == pair.open.end()) continue;
    switch (a.what) {
      case PairChoice::Do::take:
        net.conns.insert_or_assign(peer, it->second);
        break;
      case PairChoice::Do::close_replaced:
        out.replaced.push_back(it->second.connection);
        break;
      case PairChoice::Do::close_unheld:
        out.unheld.push_back(it->second.connection);
        break;
      case PairChoice::Do::send_hello:
      case PairChoice::Do::send_opening:
        out.own.push_back(a);
        break;
    }
  }
  if (!pair.choice.current()) net.conns.erase(peer);
  return out;
}

PairChoice::Actions finish(TeamNetwork& net, Carried carried) {
  for (auto& link : carried.replaced) close_when_settled(net, std::move(link));
  for (auto& link : carried.unheld) link->close(0, "no hello");
  return std::move(carried.own);
}

}  // namespace

PairChoice::Actions pair_opened(TeamNetwork& net, const quic::EndpointId& peer, ConnEntry entry, bool dialed) {
  Carried carried;
  {
    util::MutexLock lock(net.conns_mu);
    auto it = net.pairs.find(peer);
    if (it == net.pairs.end())
      it = net.pairs.emplace(peer, PairLinks{PairChoice(net.own_id < peer, {net.hello_wait}), {}}).first;
    const std::uint64_t serial = entry.serial;
    it->second.open.insert_or_assign(serial, std::move(entry));
    carried = carry(net, peer, it->second, it->second.choice.opened(serial, dialed, net.clock()));
  }
  return finish(net, std::move(carried));
}

PairChoice::Actions pair_hello(TeamNetwork& net, const quic::EndpointId& peer, std::uint64_t serial) {
  Carried carried;
  {
    util::MutexLock lock(net.conns_mu);
    auto it = net.pairs.find(peer);
    if (it == net.pairs.end()) return {};
    carried = carry(net, peer, it->second, it->second.choice.hello_received(serial));
  }
  return finish(net, std::move(carried));
}

void pair_closed(TeamNetwork& net, const quic::EndpointId& peer, std::uint64_t serial) {
  Carried carried;
  {
    util::MutexLock lock(net.conns_mu);
    auto it = net.pairs.find(peer);
    if (it == net.pairs.end()) return;
    carried = carry(net, peer, it->second, it->second.choice.closed(serial));
    it->second.open.erase(serial);
    if (it->second.open.empty() && !it->second.choice.current()) net.pairs.erase(it);
  }
  finish(net, std::move(carried));
}

void pair_poll(TeamNetwork& net) {
  std::vector<Carried> all;
  {
    util::MutexLock lock(net.conns_mu);
    const auto now = net.clock();
    for (auto& [peer, pair] : net.pairs) all.push_back(carry(net, peer, pair, pair.choice.poll(now)));
  }
  for (auto& carried : all) finish(net, std::move(carried));
}

bool pair_waiting(TeamNetwork& net, const quic::EndpointId& peer) {
  util::MutexLock lock(net.conns_mu);
  auto it = net.pairs.find(peer);
  return it != net.pairs.end() && it->second.choice.waiting(net.clock());
}

namespace {

// Which ledgers a connection carries: every one, or only one the peer is not known to hold.
enum class LedgerSend { always, if_lacking };

// The ledger follows our hello, on a connection taken or not: a machine that holds the peer as a former
// member sends no hello, and reads only the ledger (see exchange_with_former_member). `if_lacking`: an
// edit made while the pair had no connection taken (the one it went out on closed unread, or none was
// taken: a leave just as a dial replaced one) was broadcast to nobody; the connection taken next
// carries it.
void send_ledger(TeamNetwork& net, const quic::EndpointId& peer, rt::Sender<net::Wire>& tx,
                 LedgerSend which = LedgerSend::always) {
  std::shared_ptr<Host> host = net.store.lock();
  if (!host) throw Error("shutting down");
  auto ledger = host->team_snapshot();
  if (!ledger) return;
  if (which == LedgerSend::if_lacking) {
    const crypto::Digest digest = ledger_digest(*ledger);
    util::MutexLock lock(net.ledgers_mu);
    auto it = net.peer_ledgers.find(peer);
    if (it != net.peer_ledgers.end() && it->second == digest) return;
  }
  note_ledger_sent(net, peer, *ledger);
  tx.send(copy_wire_for_peer(net::Wire{net::wire::State{std::move(*ledger)}}, peer));
}

// The opening of a connection this machine takes: our ledger where the peer may lack it, its presence
// and the outbox, which the pair's piece sends from its head as its budget allows (peer/outbox.hpp; a
// drain of it starts over). Under the send order, so that no send's own frame goes before it, nor its
// message twice.
asio::awaitable<void> send_opening(std::shared_ptr<TeamNetwork> net, const quic::EndpointId& peer,
                                   rt::Sender<net::Wire>& tx, const PeerLink* link, std::uint64_t serial) {
  send_ledger(*net, peer, tx, LedgerSend::if_lacking);
  std::shared_ptr<Host> host = net->store.lock();
  if (!host) throw Error("shutting down");
  tx.send(net::Wire{net::wire::PresenceFrame{co_await host->build_presence()}});
  host.reset();
  // The outbox waits for the messages whose answer may still come on another connection (their answer,
  // that connection's close or silence, the end of their send's wait): one whose connection ended
  // unanswered then goes now, in its place before what was sent since (sends leave their mail to this
  // opening meanwhile), not at the next outbox pass after them.
  while (!awaited_elsewhere(*net, peer, link).empty() && !link->is_closed()) co_await rt::sleep_for(10ms);
  host = net->store.lock();
  if (!host) throw Error("shutting down");
  auto in_order = co_await net->send_order.lock();
  std::vector<MailItem> outbox = mail_to_open_with(*net, *host, peer, link);
  host.reset();
  // The pair's mail goes from its head on this connection (peer/outbox.hpp).
  mail_taken(*net, peer, serial, std::move(outbox));
  util::MutexLock lock(net->conns_mu);
  if (auto it = net->conns.find(peer); it != net->conns.end() && it->second.serial == serial)
    it->second.outbox_sent = true;
  if (auto it = net->pairs.find(peer); it != net->pairs.end())
    if (auto c = it->second.open.find(serial); c != it->second.open.end()) c->second.outbox_sent = true;
}

// Carries out what the pair's choice leaves to the connection itself.
asio::awaitable<void> act(const PairChoice::Actions& actions, std::shared_ptr<TeamNetwork> net,
                          const quic::EndpointId& peer, rt::Sender<net::Wire>& tx, const PeerLink* link,
                          std::uint64_t serial, const std::string& team) {
  for (const auto& a : actions) {
    if (a.what == PairChoice::Do::send_hello) {
      tx.send(net::Wire{net::wire::Hello{team, net::kProtocolVersion}});
      send_ledger(*net, peer, tx);
    }
    if (a.what == PairChoice::Do::send_opening) co_await send_opening(net, peer, tx, link, serial);
  }
}

}  // namespace

asio::awaitable<void> run_connection(quic::Connection conn, std::shared_ptr<TeamNetwork> net, bool dialed) {
  const quic::EndpointId peer = conn.remote_id();
  // A dial stays under way until its connection is registered with the pair (or fails before): the dial
  // loop starts no other meanwhile, and nothing sees the pair hold fewer connections than it does.
  struct DialUnderWay {
    TeamNetwork* net;
    quic::EndpointId peer;
    void end() {
      TeamNetwork* n = std::exchange(net, nullptr);
      if (!n) return;
      util::MutexLock lock(n->dialing_mu);
      n->dialing.erase(peer);
    }
    ~DialUnderWay() { end(); }
  } dial_under_way{dialed ? net.get() : nullptr, peer};
  std::optional<std::string> team;
  if (auto host = net->store.lock()) {
    team = host->team_id();
  } else {
    throw Error("shutting down");
  }
  if (!team) throw Error("not in a team");
  quic::BiStream stream = dialed ? co_await conn.open_bi() : co_await conn.accept_bi();
  const quic::EndpointId dialer = dialed ? net->own_id : peer;
  auto [tx, rx] = rt::channel<net::Wire>(conn.executor());
  const std::uint64_t serial = net->next_serial.fetch_add(1);

  auto out = std::make_shared<Outgoing>();
  auto under_way = std::make_shared<UnderWay>();
  auto link = std::make_shared<QuicLink>(conn, [out] { return out->bytes.load(); }, under_way);
  // A teammate: the connection may look for a direct path, and keeps the relay as its standby.
  conn.allow_direct();

  // Whatever ends the connection from here on, the cleanup below runs: an entry left behind would keep
  // the peer counted as connected and never dialled again.
  std::exception_ptr result;
  rt::AbortHandle paths, pump, writer, watchdog;
  bool heard = false;  // the peer's first hello
  try {
    out->clock = net->clock;
    pump = rt::AbortHandle::spawn(conn.executor(), "peer frame pump",
                                 pump_frames(std::move(rx), out, link, under_way, peer, net->unsent_limit));
    writer = rt::AbortHandle::spawn(conn.executor(), "peer frame writer", write_frames(std::move(stream.send), out));
    watchdog =
        rt::AbortHandle::spawn(conn.executor(), "peer write watchdog", watch_writes(out, link, peer, net->read_stall));
    net::log(fmt::format("connected to {} ({})", short_id(peer), dialed ? "out" : "in"));
    paths = rt::AbortHandle::spawn(conn.executor(), "peer path log", log_paths(peer, conn));
    auto opening = pair_opened(*net, peer, ConnEntry{link, tx, net->clock(), serial, dialer, false}, dialed);
    dial_under_way.end();
    co_await act(opening, net, peer, tx, link.get(), serial, *team);
  } catch (...) {
    result = std::current_exception();
  }

  while (!result) {
    std::string text;
    net::Wire frame;
    try {
      text = co_await net::read_frame_text(stream.recv);
      // A ledger that is the one held here, byte for byte, or one merged now, is neither read nor merged.
      if (auto digest = ledger_digest(text); digest && peer_holds_ledger(*net, peer, *digest)) continue;
      frame = net::read_wire(text);
    } catch (...) {
      net::log(fmt::format("{} disconnected: {}", short_id(peer), current_error_text()));
      break;
    }
    const bool hello = std::holds_alternative<net::wire::Hello>(frame.kind);
    if (std::holds_alternative<net::wire::Ack>(frame.kind)) ++under_way->answers_read;
    ++under_way->handling;
    try {
      co_await handle_wire(std::move(frame), net, tx, peer);
      // Its first hello says the peer holds this connection (see PairChoice).
      if (hello && !std::exchange(heard, true))
        co_await act(pair_hello(*net, peer, serial), net, peer, tx, link.get(), serial, *team);
    } catch (...) {
      result = std::current_exception();
    }
    --under_way->handling;
    if (result) break;
  }

  pair_closed(*net, peer, serial);
  mail_closed(*net, peer, serial);
  std::optional<rt::Sender<net::Wire>> taken;
  {
    util::MutexLock lock(net->conns_mu);
    if (auto it = net->conns.find(peer); it != net->conns.end()) taken = it->second.tx;
  }
  if (!taken) {
    util::MutexLock lock(net->ledgers_mu);
    net->peer_ledgers.erase(peer);
    net->announced_early.erase(peer);
  } else {
    // A ledger or presence sent on this connection while it was the one (an edit's, a merge's, a session
    // just registered) may have gone down with it, though the peer is noted as holding the ledger and an
    // unchanged presence waits a minute to go again: the connection still taken carries both again. The
    // peer skips a ledger it holds unread.
    try {
      send_ledger(*net, peer, *taken);
    } catch (...) {
      net::log(fmt::format("{}: ledger not sent again: {}", short_id(peer), current_error_text()));
    }
    // Not at a stop, whose wait for the connections would wait for the presence too.
    try {
      std::shared_ptr<Host> host = net->store.lock();
      if (host && !net->endpoint.is_closed())
        taken->send(net::Wire{net::wire::PresenceFrame{co_await host->build_presence()}});
    } catch (...) {
      net::log(fmt::format("{}: presence not sent again: {}", short_id(peer), current_error_text()));
    }
  }
  {
    util::MutexLock lock(net->peers_mu);
    auto it = net->peers.find(peer);
    if (it != net->peers.end()) it->second.last_seen = std::max<std::int64_t>(net->now_ms(), 0);
  }
  pump.abort();
  writer.abort();
  watchdog.abort();
  paths.abort();
  // A peer sending once this machine's ledger counts it out hears why: a machine that left learns that
  // its leave was taken.
  if (no_longer_a_member(result)) conn.close(kNotAMember, "not a member of this team");
  else conn.close(0, "bye");
  if (result) std::rethrow_exception(result);
}

asio::awaitable<void> PeerProto::accept(quic::Connection conn) {
  auto net = net_.lock();
  if (!net) co_return;
  auto host = net->store.lock();
  if (!host) co_return;
  const quic::EndpointId peer = conn.remote_id();
  if (host->is_member(peer)) {
    host.reset();
    try {
      co_await run_connection(conn, net, false);
    } catch (...) {
      net::log(fmt::format("{}: {}", short_id(peer), current_error_text()));
    }
    co_return;
  }
  // A former member has one exchange per window: it hears the ledger once (without link and invites)
  // before it is turned away, and what of its own settles two removals is taken.
  if (take_former_turn(*net, peer)) {
    host.reset();
    co_await exchange_with_former_member(conn, net, false);
  }
  conn.close(kNotAMember, "not a member of this team");
}

std::string JoinProto::debug_text() const {
  return listener_ ? fmt::format("JoinProto((Weak), Some({}))", listener_->hex()) : "JoinProto((Weak), None)";
}

asio::awaitable<void> JoinProto::accept(quic::Connection conn) {
  auto net = net_.lock();
  if (!net) co_return;
  const quic::EndpointId peer = conn.remote_id();
  try {
    auto host = net->store.lock();
    if (!host) throw Error("shutting down");
    co_await host->serve_join(conn, net, peer, listener_);
  } catch (...) {
    net::log(fmt::format("join from {}: {}", short_id(peer), current_error_text()));
  }
}

quic::RouterBuilder& register_join_protocol(quic::RouterBuilder& builder, std::shared_ptr<JoinProto> handler) {
  return builder.accept(std::string(kJoinAlpn), std::move(handler));
}

}  // namespace zn::peer
