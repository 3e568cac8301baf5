#include "zelkra/storage/flush/flush_build.h"

#include <exception>
#include <future>

#include "zelkra/storage/flush/edge_flush_build.h"
#include "zelkra/storage/flush/node_table_build.h"

namespace zelkra::storage::flush {

void build_node_table(const FlushBuildRequest& request, std::vector<FlushBuildOutput>& outputs) {
  outputs.push_back(build_node_table_output(request.paths, request.rows.nodes, request.schema,
                                            request.label_dict, request.env));
}

std::vector<FlushBuildOutput> flush_build_ssts(const FlushBuildRequest& request) {
  // The node table and the edge tables share nothing but the rows they read: the edge tables
  // are built on a second thread while this one builds the node table. The future is waited
  // for on every path (its destructor joins), so a failure of either leaves no build running.
  std::future<std::vector<FlushBuildOutput>> edges;
  if (!request.rows.edges.empty()) {
    edges = std::async(std::launch::async, [&request] {
      return build_edge_tables(request.paths, request.rows.edges, request.schema, request.env);
    });
  }
  std::vector<FlushBuildOutput> outputs;
  std::exception_ptr node_error;
  try {
    if (!request.rows.nodes.empty()) build_node_table(request, outputs);
  } catch (...) {
    node_error = std::current_exception();
  }
  std::vector<FlushBuildOutput> edge_outputs;
  if (edges.valid()) {
    try {
      edge_outputs = edges.get();
    } catch (...) {
      if (!node_error) throw;
    }
  }
  if (node_error) std::rethrow_exception(node_error);
  for (FlushBuildOutput& output : edge_outputs) outputs.push_back(std::move(output));
  return outputs;
}

}  // namespace zelkra::storage::flush
