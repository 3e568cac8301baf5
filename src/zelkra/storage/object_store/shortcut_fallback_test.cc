/*
 * Checks is_shortcut_fallback against a table of errors, each built through a factory and paired
 * with the expected answer.
 */
#include "zelkra/storage/object_store/shortcut_fallback.h"

#include <gtest/gtest.h>

#include "zelkra/storage/object_store/object_store_error.h"

namespace zelkra::storage {
namespace {

using core::StorageError;

TEST(ShortcutFallback, OnlyDamageAndVanishedObjectsFallBack) {
  struct Case {
    const char* name;
    StorageError error;
    bool fallback;
  };
  // The two precondition rows differ in level: one is an ObjectStoreError wrapped in a
  // StorageError and falls back, the other is a StorageError of its own and does not. The generic
  // and permission rows show that being a store error is not enough.
  const Case cases[] = {
      {"corrupted", StorageError::corrupted("t.nloc2", "bad page"), true},
      {"invariant", StorageError::invariant("count mismatch"), true},
      {"not found", StorageError::object_store(ObjectStoreError::not_found("t.nloc2", "gone")),
       true},
      {"precondition",
       StorageError::object_store(ObjectStoreError::precondition("t.nloc2", "etag changed")), true},
      {"store generic", StorageError::object_store(ObjectStoreError::generic("s3", "HTTP 500")),
       false},
      {"permission",
       StorageError::object_store(ObjectStoreError::permission_denied("s3", "t.nloc2", "403")),
       false},
      {"timeout", StorageError::timeout(), false},
      {"cancelled", StorageError::cancelled(), false},
      {"precondition of our own", StorageError::precondition("session poisoned"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_shortcut_fallback(c.error), c.fallback) << c.name;
  }
}

}  // namespace
}  // namespace zelkra::storage
