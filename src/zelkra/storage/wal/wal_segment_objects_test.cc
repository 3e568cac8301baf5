/*
 * Checks listing, create-only writes and read-back of WAL segments, with every test run on an
 * in-memory store and on a local file store. The fixture makes a new handle for namespace "ns"
 * under "root", so segments land below root/ns/wal/. Tests write through put_segment(), or through
 * PutRaw() for names and bytes that it would not produce.
 */
#include "zelkra/storage/wal/wal_segment_objects.h"

#include <gtest/gtest.h>

#include <vector>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/object_store/store_call.h"
#include "zelkra/storage/testing/faulty_object_store.h"
#include "zelkra/storage/testing/test_expect_error.h"
#include "zelkra/storage/testing/test_store_fixtures.h"

namespace zelkra::storage {
namespace {

using core::StorageError;

class WalSegmentObjects : public testing::TestWithParam<TestStoreKind> {
 protected:
  void SetUp() override { handle_ = MakeHandle(GetParam().make(), "ns", "root"); }
  // `key` is the full path within the store, so callers spell out root/ns/wal/ themselves.
  void PutRaw(std::string_view key, std::string_view bytes = "x") {
    handle_.store->put(ObjectPath::from_text(key), bytes);
  }
  std::vector<uint64_t> ListedSeqs() {
    std::vector<uint64_t> seqs;
    for (const WalListEntry& e : wal::list_segments(handle_)) seqs.push_back(e.seq);
    return seqs;
  }
  StoreHandle handle_;
};

TEST_P(WalSegmentObjects, PutThenReadBack) {
  const std::vector<WalRecord> records{{1, "one"}, {2, "two"}};
  const ObjectPath path = wal::put_segment(handle_, 26, records);
  // 26 is 0x1a, padded to 16 digits.
  EXPECT_EQ(path.text(), "root/ns/wal/000000000000001a.wal");
  const WalSegment segment = wal::read_segment(handle_, 26);
  EXPECT_EQ(segment.seq, 26u);
  ASSERT_EQ(segment.records.size(), 2u);
  EXPECT_EQ(segment.records[1].payload, "two");
  const std::vector<WalListEntry> listed = wal::list_segments(handle_);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].path, "root/ns/wal/000000000000001a.wal");
  // 20 bytes of header and 8 of footer make 28; each record adds a 16-byte frame and 3 bytes of
  // payload, 66 in all.
  EXPECT_EQ(listed[0].size, 28u + 16 + 3 + 16 + 3);
}

TEST_P(WalSegmentObjects, CreateOnlyPutLeavesTheWinnerInPlace) {
  const std::vector<WalRecord> mine{{1, "mine"}};
  const std::vector<WalRecord> theirs{{1, "theirs"}};
  wal::put_segment(handle_, 3, theirs);
  // The payloads must differ: with equal bytes the second put would count as a retry of the first
  // and succeed.
  EXPECT_THROW_MESSAGE(wal::put_segment(handle_, 3, mine), StorageError,
                       "precondition failed: WAL segment 3 already exists; another writer raced "
                       "ahead");
  EXPECT_EQ(wal::read_segment(handle_, 3).records[0].payload, "theirs");
}

TEST_P(WalSegmentObjects, ReadFailuresKeepTheirKind) {
  try {
    wal::read_segment(handle_, 9);
    FAIL() << "missing segment read";
  } catch (const StorageError& e) {
    EXPECT_TRUE(is_not_found(e)) << e.what();
  }
  // 33 bytes, more than the 28 of an empty segment, so the length check passes and the footer
  // magic is the first to fail.
  PutRaw("root/ns/wal/0000000000000009.wal", "not a segment at all, long enough");
  EXPECT_THROW_MESSAGE(wal::read_segment(handle_, 9), StorageError,
                       "corrupted artefact at wal#9: footer magic mismatch");
}

TEST_P(WalSegmentObjects, ListsByNumberWhateverTheNameForm) {
  EXPECT_TRUE(wal::list_segments(handle_).empty());
  for (const char* name :
       {"0000000000000010.wal", "000000000000000f.wal", "notes.txt", "0000000000000001.wal.tmp",
        "+1.wal", "00000000000000001.wal", "1F.wal", "sub/0000000000000002.wal", "a.wal"}) {
    PutRaw(std::string("root/ns/wal/") + name);
  }
  PutRaw("root/ns/walnut/0000000000000005.wal");  // beside the prefix, not below it
  // +1 and the 17-digit name both give 1, a gives 10, f 15, 10 gives 16 and 1F 31; the 2 comes
  // from the subdirectory.
  EXPECT_EQ(ListedSeqs(), (std::vector<uint64_t>{1, 1, 2, 10, 15, 16, 31}));
}

TEST_P(WalSegmentObjects, ABadNumberEndsTheWholeListing) {
  // In turn: no hex digits, an empty stem, a minus sign, a sign without digits, and 2^64, one more
  // than a u64 holds.
  for (const char* name : {"zz.wal", ".wal", "-1.wal", "+.wal", "10000000000000000.wal"}) {
    SetUp();
    PutRaw("root/ns/wal/0000000000000001.wal");
    PutRaw(std::string("root/ns/wal/") + name);
    EXPECT_THROW_MESSAGE(wal::list_segments(handle_), StorageError,
                         std::string("corrupted artefact at root/ns/wal/") + name +
                             ": WAL filename '" + name + "' is not a 16-hex-digit seq")
        << name;
  }
}

TEST_P(WalSegmentObjects, StoreFailuresAreObjectStoreErrors) {
  auto faulty = std::make_shared<FaultyObjectStore>(handle_.store);
  const StoreHandle handle = MakeHandle(faulty, "ns", "root");
  faulty->fail(FaultyObjectStore::Match::op(FaultyObjectStore::Op::List), 1);
  EXPECT_THROW_MESSAGE(wal::list_segments(handle), StorageError,
                       "object store error: faulty store error: injected fault at request 1");
  // Nothing is stored under this number, so the failure must not be reported as a lost race.
  faulty->fail(FaultyObjectStore::Match::op(FaultyObjectStore::Op::Put), 1);
  const std::vector<WalRecord> records{{1, "x"}};
  try {
    wal::put_segment(handle, 1, records);
    FAIL() << "put succeeded";
  } catch (const StorageError& e) {
    EXPECT_EQ(e.kind(), StorageError::Kind::ObjectStore);
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, WalSegmentObjects,
                         testing::Values(InMemoryStoreKind(), LocalFileStoreKind()), StoreKindName);

}  // namespace
}  // namespace zelkra::storage
