// Pairing through an https relay on loopback: the code names the central's home relay, and the agent
// reaches the central by that relay alone and keeps it in central.json.

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "../central/central_fixture.hpp"
#include "dispatch/agent/pair.hpp"
#include "dispatch/wire/wait.hpp"
#include "quic/server/relay_server.hpp"
#include "temp_dir.hpp"
#include "wait.hpp"

namespace zn::dispatch::agent {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// The exchange waits for an answer that this test itself gives, so it runs on a second thread with
// its own pool while this thread asks the central for the pending agent and allows it.
TEST(PairThroughRelay, TheCodeNamesTheHttpsRelayAndTheAgentPairsThroughIt) {
  zn::test::TempDir certs;
  std::string cert = (certs.path / "cert.pem").string(), key = (certs.path / "key.pem").string();
  // The certificate signs itself and names localhost, the host used in the URL below, so the
  // central and the agent can both take the same file as their authority.
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost "
                    "-addext subjectAltName=DNS:localhost -keyout " + key + " -out " + cert + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "openssl could not make a test certificate";

  zn::test::Pool relay_pool;
  quic::RelayServerOptions options;
  options.tls_cert = cert;
  options.tls_key = key;
  quic::RelayServer relay(relay_pool.ex(), options);
  relay.start();
  // Built after start(), from the port the relay is really listening on.
  std::string url = "https://localhost:" + std::to_string(relay.local_endpoint().port()) + "/";
  auto relay_url = *quic::RelayUrl::parse(url);

  central::testing::Central c({relay_url}, cert);
  // The code is asked for only once the central is online at its relay, because it has to name
  // that relay.
  ASSERT_TRUE(c.pool.run(wire::within(20s, c.s->endpoint.online()), 30s)) << "the central never reached its relay";
  std::string text = c.result(R"({"id":1,"op":"pair_code"})")["code"];
  auto code = parse_pair_code(text);
  ASSERT_EQ(code.relay, url);

  // The agent knows no address of the central but the relay in the code.
  zn::test::Pool agent_pool;
  zn::test::TempDir home;
  auto agent_ep = agent_pool.run(
      quic::EndpointBuilder(quic::SecretKey::generate()).relays({relay_url}).relay_ca_file(cert).bind(agent_pool.ex()));
  // The lambda captures by reference. The future is declared after everything it captures, and its
  // destructor waits for the thread, so a failed assertion below cannot leave the exchange running
  // on destroyed objects.
  auto pairing = std::async(std::launch::async, [&] {
    agent_pool.run(pair_exchange(agent_ep, code, "pc", AgentHome{home.path}), 60s);
  });
  Json pending;
  // Polls until the request shows up. The result is not looked at here; if the wait runs out, the
  // size check below fails.
  zn::test::eventually([&] {
    pending = c.result(R"({"id":2,"op":"list"})")["pending"];
    return !pending.empty();
  });
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["id"], agent_ep.id().hex());
  EXPECT_EQ(c.error(R"({"id":3,"op":"answer","agent":")" + agent_ep.id().hex() + R"(","allow":true})"), "ok");
  // get() rethrows what the exchange threw, and it must return before central.json is read.
  pairing.get();
  auto saved = Json::parse(zn::test::slurp(home.path / "central.json"));
  EXPECT_EQ(saved["relay"], url);
  EXPECT_EQ(saved["central"], c.s->endpoint.id().hex());
  EXPECT_EQ(c.scalar("SELECT state FROM agents"), "active");

  // The checks are done by now, so an error or a timeout while closing does not fail the test. The
  // agent closes while its relay still runs.
  try {
    agent_pool.run(agent_ep.close(), 5s);
    relay_pool.run(relay.stop(), 5s);
  } catch (...) {
  }
}

}  // namespace
}  // namespace zn::dispatch::agent
