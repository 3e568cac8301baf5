// PagedIndexPartsBuilder: the in-memory sibling of SpooledPagedIndexWriter for indexes whose
// keys are 16-byte NodeIds: the header slot and the pages stay in one buffer (the separators
// are one per leaf), while external values go to a value buffer (InMemory) or, for exact node
// records whose size is unbounded, to a spool file (Spooled). Keys arrive strictly ascending
// and every entry fits a page, so no entry is ever left out.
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

struct SpooledIndexParts {
  std::string pages;                        // header and pages
  std::optional<SpoolTempFile> value_file;  // rewound; absent when no value was stored
  uint64_t value_region_length = 0;
};

class PagedIndexPartsBuilder {
 public:
  // NodeRecord builders spool their values; every other kind keeps them in memory.
  explicit PagedIndexPartsBuilder(PagedIndexKind kind, core::EnvLookup env = core::process_env());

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
  // InMemory builders: (pages, values).
  std::pair<std::string, std::string> finish_parts() &&;
  // Spooled builders.
  SpooledIndexParts finish_spooled_parts() &&;

 private:
  uint32_t append_page(const std::string& page);

  PagedIndexKind kind_;
  core::EnvLookup env_;
  bool spooled_;
  std::optional<SpoolTempFile> value_file_;
  uint64_t spooled_length_ = 0;
  std::vector<std::string> separators_;
  std::optional<std::string> previous_key_;
  std::string page_buffer_;
  std::string value_buffer_;
  std::string leaf_body_;
  uint64_t entry_count_ = 0;
  uint32_t leaf_entries_ = 0;
};

}  // namespace zelkra::storage
