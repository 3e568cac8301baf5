#include "zelkra/storage/flush/flush_build.h"

#include "zelkra/storage/flush/edge_flush_build.h"
#include "zelkra/storage/flush/node_table_build.h"

namespace zelkra::storage::flush {

void build_node_table(const FlushBuildRequest& request, std::vector<FlushBuildOutput>& outputs) {
  outputs.push_back(build_node_table_output(request.paths, request.rows.nodes, request.schema,
                                            request.label_dict, request.env));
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
