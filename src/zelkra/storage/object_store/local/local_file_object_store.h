// LocalFileObjectStore: the store of a file:// namespace. Each object is one file below the
// root directory (the key's parts, still percent-encoded, are the path components), and the
// directory ".zelkra" below the root holds the store's own files:
//
//   .zelkra/cas.lock       lock of conditional updates (see cas_lock.h)
//   .zelkra/tmp/           files being written, placed into the tree by rename or link
//   .zelkra/uploads/<id>/  parts of multipart uploads in progress
//
// Durability: a put, a create and a completed multipart upload return only after the file is
// flushed, linked or renamed into place and its directory flushed (a prepared body was flushed
// before the put, which links it); a crash leaves either the
// old object or the new one, never a partial file. Create-only is atomic (link(2) fails on an
// existing key). Conditional updates hold the cas.lock across the metadata read, the
// comparison and the rename. All file-system work uses the canonical root fixed at opening,
// so a relative root and a later chdir cannot point the store at another directory.
// Listings hide every key whose text begins with ".zelkra".
#pragma once

#include <filesystem>
#include <memory>

#include "zelkra/storage/object_store/batched_range_reads.h"
#include "zelkra/storage/object_store/object_store.h"

namespace zelkra::storage {

namespace local {
struct StoreRoot;
struct OpenObject;
}  // namespace local

class LocalFileObjectStore : public ObjectStore, public BatchedRangeReads {
 public:
  // Creates `root` with its missing parents and ".zelkra" inside it, canonicalises it and
  // returns the store. Throws ObjectStoreError (Generic, store "LocalFileObjectStore").
  static std::shared_ptr<LocalFileObjectStore> open(const std::filesystem::path& root);

  ~LocalFileObjectStore() override;

  // The root as the opener wrote it, and the canonical directory that every operation uses.
  const std::filesystem::path& root() const noexcept;
  const std::filesystem::path& canonical_root() const noexcept;

  std::string display() const override;  // LocalFileObjectStore(<root as written>)
  std::string debug() const override;    // LocalFileObjectStore { root: "<root>" }
  std::optional<std::string> cache_scope() const override;  // "file:" + canonical root

  PutResult put(const ObjectPath& key, std::string_view payload,
                const PutOptions& options = {}) override;
  std::unique_ptr<MultipartUpload> begin_multipart(const ObjectPath& key) override;
  // Unnamed files, flushed in parallel; a create-only put links them (local_unnamed_body.h).
  std::vector<std::shared_ptr<PreparedBody>> prepare_bodies(
      std::span<const std::string_view> payloads) override;
  // Links an unnamed spool file at the key, or joins the body once (local_spool_handoff.h).
  std::optional<PutResult> create_from_spool(const ObjectPath& key,
                                             std::span<const std::string> chunks,
                                             std::span<const int> files, uint64_t len) override;
  GetResult get(const ObjectPath& key, const GetOptions& options = {}) override;
  // One look at the file the key names (one stat when a kept descriptor still has it open),
  // then one read per range from that file.
  RangesResult get_ranges(const ObjectPath& key, std::span<const ByteRange> ranges,
                          const GetOptions& options) override;
  RangesReadInto get_ranges_into(const ObjectPath& key, std::span<const ByteRange> ranges,
                                 std::span<char* const> into, const GetOptions& options) override;
  // Immutable reads only (GetOptions::immutable): a range of a kept descriptor's file from its
  // one mapping (read_descriptor_cache.h), when the file still holds every byte it held when
  // the descriptor was opened (one fstat) and the range lies within them.
  std::optional<MappedRange> get_mapped(const ObjectPath& key, ByteRange range,
                                        const GetOptions& options) noexcept override;
  ObjectMeta head(const ObjectPath& key) override;
  std::vector<ObjectMeta> list(const ObjectPath& prefix = {}) override;
  ListResult list_with_delimiter(const ObjectPath& prefix = {}) override;
  void remove(const ObjectPath& key) override;

 private:
  explicit LocalFileObjectStore(std::shared_ptr<local::StoreRoot> root);
  // The regular file at `key`, open, with its metadata (refusals as get makes them). With
  // `immutable` a kept descriptor of the key serves without a look at the path
  // (read_descriptor_cache.h).
  local::OpenObject open_object(const ObjectPath& key, bool immutable);
  // Places a put's payload (put without forgetting the key's kept descriptor).
  PutResult place_put(const ObjectPath& key, std::string_view payload, const PutOptions& options);
  std::shared_ptr<local::StoreRoot> root_;  // shared with the store's uploads and bodies
};

// True for a key that listings of a local-file store never show: its text begins with
// ".zelkra" (".zelkra/cas.lock" and ".zelkrax" are hidden, "a/.zelkra" is not).
bool is_hidden_local_key(std::string_view key_text) noexcept;

}  // namespace zelkra::storage
