/*
 * Tests the upload of spooled bodies, from the part plan to the final HEAD, and the guard that
 * aborts unfinished multipart uploads. A recording store wraps the in-memory one: it logs
 * requests, counts parts in flight and can fail a part, fail the completion or skew the size a
 * HEAD reports. Helpers build a body of known bytes, split it over chunks and a temporary spool
 * file, and turn a StorageError into text. The tests then compare the log, the stored bytes and
 * the error text, and several check that the temporary folder is empty again. The cases expect the
 * PUT or multipart requests of the ordinary upload, not a handoff of spool files.
 */
#include "zelkra/storage/object_store/upload/spooled_object.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/object_store/local/local_file_ops.h"
#include "zelkra/storage/object_store/upload/multipart_upload_guard.h"
#include "zelkra/storage/testing/test_temp_dir.h"

namespace zelkra::storage {
namespace {

using core::StorageError;
// The part size for bodies up to 10000 * 5 MiB, so cases one byte either side of it test the
// switch from PUT to multipart.
constexpr uint64_t kPart = kSpooledMinPartBytes;

// An in-memory store that records the requests of an upload and fails on demand.
class RecordingStore : public ObjectStore {
 public:
  // Part threads write here at the same time: the mutex covers the vectors and plain counters, the
  // atomics stand alone. Tests read the fields without the lock once upload() has returned, when
  // its tasks have finished.
  struct Log {
    std::mutex mu;
    std::vector<uint64_t> puts;                        // payload sizes
    std::vector<std::pair<uint32_t, uint64_t>> parts;  // index, size
    int begun = 0, completes = 0, aborts = 0;
    std::atomic<int> in_flight{0}, max_in_flight{0};
  };

  // Index of the part to fail; while empty it compares unequal to every index, so no part fails.
  std::optional<uint32_t> fail_part;
  bool fail_complete = false;
  // Added to the size a HEAD reports, to imitate a stored object of the wrong length; the stored
  // bytes stay as they are.
  int64_t head_size_skew = 0;
  Log log;

  std::string display() const override { return "Recording"; }
  std::string debug() const override { return "Recording"; }
  PutResult put(const ObjectPath& key, std::string_view payload,
                const PutOptions& options = {}) override {
    {
      std::lock_guard lock(log.mu);
      log.puts.push_back(payload.size());
    }
    return inner_.put(key, payload, options);
  }
  std::unique_ptr<MultipartUpload> begin_multipart(const ObjectPath& key) override {
    std::lock_guard lock(log.mu);
    ++log.begun;
    // The upload keeps a reference to this store for its log and switches, so the store must
    // outlive it.
    return std::make_unique<Upload>(*this, inner_.begin_multipart(key));
  }
  GetResult get(const ObjectPath& key, const GetOptions& options = {}) override {
    return inner_.get(key, options);
  }
  ObjectMeta head(const ObjectPath& key) override {
    ObjectMeta meta = inner_.head(key);
    meta.size += head_size_skew;
    return meta;
  }
  std::vector<ObjectMeta> list(const ObjectPath& prefix = {}) override {
    return inner_.list(prefix);
  }
  ListResult list_with_delimiter(const ObjectPath& prefix = {}) override {
    return inner_.list_with_delimiter(prefix);
  }
  void remove(const ObjectPath& key) override { inner_.remove(key); }

 private:
  class Upload : public MultipartUpload {
   public:
    Upload(RecordingStore& store, std::unique_ptr<MultipartUpload> inner)
        : store_(store), inner_(std::move(inner)) {}
    std::string debug() const override { return "Upload"; }
    // Called from several task threads at once. The part is logged before the failure switch is
    // looked at, so a failed part appears in the log too.
    void put_part(uint32_t index, std::string_view payload) override {
      Log& log = store_.log;
      const int now = ++log.in_flight;
      // Raises the maximum without a lock. A failed exchange reloads `seen` and the test runs
      // again: with now = 5 and seen = 3, if another thread has just stored 6, the exchange fails,
      // seen becomes 6 and the loop ends with 6 kept.
      for (int seen = log.max_in_flight;
           now > seen && !log.max_in_flight.compare_exchange_weak(seen, now);) {
      }
      // Counts the part out on a throw as well; otherwise an injected failure would leave
      // in_flight above 0 and look like a part that was not waited for.
      struct Leave {
        Log& log;
        ~Leave() { --log.in_flight; }
      } leave{log};
      {
        std::lock_guard lock(log.mu);
        log.parts.emplace_back(index, payload.size());
      }
      if (store_.fail_part == index) {
        throw ObjectStoreError::generic("Recording", fmt::format("part {} failed", index));
      }
      inner_->put_part(index, payload);
    }
    PutResult complete() override {
      {
        std::lock_guard lock(store_.log.mu);
        // Counted before the failure switch, so a completion that fails still shows as attempted.
        ++store_.log.completes;
      }
      if (store_.fail_complete) throw ObjectStoreError::generic("Recording", "complete failed");
      return inner_->complete();
    }
    void abort() override {
      {
        std::lock_guard lock(store_.log.mu);
        ++store_.log.aborts;
      }
      inner_->abort();
    }

   private:
    RecordingStore& store_;
    std::unique_ptr<MultipartUpload> inner_;
  };

  InMemoryObjectStore inner_;
};

std::string pattern(size_t size) {
  std::string out(size, '\0');
  // i * 131 alone would repeat every 256 bytes; the i / 977 term shifts the sequence as it goes,
  // so full parts stored in the wrong order would not compare equal to the body.
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
  return out;
}

// A temporary spool file holding `bytes`, removed when the SpoolFile is released; its read
// position is left at the end, as a producer leaves it.
SpoolFile spool_file(const TestTempDir& dir, std::string_view bytes) {
  // Shared by the whole process so that each call gets a fresh name, which O_EXCL insists on.
  static std::atomic<int> counter{0};
  const std::filesystem::path path = dir.path() / fmt::format("spool-{}", counter++);
  local::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  EXPECT_TRUE(fd.valid());
  local::write_all(fd.get(), bytes, path);
  return SpoolFile(std::move(fd), path);
}

// A body of `body.size()` bytes split into two chunks (plus an empty one) and a spool file.
SpooledObject spooled(const TestTempDir& dir, const std::string& body, uint64_t len) {
  SpooledObject object;
  // A body of 100 bytes becomes chunks of 7, 0 and 93 bytes and an empty file; one of 5 MiB
  // becomes 7, 0 and 1000 bytes with the rest in the file. `len` is passed separately so that a
  // test can declare a wrong length.
  const size_t a = std::min<size_t>(body.size(), 7);
  const size_t b = std::min<size_t>(body.size() - a, 1000);
  object.chunks = {body.substr(0, a), "", body.substr(a, b)};
  object.files.push_back(spool_file(dir, std::string_view(body).substr(a + b)));
  object.len = len;
  return object;
}

// Catches StorageError alone: another exception type escapes and fails the test, which shows that
// store errors were converted.
std::string storage_error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const StorageError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(SpooledObject, PlansPartsWithinTheS3Limits) {
  struct Case {
    uint64_t len;
    uint64_t part_size;
    uint64_t part_count;
  };
  // The lengths sit on both sides of each change in the plan. One byte past 10000 * kPart no
  // longer fits in 10000 parts of the minimum size, so the part size grows by one byte and the
  // count stays at 10000.
  const Case cases[] = {
      {0, kPart, 0},
      {kPart - 1, kPart, 1},
      {kPart, kPart, 1},
      {kPart + 1, kPart, 2},
      {10000 * kPart, kPart, 10000},
      {10000 * kPart + 1, kPart + 1, 10000},
      {kSpooledMaxObjectBytes, 549755814, 10000},
  };
  for (const Case& c : cases) {
    const SpooledUploadPlan plan = plan_spooled_upload(c.len);
    EXPECT_EQ(plan.part_size, c.part_size) << c.len;
    EXPECT_EQ(plan.part_count, c.part_count) << c.len;
    EXPECT_EQ(plan.concurrency, 8u);
  }
  EXPECT_EQ(storage_error_text([] { plan_spooled_upload(kSpooledMaxObjectBytes + 1); }),
            "invariant violation: spooled object length 5497558138881 exceeds the S3 object "
            "limit 5497558138880");
}

TEST(SpooledObject, UploadsByPutOrMultipart) {
  struct Case {
    uint64_t len;
    std::vector<uint64_t> puts;
    std::vector<uint64_t> parts;
  };
  // A body of exactly one part already goes multipart, with a single part; an empty body is still
  // one PUT, of 0 bytes.
  const Case cases[] = {
      {0, {0}, {}},
      {100, {100}, {}},
      {kPart - 1, {kPart - 1}, {}},
      {kPart, {}, {kPart}},
      {kPart + 1, {}, {kPart, 1}},
  };
  for (const Case& c : cases) {
    TestTempDir dir;
    auto store = std::make_shared<RecordingStore>();
    const ObjectPath path = ObjectPath::from_text("ns/sst/level0/t");
    const std::string body = pattern(c.len);
    spooled(dir, body, c.len).upload(store, path);
    EXPECT_EQ(store->log.puts, c.puts) << c.len;
    // Parts are logged in the order their threads reach the log, so sizes are placed by index
    // before comparing. A missing part would leave a 0, and an index out of range throws.
    std::vector<uint64_t> part_sizes(c.parts.size());
    for (const auto& [index, size] : store->log.parts) part_sizes.at(index) = size;
    EXPECT_EQ(part_sizes, c.parts) << c.len;
    EXPECT_EQ(store->log.aborts, 0);
    EXPECT_TRUE(store->get(path).bytes == body) << c.len;
    // The store keeps its objects in memory, so the spool file was the folder's one entry.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "spool file left behind";
  }
}

TEST(SpooledObject, RefusesABodyOfTheWrongLength) {
  struct Case {
    std::vector<std::string> chunks;
    std::string file;
    uint64_t len;
    std::string message;  // empty: accepted
  };
  const auto mismatch = [](uint64_t len, uint64_t observed, const char* detail) {
    return fmt::format(
        "invariant violation: spooled object length disagrees with descriptor: expected {} "
        "bytes, observed at least {}: {}",
        len, observed, detail);
  };
  // The surplus cases differ in where the extra byte sits: "abcd" leaves it in the chunk being
  // read, "abc" then "d" in a queued chunk, and "d" in the file. With 3 bytes declared they all
  // report at least 4. Empty trailing chunks are accepted.
  const Case cases[] = {
      {{"abc"}, "", 4, mismatch(4, 3, "spool ended before the descriptor length")},
      {{"ab"}, "c", 4, mismatch(4, 3, "spool ended before the descriptor length")},
      {{"abcd"}, "", 3, mismatch(3, 4, "prefix contains trailing bytes")},
      {{"abc", "d"}, "", 3, mismatch(3, 4, "prefix contains trailing chunks")},
      {{"abc"}, "d", 3, mismatch(3, 4, "spool file contains trailing bytes")},
      {{"a", "bc"}, "d", 3, mismatch(3, 4, "spool file contains trailing bytes")},
      {{"abc", "", ""}, "", 3, ""},
      {{"", "a"}, "bc", 3, ""},
  };
  for (const Case& c : cases) {
    TestTempDir dir;
    auto store = std::make_shared<RecordingStore>();
    SpooledObject object;
    object.chunks = c.chunks;
    object.files.push_back(spool_file(dir, c.file));
    object.len = c.len;
    const std::string text =
        storage_error_text([&] { std::move(object).upload(store, ObjectPath::from_text("k")); });
    if (c.message.empty()) {
      EXPECT_EQ(text, "(no error)");
      EXPECT_EQ(store->get(ObjectPath::from_text("k")).bytes, "abc");
    } else {
      EXPECT_EQ(text, c.message);
      // These lengths are far below one part, so the check happens while the single payload is
      // read, ahead of the PUT.
      EXPECT_TRUE(store->log.puts.empty()) << "a wrong body must not be sent";
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }

  // In a multipart upload the shortfall shows in the last part; the upload is aborted.
  TestTempDir dir;
  auto store = std::make_shared<RecordingStore>();
  // Part 0 is full and is started; the second read wants 10 bytes and finds 5, hence an observed
  // count of kPart + 5. The abort must follow even though a part was already on its way.
  const std::string body = pattern(kPart + 5);
  EXPECT_EQ(storage_error_text(
                [&] { spooled(dir, body, kPart + 10).upload(store, ObjectPath::from_text("k")); }),
            mismatch(kPart + 10, kPart + 5, "spool ended before the descriptor length"));
  EXPECT_EQ(store->log.aborts, 1);
  EXPECT_EQ(store->log.completes, 0);
  EXPECT_THROW(store->head(ObjectPath::from_text("k")), ObjectStoreError);
}

TEST(SpooledObject, PartFailureAbortsAfterDrainingThePartsInFlight) {
  TestTempDir dir;
  auto store = std::make_shared<RecordingStore>();
  // The third part fails while others may still be running.
  store->fail_part = 2;
  const uint64_t len = 10 * kPart + 3;  // 11 parts: more than can be in flight at once
  const std::string text = storage_error_text(
      [&] { spooled(dir, pattern(len), len).upload(store, ObjectPath::from_text("k")); });
  EXPECT_EQ(text, "object store error: Recording error: part 2 failed");
  // Exactly one abort: the explicit one empties the guard, so its destructor has nothing left to
  // do.
  EXPECT_EQ(store->log.aborts, 1);
  EXPECT_EQ(store->log.completes, 0);
  // Shows that upload() waited for its parts before returning: a part still running would be
  // counted here.
  EXPECT_EQ(store->log.in_flight.load(), 0);
  EXPECT_LE(store->log.max_in_flight.load(), 8);
  EXPECT_THROW(store->head(ObjectPath::from_text("k")), ObjectStoreError);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  // Without failures every part goes up, never more than 8 at once.
  auto clean = std::make_shared<RecordingStore>();
  const std::string body = pattern(len);
  spooled(dir, body, len).upload(clean, ObjectPath::from_text("k"));
  EXPECT_EQ(clean->log.parts.size(), 11u);
  EXPECT_LE(clean->log.max_in_flight.load(), 8);
  EXPECT_TRUE(clean->get(ObjectPath::from_text("k")).bytes == body);
}

TEST(SpooledObject, FailedCompletionIsAbortedAndReported) {
  TestTempDir dir;
  auto store = std::make_shared<RecordingStore>();
  store->fail_complete = true;
  // One full part is the smallest body that takes the multipart road, and with it the completion
  // step.
  EXPECT_EQ(storage_error_text([&] {
              spooled(dir, pattern(kPart), kPart).upload(store, ObjectPath::from_text("k"));
            }),
            "object store error: Recording error: complete failed");
  EXPECT_EQ(store->log.completes, 1);
  // The guard still holds the upload after a failed completion, which makes this abort possible.
  EXPECT_EQ(store->log.aborts, 1);
}

TEST(SpooledObject, VerifiesTheUploadedObject) {
  TestTempDir dir;
  auto store = std::make_shared<RecordingStore>();
  // The PUT stores 5 bytes and HEAD answers 6, so the upload fails although the store accepted the
  // body.
  store->head_size_skew = 1;
  EXPECT_EQ(storage_error_text(
                [&] { spooled(dir, "hello", 5).upload(store, ObjectPath::from_text("a/b")); }),
            "invariant violation: uploaded object verification failed for a/b: HEAD returned a/b "
            "with 6 bytes, expected 5");
  // A HEAD that fails is reported as a store error, not as a failed comparison.
  EXPECT_EQ(storage_error_text([&] {
              SpooledObject::verify_uploaded(*store, ObjectPath::from_text("missing"), 0);
            }),
            "object store error: object not found at missing: no such object");
}

TEST(MultipartUploadGuard, CompletesOnceAndAbortsWhenReleased) {
  auto store = std::make_shared<RecordingStore>();
  const ObjectPath path = ObjectPath::from_text("k");
  {
    MultipartUploadGuard guard(store->begin_multipart(path), path);
    guard.upload().put_part(0, "x");
    guard.complete();
    EXPECT_FALSE(guard.holds_upload());
    EXPECT_EQ(storage_error_text([&] { guard.complete(); }),
              "invariant violation: multipart upload guard used after completion");
    guard.abort();  // nothing left to abort
  }
  // Neither the explicit abort nor the guard's destructor reached the store after the completion.
  EXPECT_EQ(store->log.aborts, 0);
  {
    // Leaving the block without complete() makes the destructor abort. The abort goes through the
    // upload itself, so the path given to the guard plays no part in it.
    MultipartUploadGuard guard(store->begin_multipart(ObjectPath::from_text("dropped")), path);
    guard.upload().put_part(0, "x");
  }
  EXPECT_EQ(store->log.aborts, 1);
  EXPECT_THROW(store->head(ObjectPath::from_text("dropped")), ObjectStoreError);
}

}  // namespace
}  // namespace zelkra::storage
