// Column statistics of a finished node SST, one entry per declared property, from the Parquet
// footer's column chunk statistics and the writer's column sketches.
//
//   declared            chunk statistics     StatScalar
//   Bool                boolean              Bool
//   Int32 / Date32      int32                Int32 / Date32
//   Int64 / Timestamp   int64                Int64 / TimestampMicrosUtc
//   Float32 / Float64   float / double       Float32 / Float64 (finite bounds only)
//   Utf8 / LargeUtf8    byte array           Utf8 / LargeUtf8 (valid UTF-8 only)
//   Binary / Json       byte array           Binary
//   vectors             -                    none
//
// min is the smallest chunk minimum, max the largest chunk maximum. A bound is kept only when
// every row group holding values gave a usable one: a chunk whose bound was not recorded (too
// long a value, say), is NaN or infinite, or does not convert leaves that bound of the table
// absent, so a reader that prunes by it never skips a row group holding a match. null_count
// sums the recorded chunk null counts (saturating). The sketch is attached when any of its
// registers is set.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zelkra/catalog/schema/schema.h"
#include "zelkra/catalog/tables/stat_scalar.h"
#include "zelkra/storage/sst/nodes/sketch/hll_sketch.h"

namespace arrow {
class Buffer;
}
namespace parquet {
class Statistics;
}

namespace zelkra::storage::sst::nodes {

struct PropertyStatEntry {
  std::string column;  // "prop_" + the property name
  std::optional<std::vector<uint8_t>> hll;
  std::optional<catalog::StatScalar> min;
  std::optional<catalog::StatScalar> max;
  uint64_t null_count = 0;

  bool operator==(const PropertyStatEntry&) const = default;
};

// One column chunk's minimum (`max` false) or maximum as a scalar of the declared type, by the
// table above; none for a pairing without a scalar or an unusable value.
std::optional<catalog::StatScalar> chunk_stat_bound(const parquet::Statistics& stats,
                                                    catalog::DataType::Kind kind, bool max);

// Reads only the footer of `object`. Throws StorageError::Invariant "parquet open for stats: {}"
// when the footer cannot be read; anything else missing gives empty fields.
std::vector<PropertyStatEntry> collect_property_stats(
    std::span<const catalog::PropertyDef> properties, const std::shared_ptr<arrow::Buffer>& object,
    const std::map<std::string, HllSketch>& sketches);

}  // namespace zelkra::storage::sst::nodes
