/*
 * Looks up nodes for a value computed on each input leaf and appends one entry per node found
 * under that leaf. The values go to the lookup as one batch instead of leaf by leaf.
 */
#include <memory>
#include <utility>
#include <vector>

#include "zelkra/query/exec/property_value_lookup.h"
#include "zelkra/query/exec/read/factorized_steps.h"

namespace zelkra::query::exec {

FactorTable factor_node_by_property_value(FactorTable input,
                                          const plan::LogicalPlan::NodeByPropertyValue& lookup,
                                          const ReadContext& context) {
  std::vector<std::pair<uint32_t, RuntimeValue>> pairs =
      factor::evaluate_leaves(input, input.leaves, lookup.value, context.params);
  std::vector<RuntimeValue> values;
  values.reserve(pairs.size());
  // Keeps the order of pairs, so found[i] belongs to the leaf in pairs[i]. The values are moved
  // out; only the leaf indexes are used afterwards.
  for (auto& [leaf, value] : pairs) values.push_back(std::move(value));
  std::vector<std::vector<NodeValue>> found =
      nodes_for_property_values(values, lookup, context.reads);
  const BindingName name = std::make_shared<const std::string>(lookup.variable);
  std::vector<uint32_t> leaves;
  for (size_t i = 0; i < pairs.size(); ++i) {
    for (NodeValue& node : found[i]) {
      FactorEntry entry{{}, pairs[i].first};
      entry.bindings.emplace_back(RuntimeValue::node(std::move(node)), name);
      leaves.push_back(input.append(std::move(entry)));
    }
  }
  // Leaves that found no node are dropped here.
  input.leaves = std::move(leaves);
  return input;
}

}  // namespace zelkra::query::exec
