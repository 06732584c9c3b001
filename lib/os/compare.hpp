#pragma once
// Three-way comparison of byte arrays, which libc++ before 17 lacks for std::array (Zig 0.11's libc++
// is 16), so that a `= default` operator<=> over one is deleted there: memcmp orders the bytes the
// same way. Elsewhere it is the standard operator.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>

#if defined(_LIBCPP_VERSION) && _LIBCPP_VERSION < 170000
#include <cstring>
#endif

namespace zn::os {

template <std::size_t N>
std::strong_ordering compare_bytes(const std::array<std::uint8_t, N>& a, const std::array<std::uint8_t, N>& b) {
#if defined(_LIBCPP_VERSION) && _LIBCPP_VERSION < 170000
  return std::memcmp(a.data(), b.data(), N) <=> 0;
#else
  return a <=> b;
#endif
}

}  // namespace zn::os
