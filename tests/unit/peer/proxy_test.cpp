// The way to the relays: which proxy the environment names, the relay-proxy file, and the texts.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "net/proxy.hpp"

namespace zn::net {
namespace {

// Checks how the relays are reached, from proxy variables through to the text a user reads. The
// fixture clears the six proxy variables and points ZEPHANOR_NETWORK_HOME at a fresh folder, so
// the machine's own settings and an earlier test's file cannot affect a result. The environment is
// shared by the whole process, so a test sets its variables after SetUp and before the call that
// reads them. What keep_way_to_relays writes into that folder is then read back through
// relay_proxy and read_relay_proxy_file.
class Proxy : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) ::unsetenv(v);
    // mkdtemp overwrites the trailing X's in place, so the template has to be a writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "zn-proxy-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    ::setenv("ZEPHANOR_NETWORK_HOME", dir.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // Each URL must parse, because the result is dereferenced without a check.
  static std::vector<quic::RelayUrl> relays(std::initializer_list<const char*> urls) {
    std::vector<quic::RelayUrl> out;
    for (auto u : urls) out.push_back(*quic::RelayUrl::parse(u));
    return out;
  }
  std::filesystem::path dir;
};

TEST_F(Proxy, TheEnvironmentsProxyForRelays) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    std::vector<quic::RelayUrl> relays;
    // nullopt means no proxy is used for these relays.
    std::optional<std::string> proxy;  // "scheme host port"
  };
  const auto remote = relays({"https://relay.example.com"});
  const std::vector<Case> cases = {
      {{{"https_proxy", "proxy.corp:3128"}}, remote, "http proxy.corp 3128"},
      {{{"https_proxy", "http://a:1"}, {"HTTPS_PROXY", "http://b:2"}}, remote, "http a 1"},
      {{{"https_proxy", "  "}, {"HTTPS_PROXY", "http://b:2"}}, remote, "http b 2"},
      {{{"https_proxy", "http://[bad"}, {"all_proxy", "http://c:3"}}, remote, std::nullopt},
      {{{"all_proxy", "http://c:3"}}, remote, "http c 3"},
      {{{"https_proxy", "socks5://s:1080"}}, remote, std::nullopt},
      {{{"https_proxy", "https://p"}}, remote, "https p 443"},
      {{{"https_proxy", "http://p:8"}, {"no_proxy", "*"}}, remote, std::nullopt},
      {{{"https_proxy", "http://p:8"}, {"no_proxy", ".example.com"}}, remote, std::nullopt},
      {{{"https_proxy", "http://p:8"}, {"no_proxy", "EXAMPLE.com"}}, relays({"https://example.com"}), std::nullopt},
      {{{"https_proxy", "http://p:8"}, {"no_proxy", "other, example.com"}}, relays({"https://notexample.com"}),
       "http p 8"},
      {{{"https_proxy", "http://p:8"}}, relays({"http://localhost:3340", "http://x.localhost", "http://127.0.0.1:1",
                                                "http://[::1]:2"}),
       std::nullopt},
      {{{"https_proxy", "http://p:8"}}, relays({"http://127.0.0.1:1", "https://relay.example.com"}), "http p 8"},
  };
  for (const auto& c : cases) {
    // Without this, the unreadable https_proxy of the fourth case would still be set in the fifth,
    // which sets only all_proxy and expects `http c 3`.
    for (const char* v : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) ::unsetenv(v);
    for (auto [k, v] : c.env) ::setenv(k, v, 1);
    auto p = proxy_from_env(c.relays);
    std::optional<std::string> got;
    if (p) got = p->scheme + " " + p->host + " " + std::to_string(p->port_or_default());
    EXPECT_EQ(got, c.proxy) << (c.env.empty() ? "" : c.env[0].second);
  }
}

TEST_F(Proxy, TheRelayProxyFileRemembersRelaysReachedThroughTheProxy) {
  const auto r1 = relays({"https://one.example.com"});
  const auto r2 = relays({"https://two.example.com"});
  ::setenv("https_proxy", "http://p:8", 1);
  EXPECT_FALSE(relay_proxy(r1));  // no file: nothing, whatever the environment says
  // The calls for two, one, two leave one before two: keeping a listed relay again moves it last.
  keep_way_to_relays(ProxyUrl::parse("http://p:8"), r2);
  keep_way_to_relays(ProxyUrl::parse("http://p:8"), r1);
  keep_way_to_relays(ProxyUrl::parse("http://p:8"), r2);  // moves to the end, not twice
  EXPECT_EQ(read_relay_proxy_file(dir / "relay-proxy"),
            (std::vector<std::string>{"https://one.example.com/", "https://two.example.com/"}));
  EXPECT_TRUE(relay_proxy(r1));
  ::unsetenv("https_proxy");
  EXPECT_FALSE(relay_proxy(r1));  // listed, but no proxy variable
  // No proxy means the relay was reached directly, which takes it off the list; the file goes with
  // its last entry.
  keep_way_to_relays(std::nullopt, r1);
  keep_way_to_relays(std::nullopt, r2);
  EXPECT_FALSE(std::filesystem::exists(dir / "relay-proxy"));
}

TEST_F(Proxy, TextsNameTheWayWithoutCredentials) {
  EXPECT_EQ(describe_proxy(std::nullopt), "directly");
  EXPECT_EQ(describe_proxy(ProxyUrl::parse("https://user:pw@p.corp")), "through the proxy at p.corp:443");
  EXPECT_EQ(describe_proxy(ProxyUrl::parse("http://p.corp")), "through the proxy at p.corp:80");
  auto url = *quic::RelayUrl::parse("https://r.example.com");
  EXPECT_EQ(relay_status_text({}), "no answer");
  EXPECT_EQ(relay_status_text({{url, quic::RelayState::failed, "Connection closed"}}),
            "https://r.example.com/: Connection ended");
  // One connected relay is enough for no hint to be given.
  EXPECT_FALSE(proxy_hint({{url, quic::RelayState::connected, std::nullopt}}, {url}));
  EXPECT_EQ(*proxy_hint({}, {url}), "no answer; if this computer reaches the internet only through a proxy, set HTTPS_PROXY");
  ::setenv("https_proxy", "http://u:secret@p:8", 1);
  // With a proxy variable set, the advice to set one gives way to naming both ways tried, and
  // `u:secret` stays out of the text.
  EXPECT_EQ(*proxy_hint({}, {url}), "no answer, directly or through the proxy at p:8");
}

}  // namespace
}  // namespace zn::net
