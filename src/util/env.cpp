#include "util/env.hpp"

#include <cstdlib>

namespace zn::util {

namespace {
constexpr std::string_view kPrefix = "ZEPHANOR_NETWORK_";
constexpr std::string_view kOldPrefix = "VANTOR_";

std::string prefixed(std::string_view prefix, std::string_view name) {
  std::string out(prefix);
  out += name;
  return out;
}
}  // namespace

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;       // overlong
      else if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;       // overlong
      else if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    if (n - i < len) return false;
    auto c1 = static_cast<unsigned char>(s[i + 1]);
    if (c1 < lo || c1 > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      auto ck = static_cast<unsigned char>(s[i + k]);
      if (ck < 0x80 || ck > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

std::optional<std::string> getenv_raw(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> getenv_text(const std::string& name) {
  auto v = getenv_raw(name);
  if (v && !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

std::optional<std::string> env_var(std::string_view name) {
  if (auto v = getenv_raw(prefixed(kPrefix, name))) return v;
  return getenv_raw(prefixed(kOldPrefix, name));
}

std::optional<std::string> env_var_os(std::string_view name) {
  if (auto v = getenv_text(prefixed(kPrefix, name))) return v;
  return getenv_text(prefixed(kOldPrefix, name));
}

}  // namespace zn::util
