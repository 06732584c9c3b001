// DNS address lookup: the record's name and strings, a resolver slower than the deadline, and the
// wrapper that keeps relays learnt elsewhere out.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <future>
#include <thread>

#include "harness.hpp"
#include "quic/lookups/dns_lookup.hpp"

namespace zn::quic::test {

TEST(DnsLookup, RecordStringsGiveRelaysAndDirectAddresses) {
  auto r = addr_record_from_txt({"relay=https://r.example.com", "addr=192.0.2.1:4433", "addr=[2001:db8::1]:9",
                                 "addr=192.0.2.1:4433", "addr=nohost:1", "addr=1.2.3.4:0", "addr=1.2.3.4:70000",
                                 "relay=not a url", "other=x"});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->relays.size(), 1u);
  EXPECT_EQ(r->relays[0].text(), "https://r.example.com/");
  ASSERT_EQ(r->direct.size(), 2u);
  EXPECT_TRUE(r->direct[0].address().is_v4());
  EXPECT_FALSE(addr_record_from_txt({"addr=bad", "x"}));
  EXPECT_FALSE(addr_record_from_txt({}));
  EndpointId id;
  const std::string name = dns_record_name(id, "dns.example.net");
  EXPECT_EQ(name, "_zephanor." + std::string(52, 'a') + ".dns.example.net");
}

TEST(DnsLookup, AnswersWithinTheDeadlineCountAndLateOnesAreDropped) {
  Net net;
  std::string asked;
  auto quick = dns_lookup("o.test", [&](const std::string& n) {
    asked = n;
    return std::vector<std::string>{"addr=127.0.0.1:5"};
  });
  auto found = net.run(quick->resolve(EndpointId{}, std::chrono::steady_clock::now() + std::chrono::seconds(2))).record;
  ASSERT_TRUE(found);
  EXPECT_EQ(found->direct.size(), 1u);
  EXPECT_EQ(asked, dns_record_name(EndpointId{}, "o.test"));
  // The slow answer comes only once the lookup has given up: its deadline, not the answer, ended it.
  std::promise<void> release;
  auto answer_now = release.get_future().share();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto slow = dns_lookup("o.test", [answer_now, answered](const std::string&) {
    answer_now.wait();
    *answered = true;
    return std::vector<std::string>{"addr=127.0.0.1:5"};
  });
  EXPECT_FALSE(net.run(slow->resolve(EndpointId{}, std::chrono::steady_clock::now() + std::chrono::milliseconds(100))).record);
  release.set_value();
  EXPECT_TRUE(zn::test::eventually([&] { return answered->load(); }));  // the late answer is dropped
}

// A query that hangs past the end of the lookup's executor (a runtime ended meanwhile) reaches nothing
// of it when it answers at last.
TEST(DnsLookup, AQueryAnsweringAfterItsExecutorEndedTouchesNothingOfIt) {
  std::promise<void> release;
  auto answer_now = release.get_future().share();
  auto asked = std::make_shared<std::atomic<bool>>(false);
  auto query_alive = std::make_shared<int>();
  std::weak_ptr<int> query_seen = query_alive;
  auto slow = dns_lookup("o.test", [answer_now, asked, query_alive](const std::string&) {
    *asked = true;
    answer_now.wait();
    return std::vector<std::string>{"addr=127.0.0.1:5"};
  });
  query_alive.reset();
  {
    asio::thread_pool pool(1);
    asio::co_spawn(pool, slow->resolve(EndpointId{}, std::chrono::steady_clock::now() + zn::test::kHangGuard),
                   asio::detached);
    ASSERT_TRUE(zn::test::eventually([&] { return asked->load(); }));
  }  // the executor ends while the query hangs
  slow.reset();
  release.set_value();
  // The query's thread has let go of all it held once its copy of the query is gone.
  EXPECT_TRUE(zn::test::eventually([&] { return query_seen.expired(); }));
}

class Fixed : public AddressLookup {
 public:
  explicit Fixed(AddrRecord r) : r_(std::move(r)) {}
  void start(LookupHost&) override {}
  void publish(const AddrRecord& record) override { published = record; }
  asio::awaitable<Resolved> resolve(EndpointId, Deadline) override { co_return Resolved{r_}; }
  void stop() override {}
  AddrRecord r_;
  std::optional<AddrRecord> published;
};

TEST(DnsLookup, NoRelaysPassesOnOnlyDirectAddresses) {
  Net net;
  AddrRecord both{{*RelayUrl::parse("https://other.example.com")}, {{asio::ip::make_address("10.0.0.2"), 7}}};
  auto inner = std::make_shared<Fixed>(both);
  auto wrapped = no_relays(inner);
  auto found =
      net.run(wrapped->resolve(EndpointId{}, std::chrono::steady_clock::now() + std::chrono::seconds(1))).record;
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->relays.empty());
  EXPECT_EQ(found->direct.size(), 1u);
  wrapped->publish(both);
  EXPECT_EQ(inner->published->relays.size(), 1u);  // publishing is the wrapped service's own
  inner->r_.direct.clear();
  EXPECT_FALSE(
      net.run(wrapped->resolve(EndpointId{}, std::chrono::steady_clock::now() + std::chrono::seconds(1))).record);
}

}  // namespace zn::quic::test
