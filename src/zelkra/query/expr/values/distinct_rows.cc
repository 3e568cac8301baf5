#include "zelkra/query/expr/values/distinct_rows.h"

#include <fmt/format.h>

#include <unordered_set>
#include <utility>

#include "zelkra/core/ids/keyed_hash.h"

namespace zelkra::query::exec {

void append_row_identity(std::string& out, const Row& row) {
  for (const auto& [name, value] : row) {
    fmt::format_to(std::back_inserter(out), "{}:", name.size());
    out += name;
    out += '=';
    RuntimeValue::group_key(out, value);
    out += ';';
  }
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
    if (kept != i) rows[kept] = std::move(rows[i]);
    ++kept;
  }
  rows.resize(kept, Row{});
  return rows;
}

}  // namespace zelkra::query::exec
