#include "zelkra/storage/object_store/local/local_unnamed_body.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "zelkra/storage/object_store/local/local_file_object_store.h"
#include "zelkra/storage/testing/test_temp_dir.h"

namespace zelkra::storage {
namespace {

namespace fs = std::filesystem;

ObjectPath unnamed_key(std::string_view text) { return ObjectPath::from_text(text); }

std::vector<std::shared_ptr<PreparedBody>> prepare(ObjectStore& store,
                                                   std::vector<std::string_view> payloads) {
  return store.prepare_bodies(payloads);
}

uint64_t inode_of(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

size_t files_below(const fs::path& dir) {
  size_t n = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) n += entry.is_regular_file();
  return n;
}

TEST(LocalUnnamedBody, PreparedBodiesAreInvisibleUntilTheirCreateNamesThem) {
  TestTempDir tmp;
  const auto store = LocalFileObjectStore::open(tmp.path() / "root");
  const auto bodies = prepare(*store, {"segment", "body", ""});
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_TRUE(store->list().empty());
  EXPECT_EQ(files_below(tmp.path() / "root/.zelkra/tmp"), 0u);

  const char* keys[] = {"ns/wal/1.wal", "ns/manifest/v1.json", "ns/manifest/pointer/p1.json"};
  const std::string_view payloads[] = {"segment", "body", ""};
  for (size_t i = 0; i < 3; ++i) {
    const PutResult put =
        store->put(unnamed_key(keys[i]), payloads[i], {PutMode::create(), bodies[i]});
    const GetResult got = store->get(unnamed_key(keys[i]));
    EXPECT_EQ(got.bytes, payloads[i]) << keys[i];
    EXPECT_EQ(put.etag, got.meta.etag) << keys[i];
  }
  EXPECT_EQ(store->list().size(), 3u);
  EXPECT_EQ(files_below(tmp.path() / "root/.zelkra/tmp"), 0u);
}

// A prepared body serves only a create-only put of its own bytes into its own store, once;
// every other put writes the payload it is given.
TEST(LocalUnnamedBody, APutThatTheBodyDoesNotServeStoresItsOwnPayload) {
  TestTempDir tmp;
  const auto store = LocalFileObjectStore::open(tmp.path() / "root");
  const auto other_store = LocalFileObjectStore::open(tmp.path() / "other");
  struct Case {
    const char* name;
    std::function<std::shared_ptr<PreparedBody>()> body;
    PutMode mode;
  };
  const Case cases[] = {
      {"other bytes of the same size", [&] { return prepare(*store, {"XXXXXXX"})[0]; },
       PutMode::create()},
      {"another store's body", [&] { return prepare(*other_store, {"payload"})[0]; },
       PutMode::create()},
      {"an overwrite", [&] { return prepare(*store, {"payload"})[0]; }, PutMode::overwrite()},
      {"a body placed already",
       [&] {
         auto body = prepare(*store, {"payload"})[0];
         store->put(unnamed_key("ns/first"), "payload", {PutMode::create(), body});
         return body;
       },
       PutMode::create()},
  };
  int n = 0;
  for (const Case& c : cases) {
    const ObjectPath k = unnamed_key("ns/case" + std::to_string(n++));
    store->put(k, "payload", {c.mode, c.body()});
    EXPECT_EQ(store->get(k).bytes, "payload") << c.name;
  }
  // The placed body and the object written in its stead are two files.
  EXPECT_NE(inode_of(tmp.path() / "root/ns/first"), inode_of(tmp.path() / "root/ns/case3"));
  EXPECT_TRUE(other_store->list().empty());
}

TEST(LocalUnnamedBody, ACreateThatMeetsAnObjectLeavesBothAsTheyWere) {
  TestTempDir tmp;
  const auto store = LocalFileObjectStore::open(tmp.path() / "root");
  store->put(unnamed_key("ns/taken"), "theirs");
  const auto body = prepare(*store, {"ours"})[0];
  EXPECT_THROW(store->put(unnamed_key("ns/taken"), "ours", {PutMode::create(), body}),
               ObjectStoreError);
  EXPECT_EQ(store->get(unnamed_key("ns/taken")).bytes, "theirs");
  // Still unplaced: it serves the retry under another key.
  store->put(unnamed_key("ns/retry"), "ours", {PutMode::create(), body});
  EXPECT_EQ(store->get(unnamed_key("ns/retry")).bytes, "ours");
}

TEST(LocalUnnamedBody, APutWithoutDurabilityStillReplacesTheObject) {
  TestTempDir tmp;
  auto store = LocalFileObjectStore::open(tmp.path() / "root");
  const PutResult first = store->put(unnamed_key("ns/manifest/current.json"), "1");
  const PutResult second = store->put(unnamed_key("ns/manifest/current.json"), "2",
                                      {PutMode::overwrite(), nullptr, false});
  EXPECT_EQ(store->get(unnamed_key("ns/manifest/current.json")).bytes, "2");
  EXPECT_NE(first.etag, second.etag);
  // The replaced object is the store's spare until the store goes.
  EXPECT_LE(files_below(tmp.path() / "root/.zelkra/tmp"), 1u);
  store.reset();
  EXPECT_EQ(files_below(tmp.path() / "root/.zelkra/tmp"), 0u);
}

// A deferred placement names the object at once and flushes the key's directory only in
// flush_name, once; a body placed without a deferral has nothing left to flush.
TEST(LocalUnnamedBody, ADeferredPlacementFlushesItsDirectoryInFlushName) {
  TestTempDir tmp;
  const auto store = LocalFileObjectStore::open(tmp.path() / "root");
  const auto bodies = prepare(*store, {"segment", "body"});
  ASSERT_EQ(bodies.size(), 2u);
  bodies[0]->defer_name_flush();
  store->put(unnamed_key("ns/wal/1.wal"), "segment", {PutMode::create(), bodies[0]});
  store->put(unnamed_key("ns/manifest/v1.json"), "body", {PutMode::create(), bodies[1]});
  EXPECT_EQ(store->get(unnamed_key("ns/wal/1.wal")).bytes, "segment");
  bodies[1]->flush_name();

  // The flush goes to the directory the object was linked into: gone, the flush fails.
  fs::rename(tmp.path() / "root/ns/wal", tmp.path() / "root/ns/wal.moved");
  EXPECT_THROW(bodies[0]->flush_name(), ObjectStoreError);
  fs::rename(tmp.path() / "root/ns/wal.moved", tmp.path() / "root/ns/wal");
  bodies[0]->flush_name();
  fs::remove_all(tmp.path() / "root/ns/wal");
  bodies[0]->flush_name();  // flushed already: nothing to do
}

}  // namespace
}  // namespace zelkra::storage
