/*
 * Finds the nodes a MERGE pattern matches in two stages: one narrow read gathers candidates, then
 * each is tested against the whole pattern. A read may therefore return too many nodes but must
 * not miss one. Keys are probed with the pattern's stored values and the final test uses its
 * runtime values, so both must describe the same pattern. Among the helpers that choose a read, an
 * absent result means "cannot answer, try the next road", while an empty list is a final answer.
 * Nothing is kept here between calls: data comes from the writer and the optional cache.
 */
#include "zelkra/query/exec/write/merge/merge_node_lookup.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <utility>
#include <variant>

#include "zelkra/query/exec/snapshot_reads/snapshot_graph_reads.h"
#include "zelkra/query/exec/write/set_items.h"
#include "zelkra/query/expr/exec_error_conversion.h"
#include "zelkra/storage/memtable/unique_key.h"
#include "zelkra/storage/read/snapshot.h"

namespace zelkra::query::exec::write {
namespace {

using Kind = RuntimeValue::Kind;

// 2^53: from here on an integral double equals several 64-bit integers.
constexpr double kExactIntegers = 9007199254740992.0;
// Each number in a key doubles the variants: eight numbers give 256 and still fit, a ninth would
// give 512 and the key is not probed.
constexpr size_t kMaxKeyVariants = 256;

// `=` of an Integer and a Float: the Integer rounded to the nearest double equals the Float.
bool integer_equals_float(int64_t i, double f) { return static_cast<double>(i) == f; }

// The stored values a node equal to `value` under `=` may hold as an exact unique key; none
// when they cannot be listed.
std::optional<std::vector<core::Value>> value_alternatives(const core::Value& value) {
  // An Integer equals exactly one Float, so two alternatives are enough at any size:
  // 9007199254740993 is listed as itself and as 9007199254740992.0, the double it rounds to.
  if (const auto* i = value.get_if<int64_t>()) {
    return std::vector<core::Value>{value, core::Value::f64(static_cast<double>(*i))};
  }
  if (const auto* f = value.get_if<double>()) {
    if (std::isnan(*f)) return std::nullopt;
    // Only a whole Float has an Integer twin. 1.5 and the infinities equal no Integer and fall
    // through to the last return, listed as themselves.
    if (std::isfinite(*f) && std::trunc(*f) == *f) {
      // At 2^53 the Integers 9007199254740992 and 9007199254740993 both round to the same Float,
      // so one twin would miss holders. The bound also keeps the cast below within the range of
      // int64_t, outside which it is undefined.
      if (std::fabs(*f) >= kExactIntegers) return std::nullopt;
      return std::vector<core::Value>{value, core::Value::i64(static_cast<int64_t>(*f))};
    }
  }
  return std::vector<core::Value>{value};
}

// The value must hold a T: the pointer is dereferenced unchecked, so callers settle the kind
// first.
template <class T>
const T& other(const RuntimeValue& value) {
  return *value.get_if<T>();
}

// Declared ahead because lists and maps recurse through element_equals back into this function.
bool same_kind_equals(const RuntimeValue& a, const RuntimeValue& b);

// Elements of lists and maps compare by kind and content, as `=` compares them: the list [1]
// does not equal [1.0].
bool element_equals(const RuntimeValue& a, const RuntimeValue& b) {
  return a.kind() == b.kind() && same_kind_equals(a, b);
}

// Both values must have the same kind, since only the kind of `a` selects the case and `b` is read
// as that type too.
bool same_kind_equals(const RuntimeValue& a, const RuntimeValue& b) {
  switch (a.kind()) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return other<bool>(a) == other<bool>(b);
    case Kind::Integer:
      return other<int64_t>(a) == other<int64_t>(b);
    case Kind::Float:
      return other<double>(a) == other<double>(b);  // NaN never, -0.0 equals 0.0
    case Kind::String:
      return other<std::string>(a) == other<std::string>(b);
    case Kind::List: {
      const auto& x = other<RuntimeValue::List>(a);
      const auto& y = other<RuntimeValue::List>(b);
      // Passing both ends makes lists of different length unequal instead of reading past the
      // shorter one.
      return std::equal(x.begin(), x.end(), y.begin(), y.end(), element_equals);
    }
    case Kind::Map: {
      const auto& x = other<RuntimeValue::Map>(a);
      const auto& y = other<RuntimeValue::Map>(b);
      // With equal sizes and unique keys, finding every entry of x in y is enough; without this
      // test a y with extra keys would pass.
      if (x.size() != y.size()) return false;
      return std::all_of(x.begin(), x.end(), [&](const auto& entry) {
        const auto found = y.find(entry.first);
        return found != y.end() && element_equals(entry.second, found->second);
      });
    }
    case Kind::Node:
      // Labels and properties are ignored, so two copies of a node taken before and after a SET
      // still compare equal.
      return a.as_node()->id == b.as_node()->id;
    case Kind::Rel: {
      const RelValue& x = *a.as_rel();
      const RelValue& y = *b.as_rel();
      return x.edge_type == y.edge_type && x.src == y.src && x.dst == y.dst;
    }
    case Kind::Date:
      return other<core::Date>(a).days == other<core::Date>(b).days;
    case Kind::DateTime:
      return other<core::DateTime>(a).micros == other<core::DateTime>(b).micros;
    case Kind::Bytes:
      return other<std::vector<uint8_t>>(a) == other<std::vector<uint8_t>>(b);
    case Kind::Vector:
      return other<std::vector<float>>(a) == other<std::vector<float>>(b);  // IEEE components
    case Kind::Vector8: {
      const auto& x = other<core::VecI8>(a);
      const auto& y = other<core::VecI8>(b);
      return x.codes == y.codes && x.scale == y.scale;
    }
    case Kind::Path:
      // A path does not equal even itself, so a pattern property holding one matches no node.
      return false;
  }
  return false;
}

bool has_every_label(const NodeValue& node, const std::vector<std::string>& labels) {
  return std::all_of(labels.begin(), labels.end(),
                     [&](const std::string& label) { return node.labels.count(label) != 0; });
}

// Decides the match for candidates of every road. An empty label list and an absent identifier
// each restrict nothing.
bool node_matches(const NodeValue& node, const std::vector<std::string>& labels,
                  const EvaluatedNodePattern& pattern) {
  return has_every_label(node, labels) && (!pattern.id || node.id == *pattern.id) &&
         properties_match(pattern.runtime, node.properties);
}

std::optional<std::string> first_label(const std::vector<std::string>& labels) {
  if (labels.empty()) return std::nullopt;
  return labels.front();
}

bool is_single_string_key(const CoveredUniqueKey& key) {
  return key.pairs.size() == 1 && key.pairs.front().second.kind() == core::Value::Kind::Str;
}

// The scalar pattern values a scan can test while it decodes. The scan compares under Cypher
// equality, never narrower than the MERGE rule for scalars, so every node it gives is checked
// again. Lists and maps are compared after the scan only (Cypher equality of a list holding a
// Null is never true).
void scan_equalities(const RuntimeValue::Map& pattern, std::vector<std::string>& names,
                     std::vector<RuntimeValue>& values) {
  // Fills two parallel lists: values[i] belongs to names[i]. A Null is left out as well, because
  // no node passes a Cypher equality with Null, yet MERGE lets a stored Null match it.
  for (const auto& [name, value] : pattern) {
    switch (value.kind()) {
      case Kind::Bool:
      case Kind::Integer:
      case Kind::Float:
      case Kind::String:
      case Kind::Date:
      case Kind::DateTime:
        names.push_back(name);
        values.push_back(value);
        break;
      default:
        break;
    }
  }
}

std::vector<NodeValue> candidates_by_id(const std::vector<std::string>& labels,
                                        const core::NodeId& id, WriteTarget writer) {
  const std::unique_ptr<storage::Snapshot> snapshot = writer.snapshot_with_staged();
  // Only the first label narrows the read; any further labels are tested by node_matches.
  std::optional<storage::NodeRecord> record = labels.empty()
                                                  ? snapshot->nodes().lookup_by_id(id)
                                                  : snapshot->nodes().lookup(labels.front(), id);
  std::vector<NodeValue> out;
  if (record) out.push_back(NodeValue::from_node_record(std::move(*record)));
  return out;
}

std::vector<NodeValue> candidates_by_ids(const MergeNodeCache* cache,
                                         const std::vector<std::string>& labels,
                                         const std::vector<core::NodeId>& ids, WriteTarget writer) {
  std::vector<NodeValue> out;
  std::vector<core::NodeId> fetch;
  for (const core::NodeId& id : ids) {
    // Without a cache the iterator is a mere placeholder, so the null test below must come before
    // the comparison with end().
    const auto cached = cache != nullptr ? cache->find(id) : MergeNodeCache::const_iterator{};
    if (cache == nullptr || cached == cache->end()) {
      fetch.push_back(id);
      continue;
    }
    // Whatever the statement staged for the node since the cache took it wins: a write of
    // another part of the statement (a SET through another variable, a DELETE) leaves no stale
    // entry behind.
    std::optional<std::optional<storage::NodeRecord>> staged = writer.staged_node(id);
    // The two optional levels differ: an empty outer one means nothing is staged and the cached
    // copy stands; an empty inner one means the node is staged as gone, and it is neither returned
    // nor fetched.
    if (!staged) {
      out.push_back(cached->second);
    } else if (std::optional<storage::NodeRecord>& record = *staged) {
      out.push_back(NodeValue{id, std::move(record->labels),
                              runtime_properties(std::move(record->properties))});
    }
  }
  // When the cache answered for every identifier, no snapshot is opened.
  if (fetch.empty()) return out;
  const std::unique_ptr<storage::Snapshot> snapshot = writer.snapshot_with_staged();
  const SnapshotGraphReads reads(*snapshot);
  // The identifiers may come from a key of a later label, but reading under the first loses no
  // match, since a matching node carries every label. Identifiers without a node there come back
  // empty and are dropped.
  for (std::optional<NodeValue>& node : reads.batch_lookup_nodes(first_label(labels), fetch)) {
    if (node) out.push_back(std::move(*node));
  }
  return out;
}

std::vector<NodeValue> candidates_by_index(const IndexedStringProperty& indexed,
                                           WriteTarget writer) {
  const std::unique_ptr<storage::Snapshot> snapshot = writer.snapshot_with_staged();
  const SnapshotGraphReads reads(*snapshot);
  // A batch of one value should give one list. If the index gives no such answer, the same
  // property is compared by a label read below, so the result does not depend on the index being
  // usable.
  auto found = reads.batch_nodes_by_property(indexed.label, indexed.property, {indexed.value});
  if (found && found->size() == 1) return std::move(found->front());
  return reads.nodes_by_properties(indexed.label, {indexed.property},
                                   {RuntimeValue::string(indexed.value)});
}

// The holders of one exact pattern value under the first label, as the session's unique index
// keeps them for any (label, property) once warmed; a text value first, as the most selective.
// None when no pattern value forms a key (only Nulls, NaNs, lists, maps, vectors).
std::optional<std::vector<core::NodeId>> exact_value_holders(WriteTarget writer,
                                                             const std::string& label,
                                                             const core::PropertyMap& stored) {
  // Points into `stored`, so no value is copied while choosing.
  const core::PropertyMap::value_type* chosen = nullptr;
  for (const auto& entry : stored) {
    if (!storage::UniqueKeyPart::from_value(entry.second)) continue;
    // The first value that forms a key is taken, and only a string may replace it, once. If a: 1,
    // b: "x" and c: "y" are met in that order, b is chosen.
    if (chosen == nullptr || (entry.second.kind() == core::Value::Kind::Str &&
                              chosen->second.kind() != core::Value::Kind::Str)) {
      chosen = &entry;
    }
  }
  if (chosen == nullptr) return std::nullopt;
  // Only the chosen value is tried. If it is a Float of 2^53 or more it has no complete list of
  // variants, and the lookup goes on to the scan even when another value could have been probed.
  return unique_value_holders(writer, label, chosen->first, chosen->second);
}

std::vector<NodeValue> candidates_by_scan(const std::vector<std::string>& labels,
                                          const EvaluatedNodePattern& pattern, WriteTarget writer) {
  std::vector<std::string> names;
  std::vector<RuntimeValue> values;
  // These values only narrow the scan; pattern entries left out here are still compared by
  // node_matches.
  scan_equalities(pattern.runtime, names, values);
  const std::unique_ptr<storage::Snapshot> snapshot = writer.snapshot_with_staged();
  const SnapshotGraphReads reads(*snapshot);
  // No label: every node, never a scan of the label named "" (which holds no node).
  return reads.nodes_by_properties(labels.empty() ? std::string() : labels.front(), names, values);
}

}  // namespace

bool merge_value_equals(const RuntimeValue& left, const RuntimeValue& right) {
  // Integer with Float is the one pair of different kinds that can be equal. The relation is not
  // transitive: Integers 9007199254740992 and 9007199254740993 both equal Float 9007199254740992.0
  // but not each other, so values cannot be grouped by it.
  if (left.kind() == right.kind()) return same_kind_equals(left, right);
  if (left.kind() == Kind::Integer && right.kind() == Kind::Float) {
    return integer_equals_float(other<int64_t>(left), other<double>(right));
  }
  if (left.kind() == Kind::Float && right.kind() == Kind::Integer) {
    return integer_equals_float(other<int64_t>(right), other<double>(left));
  }
  return false;
}

bool properties_match(const RuntimeValue::Map& pattern, const RuntimeValue::Map& properties) {
  for (const auto& [name, value] : pattern) {
    const auto found = properties.find(name);
    // An absent property fails even against a Null in the pattern; only a property present with
    // Null matches that.
    if (found == properties.end() || !merge_value_equals(value, found->second)) return false;
  }
  return true;
}

std::vector<CoveredUniqueKey> covered_unique_keys(WriteTarget writer,
                                                  const std::vector<std::string>& labels,
                                                  const core::PropertyMap& stored) {
  if (labels.empty()) return {};
  const catalog::Schema& schema = writer.manifest().schema;
  const auto is_pattern_label = [&](const std::string& label) {
    return std::find(labels.begin(), labels.end(), label) != labels.end();
  };
  // Tests presence only. A property given as Null still counts as given, and the key is passed
  // over later, when the index cannot form it.
  const auto given = [&](const std::vector<std::string>& names) {
    return std::all_of(names.begin(), names.end(),
                       [&](const std::string& name) { return stored.count(name) != 0; });
  };
  // Keyed by (label, sorted names): a key declared both ways counts once.
  std::set<std::pair<std::string, std::vector<std::string>>> keys;
  for (const catalog::Constraint& constraint : schema.constraints) {
    // A constraint without properties must be skipped: `given` is true for an empty list and would
    // yield a key with nothing to probe.
    if (!is_pattern_label(constraint.label) || constraint.properties.empty()) continue;
    // Sorting and removing repeats brings constraints on (b, a) and (a, b) to one form, so the set
    // keeps a single key.
    std::vector<std::string> names = constraint.properties;
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    if (given(names)) keys.emplace(constraint.label, std::move(names));
  }
  for (const std::string& label : labels) {
    const auto def = schema.labels.find(label);
    if (def == schema.labels.end()) continue;
    for (const catalog::PropertyDef& property : def->second.properties) {
      if (property.unique && stored.count(property.name) != 0) {
        keys.emplace(label, std::vector<std::string>{property.name});
      }
    }
  }
  std::vector<CoveredUniqueKey> out;
  // The set is walked by label and then names, and the stable sort below keeps that order among
  // keys it ranks equal.
  for (const auto& [label, names] : keys) {
    CoveredUniqueKey& key = out.emplace_back();
    key.label = label;
    for (const std::string& name : names) key.pairs.emplace_back(name, stored.at(name));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const CoveredUniqueKey& a, const CoveredUniqueKey& b) {
                     // For example, a lone string key goes before a key of two properties, and
                     // that before a lone Integer key.
                     const bool a_string = is_single_string_key(a);
                     const bool b_string = is_single_string_key(b);
                     if (a_string != b_string) return a_string;
                     if (a.pairs.size() != b.pairs.size()) return a.pairs.size() > b.pairs.size();
                     return a.label < b.label;
                   });
  return out;
}

std::optional<std::vector<std::vector<std::pair<std::string, core::Value>>>> unique_key_variants(
    const std::vector<std::pair<std::string, core::Value>>& pairs) {
  // Starts from one empty prefix, which each pair extends by its alternatives. For a = 1 and b =
  // 2.0 the result is (1, 2.0), (1, 2), (1.0, 2.0), (1.0, 2). With no pairs, the one empty variant
  // remains.
  std::vector<std::vector<std::pair<std::string, core::Value>>> variants(1);
  for (const auto& [name, value] : pairs) {
    const std::optional<std::vector<core::Value>> alternatives = value_alternatives(value);
    if (!alternatives) return std::nullopt;
    // Checked before the next generation is built, so no more than 256 variants are ever held in
    // it.
    if (variants.size() * alternatives->size() > kMaxKeyVariants) return std::nullopt;
    std::vector<std::vector<std::pair<std::string, core::Value>>> next;
    next.reserve(variants.size() * alternatives->size());
    for (const auto& prefix : variants) {
      for (const core::Value& alternative : *alternatives) {
        next.push_back(prefix);
        next.back().emplace_back(name, alternative);
      }
    }
    variants = std::move(next);
  }
  return variants;
}

std::optional<std::vector<core::NodeId>> unique_value_holders(WriteTarget writer,
                                                              const std::string& label,
                                                              const std::string& property,
                                                              const core::Value& value) {
  // A value of 3 is probed as Integer 3 and as Float 3.0, and the holders of both are joined.
  const auto variants = unique_key_variants({{property, value}});
  if (!variants) return std::nullopt;
  std::vector<core::NodeId> holders;
  for (const auto& variant : *variants) {
    // The pair points into `variant`, which outlives the call it is passed to.
    const std::pair<std::string, const core::Value*> pair{variant.front().first,
                                                          &variant.front().second};
    std::optional<std::vector<core::NodeId>> found =
        writer.unique_key_holders(label, std::span(&pair, 1));
    // One unanswered variant discards the holders found so far, since a partial list would look
    // complete and hide matches.
    if (!found) return std::nullopt;
    holders.insert(holders.end(), found->begin(), found->end());
  }
  // std::unique removes only neighbours, so the sort must come first; it also gives the ascending
  // order promised to callers.
  std::sort(holders.begin(), holders.end());
  holders.erase(std::unique(holders.begin(), holders.end()), holders.end());
  return holders;
}

std::optional<std::vector<core::NodeId>> unique_key_candidates(
    WriteTarget writer, const std::vector<std::string>& labels,
    const EvaluatedNodePattern& pattern) {
  for (const CoveredUniqueKey& key : covered_unique_keys(writer, labels, pattern.stored)) {
    const auto variants = unique_key_variants(key.pairs);
    if (!variants) continue;  // a value that cannot be probed (a NaN, a huge float): next key
    // Starts as a present, empty list: if no variant has a holder, that is returned as "no such
    // node" and no other road is tried.
    std::optional<std::vector<core::NodeId>> holders = std::vector<core::NodeId>();
    for (const auto& variant : *variants) {
      std::vector<std::pair<std::string, const core::Value*>> pairs;
      for (const auto& [name, value] : variant) pairs.emplace_back(name, &value);
      std::optional<std::vector<core::NodeId>> found =
          run_query_step([&] { return writer.unique_key_holders(key.label, pairs); });
      if (!found) {  // the values form no key (a Null, a list): the next key
        // Drops holders gathered from earlier variants too, which marks the whole key as
        // unanswered for the test after the loop.
        holders.reset();
        break;
      }
      holders->insert(holders->end(), found->begin(), found->end());
    }
    if (!holders) continue;
    std::sort(holders->begin(), holders->end());
    holders->erase(std::unique(holders->begin(), holders->end()), holders->end());
    // One answered key is enough: a matching node holds every pattern value, so it is among the
    // holders of any key the pattern covers.
    return holders;
  }
  return std::nullopt;
}

std::optional<IndexedStringProperty> indexed_string_property(WriteTarget writer,
                                                             const std::vector<std::string>& labels,
                                                             const RuntimeValue::Map& pattern) {
  const catalog::Schema& schema = writer.manifest().schema;
  for (const std::string& label : labels) {
    const auto def = schema.labels.find(label);
    if (def == schema.labels.end()) continue;
    for (const catalog::PropertyDef& property : def->second.properties) {
      // Unique properties belong to the covered keys tried before this road.
      if (!property.indexed || property.unique) continue;
      const auto value = pattern.find(property.name);
      if (value == pattern.end()) continue;
      // A value of another kind does not end the search; the next property or label may still give
      // a string.
      if (const std::string* text = value->second.get_if<std::string>()) {
        return IndexedStringProperty{label, property.name, *text};
      }
    }
  }
  return std::nullopt;
}

std::vector<NodeValue> find_pattern_nodes(const MergeNodeCache* cache,
                                          const std::vector<std::string>& labels,
                                          const EvaluatedNodePattern& pattern, WriteTarget writer) {
  std::vector<NodeValue> candidates = run_query_step([&] {
    // A given identifier settles the road. If that node fails the labels or properties, the result
    // is empty and no other node is looked for.
    if (pattern.id) return candidates_by_id(labels, *pattern.id, writer);
    if (auto ids = unique_key_candidates(writer, labels, pattern)) {
      // Only this road consults the cache; the others read through a staged snapshot.
      return candidates_by_ids(cache, labels, *ids, writer);
    }
    if (auto indexed = indexed_string_property(writer, labels, pattern.runtime)) {
      return candidates_by_index(*indexed, writer);
    }
    if (!labels.empty()) {
      if (auto ids = exact_value_holders(writer, labels.front(), pattern.stored)) {
        // Passes no cache, so every holder is fetched under the first label.
        return candidates_by_ids(nullptr, labels, *ids, writer);
      }
    }
    return candidates_by_scan(labels, pattern, writer);
  });
  std::vector<NodeValue> out;
  for (NodeValue& node : candidates) {
    // Tests the complete pattern, including what the chosen road ignored, such as further labels
    // or properties outside the probed key.
    if (node_matches(node, labels, pattern)) out.push_back(std::move(node));
  }
  return out;
}

std::vector<NodeValue> match_node_pattern(const plan::CreatePatternPart::Node& part, const Row& row,
                                          WriteTarget writer, const Params& params) {
  // Evaluates the pattern anew for this row and looks it up without a cache, so it suits a single
  // lookup that shares nothing with other rows.
  const EvaluatedNodePattern pattern = evaluate_node_pattern(part.properties, row, params);
  return find_pattern_nodes(nullptr, part.labels, pattern, writer);
}

}  // namespace zelkra::query::exec::write
