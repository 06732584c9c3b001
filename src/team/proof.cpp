/*
 * Takes a token through a fixed row of checks: the signature first, then the reading of its
 * claims, then issuer, audience, dates, machine and name. Each check throws when it fails, so the
 * claims reach the caller only after the last one has passed.
 */
#include "team/proof.hpp"

#include <fmt/format.h>

#include "json/reader.hpp"
#include "services/services.hpp"

namespace zn::team {

namespace {

// Issuer and audience sit beside the claims, not in them: they are compared once and then dropped,
// so callers never see them.
struct Payload {
  std::string iss, aud;
  ProofClaims claims;
  static Payload from_json(const json::Value& v) {
    auto o = v.object("struct Claims");
    Payload p;
    p.iss = o.req<std::string>("iss");
    p.aud = o.req<std::string>("aud");
    p.claims.sub = o.req<std::string>("sub");
    p.claims.name = o.req<std::string>("name");
    p.claims.email = o.req<std::string>("email");
    p.claims.endpoint = o.req<std::string>("endpoint");
    p.claims.iat = o.req<std::int64_t>("iat");
    p.claims.exp = o.req<std::int64_t>("exp");
    o.finish();
    return p;
  }
};

// Takes 1 to 40 bytes of a-z, 0-9 and '-': "ana-2" passes, "Ana" and "" do not.
bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 40) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// now + 86,400 without overflow.
std::int64_t one_day_after(std::int64_t now) {
  constexpr std::int64_t day = 86'400;
  return now > INT64_MAX - day ? INT64_MAX : now + day;
}

}  // namespace

std::string proof_issuer() { return fmt::format("https://{}/network", services::kSignInHost); }

Error proof_damaged_error() { return Error("this sign-in proof is damaged"); }

ProofClaims check_signin_proof(std::string_view token, const EndpointId& endpoint, std::int64_t now,
                               const std::vector<jws::TrustedKey>& keys, bool check_expiry) {
  const std::string payload = jws::verify_jws(token, jws::kSignInProof, keys);
  Payload p;
  try {
    p = json::read<Payload>(payload);
  } catch (const Error&) {
    throw proof_damaged_error();
  }
  if (p.iss != proof_issuer() || p.aud != "zephanor-network") throw Error("this sign-in proof isn't from zephanor-network");
  // The proof ends at exp itself: with exp 1000 it is refused when now is 1000 and taken at 999.
  if (check_expiry && p.claims.exp <= now) throw Error("this sign-in proof expired; sign in again");
  if (p.claims.iat > one_day_after(now))
    throw Error("this sign-in proof is dated in the future (is this computer's clock right?)");
  // Compared as text, so only the spelling key_hex writes matches; the same key in base32 is
  // refused.
  if (p.claims.endpoint != key_hex(endpoint)) throw Error("this sign-in proof is for another machine");
  if (!valid_name(p.claims.name)) throw Error("this sign-in proof's name isn't a valid name");
  return std::move(p.claims);
}

}  // namespace zn::team
