// What floods and strangers cost the team's machines: a flood of huge messages from a teammate's key,
// a relay's limit for one address, connections that never log in, a stranger on the join protocol.

#include <set>

#include "teamnet.hpp"

namespace {

// An office behind one address on a relay that takes two connections from it: the third machine
// is told why, its log says so, and the relay logs the refusal.
TEST_F(TeamNet, AMachinePastTheRelaysLimitForOneAddressLogsWhyItWasTurnedAway) {
  restart_relay({"--max-per-address", "2"});
  // Two clients of the address take its places (connections that never log in would not).
  asio::thread_pool pool(2);
  std::vector<quic::Endpoint> held;
  while (held.size() < 2) {
    quic::EndpointBuilder builder(quic::SecretKey::generate());
    builder.relays({*quic::RelayUrl::parse(relay_url)});
    held.push_back(run_on(pool, builder.bind(pool.get_executor())));
    run_on(pool, held.back().online());
  }
  start(a);
  const std::string why = "too many connections from one address (127.0.0.1): this relay takes 2 from one address";
  EXPECT_TRUE(logged(a, "net: relay unreachable: ")) << slurp(a.log_path());
  EXPECT_TRUE(logged(a, "relay refused us: " + why)) << slurp(a.log_path());
  EXPECT_NE(slurp(root / "relay.log").find("] refused a connection from 127.0.0.1: " + why), std::string::npos)
      << slurp(root / "relay.log");
  for (auto& ep : held) run_on(pool, ep.close());
}

// Eight connections that never log in, reopened as the 10 s challenge limit closed them, kept every
// member at their address off a relay that takes eight from one address. Twelve, reopened at once as
// the relay closes them, keep nobody off now: they have a budget of their own (sixteen).
TEST_F(TeamNet, ConnectionsThatNeverLogInKeepNoMemberOffTheRelay) {
  restart_relay({"--max-per-address", "8"});
  const std::string port = relay_url.substr(relay_url.rfind(':') + 1);
  auto open_one = [&]() -> int {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) return fd;
    ::close(fd);
    return -1;
  };
  std::vector<int> silent;
  while (silent.size() < 12)
    if (int fd = open_one(); fd >= 0) silent.push_back(fd);
  // Whatever the relay closes is opened again at once.
  std::atomic<bool> flooding{true};
  std::thread reopen([&] {
    while (flooding) {
      // Waits for a connection the relay closed (or wrote to); the timeout only looks at `flooding` again.
      std::vector<pollfd> watched;
      for (int fd : silent) watched.push_back(pollfd{fd, POLLIN, 0});
      if (::poll(watched.data(), watched.size(), 100) <= 0) continue;
      for (int& fd : silent) {
        char byte;
        const auto n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
          ::close(fd);
          fd = -1;
          while (flooding && fd < 0) fd = open_one();
        }
      }
    }
  });
  both_up();
  flooding = false;
  reopen.join();
  for (int fd : silent)
    if (fd >= 0) ::close(fd);
  EXPECT_EQ(slurp(a.log_path()).find("relay refused us"), std::string::npos) << slurp(a.log_path());
}

// The resident memory of a process, in bytes.
std::size_t resident_bytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// The UDP ports a process holds: its sockets' inodes, found in the kernel's table of UDP sockets.
std::set<std::uint16_t> udp_ports_of(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = fs::read_symlink(fd.path(), ec).string();
    if (!ec && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<std::uint16_t> ports;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      // sl local remote st tx:rx tr:when retrnsmt uid timeout inode
      std::istringstream row(line);
      std::string field[10];
      for (auto& f : field) row >> f;
      if (inodes.contains(field[9]))
        ports.insert(static_cast<std::uint16_t>(std::stoul(field[1].substr(field[1].find(':') + 1), nullptr, 16)));
    }
  }
  return ports;
}

// bob's machine, scripted: his key on an endpoint of the QUIC layer, connected to a1 through the
// relay, floods it with 150 message frames whose ids are 1 MiB each and reads nothing back: the old
// unbounded queue grew by ~150 MB, well past the bound checked here.
TEST_F(TeamNet, AFloodOfMessagesWithHugeIdsDoesNotGrowTheTeammatesMemory) {
  // The sanitizer's quarantine would keep every freed frame (256 MB by default): measure what the
  // program holds, not what the sanitizer keeps.
  start(a, {{"ASAN_OPTIONS", "detect_leaks=0:quarantine_size_mb=0"}});
  ASSERT_TRUE(logged(a, "net: on relay " + relay_url)) << slurp(a.log_path());
  auto seed_of = [](const fs::path& file) {
    const std::string bytes = slurp(file);
    std::array<std::uint8_t, 32> seed{};
    std::copy_n(bytes.begin(), std::min<std::size_t>(bytes.size(), 32), seed.begin());
    return seed;
  };
  const auto a_id = quic::SecretKey::from_seed(seed_of(a.state() / "machine.key")).public_key();
  const auto url = *quic::RelayUrl::parse(relay_url);
  asio::thread_pool pool(2);
  auto step = [&](auto awaitable) { return run_on(pool, std::move(awaitable)); };
  quic::EndpointBuilder builder(quic::SecretKey::from_seed(seed_of(b.state() / "machine.key")));
  builder.relays({url});
  auto ep = step(builder.bind(pool.get_executor()));
  auto conn = step(ep.connect(quic::EndpointAddr{a_id, {url}, {}}, "vantor/1"));
  auto stream = step(conn.open_bi());
  auto frame = [](const std::string& text) {
    const auto n = static_cast<std::uint32_t>(text.size());
    std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                    static_cast<char>(n)};
    return out + text;
  };
  auto write = [&](std::string bytes) {
    step([&stream, bytes = std::move(bytes)]() -> asio::awaitable<void> {
      co_await stream.send.write_all(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    }());
  };
  write(frame("{\"t\":\"hello\",\"team\":\"" + team_id + "\",\"proto\":1}"));
  ASSERT_TRUE(logged(a, "net: connected to ")) << slurp(a.log_path());
  // The daemon's first frame back (its hello): it has taken the connection, and what that costs is in
  // the measure before.
  step([&stream]() -> asio::awaitable<std::string> { co_return co_await net::read_frame_text(stream.recv); }());
  const std::size_t before = resident_bytes(a.daemon.pid());

  std::atomic<bool> flooding{true};
  std::atomic<std::size_t> peak{before};
  std::atomic<std::size_t> samples{0};
  std::thread sampler([&] {
    while (flooding) {
      peak = std::max<std::size_t>(peak, resident_bytes(a.daemon.pid()));
      ++samples;
      // A sample every 20 ms: the resident size is only seen by asking.
      std::this_thread::sleep_for(20ms);
    }
  });
  const std::string msg = frame("{\"t\":\"msg\",\"msg\":{\"id\":\"" + std::string(1 << 20, '0') +
                                "\",\"from\":\"bob/x\",\"to\":\"ann/y\",\"body\":\"hi\",\"wake\":false,"
                                "\"sent_at\":0}}");
  constexpr std::size_t kFrames = 150;
  for (std::size_t i = 0; i < kFrames; ++i) write(msg);
  const std::string refused = "net: refused a message from ";
  auto refusals = [&] {
    std::size_t n = 0;
    const std::string log = slurp(a.log_path());
    for (auto at = log.find(refused); at != std::string::npos; at = log.find(refused, at + 1)) ++n;
    return n;
  };
  zn::test::eventually([&] { return refusals() >= kFrames; });
  // The sampler has seen the daemon after its last refusal too.
  const std::size_t sampled = samples;
  zn::test::eventually([&] { return samples >= sampled + 2; });
  flooding = false;
  sampler.join();
  EXPECT_EQ(refusals(), kFrames);
  EXPECT_NE(slurp(a.log_path()).find(": malformed message (its id is not a ULID)"), std::string::npos);
  // Before, every ack echoed its 1 MiB id into an unbounded queue: 23 -> 427 MB on the Release build.
  // What may rise now: the transport's receive window (up to 24 MiB once tuned), a few frames being
  // read and parsed, and the sanitizer's own bookkeeping of them.
  EXPECT_LT(peak - before, std::size_t{64} << 20)
      << "before " << (before >> 20) << " MiB, peak " << (peak >> 20) << " MiB";
  std::printf("a1's resident memory: %zu MiB before the flood, %zu MiB at its peak\n", before >> 20, peak.load() >> 20);
  conn.close(0, "bye");
  step(ep.close());
}

// A stranger with a fresh key dials ann's a1 through the relay on the join protocol, names an address
// of a third party as its candidate (a socket of the test) and never sends its join request: a1 sends
// nothing there, and closes the connection at the join request's limit (a1 keeps its real limits).
TEST_F(TeamNet, AStrangerSteersNoProbeAndASilentJoinerIsClosedAtItsLimit) {
  start(a, {{"ZEPHANOR_NETWORK_TEST_LIMITS", "0"}});
  ASSERT_TRUE(logged(a, "net: on relay " + relay_url)) << slurp(a.log_path());
  const std::string key_bytes = slurp(a.state() / "machine.key");
  std::array<std::uint8_t, 32> seed{};
  std::copy_n(key_bytes.begin(), std::min<std::size_t>(key_bytes.size(), 32), seed.begin());
  const auto a_id = quic::SecretKey::from_seed(seed).public_key();

  asio::io_context third_io;
  asio::ip::udp::socket third(third_io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  third.non_blocking(true);

  asio::thread_pool pool(2);
  auto step = [&](auto awaitable) { return run_on(pool, std::move(awaitable)); };
  quic::detail::EndpointConfig cfg;
  cfg.key = quic::SecretKey::generate();
  cfg.relays = {*quic::RelayUrl::parse(relay_url)};
  cfg.announced_candidates = std::vector{third.local_endpoint()};
  auto impl = std::make_shared<quic::detail::EndpointImpl>(pool.get_executor(), cfg);
  step(quic::detail::on_strand<void>(impl->strand, [](std::shared_ptr<quic::detail::EndpointImpl> i) -> asio::awaitable<void> {
    i->start();
    co_return;
  }(impl)));
  quic::Endpoint ep(impl);
  auto conn = step(ep.connect(quic::EndpointAddr{a_id, {cfg.relays.front()}, {}}, "vantor/join/1"));
  conn.allow_direct();  // its own side sends its candidates
  const auto closed = step(conn.closed());
  EXPECT_EQ(closed.reason, "no join request in time") << closed.text();
  EXPECT_TRUE(logged(a, ": sent no join request in time; closed")) << slurp(a.log_path());
  // Anything a1 sent toward the named address came long before the close. Only a1's sockets count:
  // another program's connection to a port the kernel has since handed to the test's socket is not a1's.
  const std::set<std::uint16_t> a1_ports = udp_ports_of(a.daemon.pid());
  ASSERT_FALSE(a1_ports.empty());
  std::array<std::uint8_t, 64> buf;
  for (;;) {
    asio::ip::udp::endpoint from;
    asio::error_code ec;
    const auto got = third.receive_from(asio::buffer(buf), from, 0, ec);
    if (ec == asio::error::would_block) break;
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_FALSE(from.address().is_loopback() && a1_ports.contains(from.port()))
        << got << " bytes from a1 (" << from << ") reached the address the stranger named";
  }
  step(ep.close());
}

}  // namespace
