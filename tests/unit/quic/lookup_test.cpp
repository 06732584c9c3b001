/*
 * Checks how an endpoint drives its address lookup services through their whole life: started by
 * the bind, handed the endpoint's own record, asked during a dial, stopped at close or when a bind
 * fails. A fake service backed by a fixed table notes each of these calls, and the tests read its
 * notes afterwards. The last part binds twice with one relay lookup to see the second bind
 * refused.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "harness.hpp"
#include "quic/lookup.hpp"

namespace zn::quic::test {
namespace {

// A lookup service that knows a fixed table and records what the endpoint publishes.
class TableLookup : public AddressLookup {
 public:
  // Throws before anything is recorded, so a service that failed to start leaves started_for
  // empty.
  void start(LookupHost& host) override {
    if (fail_start) throw Error("the table is locked");
    std::lock_guard lock(mu);
    started_for = host.lookup_id();
  }
  void publish(const AddrRecord& record) override {
    std::lock_guard lock(mu);
    published.push_back(record);
  }
  // The id is noted before the table is searched, so a miss counts as asked too. An unknown id
  // gives an empty Resolved, not an error. The lock may span the whole body because nothing here
  // suspends while holding it.
  asio::awaitable<Resolved> resolve(EndpointId id, Deadline) override {
    std::lock_guard lock(mu);
    asked.push_back(id);
    auto it = table.find(id);
    if (it == table.end()) co_return Resolved{};
    co_return Resolved{it->second};
  }
  void stop() override { stopped = true; }

  bool fail_start = false;
  std::mutex mu;
  std::map<EndpointId, AddrRecord> table;
  std::optional<EndpointId> started_for;
  std::vector<AddrRecord> published;
  std::vector<EndpointId> asked;
  std::atomic<bool> stopped{false};
};

TEST(QuicLookup, DialAsksEveryServiceAndMergesWhatTheyFound) {
  Net net;
  auto server = net.bind(SecretKey::generate());
  auto router = RouterBuilder(server).accept("test/echo", std::make_shared<EchoProto>()).spawn(net.ex());
  // The first service knows nothing, the second the server's direct address: both are asked.
  auto empty = std::make_shared<TableLookup>();
  auto table = std::make_shared<TableLookup>();
  table->table[server.id()] = AddrRecord{{}, {loopback(server)}};
  auto key = SecretKey::generate();
  auto client = net.bind(EndpointBuilder(key).lookup(empty).lookup(table));
  EXPECT_EQ(table->started_for, key.public_key());

  // The dialled address carries the id alone, so the connection can only come from the record in
  // the second table.
  auto conn = net.run(client.connect(EndpointAddr{server.id(), {}, {}}, "test/echo"));
  EXPECT_EQ(conn.remote_id(), server.id());
  EXPECT_EQ(empty->asked, std::vector<EndpointId>{server.id()});
  EXPECT_EQ(table->asked, std::vector<EndpointId>{server.id()});
  // The endpoint published its own direct addresses to every service.
  for (auto* service : {empty.get(), table.get()}) {
    std::lock_guard lock(service->mu);
    // Stops the test here if nothing was published, since front() on an empty vector is undefined.
    ASSERT_FALSE(service->published.empty());
    auto& direct = service->published.front().direct;
    EXPECT_NE(std::find(direct.begin(), direct.end(), loopback(client)), direct.end());
  }
  try {
    net.run(client.connect(EndpointAddr{SecretKey::generate().public_key(), {}, {}}, "test/echo"));
    ADD_FAILURE() << "connected to an id no service knows";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), "no_address");
  }
  conn.close(0, "bye");
  net.run(client.close());
  EXPECT_TRUE(table->stopped);
  net.run(router.shutdown());
}

TEST(QuicLookup, ServiceThatCannotStartFailsTheBindAndServesOneEndpoint) {
  Net net;
  auto first = std::make_shared<TableLookup>();
  auto broken = std::make_shared<TableLookup>();
  broken->fail_start = true;
  try {
    // The order matters: first is registered ahead of broken, so the check below covers undoing a
    // start that had already succeeded.
    net.bind(EndpointBuilder(SecretKey::generate()).lookup(first).lookup(broken));
    ADD_FAILURE() << "bound with a lookup service that failed";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "the table is locked");
  }
  EXPECT_TRUE(first->stopped) << "the service started before the failure was left running";

  auto relay = relay_lookup(*RelayUrl::parse("http://127.0.0.1:9"));
  // The returned endpoint is not kept, yet the next bind with the same relay object must still be
  // refused.
  net.bind(EndpointBuilder(SecretKey::generate()).lookup(relay));
  try {
    net.bind(EndpointBuilder(SecretKey::generate()).lookup(relay));
    ADD_FAILURE() << "one lookup service started for two endpoints";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "an address lookup serves one endpoint");
  }
}

}  // namespace
}  // namespace zn::quic::test
