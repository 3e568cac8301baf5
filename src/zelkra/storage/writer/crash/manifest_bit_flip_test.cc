// Every single-bit flip of the newest manifest body and of its pointer, in a small namespace:
// the open either reads back exactly what was committed or fails with a storage error, and a
// failed open writes nothing. Before pointers carried the body's digest, a flipped key or
// label name opened as other data ("wal_segments" read as an unknown key: an empty graph).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/testing/test_node_ids.h"
#include "zelkra/storage/testing/test_store_fixtures.h"
#include "zelkra/storage/testing/writer_session_test_peer.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::storage {
namespace {

using core::StorageError;
using Objects = std::vector<std::pair<ObjectPath, std::string>>;

core::NodeWriteRecord Props(int64_t v) {
  return core::NodeWriteRecord{{{"v", core::Value::i64(v)}}, 0, {}};
}

// What an open establishes, without what its claim changes (version, epoch, writer, time).
struct OpenedState {
  catalog::Manifest manifest;
  std::vector<std::tuple<MemKey, std::optional<std::string>, uint64_t>> memtable;
  bool operator==(const OpenedState&) const = default;
};

OpenedState StateOf(WriterSession& session) {
  OpenedState state{session.manifest().manifest, {}};
  state.manifest.version = 0;
  state.manifest.epoch = 0;
  state.manifest.writer_id = {};
  state.manifest.created_at = {};
  for (const auto& [key, entry] : test_peer(session).memtable()) {
    std::optional<std::string> payload;
    if (entry.payload) payload = *entry.payload;
    state.memtable.emplace_back(key, std::move(payload), entry.lsn);
  }
  return state;
}

Objects Contents(ObjectStore& store) {
  Objects objects;
  for (const ObjectMeta& meta : store.list()) {
    objects.emplace_back(meta.location, store.get(meta.location).bytes);
  }
  return objects;
}

std::shared_ptr<InMemoryObjectStore> StoreWith(const Objects& objects) {
  auto store = std::make_shared<InMemoryObjectStore>();
  for (const auto& [key, bytes] : objects) store->put(key, bytes);
  return store;
}

// Labels A and B (one node under both), an edge, a tombstone: three commits, so the newest
// body lists three WAL segments and a two-name label dictionary.
Objects SmallNamespace() {
  auto memory = std::make_shared<InMemoryObjectStore>();
  auto session = WriterSession::open(MakeHandle(memory));
  session->upsert_node("A", test_node_id(1), Props(1));
  session->upsert_node("A", test_node_id(2), Props(2));
  EXPECT_TRUE(session->commit_batch());
  const std::vector<std::string> both{"B", "A"};
  session->upsert_node_with_labels(both, test_node_id(3), Props(3));
  session->upsert_edge("KNOWS", test_node_id(1), test_node_id(3), core::EdgeWriteRecord{});
  EXPECT_TRUE(session->commit_batch());
  session->tombstone_node(test_node_id(2));
  session->upsert_node("B", test_node_id(4), Props(4));
  EXPECT_TRUE(session->commit_batch());
  EXPECT_EQ(session->manifest().manifest.version, 3u);
  return Contents(*memory);
}

TEST(ManifestBitFlips, EveryFlipReadsBackExactlyOrFailsTheOpen) {
  const Objects pristine = SmallNamespace();
  const NamespacePaths paths = MakeHandle(nullptr).paths;
  const OpenedState committed = StateOf(*WriterSession::open(MakeHandle(StoreWith(pristine))));
  ASSERT_EQ(committed.manifest.label_dict.names(), (std::vector<std::string>{"A", "B"}));
  ASSERT_EQ(committed.manifest.wal_segments.size(), 3u);

  int wrong_opens = 0;
  for (const ObjectPath& target : {paths.manifest_path(3), paths.manifest_pointer_path(3)}) {
    size_t index = 0;
    while (pristine[index].first != target) ++index;
    const std::string& original = pristine[index].second;
    int failed = 0;
    for (size_t byte = 0; byte < original.size(); ++byte) {
      for (int bit = 0; bit < 8; ++bit) {
        Objects damaged = pristine;
        damaged[index].second[byte] = static_cast<char>(original[byte] ^ (1 << bit));
        const auto store = StoreWith(damaged);
        const std::string trace = target.text() + " byte " + std::to_string(byte) + " bit " +
                                  std::to_string(bit) + ": " + damaged[index].second;
        try {
          const auto session = WriterSession::open(MakeHandle(store));
          if (StateOf(*session) != committed && ++wrong_opens <= 10) {
            ADD_FAILURE() << "opened with other data after " << trace;
          }
        } catch (const StorageError&) {
          ++failed;
          if (Contents(*store) != damaged) ADD_FAILURE() << "a failed open wrote after " << trace;
        }
      }
    }
    // A flip of the body always fails the open: the digest check comes before parsing.
    if (target == paths.manifest_path(3)) {
      EXPECT_EQ(failed, static_cast<int>(original.size() * 8));
    }
  }
  EXPECT_EQ(wrong_opens, 0);
}

}  // namespace
}  // namespace zelkra::storage
