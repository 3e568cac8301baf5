/*
 * Pins down which vector graph bodies the decoder accepts, which message a rejected one gets, and
 * what index a good one turns into. The usual path starts from a small valid set of fields,
 * changes one or two of them, has the writer turn the result into bytes and hands those to
 * VectorGraphIndex::decode. Faults that the fields cannot express are patched into the written
 * bytes at offsets counted from the format, so a change to the layout or to the base fixture moves
 * those offsets. Search runs here only on bodies that still decode after random damage.
 */
#include "zelkra/ann/vector_graph_index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include "zelkra/ann/graph_body_test_writer.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::ann {
namespace {

using testing::GraphBodyFields;
using testing::test_node_id;
using testing::write_graph_body;

// The valid base that the failure rows edit. Its sizes matter: the byte offsets patched below
// assume a six-letter metric and three ids, and the range rows use 3 as the first ordinal past the
// end.
GraphBodyFields three_node_body() {
  GraphBodyFields fields;
  fields.dim = 2;
  fields.metric = "cosine";
  fields.ids = {test_node_id(0), test_node_id(1), test_node_id(2)};
  fields.vectors = {{1, 0}, {0, 1}, {1, 1}};
  fields.adjacency = {{1, 2}, {0}, {0}};
  fields.entry = 0;
  fields.filters["flag"]["b:1"] = FilterPosting{FilterPosting::Kind::Sparse, {0, 2}, {}};
  return fields;
}

// Swaps the f32 rows of the base for int8 codes with one scale per row. Ids, graph and metric
// stay, and the metric has to, because int8 storage is accepted only with cosine.
GraphBodyFields int8_body() {
  GraphBodyFields fields = three_node_body();
  fields.int8 = true;
  fields.vectors.clear();
  fields.codes = {{127, 0}, {0, 127}, {64, 64}};
  fields.scales = {0.01f, 0.02f, 0.03f};
  return fields;
}

// A body of n nodes with a chain graph and the given postings, for the posting bounds.
GraphBodyFields wide_body(uint32_t n) {
  GraphBodyFields fields;
  fields.dim = 1;
  for (uint32_t i = 0; i < n; ++i) {
    fields.ids.push_back(test_node_id(i));
    // Components start at 1, so no row is a zero vector.
    fields.vectors.push_back({static_cast<float>(i + 1)});
    // The last node gets an empty list, since a link to i + 1 would be out of range there: with n
    // = 65, node 63 links to 64 and node 64 links to nothing.
    fields.adjacency.push_back(i + 1 < n ? std::vector<uint32_t>{i + 1} : std::vector<uint32_t>{});
  }
  return fields;
}

// Fills only the word list, so a row can state raw bit patterns, including ones outside the corpus
// that the decoder must refuse.
FilterPosting dense(std::vector<uint64_t> words) {
  return {FilterPosting::Kind::Dense, {}, std::move(words)};
}
FilterPosting sparse(std::vector<uint32_t> ordinals) {
  return {FilterPosting::Kind::Sparse, std::move(ordinals), {}};
}

// Every decode failure, one row per check in the order the decoder runs them; rows with two
// faults show which check comes first.
TEST(VectorGraphDecode, NamesTheFirstFailingCheck) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::function<std::string()> body;
    std::string message;
  };
  // Each row captures its own copy of the fields, so an edit never reaches the shared base or
  // another row. The edit runs when the loop calls the body, and the lambda is mutable because the
  // edit changes that captured copy.
  auto edited = [](GraphBodyFields fields, std::function<void(GraphBodyFields&)> edit) {
    return [fields, edit]() mutable {
      edit(fields);
      return write_graph_body(fields);
    };
  };
  const GraphBodyFields base = three_node_body();
  const GraphBodyFields i8 = int8_body();
  const std::string prefix = "invariant violation: ";
  const Case cases[] = {
      {"seven bytes", [] { return std::string("ZELKVG0"); },
       "vector graph body too short for magic"},
      {"foreign magic", [] { return std::string("ZELKVG05rest"); },
       "vector graph magic mismatch: [90, 69, 76, 75, 86, 71, 48, 53]"},
      {"version 4 magic on a version 3 body",
       [&] {
         GraphBodyFields fields = base;
         fields.version4 = false;
         std::string bytes = write_graph_body(fields);
         // The magic now promises filter postings, but the version 3 bytes stop after the entry,
         // so the decoder runs out of input where the map count should be.
         bytes[7] = '4';
         return bytes;
       },
       "vector graph decode failed: io error: unexpected end of file"},
      {"extra byte, version 4", [&] { return write_graph_body(base) + "x"; },
       "vector graph decode failed: Slice had bytes remaining after deserialization"},
      {"extra byte, version 3",
       [&] {
         GraphBodyFields fields = base;
         fields.version4 = false;
         return write_graph_body(fields) + "x";
       },
       "legacy vector graph decode failed: Slice had bytes remaining after deserialization"},
      {"storage variant 2",
       [&] {
         std::string bytes = write_graph_body(base);
         // magic 8, dim 4, metric 8 + 6, ids 8 + 48: the storage variant index follows.
         bytes[8 + 4 + 14 + 56] = 2;
         return bytes;
       },
       "vector graph decode failed: invalid value: integer `2`, expected variant index 0 <= i "
       "< 2"},
      {"count beyond the input",
       [&] {
         std::string bytes = write_graph_body(base);
         // Little-endian puts the highest byte of the u64 last, at offset 8 + 4 + 14 + 7 = 33. The
         // count becomes 0x7f00000000000003, and the expected outcome is a plain end-of-input
         // error, not an attempt to make room for that many ids.
         bytes[8 + 4 + 14 + 7] = 0x7f;  // the node id count's top byte
         return bytes;
       },
       "vector graph decode failed: io error: unexpected end of file"},
      {"metric in another case, with a length mismatch",
       edited(base,
              [](auto& s) {
                // Metric names are matched with their case. The id removed next would also cause a
                // length mismatch, so this message shows that the metric is checked first.
                s.metric = "Cosine";
                s.ids.pop_back();
              }),
       "vector graph unknown metric: Cosine"},
      {"length mismatch, with the entry out of range",
       edited(base,
              [](auto& s) {
                s.adjacency.pop_back();
                s.entry = 7;
              }),
       "vector graph body length mismatch"},
      {"entry out of range, with a non-finite vector",
       edited(base,
              [&](auto& s) {
                // Valid entries for three nodes are 0 to 2, so 3 is the smallest bad one. The NaN
                // shows that the entry is checked before the vector contents.
                s.entry = 3;
                s.vectors[0][0] = nan;
              }),
       "vector graph entry out of range"},
      {"empty graph with entry 1",
       edited(base,
              [](auto& s) {
                s.ids.clear();
                s.vectors.clear();
                s.adjacency.clear();
                s.entry = 1;
              }),
       "empty vector graph has a non-zero entry point"},
      {"f32 vector of the wrong length",
       edited(base,
              [](auto& s) {
                s.vectors[1] = {1, 2, 3};
              }),
       "vector graph f32 vector 1 has dimension 3 (expected 2)"},
      {"f32 infinite component", edited(base, [&](auto& s) { s.vectors[2][1] = inf; }),
       "vector graph f32 vector 2 has a non-finite component"},
      {"f32 norm overflow",
       edited(base,
              [](auto& s) {
                // Both components are finite f32 values, but the length is about 4.2e38, above the
                // f32 maximum of about 3.4e38. Checking components one by one would not catch this
                // row.
                s.vectors[0] = {3e38f, 3e38f};
              }),
       "vector graph f32 vector 0 has a non-finite norm"},
      {"int8 with dot, codes malformed too",
       edited(i8,
              [](auto& s) {
                // Three faults at once: the metric message must win over the short code and the
                // missing scale.
                s.metric = "dot";
                s.codes[0] = {1};
                s.scales.pop_back();
              }),
       "vector graph int8 storage requires the cosine metric"},
      {"int8 scales missing", edited(i8, [](auto& s) { s.scales.pop_back(); }),
       "vector graph int8 codes/scales mismatch"},
      {"int8 code of the wrong length",
       edited(i8,
              [](auto& s) {
                s.codes[2] = {1, 2, 3};
              }),
       "vector graph int8 code 2 has dimension 3 (expected 2)"},
      {"int8 negative scale", edited(i8, [](auto& s) { s.scales[1] = -0.5f; }),
       "vector graph int8 code 1 has an invalid scale"},
      {"int8 NaN scale", edited(i8, [&](auto& s) { s.scales[0] = nan; }),
       "vector graph int8 code 0 has an invalid scale"},
      {"int8 zero scale with codes", edited(i8, [](auto& s) { s.scales[2] = 0.0f; }),
       "vector graph int8 code 2 has non-zero components at zero scale"},
      {"int8 norm overflow", edited(i8, [](auto& s) { s.scales[0] = 3e38f; }),
       "vector graph int8 code 0 has a non-finite norm"},
      {"duplicate node ids", edited(base, [](auto& s) { s.ids[2] = s.ids[0]; }),
       "vector graph contains duplicate node ids"},
      {"adjacency longer than the corpus",
       edited(base,
              [](auto& s) {
                // A node among three has at most two distinct neighbours besides itself, so three
                // entries are too many. The repeated 0 shows that the length is checked before
                // duplicates.
                s.adjacency[1] = {0, 2, 0};
              }),
       "vector graph adjacency 1 exceeds the corpus"},
      {"neighbour out of range", edited(base, [](auto& s) { s.adjacency[2] = {3}; }),
       "vector graph adjacency 2 has an out-of-range neighbor"},
      {"self-loop", edited(base, [](auto& s) { s.adjacency[0] = {0}; }),
       "vector graph adjacency 0 contains a self-loop"},
      {"duplicate neighbour",
       edited(base,
              [](auto& s) {
                // Two entries fit the length limit for three nodes, which lets this row reach the
                // duplicate check.
                s.adjacency[0] = {1, 1};
              }),
       "vector graph adjacency 0 contains a duplicate neighbor"},
      {"dense posting of two words for three nodes",
       edited(base,
              [](auto& s) {
                // Three nodes need one word. The second is refused even though it is zero: the
                // word count is checked, not just the set bits.
                s.filters["flag"]["b:0"] = dense({1, 0});
              }),
       "vector graph dense filter posting exceeds corpus"},
      {"dense posting with bit 65 of 65 nodes",
       edited(wide_body(65),
              [](auto& s) {
                // Two words are right for 65 nodes, so the size check passes. The value 2 sets bit
                // 1 of word 1, ordinal 64 + 1 = 65, one past the last ordinal 64.
                s.filters["p"]["s:x"] = dense({~0ull, 2});
              }),
       "vector graph dense filter posting has out-of-range bits"},
      {"sparse posting repeating an ordinal",
       edited(base,
              [](auto& s) {
                s.filters["flag"]["b:0"] = sparse({3, 3});
              }),
       "vector graph sparse filter posting is invalid"},
      {"sparse posting past the corpus",
       edited(base,
              [](auto& s) {
                // The list is strictly ascending, so only the range rule can reject it: 3 is the
                // first ordinal past the corpus.
                s.filters["flag"]["b:0"] = sparse({0, 3});
              }),
       "vector graph sparse filter posting is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = c.body();
    EXPECT_THROW_MESSAGE(VectorGraphIndex::decode(bytes), core::StorageError, prefix + c.message);
  }
}

// Every truncation fails with the decode message (the input ends inside a field); damaged bytes
// either decode into a valid index or fail with an invariant error, never reading past the body or
// looping on a count.
TEST(VectorGraphDecode, TruncatedAndDamagedBodiesFailCleanly) {
  const std::string good = write_graph_body(three_node_body());
  // Starts at 8 because a shorter input fails the magic length check, which has a different
  // message.
  for (size_t length = 8; length < good.size(); ++length) {
    try {
      VectorGraphIndex::decode(good.substr(0, length));
      ADD_FAILURE() << length << " bytes decoded";
    } catch (const core::StorageError& e) {
      // rfind with position 0 can match only at the start, so this is a prefix test; the wording
      // after "io error: " is left open.
      EXPECT_EQ(std::string(e.what()).rfind("invariant violation: vector graph decode failed: io "
                                            "error: ",
                                            0),
                0u)
          << e.what();
    }
  }
  // A fixed seed makes a failing trial repeatable.
  std::mt19937 rng(17);
  for (int trial = 0; trial < 3000; ++trial) {
    std::string bytes = good;
    for (int flips = 1 + static_cast<int>(rng() % 3); flips > 0; --flips) {
      // Positions start at 8, so the magic stays valid and the damage reaches the field decoding.
      // Two draws may hit one position, and a drawn byte may equal the old one, so a trial can
      // leave the body unchanged; hence both outcomes below are accepted.
      bytes[8 + rng() % (bytes.size() - 8)] = static_cast<char>(rng());
    }
    try {
      const VectorGraphIndex index = VectorGraphIndex::decode(bytes);
      // A search follows the entry and the neighbour lists, so it would expose an ordinal that
      // decoding should have refused. The query takes its length from the decoded dim, because
      // damage may have changed it and a query of another length returns before navigating.
      EXPECT_LE(index.search(std::vector<float>(index.dim(), 1.0f), 3, 3).size(), 3u);
    } catch (const core::StorageError& e) {
      EXPECT_EQ(e.kind(), core::StorageError::Kind::Invariant) << e.what();
    }
  }
}

// The counterpart of the failure table: each row sits just inside a limit, so a check that becomes
// too strict shows up here.
TEST(VectorGraphDecode, AcceptsTheEdgesOfEachCheck) {
  struct Case {
    const char* name;
    GraphBodyFields fields;
  };
  auto with = [](GraphBodyFields fields, std::function<void(GraphBodyFields&)> edit) {
    edit(fields);
    return fields;
  };
  const Case cases[] = {
      {"empty graph, entry 0", with(three_node_body(),
                                    [](auto& s) {
                                      s.ids.clear();
                                      s.vectors.clear();
                                      s.adjacency.clear();
                                      // The base posting names ordinals 0 and 2, which an empty
                                      // table does not have, so keeping it would fail the posting
                                      // check.
                                      s.filters.clear();
                                    })},
      {"int8 negative-zero scale", with(int8_body(),
                                        [](auto& s) {
                                          // Negative zero has its sign bit set but compares equal
                                          // to 0, so it must not count as a negative scale. As
                                          // with any zero scale, the codes of the row must then be
                                          // zero.
                                          s.scales[1] = -0.0f;
                                          s.codes[1] = {0, 0};
                                        })},
      {"int8 zero scale, zero codes", with(int8_body(),
                                           [](auto& s) {
                                             s.scales[0] = 0.0f;
                                             s.codes[0] = {0, 0};
                                           })},
      {"64 nodes, one full dense word",
       with(wide_body(64), [](auto& s) { s.filters["p"]["s:x"] = dense({~0ull}); })},
      {"65 nodes, one dense word",
       with(wide_body(65), [](auto& s) { s.filters["p"]["s:x"] = dense({~0ull}); })},
      {"65 nodes, bit 64 set", with(wide_body(65),
                                    [](auto& s) {
                                      // Bit 0 of word 1 is ordinal 64, the last of 65 nodes; the
                                      // failure table sets the next bit.
                                      s.filters["p"]["s:x"] = dense({0, 1});
                                    })},
      {"empty sparse posting",
       with(three_node_body(), [](auto& s) { s.filters["flag"]["b:0"] = sparse({}); })},
      {"cycle through the graph", with(three_node_body(),
                                       [](auto& s) {
                                         // Links need not run both ways: 0 leads to 1, 1 to 2 and
                                         // 2 back to 0.
                                         s.adjacency = {{1}, {2}, {0}};
                                       })},
  };
  for (const Case& c : cases) {
    EXPECT_NO_THROW(VectorGraphIndex::decode(write_graph_body(c.fields))) << c.name;
  }
}

TEST(VectorGraphDecode, BuildsTheIndexOfEachVersionAndMetric) {
  GraphBodyFields fields = three_node_body();
  const VectorGraphIndex v4 = VectorGraphIndex::decode(write_graph_body(fields));
  EXPECT_EQ(v4.metric(), 0);
  EXPECT_EQ(v4.node_ids(), fields.ids);
  EXPECT_EQ(v4.adjacency(), fields.adjacency);
  EXPECT_EQ(v4.storage().kind, NavigationStorage::Kind::F32Cosine);
  EXPECT_EQ(v4.storage().values, (std::vector<float>{1, 0, 0, 1, 1, 1}));
  ASSERT_EQ(v4.filters().count("flag"), 1u);
  EXPECT_EQ(v4.filters().at("flag").at("b:1").ordinals, (std::vector<uint32_t>{0, 2}));

  // The fields keep their posting, but a version 3 body has no place for it. The flag is not set
  // back, so the later metric cases that reuse these fields are version 3 bodies too.
  fields.version4 = false;
  const VectorGraphIndex v3 = VectorGraphIndex::decode(write_graph_body(fields));
  EXPECT_TRUE(v3.filters().empty());

  fields.metric = "euclidean";
  EXPECT_EQ(VectorGraphIndex::decode(write_graph_body(fields)).storage().kind,
            NavigationStorage::Kind::F32Euclidean);
  fields.metric = "dot";
  const VectorGraphIndex dot = VectorGraphIndex::decode(write_graph_body(fields));
  EXPECT_EQ(dot.metric(), 1);
  // "dot" and "dot-mips" share metric code 1, so mips() and the row width tell them apart here.
  EXPECT_FALSE(dot.mips());
  EXPECT_EQ(dot.storage().width, 2u);

  // "dot-mips": one more component, sqrt(M - s); the largest vector (1, 1) receives 0.
  fields.metric = "dot-mips";
  const VectorGraphIndex mips = VectorGraphIndex::decode(write_graph_body(fields));
  EXPECT_EQ(mips.metric(), 1);
  EXPECT_TRUE(mips.mips());
  // dim stays at the length callers must use for a query, while the stored rows are one wider.
  EXPECT_EQ(mips.dim(), 2u);
  EXPECT_EQ(mips.storage().width, 3u);
  // The squared lengths are 1, 1 and 2, so M = 2 and the added components are sqrt(2 - 1) = 1, 1
  // and sqrt(2 - 2) = 0. Every extended row then has the same length, sqrt(2).
  EXPECT_EQ(mips.storage().values, (std::vector<float>{1, 0, 1, 0, 1, 1, 1, 1, 0}));

  const VectorGraphIndex int8 = VectorGraphIndex::decode(write_graph_body(int8_body()));
  EXPECT_EQ(int8.storage().kind, NavigationStorage::Kind::Int8);
  EXPECT_EQ(int8.storage().codes, (std::vector<int8_t>{127, 0, 0, 127, 64, 64}));
  EXPECT_EQ(int8.storage().scales, (std::vector<float>{0.01f, 0.02f, 0.03f}));
}

}  // namespace
}  // namespace zelkra::ann
