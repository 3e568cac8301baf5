#include "zelkra/storage/flush/flush_build.h"

#include <exception>
#include <future>

#include "zelkra/storage/flush/edge_flush_build.h"
#include "zelkra/storage/flush/node_table_build.h"

namespace zelkra::storage::flush {

void build_node_table(const FlushBuildRequest& request, std::vector<FlushBuildOutput>& outputs,
                      const std::function<void()>& builders_made) {
  outputs.push_back(build_node_table_output(request.paths, request.rows.nodes, request.schema,
                                            request.label_dict, request.env, nullptr,
                                            builders_made));
}

std::vector<FlushBuildOutput> flush_build_ssts(const FlushBuildRequest& request,
                                               const EdgeTablesBuilt& edges_built) {
  // The node table and the edge tables share nothing but the rows they read: the edge tables
  // are built on a second thread while this one builds the node table. The future is waited
  // for on every path (its destructor joins), so a failure of either leaves no build running.
  // The edge tables are handed to `edges_built` once the node table's builders are made, so
  // that a flush whose node table fails at its start (a setting refused) uploads nothing.
  std::promise<bool> node_started;
  std::shared_future<bool> node_start = node_started.get_future().share();
  bool start_told = false;
  const auto tell_start = [&](bool started) {
    if (start_told) return;
    start_told = true;
    node_started.set_value(started);
  };
  if (request.rows.nodes.empty()) tell_start(true);
  std::future<std::vector<FlushBuildOutput>> edges;
  if (!request.rows.edges.empty()) {
    edges = std::async(std::launch::async, [&request, &edges_built, node_start] {
      std::vector<FlushBuildOutput> built =
          build_edge_tables(request.paths, request.rows.edges, request.schema, request.env);
      if (edges_built && node_start.get()) edges_built(built);
      return built;
    });
  }
  std::vector<FlushBuildOutput> outputs;
  std::exception_ptr node_error;
  try {
    if (!request.rows.nodes.empty()) build_node_table(request, outputs, [&] { tell_start(true); });
  } catch (...) {
    node_error = std::current_exception();
  }
  tell_start(!node_error);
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
