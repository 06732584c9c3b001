// Reading an address watch: the same on Linux (netlink) and macOS (routing socket). The messages
// themselves are not parsed: any of them means "look at the addresses again".
#include <sys/socket.h>

#include <array>
#include <cerrno>

#include "os/os.hpp"

namespace zn::os {

bool drain_address_changes(int fd, int limit) {
  std::array<char, 16384> buf;
  bool any = false;
  for (int i = 0; i < limit; ++i) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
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
