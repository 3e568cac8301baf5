#include "zelkra/storage/flush/inverse_edge_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <tuple>

namespace zelkra::storage::flush {
namespace {

using core::NodeId;

NodeId id_from(uint64_t high, uint64_t low) {
  NodeId id;
  for (int i = 0; i < 8; ++i) {
    id.bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(high >> (56 - 8 * i));
    id.bytes[static_cast<size_t>(8 + i)] = static_cast<uint8_t>(low >> (56 - 8 * i));
  }
  return id;
}

// Unique (source, target) rows in source order: random ids, a target hub that many sources
// point at, ids that differ only in their last byte, and sources that each point at a run of
// consecutive targets (positions and targets rising together).
std::vector<FlushEdgeRow> random_rows(std::mt19937_64& rng, size_t count) {
  std::vector<NodeId> nodes(std::max<size_t>(count / 4, 2));
  for (size_t i = 0; i < nodes.size(); ++i) {
    nodes[i] = i % 5 == 0 ? id_from(42, i) : id_from(rng(), rng());
  }
  std::vector<std::pair<NodeId, NodeId>> pairs;
  for (size_t i = 0; i < count; ++i) {
    const NodeId& src = nodes[rng() % nodes.size()];
    switch (i % 4) {
      case 0:
        pairs.emplace_back(src, nodes[0]);
        break;
      case 1:
        pairs.emplace_back(src, nodes[(i / 4) % nodes.size()]);
        break;
      default:
        pairs.emplace_back(src, nodes[rng() % nodes.size()]);
    }
  }
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  std::vector<FlushEdgeRow> rows;
  for (const auto& [src, dst] : pairs) rows.push_back(FlushEdgeRow{nullptr, src, dst, 0});
  return rows;
}

std::vector<uint64_t> plain_inverse_order(const std::vector<FlushEdgeRow>& rows) {
  std::vector<uint64_t> order(rows.size());
  for (uint64_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) {
    return std::tie(rows[a].dst, rows[a].src) < std::tie(rows[b].dst, rows[b].src);
  });
  return order;
}

TEST(InverseEdgeOrder, EqualsThePlainSortForEveryBudgetAndWorkerCount) {
  struct Case {
    size_t rows;
    uint64_t budget_bytes;
    size_t workers;
  };
  constexpr uint64_t kEntry = sizeof(InverseEdgeOrder::Entry);
  const Case cases[] = {
      {0, 1 << 20, 4},             // nothing to order
      {1, 1 << 20, 4},             // one row
      {1000, 1 << 20, 1},          // in memory, one worker
      {100000, 64 << 20, 6},       // in memory, ranges side by side
      {100000, 8000 * kEntry, 3},  // groups of three ranges, a walk each
      {2000, 1, 2},                // a budget below one entry: a row or two per group
  };
  std::mt19937_64 rng(11);
  core::ThreadPool pool("test", 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " rows, budget " << c.budget_bytes << ", "
                                    << c.workers << " workers");
    const std::vector<FlushEdgeRow> rows = random_rows(rng, c.rows);
    const uint64_t per_group = std::max<uint64_t>(c.budget_bytes / kEntry, 1);
    InverseEdgeOrder order(rows, c.budget_bytes, pool, c.workers);
    EXPECT_EQ(order.groups(), std::max<uint64_t>((rows.size() + per_group - 1) / per_group, 1));
    std::vector<uint64_t> all;
    std::vector<uint64_t> group;
    size_t walked = 0;
    while (order.next(group)) {
      // The splitters come from a sample: a group holds about the budget, never far more.
      EXPECT_LE(group.size(), 2 * std::max<uint64_t>(per_group, c.workers));
      all.insert(all.end(), group.begin(), group.end());
      ++walked;
    }
    EXPECT_EQ(all, plain_inverse_order(rows));
    EXPECT_FALSE(order.next(group)) << "an exhausted order stays exhausted";
    EXPECT_TRUE(group.empty());
    if (!rows.empty()) {
      EXPECT_EQ(walked, order.groups());
    }
  }
}

}  // namespace
}  // namespace zelkra::storage::flush
