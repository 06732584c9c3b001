#pragma once
// Sign-in proofs: compact JWS tokens from the sign-in service that bind an account (subject, person
// name, e-mail) to one machine's endpoint id for a period.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rt/error.hpp"
#include "team/records.hpp"
#include "jws/jws.hpp"

namespace zn::team {

struct ProofClaims {
  std::string sub;
  std::string name;
  std::string email;
  std::string endpoint;
  std::int64_t iat = 0;
  std::int64_t exp = 0;
  bool operator==(const ProofClaims&) const = default;
};

// The issuer every proof must name.
std::string proof_issuer();

// "this sign-in proof is damaged": the claims did not read (the reader's own text is dropped).
Error proof_damaged_error();

// The proof's claims, or an error naming the first check that failed: the JWS itself, the claims'
// form, issuer and audience, expiry (only with `check_expiry`), a date more than a day ahead of `now`
// (seconds since the epoch), the machine, the name.
ProofClaims check_signin_proof(std::string_view token, const EndpointId& endpoint, std::int64_t now,
                               const std::vector<jws::TrustedKey>& keys, bool check_expiry);

}  // namespace zn::team
