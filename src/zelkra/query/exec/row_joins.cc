/*
 * Combines two row lists, either by pairing everything or by matching equal keys through a hash
 * table. In the keyed joins, build turns one input into a Built table and the other input is then
 * probed row by row: row_key makes the text to look up, keys_equal confirms each candidate and
 * holds applies the residual. hash_join builds on the left and hash_semi_join on the right, so the
 * output of both follows the order of the probing side. Matching yields indices or flags first,
 * and the result rows are made from them afterwards.
 */
#include "zelkra/query/exec/row_joins.h"

#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>

#include "zelkra/core/ids/keyed_hash.h"
#include "zelkra/query/exec/executor_rules.h"
#include "zelkra/query/expr/evaluate.h"
#include "zelkra/query/expr/exec_error_conversion.h"

namespace zelkra::query::exec {
namespace {

// The key values of one row, or none when a value is Null (such a row never matches).
struct RowKey {
  std::vector<RuntimeValue> values;
  // The appended key texts of all values, used for the lookup only; a shared text makes a
  // candidate, not yet a match.
  std::string text;
};

// Numbers in one form so that values `=` calls equal share a text: an Integer as the double it
// converts to, -0.0 as 0.0. Everything else keeps its canonical key text.
void append_join_key(std::string& out, const RuntimeValue& value) {
  // Distinct integers can share a text: 9007199254740992 and 9007199254740993 convert to the same
  // double, so keys_equal has to decide between them.
  const int64_t* i = value.get_if<int64_t>();
  const double* f = value.get_if<double>();
  if (i == nullptr && f == nullptr) {
    RuntimeValue::group_key(out, value);
    return;
  }
  double d = i != nullptr ? static_cast<double>(*i) : *f;
  // Not a no-op: -0.0 compares equal to 0.0 but differs in its sign bit, and the raw bytes are
  // what gets hashed.
  if (d == 0.0) d = 0.0;
  char bytes[sizeof d];
  std::memcpy(bytes, &d, sizeof d);
  out += '#';
  out.append(bytes, sizeof d);
}

// `side` picks which expression of each JoinKey to evaluate, so the same code serves build and
// probe rows. The first Null ends the work, and later key expressions are not evaluated for that
// row.
template <typename Side>
std::optional<RowKey> row_key(const Row& row, const std::vector<plan::JoinKey>& keys, Side side,
                              const Params& params) {
  RowKey key;
  key.values.reserve(keys.size());
  for (const plan::JoinKey& k : keys) {
    RuntimeValue v = evaluate(side(k), row, params);
    if (v.is_null()) return std::nullopt;
    append_join_key(key.text, v);
    key.values.push_back(std::move(v));
  }
  return key;
}

// Both keys must come from the same JoinKey list, since only the length of `a` is checked. With no
// keys the loop is skipped and every pair counts as equal.
bool keys_equal(const RowKey& a, const RowKey& b) {
  for (size_t i = 0; i < a.values.size(); ++i) {
    if (!RuntimeValue::equals(a.values[i], b.values[i])) return false;
  }
  return true;
}

// A Null or any non-boolean result counts as not holding, so only a true predicate keeps a
// candidate.
bool holds(const parser::Expr& predicate, const Row& row, const Params& params) {
  const RuntimeValue v = evaluate(predicate, row, params);
  const bool* b = v.get_if<bool>();
  return b != nullptr && *b;
}

const parser::Expr& left_side(const plan::JoinKey& k) { return k.left; }
const parser::Expr& right_side(const plan::JoinKey& k) { return k.right; }

// Key text to the indices of the build rows under it, in build order.
using BuildTable = std::unordered_map<std::string, std::vector<size_t>, core::KeyedHash>;

// `keys` and `rows` run in parallel. Rows with a Null key are left out, so a position in them can
// differ from the build row's own index.
struct Built {
  std::vector<RowKey> keys;  // per kept build row
  std::vector<size_t> rows;  // index into the build rows, per kept row
  BuildTable table;          // text to indices into `keys`
};

template <typename Side>
Built build(const std::vector<Row>& rows, const std::vector<plan::JoinKey>& keys, Side side,
            const Params& params) {
  Built b;
  for (size_t i = 0; i < rows.size(); ++i) {
    std::optional<RowKey> key = row_key(rows[i], keys, side, params);
    if (!key) continue;
    // The position is taken before the push, so it names the entry about to be added. If row 1 of
    // three has a Null key, row 2 is stored as position 1 and rows[1] is 2. The text must also be
    // read before the key is moved away.
    b.table[key->text].push_back(b.keys.size());
    b.keys.push_back(std::move(*key));
    b.rows.push_back(i);
  }
  return b;
}

}  // namespace

std::vector<Row> cross_product(std::vector<Row> left, std::vector<Row> right) {
  std::vector<Row> out;
  if (left.empty() || right.empty()) return out;
  out.reserve(left.size() * right.size());
  for (const Row& l : left) {
    for (const Row& r : right) out.push_back(combine_rows(l, r));
  }
  return out;
}

std::vector<std::vector<size_t>> hash_join_matches(const std::vector<Row>& left,
                                                   const std::vector<Row>& right,
                                                   const std::vector<plan::JoinKey>& keys,
                                                   const std::optional<parser::Expr>& residual,
                                                   const Params& params) {
  return run_query_step([&] {
    const Built built = build(left, keys, left_side, params);
    // Sized up front so that a right row with a Null key or no bucket still has its own, empty,
    // list.
    std::vector<std::vector<size_t>> matches(right.size());
    for (size_t i = 0; i < right.size(); ++i) {
      const Row& r = right[i];
      const std::optional<RowKey> key = row_key(r, keys, right_side, params);
      if (!key) continue;
      const auto it = built.table.find(key->text);
      if (it == built.table.end()) continue;
      // Positions in a bucket ascend because build visits rows in order, which gives the left
      // order that callers rely on.
      for (const size_t k : it->second) {
        if (!keys_equal(built.keys[k], *key)) continue;
        // The combined row is built only when there is a residual, and after the cheaper key
        // check. It has the same argument order as in hash_join, so the residual sees the bindings
        // the output row will have.
        if (residual && !holds(*residual, combine_rows(left[built.rows[k]], r), params)) continue;
        matches[i].push_back(built.rows[k]);
      }
    }
    return matches;
  });
}

std::vector<Row> hash_join(std::vector<Row> left, std::vector<Row> right,
                           const std::vector<plan::JoinKey>& keys,
                           const std::optional<parser::Expr>& residual, const Params& params) {
  const std::vector<std::vector<size_t>> matches =
      hash_join_matches(left, right, keys, residual, params);
  std::vector<Row> out;
  for (size_t i = 0; i < right.size(); ++i) {
    // One left row may pair with several right rows, so left[k] must stay intact here rather than
    // be moved from.
    for (const size_t k : matches[i]) out.push_back(combine_rows(left[k], right[i]));
  }
  return out;
}

std::vector<bool> hash_semi_join_matches(const std::vector<Row>& left,
                                         const std::vector<Row>& right,
                                         const std::vector<plan::JoinKey>& keys,
                                         const std::optional<parser::Expr>& residual,
                                         const Params& params) {
  return run_query_step([&] {
    const Built built = build(right, keys, right_side, params);
    std::vector<bool> matched(left.size(), false);
    for (size_t i = 0; i < left.size(); ++i) {
      const Row& l = left[i];
      const std::optional<RowKey> key = row_key(l, keys, left_side, params);
      // A left row with a Null key goes straight to end() and stays unmatched, which is why an
      // anti join keeps it.
      const auto it = key ? built.table.find(key->text) : built.table.end();
      if (it == built.table.end()) continue;
      for (const size_t k : it->second) {
        if (!keys_equal(built.keys[k], *key)) continue;
        // The arguments are swapped compared with hash_join_matches, so here the left row's
        // binding wins a name conflict.
        if (residual && !holds(*residual, combine_rows(right[built.rows[k]], l), params)) {
          continue;
        }
        matched[i] = true;
        // One match settles the row, so the residual is not evaluated for the remaining
        // candidates.
        break;
      }
    }
    return matched;
  });
}

std::vector<Row> hash_semi_join(std::vector<Row> left, const std::vector<Row>& right,
                                const std::vector<plan::JoinKey>& keys,
                                const std::optional<parser::Expr>& residual, bool anti,
                                const Params& params) {
  const std::vector<bool> matched = hash_semi_join_matches(left, right, keys, residual, params);
  std::vector<Row> out;
  for (size_t i = 0; i < left.size(); ++i) {
    // With `anti` false this keeps the matched rows, with `anti` true the unmatched ones. Moving
    // is fine because matching has finished and each index is visited once.
    if (matched[i] != anti) out.push_back(std::move(left[i]));
  }
  return out;
}

}  // namespace zelkra::query::exec
