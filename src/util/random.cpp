/*
 * Fills a caller's buffer with system randomness, and throws on failure so that nobody continues
 * with unfilled bytes.
 */
#include "util/random.hpp"

#include <cerrno>

#include "os/os.hpp"

#include "rt/error.hpp"

namespace zn::util {

void random_bytes(std::span<std::uint8_t> out) {
  if (!os::random_bytes(out.data(), out.size())) throw Error::from_errno(errno).context("system randomness");
}

}  // namespace zn::util
