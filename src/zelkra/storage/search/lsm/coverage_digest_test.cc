/*
 * Checks the digest in two ways: against the same bytes written by hand, and against inputs that
 * must be refused. Both tests start from the three entries of sample(), which stand out of id
 * order on purpose, and edit a fresh copy by index. An index in a change therefore means the place
 * in sample(), not the place in the hashed order.
 */
#include "zelkra/storage/search/lsm/coverage_digest.h"

#include <gtest/gtest.h>

#include <functional>

#include "zelkra/core/codec/binary_codec.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"

namespace zelkra::storage::search {
namespace {

using namespace catalog;

// Sets just the two ends of the id, enough to steer the order: compared as a big-endian number,
// the first byte outweighs the last, so (1, 200) sorts before (2, 0).
core::Uuid node_table_id(uint8_t first, uint8_t last) {
  core::Uuid u;
  u.bytes[0] = first;
  u.bytes[15] = last;
  return u;
}

// One entry per accepted disposition, with two, one and no event ranges. Sorted by id the entries
// come out as index 1, 2, 0, so hashing in input order would give other bytes.
std::vector<SearchCoverage> sample() {
  return {
      {node_table_id(2, 0), 40, {{5, 7}, {9, 10}}, {LogicalRewriteDisposition{0xABCD}}},
      {node_table_id(1, 9), 30, {{0, 5}}, {SegmentDisposition{}}},
      {node_table_id(1, 200), 35, {}, {ProvenEmptyDisposition{1, 77}}},
  };
}

TEST(NodesCoverageDigest, HashesEntriesInIdOrder) {
  // The same bytes built by hand, entries in id order.
  core::BinaryWriter w;
  w.raw("Zelkra/NodesCoverageLogicalRewrite/v1");
  w.u64(3);
  w.array16(node_table_id(1, 9).bytes);
  w.u64(30);
  w.u64(1);
  w.u64(0);
  w.u64(5);
  w.u8(1);
  w.array16(node_table_id(1, 200).bytes);
  w.u64(35);
  // An entry without ranges still writes its count of 0.
  w.u64(0);
  w.u8(2);
  w.u16(1);
  w.u64(77);
  w.array16(node_table_id(2, 0).bytes);
  w.u64(40);
  w.u64(2);
  w.u64(5);
  w.u64(7);
  w.u64(9);
  w.u64(10);
  w.u8(3);
  w.u64(0xABCD);
  std::vector<SearchCoverage> coverage = sample();
  const uint64_t digest = nodes_coverage_rewrite_digest(coverage);
  EXPECT_EQ(digest, core::nonzero_xxh3_64(w.data()));
  // Reversed, the entries stand as (1, 200), (1, 9), (2, 0), again not in id order, so the equal
  // digest shows that input order has no influence.
  std::reverse(coverage.begin(), coverage.end());
  EXPECT_EQ(nodes_coverage_rewrite_digest(coverage), digest);

  core::BinaryWriter empty;
  empty.raw("Zelkra/NodesCoverageLogicalRewrite/v1");
  empty.u64(0);
  EXPECT_EQ(nodes_coverage_rewrite_digest({}), core::nonzero_xxh3_64(empty.data()));

  // Each change alters one hashed value or disposition and stays valid, so the call returns a
  // digest instead of throwing. Turning id (1, 9) into (1, 8) keeps the order of the entries, so
  // there the id bytes alone make the difference.
  const std::vector<std::function<void(std::vector<SearchCoverage>&)>> changes = {
      [](auto& c) { c[1].node_sst_id.bytes[15] = 8; },
      [](auto& c) { c[1].node_sst_max_lsn = 31; },
      [](auto& c) { c[1].event_ranges[0].end = 6; },
      [](auto& c) {
        c[2].event_ranges.push_back({20, 21});
      },
      [](auto& c) { c[1].disposition.variant = LogicalRewriteDisposition{1}; },
      [](auto& c) {
        c[2].disposition.variant = ProvenEmptyDisposition{2, 77};
      },
      [](auto& c) {
        c[2].disposition.variant = ProvenEmptyDisposition{1, 78};
      },
      [](auto& c) { c[0].disposition.variant = LogicalRewriteDisposition{0xABCE}; },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    std::vector<SearchCoverage> changed = sample();
    changes[i](changed);
    EXPECT_NE(nodes_coverage_rewrite_digest(changed), digest) << "change " << i;
  }
}

TEST(NodesCoverageDigest, RefusesCoverageARewriteMustNotStartFrom) {
  struct Case {
    const char* name;
    std::function<void(std::vector<SearchCoverage>&)> change;
    const char* message;
  };
  const Case cases[] = {
      {"empty range, bad disposition too",
       [](auto& c) {
         // Two faults in one entry: the expected message is the one for the range, which pins that
         // ranges are checked before the disposition.
         c[1].event_ranges = {{3, 3}};
         c[1].disposition.variant = UnknownDisposition{};
       },
       "Nodes rewrite input coverage contains an invalid event range"},
      {"reversed range",
       [](auto& c) {
         // The first range of this entry stays valid, so the check has to reach the second one.
         c[0].event_ranges[1] = {10, 9};
       },
       "Nodes rewrite input coverage contains an invalid event range"},
      {"unknown", [](auto& c) { c[0].disposition.variant = UnknownDisposition{}; },
       "Nodes rewrite input has unknown coverage disposition"},
      {"proven empty, digest 0",
       [](auto& c) {
         c[2].disposition.variant = ProvenEmptyDisposition{1, 0};
       },
       "Nodes rewrite input has invalid ProvenEmpty coverage"},
      {"proven empty, version 0",
       [](auto& c) {
         c[2].disposition.variant = ProvenEmptyDisposition{0, 5};
       },
       "Nodes rewrite input has invalid ProvenEmpty coverage"},
      {"rewrite digest 0", [](auto& c) { c[0].disposition.variant = LogicalRewriteDisposition{0}; },
       "Nodes rewrite input has a zero coverage digest"},
      // The first failing entry in id order decides: entry 1 sorts before entry 0.
      {"first in id order",
       [](auto& c) {
         c[0].disposition.variant = LogicalRewriteDisposition{0};
         c[1].disposition.variant = UnknownDisposition{};
       },
       "Nodes rewrite input has unknown coverage disposition"},
  };
  for (const Case& c : cases) {
    std::vector<SearchCoverage> coverage = sample();
    c.change(coverage);
    // Acceptance is recorded as a failure and the loop goes on to the next case. The message is
    // searched for as a part of what(), which leaves room for a prefix of the error kind.
    try {
      nodes_coverage_rewrite_digest(coverage);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const core::StorageError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << c.name << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace zelkra::storage::search
