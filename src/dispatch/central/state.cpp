/*
 * Writes the central's log lines and turns agent keys into hex text.
 */
#include "dispatch/central/state.hpp"

#include "crypto/encoding.hpp"
#include "util/log.hpp"

namespace zn::dispatch::central {

void log_line(std::string_view text) {
  std::string line(text);
  for (auto& ch : line) {
    // Where char is signed, UTF-8 bytes from 0x80 up would otherwise compare below 0x20.
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) ch = ' ';
  }
  util::log_line(line);
}

std::string short_key(const AgentKey& key) { return crypto::hex(std::span<const uint8_t>(key.data(), 5)); }
std::string key_hex(const AgentKey& key) { return crypto::hex(key); }

}  // namespace zn::dispatch::central
