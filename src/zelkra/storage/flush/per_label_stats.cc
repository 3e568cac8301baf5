/*
 * Builds property statistics for each label from a table's live rows. `add_row` counts the row
 * once under each of its labels, turns every property into a typed scalar and feeds it to the
 * accumulator of each (label, property) pair, which updates a count, a sketch and two bounds.
 * `finish` runs once, after the last row, and derives the null counts from the difference between
 * nodes and values.
 */
#include "zelkra/storage/flush/per_label_stats.h"

#include <bit>
#include <cstring>
#include <string_view>

#include "zelkra/core/hash/hashing.h"

namespace zelkra::storage::flush {

namespace {

using catalog::StatScalar;
using Type = StatScalar::Type;

// Hashes exactly sizeof(T) bytes, so the width is part of the result: callers must keep passing
// the same type for a given scalar type, or equal values would count as distinct in a sketch.
template <class T>
uint64_t hash_le(T v) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &v, sizeof(T));  // little-endian host
  return core::xxh3_64(std::string_view(bytes, sizeof(T)));
}

}  // namespace

// The switch on `kind()` is what permits dereferencing `get_if` without a null check. Integers and
// doubles stay apart here: 5 becomes an Int64 and 5.0 a Float64, which the bounds treat as
// different types.
std::optional<StatScalar> stat_scalar_of(const core::Value& value) {
  switch (value.kind()) {
    case core::Value::Kind::Bool:
      return StatScalar::of<Type::Bool>(*value.get_if<bool>());
    case core::Value::Kind::I64:
      return StatScalar::of<Type::Int64>(*value.get_if<int64_t>());
    case core::Value::Kind::F64:
      return StatScalar::of<Type::Float64>(*value.get_if<double>());
    case core::Value::Kind::Str:
      return StatScalar::of<Type::Utf8>(*value.get_if<std::string>());
    case core::Value::Kind::Bytes:
      return StatScalar::of<Type::Binary>(*value.get_if<std::vector<uint8_t>>());
    case core::Value::Kind::Date:
      return StatScalar::of<Type::Date32>(value.get_if<core::Date>()->days);
    case core::Value::Kind::DateTime:
      return StatScalar::of<Type::TimestampMicrosUtc>(value.get_if<core::DateTime>()->micros);
    default:
      return std::nullopt;
  }
}

uint64_t stat_scalar_hash(const StatScalar& value) {
  const StatScalar::Value& v = value.value;
  switch (value.type()) {
    case Type::Bool:
      return hash_le<uint8_t>(std::get<0>(v) ? 1 : 0);
    case Type::Int32:
      return hash_le(std::get<1>(v));
    case Type::Int64:
      return hash_le(std::get<2>(v));
    case Type::Float32: {
      const float f = std::get<3>(v);
      // Only a NaN differs from itself. Folding every NaN into one bit pattern makes them count as
      // a single distinct value, while 0.0 and -0.0 keep separate hashes.
      return hash_le(f != f ? uint32_t{0x7FC00000} : std::bit_cast<uint32_t>(f));
    }
    case Type::Float64: {
      const double d = std::get<4>(v);
      return hash_le(d != d ? uint64_t{0x7FF8000000000000} : std::bit_cast<uint64_t>(d));
    }
    case Type::Utf8:
      return core::xxh3_64(std::get<5>(v));
    case Type::LargeUtf8:
      return core::xxh3_64(std::get<6>(v));
    case Type::Binary: {
      const auto& bytes = std::get<7>(v);
      return core::xxh3_64(
          std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    case Type::Date32:
      return hash_le(std::get<8>(v));
    case Type::TimestampMicrosUtc:
      return hash_le(std::get<9>(v));
  }
  return 0;
}

void PerLabelStatsBuilder::Accumulator::add(const StatScalar& value) {
  ++values;
  sketch.add_hash(stat_scalar_hash(value));
  // The negated test also succeeds when the types differ or the comparison is unordered. For the
  // values 3, 5 and then "a", the minimum goes 3, 3, "a" while the maximum goes 3, 5, 5.
  if (!min || !(min->type() == value.type() && StatScalar::lt(*min, value))) min = value;
  if (!max || (max->type() == value.type() && StatScalar::lt(*max, value))) max = value;
}

void PerLabelStatsBuilder::add_row(std::span<const uint32_t> label_ids,
                                   const core::PropertyList& properties) {
  // Nodes are counted before any property is examined, so a row whose value is null or missing
  // still raises the node count and shows up as a null in `finish`.
  for (const uint32_t label : label_ids) ++node_counts_[label];
  for (const auto& [name, value] : properties) {
    const std::optional<StatScalar> scalar = stat_scalar_of(value);
    if (!scalar) continue;
    for (const uint32_t label : label_ids) accumulators_[{label, name}].add(*scalar);
  }
}

std::vector<catalog::PerLabelPropertyStat> PerLabelStatsBuilder::finish(
    const catalog::Schema& schema, const catalog::LabelDict& labels) && {
  for (const auto& [label, count] : node_counts_) {
    const std::string* name = labels.name_of(label);
    if (name == nullptr) continue;
    const auto def = schema.labels.find(*name);
    if (def == schema.labels.end()) continue;
    // Indexing the map creates an empty accumulator if the pair was never seen and leaves an
    // existing one alone. Only labels with at least one counted node reach this point.
    for (const catalog::PropertyDef& p : def->second.properties) accumulators_[{label, p.name}];
  }
  std::vector<catalog::PerLabelPropertyStat> stats;
  stats.reserve(accumulators_.size());
  for (auto& [key, acc] : accumulators_) {
    catalog::PerLabelPropertyStat stat;
    stat.label_id = key.first;
    stat.property = key.second;
    const uint64_t nodes = node_counts_[key.first];
    // With 10 nodes and 7 values this gives 3. The guard keeps the unsigned subtraction from
    // wrapping if there were more values than nodes.
    stat.null_count = nodes > acc.values ? nodes - acc.values : 0;
    // A declared property that no node holds gets no estimate and no bounds, and its null count
    // equals the node count.
    if (!acc.sketch.empty()) stat.ndv_estimate = acc.sketch.to_bytes();
    stat.min = std::move(acc.min);
    stat.max = std::move(acc.max);
    stats.push_back(std::move(stat));
  }
  return stats;
}

}  // namespace zelkra::storage::flush
