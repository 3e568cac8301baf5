#include "zelkra/storage/flush/flush_build.h"

#include <fmt/format.h>

#include "zelkra/core/storage_error.h"
#include "zelkra/storage/flush/edge_flush_build.h"

namespace zelkra::storage::flush {

void build_node_table(const FlushBuildRequest& request, std::vector<FlushBuildOutput>&) {
  throw core::StorageError::precondition(fmt::format(
      "flush cannot write node tables yet: the memtable holds {} node rows; the memtable and "
      "the WAL are kept unchanged",
      request.rows.nodes.size()));
}

std::vector<FlushBuildOutput> flush_build_ssts(const FlushBuildRequest& request) {
  std::vector<FlushBuildOutput> outputs;
  if (!request.rows.nodes.empty()) build_node_table(request, outputs);
  std::vector<FlushBuildOutput> edges =
      build_edge_tables(request.paths, request.rows.edges, request.schema, request.env);
  for (FlushBuildOutput& output : edges) outputs.push_back(std::move(output));
  return outputs;
}

}  // namespace zelkra::storage::flush
