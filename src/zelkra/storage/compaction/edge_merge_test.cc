// The edge merge against a brute-force merge of its inputs, over random histories written by
// the edge table writer, and the damaged inputs it refuses.
#include "zelkra/storage/compaction/edge_merge.h"

#include <arrow/buffer.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <tuple>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/sst/edges/edge_sst_format.h"
#include "zelkra/storage/sst/edges/edge_sst_reader.h"
#include "zelkra/storage/testing/edge_sst_writer_test_support.h"
#include "zelkra/storage/testing/node_sst_test_rows.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::storage::compaction {
namespace {

using core::NodeId;
using core::StorageError;
using sst::edges::EdgeSstRecord;
namespace nt = sst::nodes::testing;

// One edge version as the oracle and the output compare it.
struct EdgeRow {
  NodeId key;
  NodeId partner;
  uint64_t lsn = 0;
  bool tombstone = false;
  // None stands alike for a tombstone, an edge without the property and a table without the
  // stream.
  std::optional<std::string> w;  // the declared property's text
  std::optional<std::string> overflow;
  auto tie() const { return std::tie(key, partner, lsn, tombstone, w, overflow); }
  bool operator==(const EdgeRow& o) const { return tie() == o.tie(); }
};
using EdgeRows = std::vector<EdgeRow>;  // ascending (key, partner)

// Comparing this text instead of the rows makes a failure print every edge. The first 30
// characters of an id are cut, so test ids must differ in their tail; an absent value prints as
// "-".
std::string describe_edges(const EdgeRows& rows) {
  std::string out;
  for (const EdgeRow& r : rows) {
    out += r.key.to_string().substr(30) + ">" + r.partner.to_string().substr(30) + "@" +
           std::to_string(r.lsn) + (r.tombstone ? " T" : "") + " w=" + r.w.value_or("-") +
           " o=" + r.overflow.value_or("-") + "\n";
  }
  return out;
}

catalog::EdgeTypeDef knows_type() {
  catalog::EdgeTypeDef type;
  type.name = "KNOWS";
  type.src_label = "P";
  type.dst_label = "P";
  type.properties.push_back(nt::property("w", catalog::DataType::Kind::Int64));
  return type;
}

Bytes to_bytes(std::string image) { return arrow::Buffer::FromString(std::move(image)); }

// An input written by the edge table writer; without `declares_w` the table has no stream for
// the property.
std::string write_input(const EdgeRows& rows, bool declares_w, bool inverse) {
  sst::edges::EdgeSstWriterOptions options;
  options.edge_type = "KNOWS";
  options.src_label = "P";
  options.dst_label = "P";
  if (declares_w) options.property_names = {"w"};
  options.inverse = inverse;
  sst::edges::EdgeSstWriter writer(std::move(options));
  for (const EdgeRow& r : rows) {
    EdgeSstRecord record{r.key, r.partner, r.lsn, r.tombstone, r.overflow, {}};
    // Values match options.property_names by position, so a table declaring w needs one entry for
    // each edge, even an empty one.
    if (declares_w) record.properties.push_back(r.w);
    writer.push_edge(record);
  }
  sst::edges::EdgeSstSummary summary = std::move(writer).finish();
  return sst::edges::testing::read_object(summary);
}

EdgeRows read_edges_back(std::string image) {
  const auto reader = sst::edges::EdgeSstReader::open(std::move(image));
  const auto edges = reader.decode_edges();
  // A table without the stream yields no column, which the loop below turns into none for every
  // row. Otherwise entry i of a column belongs to edge i.
  const auto w = reader.property_column("w");
  const auto overflow = reader.property_column(sst::edges::kOverflowStreamName);
  EdgeRows rows;
  for (size_t i = 0; i < edges.size(); ++i) {
    rows.push_back(EdgeRow{edges[i].key, edges[i].partner, edges[i].lsn, edges[i].tombstone,
                           w ? (*w)[i] : std::nullopt, overflow ? (*overflow)[i] : std::nullopt});
  }
  return rows;
}

// Winners by (key, partner), then the greatest Lsn, then the lowest input; values only from
// the winner; tombstone winners dropped when the plan reaches the deepest level.
EdgeRows brute_force_edge_merge(const std::vector<EdgeRows>& inputs, const std::vector<bool>& has_w,
                                bool reaches_deepest) {
  // The ordered map leaves the survivors ascending by (key, partner), the order in which the
  // merged table is read back.
  std::map<std::pair<NodeId, NodeId>, EdgeRow> best;
  for (size_t i = 0; i < inputs.size(); ++i) {
    for (EdgeRow r : inputs[i]) {
      // write_input leaves these values out of such a table, so the oracle must forget them too or
      // it would expect text the merge never saw.
      if (!has_w[i]) r.w.reset();
      const auto it = best.find({r.key, r.partner});
      // Strictly greater keeps the first input on a tie: with Lsn 4 in input 0 and again in input
      // 1, the row of input 0 stays.
      if (it == best.end() || r.lsn > it->second.lsn) best[{r.key, r.partner}] = r;
    }
  }
  EdgeRows out;
  for (const auto& [k, r] : best) {
    // Tombstones go only after all inputs are seen. Skipping them in the loop above would bring
    // back an older version, such as a value at Lsn 2 deleted at Lsn 3.
    if (!(reaches_deepest && r.tombstone)) out.push_back(r);
  }
  return out;
}

std::string merge(std::vector<std::string> images, bool reaches_deepest, bool inverse = false) {
  EdgeMergeRequest request{{}, "KNOWS", knows_type(), inverse, reaches_deepest};
  for (size_t i = 0; i < images.size(); ++i) {
    // The position decides ties between equal Lsns, and the path built from it appears in damage
    // errors: the second image is sst/level0/in1.
    request.sources.push_back(
        {to_bytes(std::move(images[i])), "sst/level0/in" + std::to_string(i)});
  }
  sst::edges::EdgeSstSummary summary = merge_edge_inputs(std::move(request));
  return sst::edges::testing::read_object(summary);
}

// On average about 29 of the 144 possible edges are present. With Lsns from 1 to 10, the same edge
// recurs across inputs and sometimes with an equal Lsn.
EdgeRows random_edge_input(std::mt19937_64& rng) {
  std::bernoulli_distribution present(0.2), tombstone(0.2), valued(0.7);
  std::uniform_int_distribution<uint64_t> lsn(1, 10);
  EdgeRows rows;
  for (uint64_t k = 0; k < 12; ++k) {
    for (uint64_t p = 0; p < 12; ++p) {
      if (!present(rng)) continue;
      EdgeRow r{nt::id_of(k), nt::id_of(p, 1), lsn(rng), tombstone(rng)};
      // A tombstone gets neither w nor overflow. The value of w is a fresh draw from 1 to 10,
      // unrelated to the row's own Lsn.
      if (!r.tombstone && valued(rng)) r.w = std::to_string(lsn(rng));
      if (!r.tombstone && valued(rng)) r.overflow = R"({"o":)" + std::to_string(k * p) + "}";
      rows.push_back(std::move(r));
    }
  }
  return rows;
}

TEST(EdgeMerge, EqualsBruteForceMergeOfRandomHistories) {
  // The input count repeats every 5 seeds and the direction every 2, so 40 seeds meet each of the
  // ten pairings four times.
  for (uint64_t seed = 0; seed < 40; ++seed) {
    std::mt19937_64 rng(seed);
    const size_t count = seed % 5;  // no inputs at all included
    const bool inverse = seed % 2 == 1;
    std::vector<EdgeRows> inputs;
    std::vector<bool> has_w;
    std::vector<std::string> images;
    for (size_t i = 0; i < count; ++i) {
      inputs.push_back(random_edge_input(rng));
      // With four inputs exactly one lacks the w stream: for seed 4 the sums are 4, 5, 6 and 7,
      // and only input 0 leaves remainder 0.
      has_w.push_back((seed + i) % 4 != 0);
      images.push_back(write_input(inputs.back(), has_w.back(), inverse));
    }
    for (const bool deepest : {false, true}) {
      // merge takes the images by value, so both passes of this loop start from the same bytes.
      const EdgeRows got = read_edges_back(merge(images, deepest, inverse));
      EXPECT_EQ(describe_edges(got), describe_edges(brute_force_edge_merge(inputs, has_w, deepest)))
          << "seed " << seed << " deepest " << deepest;
    }
  }
}

TEST(EdgeMerge, WinnerRuleCases) {
  const NodeId k = nt::id_of(1);
  const NodeId a = nt::id_of(10), b = nt::id_of(11), c = nt::id_of(12);
  const auto edge = [&](NodeId p, uint64_t lsn, std::optional<std::string> w, bool t = false) {
    return EdgeRow{k, p, lsn, t, std::move(w), std::nullopt};
  };
  struct Case {
    const char* name;
    std::vector<EdgeRows> inputs;
    bool deepest;
    EdgeRows expected;
  };
  // In the tie case edge a has Lsn 4 in inputs 1 and 3, so "1" from input 1 must win although
  // other inputs lie before and between them. The last two cases share their inputs and differ
  // only in the deepest flag, which alone decides whether the tombstone is written.
  const Case cases[] = {
      {"greater lsn in the later input",
       {{edge(a, 5, "5")}, {edge(a, 8, "8")}},
       false,
       {edge(a, 8, "8")}},
      {"greater lsn in the earlier input",
       {{edge(a, 8, "8")}, {edge(a, 5, "5")}},
       false,
       {edge(a, 8, "8")}},
      {"equal lsn: the earlier input",
       {{edge(b, 1, "11")}, {edge(a, 4, "1")}, {edge(c, 1, "12")}, {edge(a, 4, "3")}},
       false,
       {edge(a, 4, "1"), edge(b, 1, "11"), edge(c, 1, "12")}},
      {"partners of one key interleave",
       {{edge(a, 1, "21"), edge(c, 1, "23")}, {edge(b, 1, "22")}},
       false,
       {edge(a, 1, "21"), edge(b, 1, "22"), edge(c, 1, "23")}},
      {"tombstone winner written",
       {{edge(a, 2, "2")}, {edge(a, 3, std::nullopt, true)}},
       false,
       {edge(a, 3, std::nullopt, true)}},
      {"tombstone winner and older versions dropped",
       {{edge(a, 2, "2")}, {edge(a, 3, std::nullopt, true)}},
       true,
       {}},
  };
  for (const Case& cs : cases) {
    std::vector<std::string> images;
    for (const EdgeRows& rows : cs.inputs) images.push_back(write_input(rows, true, false));
    EXPECT_EQ(describe_edges(read_edges_back(merge(images, cs.deepest))),
              describe_edges(cs.expected))
        << cs.name;
  }
}

// Rewrites the footer of a written table (its own checksum recomputed), leaving the sections.
std::string with_footer(const std::string& image,
                        const std::function<void(sst::edges::EdgeSstFooter&)>& edit) {
  // The footer ends the image and the trailer gives its length, so cutting that many bytes leaves
  // exactly the sections.
  const uint32_t length = sst::edges::EdgeSstFooter::parse_trailer(image);
  sst::edges::EdgeSstFooter footer = sst::edges::EdgeSstFooter::parse(
      image.size(), std::string_view(image).substr(image.size() - length));
  edit(footer);
  std::string out = image.substr(0, image.size() - length);
  footer.encode(out);
  return out;
}

TEST(EdgeMerge, RefusesDamagedInputsNamingTheObject) {
  // Three edges fix the sizes in the expected messages: 3 Lsns of 8 bytes make 24, and 3 tombstone
  // bits take 1 byte. An edge_count of 2 or 4 asks for 16 or 32 instead, and one byte less of
  // tombstones leaves 0.
  const EdgeRows rows{{nt::id_of(1), nt::id_of(2), 3, false, "1", std::nullopt},
                      {nt::id_of(2), nt::id_of(3), 4, true, std::nullopt, std::nullopt},
                      {nt::id_of(2), nt::id_of(4), 5, false, "2", std::nullopt}};
  const std::string good = write_input(rows, true, false);
  struct Case {
    const char* name;
    std::function<void(sst::edges::EdgeSstFooter&)> damage;
    std::string message;
  };
  const Case cases[] = {
      {"partner blocks past the edge count", [](auto& f) { f.edge_count = 2; },
       "corrupted artefact at sst/level0/in1: per_edge_lsn length 24 != edge_count*8 (16)"},
      {"partner total below the edge count", [](auto& f) { f.edge_count = 4; },
       "corrupted artefact at sst/level0/in1: per_edge_lsn length 24 != edge_count*8 (32)"},
      {"tombstone bits one byte short",
       [](auto& f) {
         for (auto& s : f.sections) {
           if (s.kind == sst::edges::section_kind::kTombstones) s.length -= 1;
         }
       },
       "corrupted artefact at sst/level0/in1: tombstone length 0 != ceil(edge_count/8) (1)"},
  };
  for (const Case& c : cases) {
    // The undamaged table goes first, so an error naming in1 shows that the merge blames the
    // damaged input and not simply the first one.
    EXPECT_THROW_MESSAGE(merge({good, with_footer(good, c.damage)}, true), StorageError, c.message)
        << c.name;
  }
  // Neither width is one of 24, 32, 40 or 48. Only the error type is checked; the cast to int
  // prints a number where a uint8_t would stream as a character.
  for (const uint8_t bits : {16, 56}) {
    EXPECT_THROW(merge({with_footer(good, [&](auto& f) { f.offsets_bits = bits; })}, true),
                 StorageError)
        << int(bits);
  }
}

}  // namespace
}  // namespace zelkra::storage::compaction
