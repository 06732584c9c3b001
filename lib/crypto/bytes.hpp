/*
 * Names the byte view and byte buffer types and converts between text and byte views without
 * copying.
 */
#pragma once
// Byte views shared by the crypto helpers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zn::crypto {

using Bytes = std::span<const uint8_t>;
using ByteVec = std::vector<uint8_t>;

// The view borrows the text's storage and must not outlive it.
inline Bytes bytes_of(std::string_view text) { return {reinterpret_cast<const uint8_t*>(text.data()), text.size()}; }
inline std::string_view text_of(Bytes bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

}  // namespace zn::crypto
