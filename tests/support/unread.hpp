#pragma once
// What the reader of a pipe or of a Unix stream socket has not taken yet, seen from the writer's end:
// a test that sends a line in pieces waits for 0 after each piece, so that its reader meets the pieces
// one by one, however slowly it runs.

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cstddef>

namespace zn::test {

inline std::size_t unread_by_reader(int fd) {
  struct stat st {};
  int n = 0;
  if (::fstat(fd, &st) != 0) return 0;
  // A pipe counts the bytes it holds at either end; a socket its writer's bytes still unread.
  if (::ioctl(fd, S_ISFIFO(st.st_mode) ? FIONREAD : SIOCOUTQ, &n) != 0) return 0;
  return static_cast<std::size_t>(n);
}

}  // namespace zn::test
