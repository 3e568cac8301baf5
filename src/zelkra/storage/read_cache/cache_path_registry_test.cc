#include "zelkra/storage/read_cache/cache_path_registry.h"

#include <gtest/gtest.h>

#include <string>

#include "zelkra/storage/testing/cache_test_keys.h"

namespace zelkra::storage {
namespace {

using cache_test::live_of;
using cache_test::object_key;

TEST(CachePathRegistry, RootPrefixes) {
  EXPECT_EQ(CachePathRegistry::root_prefix("r/ns"), "r/ns/");
  EXPECT_EQ(CachePathRegistry::root_prefix("r/ns/"), "r/ns/");
  EXPECT_EQ(CachePathRegistry::root_prefix(""), "/");
}

TEST(CachePathRegistry, JudgesPathsByTheirRegisteredRoot) {
  CachePathRegistry registry(1 << 20);
  // Before any sweep every path is accepted.
  EXPECT_TRUE(registry.accepts_path("ns/sst/level0/a.parquet"));

  ASSERT_TRUE(registry.register_live_set("ns/", live_of({"ns/sst/level0/a.parquet"})));
  ASSERT_TRUE(registry.register_live_set("ns/inner/", live_of({"ns/inner/x"})));
  ASSERT_TRUE(registry.register_live_set("empty/", live_of({})));
  struct Case {
    const char* path;
    bool accepted;
  };
  const Case cases[] = {
      {"ns/sst/level0/a.parquet", true},     // live
      {"ns/sst/level0/b.parquet", false},    // under a registered root, not live
      {"other/sst/level0/a.parquet", true},  // root never swept
      {"ns/inner/x", true},                  // no "/sst/": the longest registered root decides
      {"ns/inner/y", false},
      {"ns/manifest/v1.json", false},         // judged by "ns/", not live there
      {"empty/sst/level0/a.parquet", false},  // a root with an empty live set accepts nothing
      {"unrelated", true},
  };
  for (const Case& c : cases) EXPECT_EQ(registry.accepts_path(c.path), c.accepted) << c.path;

  // A later sweep that lists the path again makes it cacheable.
  registry.forget_root("ns/");
  ASSERT_TRUE(registry.register_live_set(
      "ns/", live_of({"ns/sst/level0/a.parquet", "ns/sst/level0/b.parquet"})));
  EXPECT_TRUE(registry.accepts_path("ns/sst/level0/b.parquet"));
}

TEST(CachePathRegistry, ChargesEachKeyOnceAndGivesItBack) {
  CachePathRegistry registry(1 << 20);
  const CacheKey a = object_key("ns/sst/a");
  ASSERT_TRUE(registry.admit(a));
  ASSERT_TRUE(registry.admit(a));
  EXPECT_EQ(registry.key_bytes(), a.path.size() + CachePathRegistry::kKeyCharge);
  // A row group's number is part of the key, not of its charge.
  const CacheKey rg{CacheKind::DecodedRowGroup, "ns/sst/a", 7};
  ASSERT_TRUE(registry.admit(rg));
  EXPECT_EQ(registry.key_count(), 2u);
  registry.remove(a);
  registry.remove(rg);
  registry.remove(rg);
  EXPECT_EQ(registry.key_bytes(), 0u);
}

TEST(CachePathRegistry, AdmitsOnlyWithinTheRoom) {
  const CacheKey key = object_key("p");  // charge 193
  CachePathRegistry tight(193 * 2);
  EXPECT_TRUE(tight.admit(key));
  EXPECT_TRUE(tight.admit(object_key("q")));
  EXPECT_FALSE(tight.admit(object_key("r")));
  EXPECT_EQ(tight.room(), 0u);
}

TEST(CachePathRegistry, StaleKeysAreTheUnlistedOnesUnderTheRoot) {
  CachePathRegistry registry(1 << 20);
  for (const char* p : {"ns/sst/a", "ns/sst/b", "ns2/sst/a", "nsx/sst/a"}) {
    ASSERT_TRUE(registry.admit(object_key(p)));
  }
  std::vector<CacheKey> stale = registry.stale_keys("ns/", live_of({"ns/sst/a"}));
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(stale[0].path, "ns/sst/b");
}

TEST(CachePathRegistry, OldestEmptyRootLeavesAfter4096) {
  CachePathRegistry registry(1ull << 30);
  for (size_t i = 0; i < CachePathRegistry::kMaxEmptyRoots; ++i) {
    ASSERT_TRUE(registry.register_live_set("ns" + std::to_string(i) + "/", {}));
  }
  EXPECT_FALSE(registry.accepts_path("ns0/sst/a"));
  ASSERT_TRUE(registry.register_live_set("late/", {}));
  EXPECT_EQ(registry.empty_root_count(), CachePathRegistry::kMaxEmptyRoots);
  EXPECT_FALSE(registry.has_root("ns0/"));
  EXPECT_TRUE(registry.accepts_path("ns0/sst/a"));
  EXPECT_FALSE(registry.accepts_path("ns1/sst/a"));
}

TEST(CachePathRegistry, LiveSetThatDoesNotFitOverflowsForGood) {
  // Room for the root and one path of 10 bytes, not two.
  const uint64_t budget =
      3 + CachePathRegistry::kRootCharge + 10 + CachePathRegistry::kLivePathCharge;
  CachePathRegistry registry(budget);
  EXPECT_FALSE(registry.register_live_set("ns/", live_of({"ns/sst/aa", "ns/sst/bb"})));
  EXPECT_TRUE(registry.overflowed());
  EXPECT_EQ(registry.index_bytes(), 0u);
  EXPECT_FALSE(registry.accepts_path("other/x"));
  EXPECT_FALSE(registry.accepts_path("x"));
}

}  // namespace
}  // namespace zelkra::storage
