/*
 * Checks the value types and wire formats of the QUIC layer: relay URLs, keys and signatures,
 * address records, relay logins, proxy addresses and the ordering of direct addresses. Most tests
 * feed a table of inputs, or encode a value, decode it and compare. The codecs are also given
 * damaged bytes, which they must refuse. Only the proxy test runs an event loop; the others are
 * plain synchronous calls.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "rt/error.hpp"

#include "quic/relay_proto.hpp"
#include "quic/types.hpp"

namespace zn::quic {
namespace {

TEST(QuicTypes, RelayUrlParsesAndNormalises) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // A missing path becomes "/", even ahead of a query or fragment. Scheme and host are lowercased,
  // and a port is dropped when it is the scheme's default: 443 goes for https and 80 for http,
  // while 8443 and 3340 stay. An empty second field means the text must be refused.
  std::vector<Case> cases = {
      {"https://relay.example.org", "https://relay.example.org/"},
      {"HTTPS://Relay.Example.ORG:443/", "https://relay.example.org/"},
      {"http://127.0.0.1:3340", "http://127.0.0.1:3340/"},
      {"http://[::1]:80/x", "http://[::1]/x"},
      {"ftp://relay.example.org", std::nullopt},
      {"relay.example.org", std::nullopt},
      {"https://", std::nullopt},
      {"https://host:0", std::nullopt},
      {"https://host:70000", std::nullopt},
      {"https://user@host", std::nullopt},
      {"https://[::1", std::nullopt},
      {"https://bad host", std::nullopt},
      {"https://bad_host.example", std::nullopt},
      {"https://relay.example.org?x=1#f", "https://relay.example.org/?x=1#f"},
      {"https://relay.example.org:8443/a/b?q", "https://relay.example.org:8443/a/b?q"},
      {"https://relay.example.org#top", "https://relay.example.org/#top"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto url = RelayUrl::parse(c.in);
    // This has to be an ASSERT: it stops the test before *c.out could be read from an empty
    // optional.
    ASSERT_EQ(url.has_value(), c.out.has_value());
    if (url) {
      EXPECT_EQ(url->text(), *c.out);
    }
  }
}

TEST(QuicTypes, RelayUrlSaysWhyItRefusesAText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"relay.example.org", "relative URL without a base"},
      {"https://", "empty host"},
      {"https://:443/", "empty host"},
      {"https://a_b.example/", "invalid domain character"},
      {"https://[::1/", "invalid IPv6 address"},
      {"https://[::g]/", "invalid IPv6 address"},
      {"https://host:x/", "invalid port number"},
      {"https://u@host/", "credentials are not allowed"},
      {"ftp://host/", "unsupported scheme"},
  };
  for (const auto& [in, why] : cases) {
    std::string error;
    EXPECT_FALSE(RelayUrl::parse(in, &error)) << in;
    EXPECT_EQ(error, why) << in;
  }
}

TEST(QuicTypes, SignaturesBindKeyAndMessage) {
  auto key = SecretKey::generate();
  Bytes msg = {1, 2, 3};
  auto sig = key.sign(msg);
  EXPECT_TRUE(verify_signature(key.public_key(), msg, sig));
  // Only the last byte differs from the signed message, and that alone must break the signature.
  Bytes other = {1, 2, 4};
  EXPECT_FALSE(verify_signature(key.public_key(), other, sig));
  EXPECT_FALSE(verify_signature(SecretKey::generate().public_key(), msg, sig));
  // A key rebuilt from its seed has the same public key, the hex form converts back without loss,
  // and the short id is the first 10 hex digits.
  EXPECT_EQ(SecretKey::from_seed(key.seed()).public_key(), key.public_key());
  EXPECT_EQ(EndpointId::from_hex(key.public_key().hex()), key.public_key());
  EXPECT_EQ(key.public_key().short_id(), key.public_key().hex().substr(0, 10));
}

TEST(QuicTypes, AddressRecordsRoundTripAndRejectDamage) {
  AddrRecord rec;
  rec.relays.push_back(*RelayUrl::parse("https://relay.example.org"));
  rec.direct.emplace_back(asio::ip::make_address("10.0.0.7"), 4000);
  rec.direct.emplace_back(asio::ip::make_address("fd00::1"), 4001);
  auto bytes = relay::encode_record(rec);
  auto back = relay::decode_record(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->relays, rec.relays);
  EXPECT_EQ(back->direct, rec.direct);
  // Every strict prefix, from zero bytes to one byte short, must be refused, so no shortened
  // record can pass for a smaller valid one.
  for (size_t cut = 0; cut < bytes.size(); ++cut)
    EXPECT_FALSE(relay::decode_record(std::span(bytes).first(cut))) << "cut at " << cut;
  auto longer = bytes;
  // One byte left over after a complete record is an error too: the decoder must consume its input
  // exactly.
  longer.push_back(0);
  EXPECT_FALSE(relay::decode_record(longer));
}

// Encoding cuts relay URLs at 1 KiB; decoding refuses longer ones, so a record (and a lookup's
// answer) stays small.
TEST(QuicTypes, RecordsAndLoginsRefuseUrlsOverOneKibibyte) {
  // The middle two lengths straddle the limit: 7 + 1017 = 1024 bytes still fits, 7 + 1018 = 1025
  // does not.
  for (size_t host_len : {size_t{1000}, size_t{1017}, size_t{1018}, size_t{8000}}) {
    SCOPED_TRACE(host_len);
    std::string url = "http://" + std::string(host_len, 'a');  // 7 + host_len bytes
    bool fits = url.size() <= relay::kMaxUrl;
    // The bytes are built by hand because the encoder would not emit an overlong URL. The length
    // goes high byte first, so 1025 is written as 4, 1.
    Bytes record{1, static_cast<uint8_t>(url.size() >> 8), static_cast<uint8_t>(url.size())};
    record.insert(record.end(), url.begin(), url.end());
    record.push_back(0);
    EXPECT_EQ(relay::decode_record(record).has_value(), fits);

    Bytes login{0, 0, 0, 0, static_cast<uint8_t>(url.size() >> 8), static_cast<uint8_t>(url.size())};
    login.insert(login.end(), url.begin(), url.end());
    // Zero filler completes the fixed-size tail, leaving the URL length as the one thing that
    // separates accepted logins from refused ones.
    login.resize(login.size() + 32 + 64);
    EXPECT_EQ(relay::decode_login(login).has_value(), fits);
  }
}

TEST(QuicTypes, LoginsRoundTripAndRejectDamage) {
  auto key = SecretKey::generate();
  auto url = *RelayUrl::parse("https://relay.example.org:8443");
  Bytes nonce(32, 9);
  auto login = relay::make_login(key, url, nonce, Bytes(32, 1));
  auto bytes = relay::encode_login(login);
  auto back = relay::decode_login(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->features, relay::kFeatures);
  EXPECT_EQ(back->url, url.text());
  EXPECT_EQ(back->id, key.public_key());
  // The signed message is rebuilt from the decoded fields plus the nonce and the other 32-byte
  // value, which the verifier supplies itself. Dropping that last value or raising the features by
  // one must make verification fail.
  EXPECT_TRUE(verify_signature(back->id, relay::login_message(back->features, back->url, nonce, Bytes(32, 1)),
                               back->signature));
  // Each signed part counts.
  EXPECT_FALSE(verify_signature(back->id, relay::login_message(back->features, back->url, nonce, {}), back->signature));
  EXPECT_FALSE(verify_signature(back->id, relay::login_message(back->features + 1, back->url, nonce, Bytes(32, 1)),
                                back->signature));
  for (size_t cut = 0; cut < bytes.size(); ++cut)
    EXPECT_FALSE(relay::decode_login(std::span(bytes).first(cut))) << "cut at " << cut;
  bytes.push_back(0);
  EXPECT_FALSE(relay::decode_login(bytes));
}

TEST(QuicTypes, ProxyPortsOutsideTheRangeAreRefused) {
  // The list covers ports just past the range (65536), zero, negative, empty, non-numeric and with
  // trailing text, a missing colon after the bracket, and a socks5 scheme.
  for (std::string proxy : {"http://[::1]:99999", "http://[::1]:65536", "http://[::1]:abc", "http://[::1]:",
                            "http://[::1]x80", "http://127.0.0.1:70000", "http://127.0.0.1:-1", "http://127.0.0.1:0",
                            "http://127.0.0.1:80x", "https://127.0.0.1:0", "socks5://127.0.0.1:1080"}) {
    SCOPED_TRACE(proxy);
    asio::io_context io;
    asio::ssl::context tls(asio::ssl::context::tls_client);
    std::exception_ptr failure;
    // The lambda captures nothing and takes its values as parameters, which the coroutine frame
    // stores. Captures would dangle, since the temporary lambda is gone before io runs. The TLS
    // context is passed by reference and outlives the run.
    asio::co_spawn(
        io,
        [](asio::any_io_executor ex, std::string proxy, asio::ssl::context& tls) -> asio::awaitable<void> {
          co_await relay::proxy_connect(ex, proxy, "relay.example.org", 443, &tls);
        }(io.get_executor(), proxy, tls),
        [&](std::exception_ptr e) { failure = e; });
    // The time limit keeps a stuck connect from hanging the test; failure would then still be null
    // and the assertion below would report it.
    io.run_for(std::chrono::seconds(5));
    ASSERT_TRUE(failure);
    try {
      std::rethrow_exception(failure);
    } catch (const Error& e) {
      // The prefix shows that the proxy address itself was rejected. An exception of another type
      // escapes this handler and fails the test.
      EXPECT_THAT(e.message(), ::testing::StartsWith("proxy "));
    }
  }
}

TEST(QuicTypes, DirectAddressesSortIpv4First) {
  std::vector<asio::ip::udp::endpoint> v = {
      {asio::ip::make_address("fd00::1"), 1}, {asio::ip::make_address("192.168.1.5"), 2},
      {asio::ip::make_address("10.0.0.7"), 3}, {asio::ip::make_address("10.0.0.7"), 1}};
  sort_direct(v);
  EXPECT_EQ(v[0], asio::ip::udp::endpoint(asio::ip::make_address("10.0.0.7"), 1));
  EXPECT_EQ(v[1], asio::ip::udp::endpoint(asio::ip::make_address("10.0.0.7"), 3));
  EXPECT_EQ(v[2], asio::ip::udp::endpoint(asio::ip::make_address("192.168.1.5"), 2));
  EXPECT_TRUE(v[3].address().is_v6());
}

}  // namespace
}  // namespace zn::quic
