/*
 * Turns bytes into hex, base64url and base32 text and back. Hex and base32 are worked out here
 * with plain arithmetic, while base64url goes to libsodium and so runs ensure_sodium first. Bad
 * text makes a decoder return nullopt, and no partly decoded bytes reach the caller.
 */
#include "crypto/encoding.hpp"

#include <sodium.h>

#include "crypto/sodium_init.hpp"

namespace zn::crypto {

std::string hex(Bytes data) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(data.size() * 2, '\0');
  char* at = out.data();
  for (uint8_t b : data) {
    *at++ = digits[b >> 4];
    *at++ = digits[b & 15];
  }
  return out;
}

std::optional<ByteVec> unhex(std::string_view text, bool lower_only) {
  if (text.size() % 2) return std::nullopt;
  auto val = [&](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (!lower_only && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  ByteVec out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = val(text[i]), lo = val(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // hi and lo are 0 to 15 here, so the sum fits a byte: "4f" gives 4 * 16 + 15 = 79.
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

std::string base64url(Bytes data) {
  ensure_sodium();
  const int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  // The library's length counts the NUL, so the string has at least one character even for empty
  // data and the resize below cannot underflow.
  std::string out(sodium_base64_encoded_len(data.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), data.data(), data.size(), variant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::optional<ByteVec> unbase64url(std::string_view text) {
  ensure_sodium();
  if (text.size() % 4 == 1) return std::nullopt;
  ByteVec out(text.size() * 3 / 4 + 3);
  size_t len = 0;
  const char* end = nullptr;
  // No characters to ignore: white space inside is refused. The library itself refuses leftover bits
  // that are not zero and, for this variant, any "=".
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0)
    return std::nullopt;
  // Given an end pointer, the library stops at the first character it cannot use and still reports
  // success, so text read only in part has to be caught here.
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(len);
  return out;
}

namespace {
constexpr char b32_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
}

std::string base32(Bytes data) {
  std::string out;
  out.reserve((data.size() * 8 + 4) / 5);
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : data) {
    // At most 4 bits are waiting when a byte comes in, so older bits may fall off the top. The
    // byte 0xFF writes 31 as "7", then its last 3 bits, padded to 11100 = 28, as "4".
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += b32_alphabet[(acc >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += b32_alphabet[(acc << (5 - bits)) & 31];
  return out;
}

std::optional<ByteVec> unbase32(std::string_view text) {
  // Lengths an encoder writes: 8k + 0, 2, 4, 5, 7.
  switch (text.size() % 8) {
    case 1:
    case 3:
    case 6: return std::nullopt;
    default: break;
  }
  ByteVec out;
  out.reserve(text.size() * 5 / 8);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= '2' && c <= '7')
      v = c - '2' + 26;
    else
      return std::nullopt;
    acc = (acc << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      out.push_back(static_cast<uint8_t>(acc >> (bits - 8)));
      bits -= 8;
    }
    // Drops the bits already written out, so that only padding is left at the end: "74" leaves 00
    // and decodes to 0xFF, "75" leaves 01 and is refused.
    acc &= (1u << bits) - 1;
  }
  if (acc != 0) return std::nullopt;
  return out;
}

}  // namespace zn::crypto
