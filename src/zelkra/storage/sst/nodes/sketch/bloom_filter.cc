/*
 * Sets and tests eight bits per key, one in each word of a single 256-bit block, and converts the
 * filter to and from its side-car bytes. The upper half of the key's hash picks the block and the
 * lower half the bits; insert and may_contain must derive both alike, or inserted keys would be
 * missed. Blocks lie either in blocks_ or, while viewed_ is set, in bytes held by owner_, and
 * block() hides the difference from probing and encoding. parse and view share the checks of
 * parse_header, which mirror what encode writes.
 */
#include "zelkra/storage/sst/nodes/sketch/bloom_filter.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <utility>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"

namespace zelkra::storage::sst::nodes {
namespace {

// The salts of the Parquet split-block bloom filter, in its order.
constexpr std::array<uint32_t, 8> kSalt{0x47b6137bU, 0x44974d91U, 0x8824ad5bU, 0xa2b7289dU,
                                        0x705495c7U, 0x2df1424bU, 0x9efc4947U, 0x5c6bfb31U};

// Stored filters depend on this hash: with another one, keys they hold would be reported absent.
uint64_t key_hash(const core::NodeId& id) {
  return core::xxh3_64(
      std::string_view(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size()));
}

// Scales the upper 32 hash bits to [0, block_count) without a division: 0x80000000 with 8 blocks
// gives block 4. The product fits 64 bits as long as block_count fits 32.
size_t block_index(uint64_t hash, size_t block_count) {
  return static_cast<size_t>(((hash >> 32) * block_count) >> 32);
}

// The product wraps at 32 bits and its top five bits, 0 to 31, choose the bit. For x = 1 and word
// 0 that is bit 8.
uint32_t bit_of(uint32_t x, size_t word) { return uint32_t{1} << ((x * kSalt[word]) >> 27); }

void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
uint32_t get_u32(std::string_view bytes, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
  return v;
}
uint64_t get_u64(std::string_view bytes, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
  return v;
}

}  // namespace

uint32_t BloomFilter::blocks_for(uint64_t expected_keys, uint8_t bits_per_key) {
  const uint64_t keys = std::max<uint64_t>(expected_keys, 1);
  const uint64_t per_key = std::max<uint8_t>(bits_per_key, 1);
  // An overflowing product becomes the largest u64 and ends at the u32 cap below.
  const uint64_t bits = core::checked_mul(keys, per_key).value_or(UINT64_MAX);
  if (bits <= 256) return 1;
  // 100 keys at 10 bits are 1000 bits: 3 full blocks and a remainder, so 4. Adding 255 before
  // dividing could wrap for a saturated `bits`.
  const uint64_t blocks = bits / 256 + (bits % 256 != 0);
  return static_cast<uint32_t>(std::min<uint64_t>(blocks, std::numeric_limits<uint32_t>::max()));
}

// block_count_ is read from blocks_, which works because blocks_ is declared, and so initialized,
// first.
BloomFilter::BloomFilter(uint64_t expected_keys, uint8_t bits_per_key)
    : blocks_(blocks_for(expected_keys, bits_per_key), Block{}),
      block_count_(static_cast<uint32_t>(blocks_.size())),
      bits_per_key_(bits_per_key) {}

BloomFilter::Block BloomFilter::block(size_t i) const {
  if (viewed_ == nullptr) return blocks_[i];
  const char* at = viewed_ + i * kBloomBlockBytes;
  Block out;
  if constexpr (std::endian::native == std::endian::little) {
    // Copied rather than read through a cast pointer, since the viewed bytes need not be aligned
    // for u32.
    std::memcpy(out.data(), at, kBloomBlockBytes);
  } else {
    const std::string_view bytes(at, kBloomBlockBytes);
    for (size_t w = 0; w < out.size(); ++w) out[w] = get_u32(bytes, 4 * w);
  }
  return out;
}

std::vector<BloomFilter::Block> BloomFilter::blocks() const {
  if (viewed_ == nullptr) return blocks_;
  std::vector<Block> out(block_count_);
  for (size_t i = 0; i < out.size(); ++i) out[i] = block(i);
  return out;
}

void BloomFilter::insert(const core::NodeId& id) {
  // Viewed bytes are read-only, so the first insert moves the filter to blocks of its own. The
  // copy must come first, as blocks() reads through viewed_, which owner_ keeps alive.
  if (viewed_ != nullptr) {
    blocks_ = blocks();
    viewed_ = nullptr;
    owner_.reset();
  }
  const uint64_t hash = key_hash(id);
  Block& block = blocks_[block_index(hash, blocks_.size())];
  const auto x = static_cast<uint32_t>(hash);
  for (size_t i = 0; i < 8; ++i) block[i] |= bit_of(x, i);
  // Counts calls, not distinct ids: inserting the same id twice adds 2. It stops at the maximum
  // instead of wrapping to 0.
  if (key_count_ != UINT64_MAX) ++key_count_;
}

bool BloomFilter::may_contain(const core::NodeId& id) const {
  if (block_count_ == 0) return true;  // never built nor parsed; kept safe all the same
  const uint64_t hash = key_hash(id);
  const Block probed = block(block_index(hash, block_count_));
  const auto x = static_cast<uint32_t>(hash);
  for (size_t i = 0; i < 8; ++i) {
    // insert sets all eight bits, so one clear bit proves absence. Eight set bits may also stem
    // from other keys, hence only "may".
    if ((probed[i] & bit_of(x, i)) == 0) return false;
  }
  return true;
}

std::string BloomFilter::encode() const {
  std::string out;
  out.reserve(kBloomHeaderBytes + size_t{block_count_} * kBloomBlockBytes + kBloomTrailerBytes);
  out.append(kBloomMagic.data(), kBloomMagic.size());
  put_u32(out, kBloomFormatMajor);
  out.push_back(static_cast<char>(bits_per_key_));
  out.append(3, '\0');
  put_u32(out, block_count());
  put_u64(out, key_count_);
  for (size_t i = 0; i < block_count_; ++i) {
    for (uint32_t word : block(i)) put_u32(out, word);
  }
  // The hash is computed before put_u64 appends, so it covers every byte up to the trailer and not
  // the trailer itself.
  put_u64(out, core::xxh3_64(out));
  return out;
}

// Checks the whole side-car, blocks included, and touches `filter` only once everything has
// passed.
size_t BloomFilter::parse_header(std::string_view path, std::string_view bytes,
                                 BloomFilter& filter) {
  const auto corrupted = [&](std::string detail) {
    return core::StorageError::corrupted(std::string(path), std::move(detail));
  };
  // At least 36 bytes are needed, which keeps the fixed header offsets read below in range.
  if (bytes.size() <= kBloomHeaderBytes + kBloomTrailerBytes - 1) {
    throw corrupted(fmt::format("bloom body too small ({} bytes)", bytes.size()));
  }
  if (std::memcmp(bytes.data(), kBloomMagic.data(), kBloomMagic.size()) != 0) {
    throw corrupted("bloom magic mismatch");
  }
  const auto format = static_cast<uint8_t>(bytes[8]);
  if (format != kBloomFormatMajor) {
    throw corrupted(fmt::format("unsupported bloom format_major={}", format));
  }
  const uint32_t block_count = get_u32(bytes, 16);
  // Widened to 64 bits first, so no block count can wrap the sum. One block gives 32 + 28 + 8 = 68
  // bytes.
  const uint64_t expected =
      uint64_t{block_count} * kBloomBlockBytes + kBloomHeaderBytes + kBloomTrailerBytes;
  if (bytes.size() != expected) {
    throw corrupted(
        fmt::format("bloom size mismatch: expected {}, got {}", expected, bytes.size()));
  }
  const size_t body = bytes.size() - kBloomTrailerBytes;
  if (core::xxh3_64(bytes.substr(0, body)) != get_u64(bytes, body)) {
    throw corrupted("bloom trailer xxhash mismatch");
  }
  // A count of 0 with exactly 36 bytes passes the size check, so it needs a check of its own.
  if (block_count == 0) throw corrupted("bloom filter has no blocks");

  filter.bits_per_key_ = static_cast<uint8_t>(bytes[12]);
  filter.key_count_ = get_u64(bytes, 20);
  filter.block_count_ = block_count;
  return kBloomHeaderBytes;
}

BloomFilter BloomFilter::parse(std::string_view path, std::string_view bytes) {
  BloomFilter filter;
  size_t at = parse_header(path, bytes, filter);
  // Each block is written once, as it is read: sizing the blocks first would zero them all.
  filter.blocks_.reserve(filter.block_count_);
  for (uint32_t b = 0; b < filter.block_count_; ++b) {
    Block block;
    for (uint32_t& word : block) {
      word = get_u32(bytes, at);
      at += 4;
    }
    filter.blocks_.push_back(block);
  }
  return filter;
}

BloomFilter BloomFilter::view(std::string_view path, std::shared_ptr<const void> owner,
                              std::string_view bytes) {
  BloomFilter filter;
  const size_t at = parse_header(path, bytes, filter);
  filter.owner_ = std::move(owner);
  // blocks_ stays empty. The pointer is into the memory behind `bytes`, so `owner` must keep that
  // very memory alive and unchanged; copies of the filter share it.
  filter.viewed_ = bytes.data() + at;
  return filter;
}

}  // namespace zelkra::storage::sst::nodes
