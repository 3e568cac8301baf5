// The columns of a label scan decoded straight from the committed memtable's records into Arrow
// builders, with no record kept in between: the lean road of scan_label_arrow.
//
// It serves the common case only: every property column of the label holds one kind among
// Bool, I64, F64 and Str (or nothing but Null). Anything else (another kind, two kinds in one
// column, text past 32-bit offsets) makes it give up, and the caller takes the road through
// records (label_scan_table.h), whose columns this one equals wherever it answers.
#pragma once

#include <optional>
#include <vector>

#include "zelkra/catalog/manifest.h"
#include "zelkra/storage/memtable/memtable_map.h"
#include "zelkra/storage/read/labels/label_scan_table.h"

namespace zelkra::storage {

// Rows below this many are decoded by the calling thread alone.
inline constexpr size_t kDirectScanPartRows = 16384;

// The columns of the live node entries of `memtable` that carry `label_id`, in key order (a
// committed memtable holds one version per key). None when the scan must take the record road.
// A record that cannot be read fails the scan with its StorageError, as the record road does.
std::optional<std::vector<LabelScanColumn>> direct_label_scan_columns(
    const MemtableMap& memtable, std::optional<uint32_t> label_id, const catalog::LabelDict& dict);

}  // namespace zelkra::storage
