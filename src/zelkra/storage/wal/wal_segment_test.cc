/*
 * Pins the byte layout of a WAL segment and the checks its decoder makes. Encoding is compared
 * with byte strings made outside this code, and decoding is tried on those strings, on round trips
 * and on damaged copies. Most damage is followed by Reseal(), since the footer checksum would
 * otherwise catch it before the check under test is reached. The last test needs oversized input
 * and takes it from reserved address space, not from real memory.
 */
#include "zelkra/storage/wal/wal_segment.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <functional>
#include <vector>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::storage {
namespace {

using core::StorageError;

// Two digits make one byte, so "5651" gives 0x56 0x51; an odd last digit would be dropped.
std::string Hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The lsns leave a gap and the middle payload is empty. The segment is 90 bytes: 20 of header,
// records of 21, 16 and 25, and 8 of footer.
const std::vector<WalRecord>& SampleRecords() {
  static const std::vector<WalRecord> records{{5, "alpha"}, {6, ""}, {9, "gamma-ray"}};
  return records;
}

// Produced independently (Python struct + zlib.crc32) from the layout description.
const std::string kSampleGolden = Hex(
    "5651574c0100000003000000050000000000000005000000e63b99040500000000000000616c70686100000000"
    "eed64da3060000000000000009000000d70e5126090000000000000067616d6d612d7261795651454c9ebda192");
const std::string kEmptyGolden = Hex("5651574c010000000000000000000000000000005651454c39e056c4");

// `seq` is not in the bytes; it names the segment in errors, as "wal#7" by default.
WalSegment Decode(std::string bytes, uint64_t seq = 7) {
  return wal::decode_segment(seq, std::make_shared<const std::string>(std::move(bytes)));
}

// Recomputes the footer checksum so that a damage inside the covered bytes reaches the later
// checks.
void Reseal(std::string& b) {
  // The last 8 bytes are the footer, its magic and then this checksum, which covers what comes
  // before them: 82 of the sample's 90 bytes. `b` must hold at least a footer.
  const uint32_t crc = core::crc32(std::string_view(b).substr(0, b.size() - 8));
  for (int i = 0; i < 4; ++i) b[b.size() - 4 + i] = static_cast<char>(crc >> (8 * i));
}
void PutU32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

TEST(WalSegment, EncodesTheDocumentedBytes) {
  EXPECT_EQ(wal::encode_segment(SampleRecords()), kSampleGolden);
  EXPECT_EQ(wal::encode_segment({}), kEmptyGolden);
  EXPECT_EQ(kEmptyGolden.size(), 28u);
}

TEST(WalSegment, RoundTripSharesTheBuffer) {
  auto bytes = std::make_shared<const std::string>(wal::encode_segment(SampleRecords()));
  const WalSegment segment = wal::decode_segment(12, bytes);
  EXPECT_EQ(segment.seq, 12u);
  ASSERT_EQ(segment.records.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(segment.records[i].lsn, SampleRecords()[i].lsn);
    EXPECT_EQ(segment.records[i].payload, SampleRecords()[i].payload);
    // An empty payload has no byte to locate, so only the others must point into the buffer, which
    // shows that they were not copied.
    if (!segment.records[i].payload.empty()) {
      EXPECT_GE(segment.records[i].payload.data(), bytes->data());
      EXPECT_LT(segment.records[i].payload.data(), bytes->data() + bytes->size());
    }
  }
  EXPECT_EQ(segment.last_lsn(), 9u);
  EXPECT_EQ(Decode(kEmptyGolden).records.size(), 0u);
  EXPECT_EQ(Decode(kEmptyGolden).last_lsn(), 0u);
}

TEST(WalSegment, IgnoresFieldsTheReaderDoesNotUse) {
  std::string b = kSampleGolden;
  b[4] = 0;               // version 0 reads like version 1
  b[6] = '\x7f';          // reserved
  PutU32(b, 12, 0xdead);  // first lsn
  Reseal(b);
  const WalSegment segment = Decode(b);
  ASSERT_EQ(segment.records.size(), 3u);
  EXPECT_EQ(segment.records[2].payload, "gamma-ray");
}

TEST(WalSegment, NamesTheFirstFailingCheck) {
  // Offsets in the sample: records at 20 (5 bytes of payload), 41 (empty), 57 (9 bytes);
  // footer at 82.
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    std::string detail;
  };
  const Case cases[] = {
      {"27 bytes", [](auto& b) { b.resize(27); }, "buffer too short (27 bytes)"},
      {"both magics, footer first",
       [](auto& b) {
         // Both ends are wrong and the footer is named, so its magic is checked before the
         // header's.
         b[0] = 'X';
         b[82] = 'X';
       },
       "footer magic mismatch"},
      {"footer crc before header magic", [](auto& b) { b[0] = 'X'; },
       "footer crc mismatch: declared 0x92a1bd9e, actual 0xb5cce5ae"},
      {"payload byte without reseal is a footer crc mismatch", [](auto& b) { b[73] ^= 0x20; },
       "footer crc mismatch: declared 0x92a1bd9e, actual 0x"},
      {"header magic",
       [](auto& b) {
         // Resealed, so that the header magic is reached; the row that damages b[0] without it
         // stops at the checksum.
         b[3] = 'X';
         Reseal(b);
       },
       "header magic mismatch"},
      {"version 2",
       [](auto& b) {
         b[4] = 2;
         Reseal(b);
       },
       "WAL format version 2 is newer than supported 1"},
      {"count one beyond the records",
       [](auto& b) {
         // Offset 8 is the count. Three records end at the footer, so a fourth has no frame left
         // to read.
         PutU32(b, 8, 4);
         Reseal(b);
       },
       "truncated record at index 3"},
      {"framing fits, payload does not",
       [](auto& b) {
         // Record 2 starts with its length. Its payload begins at 73 and the footer at 82, so 9
         // bytes are there and 30 - 9 = 21 are missing.
         PutU32(b, 57, 30);
         Reseal(b);
       },
       "payload short by 21 bytes at record 2"},
      {"record crc with footer resealed",
       [](auto& b) {
         // The first payload byte of record 2. With the footer resealed, the record's own checksum
         // is what finds it.
         b[73] ^= 0xff;
         Reseal(b);
       },
       "record 2 crc mismatch: declared 0x26510ed7, actual 0x6f1e029c"},
      {"count 0 followed by records",
       [](auto& b) {
         // With no record read, everything from 20 to the footer at 82 is left over: 62 bytes.
         PutU32(b, 8, 0);
         Reseal(b);
       },
       "62 trailing bytes after records"},
      {"count short by one",
       [](auto& b) {
         PutU32(b, 8, 2);
         Reseal(b);
       },
       "25 trailing bytes after records"},
  };
  for (const Case& c : cases) {
    std::string bytes = kSampleGolden;
    c.damage(bytes);
    try {
      Decode(bytes, 7);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const StorageError& e) {
      ASSERT_EQ(e.kind(), StorageError::Kind::Corrupted) << c.name;
      EXPECT_EQ(e.artefact_path(), "wal#7") << c.name;
      // One row checks only the stable prefix: its actual checksum depends on the damage.
      if (c.detail.ends_with("0x")) {
        EXPECT_TRUE(e.detail().starts_with(c.detail)) << c.name << ": " << e.detail();
      } else {
        EXPECT_EQ(e.detail(), c.detail) << c.name;
      }
    }
  }
  EXPECT_THROW_MESSAGE(Decode(kSampleGolden.substr(0, 27), 7), StorageError,
                       "corrupted artefact at wal#7: buffer too short (27 bytes)");
}

TEST(WalSegment, ZeroLengthPayloadCoversTheLsnOnly) {
  const std::vector<WalRecord> records{{42, ""}};
  const WalSegment segment = Decode(wal::encode_segment(records));
  ASSERT_EQ(segment.records.size(), 1u);
  EXPECT_EQ(segment.records[0].lsn, 42u);
  EXPECT_TRUE(segment.records[0].payload.empty());
}

// Reserves address space only; pages are never touched because the limits are checked before
// any byte is read or allocated.
struct Reservation {
  explicit Reservation(size_t bytes) : size(bytes) {
    void* p = mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // MAP_FAILED is not null, so it is turned into null here, for the tests to skip on and the
    // destructor to pass over.
    base = p == MAP_FAILED ? nullptr : p;
  }
  ~Reservation() {
    if (base) munmap(base, size);
  }
  void* base = nullptr;
  size_t size;
};

TEST(WalSegment, RefusesWhatTheLengthFieldsCannotHold) {
  {
    // Widened before adding, so the sum is 2^32 and cannot wrap to 0.
    Reservation payload(size_t{kWalMaxPayloadBytes} + 1);
    if (!payload.base) GTEST_SKIP() << "cannot reserve 4 GiB of address space";
    const std::vector<WalRecord> records{
        {1, "a"}, {2, std::string_view(static_cast<const char*>(payload.base), payload.size)}};
    // The message counts from 0, so record 1 is the one with lsn 2.
    EXPECT_THROW_MESSAGE(wal::encode_segment(records), StorageError,
                         "invariant violation: WAL record 1 payload of 4294967296 bytes exceeds "
                         "the format's limit of 4294967295 bytes");
  }
  {
    // WalRecord is an implicit-lifetime type, so zeroed mapped memory holds valid records.
    const size_t count = size_t{kWalMaxRecords} + 1;
    Reservation records(count * sizeof(WalRecord));
    if (!records.base) GTEST_SKIP() << "cannot reserve the address space of 2^32 records";
    const std::span<const WalRecord> span(static_cast<const WalRecord*>(records.base), count);
    EXPECT_THROW_MESSAGE(wal::encode_segment(span), StorageError,
                         "invariant violation: WAL segment of 4294967296 records exceeds the "
                         "format's limit of 4294967295 records");
  }
}

}  // namespace
}  // namespace zelkra::storage
