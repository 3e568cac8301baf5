// Test helpers of the vector v5 tests: node ids, random and clustered vectors, a build from
// rows into segment bytes, an opened segment over bytes, and the exact nearest neighbours.
#pragma once

#include <arrow/buffer.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "zelkra/ann/vector_hits.h"
#include "zelkra/catalog/manifest.h"
#include "zelkra/storage/cache/range_source.h"
#include "zelkra/storage/search/vector/base/external_builder.h"
#include "zelkra/storage/search/vector/base/segment_build.h"
#include "zelkra/storage/search/vector/base/segment_open.h"

namespace zelkra::storage::vector_v5::testing_v5 {

// Ids ascend with i (big-endian in the last 8 bytes), with a fixed high half.
inline core::NodeId test_node_id(uint64_t i) {
  core::NodeId id;
  id.bytes[0] = 0x42;
  // Byte 15 takes the lowest eight bits: i = 258 sets byte 15 to 2 and byte 14 to 1, so comparing
  // ids byte by byte gives the order of i.
  for (int b = 0; b < 8; ++b) id.bytes[15 - b] = static_cast<uint8_t>(i >> (8 * b));
  return id;
}

// An aggregate, filled by position as {id, vector, filters}; reordering the fields would break the
// braces in the tests.
struct TestRow {
  core::NodeId id;
  std::vector<float> vector;
  std::map<std::string, core::Value> filters;
};

// Uniform in [-1, 1), or around `clusters` random centres with spread 0.1 when clusters > 0.
inline std::vector<std::vector<float>> test_vectors(size_t n, size_t dim, uint32_t seed,
                                                    size_t clusters = 0) {
  // The same seed and arguments repeat the same vectors with a given standard library; the
  // distributions, unlike the engine, may differ between libraries.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<std::vector<float>> centres(clusters, std::vector<float>(dim));
  for (auto& c : centres) {
    for (float& x : c) x = uniform(rng);
  }
  std::vector<std::vector<float>> out(n, std::vector<float>(dim));
  for (size_t i = 0; i < n; ++i) {
    // The test on `clusters` also keeps the remainder from dividing by zero. The centre is drawn
    // before the components, so changing the order of the draws changes the data for a seed.
    const std::vector<float>* centre = clusters > 0 ? &centres[rng() % clusters] : nullptr;
    for (size_t j = 0; j < dim; ++j) out[i][j] = centre ? (*centre)[j] + noise(rng) : uniform(rng);
  }
  return out;
}

inline std::vector<TestRow> rows_of(const std::vector<std::vector<float>>& vectors) {
  std::vector<TestRow> rows;
  rows.reserve(vectors.size());
  // Row i gets id i, so the ids ascend in row order and a hit's id leads back to its index in
  // `vectors`.
  for (size_t i = 0; i < vectors.size(); ++i) rows.push_back({test_node_id(i), vectors[i], {}});
  return rows;
}

inline catalog::VectorIndexDescriptor test_descriptor(uint32_t dim, catalog::VectorMetric metric) {
  catalog::VectorIndexDescriptor d;
  d.name = "embedding_index";
  d.label = "Doc";
  d.property = "embedding";
  d.dim = dim;
  d.metric = metric;
  d.r = 32;
  d.l_build = 64;
  d.alpha = 1.2f;
  return d;
}

inline std::optional<VectorV5BuiltSegment> build_rows(const std::vector<TestRow>& rows,
                                                      const VectorV5BuildSettings& settings,
                                                      const catalog::VectorIndexDescriptor& d,
                                                      const VectorV5BuildOptions& options = {}) {
  VectorV5ExternalBuilder builder = VectorV5ExternalBuilder::create(settings);
  // Rows are pushed in the order given; build_segment then takes over the builder, which must not
  // be used again here.
  for (const TestRow& row : rows) builder.push(row.id, row.vector, row.filters);
  return build_segment(std::move(builder), d, options);
}

inline std::string built_bytes(VectorV5BuiltSegment& built) {
  // Reads the built length from offset 0, then rewinds so that a later reader of the same file
  // starts at its beginning.
  std::string bytes = built.file.read_at(0, built.length);
  built.file.rewind();
  return bytes;
}

// An object held in memory.
class SegmentBytesSource : public RangeSource {
 public:
  explicit SegmentBytesSource(std::string bytes) : bytes_(std::move(bytes)) {}
  Bytes read_range(uint64_t start, uint64_t end) override {
    // `end` is exclusive and may equal the size. Testing start > end first keeps end - start from
    // wrapping.
    if (start > end || end > bytes_.size()) throw std::out_of_range("range beyond the object");
    return arrow::Buffer::FromString(bytes_.substr(start, end - start));
  }
  std::vector<Bytes> read_ranges(std::span<const ByteRange> ranges) override {
    std::vector<Bytes> out;
    // One buffer per range, in the order asked: open_segment counts the results and takes the
    // header from the first and the trailer from the second.
    for (const auto& r : ranges) out.push_back(read_range(r.start, r.end));
    return out;
  }

 private:
  std::string bytes_;
};

inline std::shared_ptr<const VectorV5Segment> open_bytes(std::string bytes) {
  // Taken before the bytes are moved into the source, after which their size is no longer known.
  const uint64_t length = bytes.size();
  auto source = std::make_shared<SegmentBytesSource>(std::move(bytes));
  return std::make_shared<const VectorV5Segment>(open_segment(source, length));
}

// The k nearest rows by the exact metric score (ties by NodeId), best first.
inline std::vector<ann::VectorHit> exact_knn(const std::vector<TestRow>& rows,
                                             std::span<const float> query, size_t k,
                                             uint8_t metric) {
  // Scores every row without an index, which gives the reference answer for an approximate search.
  // `metric` uses the codes of VectorV5Segment::metric.
  std::vector<ann::VectorHit> all;
  all.reserve(rows.size());
  for (const TestRow& r : rows) {
    all.push_back({r.id, ann::vector_metric_score(metric, r.vector, query)});
  }
  ann::sort_vector_hits_for_metric(all, metric);
  // With k above the number of rows, all of them are returned rather than padded with empty hits.
  all.resize(std::min(k, all.size()));
  return all;
}

}  // namespace zelkra::storage::vector_v5::testing_v5
