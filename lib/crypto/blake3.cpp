/*
 * Computes BLAKE3 by cutting input into 1024-byte chunks of 64-byte blocks and joining the chunk
 * results in a binary tree. update() fills the current chunk and, once more input follows a full
 * one, passes its chaining value to push_chunk_cv(), which keeps finished subtrees on a stack.
 * finalize() folds that stack into the open chunk and expands the root to the requested length.
 * The hashing modes share this path and differ in their starting key words and flags.
 */
#include "crypto/blake3.hpp"

#include <algorithm>
#include <cstring>

namespace zn::crypto {

namespace {

constexpr uint32_t iv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                            0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr size_t permutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

enum : uint32_t {
  chunk_start = 1,
  chunk_end = 2,
  parent = 4,
  root = 8,
  keyed_hash = 16,
  derive_key_context = 32,
  derive_key_material = 64,
};

constexpr size_t chunk_len = 1024;

// n must be 1 to 31: a shift by 32 would be undefined.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline void g(uint32_t* s, int a, int b, int c, int d, uint32_t mx, uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

void round_fn(uint32_t* s, const uint32_t* m) {
  g(s, 0, 4, 8, 12, m[0], m[1]);
  g(s, 1, 5, 9, 13, m[2], m[3]);
  g(s, 2, 6, 10, 14, m[4], m[5]);
  g(s, 3, 7, 11, 15, m[6], m[7]);
  g(s, 0, 5, 10, 15, m[8], m[9]);
  g(s, 1, 6, 11, 12, m[10], m[11]);
  g(s, 2, 7, 8, 13, m[12], m[13]);
  g(s, 3, 4, 9, 14, m[14], m[15]);
}

// out must not overlap cv, because out[i] is written before cv[i] is read for the upper half.
void compress(const uint32_t cv[8], const uint32_t block[16], uint64_t counter, uint32_t block_len, uint32_t flags,
              uint32_t out[16]) {
  uint32_t s[16] = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7], iv[0], iv[1], iv[2], iv[3],
                    static_cast<uint32_t>(counter), static_cast<uint32_t>(counter >> 32), block_len, flags};
  uint32_t m[16];
  std::memcpy(m, block, sizeof m);
  for (int r = 0; r < 7; ++r) {
    round_fn(s, m);
    // The message words are permuted between rounds; after the seventh, nothing would read them.
    if (r == 6) break;
    uint32_t p[16];
    for (int i = 0; i < 16; ++i) p[i] = m[permutation[i]];
    std::memcpy(m, p, sizeof m);
  }
  for (int i = 0; i < 8; ++i) {
    out[i] = s[i] ^ s[i + 8];
    out[i + 8] = s[i + 8] ^ cv[i];
  }
}

// Little-endian whatever the host: bytes 01 02 00 00 give 0x00000201.
void words_of(const uint8_t* bytes, size_t n_words, uint32_t* out) {
  for (size_t i = 0; i < n_words; ++i)
    out[i] = uint32_t{bytes[4 * i]} | uint32_t{bytes[4 * i + 1]} << 8 | uint32_t{bytes[4 * i + 2]} << 16 |
             uint32_t{bytes[4 * i + 3]} << 24;
}

// What a node of the tree produces: its chaining value, or (for the root) the output stream.
struct Output {
  uint32_t cv[8];
  uint32_t block[16];
  uint64_t counter;
  uint32_t block_len;
  uint32_t flags;

  void chaining_value(uint32_t out[8]) const {
    uint32_t full[16];
    compress(cv, block, counter, block_len, flags, full);
    std::memcpy(out, full, 8 * sizeof(uint32_t));
  }

  // Here the counter numbers 64-byte output blocks, replacing the node's own. For 100 bytes it
  // compresses twice and takes 36 bytes from the second block, so a shorter output is a prefix of
  // a longer one.
  void root_bytes(std::span<uint8_t> out) const {
    uint64_t block_counter = 0;
    size_t pos = 0;
    while (pos < out.size()) {
      uint32_t words[16];
      compress(cv, block, block_counter++, block_len, flags | root, words);
      for (size_t w = 0; w < 16 && pos < out.size(); ++w)
        for (int b = 0; b < 4 && pos < out.size(); ++b) out[pos++] = static_cast<uint8_t>(words[w] >> (8 * b));
    }
  }
};

Output parent_output(const uint32_t left[8], const uint32_t right[8], const uint32_t key[8], uint32_t flags) {
  Output o{};
  std::memcpy(o.cv, key, sizeof o.cv);
  std::memcpy(o.block, left, 8 * sizeof(uint32_t));
  std::memcpy(o.block + 8, right, 8 * sizeof(uint32_t));
  o.counter = 0;
  o.block_len = 64;
  o.flags = parent | flags;
  return o;
}

}  // namespace

Blake3::Blake3() : Blake3(iv, 0) {}

// The key is kept as well as loaded into the first chunk: later chunks and parent nodes start from
// it too.
Blake3::Blake3(const uint32_t key[8], uint32_t flags) : flags_(flags) {
  std::memcpy(key_, key, sizeof key_);
  std::memcpy(chunk_.cv, key, sizeof chunk_.cv);
  chunk_.flags = flags;
}

Blake3 Blake3::keyed(const std::array<uint8_t, 32>& key) {
  uint32_t words[8];
  words_of(key.data(), 8, words);
  return Blake3(words, keyed_hash);
}

// Two passes: the hash of the context becomes the key under which the returned hasher takes the
// material.
Blake3 Blake3::derive_key(std::string_view context) {
  Blake3 ctx(iv, derive_key_context);
  ctx.update(bytes_of(context));
  auto context_key = ctx.finalize();
  uint32_t words[8];
  words_of(context_key.data(), 8, words);
  return Blake3(words, derive_key_material);
}

namespace {
Output chunk_output(const uint32_t cv[8], uint64_t counter, const uint8_t block[64], uint8_t block_len,
                    uint8_t blocks_compressed, uint32_t flags) {
  Output o{};
  std::memcpy(o.cv, cv, sizeof o.cv);
  words_of(block, 16, o.block);
  o.counter = counter;
  o.block_len = block_len;
  // A chunk of at most 64 bytes, even an empty one, is a single block and carries both the start
  // and end flags.
  o.flags = flags | (blocks_compressed == 0 ? chunk_start : 0) | chunk_end;
  return o;
}
}  // namespace

// total_chunks counts the chunk being added and must not be zero, or the loop would never end. At
// 3 nothing merges and two entries remain; at 4 (binary 100) two merges leave one entry covering
// all four.
void Blake3::push_chunk_cv(const uint32_t cv[8], uint64_t total_chunks) {
  // Merge completed subtrees: one per trailing zero bit of the chunk count.
  uint32_t node[8];
  std::memcpy(node, cv, sizeof node);
  while ((total_chunks & 1) == 0) {
    --stack_len_;
    parent_output(stack_[stack_len_], node, key_, flags_).chaining_value(node);
    total_chunks >>= 1;
  }
  std::memcpy(stack_[stack_len_++], node, sizeof node);
}

void Blake3::update(Bytes data) {
  while (!data.empty()) {
    // A full chunk stays open until more input arrives, as it may be the last and so the root.
    // Exactly 1024 bytes leave the stack empty; byte 1025 closes chunk 0 and starts chunk 1.
    if (chunk_.len() == chunk_len) {
      uint32_t cv[8];
      chunk_output(chunk_.cv, chunk_.counter, chunk_.block, chunk_.block_len, chunk_.blocks_compressed, chunk_.flags)
          .chaining_value(cv);
      uint64_t total = chunk_.counter + 1;
      push_chunk_cv(cv, total);
      chunk_ = Chunk{};
      std::memcpy(chunk_.cv, key_, sizeof chunk_.cv);
      chunk_.counter = total;
      chunk_.flags = flags_;
    }
    // A full block is compressed only once more input follows it: the last block ends the chunk.
    if (chunk_.block_len == 64) {
      uint32_t words[16], out[16];
      words_of(chunk_.block, 16, words);
      compress(chunk_.cv, words, chunk_.counter, 64,
               chunk_.flags | (chunk_.blocks_compressed == 0 ? chunk_start : 0), out);
      std::memcpy(chunk_.cv, out, sizeof chunk_.cv);
      ++chunk_.blocks_compressed;
      chunk_.block_len = 0;
      // A short last block is hashed with zero padding, so bytes left from the previous block
      // would change the result.
      std::memset(chunk_.block, 0, sizeof chunk_.block);
    }
    size_t take = std::min<size_t>(64 - chunk_.block_len, data.size());
    std::memcpy(chunk_.block + chunk_.block_len, data.data(), take);
    chunk_.block_len = static_cast<uint8_t>(chunk_.block_len + take);
    data = data.subspan(take);
  }
}

void Blake3::finalize(std::span<uint8_t> out) const {
  Output o = chunk_output(chunk_.cv, chunk_.counter, chunk_.block, chunk_.block_len, chunk_.blocks_compressed,
                          chunk_.flags);
  // The stack's top is the nearest left neighbour, so folding runs downwards. With four chunks it
  // holds chunks 0-1 and chunk 2: chunk 2 joins the open chunk 3 first, then 0-1 joins that pair.
  // The root flag waits for root_bytes(), since only the final node may have it.
  for (size_t i = stack_len_; i > 0; --i) {
    uint32_t cv[8];
    o.chaining_value(cv);
    o = parent_output(stack_[i - 1], cv, key_, flags_);
  }
  o.root_bytes(out);
}

std::array<uint8_t, 32> Blake3::finalize() const {
  std::array<uint8_t, 32> out{};
  finalize(out);
  return out;
}

std::array<uint8_t, 32> blake3(Bytes data) {
  Blake3 h;
  h.update(data);
  return h.finalize();
}

std::array<uint8_t, 32> blake3_keyed(const std::array<uint8_t, 32>& key, Bytes data) {
  auto h = Blake3::keyed(key);
  h.update(data);
  return h.finalize();
}

std::array<uint8_t, 32> blake3_derive_key(std::string_view context, Bytes material) {
  auto h = Blake3::derive_key(context);
  h.update(material);
  return h.finalize();
}

}  // namespace zn::crypto
