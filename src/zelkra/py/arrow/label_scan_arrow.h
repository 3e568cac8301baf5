// The pyarrow.Table of scan_label_arrow.
//
// The table is `pyarrow.Table.from_arrays([pyarrow.array(values) for each column], names)` over
// the Python values of the scanned nodes: "id" (UUID text), "label" (first label or ""),
// "labels" (list of labels), "lsn", "schema_version" (ints), then per property key the
// property_value_to_py form of each node's value, or None where the node lacks the key.
// pyarrow's exceptions (and the conversions' own) pass unchanged.
//
// Storage builds the columns it can type directly (label_scan_table.h). Such a column is handed
// over (float vectors as lists of doubles) only when pyarrow types its Python values the same
// way without doubt: all bools, ints (in the signed 64-bit range), floats, strs or bytes, dates
// and datetimes within Python's years, label lists or float vectors with at least one item, or
// nothing but None. Every other column goes to pyarrow.array as Python values, so the inference
// rules are pyarrow's own.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <vector>

#include "zelkra/storage/read/labels/label_scan_table.h"
#include "zelkra/storage/record/node_record.h"

namespace zelkra::py {

namespace nb = nanobind;

nb::object label_scan_arrow_table(const nb::module_& pyarrow,
                                  const std::vector<storage::FlatNodeRecord>& records);

// The same table from columns decoded without records (LabelScanReader::scan_columns), when
// every column is one pyarrow would type as it is; none otherwise (the caller then takes the
// road through records, so the inference rules stay pyarrow's own).
std::optional<nb::object> label_scan_arrow_table_of_columns(
    const nb::module_& pyarrow, const std::vector<storage::LabelScanColumn>& columns);

}  // namespace zelkra::py
