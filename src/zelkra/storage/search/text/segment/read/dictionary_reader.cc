/*
 * Reads a segment's dictionary blocks and keeps them, either decoded or as checked raw bytes, in
 * the segment's cache under the block's offset. Readers look in the cache under its mutex, fetch
 * and check with the mutex released, then lock again and look once more before inserting. What is
 * inserted is first charged to the shared budget and added to charged_bytes, so the two must
 * change together. A block that cannot be charged is still returned to its reader.
 */
#include "zelkra/storage/search/text/segment/read/dictionary_reader.h"

#include <arrow/buffer.h>
#include <fmt/format.h>

#include <algorithm>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/runtime/env_settings.h"
#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/storage/cache/range_source.h"
#include "zelkra/storage/search/text/segment/block_verification.h"

namespace zelkra::storage::text_v4 {

using core::StorageError;

// Counts capacities, so reserved but unused room is charged too; strings and references are added
// on top of the entry structs.
uint64_t dictionary_block_weight(const std::vector<TermDirectoryEntry>& block) {
  uint64_t weight = 64 + sizeof(TermDirectoryEntry) * block.capacity();
  for (const TermDirectoryEntry& e : block) {
    weight += e.term.capacity() + sizeof(PostingBlockRef) * e.posting_blocks.capacity();
  }
  return weight;
}

// Decides whether read_dictionary_block may use kept raw bytes. scan_dictionary_block does not
// ask, so that choice is its caller's.
bool dictionary_scan_serves() { return core::env_cache_switch("ZELKRA_TEXT_DICTIONARY_SCAN"); }

namespace {

std::string fetch_dictionary_block(const TextV4Segment& segment,
                                   const search::DictionaryDirectoryEntry& entry) {
  const Bytes bytes = segment.source->read_range(entry.block.offset, block_end(entry.block));
  // A null result becomes an empty view, so verify_block judges a failed read like any other
  // stored bytes.
  const std::string_view stored =
      bytes ? std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())
            : std::string_view();
  return verify_block(stored, entry.block, "dictionary block");
}

}  // namespace

TextV4Segment::DictionaryBlock read_dictionary_block(
    const TextV4Segment& segment, const search::DictionaryDirectoryEntry& entry) {
  const uint64_t start = entry.block.offset;
  block_end(entry.block);
  auto& cache = segment.dictionary_cache;
  const bool scans = dictionary_scan_serves();
  // A shared pointer taken under the lock, so the scan outlives its removal from the cache by
  // another reader while it is decoded here.
  TextV4Segment::DictionaryScan scanned;
  {
    // Held only for the lookup: fetching and decoding under it would block readers of the
    // segment's other blocks. The cost is that two readers may decode the same block at once.
    std::lock_guard lock(cache.mutex);
    if (auto it = cache.blocks.find(start); it != cache.blocks.end()) return it->second;
    if (scans) {
      if (auto it = cache.scans.find(start); it != cache.scans.end()) scanned = it->second;
    }
  }
  std::shared_ptr<std::vector<TermDirectoryEntry>> decoded;
  if (scanned) {
    // Checked when they were kept: the same bytes decode to entries that pass the same checks.
    decoded = std::make_shared<std::vector<TermDirectoryEntry>>(scanned->decode_all());
  } else {
    const std::string raw = fetch_dictionary_block(segment, entry);
    decoded = std::make_shared<std::vector<TermDirectoryEntry>>(decode_dictionary_entries(raw));
    check_dictionary_block(*decoded, entry, segment.footer.postings_region.offset,
                           segment.footer.postings_region.length, segment.delta);
  }
  TextV4Segment::DictionaryBlock block = std::move(decoded);
  const uint64_t weight = dictionary_block_weight(*block);
  std::lock_guard lock(cache.mutex);
  if (auto it = cache.blocks.find(start); it != cache.blocks.end()) {
    // Another reader inserted it meanwhile: both are equal and verified; keep the new one.
    it->second = block;
  } else if (cache.budget && cache.budget->try_charge(weight)) {
    // Reached only after the decoded weight is charged, while the raw bytes are still charged too,
    // so both must fit for a moment. With capacity 100, a kept scan of 40 and a decoded block of
    // 70, the charge is refused and the scan stays.
    cache.blocks.emplace(start, block);
    cache.charged_bytes += weight;
    // The decoded block answers every later read: its raw bytes are not kept beside it.
    if (auto it = cache.scans.find(start); it != cache.scans.end()) {
      // Recomputed from the const scan, so it equals the amount charged when the scan was kept.
      const uint64_t raw_weight = it->second->weight();
      cache.budget->release(raw_weight);
      cache.charged_bytes -= raw_weight;
      cache.scans.erase(it);
    }
  }
  return block;
}

// Looks only among decoded blocks and reads nothing; null means not kept decoded, even if the raw
// bytes are.
TextV4Segment::DictionaryBlock kept_dictionary_block(
    const TextV4Segment& segment, const search::DictionaryDirectoryEntry& entry) {
  auto& cache = segment.dictionary_cache;
  std::lock_guard lock(cache.mutex);
  const auto it = cache.blocks.find(entry.block.offset);
  return it == cache.blocks.end() ? nullptr : it->second;
}

TextV4Segment::DictionaryScan scan_dictionary_block(const TextV4Segment& segment,
                                                    const search::DictionaryDirectoryEntry& entry) {
  const uint64_t start = entry.block.offset;
  block_end(entry.block);
  auto& cache = segment.dictionary_cache;
  {
    std::lock_guard lock(cache.mutex);
    if (auto it = cache.scans.find(start); it != cache.scans.end()) return it->second;
  }
  // Runs without the lock and before any insertion, so a block that fails a check throws here and
  // is neither kept nor charged.
  auto scan = std::make_shared<const DictionaryBlockScan>(DictionaryBlockScan::check(
      fetch_dictionary_block(segment, entry), entry, segment.footer.postings_region.offset,
      segment.footer.postings_region.length, segment.delta));
  core::profile::record("FullTextSearch.dictionary_scan", 0);
  const uint64_t weight = scan->weight();
  std::lock_guard lock(cache.mutex);
  if (auto it = cache.scans.find(start); it != cache.scans.end()) {
    // Another reader kept it meanwhile: both are equal and checked.
    return it->second;
  }
  // A block kept decoded meanwhile needs no raw bytes beside it.
  if (!cache.blocks.contains(start) && cache.budget && cache.budget->try_charge(weight)) {
    // The scan and its charge are recorded under one lock, so that read_dictionary_block can later
    // return the same weight.
    cache.scans.emplace(start, scan);
    cache.charged_bytes += weight;
  }
  return scan;
}

// At most one of the two pointers is set. A decoded block wins, because it needs no further work;
// when neither is kept, or only raw bytes are and scans is false, both are null.
KeptDictionaryBlock kept_dictionary(const TextV4Segment& segment,
                                    const search::DictionaryDirectoryEntry& entry, bool scans) {
  auto& cache = segment.dictionary_cache;
  std::lock_guard lock(cache.mutex);
  if (const auto it = cache.blocks.find(entry.block.offset); it != cache.blocks.end()) {
    return {it->second, nullptr};
  }
  if (!scans) return {};
  const auto it = cache.scans.find(entry.block.offset);
  return {nullptr, it == cache.scans.end() ? nullptr : it->second};
}

std::vector<std::pair<std::string, int64_t>> read_dictionary_terms(const TextV4Segment& segment,
                                                                   size_t index) {
  const auto& directory = segment.footer.dictionary;
  // Tested before directory[index], which does no bounds check of its own.
  if (index >= directory.size()) {
    throw StorageError::precondition(fmt::format(
        "text v4 dictionary block {} leaves the {}-block directory", index, directory.size()));
  }
  const TextV4Segment::DictionaryBlock block = read_dictionary_block(segment, directory[index]);
  std::vector<std::pair<std::string, int64_t>> out;
  out.reserve(block->size());
  // Terms are copied out, since the block may be dropped when this function returns if the budget
  // did not keep it.
  for (const TermDirectoryEntry& e : *block) out.emplace_back(e.term, e.df);
  return out;
}

}  // namespace zelkra::storage::text_v4
