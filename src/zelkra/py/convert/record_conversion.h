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
#include <vector>

#include "zelkra/storage/record/edge_record.h"
#include "zelkra/storage/record/node_record.h"

namespace zelkra::py {

namespace nb = nanobind;

// A Python int of an unsigned 64-bit count (an LSN above the signed range stays positive).
nb::object unsigned_int(uint64_t n);

nb::dict node_record_to_dict(const storage::NodeRecord& record);
nb::dict edge_record_to_dict(const storage::EdgeRecord& record);

nb::list node_records_to_list(const std::vector<storage::NodeRecord>& records);
nb::list edge_records_to_list(const std::vector<storage::EdgeRecord>& records);

}  // namespace zelkra::py
