#pragma once
// std::from_chars for floating point, which libc++ before 17 declares deleted (Zig 0.11's libc++ is
// 16): there the C library's strtod reads the number in the "C" locale instead. Elsewhere it is the
// standard call itself.

#include <charconv>
#include <system_error>

#if defined(_LIBCPP_VERSION) && _LIBCPP_VERSION < 170000
#include <cerrno>
#include <cstdlib>
#include <string>
#include <xlocale.h>
#endif

namespace zn::os {

inline std::from_chars_result parse_double(const char* first, const char* last, double& out) {
#if defined(_LIBCPP_VERSION) && _LIBCPP_VERSION < 170000
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  const std::string text(first, last);  // strtod needs the terminating NUL
  char* end = nullptr;
  errno = 0;
  const double v = ::strtod_l(text.c_str(), &end, c_locale);
  if (end == text.c_str()) return {first, std::errc::invalid_argument};
  const char* stop = first + (end - text.c_str());
  if (errno == ERANGE) return {stop, std::errc::result_out_of_range};
  out = v;
  return {stop, std::errc()};
#else
  return std::from_chars(first, last, out);
#endif
}

}  // namespace zn::os
