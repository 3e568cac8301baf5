/*
 * Turns finished side-car spools into objects to upload and fills in the descriptor that lets
 * readers find them. Upload objects carry the full path from NamespacePaths, while descriptors
 * record the key relative to the namespace. place_property_sidecar ties the two together: it
 * finishes the paged writer, then the legacy spool if there is one, and settles which of them the
 * descriptor names as its main object. Writer, spool and files are consumed by moves, so a caller
 * must not use them again after a successful call.
 */
#include "zelkra/storage/index/property/sidecar_build_result.h"

#include "zelkra/storage/index/paged_index_format.h"

namespace zelkra::storage {

FlushObject paged_index_object(const NamespacePaths& paths, uint32_t level, std::string_view name,
                               SpooledPagedIndex index) {
  return FlushObject{paths.sst_path(level, name), std::move(index).into_upload_body()};
}

FlushObject spool_file_object(const NamespacePaths& paths, uint32_t level, std::string_view name,
                              SpoolTempFile file, uint64_t length) {
  // The length comes from the caller and is not measured here, so it has to match what was written
  // to the file.
  SpooledObject body;
  body.files.push_back(std::move(file).into_spool_file());
  body.len = length;
  return FlushObject{paths.sst_path(level, name), std::move(body)};
}

std::string sidecar_relative_path(uint32_t level, std::string_view name) {
  return paged_index::sst_object_key(level, name);
}

template <class Descriptor>
bool place_property_sidecar(Descriptor& d, SpooledPagedIndexWriter& writer,
                            std::optional<LegacyPropertyMapSpool>& legacy,
                            const NamespacePaths& paths, uint32_t level,
                            std::string_view paged_name, std::string_view legacy_name,
                            std::vector<FlushObject>& objects) {
  // Read before anything is finished, because finish() consumes the writer. An oversized entry
  // means the paged index is not finished at all.
  const bool oversized = writer.has_oversized_entry();
  std::optional<FlushObject> paged_object;
  if (!oversized) {
    SpooledPagedIndex index = std::move(writer).finish();
    // The length is copied into the descriptor before the next statement moves `index` away.
    d.paged = catalog::PagedPropertyIndexDescriptor{sidecar_relative_path(level, paged_name),
                                                    index.total_length};
    // Held back rather than appended at once, so that the legacy object, when there is one, goes
    // into `objects` first.
    paged_object = paged_index_object(paths, level, paged_name, std::move(index));
  }
  if (legacy) {
    LegacyPropertyMapSpool::Finished finished = std::move(*legacy).finish();
    d.path = sidecar_relative_path(level, legacy_name);
    d.size_bytes = finished.length;
    d.format = catalog::SidecarFormat::BincodeV0;
    // Records that the paged index is absent because an entry did not fit, so a descriptor with
    // only a legacy map can be told from one that also has a paged index.
    d.paged_build_unsupported = oversized;
    objects.push_back(
        spool_file_object(paths, level, legacy_name, std::move(finished.file), finished.length));
  } else if (d.paged) {
    // The paged index becomes the main object. Path and size must be copied out before the reset
    // below, which then keeps the same object from being listed twice.
    d.path = d.paged->path;
    d.size_bytes = d.paged->size_bytes;
    d.format = catalog::SidecarFormat::PagedV1;
    d.paged.reset();
  } else {
    // Reached when an entry was oversized and no legacy map was spooled; nothing has been appended
    // to `objects` at this point.
    return false;
  }
  if (paged_object) objects.push_back(std::move(*paged_object));
  return true;
}

// The template body lives in this source file, so other files can link only against the descriptor
// types instantiated here. A new type needs a line here and a matching extern declaration in the
// header.
template bool place_property_sidecar(catalog::EqualityIndexDescriptor&, SpooledPagedIndexWriter&,
                                     std::optional<LegacyPropertyMapSpool>&, const NamespacePaths&,
                                     uint32_t, std::string_view, std::string_view,
                                     std::vector<FlushObject>&);
template bool place_property_sidecar(catalog::UniquePropertyIndexDescriptor&,
                                     SpooledPagedIndexWriter&,
                                     std::optional<LegacyPropertyMapSpool>&, const NamespacePaths&,
                                     uint32_t, std::string_view, std::string_view,
                                     std::vector<FlushObject>&);

}  // namespace zelkra::storage
