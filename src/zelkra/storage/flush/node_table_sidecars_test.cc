// The property side-cars of a flushed node table against a brute-force reading of its rows:
// random nodes of three labels, with tombstones, strings, numbers (5 and 5.0 alike) and
// booleans; every key of every side-car decoded through the paged-index reader.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "zelkra/core/json/write_records.h"
#include "zelkra/storage/flush/node_table_build.h"
#include "zelkra/storage/index/paged_index_reader.h"
#include "zelkra/storage/index/property/equality_index_reader.h"
#include "zelkra/storage/index/property/sidecar_object_names.h"
#include "zelkra/storage/record/composite_key.h"
#include "zelkra/storage/testing/flush_output_bytes.h"
#include "zelkra/storage/testing/paged_index_test_sources.h"
#include "zelkra/storage/testing/test_node_ids.h"
#include "zelkra/storage/testing/test_schemas.h"

namespace zelkra::storage::flush {
namespace {

using core::Value;
using Kind = catalog::DataType::Kind;
using Postings = std::map<std::string, std::vector<uint64_t>>;

// Seven outcomes map to six kinds: 5 and 6 both reach the default, so strings come up twice as
// often as any other kind. The ranges are tiny (four numbers, three dates, five letters), so
// thousands of rows share few keys and the posting lists grow long.
Value random_value(std::mt19937_64& rng) {
  switch (rng() % 7) {
    case 0:
      return Value::i64(static_cast<int64_t>(rng() % 4));
    case 1:
      return Value::f64(static_cast<double>(rng() % 4));  // 2.0 keys as 2
    case 2:
      return Value::boolean(rng() % 2 == 0);
    case 3:
      return Value::null();
    case 4:
      return Value::date(static_cast<int32_t>(rng() % 3));
    default:
      return Value::str(std::string(1, static_cast<char>('a' + rng() % 5)));
  }
}

// Postings of every key of a paged Equality index object.
Postings read_postings(const std::string& object, const std::vector<std::string>& keys) {
  testing_paged::StringRangeSource source(object);
  Postings out;
  for (const auto& [key, ids] : EqualityIndexReader::postings(source, "o", keys).postings) {
    // Ids are appended in the order the reader returns them, so comparing with an oracle checks
    // the order inside each posting list as well as its members. A key returned with no ids
    // creates no entry in the result.
    for (const core::NodeId& id : ids) out[key].push_back(test_node_number(id));
  }
  return out;
}

std::vector<std::string> keys_of(const Postings& postings) {
  std::vector<std::string> keys;
  for (const auto& [key, ids] : postings) keys.push_back(key);
  // A key that no row holds is looked up too. If the reader returned ids for it, the decoded map
  // would gain an entry the oracle lacks and the comparison would fail.
  keys.push_back("never-stored");
  return keys;
}

TEST(NodeTableSidecars, EveryKeyMatchesTheRows) {
  catalog::Schema schema;
  // The two flags drive the expectations below: the third argument is true for the pairs expected
  // among the unique side-cars, (A, s) and (B, s), and the fourth for the properties expected
  // among the equality ones, s, n and t.
  schema.labels["A"] = catalog::LabelDef{"A",
                                         {declared_property("s", Kind::Utf8, true, true),
                                          declared_property("n", Kind::Int64, false, true)}};
  schema.labels["B"] = catalog::LabelDef{"B", {declared_property("s", Kind::Utf8, true, false)}};
  schema.labels["C"] = catalog::LabelDef{"C", {declared_property("t", Kind::Bool, false, true)}};
  schema.indexes.push_back(catalog::IndexDef{"i", "A", {"s", "n"}});
  const auto dict = catalog::LabelDict::from_names({"A", "B", "C"});

  // The fixed seed makes the rows the same on every run, so a failure can be reproduced.
  std::mt19937_64 rng(35);
  std::vector<FlushNodeRow> rows;
  Postings s_oracle, n_oracle, t_oracle, tuple_oracle;
  std::map<uint32_t, std::map<std::string, uint64_t>> unique_oracle;  // label -> value -> node
  for (uint64_t n = 0; n < 3000; ++n) {
    if (rng() % 10 == 0) {
      // A null body makes this row a tombstone. It enters no oracle, so a side-car that indexed it
      // would not match.
      rows.push_back(FlushNodeRow{nullptr, test_node_id(n), n + 1});
      continue;
    }
    std::vector<uint32_t> labels;
    for (uint32_t l = 0; l < 3; ++l) {
      // A node may end up with no label at all. Its values still go into the equality and tuple
      // oracles, which do not look at labels.
      if (rng() % 2 == 0) labels.push_back(l);
    }
    core::PropertyMap properties;
    for (const char* name : {"s", "n", "t"}) {
      // A property is absent in about a quarter of the rows, and one that is present may still
      // hold a null, so both forms of a missing value occur.
      if (rng() % 4 != 0) properties.emplace(name, random_value(rng));
    }
    // The returned pointer refers into `properties`, so every use of it must come before the map
    // is moved into the record below.
    const auto value_of = [&](const char* name) -> const Value* {
      const auto it = properties.find(name);
      return it == properties.end() ? nullptr : &it->second;
    };
    // Every scalar kind is keyed, whatever type the property is declared with.
    const auto scalar_key = [](const Value* v) -> std::optional<std::string> {
      if (v == nullptr) return std::nullopt;
      const Value::Kind k = v->kind();
      if (k == Value::Kind::Bool || k == Value::Kind::Str || k == Value::Kind::I64 ||
          k == Value::Kind::F64 || k == Value::Kind::Date || k == Value::Kind::DateTime) {
        return v->index_key();
      }
      return std::nullopt;
    };
    // Rows are visited by rising n, so each posting list is built in ascending order, which the
    // vector comparison later relies on.
    if (auto key = scalar_key(value_of("s"))) s_oracle[*key].push_back(n);
    if (auto key = scalar_key(value_of("n"))) n_oracle[*key].push_back(n);
    if (auto key = scalar_key(value_of("t"))) t_oracle[*key].push_back(n);
    if (value_of("s") != nullptr && value_of("n") != nullptr) {
      const Value* tuple[] = {value_of("s"), value_of("n")};
      // A row joins the tuple oracle only when it holds both properties and `composite_key` yields
      // a key for the pair, in the index's order: s first, then n.
      if (auto key = composite_key(tuple)) tuple_oracle[*key].push_back(n);
    }
    // Only string values enter the unique oracle, keyed by the raw text rather than by
    // `index_key`. Label 2 (C) is left out because it declares no unique property.
    if (const Value* s = value_of("s"); s != nullptr && s->kind() == Value::Kind::Str) {
      for (const uint32_t l : labels) {
        if (l < 2) unique_oracle[l][*s->get_if<std::string>()] = n;  // ascending: last wins
      }
    }
    rows.push_back(FlushNodeRow{SharedBytes::copy_of(core::NodeWriteRecord::to_json(
                                    core::NodeWriteRecord{std::move(properties), 1, labels})),
                                test_node_id(n), n + 1});
  }

  FlushBuildOutput out =
      build_node_table_output(NamespacePaths{"", "ns"}, rows, schema, dict, core::env_from_map({}));
  std::map<std::string, std::string> objects;
  // Objects are stored under the relative path form the descriptors use, so that `e.paged->path`,
  // `c.path` and `u.paged->path` find them directly.
  for (FlushObject& object : out.side_objects) {
    objects["sst/level0/" + std::string(object.path.parts().back())] =
        output_body_bytes(object.body);
  }
  const catalog::SstDescriptor& d = out.descriptor;
  EXPECT_TRUE(out.sidecar_notes.empty());

  // This must be an ASSERT, since the loop below indexes three descriptors without a further
  // check.
  ASSERT_EQ(d.equality_property_indices.size(), 3u) << "n, s and t";
  // The expected order is by property name, not by declaration: label A declares s before n.
  const std::pair<const char*, const Postings*> equality[] = {
      {"n", &n_oracle}, {"s", &s_oracle}, {"t", &t_oracle}};
  for (size_t i = 0; i < 3; ++i) {
    const auto& e = d.equality_property_indices[i];
    EXPECT_EQ(e.property, equality[i].first);
    // Distinct values are counted by key, so the integer 2 and the double 2.0 add one between
    // them.
    EXPECT_EQ(e.distinct_values, equality[i].second->size()) << e.property;
    ASSERT_TRUE(e.paged.has_value());
    EXPECT_EQ(read_postings(objects.at(e.paged->path), keys_of(*equality[i].second)),
              *equality[i].second)
        << e.property;
  }

  ASSERT_EQ(d.composite_equality_indices.size(), 1u);
  const auto& c = d.composite_equality_indices[0];
  EXPECT_EQ(c.distinct_values, tuple_oracle.size());
  EXPECT_EQ(read_postings(objects.at(c.path), keys_of(tuple_oracle)), tuple_oracle);

  ASSERT_EQ(d.unique_property_indices.size(), 2u) << "(A, s) and (B, s)";
  for (uint32_t l = 0; l < 2; ++l) {
    const std::string label = l == 0 ? "A" : "B";
    const auto& u = d.unique_property_indices[l];
    EXPECT_TRUE(unique_sidecar_covers(u, label, "s"));
    // The count is of distinct strings, not of rows: with five possible letters it cannot exceed
    // five per label, however many nodes hold them.
    EXPECT_EQ(u.entry_count, unique_oracle[l].size());
    std::vector<std::string> keys;
    for (const auto& [key, node] : unique_oracle[l]) keys.push_back(key);
    testing_paged::StringRangeSource source(objects.at(u.paged->path));
    const PagedIndexLookup found =
        PagedIndexReader::lookup_many(source, keys, {"u", 0, PagedIndexKind::Unique});
    std::map<std::string, uint64_t> decoded;
    for (const auto& [key, value] : found.entries) {
      core::NodeId id;
      // The first 16 bytes of a unique entry's value are the NodeId.
      std::memcpy(id.bytes.data(), value.data(), 16);
      decoded[key] = test_node_number(id);
    }
    // Equality here also proves which node won a repeated value: the one with the highest number
    // among the live nodes of that label.
    EXPECT_EQ(decoded, unique_oracle[l]) << label;
  }
}

}  // namespace
}  // namespace zelkra::storage::flush
