#pragma once
// Keys and small ledgers for the ledger tests: machines are the keys of seeds 1, 2, 3 ..., and the
// founder signs its own admission the way a new team starts.

#include <cstdint>
#include <string>

#include "crypto/ed25519.hpp"
#include "crypto/encoding.hpp"
#include "team/records.hpp"
#include "team/sign.hpp"

namespace zn::team::testing {

inline constexpr std::string_view kTeamId = "0123456789abcdef0123456789abcdef";

inline crypto::SigningKey machine_key(int n) {
  crypto::Seed seed{};
  seed[0] = static_cast<std::uint8_t>(n);
  seed[1] = 0x5a;
  return crypto::SigningKey::from_seed(seed);
}

// RFC 8032 section 7.1, TEST 1.
inline crypto::SigningKey rfc8032_test1_key() {
  auto seed = crypto::unhex_array<32>("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  return crypto::SigningKey::from_seed(*seed);
}

inline Signed<Member> member_record(const crypto::SigningKey& signer, const crypto::SigningKey& machine,
                                    std::string person, std::string name, bool active, std::int64_t ts,
                                    std::string_view team_id = kTeamId) {
  return sign_member(Member{machine.public_key(), std::move(person), std::move(name), active, ts}, signer, team_id);
}

// A ledger founded by `founder` (admission and member record, self-signed), named "crew".
inline TeamState founded(const crypto::SigningKey& founder, std::string person = "fay", std::int64_t ts = 1000) {
  TeamState s;
  s.id = std::string(kTeamId);
  s.founder = founder.public_key();
  s.meta = sign_meta(Meta{"crew", std::nullopt, ts}, founder, s.id);
  auto rec = member_record(founder, founder, std::move(person), "desk", true, ts);
  s.admissions[key_hex(founder.public_key())] = rec;
  s.members[key_hex(founder.public_key())] = rec;
  return s;
}

// `signer` lets `machine` in: the admission and the member record.
inline void admit(TeamState& s, const crypto::SigningKey& signer, const crypto::SigningKey& machine,
                  std::string person, std::string name = "box", std::int64_t ts = 1000) {
  auto rec = member_record(signer, machine, std::move(person), std::move(name), true, ts, s.id);
  s.admissions[key_hex(machine.public_key())] = rec;
  s.members[key_hex(machine.public_key())] = rec;
}

}  // namespace zn::team::testing
