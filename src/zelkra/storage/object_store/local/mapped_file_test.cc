#include "zelkra/storage/object_store/local/mapped_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <random>

#include "zelkra/storage/object_store/local/local_file_object_store.h"
#include "zelkra/storage/testing/test_temp_dir.h"

namespace zelkra::storage {
namespace {

const ObjectPath kMappedKey = ObjectPath::from_text("ns/sst/mapped.bin");

std::string mapped_test_bytes(size_t size) {
  std::mt19937 rng(11);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

GetOptions immutable_read() {
  GetOptions options;
  options.immutable = true;
  return options;
}

std::string view_text(const MappedRange& r, uint64_t size) { return std::string(r.data, size); }

// Ranges of one kept descriptor share its one mapping, and a view holds it past the removal of
// the object and the store itself.
TEST(MappedFile, ViewsShareOneMappingAndOutliveTheObjectAndTheStore) {
  TestTempDir dir;
  const std::string object = mapped_test_bytes(100000);
  std::optional<MappedRange> head, tail;
  {
    auto store = LocalFileObjectStore::open(dir.path());
    store->put(kMappedKey, object);
    head = store->get_mapped(kMappedKey, {0, 20000}, immutable_read());
    tail = store->get_mapped(kMappedKey, {80000, 100000}, immutable_read());
    ASSERT_TRUE(head && tail);
    EXPECT_EQ(head->owner, tail->owner);
    EXPECT_EQ(head->meta.size, object.size());
    EXPECT_EQ(head->meta.etag, store->head(kMappedKey).etag);
    store->remove(kMappedKey);
  }
  EXPECT_EQ(view_text(*head, 20000), object.substr(0, 20000));
  EXPECT_EQ(view_text(*tail, 20000), object.substr(80000));
  const uint64_t live = local::live_mapped_files();
  head.reset();
  EXPECT_EQ(local::live_mapped_files(), live);
  tail.reset();
  EXPECT_EQ(local::live_mapped_files(), live - 1);
}

// Every read a mapping cannot serve as get would is left to get; a file removed behind the store
// is still whole in the descriptor the store keeps, as get reads it.
TEST(MappedFile, ReadsAMappingCannotServeAreDeclined) {
  struct Case {
    const char* name;
    size_t object_size;
    ByteRange range;
    std::function<void(GetOptions&)> options;
    std::function<void(const std::filesystem::path&)> after_open;
    bool served = false;
  };
  const auto nothing = [](auto&) {};
  const Case cases[] = {
      {"not immutable", 50000, {0, 20000}, [](GetOptions& o) { o.immutable = false; }, nothing},
      {"a version", 50000, {0, 20000}, [](GetOptions& o) { o.version = "1"; }, nothing},
      {"other etag", 50000, {0, 20000}, [](GetOptions& o) { o.if_match = "x"; }, nothing},
      {"past the end", 50000, {40000, 50001}, nothing, nothing},
      {"empty range", 50000, {10, 10}, nothing, nothing},
      {"empty file", 0, {0, 0}, nothing, nothing},
      {"cut short",
       50000,
       {0, 20000},
       nothing,
       [](const std::filesystem::path& f) { ASSERT_EQ(::truncate(f.c_str(), 49999), 0); }},
      {"removed behind the store",
       50000,
       {0, 20000},
       nothing,
       [](const std::filesystem::path& f) { std::filesystem::remove(f); },
       true},
  };
  for (const Case& c : cases) {
    TestTempDir dir;
    auto store = LocalFileObjectStore::open(dir.path());
    store->put(kMappedKey, mapped_test_bytes(c.object_size));
    (void)store->get(kMappedKey, immutable_read());  // keeps the descriptor
    c.after_open(dir.path() / "ns" / "sst" / "mapped.bin");
    GetOptions options = immutable_read();
    c.options(options);
    EXPECT_EQ(store->get_mapped(kMappedKey, c.range, options).has_value(), c.served) << c.name;
  }
  TestTempDir dir;
  auto store = LocalFileObjectStore::open(dir.path());
  EXPECT_FALSE(store->get_mapped(kMappedKey, {0, 20000}, immutable_read())) << "missing";
}

// A file cut short under a view: the pages past its new end read as zeros, the process lives.
TEST(MappedFile, AFileCutUnderAViewReadsZerosPastItsNewEnd) {
  TestTempDir dir;
  const std::string object = mapped_test_bytes(3 * 65536);
  auto store = LocalFileObjectStore::open(dir.path());
  store->put(kMappedKey, object);
  const std::optional<MappedRange> view =
      store->get_mapped(kMappedKey, {0, object.size()}, immutable_read());
  ASSERT_TRUE(view);
  ASSERT_EQ(view_text(*view, object.size()), object);
  ASSERT_EQ(::truncate((dir.path() / "ns" / "sst" / "mapped.bin").c_str(), 65536), 0);
  const std::string after = view_text(*view, object.size());
  EXPECT_EQ(after.substr(0, 65536), object.substr(0, 65536));
  EXPECT_EQ(after.substr(65536), std::string(2 * 65536, '\0'));
  // A later read finds the file shorter and is left to get.
  EXPECT_FALSE(store->get_mapped(kMappedKey, {0, 20000}, immutable_read()));
}

}  // namespace
}  // namespace zelkra::storage
