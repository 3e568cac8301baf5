// Node SSTs written by the node SST writer for the read tests.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zelkra/catalog/schema/schema.h"
#include "zelkra/storage/sst/nodes/write/node_sst_writer.h"

namespace zelkra::storage::sst::nodes::testing {

inline NodeSstSummary write_table(const catalog::LabelDef& label, std::vector<NodeSstRow> rows,
                                  uint64_t row_group_rows) {
  NodeSstWriterOptions options;
  options.max_row_group_rows = row_group_rows;
  options.expected_keys = rows.size();
  NodeSstWriter writer(label, options, 4096);
  for (auto& row : rows) writer.push_row(std::move(row));
  return std::move(writer).finish();
}

}  // namespace zelkra::storage::sst::nodes::testing
