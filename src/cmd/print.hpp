#pragma once
// A command's text on standard output, written at once.

#include <cstdio>
#include <string>

namespace zn::cmd {

inline void print_text(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace zn::cmd
