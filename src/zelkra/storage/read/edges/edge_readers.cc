// The edge-reader cache of a snapshot: each edge table's paged reader is opened (one HEAD, then
// the reader's verified reads of tail, footer, binding, checksum directory and fence) once per
// snapshot while the cache keeps it, so that one expansion or one batch of edge points does not
// open a table per node. A reader opened by one snapshot is also kept in the edge-reader cache of
// the attached cache set, so that the next snapshot (one per point read of a client) finds it
// open: a table never changes under its path, and the set's sweep drops the readers of tables
// that left the manifest. Such a reader keeps the pages it verified and decoded in the set's
// edge page cache, so that a later read of the same page costs a cache lookup.
#include <arrow/buffer.h>
#include <fmt/format.h>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/core/runtime/saturating_arithmetic.h"
#include "zelkra/storage/object_store/store_call.h"
#include "zelkra/storage/read/edges/edge_reader.h"
#include "zelkra/storage/read_cache/storage_caches.h"
#include "zelkra/storage/sst/edges/edge_property_pages.h"
#include "zelkra/storage/sst/edges/paged/paged_edge_reader.h"

namespace zelkra::storage {
namespace {

using sst::edges::PagedEdgeReader;

using core::saturating_add;

using core::saturating_mul;

// What a cached reader costs: its fixed part, the key, the section table, the fence, the page
// checksum directory, the key array it retains and its index of cached pages. A freshly opened
// reader holds no whole object, so none is counted.
uint64_t reader_weight(const std::string& key, const PagedEdgeReader& reader) {
  uint64_t weight = saturating_add(256, key.size());
  weight = saturating_add(weight, saturating_add(536, reader.path().size()));
  for (const auto& section : reader.footer().sections) {
    weight = saturating_add(weight, saturating_add(56, section.name.size()));
  }
  if (reader.fence()) {
    weight = saturating_add(weight, 32);
    weight = saturating_add(weight, saturating_mul(24, reader.fence()->entries.size()));
  }
  if (const auto checks = reader.page_checks()) {
    weight = saturating_add(weight, 32);
    for (const auto& section : checks->sections) {
      weight = saturating_add(weight, 40);
      weight = saturating_add(weight, saturating_mul(8, section.pages.size()));
    }
  }
  weight = saturating_add(weight, reader.page_memo_bytes());
  if (const Bytes& keys = reader.unfenced_keys()) {
    weight = saturating_add(weight, static_cast<uint64_t>(keys->size()));
  }
  return weight;
}

// Whether the reader may come to hold the whole object: a table without page checksums is read
// from its image, and so is a property stream in a form that cannot be read page by page. The
// cache set keeps a reader far longer than a snapshot, so such a reader is charged the object
// up front.
bool may_load_image(const PagedEdgeReader& reader) {
  if (!reader.page_verified()) return true;
  for (const auto& section : reader.footer().sections) {
    if (section.kind == sst::edges::section_kind::kPropertyStream &&
        section.codec != sst::edges::kPropertyCodecPages &&
        section.codec != sst::edges::kPropertyCodecPagesZstd) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::shared_ptr<const PagedEdgeReader> EdgeReader::paged_reader(const std::string& path) const {
  std::optional<core::ProfileScope> scope =
      core::ProfileScope::start_if_enabled("Snapshot::fetch_paged_edge_reader");
  SnapshotReaderCache<std::string, PagedEdgeReader>& cache = state_.edge_reader_cache();
  if (std::shared_ptr<const PagedEdgeReader> hit = cache.get(path)) return hit;
  StorageCaches* shared = state_.storage_caches().get();
  if (shared) {
    if (std::shared_ptr<const void> kept = shared->get_edge_reader(path)) {
      std::shared_ptr<const PagedEdgeReader> reader =
          std::static_pointer_cast<const PagedEdgeReader>(kept);
      cache.insert(path, reader, reader_weight(path, *reader));
      return reader;
    }
  }
  // Opened without the cache's lock: two racing misses each open a reader, and the later
  // insert replaces the earlier one; both read the same immutable object.
  const ObjectPath location = ObjectPath::from_text(path);
  ObjectMeta meta = store_call([&] { return state_.store().store->head(location); });
  if (!(meta.location == location)) {
    throw core::StorageError::corrupted(
        location.text(), fmt::format("edge HEAD returned metadata for unexpected location {}",
                                     meta.location.text()));
  }
  std::shared_ptr<const PagedEdgeReader> reader =
      PagedEdgeReader::open(PinnedObjectRangeSource::open(state_.store().store, std::move(meta)),
                            shared ? shared->edge_pages() : nullptr);
  core::profile::record("Snapshot::fetch_paged_edge_reader.opened", 0);
  const uint64_t weight = reader_weight(path, *reader);
  cache.insert(path, reader, weight);
  if (shared) {
    shared->insert_edge_reader(
        path, reader, may_load_image(*reader) ? saturating_add(weight, reader->size()) : weight);
  }
  return reader;
}

}  // namespace zelkra::storage
