/*
 * Reduces free text to short ASCII names, one decoded scalar at a time. Joining and naming the
 * machine both go through the same reduction, so their results keep its alphabet and its 40-byte
 * limit.
 */
#include "util/slug.hpp"

#include <unistd.h>

#include <cstring>

#include "text/unicode.hpp"
#include "util/env.hpp"
#include "translit/translit.hpp"

namespace zn::util {

namespace {

void trim_trailing_dashes(std::string& s) {
  while (!s.empty() && s.back() == '-') s.pop_back();
}

}  // namespace

std::string slug(std::string_view input) {
  std::string out;
  std::size_t pos = 0;
  while (pos < input.size()) {
    for (const char c : translit::transliterate(text::next_scalar(input, pos))) {
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        out += c;
      } else if (c >= 'A' && c <= 'Z') {
        out += static_cast<char>(c - 'A' + 'a');
      } else if (!out.empty() && out.back() != '-') {
        // A dash needs a kept character before it, so leading junk vanishes and runs collapse: "
        // A & B" gives "a-b".
        out += '-';
      }
      if (out.size() > kSlugMax) {
        // The cut can land just after a dash, so the end is trimmed again.
        out.resize(kSlugMax);
        trim_trailing_dashes(out);
        return out;
      }
    }
  }
  trim_trailing_dashes(out);
  return out;
}

std::string slug_join(std::string_view a, std::string_view b) {
  std::string sa = slug(a);
  const std::string sb = slug(b);
  // One byte is kept for the dash: a 10-byte sb leaves 29 for sa, a 40-byte one leaves 0 and
  // stands alone.
  const std::size_t room = sb.size() < kSlugMax ? kSlugMax - 1 - sb.size() : 0;
  if (sa.size() > room) sa.resize(room);
  trim_trailing_dashes(sa);
  if (sa.empty()) return sb;
  if (sb.empty()) return sa;
  return sa + "-" + sb;
}

std::string machine_name() {
  if (auto set = env_var_os("MACHINE")) {
    if (std::string s = slug(*set); !s.empty()) return s;
  }
  // One zeroed byte more than gethostname is told of.
  char host[257] = {};
  if (::gethostname(host, 256) == 0) {
    const std::string name = text::to_valid_utf8(std::string_view(host, ::strnlen(host, 256)));
    if (std::string s = slug(std::string_view(name).substr(0, name.find('.'))); !s.empty()) return s;
  }
  return "machine";
}

}  // namespace zn::util
