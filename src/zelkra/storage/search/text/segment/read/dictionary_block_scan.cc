/*
 * Checks a serialized dictionary block and then answers lookups straight from its bytes.
 * DictionaryBlockScan::check finds the entry starts, first with the quick walk_ascii and, when
 * that gives none, with walk_exact; it then compares the terms with the sparse directory and
 * checks the statistics and references of each entry. The accessors afterwards read raw_ through
 * starts_ without bounds checks, so they rely on check having passed and on an index below size().
 * decode_dictionary_entries builds all the entries instead, and decode_all runs it on the kept
 * bytes.
 */
#include "zelkra/storage/search/text/segment/read/dictionary_block_scan.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/search/text/segment/block_verification.h"

namespace zelkra::storage::text_v4 {

using core::StorageError;

namespace {

// Caps what walk_exact reserves for a count not yet borne out by the bytes; a block with more
// entries just grows the vector.
constexpr uint64_t kMaxReservedEntryStarts = 16'384;
constexpr std::string_view kScannedBlockSection = "text v4 dictionary block";
// An entry's fixed bytes: the term's length, df, live_df and the reference count.
constexpr uint64_t kEntryFixedBytes = 32;

uint64_t u64_at(const char* at) {
  uint64_t v;
  std::memcpy(&v, at, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// The entry starts of a block whose bytes are well formed and whose terms are ASCII, or none
// on any doubt.
std::optional<std::vector<uint32_t>> walk_ascii(std::string_view raw) {
  const char* const data = raw.data();
  const uint64_t size = raw.size();
  if (size < 8) return std::nullopt;
  const uint64_t count = u64_at(data);
  // Dividing avoids a product that could wrap, and it bounds the reserve below: a 72-byte block
  // has 64 bytes after its count, so it can hold at most 2 entries.
  if (count > (size - 8) / kEntryFixedBytes) return std::nullopt;
  std::vector<uint32_t> starts;
  starts.reserve(count);
  uint64_t at = 8;
  unsigned char high = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (size - at < kEntryFixedBytes) return std::nullopt;
    // The offset fits 32 bits because check refuses a block above kBlockRawMax before any walk.
    starts.push_back(static_cast<uint32_t>(at));
    const uint64_t length = u64_at(data + at);
    at += 8;
    // Compared with the bytes left, since at + length could wrap for a damaged length.
    if (length > size - at) return std::nullopt;
    // The bytes are merged here and tested once after the loop: a single 0xC3 leaves bit 0x80 set,
    // and the block goes to walk_exact.
    for (uint64_t k = 0; k < length; ++k) high |= static_cast<unsigned char>(data[at + k]);
    at += length;
    if (size - at < 24) return std::nullopt;
    const uint64_t refs = u64_at(data + at + 16);
    at += 24;
    // Again a division, so that a damaged count cannot wrap refs * kPostingBlockRefBytes and pass
    // as a small number.
    if (refs > (size - at) / kPostingBlockRefBytes) return std::nullopt;
    at += refs * kPostingBlockRefBytes;
  }
  if (at != size || (high & 0x80) != 0) return std::nullopt;
  return starts;
}

// The entry starts as the whole decode's reader walks the block: each term's length and UTF-8,
// each field, each posting block reference, then no bytes left; its first failure is thrown.
std::vector<uint32_t> walk_exact(std::string_view raw) {
  try {
    core::BinaryReader r(raw);
    const uint64_t count = r.count();
    std::vector<uint32_t> starts;
    starts.reserve(std::min(count, kMaxReservedEntryStarts));
    for (uint64_t i = 0; i < count; ++i) {
      starts.push_back(static_cast<uint32_t>(r.position()));
      r.string();
      r.i64();
      r.u64();
      const uint64_t refs = r.count();
      // The whole decode takes the references one at a time: the first that does not fit ends
      // the input there, with the same message as one read of all of them.
      r.raw(refs > r.remaining() / kPostingBlockRefBytes ? r.remaining() + 1
                                                         : refs * kPostingBlockRefBytes);
    }
    r.expect_end();
    return starts;
  } catch (const core::BinaryDecodeError& e) {
    throw StorageError::invariant(
        fmt::format("{} decode failed: {}", kScannedBlockSection, e.what()));
  }
}

}  // namespace

DictionaryBlockScan DictionaryBlockScan::check(std::string raw,
                                               const search::DictionaryDirectoryEntry& sparse,
                                               uint64_t region_offset, uint64_t region_length,
                                               bool delta) {
  if (raw.empty() || raw.size() > kBlockRawMax) {
    throw StorageError::invariant(fmt::format("{} length is invalid", kScannedBlockSection));
  }
  std::optional<std::vector<uint32_t>> starts = walk_ascii(raw);
  if (!starts) starts = walk_exact(raw);
  // Starts are offsets, not pointers, so they stay valid when raw is moved into the scan.
  DictionaryBlockScan scan(std::move(raw), std::move(*starts));
  // Runs before the entry checks, so a block with both unsorted terms and bad statistics reports
  // the directory message. The order it establishes is what find's binary search depends on.
  if (!dictionary_terms_agree(
          scan.size(), [&](size_t i) { return scan.term(i); }, sparse)) {
    throw StorageError::invariant("text v4 dictionary block disagrees with sparse directory");
  }
  const uint64_t region_end = postings_region_end(region_offset, region_length);
  // One vector serves all entries: it is cleared for each, which keeps its allocation.
  std::vector<PostingBlockRef> refs;
  for (const uint32_t start : scan.starts_) {
    core::BinaryReader r(std::string_view(scan.raw_).substr(start));
    const std::string_view term = r.bytes();
    const int64_t df = r.i64();
    const uint64_t live_df = r.u64();
    const uint64_t count = r.count();
    refs.clear();
    for (uint64_t k = 0; k < count; ++k) refs.push_back(read_posting_block_ref(r));
    check_term_entry(term, df, live_df, refs, region_offset, region_end, delta);
  }
  return scan;
}

// Finds the first term not below the wanted one, then tests equality. Among apple, banana, cherry,
// a search for "banana" goes from [0, 3) to [0, 1) to [1, 1) and returns 1; "date" ends with low
// at 3, which is past the end and gives none.
std::optional<size_t> DictionaryBlockScan::find(std::string_view term) const {
  size_t low = 0, high = starts_.size();
  while (low < high) {
    const size_t mid = low + (high - low) / 2;
    if (this->term(mid) < term) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  if (low == starts_.size() || this->term(low) != term) return std::nullopt;
  return low;
}

TermDirectoryEntry DictionaryBlockScan::entry(size_t i) const {
  // Checked when kept: every field is there, and the references fill the rest of the entry.
  const char* at = raw_.data() + starts_[i];
  const uint64_t length = u64_at(at);
  TermDirectoryEntry out;
  out.term.assign(at + 8, length);
  at += 8 + length;
  out.df = static_cast<int64_t>(u64_at(at));
  out.live_df = u64_at(at + 8);
  const uint64_t count = u64_at(at + 16);
  at += 24;
  out.posting_blocks.reserve(count);
  for (uint64_t k = 0; k < count; ++k, at += kPostingBlockRefBytes) {
    out.posting_blocks.push_back(posting_block_ref_at(at));
  }
  return out;
}

int64_t DictionaryBlockScan::df(size_t i) const {
  const char* at = raw_.data() + starts_[i];
  // Steps over the 8-byte length and the term: for "apple" df begins 8 + 5 = 13 bytes into the
  // entry.
  return static_cast<int64_t>(u64_at(at + 8 + u64_at(at)));
}

std::vector<TermDirectoryEntry> DictionaryBlockScan::decode_all() const {
  return decode_dictionary_entries(raw_);
}

uint64_t DictionaryBlockScan::weight() const {
  // Counts capacities, the memory really held. They do not change while a scan is const, so the
  // weight released later equals the weight charged.
  return 64 + raw_.capacity() + sizeof(uint32_t) * starts_.capacity();
}

namespace {

constexpr uint64_t kMaxReservedTermEntries = 16'384;
constexpr std::string_view kDictionarySection = "text v4 dictionary block";

}  // namespace

std::vector<TermDirectoryEntry> decode_dictionary_entries(std::string_view raw) {
  if (raw.empty() || raw.size() > kBlockRawMax) {
    throw StorageError::invariant(fmt::format("{} length is invalid", kDictionarySection));
  }
  try {
    core::BinaryReader r(raw);
    const uint64_t count = r.count();
    std::vector<TermDirectoryEntry> out;
    // The count comes from the block itself, so a damaged one must not set the size of the
    // allocation.
    out.reserve(std::min(count, kMaxReservedTermEntries));
    for (uint64_t i = 0; i < count; ++i) out.push_back(read_term_entry(r));
    r.expect_end();
    return out;
  } catch (const core::BinaryDecodeError& e) {
    throw StorageError::invariant(
        fmt::format("{} decode failed: {}", kDictionarySection, e.what()));
  }
}

}  // namespace zelkra::storage::text_v4
