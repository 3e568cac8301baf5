/*
 * Pins the exact text of namespace keys and the rules of the path type beneath them. The first
 * test runs a table of built keys against literal strings; the second checks splitting, prefix
 * tests and the parsing of already encoded text.
 */
#include "zelkra/storage/object_store/namespace_paths.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace zelkra::storage {
namespace {

// These texts name stored objects: if one changes, objects written under the earlier key are no
// longer found by the new one.
TEST(NamespacePaths, KeyGoldens) {
  const NamespacePaths acme{"", "acme"};
  const NamespacePaths tenants{"tenants", "acme"};
  const NamespacePaths nested{"a/b", "ns"};
  struct Case {
    ObjectPath key;
    const char* text;
  };
  // Numbers are padded to sixteen digits, so 255 ends in 00ff and UINT64_MAX fills all of them.
  // join takes raw text, so a literal "%2E" has its percent sign encoded again and becomes
  // "%252E".
  const Case cases[] = {
      {acme.wal_path(1), "acme/wal/0000000000000001.wal"},
      {tenants.manifest_pointer_path(255), "tenants/acme/manifest/pointer/p00000000000000ff.json"},
      {tenants.manifest_path(UINT64_MAX), "tenants/acme/manifest/vffffffffffffffff.json"},
      {acme.manifest_path(0), "acme/manifest/v0000000000000000.json"},
      {NamespacePaths{"r", "n"}.sst_path(3, "x.parquet"), "r/n/sst/level3/x.parquet"},
      {acme.sst_path(12, "t"), "acme/sst/level12/t"},
      {acme.join(), "acme"},
      {tenants.join(), "tenants/acme"},
      {nested.join({"wal"}), "a/b/ns/wal"},
      {acme.join({"manifest", "current.json"}), "acme/manifest/current.json"},
      {acme.join({"memtable_snapshot.bin"}), "acme/memtable_snapshot.bin"},
      // A stored relative location joins to the same key as its segments.
      {acme.join({"sst/level0/t.parquet"}), "acme/sst/level0/t.parquet"},
      // Empty pieces vanish; dot parts and forbidden bytes are encoded.
      {NamespacePaths{"/a//b/", "ns"}.join({"", "x//y/"}), "a/b/ns/x/y"},
      {acme.join({"."}), "acme/%2E"},
      {acme.join({"..", "x"}), "acme/%2E%2E/x"},
      {acme.join({"..."}), "acme/..."},
      {acme.join({"a b#c"}), "acme/a%20b%23c"},
      {acme.join({"caf\xC3\xA9"}), "acme/caf%C3%A9"},
      {acme.join({"%2E"}), "acme/%252E"},
      {acme.join({"\"%*<>?[\\]^`{|}~"}), "acme/%22%25%2A%3C%3E%3F%5B%5C%5D%5E%60%7B%7C%7D%7E"},
      {acme.join({std::string_view("\x00\x1f\x7f", 3)}), "acme/%00%1F%7F"},
      {acme.join({"keep-._!$&'()+,;=:@"}), "acme/keep-._!$&'()+,;=:@"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.key.text(), c.text);
}

TEST(ObjectPath, PartsAndPrefixes) {
  const ObjectPath p = ObjectPath::from_text("a/b c/d");
  EXPECT_EQ(p.parts(), (std::vector<std::string_view>{"a", "b%20c", "d"}));
  EXPECT_TRUE(p.is_below(ObjectPath::from_text("a")));
  EXPECT_TRUE(p.is_below(ObjectPath()));
  EXPECT_FALSE(p.is_below(p));
  // "ab/c" starts with the letter "a", but the byte after it is 'b' and not '/', so it is a
  // sibling.
  EXPECT_FALSE(ObjectPath::from_text("ab/c").is_below(ObjectPath::from_text("a")));
  EXPECT_EQ(ObjectPath::from_text("a").child("b/c").text(), "a/b%2Fc");
  // The escape is kept as it stands; from_text would have turned it into "%2520".
  EXPECT_EQ(ObjectPath::parse_encoded("a/b%20c")->text(), "a/b%20c");
  // The first three hold an empty part, the next two a dot part, and the last two a byte that
  // should have been escaped.
  for (const char* bad : {"a//b", "/a", "a/", "a/./b", "..", "a b", "a?b"}) {
    EXPECT_EQ(ObjectPath::parse_encoded(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace zelkra::storage
