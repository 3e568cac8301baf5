// The node identifiers of Cypher writes: strictly increasing version-7 UUIDs.
#include "zelkra/query/exec/write/node_id_generator.h"

#include <gtest/gtest.h>

#include <vector>

namespace zelkra::query::exec::write {
namespace {

// Dereferences the parse result unchecked, so the text must be a valid UUID.
core::Uuid uuid_of(const char* text) { return *core::Uuid::parse(text); }

TEST(NodeIdGenerator, SuccessorCarriesPastTheVersionAndVariantBits) {
  struct Case {
    const char* from;
    const char* to;
  };
  // The first case adds one to the last byte. In the second the low bytes and the six bits under
  // the variant are full, so bf becomes 80 and 4b becomes 4c. In the third the carry also clears
  // the bits under the version, 7f to 70, and moves the timestamp from 96 to 97.
  const Case cases[] = {
      {"01890a5d-ac96-774b-bcce-b302099a8057", "01890a5d-ac96-774b-bcce-b302099a8058"},
      {"01890a5d-ac96-774b-bfff-ffffffffffff", "01890a5d-ac96-774c-8000-000000000000"},
      {"01890a5d-ac96-7fff-bfff-ffffffffffff", "01890a5d-ac97-7000-8000-000000000000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(next_v7_after(uuid_of(c.from)).to_string(), c.to) << c.from;
  }
}

TEST(NodeIdGenerator, IdentifiersAreStrictlyIncreasingVersion7) {
  std::vector<core::NodeId> ids;
  for (int i = 0; i < 10000; ++i) ids.push_back(new_node_id());
  for (size_t i = 1; i < ids.size(); ++i) {
    // Fixed-width lowercase hex sorts as text in the same order as the bytes.
    ASSERT_LT(ids[i - 1].to_string(), ids[i].to_string()) << i;
  }
  const std::string text = ids.back().to_string();
  EXPECT_EQ(text[14], '7');
  // The variant's two top bits are 10, which leaves 8, 9, a or b for this digit.
  EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
}

}  // namespace
}  // namespace zelkra::query::exec::write
