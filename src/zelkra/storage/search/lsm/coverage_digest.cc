/*
 * Condenses a set of node table coverage entries into one 64-bit XXH3 digest that does not depend
 * on the order of entries with distinct ids. Entries are sorted by table UUID and written to the
 * hash as a fixed byte layout, and malformed ones throw instead of being hashed. Any change to the
 * layout, the field order or the leading tag changes the digests.
 */
#include "zelkra/storage/search/lsm/coverage_digest.h"

#include <algorithm>
#include <string>
#include <vector>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"

namespace zelkra::storage::search {
namespace {

class DigestInput {
 public:
  void raw(std::string_view bytes) { stream_.update(bytes); }
  void u8(uint8_t v) { put(v, 1); }
  void u16(uint16_t v) { put(v, 2); }
  void u64(uint64_t v) { put(v, 8); }
  // Zero is mapped to 1, because a zero digest is refused as the input of a logical rewrite.
  uint64_t digest() const {
    const uint64_t d = stream_.digest();
    return d == 0 ? 1 : d;
  }

 private:
  // Writes the low `width` bytes, least significant first, whatever the host's byte order:
  // u16(0x0102) gives 02 01.
  void put(uint64_t v, int width) {
    char bytes[8];
    for (int i = 0; i < width; ++i) bytes[i] = static_cast<char>(v >> (8 * i));
    stream_.update(std::string_view(bytes, width));
  }
  core::Xxh3Stream stream_;
};

}  // namespace

// Sorts pointers, so the caller's entries stay untouched. Entries with the same UUID keep their
// given order, and ranges are hashed as they come.
uint64_t nodes_coverage_rewrite_digest(std::span<const catalog::SearchCoverage> coverage) {
  std::vector<const catalog::SearchCoverage*> sorted;
  sorted.reserve(coverage.size());
  for (const catalog::SearchCoverage& c : coverage) sorted.push_back(&c);
  // Uuid compares its bytes in order, which is the big-endian number order.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->node_sst_id < b->node_sst_id; });
  DigestInput in;
  in.raw("Zelkra/NodesCoverageLogicalRewrite/v1");
  in.u64(sorted.size());
  for (const catalog::SearchCoverage* c : sorted) {
    const auto& id = c->node_sst_id.bytes;
    in.raw(std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
    in.u64(c->node_sst_max_lsn);
    // The count marks where the ranges end and the disposition begins.
    in.u64(c->event_ranges.size());
    for (const catalog::SearchEventRange& r : c->event_ranges) {
      if (r.start >= r.end) {
        throw core::StorageError::invariant(
            "Nodes rewrite input coverage contains an invalid event range");
      }
      in.u64(r.start);
      in.u64(r.end);
    }
    const auto& d = c->disposition.variant;
    if (std::holds_alternative<catalog::UnknownDisposition>(d)) {
      throw core::StorageError::invariant("Nodes rewrite input has unknown coverage disposition");
    }
    if (std::holds_alternative<catalog::SegmentDisposition>(d)) {
      in.u8(1);
    } else if (const auto* empty = std::get_if<catalog::ProvenEmptyDisposition>(&d)) {
      if (empty->classifier_version == 0 || empty->before_after_digest == 0) {
        throw core::StorageError::invariant("Nodes rewrite input has invalid ProvenEmpty coverage");
      }
      in.u8(2);
      in.u16(empty->classifier_version);
      in.u64(empty->before_after_digest);
    } else {
      const auto& rewrite = std::get<catalog::LogicalRewriteDisposition>(d);
      if (rewrite.input_coverage_digest == 0) {
        throw core::StorageError::invariant("Nodes rewrite input has a zero coverage digest");
      }
      in.u8(3);
      in.u64(rewrite.input_coverage_digest);
    }
  }
  return in.digest();
}

}  // namespace zelkra::storage::search
