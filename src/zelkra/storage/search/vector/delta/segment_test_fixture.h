// Test fixture of the vector v6 tests: an index, its lineage, and segments built from row
// lists through the external builder and opened through a string range source. For tests only.
#pragma once

#include <arrow/buffer.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "zelkra/storage/search/lsm/segment_digests.h"
#include "zelkra/storage/search/vector/delta/external_builder.h"
#include "zelkra/storage/search/vector/delta/segment_reader.h"

namespace zelkra::storage::vector_v6::testing {

// Serves the ranges of an object held in memory.
class ObjectBytesSource : public RangeSource {
 public:
  // Offsets given to read_range are half-open: with a 10-byte object, (4, 10) yields six bytes,
  // (10, 10) an empty buffer, and (4, 11) throws.
  explicit ObjectBytesSource(std::string bytes) : bytes_(std::move(bytes)) {}
  Bytes read_range(uint64_t start, uint64_t end) override {
    // Testing start against end first keeps end - start below from wrapping around.
    if (start > end || end > bytes_.size()) throw std::out_of_range("range beyond the object");
    return arrow::Buffer::FromString(bytes_.substr(start, end - start));
  }
  // Buffers come back in request order, one per range, without merging neighbours; a single bad
  // range throws and drops the whole batch.
  std::vector<Bytes> read_ranges(std::span<const ByteRange> ranges) override {
    std::vector<Bytes> out;
    for (const ByteRange& r : ranges) out.push_back(read_range(r.start, r.end));
    return out;
  }

 private:
  std::string bytes_;
};

// The number is stored big-endian in bytes 8 to 15, so bytewise order follows n, which helps to
// supply the ascending ids that build_segment needs. For n = 258, byte 14 is 1 and byte 15 is 2.
inline core::NodeId node_number(uint64_t n) {
  core::NodeId id;
  id.bytes[0] = 0x5a;
  for (int i = 0; i < 8; ++i) id.bytes[8 + i] = static_cast<uint8_t>(n >> (56 - 8 * i));
  return id;
}

inline catalog::VectorIndexDescriptor index_descriptor(
    uint32_t dim, catalog::VectorMetric metric = catalog::VectorMetric::Cosine) {
  catalog::VectorIndexDescriptor d;
  d.name = "doc_embedding";
  d.label = "Doc";
  d.property = "embedding";
  d.dim = dim;
  d.metric = metric;
  d.r = 16;
  d.l_build = 32;
  d.alpha = 1.2f;
  return d;
}

// Each call draws a new generation id, so two lineages of one descriptor differ. Build and open a
// segment with the same Index instead of calling this again.
inline catalog::SearchLsmState index_lineage(const catalog::VectorIndexDescriptor& d) {
  catalog::SearchLsmState s;
  s.index_name = d.name;
  s.kind = catalog::SearchIndexKind::Vector;
  s.catalog_signature = "5e1f";
  s.generation_id = core::Uuid::new_v7();
  s.status = catalog::SearchLsmStatus::Active;
  return s;
}

// The sst_id is drawn here and not per build: segments built from one Index share it unless the
// test replaces index.generation in between.
inline VectorV6Generation index_generation(std::vector<std::string> filters = {}) {
  VectorV6Generation g;
  g.event_ranges = {{10, 20}};
  g.complete_filter_properties = std::move(filters);
  g.sst_id = core::Uuid::new_v7();
  return g;
}

inline VectorV6BuildLimits flush_limits(uint64_t budget = 64ull << 20) {
  return VectorV6BuildLimits{256, 3, budget, 4'096};
}

// One mutation: a live row when `payload` is set, else a suppression.
struct MutationSpec {
  // Ids must ascend across the list, because build_segment pushes the specs as they come and does
  // not sort.
  core::NodeId node_id;
  uint64_t lsn = 1;
  std::optional<VectorV6Payload> payload;
};

struct Index {
  catalog::VectorIndexDescriptor descriptor;
  catalog::SearchLsmState lineage;
  VectorV6Generation generation;
};

inline Index make_index(uint32_t dim, catalog::VectorMetric metric = catalog::VectorMetric::Cosine,
                        std::vector<std::string> filters = {}) {
  // The lineage starts empty and is filled in afterwards, since it copies its name from the
  // descriptor already stored in the index.
  Index index{index_descriptor(dim, metric), {}, index_generation(std::move(filters))};
  index.lineage = index_lineage(index.descriptor);
  return index;
}

// Holds the object as a plain string, so it does not depend on the builder's spool file and can be
// opened repeatedly.
struct BuiltSegment {
  std::string object;
  catalog::SearchSegmentRef segment;
  search::SearchVersionTableRef version_table;
  VectorV6BuildStats stats;
};

inline std::string spool_bytes(SpoolTempFile& file, uint64_t length) {
  return length == 0 ? std::string() : file.read_at(0, length);
}

// Pushes the mutations (ascending NodeIds) straight into a builder and finishes it.
inline std::optional<BuiltSegment> build_segment(const Index& index,
                                                 const std::vector<MutationSpec>& mutations,
                                                 VectorV6BuildLimits limits = flush_limits(),
                                                 const core::EnvLookup& env = core::process_env()) {
  VectorV6ExternalBuilder builder = VectorV6ExternalBuilder::create(
      index.lineage, index.descriptor, index.generation, limits, std::nullopt, env);
  for (const MutationSpec& m : mutations) {
    // The fingerprint and the payload pointer must tell the same story: a live row hashes its
    // components and filter values, while a suppression carries the fixed constant and a null
    // pointer.
    const uint64_t fingerprint = m.payload ? search::vector_v6_payload_fingerprint(
                                                 m.payload->components, m.payload->filter_values)
                                           : search::kSuppressFingerprint;
    builder.push(VectorV6Mutation{m.node_id, m.lsn, fingerprint},
                 m.payload ? &*m.payload : nullptr);
  }
  // Finishing consumes the builder, so nothing may be pushed after this.
  std::optional<FinishedVectorV6Segment> finished = std::move(builder).finish();
  // An empty result is passed on, so callers must test the optional before using it.
  if (!finished) return std::nullopt;
  return BuiltSegment{spool_bytes(finished->file, finished->length), finished->segment,
                      finished->version_table, finished->stats};
}

// Taking the bytes apart from `built` lets a test open altered or shortened contents against the
// original segment reference.
inline std::shared_ptr<const OpenVectorV6Segment> open_built(const Index& index,
                                                             const BuiltSegment& built,
                                                             std::string object) {
  // The length is read before the move, which leaves `object` with an unspecified size.
  const uint64_t length = object.size();
  auto source = std::make_shared<ObjectBytesSource>(std::move(object));
  return open_segment(source, length, index.lineage, built.segment, index.descriptor);
}
inline std::shared_ptr<const OpenVectorV6Segment> open_built(const Index& index,
                                                             const BuiltSegment& built) {
  return open_built(index, built, built.object);
}

// Components lie in [-1, 1) and are not normalised. The generator advances by reference, so
// successive calls give different vectors, and the order of calls matters for a fixed seed.
inline std::vector<float> random_vector(std::mt19937_64& rng, uint32_t dim) {
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<float> v(dim);
  for (float& c : v) c = unit(rng);
  return v;
}

}  // namespace zelkra::storage::vector_v6::testing
