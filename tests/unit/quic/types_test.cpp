#include <gtest/gtest.h>

#include "quic/relay_proto.hpp"
#include "quic/types.hpp"

namespace zn::quic {
namespace {

TEST(QuicTypes, RelayUrlParsesAndNormalises) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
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
  Bytes other = {1, 2, 4};
  EXPECT_FALSE(verify_signature(key.public_key(), other, sig));
  EXPECT_FALSE(verify_signature(SecretKey::generate().public_key(), msg, sig));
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
  for (size_t cut = 0; cut < bytes.size(); ++cut)
    EXPECT_FALSE(relay::decode_record(std::span(bytes).first(cut))) << "cut at " << cut;
  auto longer = bytes;
  longer.push_back(0);
  EXPECT_FALSE(relay::decode_record(longer));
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
