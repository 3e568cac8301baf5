/*
 * Checks the checksum directory by a round trip through compute, encode and parse, and the install
 * slot under concurrent calls. The first test lays out a small object by hand, then alters the
 * page size in the encoded bytes to reach parse's refusals. The second lets eight threads compete
 * for one slot and then checks that the winner's directory stays.
 */
#include "zelkra/storage/sst/edges/edge_page_checksums.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/storage/sst/edges/little_endian.h"

namespace zelkra::storage::sst::edges {
namespace {

TEST(EdgePageChecksums, PagesCoverEverySectionButTheDirectory) {
  std::string object(64, 'h');
  object += std::string(65537, 'a') + "bb";
  // After 64 filler bytes come a section one byte longer than a page, an empty section, and a kind
  // 8 entry over the two "bb" bytes, which compute must leave out.
  const std::vector<EdgeSectionEntry> table = {
      {1, 64, 65537, 0, 0, ""}, {3, 64 + 65537, 0, 0, 0, ""}, {8, 64 + 65537, 2, 0, 0, ""}};
  const PageChecksumDirectory directory = PageChecksumDirectory::compute(object, table, 65536);
  ASSERT_EQ(directory.sections.size(), 2u);
  ASSERT_EQ(directory.sections[0].pages.size(), 2u);  // 65,537 bytes need two pages
  EXPECT_EQ(directory.sections[0].pages[1], core::xxh3_64("a"));
  EXPECT_TRUE(directory.sections[1].pages.empty());
  std::string bytes;
  directory.encode(bytes);
  const PageChecksumDirectory parsed = PageChecksumDirectory::parse(bytes, table);
  EXPECT_EQ(parsed.page_size, 65536u);
  EXPECT_EQ(parsed.sections, directory.sections);

  // Page sizes: powers of two from 4 KiB to 1 MiB.
  for (const uint32_t size : {4096u, 1u << 20}) {
    // Overwrites only the page size field, so the stored count of 2 no longer fits: 65537 bytes
    // need 17 pages of 4096 bytes, or one page of 1 MiB.
    store_le(bytes, 8, size, 4);
    EXPECT_THROW(PageChecksumDirectory::parse(bytes, table), core::StorageError);  // counts differ
    std::string fitted;
    PageChecksumDirectory::compute(object, table, size).encode(fitted);
    EXPECT_EQ(PageChecksumDirectory::parse(fitted, table).page_size, size);
  }
  // Two sizes below the minimum, one of them no power of two, and one above the maximum. The page
  // size is checked before any record, so the stale counts in `bytes` do not change the error.
  for (const uint32_t size : {2048u, 3000u, 2u << 20}) {
    std::string bad = bytes;
    store_le(bad, 8, size, 4);
    try {
      PageChecksumDirectory::parse(bad, table);
      ADD_FAILURE() << size;
    } catch (const core::StorageError& e) {
      EXPECT_EQ(e.detail(), "edge checksum page size " + std::to_string(size) +
                                " must be a power of two in [4096, 1048576]");
    }
  }
}

TEST(EdgePageChecks, OneInstallationWinsARace) {
  EdgePageChecks slot;
  EXPECT_EQ(slot.get(), nullptr);
  std::atomic<int> installed{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (uint32_t i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      try {
        slot.install({4096u << i, {}});
        ++installed;
      } catch (const core::StorageError&) {
        ++refused;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(installed, 1);
  EXPECT_EQ(refused, 7);
  const auto first = slot.get();
  ASSERT_NE(first, nullptr);
  EXPECT_THROW(slot.install({4096, {}}), core::StorageError);
  EXPECT_EQ(slot.get(), first);  // the first directory stays in place
}

}  // namespace
}  // namespace zelkra::storage::sst::edges
