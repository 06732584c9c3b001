// Figures for the peer-to-peer layer on loopback, in one run: a bare UDP echo round trip as the
// yardstick, then handshake time, small-frame ping-pong and bulk throughput, directly and through
// a relay (a client that does not punch, so the relay figures stay the relay's), then relayed
// connections moving to a direct path: time to the move, round trip after it, a bulk transfer
// across it. Prints one line per figure and the ratios the targets are stated in.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_future.hpp>

#include "quic/endpoint.hpp"
#include "quic/endpoint_impl.hpp"
#include "quic/server/relay_server.hpp"
#include "quic/router.hpp"
#include "quic/strand.hpp"
#include "rt/error.hpp"

using namespace zn::quic;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

asio::awaitable<void> write_frame(SendStream& s, const Bytes& payload) {
  Bytes out(4 + payload.size());
  uint32_t n = static_cast<uint32_t>(payload.size());
  out[0] = static_cast<uint8_t>(n >> 24);
  out[1] = static_cast<uint8_t>(n >> 16);
  out[2] = static_cast<uint8_t>(n >> 8);
  out[3] = static_cast<uint8_t>(n);
  std::copy(payload.begin(), payload.end(), out.begin() + 4);
  co_await s.write_all(out);
}

asio::awaitable<Bytes> read_frame(RecvStream& r) {
  uint8_t hdr[4];
  co_await r.read_exact(hdr);
  size_t n = static_cast<size_t>(hdr[0]) << 24 | static_cast<size_t>(hdr[1]) << 16 |
             static_cast<size_t>(hdr[2]) << 8 | hdr[3];
  Bytes out(n);
  if (n) co_await r.read_exact(out);
  co_return out;
}

// Echoes frames; a stream that starts with a zero-length frame is a bulk sink instead.
class Echo : public ProtocolHandler {
 public:
  asio::awaitable<void> accept(Connection conn) override {
    // Its clients are its own: their relayed connections may punch (one that does not speaks as
    // before direct paths and sends nothing).
    conn.allow_direct();
    try {
      auto bi = co_await conn.accept_bi();
      while (true) {
        auto f = co_await read_frame(bi.recv);
        if (f.empty()) {
          Bytes buf(1 << 16);
          while (co_await bi.recv.read_some(buf) > 0) {
          }
          Bytes ack = {1};
          co_await bi.send.write_all(ack);
          co_await bi.send.finish();
          co_return;
        }
        co_await write_frame(bi.send, f);
      }
    } catch (const std::exception&) {
    }
  }
};

constexpr int kRounds = 1000;
constexpr int kRepeats = 3;  // each round-trip figure is the median of this many runs

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Figures {
  double handshake_median_ms = 0;
  double handshake_max_ms = 0;
  double rt_foreign_us = 0;  // ping-pong driven from an executor of the caller's own
  double rt_conn_us = 0;     // ping-pong driven from the connection's executor
  double bulk_mbit = 0;
};

// `rounds` round trips of one small frame; microseconds per round trip.
asio::awaitable<double> pingpong(BiStream& bi, int rounds) {
  std::string text = R"({"t":"presence","n":1,"from":"3f041609d8aae224"})";
  Bytes msg(text.begin(), text.end());
  auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    co_await write_frame(bi.send, msg);
    co_await read_frame(bi.recv);
  }
  co_return ms_since(t0) * 1000 / rounds;
}

// Both ways of driving a connection: from the caller's executor (each call hops to the
// connection's strand and back) and from a task spawned on the connection's executor.
asio::awaitable<void> pingpongs(Connection conn, int rounds, Figures& f) {
  auto bi = co_await conn.open_bi();
  co_await pingpong(bi, 20);  // warm-up
  std::vector<double> foreign, own;
  for (int i = 0; i < kRepeats; ++i) {
    foreign.push_back(co_await pingpong(bi, rounds));
    own.push_back(co_await asio::co_spawn(conn.executor(), pingpong(bi, rounds), asio::use_awaitable));
  }
  f.rt_foreign_us = median(foreign);
  f.rt_conn_us = median(own);
  co_await bi.send.finish();
}

asio::awaitable<Figures> measure(Endpoint client, EndpointAddr target, int handshakes, int rounds,
                                 size_t bulk_bytes) {
  Figures f;
  if (handshakes > 0) {
    std::vector<double> times;
    for (int i = 0; i < handshakes; ++i) {
      auto t0 = Clock::now();
      auto conn = co_await client.connect(target, "bench/1");
      times.push_back(ms_since(t0));
      conn.close(0, "bye");
    }
    f.handshake_median_ms = median(times);
    f.handshake_max_ms = *std::max_element(times.begin(), times.end());
  }

  auto conn = co_await client.connect(target, "bench/1");
  co_await pingpongs(conn, rounds, f);
  conn.close(0, "bye");
  if (bulk_bytes == 0) co_return f;

  auto bulk = co_await client.connect(target, "bench/1");
  {
    auto bi = co_await bulk.open_bi();
    Bytes none;
    co_await write_frame(bi.send, none);
    Bytes chunk(1 << 18, 0x5a);
    auto t0 = Clock::now();
    for (size_t sent = 0; sent < bulk_bytes; sent += chunk.size()) co_await bi.send.write_all(chunk);
    co_await bi.send.finish();
    uint8_t ack;
    co_await bi.recv.read_exact(std::span(&ack, 1));
    f.bulk_mbit = static_cast<double>(bulk_bytes) * 8 / 1e6 / (ms_since(t0) / 1000);
  }
  bulk.close(0, "bye");
  co_return f;
}

double udp_echo_us(int rounds) {
  asio::io_context io;
  asio::ip::udp::socket a(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::udp::socket b(io, {asio::ip::address_v4::loopback(), 0});
  std::thread echo([&] {
    std::array<char, 256> buf;
    asio::ip::udp::endpoint from;
    for (int i = 0; i < rounds + 10; ++i) {
      auto n = b.receive_from(asio::buffer(buf), from);
      b.send_to(asio::buffer(buf.data(), n), from);
    }
  });
  std::array<char, 64> msg{};
  std::array<char, 256> buf;
  auto to = b.local_endpoint();
  for (int i = 0; i < 10; ++i) {
    a.send_to(asio::buffer(msg), to);
    a.receive(asio::buffer(buf));
  }
  auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    a.send_to(asio::buffer(msg), to);
    a.receive(asio::buffer(buf));
  }
  double us = ms_since(t0) * 1000 / rounds;
  echo.join();
  return us;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Until the connection's selected path is direct; false if it ended first or took longer than
// `limit` (a move that never comes ends the benchmark instead of holding it).
asio::awaitable<bool> until_direct(Connection conn, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto watch = conn.watch_paths();
  auto moved = [](PathWatcher& watch) -> asio::awaitable<void> {
    while (auto snap = co_await watch.next())
      for (const auto& p : snap->paths)
        if (snap->selected && p.id == *snap->selected && !p.relay) co_return;
  };
  auto won = co_await detail::race(moved(watch), detail::sleep_for(limit));
  if (won != 0) co_return false;
  auto paths = conn.paths();
  co_return paths.selected && paths.paths.size() > 1 && *paths.selected == paths.paths.back().id;
}

struct Move {
  double to_direct_ms = 0;
  double rt_after_us = 0;
  double path_rtt_us = 0;  // what `paths()` reports for the direct path
};

// A relayed connection from a fresh client: the time from its handshake to its move, then a
// ping-pong on the direct path.
asio::awaitable<Move> one_move(Endpoint client, EndpointAddr target, int rounds) {
  Move m;
  auto conn = co_await client.connect(target, "bench/1");
  conn.allow_direct();
  auto t0 = Clock::now();
  if (!co_await until_direct(conn)) {
    conn.close(0, "bye");
    throw zn::Error("the relayed connection did not move to a direct path within 30 s");
  }
  m.to_direct_ms = ms_since(t0);
  if (rounds > 0) {
    auto bi = co_await conn.open_bi();
    co_await pingpong(bi, 20);
    m.rt_after_us = co_await pingpong(bi, rounds);
    m.path_rtt_us = std::chrono::duration<double, std::micro>(conn.rtt()).count();
    co_await bi.send.finish();
  }
  conn.close(0, "bye");
  co_return m;
}

// Bulk from the moment a relayed connection is up, across its move: throughput, the longest wait
// for the transport to take a chunk, and whether it moved meanwhile.
asio::awaitable<void> bulk_across_move(Endpoint client, EndpointAddr target, size_t bytes) {
  auto conn = co_await client.connect(target, "bench/1");
  conn.allow_direct();
  auto bi = co_await conn.open_bi();
  Bytes none;
  co_await write_frame(bi.send, none);
  Bytes chunk(1 << 16, 0x5a);
  double stall = 0;
  auto t0 = Clock::now(), last = t0;
  for (size_t sent = 0; sent < bytes; sent += chunk.size()) {
    co_await bi.send.write_all(chunk);
    stall = std::max(stall, ms_since(last));
    last = Clock::now();
  }
  co_await bi.send.finish();
  uint8_t ack;
  co_await bi.recv.read_exact(std::span(&ack, 1));
  double mbit = static_cast<double>(bytes) * 8 / 1e6 / (ms_since(t0) / 1000);
  auto paths = conn.paths();
  bool moved = paths.selected && paths.paths.size() > 1 && *paths.selected == paths.paths.back().id;
  std::printf("bulk across a move: %zu MiB at %.0f Mbit/s, longest wait for the transport %.1f ms, %s\n",
              bytes >> 20, mbit, stall, moved ? "moved to direct during it" : "still relayed at its end");
  conn.close(0, "bye");
}

void print(const char* name, const Figures& f, int rounds) {
  std::printf("%-7s handshake median %.2f ms (max %.2f) | %d ping-pongs: %.1f us/rt from the caller's executor, "
              "%.1f us/rt from the connection's | bulk %.0f Mbit/s\n",
              name, f.handshake_median_ms, f.handshake_max_ms, rounds, f.rt_foreign_us, f.rt_conn_us, f.bulk_mbit);
}

}  // namespace

// `bench_quic` prints every figure; `bench_quic pingpong N [relay]` runs N round trips only, direct
// or through the relay (for profiling).
int main(int argc, char** argv) {
  try {
    int only_rounds = 0;
    bool only_relay = argc == 4 && std::string_view(argv[3]) == "relay";
    if ((argc == 3 || only_relay) && std::string_view(argv[1]) == "pingpong") only_rounds = std::atoi(argv[2]);
    if (argc > 1 && only_rounds <= 0) {
      std::fprintf(stderr, "usage: bench_quic [pingpong ROUNDS [relay]]\n");
      return 2;
    }
    std::vector<double> echoes;
    for (int i = 0; i < kRepeats; ++i) echoes.push_back(udp_echo_us(kRounds));
    double udp_us = median(echoes);
    std::printf("udp echo round trip on loopback: %.1f us (median of %d runs of %d; %.1f to %.1f)\n", udp_us,
                kRepeats, kRounds, *std::min_element(echoes.begin(), echoes.end()),
                *std::max_element(echoes.begin(), echoes.end()));

    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    auto run = [&](auto a) { return asio::co_spawn(io, std::move(a), asio::use_future).get(); };

    RelayServer relay(io.get_executor(), {});
    relay.start();
    auto url = *RelayUrl::parse("http://127.0.0.1:" + std::to_string(relay.local_endpoint().port()));

    EndpointBuilder sb(SecretKey::generate());
    sb.relays({url});
    auto server = run(sb.bind(io.get_executor()));
    auto router = RouterBuilder(server).accept("bench/1", std::make_shared<Echo>()).spawn(io.get_executor());
    // Clients bound from the layer's own settings: one that punches, one that stays on the relay.
    auto bind_client = [&](bool direct_paths) {
      zn::quic::detail::EndpointConfig cfg;
      cfg.key = SecretKey::generate();
      cfg.relays = {url};
      cfg.direct_paths = direct_paths;
      auto impl = std::make_shared<zn::quic::detail::EndpointImpl>(io.get_executor(), std::move(cfg));
      run(zn::quic::detail::on_strand<void>(
          impl->strand, [](std::shared_ptr<zn::quic::detail::EndpointImpl> i) -> asio::awaitable<void> {
            i->start();
            co_return;
          }(impl)));
      Endpoint ep(impl);
      run(ep.online());
      return ep;
    };
    auto client = bind_client(false);
    run(server.online());

    asio::ip::udp::endpoint direct;
    for (auto& b : server.bound_sockets())
      if (b.address().is_v4()) direct = {asio::ip::address_v4::loopback(), b.port()};
    EndpointAddr direct_target{server.id(), {}, {direct}};

    if (only_rounds > 0) {
      auto d = run(measure(client, only_relay ? EndpointAddr{server.id(), {url}, {}} : direct_target, 0,
                           only_rounds, 0));
      std::printf("%s ping-pong: %.1f us/rt from the caller's executor (%.2fx udp echo), %.1f us/rt from the "
                  "connection's (%.2fx)\n",
                  only_relay ? "relay" : "direct", d.rt_foreign_us, d.rt_foreign_us / udp_us, d.rt_conn_us,
                  d.rt_conn_us / udp_us);
    } else {
      auto d = run(measure(client, direct_target, 200, kRounds, 32 << 20));
      print("direct", d, kRounds);
      auto r = run(measure(client, EndpointAddr{server.id(), {url}, {}}, 50, kRounds, 8 << 20));
      print("relay", r, kRounds);
      std::printf("ratios: direct round trip / udp echo = %.2f from the caller's executor, %.2f from the "
                  "connection's (target <= 3); handshake %.2f ms (target < 5); relay round trip / direct = %.2f "
                  "and %.2f (target <= 3)\n",
                  d.rt_foreign_us / udp_us, d.rt_conn_us / udp_us, d.handshake_median_ms,
                  r.rt_foreign_us / d.rt_foreign_us, r.rt_conn_us / d.rt_conn_us);

      constexpr int kMoves = 40;
      EndpointAddr relayed{server.id(), {url}, {}};
      std::vector<double> to_direct, after;
      double path_rtt = 0;
      for (int i = 0; i < kMoves; ++i) {
        auto mover = bind_client(true);
        auto m = run(one_move(mover, relayed, i < kRepeats ? kRounds : 0));
        to_direct.push_back(m.to_direct_ms);
        if (i < kRepeats) after.push_back(m.rt_after_us), path_rtt = m.path_rtt_us;
        run(mover.close());
      }
      std::printf("move to direct (%d relayed connections, each from a fresh client): p50 %.1f ms, p99 %.1f ms, max "
                  "%.1f ms (target < 3000)\n",
                  kMoves, percentile(to_direct, 0.5), percentile(to_direct, 0.99), percentile(to_direct, 1.0));
      std::printf("round trip: relayed %.1f us before the move, %.1f us after (direct connection %.1f us); the "
                  "direct path reports %.1f us\n",
                  r.rt_foreign_us, median(after), d.rt_foreign_us, path_rtt);
      auto mover = bind_client(true);
      run(bulk_across_move(mover, relayed, 64 << 20));
      run(mover.close());
    }

    run(router.shutdown());
    run(client.close());
    run(relay.stop());
    work.reset();
    io.stop();
    runner.join();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench failed: %s\n", zn::Error::from_current_exception().short_form().c_str());
    return 1;
  }
  return 0;
}
