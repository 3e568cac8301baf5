#include "zelkra/query/exec/read/edge_type_count.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <span>

#include "zelkra/core/runtime/saturating_arithmetic.h"
#include "zelkra/query/exec/expand/expand_target_view.h"
#include "zelkra/query/exec/read/node_ordinal_index.h"
#include "zelkra/query/expr/exec_error_conversion.h"
#include "zelkra/query/expr/query_limit_checks.h"
#include "zelkra/query/plan/query_errors.h"

namespace zelkra::query::exec {
namespace {

// Ends screened per batch: each batch costs a pass over the label side-cars' pages.
constexpr size_t kScreenBatch = size_t{1} << 16;

// One flag per id of `ids` (ascending, distinct): whether the node is stored and carries every
// label of `labels` (any stored node when empty). The label side-cars answer a batch at once;
// without them the batch is looked up.
std::vector<bool> screened_flags(const GraphReads& reads, const std::vector<std::string>& labels,
                                 std::span<const core::NodeId> ids, const core::EnvLookup& env) {
  std::vector<bool> passes(ids.size(), false);
  for (size_t first = 0; first < ids.size(); first += kScreenBatch) {
    check_query_limits();
    const size_t end = std::min(ids.size(), first + kScreenBatch);
    const std::span<const core::NodeId> batch = ids.subspan(first, end - first);
    const std::optional<std::vector<bool>> flags =
        run_query_step([&] { return reads.endpoint_flags(labels, batch); });
    if (flags) {
      if (flags->size() != batch.size()) {
        throw plan::ExecError::runtime("batched endpoint screening returned a misaligned result");
      }
      std::copy(flags->begin(), flags->end(), passes.begin() + static_cast<ptrdiff_t>(first));
      continue;
    }
    const std::vector<core::NodeId> candidates(batch.begin(), batch.end());
    const TargetView view = run_query_step(
        [&] { return expand_target_view(reads, labels, candidates, true, false, env); });
    for (size_t i = first; i < end; ++i) {
      const auto it = view.passes.find(ids[i]);
      passes[i] = it != view.passes.end() && it->second;
    }
  }
  return passes;
}

std::vector<core::NodeId> sorted_distinct(std::vector<core::NodeId> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// The ids of two ascending, distinct lists, ascending and each once: a merge, not a sort.
std::vector<core::NodeId> merged(std::span<const core::NodeId> a, std::span<const core::NodeId> b) {
  std::vector<core::NodeId> out;
  out.reserve(a.size() + b.size());
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

// The ends of one side that pass the screen, found by id.
class ScreenedEnds {
 public:
  ScreenedEnds(const GraphReads& reads, const std::vector<std::string>& labels,
               std::vector<core::NodeId> ids, const core::EnvLookup& env)
      : ids_(std::move(ids)), passes_(screened_flags(reads, labels, ids_, env)), places_(ids_) {}
  ScreenedEnds(const ScreenedEnds&) = delete;
  ScreenedEnds& operator=(const ScreenedEnds&) = delete;

  bool passes(const core::NodeId& id) const {
    const std::optional<uint32_t> at = places_.find(id);
    return at && passes_[*at];
  }

 private:
  std::vector<core::NodeId> ids_;
  std::vector<bool> passes_;
  NodeOrdinalIndex places_;
};

// The relationships of one type from the sources `nodes` (ascending, distinct) to
// `partners(i)`, each source screened for `ends.source` and each partner for `ends.target`.
// `targets` holds every partner (ascending and distinct when `targets_sorted`). Equal label
// lists share one screen of both ends' ids.
template <class PartnersOf>
uint64_t count_screened(const GraphReads& reads, std::span<const core::NodeId> nodes,
                        PartnersOf&& partners_of, std::vector<core::NodeId> targets,
                        bool targets_sorted, const EdgeEndLabels& ends,
                        const core::EnvLookup& env) {
  if (!targets_sorted) targets = sorted_distinct(std::move(targets));
  const bool shared = ends.source == ends.target;
  std::vector<bool> source_passes;
  if (shared) {
    targets = merged(targets, nodes);
  } else {
    source_passes = screened_flags(reads, ends.source, nodes, env);
  }
  const ScreenedEnds target_screen(reads, ends.target, std::move(targets), env);
  uint64_t total = 0;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (i % kScreenBatch == 0) check_query_limits();
    if (shared ? !target_screen.passes(nodes[i]) : !source_passes[i]) continue;
    for (const core::NodeId& p : partners_of(i)) {
      total = core::saturating_add(total, target_screen.passes(p));
    }
  }
  return total;
}

uint64_t joined_edges_of_type(const GraphReads& reads, const std::string& type,
                              const EdgeEndLabels& end_labels, const core::EnvLookup& env) {
  const std::shared_ptr<const PartnerTable> table =
      run_query_step([&] { return reads.partner_table(type, false, true); });
  if (table) {
    std::vector<core::NodeId> ends =
        table->has_distinct
            ? std::vector<core::NodeId>(table->distinct.begin(), table->distinct.end())
            : std::vector<core::NodeId>(table->partners.begin(), table->partners.end());
    return count_screened(
        reads, table->nodes,
        [&](size_t i) {
          return table->partners.subspan(table->offsets[i],
                                         table->offsets[i + 1] - table->offsets[i]);
        },
        std::move(ends), table->has_distinct, end_labels, env);
  }
  // Without a table: the partners of every stored node that may be a source (of the sources'
  // first label; read without properties), node by node.
  const std::optional<std::string> scanned =
      end_labels.source.empty() ? std::nullopt : std::optional(end_labels.source.front());
  const std::vector<NodeValue> nodes = run_query_step(
      [&] { return reads.scan_nodes_projected(scanned, {}, std::vector<std::string>{}); });
  std::vector<core::NodeId> sources;
  std::vector<PartnerList> lists;
  std::vector<core::NodeId> ends;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (i % kScreenBatch == 0) check_query_limits();
    const NodeValue& node = nodes[i];
    PartnerList list = run_query_step([&] { return reads.sorted_partners(node.id, type, false); });
    if (list->empty()) continue;
    sources.push_back(node.id);
    ends.insert(ends.end(), list->begin(), list->end());
    lists.push_back(std::move(list));
  }
  // Scanned nodes are stored; sources are screened anyway (cheaply) to share one walk.
  std::vector<size_t> order(sources.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return sources[a] < sources[b]; });
  std::vector<core::NodeId> ascending(order.size());
  for (size_t i = 0; i < order.size(); ++i) ascending[i] = sources[order[i]];
  return count_screened(
      reads, ascending, [&](size_t i) { return std::span<const core::NodeId>(*lists[order[i]]); },
      std::move(ends), false, end_labels, env);
}

}  // namespace

uint64_t count_joined_edges(const GraphReads& reads, const std::vector<std::string>& types,
                            const EdgeEndLabels& end_labels, const core::EnvLookup& env) {
  if (installed_row_cap()) {
    const std::vector<std::string>& scanned =
        end_labels.scans_targets ? end_labels.target : end_labels.source;
    check_row_count(run_query_step([&] {
      return reads.count_nodes(scanned.empty() ? std::nullopt : std::optional(scanned.front()));
    }));
  }
  uint64_t total = 0;
  for (const std::string& type : types) {
    total = core::saturating_add(total, joined_edges_of_type(reads, type, end_labels, env));
  }
  check_row_count(total);
  return total;
}

}  // namespace zelkra::query::exec
