/*
 * Gives each row an identity text and keeps the row when a hash set has not seen that text.
 * distinct_rows works on built rows, while DistinctValues works on bare values, with each
 * binding's prefix and value index prepared once. Both write through append_binding, so the same
 * bindings give the same text either way.
 */
#include "zelkra/query/expr/values/distinct_rows.h"

#include <fmt/format.h>

#include <map>
#include <unordered_set>
#include <utility>

#include "zelkra/core/ids/keyed_hash.h"

namespace zelkra::query::exec {

namespace {

// The text that opens a binding's part of a row identity.
std::string binding_prefix(const std::string& name) {
  return fmt::format("{}:{}=", name.size(), name);
}

void append_binding(std::string& out, const std::string& prefix, const RuntimeValue& value) {
  out += prefix;
  RuntimeValue::group_key(out, value);
  out += ';';
}

}  // namespace

void append_row_identity(std::string& out, const Row& row) {
  for (const auto& [name, value] : row) append_binding(out, binding_prefix(name), value);
}

std::vector<Row> distinct_rows(std::vector<Row> rows) {
  // Randomly keyed, so no input can steer collisions; its order is never observed.
  std::unordered_set<std::string, core::KeyedHash> seen;
  seen.reserve(rows.size());
  size_t kept = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    std::string identity;
    append_row_identity(identity, rows[i]);
    if (!seen.insert(std::move(identity)).second) continue;
    // The guard keeps a row from being moved onto itself while no duplicate has been dropped yet.
    if (kept != i) rows[kept] = std::move(rows[i]);
    ++kept;
  }
  rows.resize(kept, Row{});
  return rows;
}

DistinctValues::DistinctValues(const std::vector<std::string>& aliases) {
  std::map<std::string, size_t> last;  // ordered as a Row's bindings
  // For aliases a, b, a the map holds a at 2 and b at 1, so values[0] is never read.
  for (size_t i = 0; i < aliases.size(); ++i) last.insert_or_assign(aliases[i], i);
  for (const auto& [name, at] : last) order_.emplace_back(binding_prefix(name), at);
}

bool DistinctValues::first(std::span<const RuntimeValue> values) {
  identity_.clear();
  for (const auto& [prefix, at] : order_) append_binding(identity_, prefix, values[at]);
  // Inserts a copy, so identity_ keeps its buffer for the next row.
  return seen_.insert(identity_).second;
}

}  // namespace zelkra::query::exec
