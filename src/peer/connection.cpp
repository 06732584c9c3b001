#include "peer/connection.hpp"

#include <fmt/format.h>

#include "net/frame.hpp"
#include "net/log.hpp"
#include "peer/handle.hpp"
#include "peer/relay_watch.hpp"
#include "rt/error.hpp"
#include "rt/notify.hpp"
#include "rt/task_set.hpp"

namespace zn::net {

using namespace std::chrono_literals;

namespace {

asio::awaitable<void> write_frames(quic::SendStream out, rt::Receiver<Wire> rx) {
  for (;;) {
    std::optional<Wire> frame = co_await rx.recv();
    if (!frame) break;
    try {
      co_await write_frame(out, serialize_wire(*frame));
    } catch (...) {
      break;
    }
  }
  try {
    co_await out.finish();
  } catch (...) {
  }
}

}  // namespace

bool register_connection(TeamNetwork& net, const quic::EndpointId& peer, ConnEntry entry) {
  std::shared_ptr<PeerLink> replaced;
  {
    util::MutexLock lock(net.conns_mu);
    auto it = net.conns.find(peer);
    if (it != net.conns.end()) {
      ConnEntry& old = it->second;
      if (!old.connection->is_closed()) {
        const quic::EndpointId low = std::min(net.own_id, peer);
        if (entry.since - old.since < kDuplicateWindow && !(entry.dialer == low) && old.dialer == low) {
          entry.connection->close(0, "duplicate connection");
          return false;
        }
      }
      replaced = old.connection;
      old = std::move(entry);
    } else {
      net.conns.emplace(peer, std::move(entry));
    }
  }
  if (replaced) replaced->close(0, "replaced");
  return true;
}

asio::awaitable<void> run_connection(quic::Connection conn, std::shared_ptr<TeamNetwork> net, bool dialed) {
  const quic::EndpointId peer = conn.remote_id();
  std::shared_ptr<Host> host = net->store.lock();
  if (!host) throw Error("shutting down");
  auto team = host->team_id();
  if (!team) throw Error("not in a team");
  quic::BiStream stream = dialed ? co_await conn.open_bi() : co_await conn.accept_bi();
  const quic::EndpointId dialer = dialed ? net->own_id : peer;
  auto [tx, rx] = rt::channel<Wire>(conn.executor());
  const std::uint64_t serial = net->next_serial.fetch_add(1);

  auto link = std::make_shared<QuicLink>(conn);
  if (!register_connection(*net, peer, ConnEntry{link, tx, net->clock(), serial, dialer})) co_return;

  // Whatever ends the connection from here on, the cleanup below runs: a registered entry left
  // behind would keep the peer counted as connected and never dialled again.
  std::exception_ptr result;
  rt::AbortHandle paths, writer;
  try {
    log(fmt::format("connected to {} ({})", short_id(peer), dialed ? "out" : "in"));
    paths = rt::AbortHandle::spawn(conn.executor(), log_paths(peer, conn));
    writer = rt::AbortHandle::spawn(conn.executor(), write_frames(std::move(stream.send), std::move(rx)));
    tx.send(Wire{wire::Hello{*team, kProtocolVersion}});
    if (auto ledger = host->team_snapshot()) tx.send(copy_wire_for_peer(Wire{wire::State{std::move(*ledger)}}, peer));
    tx.send(Wire{wire::PresenceFrame{co_await host->build_presence()}});
    for (auto& m : host->outbox_for_peer(peer)) tx.send(Wire{wire::Msg{std::move(m)}});
  } catch (...) {
    result = std::current_exception();
  }
  host.reset();

  while (!result) {
    std::string text;
    Wire frame;
    try {
      text = co_await read_frame_text(stream.recv);
      frame = read_wire(text);
    } catch (...) {
      log(fmt::format("{} disconnected: {}", short_id(peer), current_error_text()));
      break;
    }
    try {
      co_await handle_wire(std::move(frame), net, tx, peer);
    } catch (...) {
      result = std::current_exception();
      break;
    }
  }

  {
    util::MutexLock lock(net->conns_mu);
    auto it = net->conns.find(peer);
    if (it != net->conns.end() && it->second.serial == serial) net->conns.erase(it);
  }
  {
    util::MutexLock lock(net->peers_mu);
    auto it = net->peers.find(peer);
    if (it != net->peers.end()) it->second.last_seen = std::max<std::int64_t>(net->now_ms(), 0);
  }
  writer.abort();
  paths.abort();
  conn.close(0, "bye");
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
      log(fmt::format("{}: {}", short_id(peer), current_error_text()));
    }
    co_return;
  }
  // A former member hears the ledger once (without link and invites) before it is turned away.
  bool former = false;
  if (auto ledger = host->team_snapshot(); ledger && team::find_member(*ledger, peer.bytes)) {
    if (auto copy = host->team_snapshot()) {
      former = true;
      try {
        quic::BiStream stream = co_await conn.accept_bi();
        try {
          co_await write_frame(stream.send, serialize_wire(Wire{wire::State{team_state_for_outsider(*copy)}}));
        } catch (...) {
        }
        try {
          co_await stream.send.finish();
        } catch (...) {
        }
        co_await rt::sleep_for(2s);
      } catch (...) {
      }
    }
  }
  (void)former;
  conn.close(403, "not a member of this team");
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
    log(fmt::format("join from {}: {}", short_id(peer), current_error_text()));
  }
}

quic::RouterBuilder& register_join_protocol(quic::RouterBuilder& builder, std::shared_ptr<JoinProto> handler) {
  return builder.accept(std::string(kJoinAlpn), std::move(handler));
}

}  // namespace zn::net
