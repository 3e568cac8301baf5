// Advisory puts of the local-file store exchange the object with the store's spare: every put
// is read back whole, no inode is made or freed per put, and what is no regular file at the key
// is refused as an ordinary put refuses it.
#include "zelkra/storage/object_store/local/local_advisory_spare.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>

#include "zelkra/storage/object_store/local/local_file_object_store.h"
#include "zelkra/storage/testing/test_temp_dir.h"

namespace zelkra::storage {
namespace {

namespace fs = std::filesystem;

const PutOptions kAdvisory{PutMode::overwrite(), nullptr, false};

uint64_t spare_test_inode(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(LocalAdvisorySpare, PutsAlternateTwoFilesAndReadBackWhole) {
  TestTempDir tmp;
  auto store = LocalFileObjectStore::open(tmp.path() / "root");
  const ObjectPath hint = ObjectPath::from_text("ns/manifest/current.json");
  const fs::path file = tmp.path() / "root/ns/manifest/current.json";
  store->put(hint, "first, durable");
  // Longer and shorter payloads in turn: a rewritten spare is cut to its new size.
  const std::string payloads[] = {
      std::string(5000, 'a'), "b", std::string(300, 'c'), "", "{\"version\":7}",
      std::string(9000, 'd'), "e"};
  std::set<uint64_t> inodes;
  std::set<std::string> etags;
  for (const std::string& payload : payloads) {
    const PutResult put = store->put(hint, payload, kAdvisory);
    const GetResult got = store->get(hint);
    EXPECT_EQ(got.bytes, payload);
    EXPECT_EQ(got.meta.etag, put.etag);
    etags.insert(put.etag.value_or(""));
    inodes.insert(spare_test_inode(file));
  }
  EXPECT_EQ(etags.size(), std::size(payloads));
  EXPECT_EQ(inodes.size(), 2u);
  EXPECT_EQ(store->list().size(), 1u);
  store.reset();
  EXPECT_TRUE(fs::is_empty(tmp.path() / "root/.zelkra/tmp"));
}

TEST(LocalAdvisorySpare, AMissingObjectIsWrittenTheOrdinaryWay) {
  TestTempDir tmp;
  auto store = LocalFileObjectStore::open(tmp.path() / "root");
  const ObjectPath hint = ObjectPath::from_text("ns/manifest/current.json");
  store->put(hint, "new", kAdvisory);
  EXPECT_EQ(store->get(hint).bytes, "new");
  store->put(hint, "exchanged", kAdvisory);
  EXPECT_EQ(store->get(hint).bytes, "exchanged");
  // Removed behind the store's back: the next put writes it again.
  store->remove(hint);
  store->put(hint, "again", kAdvisory);
  EXPECT_EQ(store->get(hint).bytes, "again");
}

TEST(LocalAdvisorySpare, ADirectoryAtTheKeyIsRefusedAndKept) {
  TestTempDir tmp;
  auto store = LocalFileObjectStore::open(tmp.path() / "root");
  const ObjectPath hint = ObjectPath::from_text("ns/current.json");
  store->put(ObjectPath::from_text("ns/other"), "x");
  store->put(ObjectPath::from_text("ns/other2"), "y", kAdvisory);  // makes the spare
  fs::create_directories(tmp.path() / "root/ns/current.json/inside");
  EXPECT_THROW(store->put(hint, "hint", kAdvisory), ObjectStoreError);
  EXPECT_TRUE(fs::is_directory(tmp.path() / "root/ns/current.json/inside"));
}

}  // namespace
}  // namespace zelkra::storage
