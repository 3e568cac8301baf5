/*
 * Answers, for a whole window of candidate target ids, which ones an expansion can use, with as
 * few reads as possible. expand_target_view picks the form of the answer: pass flags through
 * screened_targets for stub targets, stored nodes otherwise, or an unread view when there is
 * nothing to read or the budget is exceeded. With a projection it hands over to projected_view,
 * which tries a column gather, then a label scan, then a batch lookup, and stops at the first that
 * applies. Batch answers are matched to ids by position, and the settings come from the
 * environment.
 */
#include "zelkra/query/exec/expand/expand_target_view.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/query/expr/values/value_conversions.h"
#include "zelkra/query/plan/query_errors.h"

namespace zelkra::query::exec {

namespace {

// An optional leading "+" then decimal digits; anything else gives `fallback`.
uint64_t count_from_env(const core::EnvLookup& env, const char* name, uint64_t fallback) {
  const std::optional<std::string> text = env(name);
  if (!text) return fallback;
  // Empty text leaves `at` at 0 and a lone "+" leaves it at 1; both equal the size, so the next
  // line turns them away before an empty loop could yield 0.
  size_t at = !text->empty() && (*text)[0] == '+' ? 1 : 0;
  if (at == text->size()) return fallback;
  uint64_t value = 0;
  for (; at < text->size(); ++at) {
    const char c = (*text)[at];
    if (c < '0' || c > '9') return fallback;
    // A value past 64 bits discards the whole text instead of clamping: 18446744073709551615 is
    // accepted, while a final 6 in place of the 5 overflows in the addition and gives `fallback`.
    if (__builtin_mul_overflow(value, 10, &value) ||
        __builtin_add_overflow(value, static_cast<uint64_t>(c - '0'), &value)) {
      return fallback;
    }
  }
  return value;
}

// The candidates that carry the target labels (one hop) or exist (a range, whose walk goes on
// through nodes without them), with only the projected properties: gathered as columns
// (GraphReads::gather_node_columns) unless `gather` is off or the reads decline; else the nodes
// of one projected label scan when the candidates are at least 1/8 of the label (a scan reads the
// kept columns once, a batch lookup decodes and caches every record), else one projected batch
// lookup.
void projected_view(const GraphReads& reads, const std::vector<std::string>& target_labels,
                    const std::vector<core::NodeId>& candidates,
                    const std::vector<std::string>& projection, bool one_hop, uint64_t scan_minimum,
                    bool gather, TargetView& view) {
  // Makes a missing id final: resolve_unbound then skips the edge instead of looking the node up
  // alone, which would undo the filtering done below.
  view.complete = true;
  // The reads take a single label, so the first one narrows them and carries_all tests the rest.
  // Over a range no label is passed, which also rules out the scan further down.
  const std::optional<std::string> label =
      one_hop && !target_labels.empty() ? std::optional(target_labels.front()) : std::nullopt;
  if (gather) {
    // The gather answers in the order of the ids it is given, so row i below belongs to sorted[i]
    // and not to candidates[i].
    std::vector<core::NodeId> sorted(candidates);
    std::sort(sorted.begin(), sorted.end());
    GraphReads::NodeColumns columns;
    // A false return falls through to the node reads; nothing has been put in `view` by then.
    if (reads.gather_node_columns(label, sorted, projection, scan_minimum, columns, nullptr)) {
      core::profile::record(kProjectedGatherEvent, 0);
      core::profile::record(columns.scanned ? kProjectedScanEvent : kProjectedLookupEvent, 0);
      if (columns.found.size() != sorted.size() || columns.columns.size() != projection.size()) {
        throw plan::ExecError::runtime("gathered target columns are misaligned");
      }
      for (size_t i = 0; i < sorted.size(); ++i) {
        if (columns.found[i] == 0) continue;
        NodeValue node;
        node.id = sorted[i];
        const std::vector<std::string>& names = columns.label_sets.at(columns.label_set[i]);
        node.labels.insert(names.begin(), names.end());
        if (one_hop && !carries_all(node, target_labels)) continue;
        for (size_t p = 0; p < projection.size(); ++p) {
          core::Value& value = columns.columns[p][i];
          // A Null cell adds no key, so a property without a value is absent from the node rather
          // than stored as Null.
          if (value.kind() == core::Value::Kind::Null) continue;
          node.properties.emplace(projection[p], runtime_value_from_value(std::move(value)));
        }
        view.nodes.emplace(sorted[i], std::move(node));
      }
      return;
    }
  }
  // The size test comes first, so a small window never asks for the label's count. With the
  // default minimum, 1024 candidates give 1024 * 8 = 8192: a label of 8192 nodes is scanned, one
  // of 8193 goes to the batch lookup.
  if (label && candidates.size() >= scan_minimum &&
      candidates.size() * 8 >= reads.count_nodes(label)) {
    core::profile::record(kProjectedScanEvent, 0);
    // The scan returns nodes of the label whether or not they are candidates, so each is tested
    // against this set before it is kept.
    std::unordered_set<core::NodeId, NodeIdHash> wanted(candidates.begin(), candidates.end());
    for (NodeValue& node : reads.scan_nodes_projected(label, {}, projection)) {
      if (wanted.count(node.id) == 0 || !carries_all(node, target_labels)) continue;
      // Copied first so that the key does not depend on a node that is being moved from.
      const core::NodeId id = node.id;
      view.nodes.emplace(id, std::move(node));
    }
    return;
  }
  core::profile::record(kProjectedLookupEvent, 0);
  std::vector<std::optional<NodeValue>> found =
      reads.batch_lookup_nodes_projected(label, candidates, projection);
  // Ids and nodes are paired by index alone, so a result of another length would attach nodes to
  // the wrong ids; it fails the query instead.
  if (found.size() != candidates.size()) {
    throw plan::ExecError::runtime("batched target lookup returned a misaligned result");
  }
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (!found[i] || (one_hop && !carries_all(*found[i], target_labels))) continue;
    view.nodes.emplace(candidates[i], std::move(*found[i]));
  }
}

}  // namespace

uint64_t target_view_budget(const core::EnvLookup& env) {
  return count_from_env(env, "ZELKRA_EXPAND_TARGET_VIEW_BUDGET", kDefaultTargetViewBudget);
}

// Only the exact text "0" turns the gather off; "00" or "+0" keeps it on, and an unset variable
// compares unequal too.
bool target_gather(const core::EnvLookup& env) { return env("ZELKRA_EXPAND_TARGET_GATHER") != "0"; }

// A setting of 0 is a valid value, not a request for the default: it leaves the 1/8 test of
// projected_view to decide alone.
uint64_t target_scan_minimum(const core::EnvLookup& env) {
  return count_from_env(env, "ZELKRA_EXPAND_TARGET_SCAN_MINIMUM", kDefaultTargetScanMinimum);
}

std::vector<uint8_t> screened_targets(const GraphReads& reads,
                                      const std::vector<std::string>& target_labels,
                                      std::span<const core::NodeId> candidates) {
  std::vector<uint8_t> out(candidates.size(), 0);
  if (candidates.empty()) return out;
  const char* misaligned = target_labels.empty()
                               ? "batched endpoint existence returned a misaligned result"
                               : "batched endpoint membership returned a misaligned result";
  // The label side-cars first: they answer without reading a node.
  if (std::optional<std::vector<bool>> flags = reads.endpoint_flags(target_labels, candidates)) {
    if (flags->size() != candidates.size()) throw plan::ExecError::runtime(misaligned);
    for (size_t i = 0; i < candidates.size(); ++i) out[i] = (*flags)[i] ? 1 : 0;
    return out;
  }
  // Without labels the lookup is unrestricted and carries_all holds for an empty list, so a
  // candidate passes just by being found.
  const std::optional<std::string> first =
      target_labels.empty() ? std::nullopt : std::optional(target_labels.front());
  std::vector<std::optional<NodeValue>> found = reads.batch_lookup_nodes(first, candidates);
  if (found.size() != candidates.size()) throw plan::ExecError::runtime(misaligned);
  for (size_t i = 0; i < candidates.size(); ++i) {
    out[i] = found[i] && carries_all(*found[i], target_labels) ? 1 : 0;
  }
  return out;
}

TargetView expand_target_view(const GraphReads& reads,
                              const std::vector<std::string>& target_labels,
                              const std::vector<core::NodeId>& candidates, bool stub,
                              bool use_budget, const core::EnvLookup& env,
                              const std::vector<std::string>* projection, bool one_hop) {
  TargetView view;
  // Decided before the budget is looked at, so the budget does not limit screening, which keeps a
  // flag per id and not a node.
  if (stub) {
    view.form = TargetView::Form::Screened;
    if (candidates.empty()) return view;
    const std::vector<uint8_t> flags = screened_targets(reads, target_labels, candidates);
    // Failing candidates are entered as false rather than left out; resolve_unbound treats both
    // the same.
    for (size_t i = 0; i < candidates.size(); ++i) view.passes[candidates[i]] = flags[i] != 0;
    return view;
  }
  // The limit is inclusive: under the default, 250,000 candidates are read and 250,001 are not.
  // The view goes back unfilled, and resolve_unbound then reads targets one at a time.
  if (candidates.empty() || !use_budget || candidates.size() > target_view_budget(env)) {
    return view;
  }
  view.form = TargetView::Form::Hydrated;
  if (projection != nullptr) {
    projected_view(reads, target_labels, candidates, *projection, one_hop, target_scan_minimum(env),
                   target_gather(env), view);
    return view;
  }
  // Read without a label, so nodes lacking the target labels are in the view as well and
  // resolve_unbound tests them. `complete` is not set here: an id that was not found, or lies past
  // the end of a short result, is looked up again alone.
  std::vector<std::optional<NodeValue>> found = reads.batch_lookup_nodes(std::nullopt, candidates);
  for (size_t i = 0; i < candidates.size() && i < found.size(); ++i) {
    if (found[i]) view.nodes.emplace(candidates[i], std::move(*found[i]));
  }
  return view;
}

}  // namespace zelkra::query::exec
