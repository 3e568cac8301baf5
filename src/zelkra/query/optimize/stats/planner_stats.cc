/*
 * Folds a manifest's schema and table descriptors into the statistics one query is planned with.
 * The schema goes first, so that declared labels, properties and edge types exist even without
 * rows. One pass over the tables then adds counts, extremes, degree sums and distinct-value
 * sketches to shared maps. Averages, non-null counts and distinct estimates are derived last,
 * because they need the totals of all tables.
 */
#include "zelkra/query/optimize/stats/planner_stats.h"

#include <algorithm>
#include <limits>
#include <span>
#include <string_view>
#include <variant>

#include "zelkra/query/optimize/stats/planner_stats_merge.h"

namespace zelkra::query::optimize {
namespace {

using catalog::KindSpecificStats;
using catalog::SstDescriptor;
using catalog::SstKind;

// Unsigned addition wraps on overflow, and a wrapped sum is smaller than either operand: the
// maximum plus 1 gives 0, which is below a, so the maximum is returned.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  const uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<uint64_t>::max() : sum;
}

// row_count less the tombstones of the statistics of the table's own kind, not below 0.
uint64_t live_rows(const SstDescriptor& sst) {
  uint64_t tombstones = 0;
  if (sst.kind == SstKind::Nodes) {
    if (const auto* s = std::get_if<KindSpecificStats::Nodes>(&sst.kind_specific.variant)) {
      tombstones = s->tombstone_count;
    }
  } else if (sst.kind == SstKind::EdgesFwd) {
    if (const auto* s = std::get_if<KindSpecificStats::Edges>(&sst.kind_specific.variant)) {
      tombstones = s->tombstone_count;
    }
  }
  // The comparison comes before the subtraction because the counts are unsigned: 10 rows with 12
  // tombstones give 0, not a huge wrapped number.
  return sst.row_count > tombstones ? sst.row_count - tombstones : 0;
}

struct Degrees {
  uint64_t key_count = 0;
  uint64_t max_degree = 0;
  uint64_t sum_degree = 0;
};

// A table without edge statistics gives all zeros, which change neither a maximum nor a sum when
// folded in.
Degrees degrees_of(const SstDescriptor& sst) {
  if (const auto* s = std::get_if<KindSpecificStats::Edges>(&sst.kind_specific.variant)) {
    return {s->key_count, s->degree_histogram.max_degree, s->degree_histogram.sum_degree};
  }
  return {};
}

// Strips the prefix at most once, so "prop_year" becomes "year" and "year" stays as it is. The
// result is a view into the argument's characters and must be copied to outlive them.
std::string_view property_of_column(std::string_view column) {
  constexpr std::string_view kPrefix = "prop_";
  if (column.starts_with(kPrefix)) column.remove_prefix(kPrefix.size());
  return column;
}

// Holds the manifest by reference, so the manifest must outlive the builder. Good for one build()
// only, since that moves the collected statistics out.
class Builder {
 public:
  explicit Builder(const catalog::Manifest& manifest) : manifest_(manifest) {}

  PlannerStats build() {
    for (const auto& [name, def] : manifest_.schema.labels) {
      LabelStats& label = label_stats(name);
      for (const catalog::PropertyDef& p : def.properties) {
        PropertyStats fresh;
        fresh.unique = p.unique;
        fresh.indexed = p.indexed;
        // The uniqueness and index flags come from the schema alone. Later folds find this entry
        // and leave the flags alone; a property first met in a table gets the default false for
        // both.
        label.properties.try_emplace(p.name, fresh);
      }
    }
    for (const auto& [name, def] : manifest_.schema.edge_types) {
      EdgeTypeStats& type = edge_type_stats(name);
      type.src_label = def.src_label;
      type.dst_label = def.dst_label;
    }
    for (const SstDescriptor& sst : manifest_.ssts) {
      switch (sst.kind) {
        case SstKind::Nodes:
          add_nodes(sst);
          break;
        case SstKind::EdgesFwd:
          add_edges_fwd(sst);
          break;
        case SstKind::EdgesInv:
          add_edges_inv(sst);
          break;
        case SstKind::VectorGraph:
        case SstKind::TextIndex:
          break;
      }
    }
    // Dividing the totals weights each table by its keys: 10 edges over 2 keys and 2 edges over 4
    // keys give 12 / 6 = 2, not the mean of 5 and 0.5. Without keys the average stays 0, which
    // also avoids dividing by zero.
    for (const auto& [name, sums] : degree_sums_) {
      EdgeTypeStats& type = edge_type_stats(name);
      if (sums.out_keys != 0) {
        type.avg_out_degree =
            static_cast<double>(sums.out_sum) / static_cast<double>(sums.out_keys);
      }
      if (sums.in_keys != 0) {
        type.avg_in_degree = static_cast<double>(sums.in_sum) / static_cast<double>(sums.in_keys);
      }
    }
    // Must follow the table pass, since both counts may still grow with each table. A label of 100
    // nodes with 30 nulls gives 70; more nulls than nodes gives 0.
    for (auto& [name, label] : stats_.labels) {
      for (auto& [property, p] : label.properties) {
        p.non_null_count = label.node_count > p.null_count ? label.node_count - p.null_count : 0;
      }
    }
    for (const auto& [key, sketch] : sketches_) {
      // An empty entry has no usable merged sketch, so the estimate stays absent instead of
      // becoming 0.
      if (!sketch) continue;
      auto label = stats_.labels.find(key.first);
      if (label == stats_.labels.end()) continue;
      auto property = label->second.properties.find(key.second);
      if (property == label->second.properties.end()) continue;
      property->second.ndv = sketch->estimate();
    }
    stats_.indexes = manifest_.schema.indexes;
    stats_.vector_indexes = manifest_.vector_indexes;
    return std::move(stats_);
  }

 private:
  struct DegreeSums {
    uint64_t out_sum = 0;
    uint64_t out_keys = 0;
    uint64_t in_sum = 0;
    uint64_t in_keys = 0;
  };

  // References into a std::map survive later insertions, so callers may keep the result while
  // other labels are added.
  LabelStats& label_stats(const std::string& name) {
    auto [it, inserted] = stats_.labels.try_emplace(name);
    if (inserted) it->second.name = name;
    return it->second;
  }

  EdgeTypeStats& edge_type_stats(const std::string& name) {
    auto [it, inserted] = stats_.edge_types.try_emplace(name);
    if (inserted) it->second.name = name;
    return it->second;
  }

  void fold(const std::string& label, std::string property, uint64_t null_count,
            const std::optional<catalog::StatScalar>& min,
            const std::optional<catalog::StatScalar>& max,
            const std::optional<std::vector<uint8_t>>& sketch) {
    PropertyStats& p = label_stats(label).properties[property];
    p.null_count = saturating_add(p.null_count, null_count);
    p.min = merge_stat_min(std::move(p.min), min);
    p.max = merge_stat_max(std::move(p.max), max);
    // A missing sketch is passed on as an empty optional, not skipped, so the merge also learns of
    // tables that have none.
    std::optional<std::span<const uint8_t>> bytes;
    if (sketch) bytes = std::span<const uint8_t>(*sketch);
    // The property name is moved here, so this has to stay the last use of it.
    merge_ndv_sketch(sketches_, label, std::move(property), bytes);
  }

  void add_nodes(const SstDescriptor& sst) {
    const uint64_t live = live_rows(sst);
    stats_.node_count = saturating_add(stats_.node_count, live);
    const catalog::LabelDict& dict = manifest_.label_dict;
    // Per-label counts, when the table has them, spread its rows over the labels they name;
    // otherwise all live rows go to the label named by the table's scope. An empty count map is
    // treated like a missing index.
    if (sst.label_index && !sst.label_index->per_label_counts.empty()) {
      for (const auto& [label_id, count] : sst.label_index->per_label_counts) {
        if (const std::string* name = dict.name_of(label_id)) {
          LabelStats& label = label_stats(*name);
          label.node_count = saturating_add(label.node_count, count);
        }
      }
    } else {
      LabelStats& label = label_stats(sst.scope);
      label.node_count = saturating_add(label.node_count, live);
    }
    for (const catalog::PerLabelPropertyStat& s : sst.per_label_property_stats) {
      if (const std::string* name = dict.name_of(s.label_id)) {
        fold(*name, s.property, s.null_count, s.min, s.max, s.ndv_estimate);
      }
    }
    if (!sst.property_stats.empty()) {
      label_stats(sst.scope);
      for (const catalog::PropertyColumnStats& s : sst.property_stats) {
        // Column names lose their prefix here so that they meet the schema's property names under
        // the same key; the per-label statistics above already carry plain names.
        fold(sst.scope, std::string(property_of_column(s.name)), s.null_count, s.min, s.max,
             s.ndv_estimate);
      }
    }
  }

  void add_edges_fwd(const SstDescriptor& sst) {
    const Degrees d = degrees_of(sst);
    const uint64_t live = live_rows(sst);
    EdgeTypeStats& type = edge_type_stats(sst.scope);
    type.edge_count = saturating_add(type.edge_count, live);
    auto def = manifest_.schema.edge_types.find(sst.scope);
    if (def != manifest_.schema.edge_types.end()) {
      type.src_label = def->second.src_label;
      type.dst_label = def->second.dst_label;
    }
    // The maximum is taken per table, not summed: tables with maxima 7 and 4 give 7.
    type.max_out_degree = std::max(type.max_out_degree, d.max_degree);
    DegreeSums& sums = degree_sums_[sst.scope];
    sums.out_sum += d.sum_degree;
    sums.out_keys += d.key_count;
    stats_.edge_count = saturating_add(stats_.edge_count, live);
  }

  // Supplies the in-degree side only. Edge counts are left to the forward tables, so an edge
  // stored in both directions is not counted twice.
  void add_edges_inv(const SstDescriptor& sst) {
    const Degrees d = degrees_of(sst);
    EdgeTypeStats& type = edge_type_stats(sst.scope);
    type.max_in_degree = std::max(type.max_in_degree, d.max_degree);
    DegreeSums& sums = degree_sums_[sst.scope];
    sums.in_sum += d.sum_degree;
    sums.in_keys += d.key_count;
  }

  const catalog::Manifest& manifest_;
  PlannerStats stats_;
  SketchMap sketches_;
  std::map<std::string, DegreeSums> degree_sums_;
};

}  // namespace

PlannerStats build_planner_stats(const catalog::Manifest& manifest) {
  return Builder(manifest).build();
}

}  // namespace zelkra::query::optimize
