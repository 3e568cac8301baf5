// Descriptors of the side-car objects written beside a table (bloom filter, label index, node
// locator with node property pages, unique / equality / composite property indexes with their
// optional paged companions). Members in declaration order, which is the written key order and
// the array-form order; members after the required ones default when absent.
//
//   BloomDescriptor                  path, size_bytes (u32), key_count, bits_per_key (u8),
//                                    block_count (u32), xxhash3_64
//   PagedPropertyIndexDescriptor     path, size_bytes
//   UniquePropertyIndexDescriptor    property, path, size_bytes, entry_count | format,
//                                    paged, paged_build_unsupported
//   EqualityIndexDescriptor          property, path, size_bytes, distinct_values |
//                                    key_encoding, mixed_type_complete, numeric_complete,
//                                    format, paged, paged_build_unsupported,
//                                    temporal_complete
//   CompositeEqualityIndexDescriptor properties, path, size_bytes, distinct_values |
//                                    mixed_type_complete, key_encoding, format, paged,
//                                    paged_build_unsupported
//   LabelIndexDescriptor             path, size_bytes, label_count, posting_count | format,
//                                    per_label_counts ([[label id, count], ...])
//   NodeLocatorDescriptor            path, size_bytes, entry_count | property_pages
//   NodePropertyPagesDescriptor      id, parent_sst_id, path, size_bytes, format_version (u16),
//                                    node_count, cell_count, property_count (u32),
//                                    page_count (u32), content_xxh3
//
// Unmarked integers are u64. Absent optional records (paged, property_pages) are written null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelkra/catalog/records/catalog_text.h"
#include "zelkra/catalog/records/record_codec.h"

namespace zelkra::catalog {

// The stored form of a side-car. Values are on disk: never change their meaning.
enum class SidecarFormat : uint8_t { BincodeV0, PagedV1 };
using PropertyIndexFormat = SidecarFormat;
enum class EqualityKeyEncoding : uint8_t { StringV0, ScalarV1 };
enum class CompositeKeyEncoding : uint8_t { TupleV1 };

template <>
struct EnumNames<SidecarFormat> {
  static constexpr std::array<std::string_view, 2> names{"bincode_v0", "paged_v1"};
};
template <>
struct EnumNames<EqualityKeyEncoding> {
  static constexpr std::array<std::string_view, 2> names{"string_v0", "scalar_v1"};
};
template <>
struct EnumNames<CompositeKeyEncoding> {
  static constexpr std::array<std::string_view, 1> names{"tuple_v1"};
};

struct BloomDescriptor {
  std::string path;
  uint32_t size_bytes = 0;  // 32 x block_count + 36
  uint64_t key_count = 0;
  uint8_t bits_per_key = 0;
  uint32_t block_count = 0;
  uint64_t xxhash3_64 = 0;

  bool operator==(const BloomDescriptor&) const = default;
};

struct PagedPropertyIndexDescriptor {
  std::string path;
  uint64_t size_bytes = 0;

  bool operator==(const PagedPropertyIndexDescriptor&) const = default;
};

struct UniquePropertyIndexDescriptor {
  std::string property;
  std::string path;
  uint64_t size_bytes = 0;
  uint64_t entry_count = 0;
  SidecarFormat format = SidecarFormat::BincodeV0;
  std::optional<PagedPropertyIndexDescriptor> paged;
  bool paged_build_unsupported = false;

  bool operator==(const UniquePropertyIndexDescriptor&) const = default;
};

struct EqualityIndexDescriptor {
  std::string property;
  std::string path;
  uint64_t size_bytes = 0;
  uint64_t distinct_values = 0;
  EqualityKeyEncoding key_encoding = EqualityKeyEncoding::StringV0;
  bool mixed_type_complete = false;
  bool numeric_complete = false;
  SidecarFormat format = SidecarFormat::BincodeV0;
  std::optional<PagedPropertyIndexDescriptor> paged;
  bool paged_build_unsupported = false;
  // Dates and instants of the property are keyed too; tables written before they were leave
  // it false and do not answer lookups of such values.
  bool temporal_complete = false;

  bool operator==(const EqualityIndexDescriptor&) const = default;
};

struct CompositeEqualityIndexDescriptor {
  std::vector<std::string> properties;
  std::string path;
  uint64_t size_bytes = 0;
  uint64_t distinct_values = 0;
  bool mixed_type_complete = false;
  CompositeKeyEncoding key_encoding = CompositeKeyEncoding::TupleV1;
  SidecarFormat format = SidecarFormat::BincodeV0;
  std::optional<PagedPropertyIndexDescriptor> paged;
  bool paged_build_unsupported = false;

  bool operator==(const CompositeEqualityIndexDescriptor&) const = default;
};

struct LabelIndexDescriptor {
  std::string path;
  uint64_t size_bytes = 0;
  uint64_t label_count = 0;
  uint64_t posting_count = 0;
  SidecarFormat format = SidecarFormat::BincodeV0;
  std::vector<std::pair<uint32_t, uint64_t>> per_label_counts;  // (label id, count)

  bool operator==(const LabelIndexDescriptor&) const = default;
};

struct NodePropertyPagesDescriptor {
  Uuid id;
  Uuid parent_sst_id;
  std::string path;
  uint64_t size_bytes = 0;
  uint16_t format_version = 0;
  uint64_t node_count = 0;
  uint64_t cell_count = 0;
  uint32_t property_count = 0;
  uint32_t page_count = 0;
  uint64_t content_xxh3 = 0;

  bool operator==(const NodePropertyPagesDescriptor&) const = default;
};

struct NodeLocatorDescriptor {
  std::string path;
  uint64_t size_bytes = 0;
  uint64_t entry_count = 0;
  std::optional<NodePropertyPagesDescriptor> property_pages;

  bool operator==(const NodeLocatorDescriptor&) const = default;
};

template <>
const RecordShape& record_shape<BloomDescriptor>();
template <>
const RecordShape& record_shape<PagedPropertyIndexDescriptor>();
template <>
const RecordShape& record_shape<UniquePropertyIndexDescriptor>();
template <>
const RecordShape& record_shape<EqualityIndexDescriptor>();
template <>
const RecordShape& record_shape<CompositeEqualityIndexDescriptor>();
template <>
const RecordShape& record_shape<LabelIndexDescriptor>();
template <>
const RecordShape& record_shape<NodePropertyPagesDescriptor>();
template <>
const RecordShape& record_shape<NodeLocatorDescriptor>();

}  // namespace zelkra::catalog
