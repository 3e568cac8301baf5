// The page checksum directory (kind 8) of an edge table: an XXH3-64 (seed 0) per fixed-size
// page of every other section, so that a paged reader verifies exactly the pages it fetches.
//
//   "VQEPGC02" | u32 page_size | u32 section_count | section records back to back
//   record     u64 offset | u64 length | u32 page_count = ceil(length / page_size)
//              | page_count x u64 checksum
//
// page_size is a power of two in [4096, 1 MiB]. The records follow the section table, every
// entry but the directory itself; page p covers the section's bytes [p x page_size,
// min((p + 1) x page_size, length)). At most 64 MiB, nothing after the last record. Stored
// bytes: never change their meaning.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/storage/sst/edges/edge_sst_format.h"

namespace zelkra::storage::sst::edges {

inline constexpr std::array<char, 8> kPageChecksumMagic{'V', 'Q', 'E', 'P', 'G', 'C', '0', '2'};
inline constexpr uint64_t kPageChecksumDirectoryMaxBytes = 64ull << 20;
inline constexpr uint32_t kMinChecksumPageSize = 4096;
inline constexpr uint32_t kMaxChecksumPageSize = 1u << 20;

struct SectionPageChecksums {
  uint64_t offset = 0;
  uint64_t length = 0;
  std::vector<uint64_t> pages;

  friend bool operator==(const SectionPageChecksums&, const SectionPageChecksums&) = default;
};

struct PageChecksumDirectory {
  uint32_t page_size = 0;
  std::vector<SectionPageChecksums> sections;

  // Parses the directory and checks that it covers exactly the table's sections.
  static PageChecksumDirectory parse(std::string_view bytes,
                                     const std::vector<EdgeSectionEntry>& table);
  // The directory of `table`'s sections (all but kind 8) as laid out in `object`.
  static PageChecksumDirectory compute(std::string_view object,
                                       const std::vector<EdgeSectionEntry>& table,
                                       uint32_t page_size);
  void encode(std::string& out) const;
};

// A reader's once-only directory slot. Several tasks may race to install: exactly one
// succeeds, and readers see either no directory or the complete one, never emptied again.
class EdgePageChecks {
 public:
  void install(PageChecksumDirectory directory);
  std::shared_ptr<const PageChecksumDirectory> get() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const PageChecksumDirectory> directory_;
};

}  // namespace zelkra::storage::sst::edges
