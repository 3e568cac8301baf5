// The object-store interface every back end implements (in-memory, local file, S3, GCS,
// Azure). Calls are synchronous (they block the calling thread until the store answers) and
// every operation may be called from any number of threads at once.
//
// Contract shared by all back ends (checked by object_store_conformance.h):
// - get/head of a missing key fail with ObjectStoreError NotFound; so does remove.
// - put Create fails with AlreadyExists when the key exists, atomically (two racing creates:
//   exactly one wins); put Update writes only when the object's current ETag and version equal
//   the expected ones (an absent expectation matches anything, a missing object has neither)
//   and fails with Precondition otherwise.
// - get with if_match fails with Precondition when the ETag differs; with if_none_match it
//   fails with NotModified when the ETag equals.
// - Ranges are half-open [start, end). start must not exceed end; a non-empty range must start
//   inside the object; its end is clamped to the object size and GetResult::range reports the
//   bytes actually returned. An empty range at or below the size returns no bytes.
// - A put, a create and a completed multipart upload are durable when they return (for the
//   local store: flushed to the device together with their directory entry), unless the put
//   asks for no durability (PutOptions::durable).
// - Every write gives the object a new ETag, also when the bytes are the same.
// - list returns every object strictly below the prefix at any depth, sorted by key;
//   list_with_delimiter returns the objects directly below the prefix and the common prefixes
//   one level down that hold at least one object.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/storage/object_store/byte_range.h"
#include "zelkra/storage/object_store/object_path.h"
#include "zelkra/storage/object_store/object_store_error.h"

namespace zelkra::storage {

struct ObjectMeta {
  ObjectPath location;
  std::chrono::system_clock::time_point last_modified;
  uint64_t size = 0;
  std::optional<std::string> etag;
  std::optional<std::string> version;
};

struct GetOptions {
  std::optional<std::string> if_match;       // Precondition unless the ETag equals
  std::optional<std::string> if_none_match;  // NotModified when the ETag equals
  std::optional<ByteRange> range;            // whole object when absent
  std::optional<std::string> version;        // read this object version
  // The caller reads an object that is never replaced under its key (a source pinned to an
  // immutable path): a store may answer from a file it already has open for the key instead of
  // looking the key up again. Ignored by stores that look up every read anyway.
  bool immutable = false;
};

struct GetResult {
  ObjectMeta meta;
  ByteRange range;  // the bytes of the object that `bytes` holds
  std::string bytes;
};

struct PutMode {
  enum class Kind : uint8_t { Overwrite, Create, Update };
  Kind kind = Kind::Overwrite;
  std::optional<std::string> etag;     // Update: expected current ETag
  std::optional<std::string> version;  // Update: expected current version

  static PutMode overwrite() { return {}; }
  static PutMode create() { return {Kind::Create, {}, {}}; }
  static PutMode update(std::optional<std::string> etag, std::optional<std::string> version) {
    return {Kind::Update, std::move(etag), std::move(version)};
  }
};

// A body that a store made ready ahead of its put (ObjectStore::prepare_bodies). Opaque to
// callers; the store that made it recognises it in a later put.
class PreparedBody {
 public:
  virtual ~PreparedBody() = default;

  // Lets the put that places this body return once the object is visible, before its name is
  // durable; flush_name() then makes it durable. Objects created one after another whose
  // durability is awaited together so flush their names together. Without a deferral, or when
  // the put did not place this body, flush_name() does nothing.
  virtual void defer_name_flush() {}
  virtual void flush_name() {}
};

struct PutOptions {
  PutMode mode;
  // From prepare_bodies of this store, for this very payload: the put then only names the
  // object. A body of another store, of other bytes, or already placed is ignored.
  std::shared_ptr<PreparedBody> prepared;
  // False for an advisory object whose loss in a crash is harmless (the "current.json" hint):
  // the put need not be durable when it returns. The local-file store flushes nothing and
  // replaces such an object by exchanging it with a spare file (local_advisory_spare.h).
  bool durable = true;
};

struct PutResult {
  std::optional<std::string> etag;
  std::optional<std::string> version;
};

struct ListResult {
  std::vector<ObjectMeta> objects;
  std::vector<ObjectPath> common_prefixes;
};

// S3 limits, applied to every store: part numbers 1..10000 (indices 0..9999), every part but
// the last at least 5 MiB, no part above 5 GiB.
inline constexpr uint32_t kMaxMultipartParts = 10000;
inline constexpr uint64_t kMinMultipartPartBytes = 5ull << 20;
inline constexpr uint64_t kMaxMultipartPartBytes = 5ull << 30;

// An in-progress multipart upload. put_part may be called concurrently for different indices
// and in any order; complete assembles parts 0..n-1 (n distinct parts, no gaps; zero parts make
// an empty object). After complete or abort the upload accepts nothing further.
class MultipartUpload {
 public:
  virtual ~MultipartUpload() = default;
  virtual std::string debug() const = 0;
  // Stores part `index` (0-based); a second call for the same index replaces it.
  virtual void put_part(uint32_t index, std::string_view payload) = 0;
  virtual PutResult complete() = 0;
  // Discards the upload and its parts. Aborting twice, or after complete, does nothing.
  virtual void abort() = 0;
};

class ObjectStore {
 public:
  virtual ~ObjectStore() = default;

  // The store's display text (what Client.store_repr returns) and its debug form.
  virtual std::string display() const = 0;
  virtual std::string debug() const = 0;
  // A name for this store's bytes that outlives the process (a local store's canonical root),
  // so a disk cache may serve them to a later process; none for stores known only by instance.
  virtual std::optional<std::string> cache_scope() const { return std::nullopt; }

  virtual PutResult put(const ObjectPath& key, std::string_view payload,
                        const PutOptions& options = {}) = 0;
  virtual std::unique_ptr<MultipartUpload> begin_multipart(const ObjectPath& key) = 0;
  // Makes the bodies of several coming create-only puts ready at once, so that their flushes
  // overlap and each put later only names its object (the local-file store writes and flushes
  // one unnamed file per payload, in parallel). Returns one body per payload, or none at all
  // when the store prepares nothing (the default) or preparing failed: the puts then do the
  // whole work and report any failure themselves. Nothing becomes visible.
  virtual std::vector<std::shared_ptr<PreparedBody>> prepare_bodies(
      std::span<const std::string_view> payloads);
  // Creates the object at `key` (create-only) from a body held in spool files: the chunks, then
  // the whole content of each open file of `files`, `len` bytes in all, where the store can take
  // the files as they are (the local-file store links an unnamed spool file at the key, or joins
  // the body once into a file of its own: local_spool_handoff.h). The caller gives the files up
  // and reads them again only when the store did not take the body. Returns nullopt, having
  // changed nothing, when the store does not take it (the default; also when an object exists
  // at the key): the caller then uploads the body itself.
  virtual std::optional<PutResult> create_from_spool(const ObjectPath& key,
                                                     std::span<const std::string> chunks,
                                                     std::span<const int> files, uint64_t len);
  virtual GetResult get(const ObjectPath& key, const GetOptions& options = {}) = 0;
  virtual ObjectMeta head(const ObjectPath& key) = 0;
  virtual std::vector<ObjectMeta> list(const ObjectPath& prefix = {}) = 0;
  virtual ListResult list_with_delimiter(const ObjectPath& prefix = {}) = 0;
  virtual void remove(const ObjectPath& key) = 0;

  // Convenience: the bytes of [start, end) (clamped to the object as get does).
  std::string get_range(const ObjectPath& key, uint64_t start, uint64_t end);
};

// Helpers shared by back ends that evaluate reads themselves.

// Applies if_match / if_none_match of `options` to an object's metadata: Precondition or
// NotModified as the contract above says.
void check_get_conditions(const ObjectMeta& meta, const GetOptions& options);
// The source text of a refused conditional update:
//   CAS failed: expected e_tag={} version={}, found e_tag={} version={}
// each value written None, or Some("...") quoted and escaped like a string literal.
std::string cas_failed_message(const std::optional<std::string>& expected_etag,
                               const std::optional<std::string>& expected_version,
                               const std::optional<std::string>& found_etag,
                               const std::optional<std::string>& found_version);
// The range a get returns for an object of `size` bytes (whole object when absent); a range
// with start > end, or a non-empty one starting at or past the end, is a Generic error of
// `store`.
ByteRange resolve_get_range(std::string_view store, const ObjectPath& key,
                            const std::optional<ByteRange>& range, uint64_t size);

}  // namespace zelkra::storage
