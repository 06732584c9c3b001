#pragma once
// Standard error sent to a file while the object lives, so that a test can wait for a line the code
// under test writes there (its only sign of an event) and read what was said so far.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <string>

#include "temp_dir.hpp"

namespace zn::test {

struct StderrFile {
  TempDir dir;
  int saved = -1;
  StderrFile() {
    std::fflush(stderr);
    saved = ::dup(2);
    int fd = ::open((dir.path / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrFile() {
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
  }
  StderrFile(const StderrFile&) = delete;
  StderrFile& operator=(const StderrFile&) = delete;
  std::string text() const { return slurp(dir.path / "stderr"); }
  // How many times `what` was said.
  std::size_t count(const std::string& what) const {
    const std::string all = text();
    std::size_t n = 0;
    for (auto at = all.find(what); at != std::string::npos; at = all.find(what, at + what.size())) ++n;
    return n;
  }
};

}  // namespace zn::test
