// Spooled bodies that the local-file store takes as they are (local_spool_handoff.h), against the
// ordinary upload (ZELKRA_SPOOL_HANDOFF=0) and an in-memory store: the same bytes, a HEAD that
// agrees with the put, the mode of the store's own files, nothing left behind, and which road
// each body takes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/object_store/local/local_file_object_store.h"
#include "zelkra/storage/object_store/local/local_file_ops.h"
#include "zelkra/storage/object_store/local/local_spool_handoff.h"
#include "zelkra/storage/object_store/upload/spooled_object.h"
#include "zelkra/storage/testing/test_temp_dir.h"

namespace zelkra::storage {
namespace {

namespace fs = std::filesystem;

enum class Road { Linked, Joined, Upload };

// The bytes of one file of a body and whether it is unnamed (a spool file as producers make
// them) or has a name in the test's folder.
struct FileSpec {
  std::string bytes;
  bool unnamed = true;
};

std::string handoff_pattern(size_t size, unsigned seed) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 977 + seed) & 0xFF);
  return out;
}

SpoolFile make_spool(const TestTempDir& dir, const FileSpec& spec, int serial) {
  UniqueFd fd;
  std::optional<fs::path> path;
  if (spec.unnamed) {
    fd = UniqueFd(::open(dir.path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  } else {
    path = dir.path() / ("named-" + std::to_string(serial));
    fd = UniqueFd(::open(path->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  }
  EXPECT_TRUE(fd.valid());
  local::write_all(fd.get(), spec.bytes, dir.path());
  return SpoolFile(std::move(fd), std::move(path));
}

SpooledObject make_body(const TestTempDir& dir, const std::vector<std::string>& chunks,
                        const std::vector<FileSpec>& files, uint64_t len) {
  SpooledObject body;
  body.chunks = chunks;
  int serial = 0;
  for (const FileSpec& spec : files) body.files.push_back(make_spool(dir, spec, serial++));
  body.len = len;
  return body;
}

size_t regular_files_below(const fs::path& dir) {
  size_t n = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) n += entry.is_regular_file();
  return n;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class HandoffSwitch {
 public:
  explicit HandoffSwitch(const char* value) { ::setenv(local::kSpoolHandoffEnv, value, 1); }
  ~HandoffSwitch() { ::unsetenv(local::kSpoolHandoffEnv); }
};

TEST(SpoolHandoff, ABodyIsStoredAsTheOrdinaryUploadStoresIt) {
  constexpr size_t kBig = (size_t{5} << 20) + 4099;  // past a part and the direct writes
  const std::string big = handoff_pattern(kBig, 1);
  const std::string small = handoff_pattern(70'001, 2);
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<FileSpec> files;
    Road road;
  };
  const Case cases[] = {
      {"one unnamed file", {}, {{big}}, Road::Linked},
      {"one small unnamed file", {}, {{small}}, Road::Linked},
      {"empty chunks and files around one", {"", ""}, {{""}, {big}, {""}}, Road::Linked},
      {"a header before the files", {"header64"}, {{big}, {small}}, Road::Joined},
      {"several files", {}, {{small}, {big}, {small}}, Road::Joined},
      {"a small joined body", {"h"}, {{small}}, Road::Joined},
      {"a named file", {}, {{big, false}}, Road::Joined},
      {"chunks only", {"abc", "def"}, {}, Road::Upload},
  };
  for (const Case& c : cases) {
    std::string expected;
    for (const std::string& chunk : c.chunks) expected += chunk;
    for (const FileSpec& file : c.files) expected += file.bytes;
    const ObjectPath key = ObjectPath::from_text("ns/sst/level0/t.csr");
    // The object each store holds after the upload: by the road, by the ordinary upload and in
    // an in-memory store.
    TestTempDir dir;
    const auto fast = LocalFileObjectStore::open(dir.path() / "fast");
    const auto plain = LocalFileObjectStore::open(dir.path() / "plain");
    const auto memory = std::make_shared<InMemoryObjectStore>();
    const local::SpoolHandoffCounts before = local::spool_handoff_counts();
    make_body(dir, c.chunks, c.files, expected.size()).upload(fast, key);
    const local::SpoolHandoffCounts after = local::spool_handoff_counts();
    {
      HandoffSwitch off("0");
      make_body(dir, c.chunks, c.files, expected.size()).upload(plain, key);
    }
    make_body(dir, c.chunks, c.files, expected.size()).upload(memory, key);
    EXPECT_EQ(after.linked - before.linked, c.road == Road::Linked ? 1u : 0u) << c.name;
    EXPECT_EQ(after.joined - before.joined, c.road == Road::Joined ? 1u : 0u) << c.name;
    EXPECT_EQ(local::spool_handoff_counts().linked, after.linked) << "off takes no body";
    EXPECT_EQ(local::spool_handoff_counts().joined, after.joined) << "off takes no body";

    const GetResult got = fast->get(key);
    EXPECT_TRUE(got.bytes == expected) << c.name;
    EXPECT_TRUE(plain->get(key).bytes == expected) << c.name;
    EXPECT_TRUE(memory->get(key).bytes == expected) << c.name;
    EXPECT_EQ(got.meta.etag, fast->head(key).etag) << c.name;
    EXPECT_EQ(mode_of(dir.path() / "fast/ns/sst/level0/t.csr"),
              mode_of(dir.path() / "plain/ns/sst/level0/t.csr"))
        << c.name;
    for (const char* root : {"fast", "plain"}) {
      EXPECT_EQ(regular_files_below(dir.path() / root / ".zelkra"), 0u) << c.name << root;
    }
    // The named spool files are removed as the upload releases them; the stores hold the rest.
    EXPECT_EQ(regular_files_below(dir.path()), 2u) << c.name;
  }
}

// The road never replaces an object, takes no body whose files disagree with its length, and
// stays off when switched off; it then leaves the key as it was.
TEST(SpoolHandoff, ABodyTheRoadDoesNotTakeLeavesTheKeyAsItWas) {
  const std::string body = handoff_pattern(300'000, 3);
  struct Case {
    const char* name;
    bool existing;     // an object is at the key already
    int64_t len_skew;  // added to the body's true length
    const char* road;  // ZELKRA_SPOOL_HANDOFF
    std::vector<std::string> chunks;
  };
  const Case cases[] = {
      {"existing object, linked road", true, 0, "1", {}},
      {"existing object, joined road", true, 0, "1", {"hdr"}},
      {"length too long", false, 1, "1", {}},
      {"length too short", false, -1, "1", {"hdr"}},
      {"switched off", false, 0, "0", {}},
  };
  for (const Case& c : cases) {
    TestTempDir dir;
    const auto store = LocalFileObjectStore::open(dir.path() / "root");
    const ObjectPath key = ObjectPath::from_text("ns/sst/level0/x");
    if (c.existing) store->put(key, "kept", {PutMode::create()});
    SpooledObject spooled = make_body(dir, c.chunks, {{body}}, 0);
    std::vector<int> fds;
    for (const SpoolFile& file : spooled.files) fds.push_back(file.fd());
    uint64_t len = body.size() + (c.chunks.empty() ? 0 : c.chunks[0].size());
    len = static_cast<uint64_t>(static_cast<int64_t>(len) + c.len_skew);
    HandoffSwitch road(c.road);
    EXPECT_FALSE(store->create_from_spool(key, spooled.chunks, fds, len).has_value()) << c.name;
    if (c.existing) {
      EXPECT_EQ(store->get(key).bytes, "kept") << c.name;
    } else {
      EXPECT_THROW(store->head(key), ObjectStoreError) << c.name;
    }
    EXPECT_EQ(regular_files_below(dir.path() / "root/.zelkra"), 0u) << c.name;
    // The spool file still holds its bytes, for the ordinary upload.
    struct stat st {};
    ASSERT_EQ(::fstat(fds[0], &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), body.size()) << c.name;
    EXPECT_EQ(st.st_nlink, 0u) << c.name;
  }
}

}  // namespace
}  // namespace zelkra::storage
