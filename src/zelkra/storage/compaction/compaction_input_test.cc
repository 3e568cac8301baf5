/*
 * Runs the fetch of a compaction input against an in-memory object store, with spooling pointed at
 * a temporary directory. One test reads the bytes back before and after their pages are dropped.
 * The other alters the descriptor or the GET result and expects the exact error text. Both check
 * afterwards that the directory holds no entry.
 */
#include "zelkra/storage/compaction/compaction_input.h"

#include <arrow/buffer.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/testing/counting_object_store.h"
#include "zelkra/storage/testing/test_expect_error.h"
#include "zelkra/storage/testing/test_store_fixtures.h"
#include "zelkra/storage/testing/test_temp_dir.h"

namespace zelkra::storage::compaction {
namespace {

using core::StorageError;

struct InputStore {
  std::shared_ptr<CountingObjectStore> store =
      std::make_shared<CountingObjectStore>(std::make_shared<InMemoryObjectStore>());
  // Members initialise in declaration order, so `store` has to stay above the handle built from
  // it.
  StoreHandle handle = MakeHandle(store, "ns");

  catalog::SstDescriptor put(const std::string& body) {
    catalog::SstDescriptor d;
    d.path = "sst/level0/a-nodes.parquet";
    d.size_bytes = body.size();
    store->put(handle.paths.join({"sst", "level0", "a-nodes.parquet"}), body);
    return d;
  }
};

// A default-constructed directory_iterator is the end iterator, so equality means that there is no
// first entry.
bool empty_directory(const std::filesystem::path& dir) {
  return std::filesystem::directory_iterator(dir) == std::filesystem::directory_iterator();
}

TEST(CompactionInput, MapsTheWholeObjectAndLeavesNoFile) {
  TestTempDir dir;
  InputStore s;
  const std::string body(300000, 'x');
  const catalog::SstDescriptor d = s.put(body);
  for (const std::string& spool_dir : {dir.path().string(), std::string()}) {
    Bytes bytes =
        fetch_compaction_input(s.handle, d, core::env_from_map({{"ZELKRA_SPOOL_DIR", spool_dir}}));
    EXPECT_EQ(bytes->ToString(), body);
    release_input_pages(bytes);  // the contents stay, read again from the file
    EXPECT_EQ(bytes->ToString(), body);
    // Drops the last reference, so the unmapping has happened before the directory is inspected.
    bytes.reset();
    EXPECT_TRUE(empty_directory(dir.path()));
  }
}

TEST(CompactionInput, RefusesWhatTheDescriptorDoesNotName) {
  TestTempDir dir;
  struct Case {
    const char* name;
    std::string body;
    // Added to the descriptor's size alone: the stored object keeps its 4 bytes while the
    // descriptor claims 5.
    int64_t size_change;
    std::function<void(GetResult&)> damage;
    std::string message;
  };
  const Case cases[] = {
      {"descriptor one byte larger", "abcd", 1, nullptr,
       "corrupted artefact at sst/level0/a-nodes.parquet: SST object size 4 disagrees with "
       "manifest size 5"},
      {"empty object", "", 0, nullptr,
       "corrupted artefact at sst/level0/a-nodes.parquet: SST body is empty"},
      {"range from byte 1", "abcd", 0,
       [](GetResult& r) {
         r.range.start = 1;
         r.bytes.erase(0, 1);
       },
       "invariant violation: full compaction GET unexpectedly returned a partial range"},
      {"inverted range", "abcd", 0,
       [](GetResult& r) {
         // End 1 lies before start 3. This range would fail the partial-range check too, so the
         // message also proves that the inverted check runs first.
         r.range = {3, 1};
       },
       "invariant violation: compaction GET returned an inverted range"},
  };
  for (const Case& c : cases) {
    InputStore s;
    catalog::SstDescriptor d = s.put(c.body);
    d.size_bytes = static_cast<uint64_t>(static_cast<int64_t>(d.size_bytes) + c.size_change);
    s.store->damage = c.damage;
    EXPECT_THROW_MESSAGE(
        fetch_compaction_input(s.handle, d, core::env_from_map({{"ZELKRA_SPOOL_DIR", dir.path()}})),
        StorageError, c.message)
        << c.name;
    // Each case is refused before the spool file is created.
    EXPECT_TRUE(empty_directory(dir.path())) << c.name;
  }
}

}  // namespace
}  // namespace zelkra::storage::compaction
