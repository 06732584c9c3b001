#pragma once
// The system random source for secrets (keys, link secrets, the IPC key).

#include <cstdint>
#include <span>

namespace zn::util {

// Fills `out` from the system random source, asking for at most 256 bytes at a time. A failing source
// is fatal to whatever needed the secret: throws zn::Error "system randomness: {}".
void random_bytes(std::span<std::uint8_t> out);

}  // namespace zn::util
