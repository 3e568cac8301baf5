/*
 * Takes one binding through compute, encode, parse and check, then alters the table or the header
 * to show which changes the binding notices. Each altered check uses the same parsed binding, so a
 * failure comes from the altered input.
 */
#include "zelkra/storage/sst/edges/edge_sst_binding.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "zelkra/core/errors/storage_error.h"

namespace zelkra::storage::sst::edges {
namespace {

// Returns a fixed text when nothing is thrown, so passing and failing checks are compared alike;
// other exception types escape.
std::string detail_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const core::StorageError& e) {
    return e.detail();
  }
  return "no error";
}

TEST(EdgeSstBinding, CoversHeaderAndEveryEntryButDirectoryAndBinding) {
  std::string header;
  EdgeSstHeader::make("KNOWS", "_", "_", 0).encode(header);
  const std::vector<EdgeSectionEntry> table = {{1, 64, 16, 0, 11, ""},
                                               {256, 80, 4, 0, 22, "weight"},
                                               {9, 84, 40, 0, 33, ""},
                                               {8, 124, 40, 0, 44, ""}};
  EdgeSstBinding binding = EdgeSstBinding::compute(header, table);
  // compute leaves the UUID zero, so it is set before encoding.
  binding.uuid = {7, 7, 7};
  std::string bytes;
  binding.encode(bytes);
  ASSERT_EQ(bytes.size(), 40u);
  const EdgeSstBinding parsed = EdgeSstBinding::parse(bytes);
  EXPECT_EQ(parsed, binding);
  EdgeSstBinding::check(parsed, header, table, std::array<uint8_t, 16>{7, 7, 7});

  // Directory and binding entries are outside the root.
  std::vector<EdgeSectionEntry> changed = table;
  changed[3].checksum = 99;
  changed[2].length = 41;
  EXPECT_EQ(detail_of([&] { EdgeSstBinding::check(parsed, header, changed, std::nullopt); }),
            "no error");
  changed = table;
  // The section's checksum stays 22; the name alone changes the entry's wire form and with it the
  // root.
  changed[1].name = "height";
  EXPECT_EQ(detail_of([&] { EdgeSstBinding::check(parsed, header, changed, std::nullopt); }),
            "edge SST binding section-root mismatch");
  std::string flipped = header;
  // The table is intact here, so only the header checksum can differ.
  flipped[12] ^= 0x1;  // a flag bit
  EXPECT_EQ(detail_of([&] { EdgeSstBinding::check(parsed, flipped, table, std::nullopt); }),
            "edge SST binding header checksum mismatch");
}

}  // namespace
}  // namespace zelkra::storage::sst::edges
