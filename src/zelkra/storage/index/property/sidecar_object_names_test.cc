/*
 * Pins down the exact text of side-car object names and the rules that keep them apart. The
 * segment tests cover escaping, length limits and hashing; the later ones build on segments to
 * check composite tags, whole side-car names and the matching of a unique side-car to its label.
 * Many expectations are literal strings, because stored objects are found through these names: a
 * failure here can mean that existing side-cars would no longer be recognised.
 */
#include "zelkra/storage/index/property/sidecar_object_names.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zelkra/core/hash/hashing.h"
#include "zelkra/storage/object_store/namespace_paths.h"
#include "zelkra/storage/object_store/object_path.h"

namespace zelkra::storage {
namespace {

TEST(ObjectNameSegment, OrdinaryNamesStayAsTheyAre) {
  // No separators are passed, so '.' and '+' stay as they are. The accented letter also comes back
  // raw, because encoding is used for measuring and not for the returned text.
  for (const char* name : {"", "name", "city+zip", "KNOWS", "a.b", "..x", "with space", "é"}) {
    EXPECT_EQ(object_name_segment(name), name);
  }
  // Exactly 96 bytes is still within the limit.
  EXPECT_EQ(object_name_segment(std::string(96, 'a')), std::string(96, 'a'));
}

TEST(ObjectNameSegment, NoNameLeavesItsKeyPart) {
  struct Case {
    std::string name;
    std::string segment;
  };
  // The "a%2Fb" row shows '%' itself being escaped: the result "a%252Fb" differs from the "a%2Fb"
  // that a real slash in "a/b" would give.
  const Case cases[] = {
      {"x/../../y", "x%2F..%2F..%2Fy"},
      {"/", "%2F"},
      {"..", ".."},  // inside "{id}-nodes-.idx_..": never a whole part
      {"50%", "50%25"},
      {"a%2Fb", "a%252Fb"},  // an escape in a name stays distinct from a slash
  };
  for (const Case& c : cases) {
    EXPECT_EQ(object_name_segment(c.name), c.segment) << c.name;
    const std::string object = unique_sidecar_name(std::string(32, '0'), "L", c.name, "pidx");
    const NamespacePaths paths{"root", "ns"};
    const ObjectPath key = paths.sst_path(0, object);
    // The five parts are root, ns, sst, the level and the object name. A slash surviving in the
    // name would raise the count.
    ASSERT_EQ(key.parts().size(), 5u) << c.name;
    // Reading the key's text back must give the same key, so the escapes within the segment have
    // to survive the store's own encoding.
    EXPECT_EQ(ObjectPath::parse_encoded(key.text()), key);
  }
}

TEST(ObjectNameSegment, LongNamesAreBoundedAndKeepAHash) {
  const std::string type(300, 't');
  const std::string segment = object_name_segment(type);
  // Plain letters cost one byte each, so the prefix fills its whole budget of 76.
  EXPECT_EQ(segment, std::string(76, 't') + fmt::format("%h{:016x}", core::xxh3_64(type)));
  EXPECT_LE(ObjectPath::encode_part(segment).size(), kObjectNameSegmentMaxEncodedBytes);
  // Both names share the same 76-byte prefix, so the hash alone separates them.
  EXPECT_NE(object_name_segment(type + "u"), segment);

  // Multi-byte characters count by their encoded size and are never cut.
  std::string accents;
  for (int i = 0; i < 40; ++i) accents += "\xc3\xa9";  // 40 x é: 240 encoded bytes
  const std::string accented = object_name_segment(accents);
  EXPECT_LE(ObjectPath::encode_part(accented).size(), kObjectNameSegmentMaxEncodedBytes);
  // Each letter is two bytes raw and six encoded. Twelve cost 72, and a thirteenth would reach 78,
  // over the budget of 76.
  EXPECT_EQ(accented.substr(0, 24), accents.substr(0, 24)) << "12 whole characters, 72 bytes";
  EXPECT_EQ(accented.substr(24, 2), "%h");
}

TEST(CompositeDefinitionTag, JoinedUpTo96BytesThenHashed) {
  // 47 + 1 + 48 makes 96 bytes, the longest tag kept as text; the case with "bc" makes 97 and is
  // hashed, '+' included.
  const std::string a(47, 'a');
  EXPECT_EQ(composite_definition_tag({"city", "zip"}), "city+zip");
  EXPECT_EQ(composite_definition_tag({a, a + "b"}), a + "+" + a + "b");
  EXPECT_EQ(composite_definition_tag({a, a + "bc"}),
            fmt::format("{:016x}", core::xxh3_64(a + "+" + a + "bc")));
}

// Pairs of definitions whose names met before the fields escaped their separators.
TEST(SidecarObjectNames, DistinctDefinitionsNeverShareAName) {
  const std::string id(32, '0');
  struct Case {
    const char* name;
    std::string first;
    std::string second;
  };
  // Without escaping, the two names in a row would be the same text. In the first row both would
  // read "-nodes-A.idx_b.idx_c.pidx" after the id.
  const Case cases[] = {
      {"unique, label against property", unique_sidecar_name(id, "A.idx_b", "c", "pidx"),
       unique_sidecar_name(id, "A", "b.idx_c", "pidx")},
      {"unique, dot at the edges", unique_sidecar_name(id, "P.", "q", "bin"),
       unique_sidecar_name(id, "P", ".q", "bin")},
      {"equality, extension inside the property", equality_sidecar_name(id, "", "x.pidx", "bin"),
       equality_sidecar_name(id, "", "x", "pidx.bin")},
      {"composite tag, '+' inside a property",
       composite_sidecar_name(id, "", composite_definition_tag({"a+b", "c"})),
       composite_sidecar_name(id, "", composite_definition_tag({"a", "b+c"}))},
      {"composite scope against tag", composite_sidecar_name(id, "s.eqtix_t", "u"),
       composite_sidecar_name(id, "s", "t.eqtix_u")},
  };
  for (const Case& c : cases) EXPECT_NE(c.first, c.second) << c.name;
  // Spells out one full name, so that a change to the format is noticed even if the pairs above
  // stay distinct.
  EXPECT_EQ(unique_sidecar_name(id, "A.b", "c+d", "pidx"), id + "-nodes-A%2Eb.idx_c%2Bd.pidx");
  EXPECT_EQ(composite_definition_tag({"a+b", "c"}), "a%2Bb+c");
}

TEST(UniqueSidecarCovers, MatchesLabelAndPropertyByName) {
  const std::string id(32, 'f');
  catalog::UniquePropertyIndexDescriptor d;
  d.property = "name";
  // Uses the legacy extension "bin", while later names use "pidx", so both are seen to match.
  d.path = "sst/level0/" + unique_sidecar_name(id, "Person", "name", "bin");
  EXPECT_TRUE(unique_sidecar_covers(d, "Person", "name"));
  EXPECT_FALSE(unique_sidecar_covers(d, "Company", "name"));
  EXPECT_FALSE(unique_sidecar_covers(d, "Person", "email"));
  EXPECT_FALSE(unique_sidecar_covers(d, "", "name"));
  // This label ends in "-nodes-Person", so a check that looked only at the end of the name would
  // wrongly accept "Person".
  d.path = "sst/level0/" + unique_sidecar_name(id, "X-nodes-Person", "name", "pidx");
  EXPECT_FALSE(unique_sidecar_covers(d, "Person", "name"));
  EXPECT_TRUE(unique_sidecar_covers(d, "X-nodes-Person", "name"));
  d.path = "sst/level0/" + unique_sidecar_name(id, "", "name", "pidx");
  EXPECT_TRUE(unique_sidecar_covers(d, "", "name")) << "a side-car of the whole table";
  // A side-car written before labels escaped their dots keeps answering for its label.
  d.path = "sst/level0/" + id + "-nodes-A.b.idx_name.pidx";
  // The plain spelling matches the full label "A.b", and the dot does not let the shorter label
  // "A" claim it.
  EXPECT_TRUE(unique_sidecar_covers(d, "A.b", "name"));
  EXPECT_FALSE(unique_sidecar_covers(d, "A", "name"));
  // The same label in the escaped spelling "A%2Eb" has to match as well.
  d.path = "sst/level0/" + unique_sidecar_name(id, "A.b", "name", "pidx");
  EXPECT_TRUE(unique_sidecar_covers(d, "A.b", "name"));
}

}  // namespace
}  // namespace zelkra::storage
