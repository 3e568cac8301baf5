// Test-only: writes vector graph table bodies (the system itself never writes them) and builds
// small navigation graphs over random points, for the tests of the decoder and the searches and
// for the test probe module, which places such bodies as vector index tables.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "zelkra/ann/distance_kernels.h"
#include "zelkra/ann/vector_graph_index.h"
#include "zelkra/core/codec/binary_codec.h"

namespace zelkra::ann::testing {

struct GraphBodyFields {
  bool version4 = true;
  uint32_t dim = 0;
  std::string metric = "cosine";
  std::vector<core::NodeId> ids;
  bool int8 = false;
  std::vector<std::vector<float>> vectors;  // F32 storage
  std::vector<std::vector<int8_t>> codes;   // Int8 storage
  std::vector<float> scales;                // Int8 storage
  std::vector<std::vector<uint32_t>> adjacency;
  uint32_t entry = 0;
  FilterPostings filters;  // version 4 only
};

inline std::string write_graph_body(const GraphBodyFields& fields) {
  core::BinaryWriter out(std::string(fields.version4 ? kVectorGraphMagicV4 : kVectorGraphMagicV3));
  out.u32(fields.dim);
  out.string(fields.metric);
  out.count(fields.ids.size());
  for (const core::NodeId& id : fields.ids) out.array16(id.bytes);
  out.variant(fields.int8 ? 1 : 0);
  if (!fields.int8) {
    out.count(fields.vectors.size());
    for (const auto& v : fields.vectors) {
      out.count(v.size());
      for (const float x : v) out.f32(x);
    }
  } else {
    out.count(fields.codes.size());
    for (const auto& c : fields.codes) {
      out.count(c.size());
      for (const int8_t x : c) out.u8(static_cast<uint8_t>(x));
    }
    out.count(fields.scales.size());
    for (const float s : fields.scales) out.f32(s);
  }
  out.count(fields.adjacency.size());
  for (const auto& list : fields.adjacency) {
    out.count(list.size());
    for (const uint32_t v : list) out.u32(v);
  }
  out.u32(fields.entry);
  if (fields.version4) {
    out.count(fields.filters.size());
    for (const auto& [property, postings] : fields.filters) {
      out.string(property);
      out.count(postings.size());
      for (const auto& [key, posting] : postings) {
        out.string(key);
        out.variant(static_cast<uint32_t>(posting.kind));
        if (posting.kind == FilterPosting::Kind::Sparse) {
          out.count(posting.ordinals.size());
          for (const uint32_t o : posting.ordinals) out.u32(o);
        } else {
          out.count(posting.words.size());
          for (const uint64_t w : posting.words) out.u64(w);
        }
      }
    }
  }
  return out.take();
}

// Distinct node identifiers whose order differs from the ordinal order.
inline core::NodeId test_node_id(uint32_t ordinal) {
  core::NodeId id;
  const uint32_t mixed = ordinal * 2654435761u;
  for (int b = 0; b < 4; ++b) id.bytes[b] = static_cast<uint8_t>(mixed >> (24 - 8 * b));
  for (int b = 0; b < 4; ++b) id.bytes[12 + b] = static_cast<uint8_t>(ordinal >> (24 - 8 * b));
  return id;
}

inline std::vector<std::vector<float>> random_points(size_t count, size_t dim, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> points(count, std::vector<float>(dim));
  for (auto& p : points) {
    for (float& x : p) x = normal(rng);
  }
  return points;
}

// A navigation graph: each point linked to its `nearest` closest points under `distance`
// (brute force) and to `random_links` random others, without self-loops or repeats.
template <class Distance>
std::vector<std::vector<uint32_t>> neighbour_graph(const std::vector<std::vector<float>>& points,
                                                   size_t nearest, size_t random_links,
                                                   uint32_t seed, Distance distance) {
  const uint32_t n = static_cast<uint32_t>(points.size());
  std::mt19937 rng(seed);
  std::vector<std::vector<uint32_t>> graph(n);
  std::vector<std::pair<float, uint32_t>> by_distance;
  for (uint32_t i = 0; i < n; ++i) {
    by_distance.clear();
    for (uint32_t j = 0; j < n; ++j) {
      if (j != i) by_distance.push_back({distance(points[i], points[j]), j});
    }
    const size_t keep = std::min(nearest, by_distance.size());
    std::partial_sort(by_distance.begin(), by_distance.begin() + keep, by_distance.end());
    for (size_t j = 0; j < keep; ++j) graph[i].push_back(by_distance[j].second);
    for (size_t r = 0; r < random_links && n > 1; ++r) {
      const uint32_t v = static_cast<uint32_t>(rng() % n);
      if (v != i && std::find(graph[i].begin(), graph[i].end(), v) == graph[i].end()) {
        graph[i].push_back(v);
      }
    }
  }
  return graph;
}

// The navigation graph a table of `metric` searches well: neighbours under its navigation
// distance (Euclidean for "euclidean", else cosine; for "dot-mips" the cosine of the vectors
// extended as decoding extends them, so that neighbours are close in inner product).
inline std::vector<std::vector<uint32_t>> metric_neighbour_graph(
    const std::vector<std::vector<float>>& points, const std::string& metric, size_t nearest,
    size_t random_links, uint32_t seed) {
  const auto cosine = [](const std::vector<float>& a, const std::vector<float>& b) {
    return space::cosine_distance(a, b);
  };
  if (metric == "euclidean") {
    return neighbour_graph(points, nearest, random_links, seed,
                           [](const std::vector<float>& a, const std::vector<float>& b) {
                             return space::euclidean_distance(a, b);
                           });
  }
  if (metric != "dot-mips") return neighbour_graph(points, nearest, random_links, seed, cosine);
  const auto squared_norm = [](const std::vector<float>& p) {
    float s = 0;
    for (const float x : p) s += x * x;
    return s;
  };
  float largest = 0;
  for (const auto& p : points) largest = std::max(largest, squared_norm(p));
  std::vector<std::vector<float>> extended = points;
  for (auto& p : extended) p.push_back(std::sqrt(std::max(largest - squared_norm(p), 0.0f)));
  return neighbour_graph(extended, nearest, random_links, seed, cosine);
}

}  // namespace zelkra::ann::testing
