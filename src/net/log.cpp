#include "net/log.hpp"

#include <string>

#include "util/log.hpp"

namespace zn::net {

void log(std::string_view text) {
  std::string line = "net: ";
  line += text;
  util::log_line(line);
}

}  // namespace zn::net
