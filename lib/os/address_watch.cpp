// Reading an address watch (netlink on Linux, a routing socket on macOS) or a folder watch: the same
// everywhere. What is read is not parsed: any of it means "look again".
#include <unistd.h>

#include <array>
#include <cerrno>

#include "os/os.hpp"

namespace zn::os {

bool drain_changes(int fd, int limit) {
  std::array<char, 16384> buf;
  bool any = false;
  for (int i = 0; i < limit; ++i) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ENOBUFS) {
      any = true;  // messages lost for want of room: changes all the same
      continue;
    }
    break;
  }
  return any;
}

}  // namespace zn::os
