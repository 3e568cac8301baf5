#include "zelkra/query/exec/expand/expand_target_view.h"

#include <utility>

#include "zelkra/query/plan/query_errors.h"

namespace zelkra::query::exec {

uint64_t target_view_budget(const core::EnvLookup& env) {
  const std::optional<std::string> text = env("ZELKRA_EXPAND_TARGET_VIEW_BUDGET");
  if (!text) return kDefaultTargetViewBudget;
  size_t at = !text->empty() && (*text)[0] == '+' ? 1 : 0;
  if (at == text->size()) return kDefaultTargetViewBudget;
  uint64_t value = 0;
  for (; at < text->size(); ++at) {
    const char c = (*text)[at];
    if (c < '0' || c > '9') return kDefaultTargetViewBudget;
    if (__builtin_mul_overflow(value, 10, &value) ||
        __builtin_add_overflow(value, static_cast<uint64_t>(c - '0'), &value)) {
      return kDefaultTargetViewBudget;
    }
  }
  return value;
}

TargetView expand_target_view(const GraphReads& reads,
                              const std::vector<std::string>& target_labels,
                              const std::vector<core::NodeId>& candidates, bool stub,
                              bool use_budget, const core::EnvLookup& env) {
  TargetView view;
  if (stub) {
    view.form = TargetView::Form::Screened;
    if (candidates.empty()) return view;
    const char* misaligned = target_labels.empty()
                                 ? "batched endpoint existence returned a misaligned result"
                                 : "batched endpoint membership returned a misaligned result";
    // The label side-cars first: they answer without reading a node.
    if (std::optional<std::vector<bool>> flags = reads.endpoint_flags(target_labels, candidates)) {
      if (flags->size() != candidates.size()) throw plan::ExecError::runtime(misaligned);
      for (size_t i = 0; i < candidates.size(); ++i) view.passes[candidates[i]] = (*flags)[i];
      return view;
    }
    const std::optional<std::string> first =
        target_labels.empty() ? std::nullopt : std::optional(target_labels.front());
    std::vector<std::optional<NodeValue>> found = reads.batch_lookup_nodes(first, candidates);
    if (found.size() != candidates.size()) throw plan::ExecError::runtime(misaligned);
    for (size_t i = 0; i < candidates.size(); ++i) {
      view.passes[candidates[i]] = found[i] && carries_all(*found[i], target_labels);
    }
    return view;
  }
  if (candidates.empty() || !use_budget || candidates.size() > target_view_budget(env)) {
    return view;
  }
  view.form = TargetView::Form::Hydrated;
  std::vector<std::optional<NodeValue>> found = reads.batch_lookup_nodes(std::nullopt, candidates);
  for (size_t i = 0; i < candidates.size() && i < found.size(); ++i) {
    if (found[i]) view.nodes.emplace(candidates[i], std::move(*found[i]));
  }
  return view;
}

}  // namespace zelkra::query::exec
