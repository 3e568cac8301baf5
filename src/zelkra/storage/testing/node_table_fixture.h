// Node tables written into a store as a flush would leave them: the Parquet object from the node
// SST writer, its bloom side-car (when the writer gives one), its ".nloc2" node-locator side-car
// with the exact records and, when asked for, its label membership index and its node property
// pages, under sst/level{L}/; the descriptor is returned for a manifest that lists them. For the
// tests and benchmarks of the node reads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zelkra/catalog/manifest.h"
#include "zelkra/catalog/tables/sst_descriptor.h"
#include "zelkra/core/ids/uuid.h"
#include "zelkra/core/json/write_records.h"
#include "zelkra/storage/index/label/label_index_builder.h"
#include "zelkra/storage/index/node_locator_sidecar.h"
#include "zelkra/storage/manifest/loaded_manifest.h"
#include "zelkra/storage/object_store/store_handle.h"
#include "zelkra/storage/sst/nodes/read/exact_node_record.h"
#include "zelkra/storage/sst/nodes/write/node_sst_writer.h"
#include "zelkra/storage/sst/pages/node_property_pages_writer.h"
#include "zelkra/storage/testing/paged_index_test_sources.h"

namespace zelkra::storage::testing {

struct NodeTableContent {
  std::string name;         // object names: "{name}.parquet", "{name}.nloc2", "{name}.bloom"
  catalog::LabelDef label;  // the scope and the typed columns the table is written with
  std::vector<sst::nodes::NodeSstRow> rows;  // ascending ids
  uint32_t level = 0;
  uint64_t row_group_rows = sst::nodes::kDefaultRowGroupRows;
  bool locator = true;
  std::string locator_suffix = "nloc2";
  bool label_index = false;     // the label membership index and the per-label counts
  bool property_pages = false;  // the node property pages (needs the locator)
};

inline void put_object(const StoreHandle& store, const std::string& relative,
                       std::string_view body) {
  store.store->put(ObjectPath::from_text(store.paths.join().text() + "/" + relative), body);
}

// The ".nloc2" object of `rows`: the node locator and the node-record index.
inline std::string node_locator_object(const std::vector<sst::nodes::NodeSstRow>& rows) {
  NodeLocatorSidecarBuilder builder;
  for (const auto& row : rows) {
    const std::string_view payload = row.version ? std::string_view(*row.version) : "";
    builder.push(row.node_id,
                 sst::nodes::encode_exact_node_record(row.version ? &payload : nullptr, row.lsn));
  }
  return std::move(builder).finish().read_object();
}

// The label membership index of the live rows, uploaded; the descriptor's label_index.
inline void put_label_index(const StoreHandle& store, const NodeTableContent& table,
                            catalog::SstDescriptor& d) {
  ExternalPairSorter sorter(1 << 20);
  for (const auto& row : table.rows) {
    if (!row.version) continue;
    for (const uint32_t label : core::NodeWriteRecord::from_json(*row.version).labels) {
      sorter.push(label, "", row.node_id);
    }
  }
  std::optional<BuiltLabelIndex> built =
      LabelIndexBuilder::build(std::move(sorter), store.paths, table.level, d.id);
  if (!built) return;
  store.store->put(built->path, built->file.read_at(0, built->length));
  d.label_index = built->descriptor;
}

// The node property pages of the rows (tombstones without cells), uploaded; the locator's
// property_pages.
inline void put_property_pages(const StoreHandle& store, const NodeTableContent& table,
                               catalog::SstDescriptor& d) {
  sst::pages::NodePropertyPagesWriter writer(sst::pages::NodePropertyLimits{}, d.id.bytes);
  for (size_t i = 0; i < table.rows.size(); ++i) {
    const auto& row = table.rows[i];
    const core::PropertyMap properties =
        row.version ? core::NodeWriteRecord::from_json(*row.version).properties
                    : core::PropertyMap{};
    writer.push_rows(row.node_id, i, properties);
  }
  sst::pages::NodePropertyPagesOutput output = std::move(writer).finish();
  const std::string body = output.read_object();
  catalog::NodePropertyPagesDescriptor pages;
  pages.id = d.id;
  pages.parent_sst_id = d.id;
  pages.path = "sst/level" + std::to_string(table.level) + "/" + table.name + ".npp";
  pages.size_bytes = body.size();
  pages.format_version = 1;
  pages.node_count = output.node_count;
  pages.cell_count = output.cell_count;
  pages.property_count = output.property_count;
  pages.page_count = output.page_count;
  pages.content_xxh3 = output.content_xxh3;
  put_object(store, pages.path, body);
  d.node_locator->property_pages = pages;
}

inline catalog::SstDescriptor put_node_table(const StoreHandle& store,
                                             const NodeTableContent& table) {
  sst::nodes::NodeSstWriterOptions options;
  options.max_row_group_rows = table.row_group_rows;
  options.expected_keys = table.rows.size();
  sst::nodes::NodeSstWriter writer(table.label, options, 4096);
  for (const auto& row : table.rows) writer.push_row(row);
  const sst::nodes::NodeSstSummary summary = std::move(writer).finish();

  const std::string dir = "sst/level" + std::to_string(table.level) + "/";
  catalog::SstDescriptor d;
  d.id = core::Uuid::new_v4();
  d.kind = catalog::SstKind::Nodes;
  d.scope = table.label.name;
  d.level = table.level;
  d.path = dir + table.name + ".parquet";
  d.size_bytes = static_cast<uint64_t>(summary.bytes->size());
  d.row_count = summary.row_count;
  d.min_key = summary.min_key.bytes;
  d.max_key = summary.max_key.bytes;
  d.min_lsn = summary.lsn_min;
  d.max_lsn = summary.lsn_max;
  d.schema_version_min = summary.schema_version_min;
  d.schema_version_max = summary.schema_version_max;
  d.kind_specific.variant = catalog::NodeTableStats{summary.tombstone_count};
  put_object(store, d.path,
             std::string_view(reinterpret_cast<const char*>(summary.bytes->data()),
                              static_cast<size_t>(summary.bytes->size())));
  if (summary.bloom) {
    const std::string body = summary.bloom->encode();
    catalog::BloomDescriptor bloom;
    bloom.path = dir + table.name + ".bloom";
    bloom.size_bytes = static_cast<uint32_t>(body.size());
    d.bloom = bloom;
    put_object(store, bloom.path, body);
  }
  if (table.locator) {
    const std::string body = node_locator_object(table.rows);
    catalog::NodeLocatorDescriptor locator;
    locator.path = dir + table.name + "." + table.locator_suffix;
    locator.size_bytes = body.size();
    locator.entry_count = table.rows.size();
    d.node_locator = locator;
    put_object(store, locator.path, body);
    if (table.property_pages) put_property_pages(store, table, d);
  }
  if (table.label_index) put_label_index(store, table, d);
  return d;
}

// A manifest of `version` listing `ssts`, with the label definitions and label names given.
inline std::shared_ptr<const LoadedManifest> manifest_of(
    std::vector<catalog::SstDescriptor> ssts, const std::vector<catalog::LabelDef>& labels,
    const std::vector<std::string>& label_names, uint64_t version = 1) {
  catalog::Manifest manifest;
  manifest.version = version;
  for (const auto& label : labels) manifest.schema.labels[label.name] = label;
  manifest.label_dict = catalog::LabelDict::from_names(label_names);
  manifest.ssts = std::move(ssts);
  return std::make_shared<const LoadedManifest>(LoadedManifest::make(
      catalog::ManifestPointer{version, 1, "p"}, std::move(manifest), std::nullopt, std::nullopt));
}

}  // namespace zelkra::storage::testing
