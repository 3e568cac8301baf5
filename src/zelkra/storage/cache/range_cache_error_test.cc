/*
 * Checks the wording of range cache errors, their classification and their conversion to
 * StorageError. The first test compares exact texts, including those that join the messages of
 * nested errors. The second runs a table through is_corruption, is_cache_fault and
 * into_storage_error, so that the conversion is checked against the same corruption flag as the
 * classification.
 */
#include "zelkra/storage/cache/range_cache_error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "zelkra/storage/cache/hybrid_cache_error.h"
#include "zelkra/storage/object_store/object_store_error.h"

namespace zelkra::storage {
namespace {

using core::StorageError;

// Keeps the argument's concrete type inside the exception_ptr, which the lookups by source type
// depend on. Taking it by value lets a const error be passed more than once.
std::exception_ptr as_ptr(auto error) { return std::make_exception_ptr(std::move(error)); }

TEST(RangeCacheError, TextsAndDebugForms) {
  const auto mismatch = RangeCacheError::value_length_mismatch("ns/a.sst", 0, 4096, 4096, 10);
  EXPECT_STREQ(mismatch.what(),
               "range cache value length mismatch for ns/a.sst 0..4096: expected 4096, found 10");
  EXPECT_EQ(mismatch.debug(),
            "ValueLengthMismatch { path: \"ns/a.sst\", start: 0, end: 4096, expected: 4096, "
            "actual: 10 }");
  EXPECT_EQ(RangeCacheError::configuration("bad").debug(), "Configuration(\"bad\")");
  EXPECT_STREQ(RangeCacheError::invalid_key("k").what(), "invalid immutable range key: k");
  EXPECT_STREQ(RangeCacheError::response_validation("r").what(),
               "invalid authoritative range response: r");

  const auto busy = RangeCacheError::directory_busy("/c", core::IoError::from_errno(EAGAIN));
  // Only the prefix is compared, because the rest is the I/O error's own description of EAGAIN.
  EXPECT_EQ(std::string(busy.what()).rfind("range cache directory /c is already in use: ", 0), 0u);
  EXPECT_NE(busy.source_as<core::IoError>(), nullptr);

  const auto fetch =
      RangeCacheError::fetch(as_ptr(ObjectStoreError::precondition("ns/a", "etag changed")));
  EXPECT_STREQ(fetch.what(),
               "authoritative range fetch failed: precondition failed for ns/a: etag changed");

  // Three layers are nested here, and each puts its own prefix before the text of the one inside:
  // the hybrid cache error, then "fetch failed", then the validation message.
  const auto hybrid = RangeCacheError::hybrid_cache(
      as_ptr(HybridCacheError::external(as_ptr(RangeCacheError::response_validation("short")))));
  EXPECT_STREQ(hybrid.what(),
               "HybridCache range cache error: fetch failed: invalid authoritative range "
               "response: short");
}

TEST(RangeCacheError, ClassificationAndConversion) {
  struct Case {
    const char* name;
    RangeCacheError error;
    bool corruption;
    bool cache_fault;  // the reader goes on without the cache
  };
  const auto store_error = ObjectStoreError::not_found("ns/a", "gone");
  // The two flags vary independently, and all four combinations occur: a length mismatch sets
  // both, a configuration error neither. The hybrid rows differ only in what the component wraps,
  // which shows that the inner error decides.
  const Case cases[] = {
      {"configuration", RangeCacheError::configuration("x"), false, false},
      {"invalid key", RangeCacheError::invalid_key("x"), true, false},
      {"length", RangeCacheError::value_length_mismatch("p", 0, 1, 1, 0), true, true},
      {"busy", RangeCacheError::directory_busy("/d", core::IoError::other("x")), false, true},
      {"io", RangeCacheError::io(core::IoError::other("x")), false, true},
      {"validation", RangeCacheError::response_validation("x"), true, false},
      {"fetch of store error", RangeCacheError::fetch(as_ptr(store_error)), false, false},
      {"fetch of validation",
       RangeCacheError::fetch(as_ptr(RangeCacheError::response_validation("x"))), true, false},
      {"fetch of configuration",
       RangeCacheError::fetch(as_ptr(RangeCacheError::configuration("x"))), false, false},
      {"fetch of something else", RangeCacheError::fetch(as_ptr(std::runtime_error("x"))), true,
       false},
      {"hybrid external corruption",
       RangeCacheError::hybrid_cache(
           as_ptr(HybridCacheError::external(as_ptr(RangeCacheError::response_validation("x"))))),
       true, false},
      {"hybrid external store failure",
       RangeCacheError::hybrid_cache(as_ptr(HybridCacheError::external(as_ptr(store_error)))),
       false, false},
      {"hybrid io",
       RangeCacheError::hybrid_cache(as_ptr(HybridCacheError::io(core::IoError::other("disk")))),
       false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.is_corruption(), c.corruption) << c.name;
    EXPECT_EQ(c.error.is_cache_fault(), c.cache_fault) << c.name;
    const StorageError converted = c.error.into_storage_error("mem://ns/a.sst");
    if (c.corruption) {
      EXPECT_EQ(converted.kind(), StorageError::Kind::Corrupted) << c.name;
      EXPECT_EQ(converted.artefact_path(), "mem://ns/a.sst");
      // The full text with its prefix must survive, since the corrupted form is not checked for a
      // source.
      EXPECT_EQ(converted.detail(), c.error.what());
    } else {
      // A fatal assertion, because the lookups below make sense only for an object store error.
      ASSERT_EQ(converted.kind(), StorageError::Kind::ObjectStore) << c.name;
      const auto* store = converted.cause_as<ObjectStoreError>();
      ASSERT_NE(store, nullptr);
      EXPECT_EQ(store->store(), "pinned-object-range");
      // The cast succeeds only if the original type was preserved inside the generic store error;
      // a source reduced to text would give null here.
      const auto* inner = dynamic_cast<const RangeCacheError*>(store->source().get());
      ASSERT_NE(inner, nullptr) << c.name;
      EXPECT_EQ(inner->kind(), c.error.kind());
    }
  }
}

}  // namespace
}  // namespace zelkra::storage
