#include "zelkra/storage/object_store/local/local_file_object_store.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "zelkra/storage/object_store/local/read_descriptor_cache.h"
#include "zelkra/storage/testing/object_store_conformance.h"
#include "zelkra/storage/testing/test_temp_dir.h"

namespace zelkra::storage {
namespace {

namespace fs = std::filesystem;

INSTANTIATE_TEST_SUITE_P(Local, ObjectStoreConformance,
                         testing::Values(ObjectStoreFactory{
                             "LocalFile",
                             [] {
                               auto dir = std::make_shared<TestTempDir>();
                               return ConformanceStore{
                                   LocalFileObjectStore::open(dir->path() / "root"), ObjectPath(),
                                   dir};
                             },
                             true}),
                         ObjectStoreFactory::Name);

ObjectPath key(std::string_view text) { return ObjectPath::from_text(text); }

std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const ObjectStoreError& e) {
    return e.what();
  }
  return "(no error)";
}

size_t open_descriptor_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Reads keep descriptors open between GETs: every way the file at a key can change afterwards
// (by this store or behind its back) must show in the next read, exactly as a fresh open would.
// A read flagged immutable (a source pinned to an object never replaced under its key) is served
// by the kept descriptor without a look at the path: every change the store makes still shows,
// while a file changed behind the store's back is read as the descriptor has it open.
TEST(LocalFileObjectStore, KeptReadDescriptorsFollowTheFileAtTheKey) {
  struct Case {
    const char* name;
    std::function<void(ObjectStore&, const fs::path& file)> change;
    std::string expect;            // bytes of the next whole read, or the start of its error
    std::string expect_immutable;  // the same for a read flagged immutable
  };
  const Case cases[] = {
      {"overwrite by rename", [](ObjectStore& s, const fs::path&) { s.put(key("d/k"), "second"); },
       "second", "second"},
      {"advisory overwrite (exchange)",
       [](ObjectStore& s, const fs::path&) {
         PutOptions advisory;
         advisory.durable = false;
         s.put(key("d/k"), "two", advisory);
         s.put(key("d/k"), "three", advisory);
       },
       "three", "three"},
      {"removed", [](ObjectStore& s, const fs::path&) { s.remove(key("d/k")); },
       "object not found at d/k", "object not found at d/k"},
      {"removed behind the store's back",
       [](ObjectStore&, const fs::path& file) { fs::remove(file); }, "object not found at d/k",
       "first"},
      {"replaced behind the store's back",
       [](ObjectStore&, const fs::path& file) {
         fs::remove(file);
         std::ofstream(file) << "outside";
       },
       "outside", "first"},
      {"removed and created again",
       [](ObjectStore& s, const fs::path&) {
         s.remove(key("d/k"));
         s.put(key("d/k"), "again", {PutMode::create()});
       },
       "again", "again"},
      {"multipart upload over it",
       [](ObjectStore& s, const fs::path&) {
         auto upload = s.begin_multipart(key("d/k"));
         upload->put_part(0, "multi");
         upload->complete();
       },
       "multi", "multi"},
      // Bytes of the same inode, the length the descriptor was kept with.
      {"rewritten in place behind the store's back",
       [](ObjectStore&, const fs::path& file) { std::ofstream(file) << "in place!"; }, "in place!",
       "in pl"},
  };
  for (const Case& c : cases) {
    for (const bool immutable : {false, true}) {
      const std::string name = fmt::format("{}, immutable {}", c.name, immutable);
      TestTempDir tmp;
      const auto store = LocalFileObjectStore::open(tmp.path());
      store->put(key("d/k"), "first");
      GetOptions head_range;
      head_range.range = ByteRange{0, 3};
      head_range.immutable = immutable;
      EXPECT_EQ(store->get(key("d/k"), head_range).bytes, "fir") << name;
      const std::string pinned = *store->get(key("d/k")).meta.etag;
      c.change(*store, tmp.path() / "d/k");
      GetOptions whole;
      whole.immutable = immutable;
      std::string got;
      try {
        got = store->get(key("d/k"), whole).bytes;
      } catch (const ObjectStoreError& e) {
        got = e.what();
      }
      const std::string& expect = immutable ? c.expect_immutable : c.expect;
      EXPECT_THAT(got, testing::StartsWith(expect)) << name;
      if (!immutable && c.expect == got) {
        // A read pinned to the first file's ETag now fails its precondition.
        GetOptions stale;
        stale.if_match = pinned;
        EXPECT_THAT(error_text([&] { store->get(key("d/k"), stale); }),
                    testing::HasSubstr("precondition"))
            << name;
      }
    }
  }
}

// Several ranges in one request answer what one get per range answers, from one file.
TEST(LocalFileObjectStore, RangesInOneRequestAnswerLikeOneGetEach) {
  TestTempDir tmp;
  const auto store = LocalFileObjectStore::open(tmp.path());
  const std::string body = "0123456789abcdefghij";
  store->put(key("d/k"), body);
  struct Case {
    const char* name;
    std::vector<ByteRange> ranges;
  };
  const Case cases[] = {
      {"one range", {{2, 5}}},
      {"out of order and overlapping", {{10, 20}, {0, 3}, {1, 12}}},
      {"empty ranges, at the end too", {{4, 4}, {20, 20}, {0, 20}}},
      {"an end past the object is clamped", {{15, 99}}},
      {"a start past the object is refused", {{0, 2}, {21, 22}}},
      {"start after end is refused", {{5, 3}}},
      {"no ranges", {}},
  };
  for (const Case& c : cases) {
    std::string one_by_one, together;
    std::vector<ByteRange> resolved;
    try {
      for (const ByteRange& r : c.ranges) {
        GetOptions o;
        o.range = r;
        const GetResult got = store->get(key("d/k"), o);
        one_by_one += got.bytes + "|";
        resolved.push_back(got.range);
      }
    } catch (const ObjectStoreError& e) {
      one_by_one = e.what();
    }
    try {
      const RangesResult got = store->get_ranges(key("d/k"), c.ranges, {});
      EXPECT_EQ(got.meta.etag, store->head(key("d/k")).etag) << c.name;
      EXPECT_EQ(got.meta.size, body.size()) << c.name;
      ASSERT_EQ(got.ranges.size(), resolved.size()) << c.name;
      for (size_t i = 0; i < got.ranges.size(); ++i) {
        EXPECT_EQ(got.ranges[i].start, resolved[i].start) << c.name;
        EXPECT_EQ(got.ranges[i].end, resolved[i].end) << c.name;
        together += got.bytes[i] + "|";
      }
    } catch (const ObjectStoreError& e) {
      together = e.what();
    }
    EXPECT_EQ(together, one_by_one) << c.name;
    // Read into the caller's buffers: a range get resolves as asked holds get's bytes; one that
    // it resolves otherwise (clamped) is reported and its buffer left as it was.
    std::string into_text;
    try {
      std::vector<std::string> buffers;
      for (const ByteRange& r : c.ranges) buffers.emplace_back(r.end > r.start ? r.size() : 0, '#');
      std::vector<char*> into;
      for (std::string& b : buffers) into.push_back(b.data());
      const RangesReadInto got = store->get_ranges_into(key("d/k"), c.ranges, into, {});
      EXPECT_EQ(got.meta.size, body.size()) << c.name;
      ASSERT_EQ(got.ranges, resolved) << c.name;
      for (size_t i = 0; i < c.ranges.size(); ++i) {
        into_text += got.ranges[i] == c.ranges[i] ? buffers[i] + "|"
                                                  : body.substr(got.ranges[i].start) + "|";
        if (got.ranges[i] != c.ranges[i]) {
          EXPECT_EQ(buffers[i], std::string(c.ranges[i].size(), '#')) << c.name;
        }
      }
    } catch (const ObjectStoreError& e) {
      into_text = e.what();
    }
    EXPECT_EQ(into_text, one_by_one) << c.name;
  }
  // Conditions and refusals are get's: a stale ETag, a missing key, a directory.
  GetOptions stale;
  stale.if_match = *store->head(key("d/k")).etag;
  store->put(key("d/k"), "replaced by rename");
  const std::vector<ByteRange> two = {{0, 2}, {3, 5}};
  EXPECT_THAT(error_text([&] { store->get_ranges(key("d/k"), two, stale); }),
              testing::HasSubstr("precondition"));
  EXPECT_EQ(store->get_ranges(key("d/k"), two, {}).bytes, (std::vector<std::string>{"re", "la"}));
  EXPECT_THAT(error_text([&] { store->get_ranges(key("d/missing"), two, {}); }),
              testing::StartsWith("object not found at d/missing"));
  EXPECT_THAT(error_text([&] { store->get_ranges(key("d"), two, {}); }),
              testing::StartsWith("object not found at d"));
}

TEST(LocalFileObjectStore, KeepsABoundedNumberOfReadDescriptors) {
  TestTempDir tmp;
  const auto store = LocalFileObjectStore::open(tmp.path());
  const size_t objects = local::ReadDescriptorCache::kDefaultCapacity * 3;
  for (size_t i = 0; i < objects; ++i)
    store->put(key(fmt::format("o/{}", i)), fmt::format("{}", i));
  const size_t before = open_descriptor_count();
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < objects; ++i) {
      EXPECT_EQ(store->get(key(fmt::format("o/{}", i))).bytes, fmt::format("{}", i));
    }
  }
  EXPECT_LE(open_descriptor_count(), before + local::ReadDescriptorCache::kDefaultCapacity);
  // Removing the objects closes their descriptors.
  for (size_t i = 0; i < objects; ++i) store->remove(key(fmt::format("o/{}", i)));
  EXPECT_EQ(open_descriptor_count(), before);
}

TEST(LocalFileObjectStore, OpensAndShowsTheRootAsWritten) {
  TestTempDir tmp;
  const auto store = LocalFileObjectStore::open(tmp.path() / "a" / "b");
  EXPECT_TRUE(fs::is_directory(tmp.path() / "a" / "b" / ".zelkra"));
  EXPECT_EQ(store->display(), "LocalFileObjectStore(" + (tmp.path() / "a/b").string() + ")");
  EXPECT_EQ(store->debug(),
            "LocalFileObjectStore { root: \"" + (tmp.path() / "a/b").string() + "\" }");
  // Objects are files at the key below the root.
  store->put(key("ns/wal/0000000000000001.wal"), "seg");
  std::ifstream in(tmp.path() / "a/b/ns/wal/0000000000000001.wal");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "seg");

  // A root that is a file cannot be opened.
  std::ofstream(tmp.path() / "file") << "x";
  const std::string text = error_text([&] { LocalFileObjectStore::open(tmp.path() / "file"); });
  EXPECT_THAT(text, testing::StartsWith("LocalFileObjectStore error: Not a directory"));
}

TEST(LocalFileObjectStore, RelativeRootStaysPutAfterChdir) {
  TestTempDir tmp;
  const fs::path before = fs::current_path();
  fs::create_directories(tmp.path() / "one");
  fs::create_directories(tmp.path() / "two");
  fs::current_path(tmp.path() / "one");
  const auto store = LocalFileObjectStore::open("./data");
  fs::current_path(tmp.path() / "two");
  const PutResult v1 = store->put(key("k"), "1");
  store->put(key("k"), "2", {PutMode::update(v1.etag, std::nullopt)});
  fs::current_path(before);
  EXPECT_EQ(store->display(), "LocalFileObjectStore(./data)");
  EXPECT_EQ(store->canonical_root(), fs::canonical(tmp.path() / "one" / "data"));
  EXPECT_TRUE(fs::exists(tmp.path() / "one/data/.zelkra/cas.lock"));
  EXPECT_TRUE(fs::exists(tmp.path() / "one/data/k"));
  EXPECT_FALSE(fs::exists(tmp.path() / "two/data"));
}

TEST(LocalFileObjectStore, KeysNeverLeaveTheRoot) {
  TestTempDir tmp;
  const auto store = LocalFileObjectStore::open(tmp.path() / "root");
  // Dot parts are encoded, never resolved: "../x" is the file "%2E%2E/x" inside the root.
  store->put(key("../escape"), "a");
  store->put(key("/abs/./x"), "b");
  EXPECT_TRUE(fs::exists(tmp.path() / "root/%2E%2E/escape"));
  EXPECT_TRUE(fs::exists(tmp.path() / "root/abs/%2E/x"));
  EXPECT_FALSE(fs::exists(tmp.path() / "escape"));
  // Percent escapes stay as written in file names; they are never decoded into a path.
  store->put(*ObjectPath::parse_encoded("a%2F..%2Fb"), "c");
  EXPECT_TRUE(fs::exists(tmp.path() / "root/a%2F..%2Fb"));
  EXPECT_EQ(ObjectPath::parse_encoded("../x"), std::nullopt);
  EXPECT_EQ(ObjectPath::parse_encoded("a//b"), std::nullopt);
  // The store's own directory is not writable through keys.
  for (const char* k : {".zelkra/cas.lock", ".zelkra/tmp/x"}) {
    EXPECT_THAT(error_text([&] { store->put(key(k), "x"); }),
                testing::HasSubstr("reserved directory .zelkra"));
    EXPECT_THAT(error_text([&] { store->remove(key(k)); }),
                testing::HasSubstr("reserved directory .zelkra"));
  }
}

TEST(LocalFileObjectStore, ConditionalUpdateEdgeCases) {
  TestTempDir tmp;
  const auto store = LocalFileObjectStore::open(tmp.path() / "root");
  // No expectation: written under the lock, also when the object is missing.
  const PutResult v1 = store->put(key("k"), "1", {PutMode::update(std::nullopt, std::nullopt)});
  EXPECT_EQ(store->get(key("k")).bytes, "1");
  EXPECT_EQ(
      error_text([&] { store->put(key("missing"), "x", {PutMode::update("e1", std::nullopt)}); }),
      "precondition failed for missing: CAS failed: expected e_tag=Some(\"e1\") "
      "version=None, found e_tag=None version=None");
  // Local objects carry no version, so any expected version fails.
  EXPECT_EQ(error_text([&] { store->put(key("k"), "x", {PutMode::update(v1.etag, "v1")}); }),
            "precondition failed for k: CAS failed: expected e_tag=Some(\"" + *v1.etag +
                "\") version=Some(\"v1\"), found e_tag=Some(\"" + *v1.etag + "\") version=None");
  EXPECT_EQ(store->get(key("k")).bytes, "1");
  // A directory in the way of a key is not an object.
  store->put(key("d/inner"), "x");
  EXPECT_THAT(error_text([&] { store->put(key("d"), "x", {PutMode::create()}); }),
              testing::StartsWith("LocalFileObjectStore error:"));
  EXPECT_EQ(store->get(key("d/inner")).bytes, "x");
}

// Reads and writes touch regular files only: a FIFO or socket at a key is an error naming the
// key (opening a FIFO for reading would wait for a writer for ever), and it stays in place.
TEST(LocalFileObjectStore, SpecialFilesAtKeysAreErrorsNamingTheKey) {
  TestTempDir tmp;
  const auto store = LocalFileObjectStore::open(tmp.path() / "root");
  const fs::path fifo = tmp.path() / "root/ns/fifo";
  const fs::path socket_path = tmp.path() / "root/ns/sock";
  fs::create_directories(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.native().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

  const std::pair<const char*, const char*> specials[] = {{"ns/fifo", "FIFO"},
                                                          {"ns/sock", "socket"}};
  for (const auto& [k, kind] : specials) {
    const std::string text =
        fmt::format("LocalFileObjectStore error: key {} is a {}, not a regular file", k, kind);
    const std::function<void()> operations[] = {
        [&] { store->get(key(k)); },
        [&] {
          store->get(key(k), {.range = ByteRange{0, 1}});
        },
        [&] { store->head(key(k)); },
        [&] { store->put(key(k), "x"); },
        [&] { store->put(key(k), "x", {PutMode::create()}); },
        [&] { store->put(key(k), "x", {PutMode::update(std::nullopt, std::nullopt)}); },
    };
    for (size_t i = 0; i < std::size(operations); ++i) {
      EXPECT_EQ(error_text(operations[i]), text) << k << " operation " << i;
    }
  }
  ::close(sock);
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(fs::is_socket(socket_path));
  // Listings show objects only.
  store->put(key("ns/file"), "x");
  const auto listed = store->list(key("ns"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].location.text(), "ns/file");
}

TEST(LocalFileObjectStore, KeyDirectoriesFollowTheFileSystem) {
  TestTempDir tmp;
  const auto store = LocalFileObjectStore::open(tmp.path() / "root");
  store->put(key("d/x"), "1");
  store->remove(key("d/x"));
  fs::remove(tmp.path() / "root/d");  // an empty directory cleaned up by someone else
  store->put(key("d/y"), "2");
  EXPECT_EQ(store->get(key("d/y")).bytes, "2");
  // A file in the way of a directory fails the put, and stops failing once it is gone.
  store->put(key("f"), "file");
  EXPECT_THAT(error_text([&] { store->put(key("f/z"), "3"); }),
              testing::StartsWith("LocalFileObjectStore error: Not a directory"));
  store->remove(key("f"));
  store->put(key("f/z"), "3");
  EXPECT_EQ(store->get(key("f/z")).bytes, "3");
}

TEST(LocalFileObjectStore, LeavesNoTemporaryFilesBehind) {
  TestTempDir tmp;
  const auto store = LocalFileObjectStore::open(tmp.path() / "root");
  store->put(key("a"), "1", {PutMode::create()});
  EXPECT_THROW(store->put(key("a"), "2", {PutMode::create()}), ObjectStoreError);
  EXPECT_THROW(store->put(key("a"), "2", {PutMode::update("stale", std::nullopt)}),
               ObjectStoreError);
  auto upload = store->begin_multipart(key("b"));
  upload->put_part(0, "x");
  upload->complete();
  EXPECT_TRUE(fs::is_empty(tmp.path() / "root/.zelkra/tmp"));
  EXPECT_TRUE(fs::is_empty(tmp.path() / "root/.zelkra/uploads"));
}

// Runs `body` in a child process; returns its exit status (0 when body returns normally).
int run_child(const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int code = 0;
    try {
      body();
    } catch (const std::exception& e) {
      ::fprintf(stderr, "child failed: %s\n", e.what());
      code = 2;
    }
    ::_exit(code);
  }
  return pid;
}

int wait_child(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// Reads the counter, writes counter + 1 conditionally; retries when another writer won.
void increment(ObjectStore& store, const ObjectPath& k) {
  for (;;) {
    const GetResult current = store.get(k);
    const std::string next = std::to_string(std::stoll(current.bytes) + 1);
    try {
      store.put(k, next, {PutMode::update(current.meta.etag, std::nullopt)});
      return;
    } catch (const ObjectStoreError& e) {
      if (e.kind() != ObjectStoreError::Kind::Precondition) throw;
    }
  }
}

TEST(LocalFileObjectStore, TwoProcessesIncrementOneCounter) {
  TestTempDir tmp;
  const fs::path root = tmp.path() / "root";
  const ObjectPath counter = key("ns/counter");
  LocalFileObjectStore::open(root)->put(counter, "0");
  std::vector<pid_t> children;
  for (int c = 0; c < 2; ++c) {
    children.push_back(run_child([&] {
      const auto store = LocalFileObjectStore::open(root);
      for (int i = 0; i < 1000; ++i) increment(*store, counter);
    }));
  }
  for (pid_t pid : children) {
    const int status = wait_child(pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(LocalFileObjectStore::open(root)->get(counter).bytes, "2000");
}

TEST(LocalFileObjectStore, ObjectSurvivesSigkillRightAfterPut) {
  TestTempDir tmp;
  const fs::path root = tmp.path() / "root";
  const std::string body(3 << 20, 'z');
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = run_child([&] {
    const auto store = LocalFileObjectStore::open(root);
    store->put(key("ns/put"), body);
    store->put(key("ns/created"), body, {PutMode::create()});
    auto upload = store->begin_multipart(key("ns/multipart"));
    upload->put_part(0, body);
    upload->complete();
    const char byte = 1;
    (void)!::write(ready[1], &byte, 1);
    for (;;) ::pause();  // killed here, before any orderly exit
  });
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::kill(pid, SIGKILL);
  const int status = wait_child(pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  const auto store = LocalFileObjectStore::open(root);
  for (const char* k : {"ns/put", "ns/created", "ns/multipart"}) {
    EXPECT_TRUE(store->get(key(k)).bytes == body) << k;
  }
  ::close(ready[0]);
}

}  // namespace
}  // namespace zelkra::storage

namespace zelkra::storage {
namespace {

TEST(LocalFileObjectStore, WritesGetStrictlyLaterModificationTimes) {
  // The ETag is built from inode, modification time and size. File-system timestamps are
  // coarse (a clock tick of milliseconds), and a removed object's inode number is reused at
  // once: only a modification time that moves on every write keeps the ETags apart.
  TestTempDir tmp;
  const auto store = LocalFileObjectStore::open(tmp.path() / "root");
  std::chrono::system_clock::time_point previous{};
  for (int i = 0; i < 200; ++i) {
    if (i % 2) store->remove(key("k"));
    store->put(key("k"), "same");
    const auto modified = store->head(key("k")).last_modified;
    EXPECT_GT(modified, previous) << i;
    previous = modified;
  }
  // A current object stamped later than this process's clock (another process, clock skew):
  // a conditional update still lands after it.
  const fs::path file = tmp.path() / "root/k";
  const auto future = fs::file_time_type::clock::now() + std::chrono::hours(1);
  fs::last_write_time(file, future);
  const ObjectMeta stamped = store->head(key("k"));
  store->put(key("k"), "same", {PutMode::update(stamped.etag, std::nullopt)});
  EXPECT_GT(store->head(key("k")).last_modified, stamped.last_modified);
}

// The ETag is each of inode, modification time and size in lower-case hexadecimal without
// leading zeros, joined by '-': the digits of each number's width, at both ends of the range.
TEST(LocalFileObjectStore, EtagWritesEachNumberInShortestHexadecimal) {
  const uint64_t values[] = {0,         1,        0xf,      0x10,        0xff,
                             0x100,     0xabcdef, 1u << 31, 0x123456789, 0x7fffffffffffffff,
                             UINT64_MAX};
  for (const uint64_t inode : values) {
    for (const uint64_t size : values) {
      local::FileStat st;
      st.inode = inode;
      st.size = size;
      st.mtime_ns = static_cast<int64_t>(size ^ inode) & INT64_MAX;
      EXPECT_EQ(local::local_etag(st), fmt::format("{:x}-{:x}-{:x}", inode, st.mtime_ns, size));
    }
  }
}

}  // namespace
}  // namespace zelkra::storage
