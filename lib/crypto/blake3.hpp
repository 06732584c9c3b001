#pragma once
// BLAKE3: hashing, keyed hashing and key derivation, with output of any length. A plain portable
// implementation: the program hashes short texts (secrets, invite codes), so speed is secondary.

#include "crypto/bytes.hpp"

namespace zn::crypto {

class Blake3 {
 public:
  // Plain hashing.
  Blake3();
  static Blake3 keyed(const std::array<uint8_t, 32>& key);
  // Key derivation: `context` should be a fixed, unique text per use.
  static Blake3 derive_key(std::string_view context);

  void update(Bytes data);
  // The first out.size() bytes of the output stream; the hasher can go on taking input afterwards.
  void finalize(std::span<uint8_t> out) const;
  std::array<uint8_t, 32> finalize() const;

 private:
  struct Chunk {
    uint32_t cv[8];
    uint64_t counter = 0;
    uint8_t block[64] = {};
    uint8_t block_len = 0;
    uint8_t blocks_compressed = 0;
    uint32_t flags = 0;
    size_t len() const { return size_t{64} * blocks_compressed + block_len; }
  };
  Blake3(const uint32_t key[8], uint32_t flags);
  void push_chunk_cv(const uint32_t cv[8], uint64_t total_chunks);

  uint32_t key_[8];
  uint32_t flags_;
  Chunk chunk_;
  uint32_t stack_[54][8];
  size_t stack_len_ = 0;
};

std::array<uint8_t, 32> blake3(Bytes data);
std::array<uint8_t, 32> blake3_keyed(const std::array<uint8_t, 32>& key, Bytes data);
std::array<uint8_t, 32> blake3_derive_key(std::string_view context, Bytes material);

}  // namespace zn::crypto
