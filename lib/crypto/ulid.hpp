#pragma once
// ULIDs: 48 bits of milliseconds since the Unix epoch followed by 80 random bits, written as 26
// characters of Crockford base32 (digits and upper-case letters, without I, L, O and U).

#include <optional>

#include "crypto/bytes.hpp"
#include "os/compare.hpp"

namespace zn::crypto {

class Ulid {
 public:
  // A new ULID for `ms` (milliseconds since the epoch, kept to its low 48 bits) with fresh randomness.
  static Ulid generate(uint64_t ms);
  // A new ULID for `ms` that sorts after `prev`: a fresh one when that does, else `prev` plus one (in
  // `prev`'s millisecond, or when the clock went back), so ids made one after another stay in order.
  static Ulid generate_after(const Ulid& prev, uint64_t ms);
  // The ULID of a canonical text only: 26 characters of the alphabet that encode back to the very same
  // text (so lower case, the letters I, L, O, U and a first character above 7 are refused).
  static std::optional<Ulid> parse(std::string_view text);
  static Ulid from_bytes(const std::array<uint8_t, 16>& bytes) { return Ulid(bytes); }

  uint64_t timestamp_ms() const;
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }
  std::string text() const;

  friend bool operator==(const Ulid&, const Ulid&) = default;
  friend std::strong_ordering operator<=>(const Ulid& a, const Ulid& b) { return os::compare_bytes(a.bytes_, b.bytes_); }

 private:
  explicit Ulid(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}
  std::array<uint8_t, 16> bytes_{};  // big-endian: time first
};

// A new ULID text for the current time.
std::string new_ulid();

}  // namespace zn::crypto
