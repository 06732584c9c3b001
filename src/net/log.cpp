/*
 * Puts "net: " before the text and hands it to util::log_line.
 */
#include "net/log.hpp"

#include <string>

#include "util/log.hpp"

namespace zn::net {

void log(std::string_view text) { util::log_line("net: " + std::string(text)); }

}  // namespace zn::net
