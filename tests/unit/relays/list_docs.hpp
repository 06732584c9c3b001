#pragma once
// Relay-list documents signed by the test key, and a process whose trusted keys include it (the
// setting is read once, before anything asks for the list).

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "jws_signer.hpp"
#include "relays/relay_list.hpp"

namespace zn::relays::testing {

inline std::string entries(const std::vector<std::string>& urls) {
  std::string out = "[";
  for (std::size_t i = 0; i < urls.size(); ++i) out += fmt::format(R"({}{{"url":"{}"}})", i ? "," : "", urls[i]);
  return out + "]";
}

inline std::string claims(std::int64_t iat, std::int64_t exp, const std::string& relays,
                          const std::string& iss = relay_list_issuer(), const std::string& aud = "zephanor-network") {
  return fmt::format(R"({{"iss":"{}","aud":"{}","iat":{},"exp":{},"relays":{}}})", iss, aud, iat, exp, relays);
}

inline std::string served(const std::string& payload) {
  return fmt::format(R"({{"signed":"{}"}})", zn::testing::shared_signer().sign("zephanor-network-relays", payload));
}

// Makes the test key trusted for jws::trusted_keys(), once per process.
inline void trust_test_key() {
  static const bool done = [] {
    auto dir = std::filesystem::temp_directory_path() / fmt::format("zn-keys-{}", ::getpid());
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "keys.json") << zn::testing::shared_signer().jwks();
    ::setenv("ZEPHANOR_NETWORK_TRUSTED_KEYS", (dir / "keys.json").c_str(), 1);
    return true;
  }();
  (void)done;
}

}  // namespace zn::relays::testing
