// VectorV5ExternalBuilder: the intake of a vector v5 base build. The caller streams the winning
// rows of a vector index in strictly ascending NodeId order; each row is checked and appended
// to the builder's spool, so memory holds only counters and the set of filter property names
// (the filter schema). `build_segment` later consumes the builder. The spool is removed when the
// builder is dropped, on every path. After a failed push the builder must not be pushed again.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/core/value/value.h"
#include "zelkra/storage/search/vector/base/spool.h"

namespace zelkra::storage::vector_v5 {

class VectorV5ExternalBuilder {
 public:
  // Validates the settings, creates the spool directory with its parents and an empty spool.
  static VectorV5ExternalBuilder create(VectorV5BuildSettings settings);

  // Appends one row; Null filter values add only their property name to the schema.
  void push(const core::NodeId& node_id, std::span<const float> vector,
            const std::map<std::string, core::Value>& filters);

  const std::optional<uint64_t>& dimension() const { return dimension_; }
  const VectorV5BuildSettings& settings() const { return settings_; }
  SpoolFile& spool() { return spool_; }
  uint64_t rows() const { return rows_; }
  const std::set<std::string>& filter_names() const { return filter_names_; }
  uint64_t filter_schema_bytes() const { return filter_schema_bytes_; }
  uint64_t max_row_bytes() const { return max_row_bytes_; }
  uint64_t peak_bytes() const { return peak_bytes_; }
  uint64_t spool_bytes() const { return spool_bytes_; }

 private:
  VectorV5ExternalBuilder(VectorV5BuildSettings settings, SpoolFile spool)
      : settings_(std::move(settings)), spool_(std::move(spool)) {}

  std::optional<uint64_t> dimension_;
  VectorV5BuildSettings settings_;
  SpoolFile spool_;
  uint64_t rows_ = 0;
  std::set<std::string> filter_names_;
  uint64_t filter_schema_bytes_ = 0;
  uint64_t max_row_bytes_ = 0;
  uint64_t peak_bytes_ = 0;
  uint64_t spool_bytes_ = 0;
  std::optional<core::NodeId> last_node_id_;
};

}  // namespace zelkra::storage::vector_v5
