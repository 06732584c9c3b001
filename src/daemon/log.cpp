/*
 * Hands daemon log text to the shared line writer in util.
 */
#include "daemon/log.hpp"

#include "util/log.hpp"

namespace zn::daemon {

void log(std::string_view text) { util::log_line(text); }

}  // namespace zn::daemon
