// The JWS reader and what is read through it: any document is refused with one of its texts or read,
// and a payload signed by a trusted key (the fuzzer's bytes) is checked as a sign-in proof and as a
// relay list without crashing; what passes holds what the checks promise. The first byte picks the
// form: 0 a raw document, 1 a signed proof payload, 2 a signed relay-list payload.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "jws_signer.hpp"
#include "relays/relay_list.hpp"
#include "rt/error.hpp"
#include "team/proof.hpp"
#include "team/records.hpp"
#include "jws/jws.hpp"

namespace {

using namespace zn;

[[noreturn]] void fail() { std::abort(); }

const std::vector<jws::TrustedKey>& keys() {
  static const std::vector<jws::TrustedKey> k{zn::testing::shared_signer().trusted()};
  return k;
}

constexpr std::int64_t kNow = 1'800'000'000;

void proof(std::string_view document) {
  const team::EndpointId endpoint{};
  try {
    auto claims = team::check_signin_proof(document, endpoint, kNow, keys(), true);
    if (claims.endpoint != team::key_hex(endpoint)) fail();
  } catch (const Error&) {
  }
}

void relay_list(std::string_view document) {
  try {
    auto list = relays::verify_relay_list(document, kNow, true, keys());
    if (list.relays.size() > relays::kMaxRelays) fail();
  } catch (const Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0:
      try {
        (void)jws::verify_jws(text, jws::kSignInProof, keys());
      } catch (const Error&) {
      }
      proof(text);
      relay_list(text);
      break;
    case 1:
      proof(zn::testing::shared_signer().sign(jws::kSignInProof.typ, text));
      break;
    default:
      relay_list(zn::testing::shared_signer().sign(jws::kRelayList.typ, text));
      break;
  }
  return 0;
}
