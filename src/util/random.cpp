#include "util/random.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>

#include "rt/error.hpp"

namespace zn::util {

void random_bytes(std::span<std::uint8_t> out) {
  std::uint8_t* p = out.data();
  std::size_t n = out.size();
  while (n > 0) {
    ssize_t got = ::getrandom(p, std::min<std::size_t>(n, 256), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw Error::from_errno(errno).context("system randomness");
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
}

}  // namespace zn::util
