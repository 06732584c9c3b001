// Each of the relay's resource limits holds against a client that tries to exceed it.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "relay_harness.hpp"
#include "wait.hpp"

namespace zn::quic::test {
namespace {

using namespace std::chrono_literals;
using zn::test::eventually;
using relay::FrameType;

// Collects the relay's log lines.
struct RelayLog {
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  std::function<void(std::string_view)> sink() {
    return [mu = mu, lines = lines](std::string_view text) {
      std::lock_guard lock(*mu);
      lines->emplace_back(text);
    };
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(*mu);
    return *lines;
  }
};

TEST(QuicRelayLimits, ClientThatDoesNotReadHoldsAtMostItsQueueAndIsDropped) {
  RelayServerOptions options;
  options.queue_bytes = 64 << 10;
  options.write_stall = 500ms;
  Relayed r(options);
  auto port = r.relay->local_endpoint().port();
  // The sink takes nothing; a small receive buffer makes the relay's queue fill soon.
  auto sink_key = SecretKey::generate();
  RawClient sink(port, 4096);
  log_in(sink, sink_key, r.url);
  RawClient sender(port);
  log_in(sender, SecretKey::generate(), r.url);
  auto datagram = pattern(60000, 1);
  for (int i = 0; i < 200; ++i)
    sender.write(relay::encode_frame(FrameType::send, sink_key.public_key().bytes, datagram));
  ASSERT_TRUE(eventually([&] { return r.relay->stats().stalled == 1; })) << "the sink was never dropped";
  auto stats = r.relay->stats();
  EXPECT_LE(stats.queue_peak, options.queue_bytes);
  EXPECT_GT(stats.dropped, 0u);
  // The sender is still served.
  sender.write(relay::encode_frame(FrameType::ping, pattern(8, 2)));
  EXPECT_EQ(sender.read().type, FrameType::pong);
}

// Publishes `rec` as `c`'s own and waits until the relay has taken it in.
void publish(RawClient& c, const AddrRecord& rec) {
  c.write(relay::encode_frame(FrameType::publish, relay::encode_record(rec)));
  c.write(relay::encode_frame(FrameType::ping, pattern(8, 0)));
  ASSERT_EQ(c.read().type, FrameType::pong);
}

// The found byte of `asker`'s lookup of `id`.
uint8_t looked_up(RawClient& asker, const EndpointId& id) {
  Bytes req;
  relay::put_u32(req, 7);
  asker.write(relay::encode_frame(FrameType::lookup, req, id.bytes));
  auto answer = asker.read();
  EXPECT_EQ(answer.type, FrameType::lookup_reply);
  return answer.payload.size() > 4 ? answer.payload[4] : uint8_t{255};
}

AddrRecord small_record(uint16_t port) {
  AddrRecord rec;
  rec.direct.emplace_back(asio::ip::make_address("10.0.0.1"), port);
  return rec;
}

// The largest record the protocol carries: eight relay URLs of about 1,000 bytes (8,194 bytes encoded).
AddrRecord largest_record() {
  AddrRecord rec;
  for (int i = 0; i < 8; ++i)
    rec.relays.push_back(*RelayUrl::parse("http://relay" + std::to_string(i) + ".example/" + std::string(1000, 'a')));
  return rec;
}

// The store's count limit holds, and a full store makes nobody's record go: the newcomers' are not kept.
TEST(QuicRelayLimits, AFullRecordTableKeepsWhatItHoldsAndTakesNoMore) {
  RelayServerOptions options;
  options.max_records = 5;
  Relayed r(options);
  auto port = r.relay->local_endpoint().port();
  std::vector<EndpointId> ids;
  std::vector<std::unique_ptr<RawClient>> publishers;  // a record lives while its link does
  for (int i = 0; i < 8; ++i) {
    auto key = SecretKey::generate();
    // Each from a source of its own, so that no source's share is what stops them.
    const auto from = "127.0." + std::to_string(10 + i) + ".1";
    auto& c = *publishers.emplace_back(std::make_unique<RawClient>(port, 0, from.c_str()));
    log_in(c, key, r.url);
    publish(c, small_record(static_cast<uint16_t>(1000 + i)));
    ids.push_back(key.public_key());
  }
  EXPECT_EQ(r.relay->stats().records, 5u);
  EXPECT_EQ(r.relay->stats().records_refused, 3u);
  RawClient asker(port);
  log_in(asker, SecretKey::generate(), r.url);
  for (size_t i = 0; i < ids.size(); ++i)
    EXPECT_EQ(looked_up(asker, ids[i]), i < 5 ? relay::kLookupFound : relay::kLookupUnknown) << i;
}

// Strangers with many keys published records as large as the protocol allows until the store was over
// its bytes, and the oldest went: a connected machine's among them, whose lookups then said "unknown".
// No record makes way for another now, and each source (an IPv4 /24) fills a sixteenth of the store at
// most, so a flood from a few sources leaves room for everyone else.
TEST(QuicRelayLimits, StrangersRecordsPushNoConnectedRecordOutAndEachSourceFillsOnlyItsShare) {
  RelayServerOptions options;
  options.max_record_bytes = 256 << 10;  // a source's share: 16 KiB, one of the largest records
  HandClock clock;                      // records never expire, however slow the machine
  options.clock = clock.fn();
  RelayLog log;
  options.log = log.sink();
  Relayed r(options);
  auto port = r.relay->local_endpoint().port();
  auto ann_key = SecretKey::generate();
  RawClient ann(port, 0, "127.0.0.1");
  log_in(ann, ann_key, r.url);
  publish(ann, small_record(1000));

  // 12 keys from each of four addresses, one in ann's /24, publish 384 KiB: half as much again as the store.
  const std::vector<std::string> sources = {"127.0.0.2", "127.0.1.1", "127.0.2.1", "127.0.3.1"};
  constexpr int kKeysPerSource = 12;
  const auto big = largest_record();
  ASSERT_EQ(relay::encode_record(big).size(), 8194u);
  std::vector<std::unique_ptr<RawClient>> flood;
  std::vector<std::vector<EndpointId>> flood_ids(sources.size());
  for (size_t s = 0; s < sources.size(); ++s)
    for (int i = 0; i < kKeysPerSource; ++i) {
      auto key = SecretKey::generate();
      auto& c = *flood.emplace_back(std::make_unique<RawClient>(port, 0, sources[s].c_str()));
      log_in(c, key, r.url);
      publish(c, big);
      flood_ids[s].push_back(key.public_key());
    }

  RawClient asker(port, 0, "127.0.9.1");
  log_in(asker, SecretKey::generate(), r.url);
  EXPECT_EQ(looked_up(asker, ann_key.public_key()), relay::kLookupFound) << "ann's record was pushed out";
  // Each flooding source kept what its share holds: one of the largest records (in ann's /24, beside hers).
  for (size_t s = 0; s < sources.size(); ++s) {
    int found = 0;
    for (const auto& id : flood_ids[s]) found += looked_up(asker, id) == relay::kLookupFound;
    EXPECT_EQ(found, 1) << sources[s];
  }
  EXPECT_EQ(r.relay->stats().records_refused, sources.size() * (kKeysPerSource - 1));
  // Logged, on a clock that stands still: one line for the whole flood.
  const auto lines = log.all();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "did not keep the address record of " + flood_ids[0][1].hex().substr(0, 10) +
                          " from 127.0.0.0/24: its source's share of the store (1250 records, 16384 bytes) is full");
  // The rest of the store is free for others: a machine of another source publishes and is found.
  auto bob_key = SecretKey::generate();
  RawClient bob(port, 0, "127.0.4.1");
  log_in(bob, bob_key, r.url);
  publish(bob, big);
  EXPECT_EQ(looked_up(asker, bob_key.public_key()), relay::kLookupFound);
  // Ann publishes anew (her addresses changed) within her source's share: the new record stands.
  publish(ann, small_record(2000));
  Bytes req;
  relay::put_u32(req, 9);
  asker.write(relay::encode_frame(FrameType::lookup, req, ann_key.public_key().bytes));
  auto answer = asker.read();
  ASSERT_GT(answer.payload.size(), 5u);
  auto rec = relay::decode_record(std::span(answer.payload).subspan(5));
  ASSERT_TRUE(rec);
  ASSERT_EQ(rec->direct.size(), 1u);
  EXPECT_EQ(rec->direct[0].port(), 2000);
}

// The per-address limits count an IPv6 client by its /64: a host given the whole block cannot pass
// them by taking a new address for each connection.
TEST(QuicRelayLimits, AnIPv6ClientIsCountedByItsSlash64) {
  struct Case {
    const char* address;
    const char* counted_as;
    const char* named;
  };
  const std::vector<Case> cases = {
      {"203.0.113.7", "203.0.113.7", "203.0.113.7"},
      {"::ffff:203.0.113.7", "203.0.113.7", "203.0.113.7"},
      {"2001:db8:1:2::1", "2001:db8:1:2::", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::", "2001:db8:1:3::/64"},
      {"::1", "::", "::/64"},
  };
  for (const auto& c : cases) {
    const asio::ip::address counted = limit_address(asio::ip::make_address(c.address));
    EXPECT_EQ(counted, asio::ip::make_address(c.counted_as)) << c.address;
    EXPECT_EQ(limit_address_text(counted), c.named) << c.address;
  }
}

TEST(QuicRelayLimits, OneAddressGetsItsShareAndIdleClientsMakeWayWhenFull) {
  RelayServerOptions options;
  options.max_per_address = 2;
  Relayed r(options);
  auto port = r.relay->local_endpoint().port();
  {
    RawClient a(port), b(port);
    log_in(a, SecretKey::generate(), r.url);
    log_in(b, SecretKey::generate(), r.url);
    RawClient c(port);
    EXPECT_TRUE(c.closed_by_server()) << "a third connection from one address";
    EXPECT_EQ(r.relay->stats().turned_away, 1u);
  }
  // Once they leave, the address has its places back: a newcomer is challenged, not refused.
  ASSERT_TRUE(eventually([&] {
    RawClient again(port);
    try {
      return again.read().type == FrameType::challenge;
    } catch (const std::exception&) {
      return false;  // closed while the places were still taken
    }
  }));

  // Idleness on the relay's clock, which only the test moves: however slow the machine, nobody is idle
  // before it says so.
  HandClock clock;
  RelayServerOptions full;
  full.max_clients = 2;
  full.idle_limit = 300ms;
  full.clock = clock.fn();
  Relayed f(full);
  auto fport = f.relay->local_endpoint().port();
  RawClient quiet(fport), pinging(fport);
  log_in(quiet, SecretKey::generate(), f.url);
  clock.advance(1ms);
  log_in(pinging, SecretKey::generate(), f.url);
  {
    RawClient early(fport);
    EXPECT_TRUE(early.closed_by_server()) << "admitted over the limit before anyone was idle";
  }
  clock.advance(400ms);
  // Pings keep a link alive but do not make it busy: both are idle now; the quieter goes.
  pinging.write(relay::encode_frame(FrameType::ping, pattern(8, 1)));
  EXPECT_EQ(pinging.read().type, FrameType::pong);
  RawClient late(fport);
  EXPECT_EQ(late.read().type, FrameType::challenge);
  EXPECT_EQ(f.relay->stats().idle_dropped, 1u);
  EXPECT_TRUE(quiet.closed_by_server());
}

// Eight connections that never log in, reopened as the challenge limit closes them, kept every member
// of their address off a relay that takes eight from it: they have a budget of their own now.
TEST(QuicRelayLimits, ConnectionsThatNeverLogInHaveTheirOwnBudgetAndKeepNoClientOut) {
  RelayServerOptions options;
  options.max_per_address = 2;
  options.max_waiting_per_address = 3;
  options.login_grace = std::chrono::milliseconds(0);  // each has had its time to log in
  Relayed r(options);
  auto port = r.relay->local_endpoint().port();
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 5; ++i) {
    silent.push_back(std::make_unique<RawClient>(port));
    ASSERT_EQ(silent.back()->read().type, FrameType::challenge) << i;
  }
  // Past their budget the oldest made way, one for each newer one.
  EXPECT_TRUE(silent[0]->closed_by_server());
  EXPECT_TRUE(silent[1]->closed_by_server());
  EXPECT_EQ(r.relay->stats().waiting_dropped, 2u);
  EXPECT_EQ(r.relay->stats().turned_away, 0u);
  // Members of the address log in beside them, up to the address's limit.
  auto first = r.net.bind(r.builder());
  auto second = r.net.bind(r.builder());
  r.net.run(first.online());
  r.net.run(second.online());
  // The limit counts clients: one more is refused, in place of the challenge...
  RawClient third(port);
  auto refused = third.read();
  EXPECT_EQ(refused.type, FrameType::refused);
  EXPECT_EQ(text_of(refused), "too many connections from one address (127.0.0.1): this relay takes 2 from one address");
  // ...or of "accepted" when the places filled while it logged in.
  RelayServerOptions two;
  two.max_per_address = 2;
  Relayed t(two);
  auto tport = t.relay->local_endpoint().port();
  RawClient a(tport), b(tport), c(tport);
  auto challenge = c.read();
  log_in(a, SecretKey::generate(), t.url);
  log_in(b, SecretKey::generate(), t.url);
  auto key = SecretKey::generate();
  c.write(login_frame(key, key.public_key(), t.url.text(), nonce_of(challenge)));
  auto answer = c.read();
  EXPECT_EQ(answer.type, FrameType::refused);
  EXPECT_EQ(text_of(answer), "too many connections from one address (127.0.0.1): this relay takes 2 from one address");
}

// Whether the relay has read every byte `c` sent it: the receive queue of the relay's end of `c`'s
// connection (this machine's TCP table) is empty.
bool relay_took_all_of(RawClient& c) {
  const auto local = c.sock.local_endpoint();
  const auto remote = c.sock.remote_endpoint();
  // The relay's end: local address and port the client's remote one, and the other way round, as the
  // table writes them (the address's bytes in memory order, the port in hexadecimal).
  auto hex = [](const asio::ip::tcp::endpoint& e) {
    const auto b = e.address().to_v4().to_bytes();
    return fmt::format("{:02X}{:02X}{:02X}{:02X}:{:04X}", b[3], b[2], b[1], b[0], e.port());
  };
  std::ifstream table("/proc/net/tcp");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream in(line);
    std::string slot, here, there, state, queues;
    in >> slot >> here >> there >> state >> queues;
    if (here == hex(remote) && there == hex(local)) return queues.substr(queues.find(':') + 1) == "00000000";
  }
  return false;
}

// 200 connections a second from a member's own address that never logged in kept it off the relay:
// with the address's places for them all within their time to log in, every newcomer was closed, the
// member too. Now the oldest that has said nothing makes way, so a member that answers its challenge
// logs in through any flood of them.
TEST(QuicRelayLimits, AFloodOfConnectionsThatNeverLogInKeepsNoMemberOut) {
  RelayServerOptions options;  // 16 places, 3 s to log in
  HandClock clock;             // which never pass: every flooding connection is within its time
  options.clock = clock.fn();
  Relayed r(options);
  auto port = r.relay->local_endpoint().port();
  std::vector<std::unique_ptr<RawClient>> flood;
  // Raw TCP that never sends a byte; the challenge each reads shows the relay has taken it.
  auto flood_more = [&](int n) {
    for (int i = 0; i < n; ++i) {
      flood.push_back(std::make_unique<RawClient>(port));
      ASSERT_EQ(flood.back()->read().type, FrameType::challenge) << flood.size();
    }
  };
  flood_more(40);
  RawClient member(port);
  relay::Frame challenge;
  ASSERT_NO_THROW(challenge = member.read()) << "the member was closed at the door";
  ASSERT_EQ(challenge.type, FrameType::challenge);
  // The flood goes on while the member answers: fewer newcomers than the places, which older silent ones
  // make way for.
  flood_more(10);
  auto key = SecretKey::generate();
  member.write(login_frame(key, key.public_key(), r.url.text(), nonce_of(challenge)));
  EXPECT_EQ(member.read().type, FrameType::accepted);
  // The oldest flooding connections made way, one for each newcomer past the 16 places.
  EXPECT_EQ(r.relay->stats().waiting_dropped, 50u + 1 - 16);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(flood[static_cast<size_t>(i)]->closed_by_server()) << i;
}

// A member's connection that has begun its login keeps its place through a flood of newer connections of
// its address that never send a byte: they make way for each other. When every place holds a login
// under way, a newcomer is closed until the oldest has had its time to finish.
TEST(QuicRelayLimits, ALoginUnderWayKeepsItsPlaceThroughAFlood) {
  RelayServerOptions options;
  options.max_waiting_per_address = 3;
  HandClock clock;
  options.clock = clock.fn();
  Relayed r(options);
  auto port = r.relay->local_endpoint().port();
  RawClient member(port);
  auto challenge = member.read();
  ASSERT_EQ(challenge.type, FrameType::challenge);
  auto key = SecretKey::generate();
  const auto login = login_frame(key, key.public_key(), r.url.text(), nonce_of(challenge));
  member.write(Bytes(login.begin(), login.begin() + 10));
  ASSERT_TRUE(eventually([&] { return relay_took_all_of(member); }));
  std::vector<std::unique_ptr<RawClient>> flood;
  for (int i = 0; i < 8; ++i) {
    flood.push_back(std::make_unique<RawClient>(port));
    EXPECT_EQ(flood.back()->read().type, FrameType::challenge) << i;
  }
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(flood[static_cast<size_t>(i)]->closed_by_server()) << i;
  EXPECT_EQ(r.relay->stats().waiting_dropped, 6u);
  member.write(Bytes(login.begin() + 10, login.end()));
  EXPECT_EQ(member.read().type, FrameType::accepted);

  // Three logins under way fill the places: a newcomer is closed while they are within their time...
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 3; ++i) {
    auto& c = *slow.emplace_back(std::make_unique<RawClient>(port));
    ASSERT_EQ(c.read().type, FrameType::challenge);
    c.write(Bytes(login.begin(), login.begin() + 10));
    ASSERT_TRUE(eventually([&] { return relay_took_all_of(c); }));
  }
  {
    RawClient late(port);
    EXPECT_TRUE(late.closed_by_server());
  }
  // ...and once the oldest has had it, it makes way.
  clock.advance(options.login_grace);
  RawClient later(port);
  EXPECT_EQ(later.read().type, FrameType::challenge);
  EXPECT_TRUE(slow[0]->closed_by_server());
}

TEST(QuicRelayLimits, AClientPastTheAddressLimitIsToldWhyAndTheRelayLogsIt) {
  RelayLog log;
  RelayServerOptions options;
  options.max_per_address = 2;
  options.log = log.sink();
  // The log's pace on a clock that stands still: the flood below is one instant, however long it takes.
  HandClock clock;
  options.clock = clock.fn();
  Relayed r(options);
  // Two endpoints from 127.0.0.1 take the places; the third's relay status names the cause.
  auto first = r.net.bind(r.builder());
  auto second = r.net.bind(r.builder());
  r.net.run(first.online());
  r.net.run(second.online());
  auto third = r.net.bind(r.builder());
  auto watch = third.watch_relays();
  std::optional<std::vector<RelayStatus>> status;
  for (int i = 0; i < 10; ++i) {
    status = r.net.run(watch.next());
    ASSERT_TRUE(status);
    if (!status->empty() && status->front().state == RelayState::failed && status->front().error) break;
  }
  ASSERT_EQ(status->front().state, RelayState::failed);
  EXPECT_EQ(*status->front().error,
            "relay refused us: too many connections from one address (127.0.0.1): this relay takes 2 from one "
            "address");
  EXPECT_FALSE(third.is_online());
  auto lines = log.all();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "refused a connection from 127.0.0.1: too many connections from one address (127.0.0.1): "
                           "this relay takes 2 from one address");
  // A flood of refused connections writes a line a second at most, each counting what it left out.
  for (int i = 0; i < 20; ++i) {
    RawClient c(r.relay->local_endpoint().port());
    EXPECT_EQ(c.read().type, FrameType::refused);
  }
  EXPECT_LE(log.all().size(), lines.size() + 2);
  EXPECT_GE(r.relay->stats().turned_away, 21u);
}

// An endpoint the relay turns away does not come back at once: its tries after a refusal are spaced
// 1 s, then 2 s (up to a minute), where a link that only failed is tried again within 5 s. Measured
// from before the first refusal to after the third, so the spacing can only be longer on a slow
// machine, never shorter (a late look at the first refusal would shorten it).
TEST(QuicRelayLimits, AnEndpointTurnedAwayTriesAgainWithAGrowingPause) {
  RelayServerOptions options;
  options.max_per_address = 1;
  Relayed r(options);
  auto first = r.net.bind(r.builder());
  r.net.run(first.online());
  const auto before_first = std::chrono::steady_clock::now();
  auto refused = r.net.bind(r.builder());
  ASSERT_TRUE(eventually([&] { return r.relay->stats().turned_away >= 3; }));
  EXPECT_GE(std::chrono::steady_clock::now() - before_first, 3s);
  EXPECT_FALSE(refused.is_online());
}

// Sends `n` lookups of random ids at once; how many were answered "busy".
int busy_answers(RawClient& c, int n) {
  for (int i = 0; i < n; ++i) {
    Bytes req;
    relay::put_u32(req, static_cast<uint32_t>(i));
    c.write(relay::encode_frame(FrameType::lookup, req, SecretKey::generate().public_key().bytes));
  }
  int busy = 0;
  for (int i = 0; i < n; ++i) {
    auto answer = c.read();
    EXPECT_EQ(answer.type, FrameType::lookup_reply);
    EXPECT_EQ(answer.payload.size(), 5u);
    if (answer.payload.size() == 5 && answer.payload[4] == relay::kLookupBusy) ++busy;
  }
  return busy;
}

TEST(QuicRelayLimits, LookupsPastAClientsRateAreAnsweredBusyAndTheRateHolds) {
  RelayLog log;
  RelayServerOptions options;  // 20 a second, bursts of 100, per client
  options.log = log.sink();
  // The bucket refills only as the test moves the relay's clock, however long the machine takes to answer.
  HandClock clock;
  options.clock = clock.fn();
  Relayed r(options);
  RawClient c(r.relay->local_endpoint().port());
  auto key = SecretKey::generate();
  log_in(c, key, r.url);
  EXPECT_EQ(busy_answers(c, 300), 200) << "past the burst of 100";
  // Then 20 a second: each second of asking 40, 20 are answered.
  for (int second = 0; second < 2; ++second) {
    clock.advance(1s);
    EXPECT_EQ(busy_answers(c, 40), 20) << second;
  }
  EXPECT_EQ(r.relay->stats().lookups_busy, 240u);
  auto lines = log.all();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "answered lookups from " + key.public_key().hex().substr(0, 10) +
                               " at 127.0.0.1 \"busy\": over 20 a second from one client");
  EXPECT_LE(lines.size(), 1u) << "one line per 10 s per client";
}

TEST(QuicRelayLimits, ClientsOfOneAddressShareItsLookupRateAndReconnectingBuysNoFreshBurst) {
  RelayServerOptions options;
  options.lookups_per_client = 1000;
  options.lookup_burst_client = 1000;
  options.lookups_per_address = 2;
  options.lookup_burst_address = 50;
  // The buckets on a clock that stands still: they refill by nothing while a starved machine answers.
  HandClock clock;
  options.clock = clock.fn();
  Relayed r(options);
  auto port = r.relay->local_endpoint().port();
  // Each client publishes a record, which the relay keeps while its link is up: the records show when
  // the relay has seen them all leave.
  auto join = [&](RawClient& c) {
    log_in(c, SecretKey::generate(), r.url);
    c.write(relay::encode_frame(FrameType::publish, relay::encode_record(AddrRecord{})));
    c.write(relay::encode_frame(FrameType::ping, pattern(8, 0)));
    ASSERT_EQ(c.read().type, FrameType::pong);
  };
  RawClient a(port), b(port);
  join(a);
  join(b);
  EXPECT_EQ(busy_answers(a, 40), 0);
  EXPECT_GE(busy_answers(b, 40), 29) << "the address had 10 left";
  {
    RawClient again(port);
    join(again);
  }
  a.sock.close();
  b.sock.close();
  ASSERT_TRUE(eventually([&] { return r.relay->stats().records == 0; })) << "the clients never left";
  RawClient fresh(port);
  log_in(fresh, SecretKey::generate(), r.url);
  EXPECT_GE(busy_answers(fresh, 10), 8) << "a new connection from the address starts with its old bucket";
}

// Sixteen clients flooding lookups from a joiner's address made its code join fail. Each client has a
// share of its address's rate that its neighbours cannot take, the shares add up to that rate, and a
// known id is as "busy" as an unknown one past the limits.
TEST(QuicRelayLimits, AClientGetsItsShareOfItsAddresssLookupsWhileItsNeighboursFlood) {
  RelayServerOptions options;
  options.lookups_per_client = 100000;
  options.lookup_burst_client = 100000;
  options.lookups_per_address = 20;
  options.lookup_burst_address = 20;
  // The buckets refill only as the test moves the relay's clock: 20 ms between the joiner's tries.
  HandClock clock;
  options.clock = clock.fn();
  Relayed r(options);
  auto port = r.relay->local_endpoint().port();
  auto owner_key = SecretKey::generate();
  RawClient owner(port);
  log_in(owner, owner_key, r.url);
  AddrRecord rec;
  rec.direct.emplace_back(asio::ip::make_address("10.0.0.1"), static_cast<uint16_t>(1000));
  owner.write(relay::encode_frame(FrameType::publish, relay::encode_record(rec)));
  owner.write(relay::encode_frame(FrameType::ping, pattern(8, 0)));
  ASSERT_EQ(owner.read().type, FrameType::pong);
  auto lookup = [&](RawClient& c, uint32_t req) {
    Bytes payload;
    relay::put_u32(payload, req);
    c.write(relay::encode_frame(FrameType::lookup, payload, owner_key.public_key().bytes));
    auto answer = c.read();
    EXPECT_EQ(answer.type, FrameType::lookup_reply);
    return answer.payload.size() > 4 ? answer.payload[4] : uint8_t{255};
  };
  const auto start = clock.now();
  std::atomic<bool> flooding{true};
  std::atomic<int> flood_answered{0};
  RawClient flooder(port);
  log_in(flooder, SecretKey::generate(), r.url);
  const int first_answered = 200 - busy_answers(flooder, 200);
  // The address's burst and the flooder's share are gone: the known id is "busy" too, like any other.
  int known_busy = 0;
  for (uint32_t i = 0; i < 20; ++i) known_busy += lookup(flooder, i) == relay::kLookupBusy;
  EXPECT_GE(known_busy, 10);
  std::thread flood([&] {
    while (flooding) flood_answered += 50 - busy_answers(flooder, 50);
  });
  RawClient joiner(port);
  log_in(joiner, SecretKey::generate(), r.url);
  int tries = 0, found = 0;
  while (found == 0 && tries < 1000) {
    ++tries;
    const auto answer = lookup(joiner, 100 + static_cast<uint32_t>(tries));
    if (answer == relay::kLookupFound) ++found;
    else EXPECT_EQ(answer, relay::kLookupBusy);
    if (found == 0) clock.advance(20ms);
  }
  flooding = false;
  flood.join();
  EXPECT_EQ(found, 1) << "the joiner never got a lookup in " << tries << " tries";
  // The address stays within its rate: its bucket and the shares' bursts at most beyond it.
  const double seconds = std::chrono::duration<double>(clock.now() - start).count();
  EXPECT_LE(first_answered + (20 - known_busy) + flood_answered + found, static_cast<int>(20 * seconds) + 20 + 3 * 2 + 1)
      << seconds << " s";
}

// The listening socket of this process on `port`.
int listening_socket(uint16_t port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    int listening = 0;
    socklen_t len = sizeof listening;
    sockaddr_in addr{};
    socklen_t alen = sizeof addr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) == 0 && addr.sin_family == AF_INET &&
        ntohs(addr.sin_port) == port)
      return fd;
  }
  return -1;
}

// Accept fails at once and again on every retry, as it does once descriptors run out (EMFILE).
// (Running this process out of descriptors would take the sanitizers' own checks down with it;
// a listening socket shut for reading fails every accept with EINVAL just as fast.)
TEST(QuicRelayLimits, AcceptBacksOffWhileItFailsAndClientLimitFitsTheDescriptors) {
  RelayServerOptions options;
  options.max_clients = 1'000'000'000;
  Relayed r(options);
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  EXPECT_LT(r.relay->max_clients(), lim.rlim_cur);

  int fd = listening_socket(r.relay->local_endpoint().port());
  ASSERT_GE(fd, 0);
  auto before = r.relay->stats().accept_errors;
  // The pauses after the first seven failures add up to 5 + 10 + ... + 320 = 635 ms. Measured from before
  // the first, so a slow machine can only make it longer; a loop that spins fails them all at once.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(::shutdown(fd, SHUT_RD), 0);
  ASSERT_TRUE(eventually([&] { return r.relay->stats().accept_errors >= before + 8; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 635ms) << "the accept loop spins on a failing accept";
}

}  // namespace
}  // namespace zn::quic::test
