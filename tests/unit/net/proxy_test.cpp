/*
 * Tests how the proxy for reaching relays is chosen from environment variables, how relays reached
 * through it are remembered in a file, and what text a user sees when no relay answers. The
 * environment belongs to the whole process, so the tests go through set_env, which clears the
 * proxy variables before setting the ones a case names. proxy_from_env decides from the variables
 * and the relays alone, while relay_proxy also wants one of the relays to be listed in the
 * relay-proxy file that keep_way_to_relays maintains.
 */
#include "net/proxy.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace zn::net {
namespace {

namespace fs = std::filesystem;

const char* const kVars[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"};

// Each case sets exactly the proxy variables it names.
void set_env(const std::map<std::string, std::string>& vars) {
  // Variables of the shell that runs the tests would otherwise leak into the cases, for instance a
  // no_proxy that turns an expected proxy into none.
  for (const char* v : kVars) ::unsetenv(v);
  for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
}

// The parse result is used unchecked, so the addresses passed in must be valid.
std::vector<quic::RelayUrl> relays(std::initializer_list<const char*> urls) {
  std::vector<quic::RelayUrl> out;
  for (const char* u : urls) out.push_back(*quic::RelayUrl::parse(u));
  return out;
}

// Joins the full address and its description, so one string pins both: for the case with
// credentials, u:p must be in the first part and absent from the second.
std::string proxy_text(const std::optional<ProxyUrl>& p) { return p ? p->url + " " + describe_proxy(p) : "none"; }

TEST(Proxy, FromTheEnvironment) {
  const auto one = relays({"https://relay.example.com"});
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::vector<quic::RelayUrl> relays;
    std::string want;
  };
  // A blank or non-UTF-8 value passes the search on to the next variable, but an unparsable one
  // ends it with no proxy, even with all_proxy set. A no_proxy entry matches the host itself or a
  // suffix that starts at a dot, in either letter case: example.com covers relay.example.com but
  // not notexample.com. One relay that is neither local nor excluded is enough for the proxy to be
  // used.
  const std::vector<Case> cases = {
      {"none set", {}, one, "none"},
      {"host and port", {{"https_proxy", "proxy.lan:3128"}}, one, "http://proxy.lan:3128 through the proxy at proxy.lan:3128"},
      {"lower case first", {{"https_proxy", "http://a.lan:1"}, {"HTTPS_PROXY", "http://b.lan:2"}}, one,
       "http://a.lan:1 through the proxy at a.lan:1"},
      {"blank passes on", {{"https_proxy", "  "}, {"HTTPS_PROXY", "http://b.lan:2"}}, one, "http://b.lan:2 through the proxy at b.lan:2"},
      {"not UTF-8 passes on", {{"https_proxy", "\xff"}, {"HTTPS_PROXY", "http://b.lan:2"}}, one,
       "http://b.lan:2 through the proxy at b.lan:2"},
      {"unparsable, all_proxy not tried", {{"https_proxy", "http://bad host"}, {"all_proxy", "http://c.lan:3"}}, one, "none"},
      {"all_proxy", {{"ALL_PROXY", "https://c.lan"}}, one, "https://c.lan through the proxy at c.lan:443"},
      {"http default port", {{"https_proxy", "http://c.lan"}}, one, "http://c.lan through the proxy at c.lan:80"},
      {"socks5", {{"https_proxy", "socks5://c.lan:1080"}}, one, "none"},
      {"credentials kept, not shown", {{"https_proxy", "http://u:p@c.lan:8"}}, one,
       "http://u:p@c.lan:8 through the proxy at c.lan:8"},
      {"no_proxy *", {{"https_proxy", "c.lan:1"}, {"no_proxy", "*"}}, one, "none"},
      {"no_proxy domain", {{"https_proxy", "c.lan:1"}, {"no_proxy", "x.org, .EXAMPLE.com"}}, one, "none"},
      {"no_proxy domain itself", {{"https_proxy", "c.lan:1"}, {"no_proxy", "example.com"}},
       relays({"https://example.com"}), "none"},
      {"no_proxy not a suffix at a dot", {{"https_proxy", "c.lan:1"}, {"no_proxy", "example.com"}},
       relays({"https://notexample.com"}), "http://c.lan:1 through the proxy at c.lan:1"},
      {"no_proxy separators", {{"https_proxy", "c.lan:1"}, {"NO_PROXY", "a.b,, c.d  ,example.com"}}, one, "none"},
      {"local relays", {{"https_proxy", "c.lan:1"}},
       relays({"http://localhost:1", "http://x.localhost", "http://127.0.0.1:2", "http://[::1]:3"}), "none"},
      {"one of several needs it", {{"https_proxy", "c.lan:1"}, {"no_proxy", "example.com"}},
       relays({"https://relay.example.com", "https://relay.other.org"}), "http://c.lan:1 through the proxy at c.lan:1"},
      {"no relays", {{"https_proxy", "c.lan:1"}}, {}, "none"},
  };
  for (const auto& c : cases) {
    set_env(c.env);
    EXPECT_EQ(proxy_text(proxy_from_env(c.relays)), c.want) << c.what;
  }
  set_env({});
  EXPECT_EQ(describe_proxy(std::nullopt), "directly");
}

struct ProxyFile : ::testing::Test {
  fs::path dir;
  void SetUp() override {
    char tmpl[] = "/tmp/zn-proxy-XXXXXX";
    dir = ::mkdtemp(tmpl);
    set_env({});
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string file() {
    // A missing file reads as an empty string here, so the tests ask fs::exists when they mean
    // that the file is gone.
    std::ifstream in(dir / "relay-proxy");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

TEST_F(ProxyFile, RemembersTheRelaysReachedThroughTheProxy) {
  const auto ab = relays({"https://a.example.com", "https://b.example.com"});
  EXPECT_EQ(relay_proxy(dir, ab), std::nullopt);  // no file
  // A Windows line end and a line of spaces: the reader must strip the first and drop the second,
  // leaving two addresses.
  std::ofstream(dir / "relay-proxy") << "https://b.example.com/\r\n  \nhttps://z.example.com/\n";
  EXPECT_EQ(read_relay_proxy_file(dir / "relay-proxy"),
            (std::vector<std::string>{"https://b.example.com/", "https://z.example.com/"}));
  EXPECT_EQ(relay_proxy(dir, ab), std::nullopt);  // listed, but no proxy variable
  set_env({{"https_proxy", "c.lan:1"}});
  EXPECT_EQ(proxy_text(relay_proxy(dir, ab)), "http://c.lan:1 through the proxy at c.lan:1");
  // The proxy variable is still set, but this relay is not in the file, so no proxy is returned.
  EXPECT_EQ(relay_proxy(dir, relays({"https://q.example.com"})), std::nullopt);
  EXPECT_EQ(relay_proxy(dir, {}), std::nullopt);

  // b was listed before z and now comes after it: its old line is dropped and the relay is added
  // at the end, so it is not listed twice.
  keep_way_to_relays(dir, proxy_from_env(ab), relays({"https://b.example.com"}));
  EXPECT_EQ(file(), "https://z.example.com/\nhttps://b.example.com/\n");
  // Without a proxy the relay was reached directly, so its line goes and the others stay.
  keep_way_to_relays(dir, std::nullopt, relays({"https://b.example.com"}));
  EXPECT_EQ(file(), "https://z.example.com/\n");
  // Removing the last address removes the file as well, rather than leaving an empty one.
  keep_way_to_relays(dir, std::nullopt, relays({"https://z.example.com"}));
  EXPECT_FALSE(fs::exists(dir / "relay-proxy"));
  keep_way_to_relays(dir, std::nullopt, relays({"https://z.example.com"}));  // missing: no error
  EXPECT_FALSE(fs::exists(dir / "relay-proxy"));

  std::ofstream(dir / "relay-proxy") << "\xff\xfe\n";
  EXPECT_TRUE(read_relay_proxy_file(dir / "relay-proxy").empty());
}

TEST(RelayStates, StatusTextAndHint) {
  auto url = *quic::RelayUrl::parse("https://a.example.com");
  auto url2 = *quic::RelayUrl::parse("https://b.example.com");
  using S = quic::RelayStatus;
  using quic::RelayState;
  EXPECT_EQ(relay_status_text({}), "no answer");
  // Neither entry gives a reason: the failed one has no text, and the text of the connecting one
  // is not used.
  EXPECT_EQ(relay_status_text({S{url, RelayState::failed, std::nullopt}, S{url2, RelayState::connecting, "x"}}), "no answer");
  EXPECT_EQ(relay_status_text({S{url, RelayState::connecting, "x"}, S{url2, RelayState::failed, "Connection closed, closed"}}),
            "https://b.example.com/: Connection ended, ended");
  set_env({});
  const auto rs = relays({"https://a.example.com"});
  // One connected relay is enough for no hint, although the other has failed.
  EXPECT_EQ(proxy_hint({S{url, RelayState::connected, std::nullopt}, S{url2, RelayState::failed, "x"}}, rs), std::nullopt);
  EXPECT_EQ(proxy_hint({S{url, RelayState::failed, "timed out"}}, rs),
            "https://a.example.com/: timed out; if this computer reaches the internet only through a proxy, set HTTPS_PROXY");
  set_env({{"HTTPS_PROXY", "https://p.lan"}});
  // With a proxy set, the advice to set one gives way to a note that both ways were tried. Port
  // 443 comes from the https scheme.
  EXPECT_EQ(proxy_hint({}, rs), "no answer, directly or through the proxy at p.lan:443");
  set_env({});
}

}  // namespace
}  // namespace zn::net
