// Node and edge records as the read methods return them to Python.
//
//   node  {"id": uuid text, "label": first label or "", "labels": [labels ascending],
//          "lsn": int, "schema_version": int, "properties": {name: value}}
//   edge  {"edge_type": str, "src": uuid text, "dst": uuid text, "lsn": int,
//          "properties": {name: value}}
// UUID texts are lower-case and hyphenated; LSNs are unsigned 64-bit, so they stay positive.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "zelkra/catalog/manifest.h"
#include "zelkra/storage/read/edges/edge_reader.h"
#include "zelkra/storage/read/nodes/node_reader.h"
#include "zelkra/storage/record/edge_record.h"
#include "zelkra/storage/record/node_record.h"

namespace zelkra::py {

namespace nb = nanobind;

// A Python int of an unsigned 64-bit count (an LSN above the signed range stays positive).
nb::object unsigned_int(uint64_t n);

nb::dict node_record_to_dict(const storage::NodeRecord& record);
// node_record_to_dict of the record that a stored node version decodes to (what
// NodeReader::lookup_text hands out), built straight from its NodeWriteRecord text with no
// record in between, its label ids named through `labels`; None when `label` is not empty and
// the node lacks it. Not built (none) when the text's property names do not strictly ascend,
// which only the record road orders. Throws StorageError for a text that does not decode.
std::optional<nb::object> node_text_to_dict(const storage::NodeVersionText& version,
                                            const catalog::LabelDict& labels,
                                            std::string_view label);
nb::dict edge_record_to_dict(const storage::EdgeRecord& record);

nb::list node_records_to_list(const std::vector<storage::NodeRecord>& records);
nb::list edge_records_to_list(const std::vector<storage::EdgeRecord>& records);
// edge_records_to_list of the edges that EdgeReader::lookup_text hands out, those given as text
// built straight from it with no property map in between. Not built (none) when a text's
// property names do not strictly ascend, which only the record road orders. Throws
// core::JsonError for a text that does not decode.
std::optional<nb::list> edge_versions_to_list(std::string_view edge_type,
                                              const std::vector<storage::EdgeLookupVersion>& edges);
// edge_versions_to_list of the edges that EdgeReader::lookup_text_rows hands out as rows, built
// straight from them: the same dicts (keys, order, value types) in the same order, and the
// same none and errors.
std::optional<nb::list> edge_rows_to_list(std::string_view edge_type,
                                          const storage::SoleTableEdgeRows& edges);

}  // namespace zelkra::py
