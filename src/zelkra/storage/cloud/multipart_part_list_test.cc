#include "zelkra/storage/cloud/multipart_part_list.h"

#include <gtest/gtest.h>

#include "zelkra/storage/object_store/object_store.h"
#include "zelkra/storage/object_store/object_store_error.h"

namespace zelkra::storage {
namespace {

std::string refusal(const std::function<void()>& call) {
  try {
    call();
  } catch (const ObjectStoreError& e) {
    EXPECT_EQ(e.kind(), ObjectStoreError::Kind::Generic) << e.what();
    return e.what();
  }
  return "(accepted)";
}

TEST(MultipartPartList, ChecksPartsStateAndGaps) {
  MultipartPartList parts("S3", "a/b");
  EXPECT_NO_THROW(parts.check_part(kMaxMultipartParts - 1));
  EXPECT_NE(refusal([&] { parts.check_part(kMaxMultipartParts); }).find("part index 10000"),
            std::string::npos);

  parts.record(2, "t2");
  parts.record(0, "t0");
  EXPECT_NE(refusal([&] { parts.ordered_tokens(); }).find("missing part 1"), std::string::npos);
  parts.record(1, "t1");
  parts.record(1, "t1'");  // a part sent again replaces its token
  EXPECT_EQ(parts.ordered_tokens(), (std::vector<std::string>{"t0", "t1'", "t2"}));

  parts.mark_completed();
  EXPECT_NE(refusal([&] { parts.check_part(3); }).find("already completed"), std::string::npos);
  EXPECT_FALSE(parts.abort());
  EXPECT_EQ(parts.recorded_tokens().size(), 3u);

  MultipartPartList aborted("GCS", "k");
  EXPECT_TRUE(aborted.abort());
  EXPECT_FALSE(aborted.abort());
  EXPECT_NE(refusal([&] { aborted.check_part(0); }).find("already aborted"), std::string::npos);
  EXPECT_NE(refusal([&] { aborted.ordered_tokens(); }).find("not active"), std::string::npos);
}

}  // namespace
}  // namespace zelkra::storage
