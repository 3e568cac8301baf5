// SnapshotState::node_property_pages: the descriptor screen, the per-snapshot reader cache, then
// the object pinned by a HEAD and opened.
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/object_store/shortcut_fallback.h"
#include "zelkra/storage/read/state/snapshot_state.h"
#include "zelkra/storage/sst/nodes/read/node_sst_object.h"

namespace zelkra::storage {

using sst::pages::NodePropertyPages;

std::shared_ptr<const NodePropertyPages> SnapshotState::node_property_pages(
    const catalog::SstDescriptor& sst) const {
  if (!NodePropertyPages::descriptor_usable(sst)) return nullptr;
  const catalog::NodePropertyPagesDescriptor& d = *sst.node_locator->property_pages;
  const std::string key = root_path_->empty() ? d.path : *root_path_ + "/" + d.path;
  if (auto hit = node_property_reader_cache().get(key)) return hit;
  std::shared_ptr<const NodePropertyPages> pages;
  try {
    auto source =
        sst::nodes::head_and_check(store_.store, ObjectPath::from_text(key), d.size_bytes);
    pages = NodePropertyPages::open(sst, std::move(source));
  } catch (const core::StorageError& e) {
    // A vanished or replaced object is read from the table's rows instead.
    if (!is_shortcut_fallback(e)) throw;
    return nullptr;
  }
  if (pages) node_property_reader_cache().insert(key, pages, pages->weight());
  return pages;
}

}  // namespace zelkra::storage
