#include "zelkra/query/exec/columnar/far_nodes.h"

#include "zelkra/query/plan/query_errors.h"

namespace zelkra::query::exec::columnar {

std::vector<std::optional<NodeValue>> read_far_nodes(const GraphReads& reads,
                                                     const std::optional<std::string>& label,
                                                     std::span<const core::NodeId> ids,
                                                     const std::vector<std::string>& properties) {
  if (ids.empty()) return {};
  std::vector<std::optional<NodeValue>> found =
      reads.batch_lookup_nodes_projected(label, ids, properties);
  if (found.size() != ids.size()) {
    throw plan::ExecError::runtime("batched node lookup returned a misaligned result");
  }
  return found;
}

std::vector<NodeValue> read_label_nodes(const GraphReads& reads, const std::string& label,
                                        const std::vector<std::string>& properties) {
  return reads.scan_nodes_projected(label, {}, properties);
}

}  // namespace zelkra::query::exec::columnar
