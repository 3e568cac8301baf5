// PagedIndexPartsBuilder: the sibling of SpooledPagedIndexWriter for indexes whose keys are
// 16-byte NodeIds: the header slot and the pages collect in one buffer, which moves to a spool
// file once it passes the spill size, so a build of any row count holds at most that much of
// its pages (the separators are one per leaf); external values go to a value buffer (InMemory)
// or, for exact node records whose size is unbounded, to a spool file (Spooled). Keys arrive
// strictly ascending and every entry fits a page, so no entry is ever left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/storage/index/paged_index_format.h"
#include "zelkra/storage/index/spool_temp_file.h"

namespace zelkra::storage {

// The pages held in memory before the buffer moves to a spool file.
inline constexpr uint64_t kPagedIndexPageSpillBytes = uint64_t{4} << 20;

struct BuiltIndexParts {
  std::string pages;                        // header and pages, when they stayed in memory
  std::optional<SpoolTempFile> page_file;   // header and pages, rewound, when they spilled
  uint64_t pages_length = 0;                // of whichever holds them
  std::string values;                       // InMemory builders' external values
  std::optional<SpoolTempFile> value_file;  // Spooled builders'; rewound; absent when empty
  uint64_t value_region_length = 0;
};

class PagedIndexPartsBuilder {
 public:
  // NodeRecord builders spool their values; every other kind keeps them in memory.
  explicit PagedIndexPartsBuilder(PagedIndexKind kind, core::EnvLookup env = core::process_env(),
                                  uint64_t page_spill_bytes = kPagedIndexPageSpillBytes);

  PagedIndexKind kind() const noexcept { return kind_; }
  uint64_t entry_count() const noexcept { return entry_count_; }
  // The offset the next external value gets within the value region.
  uint64_t value_region_length() const noexcept;

  // Accepts one entry of `entry_size` bytes under `key`, closing the open leaf first when the
  // entry does not fit it; the caller then appends the entry to leaf_body().
  void push_key(std::string_view key, size_t entry_size);
  std::string& leaf_body() noexcept { return leaf_body_; }
  // Appends an external value to the value buffer or spool.
  void store_value(std::string_view value);

  void close_leaf();
  void build_internal_levels();
  // InMemory builders: pages and `values`.
  BuiltIndexParts finish_parts() &&;
  // Spooled builders: pages and `value_file`.
  BuiltIndexParts finish_spooled_parts() &&;

 private:
  uint32_t append_page(const std::string& page);
  // Bytes of header and pages written so far, spilled or buffered.
  uint64_t pages_length() const noexcept { return spilled_pages_ + page_buffer_.size(); }
  void spill_pages();
  // Overwrites `bytes` at `offset` of the header and pages, wherever they are.
  void patch_pages(uint64_t offset, std::string_view bytes);
  // Moves the header and pages into `out`.
  void finish_pages(BuiltIndexParts& out);

  PagedIndexKind kind_;
  core::EnvLookup env_;
  bool spooled_;
  std::optional<SpoolTempFile> value_file_;
  uint64_t spooled_length_ = 0;
  uint64_t page_spill_bytes_;
  std::optional<SpoolTempFile> page_file_;
  uint64_t spilled_pages_ = 0;
  std::vector<std::string> separators_;
  std::optional<std::string> previous_key_;
  std::string page_buffer_;
  std::string value_buffer_;
  std::string leaf_body_;
  uint64_t entry_count_ = 0;
  uint32_t leaf_entries_ = 0;
};

}  // namespace zelkra::storage
