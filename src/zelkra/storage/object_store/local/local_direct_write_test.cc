#include "zelkra/storage/object_store/local/local_direct_write.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "zelkra/storage/object_store/local/local_file_object_store.h"
#include "zelkra/storage/testing/test_temp_dir.h"

namespace zelkra::storage {
namespace {

using local::direct_body_writes;
using local::kDirectBodyWritesEnv;
using local::kDirectWriteMinBytes;

// Whether files in `dir` take direct writes of aligned pages (not on tmpfs, for one).
bool takes_direct_writes(const std::filesystem::path& dir) {
  const std::string path = (dir / "probe").string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_DIRECT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  void* page = std::aligned_alloc(4096, 4096);
  const bool ok = page != nullptr && ::pwrite(fd, page, 4096, 0) == 4096;
  std::free(page);
  ::close(fd);
  ::unlink(path.c_str());
  return ok;
}

std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// A prepared body is stored byte for byte whether its bytes go past the page cache or through
// it: below the threshold, at it (whole pages), and over several buffers with a partial last
// page. Only bodies from the threshold up take the direct road, and only when it is on.
TEST(LocalDirectWrite, APreparedBodyHoldsItsBytesOnEitherRoad) {
  struct Case {
    const char* name;
    size_t size;
    bool direct;
  };
  const Case cases[] = {
      {"below the threshold", kDirectWriteMinBytes - 1, false},
      {"whole pages", kDirectWriteMinBytes, true},
      {"several buffers and a partial page", (size_t{17} << 20) + 1234, true},
  };
  TestTempDir tmp;
  const auto store = LocalFileObjectStore::open(tmp.path() / "root");
  const bool supported = takes_direct_writes(tmp.path() / "root/.zelkra/tmp");
  uint32_t seed = 1;
  for (const char* road : {"1", "0"}) {
    ::setenv(kDirectBodyWritesEnv, road, 1);
    for (const Case& c : cases) {
      const std::string payload = random_bytes(c.size, seed++);
      const ObjectPath key = ObjectPath::from_text(fmt::format("ns/wal/{}.wal", seed));
      const uint64_t before = direct_body_writes();
      const auto bodies = store->prepare_bodies(std::vector<std::string_view>{payload});
      ASSERT_EQ(bodies.size(), 1u) << c.name;
      store->put(key, payload, {PutMode::create(), bodies[0]});
      const bool direct = c.direct && supported && std::string_view(road) == "1";
      EXPECT_EQ(direct_body_writes() - before, direct ? 1u : 0u) << c.name << " road " << road;
      const GetResult got = store->get(key);
      EXPECT_EQ(got.meta.size, payload.size()) << c.name << " road " << road;
      EXPECT_TRUE(got.bytes == payload) << c.name << " road " << road;
    }
  }
  ::unsetenv(kDirectBodyWritesEnv);
  if (!supported) GTEST_SKIP() << "the temporary directory takes no direct writes";
}

// A multipart upload joins its parts (put in any order) into the object byte for byte on
// either road; only parts that together reach the threshold take the direct road.
TEST(LocalDirectWrite, AMultipartUploadJoinsItsPartsOnEitherRoad) {
  struct Case {
    const char* name;
    std::vector<size_t> parts;
    bool direct;
  };
  const Case cases[] = {
      {"below the threshold", {size_t{1} << 20, size_t{1} << 20, 4321}, false},
      {"parts of 5 MiB and a partial page", {size_t{5} << 20, size_t{5} << 20, 777}, true},
      {"one part over several buffers", {(size_t{9} << 20) + 1}, true},
  };
  TestTempDir tmp;
  const auto store = LocalFileObjectStore::open(tmp.path() / "root");
  const bool supported = takes_direct_writes(tmp.path() / "root/.zelkra/tmp");
  uint32_t seed = 100;
  for (const char* road : {"1", "0"}) {
    ::setenv(kDirectBodyWritesEnv, road, 1);
    for (const Case& c : cases) {
      std::vector<std::string> parts;
      std::string whole;
      for (size_t size : c.parts) {
        parts.push_back(random_bytes(size, seed++));
        whole += parts.back();
      }
      const ObjectPath key = ObjectPath::from_text(fmt::format("ns/sst/{}.csr", seed));
      const uint64_t before = direct_body_writes();
      std::unique_ptr<MultipartUpload> upload = store->begin_multipart(key);
      for (size_t i = parts.size(); i-- > 0;) upload->put_part(static_cast<uint32_t>(i), parts[i]);
      upload->complete();
      const bool direct = c.direct && supported && std::string_view(road) == "1";
      EXPECT_EQ(direct_body_writes() - before, direct ? 1u : 0u) << c.name << " road " << road;
      const GetResult got = store->get(key);
      EXPECT_EQ(got.meta.size, whole.size()) << c.name << " road " << road;
      EXPECT_TRUE(got.bytes == whole) << c.name << " road " << road;
    }
  }
  ::unsetenv(kDirectBodyWritesEnv);
  if (!supported) GTEST_SKIP() << "the temporary directory takes no direct writes";
}

}  // namespace
}  // namespace zelkra::storage
