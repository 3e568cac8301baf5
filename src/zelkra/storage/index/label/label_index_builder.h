// LabelIndexBuilder: writes the label membership index of one node table (label_index_format.h)
// from an ExternalPairSorter filled with (label id, empty key, NodeId) records. The records
// stream out of the sorter in (label, NodeId) order into a spooled paged index; then every
// page CRC is rewritten to bind the page to its table, its position and the whole page region,
// and the footer is appended. Streams throughout: one page in memory during the rewrite.
#pragma once

#include <cstdint>
#include <optional>

#include "zelkra/catalog/tables/sidecar_descriptors.h"
#include "zelkra/core/ids/uuid.h"
#include "zelkra/storage/index/external_pair_sorter.h"
#include "zelkra/storage/index/label/label_index_format.h"
#include "zelkra/storage/object_store/namespace_paths.h"

namespace zelkra::storage {

struct BuiltLabelIndex {
  catalog::LabelIndexDescriptor descriptor;  // for the table's SstDescriptor::label_index
  ObjectPath path;                           // where the caller uploads the object
  SpoolTempFile file;                        // header, pages and footer, rewound
  uint64_t length = 0;
};

struct LabelIndexBuilder {
  // Nothing when the sorter holds no record (the table then has no label index). Fails on a
  // record with a key, a (label, NodeId) pair given twice, and every file fault; the spool files
  // are closed (and so removed) on every way out.
  static std::optional<BuiltLabelIndex> build(ExternalPairSorter sorter,
                                              const NamespacePaths& paths, uint32_t level,
                                              const core::Uuid& binding,
                                              core::EnvLookup env = core::process_env());
  // Rewrites the CRC of every page of `file` (header and pages, `region_length` bytes) to its
  // binding CRC; returns the region CRC computed before the first rewrite.
  static uint32_t bind_pages(SpoolTempFile& file, uint64_t region_length,
                             const core::Uuid& binding);
};

}  // namespace zelkra::storage
