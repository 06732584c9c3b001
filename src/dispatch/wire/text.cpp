#include "dispatch/wire/text.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include <fmt/format.h>

#include "crypto/blake3.hpp"
#include "dispatch/wire/actions.hpp"
#include "text/unicode.hpp"

namespace zn::dispatch::wire {

namespace {

// Characters that could hide or reorder what a person reads: C0 and C1 controls, DEL, zero-width
// marks and the direction overrides and isolates.
bool is_hiding_char(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// WHATWG's "ends in a number": the last label (a final empty one aside) is all digits or 0x-hex.
bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> labels;
  size_t start = 0;
  for (;;) {
    size_t dot = host.find('.', start);
    labels.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (labels.back().empty()) {
    if (labels.size() == 1) return false;
    labels.pop_back();
  }
  std::string_view last = labels.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
    return std::all_of(last.begin() + 2, last.end(), is_hex);
  return false;
}

// Four decimal parts 0-255 without leading zeros: the only form a parser writes an IPv4 host in.
bool is_canonical_ipv4(std::string_view host) {
  int parts = 0;
  size_t i = 0;
  while (i <= host.size()) {
    size_t dot = host.find('.', i);
    std::string_view part = host.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i);
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), is_digit)) return false;
    if (part.size() > 1 && part[0] == '0') return false;
    if (std::stoi(std::string(part)) > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    i = dot + 1;
  }
  return parts == 4;
}

// The WHATWG serialization of an IPv6 address: lower-case hex pieces without leading zeros, the first
// longest run of two or more zero pieces compressed to "::".
std::string ipv6_text(const uint8_t b[16]) {
  uint16_t pieces[8];
  for (int k = 0; k < 8; ++k) pieces[k] = static_cast<uint16_t>(b[2 * k] << 8 | b[2 * k + 1]);
  int best = -1, best_len = 1;
  for (int k = 0; k < 8;) {
    if (pieces[k] != 0) {
      ++k;
      continue;
    }
    int j = k;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - k > best_len) {
      best = k;
      best_len = j - k;
    }
    k = j;
  }
  std::string out;
  bool ignore0 = false;
  for (int k = 0; k < 8; ++k) {
    if (ignore0 && pieces[k] == 0) continue;
    ignore0 = false;
    if (k == best) {
      out += k == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", pieces[k]);
    if (k != 7) out += ':';
  }
  return out;
}

bool is_canonical_host(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    std::string inner(host.substr(1, host.size() - 2));
    uint8_t addr[16];
    if (inet_pton(AF_INET6, inner.c_str(), addr) != 1) return false;
    return ipv6_text(addr) == inner;
  }
  if (ends_in_number(host)) return is_canonical_ipv4(host);
  // A domain: what the host parser leaves unchanged. Upper case would be lowered, and anything
  // beyond ASCII letters, digits, "-", "_" and "." is either refused or rewritten (IDN), so neither
  // is canonical; "xn--" labels are refused as IDN too.
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || is_digit(c) || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  size_t start = 0;
  for (;;) {
    if (host.substr(start, 4) == "xn--") return false;
    size_t dot = host.find('.', start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

}  // namespace

std::string fingerprint(const std::array<uint8_t, 32>& key) {
  crypto::Blake3 h;
  h.update(crypto::bytes_of(kFingerprintDomain));
  h.update(key);
  auto digest = h.finalize();
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i > 0 && i % 2 == 0) out += '-';
    out += fmt::format("{:02X}", digest[i]);
  }
  return out;
}

std::string clean_label(std::string_view text, std::string_view fallback) {
  std::string kept;
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = zn::text::next_scalar(text, pos);
    if (is_hiding_char(c) || c == 0xFEFF) continue;
    zn::text::append_utf8(kept, c);
  }
  std::string_view trimmed = zn::text::trim_white_space(kept);
  std::string out(zn::text::trim_white_space(zn::text::take_scalars(trimmed, 64)));
  if (out.empty()) return std::string(fallback);
  return out;
}

std::string truncate_text(std::string_view text, size_t limit) {
  std::string spaced;
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = zn::text::next_scalar(text, pos);
    zn::text::append_utf8(spaced, is_hiding_char(c) ? U' ' : c);
  }
  return cut_text(zn::text::trim_white_space(spaced), limit);
}

std::string cut_text(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  size_t cut = limit;
  // Back to the first byte of the character that byte `limit` falls in.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += "\u2026";
  return out;
}

std::string first_chars(std::string_view text, size_t count) {
  return std::string(zn::text::take_scalars(text, count));
}

std::optional<std::string> parse_relay_url(std::string_view text) {
  constexpr std::string_view scheme = "https://";
  if (text.substr(0, scheme.size()) != scheme) return std::nullopt;
  std::string_view rest = text.substr(scheme.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view authority = rest.substr(0, slash);
  if (rest.substr(slash) != "/") return std::nullopt;  // the path is "/", with no query or fragment
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority;
  // The port follows the last ":" outside an IPv6 literal.
  size_t close = authority.rfind(']');
  size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    host = authority.substr(0, colon);
    std::string_view port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), is_digit)) return std::nullopt;
    if (port.size() > 1 && port[0] == '0') return std::nullopt;
    int n = std::stoi(std::string(port));
    if (n > 65535 || n == 443) return std::nullopt;
  }
  if (!is_canonical_host(host)) return std::nullopt;
  return std::string(text);
}

std::vector<std::string> keep_valid_names(const std::vector<std::string>& names, size_t limit) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    if (out.size() >= limit) break;
    if (is_allow_name(n)) out.push_back(n);
  }
  return out;
}

}  // namespace zn::dispatch::wire
