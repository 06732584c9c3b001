// The way to the relays falls back to the proxy: on host b the relay's port is blocked and the
// environment names an HTTP CONNECT proxy on host r. A short-lived endpoint bound directly stays
// offline, a probe through the proxy comes online, and the endpoint is bound again through it; the
// relay-proxy file then lists the relay so later starts use the proxy at once.

#include <stdlib.h>

#include <filesystem>

#include "harness.hpp"
#include "net/proxy.hpp"
#include "net/relay_check.hpp"
#include "netns.hpp"
#include "quic/server/relay_server.hpp"
#include "test_proxy.hpp"

namespace zn::quic::test {
namespace {

TEST_F(NetnsTest, AnEndpointThatCannotReachItsRelayFallsBackToTheProxy) {
  if (!has_nft_) GTEST_SKIP() << "nft is not installed; skipped";
  nft_drop("b", "output", {"ip", "daddr", "10.213.0.3", "tcp", "dport", "3340"});
  Host b(ns("b")), r(ns("r"));
  RelayServer relay(r.ex(), relay_options_on_r());
  auto proxy = start_relay_and_proxy(r, relay);

  char tmpl[] = "/tmp/zn-fallback-XXXXXX";
  const std::filesystem::path state = ::mkdtemp(tmpl);
  ::setenv("ZEPHANOR_NETWORK_HOME", state.c_str(), 1);
  ::setenv("https_proxy", "http://user:secret@10.213.0.3:3128", 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  testing::internal::CaptureStderr();
  auto got = b.run(net::bind_with_fallback(SecretKey::generate(), "http://10.213.0.3:3340", false));
  const bool online = b.run(net::online_within(got.endpoint, std::chrono::seconds(10)));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(online);
  EXPECT_GE(proxy->tunnels, 1);
  EXPECT_NE(log.find("no relay directly ("), std::string::npos) << log;
  EXPECT_NE(log.find("on a relay through the proxy at 10.213.0.3:3128"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret"), std::string::npos) << "the proxy's credentials were logged";
  EXPECT_EQ(net::read_relay_proxy_file(state / "relay-proxy"), std::vector<std::string>{"http://10.213.0.3:3340/"});
  b.run(got.endpoint.close());
  proxy->stop();
  r.run(relay.stop());
  ::unsetenv("https_proxy");
  std::filesystem::remove_all(state);
}

TEST(RelayOnLoopback, NeverUsesAProxy) {
  ::setenv("https_proxy", "http://10.0.0.1:3128", 1);
  EXPECT_FALSE(net::proxy_from_env({*RelayUrl::parse("http://127.0.0.1:3340"), *RelayUrl::parse("http://127.9.9.9:1")}));
  ::unsetenv("https_proxy");
}

}  // namespace
}  // namespace zn::quic::test
