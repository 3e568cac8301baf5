// Bloom side-cars a pass stores are read back first: a body that is no side-car is refused with
// the reason, before anything is uploaded. CPU tasks of a pass report a step's own error as it
// is and any other failure as a fault of the pass.
#include "zelkra/storage/compaction/compaction_bloom.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/object_store/hex_name.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/search/compaction/compaction_cpu_task.h"
#include "zelkra/storage/testing/test_expect_error.h"
#include "zelkra/storage/testing/test_store_fixtures.h"

namespace zelkra::storage::compaction {
namespace {

using core::StorageError;

// Encodes a filter sized for 100 keys but holding one. The refused cases below are cut or altered
// copies of this body, except the empty one, so each fails for one known reason.
std::string valid_body() {
  sst::nodes::BloomFilter filter(100, sst::nodes::kBloomBitsPerKey);
  filter.insert(core::NodeId{});
  return filter.encode();
}

TEST(CompactionBloom, ReadBackRefusesBodiesThatAreNoSidecar) {
  const std::string good = valid_body();
  const std::string at = "corrupted artefact at sst/level1/x.bloom: ";
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;  // empty: accepted
  };
  // Each altered copy changes a single byte and leaves the checks that run before its own
  // satisfied; otherwise an earlier message would hide the expected one.
  std::string wrong_magic = good;
  wrong_magic[0] = 'W';
  std::string wrong_major = good;
  wrong_major[8] = 2;
  std::string more_blocks = good;
  // Raises the lowest byte of the block count by one while the body keeps its length, so the
  // header announces 32 bytes more than there are.
  more_blocks[16] = static_cast<char>(more_blocks[16] + 1);
  const Case cases[] = {
      {"the encoder's bytes", good, ""},
      {"empty", "", at + "bloom body too small (0 bytes)"},
      {"header and trailer only, one byte short", good.substr(0, 35),
       at + "bloom body too small (35 bytes)"},
      {"magic", wrong_magic, at + "bloom magic mismatch"},
      {"format", wrong_major, at + "unsupported bloom format_major=2"},
      {"truncated block", good.substr(0, good.size() - 1),
       at + "bloom size mismatch: header says " + std::to_string(good.size()) + " bytes, got " +
           std::to_string(good.size() - 1)},
      {"block count", more_blocks,
       at + "bloom size mismatch: header says " + std::to_string(good.size() + 32) +
           " bytes, got " + std::to_string(good.size())},
  };
  for (const Case& c : cases) {
    // An empty `error` marks the accepted case; the others must match the whole message, path
    // included.
    if (c.error.empty()) {
      EXPECT_NO_THROW(check_compaction_bloom("sst/level1/x.bloom", c.bytes)) << c.name;
    } else {
      EXPECT_THROW_MESSAGE(check_compaction_bloom("sst/level1/x.bloom", c.bytes), StorageError,
                           c.error)
          << c.name;
    }
  }
}

TEST(CompactionBloom, SidecarIsStoredUnderTheTablesName) {
  const StoreHandle store = MakeHandle(std::make_shared<InMemoryObjectStore>(), "ns");
  const core::Uuid id = core::Uuid::new_v7();
  // Without a filter there is no side-car, and the caller gets an empty optional rather than a
  // descriptor.
  EXPECT_FALSE(write_compaction_bloom_sidecar(store, id, "nodes", "A", 2, std::nullopt));
  sst::nodes::BloomFilter filter(10, sst::nodes::kBloomBitsPerKey);
  filter.insert(core::NodeId{});
  const std::optional<catalog::BloomDescriptor> d =
      write_compaction_bloom_sidecar(store, id, "edges-inv", "KNOWS", 2, filter);
  ASSERT_TRUE(d);
  const std::string name = sst_id_hex(id) + "-edges-inv-KNOWS.bloom";
  EXPECT_EQ(d->path, "sst/level2/" + name);
  // Encodes the filter a second time for the comparison, so this also relies on equal filters
  // giving equal bytes.
  EXPECT_EQ(store.store->get(store.paths.sst_path(2, name)).bytes, filter.encode());
  // Counts the one inserted key, not the 10 keys the filter was sized for.
  EXPECT_EQ(d->key_count, 1u);
}

// Covers the ways a task can end: a returned value, a StorageError, another standard exception and
// a thrown value that is no exception object.
TEST(CompactionCpuTask, FailuresOfTheTask) {
  EXPECT_EQ(run_compaction_cpu_task([] { return 42; }), 42);
  // A step's own error passes unchanged.
  EXPECT_THROW_MESSAGE(
      run_compaction_cpu_task([]() -> int { throw StorageError::invariant("merge refused"); }),
      StorageError, "invariant violation: merge refused");
  // A standard exception is turned into an invariant StorageError that keeps its what() text after
  // the fixed prefix.
  EXPECT_THROW_MESSAGE(
      run_compaction_cpu_task([]() -> int { throw std::length_error("vector too long"); }),
      StorageError, "invariant violation: compaction CPU task panicked: vector too long");
  // An int carries no what() text, so the message falls back to a fixed phrase.
  EXPECT_THROW_MESSAGE(run_compaction_cpu_task([]() -> int { throw 7; }), StorageError,
                       "invariant violation: compaction CPU task panicked: unknown failure");
}

}  // namespace
}  // namespace zelkra::storage::compaction
