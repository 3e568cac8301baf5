#include "zelkra/storage/sst/edges/writer/edge_spool.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"

namespace zelkra::storage::sst::edges {
namespace {

// The checksums of `bytes` computed from the whole content at once.
SpoolChecksums checksums_of(const std::string& bytes, uint32_t page_size) {
  SpoolChecksums sums;
  for (size_t at = 0; at < bytes.size(); at += page_size) {
    sums.pages.push_back(core::xxh3_64(std::string_view(bytes).substr(at, page_size)));
  }
  sums.whole = core::xxh3_64(bytes);
  return sums;
}

std::string read_sealed(UniqueFd fd, uint64_t length) {
  std::string bytes(length, '\0');
  read_fd_exact(fd.get(), bytes.data(), bytes.size());
  return bytes;
}

// Checksums taken while writing equal those of the bytes the sealed file holds, whatever the
// sizes of the writes against the write buffer and the pages: small writes that fill the buffer,
// writes that go to the file directly, a spool that never leaves its buffer, and one that is
// reset (with bytes in its file or not) or filled by copying another spool.
TEST(EdgeSpool, ChecksumsTakenWhileWritingEqualThoseOfTheSealedBytes) {
  struct Case {
    const char* name;
    uint32_t page_size;
    std::vector<size_t> writes;  // sizes; 0 resets the spool
    bool copied = false;         // the writes go to a source spool copied into the checked one
  };
  const std::vector<Case> cases = {
      {"empty", 4096, {}},
      {"one byte", 4096, {1}},
      {"exactly one page", 4096, {4096}},
      {"buffered only", 65536, {8, 8, 100, 3000}},
      {"eights across pages", 4096, std::vector<size_t>(3000, 8)},
      {"direct writes", 65536, {70000, 65536, 1, 200000}},
      {"mixed around the buffer", 65536, {65535, 2, 65536, 7, 131072, 13, 65529}},
      {"reset while buffered", 4096, {100, 0, 5000, 3}},
      {"reset with a file", 4096, {70000, 9, 0, 12, 80000}},
      {"copied", 65536, {300000, 17, 5}, true},
  };
  std::mt19937_64 rng(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EdgeSpool source;
    EdgeSpool spool;
    spool.checksum_pages(c.page_size);
    EdgeSpool& target = c.copied ? source : spool;
    std::string expected;
    for (const size_t size : c.writes) {
      if (size == 0) {
        target.reset();
        expected.clear();
        continue;
      }
      std::string bytes(size, '\0');
      for (char& b : bytes) b = static_cast<char>(rng());
      target.write_all(bytes);
      expected += bytes;
    }
    if (c.copied) spool.copy_from(source, source.length());
    ASSERT_TRUE(spool.checksums_pages());
    UniqueFd fd = spool.seal();
    const SpoolChecksums taken = spool.page_checksums();
    ASSERT_EQ(read_sealed(std::move(fd), spool.length()), expected);
    const SpoolChecksums computed = checksums_of(expected, c.page_size);
    EXPECT_EQ(taken.pages, computed.pages);
    EXPECT_EQ(taken.whole, computed.whole);
  }
}

TEST(EdgeSpool, ChecksumsStartBeforeTheFirstByteAndAreTakenAfterSealing) {
  EdgeSpool late;
  late.write_all("x");
  EXPECT_THROW(late.checksum_pages(4096), core::StorageError);
  EdgeSpool open;
  open.checksum_pages(4096);
  open.write_all("abc");
  EXPECT_THROW(open.page_checksums(), core::StorageError);
  EdgeSpool plain;
  EXPECT_FALSE(plain.checksums_pages());
  EXPECT_THROW(plain.page_checksums(), core::StorageError);
}

}  // namespace
}  // namespace zelkra::storage::sst::edges
