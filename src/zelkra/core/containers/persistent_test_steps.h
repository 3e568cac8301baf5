// Test-only: one differential step of a persistent container against its standard reference
// container. The old value a write returns must be the reference's value before the write.
#pragma once

#include <gtest/gtest.h>

namespace zelkra::core::testing_steps {

template <class Map, class Ref, class K, class V>
void insert_and_compare(Map& map, Ref& ref, const K& key, const V& value) {
  const auto old = map.insert_or_assign(key, value);
  const auto it = ref.find(key);
  ASSERT_EQ(old.has_value(), it != ref.end());
  if (old) {
    ASSERT_EQ(*old, it->second);
  }
  ref.insert_or_assign(key, value);
}

template <class Map, class Ref, class K>
void erase_and_compare(Map& map, Ref& ref, const K& key) {
  const auto old = map.erase(key);
  const auto it = ref.find(key);
  ASSERT_EQ(old.has_value(), it != ref.end());
  if (old) {
    ASSERT_EQ(*old, it->second);
    ref.erase(it);
  }
}

}  // namespace zelkra::core::testing_steps
