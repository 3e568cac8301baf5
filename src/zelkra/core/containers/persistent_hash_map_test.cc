#include "zelkra/core/containers/persistent_hash_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "zelkra/core/containers/persistent_test_steps.h"

namespace zelkra::core {
namespace {

// Hashers that shape the trie: spread keys, pile them into one collision list, make long
// chains of single-child nodes (hashes differing only in their top bits), or crowd the
// first level.
struct TestHash {
  enum class Shape { Spread, Constant, TopBitsOnly, LowBitsOnly } shape;
  std::uint64_t operator()(const std::string& key) const {
    const std::uint64_t h = std::hash<std::string>()(key);
    switch (shape) {
      case Shape::Spread:
        return h;
      case Shape::Constant:
        return 42;
      case Shape::TopBitsOnly:
        return h & (std::uint64_t{0x3f} << 58);
      case Shape::LowBitsOnly:
        return h & 0x3f;
    }
    return h;
  }
};

using Map = PersistentHashMap<std::string, std::string, TestHash>;
using Ref = std::unordered_map<std::string, std::string>;

void ExpectSameMap(const Map& map, const Ref& ref, int key_space) {
  ASSERT_EQ(map.size(), ref.size());
  Ref seen;
  for (const auto& [k, v] : map) ASSERT_TRUE(seen.emplace(k, v).second) << "repeated " << k;
  ASSERT_EQ(seen, ref);
  for (int i = 0; i < key_space; i += 7) {
    const std::string key = "k" + std::to_string(i);
    const auto it = ref.find(key);
    const std::string* got = map.get(key);
    ASSERT_EQ(got != nullptr, it != ref.end()) << key;
    if (got != nullptr) {
      ASSERT_EQ(*got, it->second);
    }
  }
}

// Random writes, removals down to empty and regrowth under each hash shape; every kept
// version still holds what it held when it was copied.
TEST(PersistentHashMap, VersionsMatchUnorderedMapUnderEveryHashShape) {
  using Shape = TestHash::Shape;
  for (const Shape shape :
       {Shape::Spread, Shape::Constant, Shape::TopBitsOnly, Shape::LowBitsOnly}) {
    SCOPED_TRACE(static_cast<int>(shape));
    const int key_space = shape == Shape::Constant ? 300 : 5000;
    std::mt19937_64 rng(9);
    Map map(TestHash{shape});
    Ref ref;
    std::vector<std::pair<Map, Ref>> versions;
    for (const int insert_percent : {80, 20, 70}) {
      for (int step = 0; step < 8000; ++step) {
        const std::string key = "k" + std::to_string(rng() % key_space);
        if (static_cast<int>(rng() % 100) < insert_percent) {
          const std::string value = key + "@" + std::to_string(step);
          testing_steps::insert_and_compare(map, ref, key, value);
        } else {
          testing_steps::erase_and_compare(map, ref, key);
        }
        if (::testing::Test::HasFatalFailure()) return;
        if (step % 1000 == 0) versions.emplace_back(map, ref);
      }
      if (insert_percent < 50) {
        for (const auto& [key, value] : Ref(ref)) ASSERT_TRUE(map.erase(key).has_value());
        ref.clear();
        ASSERT_TRUE(map.begin() == map.end());
      }
      ExpectSameMap(map, ref, key_space);
    }
    for (const auto& [old_map, old_ref] : versions) ExpectSameMap(old_map, old_ref, key_space);
  }
}

}  // namespace
}  // namespace zelkra::core
