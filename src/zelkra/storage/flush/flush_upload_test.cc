/*
 * Runs both upload routines against an in-memory store behind a wrapper that records puts and
 * multipart uploads, then checks the stored bytes. Size cases cover the threshold and parts that
 * cross chunks, and check the route taken; failure cases check the error as well as what is left
 * in the store. Each case builds its own fixture, so records do not carry over.
 */
#include "zelkra/storage/flush/flush_upload.h"

#include <gtest/gtest.h>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/object_store/store_call.h"
#include "zelkra/storage/testing/multipart_recording_store.h"
#include "zelkra/storage/testing/test_store_fixtures.h"

namespace zelkra::storage::flush {
namespace {

using core::StorageError;

// Declaration order matters: `handle` is made from `store`, and `path` from `handle`.
struct UploadFixture {
  std::shared_ptr<MultipartRecordingStore> store =
      std::make_shared<MultipartRecordingStore>(std::make_shared<InMemoryObjectStore>());
  StoreHandle handle = MakeHandle(store);
  ObjectPath path = handle.paths.sst_path(0, "object.bin");

  std::string stored() { return get_object_bytes(*store, path); }
};

// Bytes that differ at every offset, so that a part in the wrong place shows.
std::string pattern_bytes(size_t n, uint8_t salt) {
  std::string out(n, '\0');
  // 131 and 251 share no factor, so the values repeat only after 251 bytes. A part of 5242880
  // bytes is 243 past a multiple of 251, so neighbouring parts start at different places in the
  // cycle.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + salt) % 251);
  return out;
}

TEST(UploadMultipart, SizesChooseOnePutOrFiveMiBParts) {
  struct Case {
    const char* name;
    std::vector<size_t> chunk_sizes;
    std::vector<size_t> expected_parts;  // empty: one create-only PUT
  };
  // The last two cases both total 12582912 bytes, two full parts and 2097152 over. In the last
  // one, the first part gathers 1 + 1 + 5242878 bytes, and the others are views into the third
  // chunk.
  const Case cases[] = {
      {"empty list", {}, {}},
      {"one byte below the threshold", {5242879}, {}},
      {"exactly the threshold", {5242880}, {5242880}},
      {"12 MiB across odd chunks", {1000, 7000000, 3, 5581909}, {5242880, 5242880, 2097152}},
      {"12 MiB in tiny and huge chunks", {1, 1, 12582910}, {5242880, 5242880, 2097152}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UploadFixture f;
    std::vector<std::string> chunks;
    std::string whole;
    for (size_t i = 0; i < c.chunk_sizes.size(); ++i) {
      chunks.push_back(pattern_bytes(c.chunk_sizes[i], static_cast<uint8_t>(i)));
      whole += chunks.back();
    }
    // Taken only once `chunks` is full: a growing vector moves its strings, and the views of short
    // ones would then dangle.
    std::vector<std::string_view> views(chunks.begin(), chunks.end());
    upload_multipart(f.handle, f.path, views);
    EXPECT_EQ(f.stored(), whole);
    if (c.expected_parts.empty()) {
      ASSERT_EQ(f.store->puts().size(), 1u);
      EXPECT_EQ(f.store->puts()[0].mode, PutMode::Kind::Create);
      EXPECT_TRUE(f.store->uploads().empty());
      continue;
    }
    ASSERT_EQ(f.store->uploads().size(), 1u);
    const auto upload = f.store->uploads()[0];
    EXPECT_TRUE(upload.completed);
    std::vector<size_t> parts;
    for (const auto& [index, bytes] : upload.parts) parts.push_back(bytes.size());
    EXPECT_EQ(parts, c.expected_parts);
  }
}

TEST(UploadMultipart, FailedPartLetsTheOthersRunThenAborts) {
  UploadFixture f;
  f.store->fail_part(2);
  // Twelve MiB make parts of 5, 5 and 2 MiB, so one failure leaves the two recorded parts expected
  // below.
  const std::string body = pattern_bytes(12 << 20, 7);
  const std::string_view view = body;
  try {
    upload_multipart(f.handle, f.path, std::span<const std::string_view>(&view, 1));
    FAIL() << "nothing thrown";
  } catch (const StorageError& e) {
    EXPECT_EQ(e.kind(), StorageError::Kind::ObjectStore);
    EXPECT_NE(std::string(e.what()).find("injected part failure"), std::string::npos) << e.what();
  }
  const auto upload = f.store->uploads().at(0);
  EXPECT_TRUE(upload.aborted);
  EXPECT_FALSE(upload.completed);
  EXPECT_EQ(upload.parts.size(), 2u) << "the parts after the failed one still ran";
  EXPECT_FALSE(object_exists(*f.store, f.path));
}

TEST(UploadMultipart, CreateOnlyPutRefusesAnExistingObject) {
  UploadFixture f;
  f.store->put(f.path, "older");
  // Five bytes take the single PUT, whose create mode must refuse the path written above.
  const std::string_view chunk = "newer";
  try {
    upload_multipart(f.handle, f.path, std::span<const std::string_view>(&chunk, 1));
    FAIL() << "nothing thrown";
  } catch (const StorageError& e) {
    EXPECT_TRUE(is_already_exists(e)) << e.what();
  }
  EXPECT_EQ(f.stored(), "older");
}

TEST(UploadSpooledObjects, EveryBodyFormArrivesWhole) {
  UploadFixture f;
  // Four bytes in all, so the chunks are joined for one PUT and the empty one adds nothing.
  upload_spooled_objects(f.handle, f.path, InMemoryChunks{"ab", "", "cd"});
  EXPECT_EQ(f.stored(), "abcd");

  SpooledObject spooled;
  spooled.chunks = {"head", "tail"};
  spooled.len = 8;
  const ObjectPath second = f.handle.paths.sst_path(0, "second.bin");
  upload_spooled_objects(f.handle, second, std::move(spooled));
  EXPECT_EQ(get_object_bytes(*f.store, second), "headtail");
}

}  // namespace
}  // namespace zelkra::storage::flush
