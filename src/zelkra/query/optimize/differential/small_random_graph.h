// Small random graphs of the differential tests: nodes with one or two labels and a few
// properties from small domains (so that equalities and joins match), at most one edge of a
// type between an ordered pair. Test-only.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "zelkra/query/optimize/differential/reference_plan_evaluator.h"

namespace zelkra::query::optimize::testing {

inline const char* const kLabels[] = {"Person", "Company", "Doc"};
inline const char* const kTypes[] = {"KNOWS", "WORKS", "LIKES"};

inline std::vector<float> random_vector(std::mt19937& rng) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  return {u(rng), u(rng), u(rng)};
}

// Nodes with one or two labels and a few properties from small domains (so equalities and joins
// match), at most one edge of a type between an ordered pair.
inline SmallGraph random_graph(uint32_t seed) {
  std::mt19937 rng(seed);
  SmallGraph g;
  const int nodes = 10 + static_cast<int>(rng() % 8);
  for (int i = 0; i < nodes; ++i) {
    exec::NodeValue n;
    n.id.bytes[15] = static_cast<uint8_t>(i + 1);
    n.labels.insert(kLabels[rng() % 3]);
    if (rng() % 5 == 0) n.labels.insert(kLabels[rng() % 3]);
    n.properties["email"] = exec::RuntimeValue::string("e" + std::to_string(i));
    n.properties["city"] = exec::RuntimeValue::string("c" + std::to_string(rng() % 3));
    n.properties["zip"] = exec::RuntimeValue::string("z" + std::to_string(rng() % 2));
    n.properties["age"] = exec::RuntimeValue::integer(static_cast<int64_t>(rng() % 6));
    n.properties["name"] = exec::RuntimeValue::string("n" + std::to_string(rng() % 4));
    n.properties["embedding"] = exec::RuntimeValue::vector(random_vector(rng));
    n.properties["sketch"] = exec::RuntimeValue::vector(random_vector(rng));
    g.nodes.push_back(std::move(n));
  }
  const int edges = nodes * 3;
  for (int i = 0; i < edges; ++i) {
    exec::RelValue r;
    r.edge_type = kTypes[rng() % 3];
    r.src = g.nodes[rng() % g.nodes.size()].id;
    r.dst = g.nodes[rng() % g.nodes.size()].id;
    bool duplicate = false;
    for (const exec::RelValue& e : g.edges) {
      duplicate = duplicate || (e.edge_type == r.edge_type && e.src == r.src && e.dst == r.dst);
    }
    if (!duplicate) g.edges.push_back(std::move(r));
  }
  return g;
}

}  // namespace zelkra::query::optimize::testing
