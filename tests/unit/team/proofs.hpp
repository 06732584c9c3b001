#pragma once
// Sign-in proofs for the ledger tests, signed by the test key, and a context that trusts it.

#include <fmt/format.h>

#include <string>

#include "jws_signer.hpp"
#include "team/edit.hpp"
#include "team/proof.hpp"

namespace zn::team::testing {

inline std::string make_proof(const EndpointId& endpoint, std::string name, std::string sub, std::int64_t iat,
                              std::int64_t exp, std::string email = "a@example.com") {
  std::string payload = fmt::format(
      R"({{"iss":"{}","aud":"zephanor-network","sub":"{}","name":"{}","email":"{}","endpoint":"{}","iat":{},"exp":{}}})",
      proof_issuer(), sub, name, email, key_hex(endpoint), iat, exp);
  return zn::testing::shared_signer().sign("zephanor-network-proof", payload);
}

inline const std::vector<jws::TrustedKey>& test_keys() {
  static const std::vector<jws::TrustedKey> keys{zn::testing::shared_signer().trusted()};
  return keys;
}

// A clock the test moves; proofs and ledgers checked against the test key.
struct TestContext {
  std::int64_t ms = 1'800'000'000'000;
  Context ctx() {
    return Context{[this] { return ms; }, &test_keys()};
  }
};

}  // namespace zn::team::testing
