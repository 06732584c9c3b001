/*
 * Makes, prints and reads 16-byte ids that are treated as one big-endian number, so comparing the
 * bytes sorts by time first. A fresh id has the time in bytes 0 to 5 and random bytes after it;
 * text and parse pass the number through a 128-bit integer, 5 bits per character.
 */
#include "crypto/ulid.hpp"

#include <chrono>

#include "crypto/hash.hpp"

namespace zn::crypto {

namespace {
constexpr char crockford[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

int crockford_value(char c) {
  for (int i = 0; i < 32; ++i)
    if (crockford[i] == c) return i;
  return -1;
}
}  // namespace

Ulid Ulid::generate(uint64_t ms) {
  std::array<uint8_t, 16> b{};
  // Highest byte first: i = 0 shifts by 40 and i = 5 by 0, and bits of ms above the low 48 are cut
  // off.
  for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(ms >> (8 * (5 - i)));
  random_fill(std::span<uint8_t>(b).subspan(6));
  return Ulid(b);
}

Ulid Ulid::generate_after(const Ulid& prev, uint64_t ms) {
  Ulid fresh = generate(ms);
  if (fresh > prev) return fresh;
  std::array<uint8_t, 16> b = prev.bytes_;
  // Adds one at the last byte and carries on only while a byte wraps to 0: an ending 01 FF becomes
  // 02 00.
  for (auto it = b.rbegin(); it != b.rend() && ++*it == 0; ++it) {
  }
  return Ulid(b);
}

uint64_t Ulid::timestamp_ms() const {
  uint64_t ms = 0;
  for (int i = 0; i < 6; ++i) ms = (ms << 8) | bytes_[i];
  return ms;
}

std::string Ulid::text() const {
  // 128 bits in 26 digits of 5 bits: the first digit carries the top 3 bits.
  std::string out(26, '0');
  unsigned __int128 v = 0;
  for (uint8_t b : bytes_) v = (v << 8) | b;
  for (int i = 25; i >= 0; --i) {
    out[i] = crockford[static_cast<unsigned>(v & 31)];
    v >>= 5;
  }
  return out;
}

std::optional<Ulid> Ulid::parse(std::string_view text) {
  if (text.size() != 26) return std::nullopt;
  unsigned __int128 v = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int d = crockford_value(text[i]);
    if (d < 0) return std::nullopt;
    if (i == 0 && d > 7) return std::nullopt;  // beyond 128 bits
    v = (v << 5) | static_cast<unsigned>(d);
  }
  std::array<uint8_t, 16> b{};
  for (int i = 15; i >= 0; --i) {
    b[i] = static_cast<uint8_t>(v & 0xFF);
    v >>= 8;
  }
  Ulid u(b);
  if (u.text() != text) return std::nullopt;
  return u;
}

std::string new_ulid() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return Ulid::generate(static_cast<uint64_t>(ms.count())).text();
}

}  // namespace zn::crypto
