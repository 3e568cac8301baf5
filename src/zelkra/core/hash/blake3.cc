/*
 * Bytes collect in 64-byte blocks, sixteen blocks form a 1024-byte chunk, and the chaining values
 * of finished chunks are merged into a stack of subtrees. update() holds back the newest block and
 * chunk until more input arrives, since only the reader of the output knows which is last.
 * finalize_xof() then folds the held chunk with the stack, working on copies, and expands the root
 * node; finalize() and blake3() build on it.
 */
#include "zelkra/core/hash/blake3.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace zelkra::core {
namespace {

constexpr std::array<uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                         0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::array<uint8_t, 16> kMessagePermutation = {2, 6,  3,  10, 7, 0,  4,  13,
                                                         1, 11, 12, 5,  9, 14, 15, 8};
constexpr uint32_t kChunkStart = 1 << 0;
constexpr uint32_t kChunkEnd = 1 << 1;
constexpr uint32_t kParent = 1 << 2;
constexpr uint32_t kRoot = 1 << 3;
constexpr size_t kBlockLen = 64;
constexpr size_t kChunkLen = 1024;

using Words8 = std::array<uint32_t, 8>;
using Words16 = std::array<uint32_t, 16>;

// Additions wrap modulo 2^32, and each line uses words changed by the lines before it, so the
// order is fixed.
void g(Words16& s, int a, int b, int c, int d, uint32_t mx, uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = std::rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = std::rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = std::rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = std::rotr(s[b] ^ s[c], 7);
}

// The first four calls mix the columns of the 4x4 state, the last four its diagonals.
void round_fn(Words16& s, const Words16& m) {
  g(s, 0, 4, 8, 12, m[0], m[1]);
  g(s, 1, 5, 9, 13, m[2], m[3]);
  g(s, 2, 6, 10, 14, m[4], m[5]);
  g(s, 3, 7, 11, 15, m[6], m[7]);
  g(s, 0, 5, 10, 15, m[8], m[9]);
  g(s, 1, 6, 11, 12, m[10], m[11]);
  g(s, 2, 7, 8, 13, m[12], m[13]);
  g(s, 3, 4, 9, 14, m[14], m[15]);
}

// The full 16-word compression output; the first 8 words are the chaining value.
Words16 compress(const Words8& cv, const Words16& block_words, uint64_t counter, uint32_t block_len,
                 uint32_t flags) {
  Words16 s = {cv[0],
               cv[1],
               cv[2],
               cv[3],
               cv[4],
               cv[5],
               cv[6],
               cv[7],
               kIv[0],
               kIv[1],
               kIv[2],
               kIv[3],
               static_cast<uint32_t>(counter),
               static_cast<uint32_t>(counter >> 32),
               block_len,
               flags};
  Words16 m = block_words;
  for (int r = 0; r < 7; ++r) {
    round_fn(s, m);
    // The message is permuted between rounds only, so nothing is needed after the seventh.
    if (r == 6) break;
    Words16 permuted;
    for (size_t i = 0; i < 16; ++i) permuted[i] = m[kMessagePermutation[i]];
    m = permuted;
  }
  // The lower half must be folded first: it needs the upper words before cv is mixed into them.
  for (size_t i = 0; i < 8; ++i) {
    s[i] ^= s[i + 8];
    s[i + 8] ^= cv[i];
  }
  return s;
}

Words16 words_from_block(const std::array<uint8_t, 64>& block) {
  Words16 w;
  for (size_t i = 0; i < 16; ++i) {
    const uint8_t* p = block.data() + 4 * i;
    // Words are read as little-endian whatever the host order: bytes 01 02 03 04 give 0x04030201.
    w[i] = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  }
  return w;
}

Words8 first8(const Words16& w) {
  Words8 out;
  std::copy_n(w.begin(), 8, out.begin());
  return out;
}

Words16 parent_block(const Words8& left, const Words8& right) {
  Words16 w;
  std::copy(left.begin(), left.end(), w.begin());
  std::copy(right.begin(), right.end(), w.begin() + 8);
  return w;
}

}  // namespace

// The state just before the final compression of a node: compressing it gives the node's
// chaining value, or (with the ROOT flag and increasing counters) the output stream.
struct Blake3Hasher::Output {
  Words8 input_cv;
  Words16 block_words;
  uint64_t counter;
  uint32_t block_len;
  uint32_t flags;

  Words8 chaining_value() const {
    return first8(compress(input_cv, block_words, counter, block_len, flags));
  }

  void root_bytes(std::span<uint8_t> out) const {
    uint64_t block_counter = 0;
    // The node's own counter is replaced by the output block number. For 131 bytes the loop runs
    // three times and takes 3 bytes from the last block; an empty span writes nothing.
    for (size_t pos = 0; pos < out.size(); pos += kBlockLen, ++block_counter) {
      const Words16 words =
          compress(input_cv, block_words, block_counter, block_len, flags | kRoot);
      const size_t n = std::min(kBlockLen, out.size() - pos);
      for (size_t i = 0; i < n; ++i)
        out[pos + i] = static_cast<uint8_t>(words[i / 4] >> (8 * (i % 4)));
    }
  }
};

Blake3Hasher::Blake3Hasher() { chunk_.cv = kIv; }

Blake3Hasher::Output Blake3Hasher::chunk_output(const ChunkState& chunk) const {
  std::array<uint8_t, 64> block = chunk.block;
  // The buffer can still hold bytes of the previous block, since update() resets only block_len,
  // so the tail must be zeroed.
  std::fill(block.begin() + chunk.block_len, block.end(), 0);
  uint32_t flags = kChunkEnd | (chunk.blocks_compressed == 0 ? kChunkStart : 0);
  return {chunk.cv, words_from_block(block), chunk.chunk_counter, chunk.block_len, flags};
}

// Merges completed subtrees: the number of trailing zero bits of the chunk count says how many
// stacked chaining values this chunk completes.
void Blake3Hasher::push_chunk_cv(Words8 cv, uint64_t total_chunks) {
  // total_chunks must be above zero or the loop would not end properly. At 4 it runs twice: chunk
  // 4 joins chunk 3, then the pair joins the subtree of chunks 1 and 2, leaving one entry.
  while ((total_chunks & 1) == 0) {
    const Words8 left = cv_stack_.back();
    cv_stack_.pop_back();
    cv = first8(compress(kIv, parent_block(left, cv), 0, kBlockLen, kParent));
    total_chunks >>= 1;
  }
  cv_stack_.push_back(cv);
}

void Blake3Hasher::update(std::string_view bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t n = bytes.size();
  while (n > 0) {
    // A full chunk is finished only when more input follows, since the last chunk must be
    // compressed with the CHUNK_END flag (and possibly as the root).
    if (chunk_.len() == kChunkLen) {
      const Words8 cv = chunk_output(chunk_).chaining_value();
      const uint64_t total_chunks = chunk_.chunk_counter + 1;
      push_chunk_cv(cv, total_chunks);
      chunk_ = ChunkState{kIv, total_chunks};
    }
    // A full block waits too, as it may need kChunkEnd. A full chunk therefore has 15 blocks
    // compressed and 64 bytes buffered.
    if (chunk_.block_len == kBlockLen) {
      const uint32_t flags = chunk_.blocks_compressed == 0 ? kChunkStart : 0;
      chunk_.cv = first8(compress(chunk_.cv, words_from_block(chunk_.block), chunk_.chunk_counter,
                                  kBlockLen, flags));
      ++chunk_.blocks_compressed;
      chunk_.block_len = 0;
    }
    const size_t take = std::min(kBlockLen - chunk_.block_len, n);
    std::memcpy(chunk_.block.data() + chunk_.block_len, p, take);
    chunk_.block_len = static_cast<uint8_t>(chunk_.block_len + take);
    p += take;
    n -= take;
  }
}

void Blake3Hasher::finalize_xof(std::span<uint8_t> out) const {
  Output output = chunk_output(chunk_);
  // The top entry is the nearest left neighbour, so folding runs from the top down. Each new
  // parent stays uncompressed until the next step, which lets the last one receive kRoot.
  for (auto it = cv_stack_.rbegin(); it != cv_stack_.rend(); ++it) {
    output = {kIv, parent_block(*it, output.chaining_value()), 0, kBlockLen, kParent};
  }
  output.root_bytes(out);
}

Blake3Digest Blake3Hasher::finalize() const {
  Blake3Digest digest;
  finalize_xof(digest);
  return digest;
}

Blake3Digest blake3(std::string_view bytes) {
  Blake3Hasher hasher;
  hasher.update(bytes);
  return hasher.finalize();
}

}  // namespace zelkra::core
