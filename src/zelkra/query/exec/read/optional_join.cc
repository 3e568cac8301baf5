#include "zelkra/query/exec/read/optional_join.h"

#include <cstring>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "zelkra/core/ids/keyed_hash.h"
#include "zelkra/query/exec/plan_variables.h"
#include "zelkra/query/plan/query_errors.h"

namespace zelkra::query::exec {
namespace {

using plan::LogicalPlan;
using LP = LogicalPlan;
using Names = std::set<std::string>;

// The binding that carries a batch row's position through M. No query can name it: identifiers
// never hold a NUL byte.
const std::string kPositionTag{"\0optional-join-row", 18};

bool contains_argument(const LogicalPlan& plan) {
  std::vector<const LogicalPlan*> stack{&plan};
  while (!stack.empty()) {
    const LogicalPlan* p = stack.back();
    stack.pop_back();
    if (p->as<LP::Argument>() != nullptr) return true;
    for (const LogicalPlan* child : p->children()) stack.push_back(child);
  }
  return false;
}

// One operator of M between its root and its Argument: the names it reads and binds.
struct ChainStep {
  Names reads;
  Names binds;
};

// M's operators from the root down to the Argument, or none when one of them is not row-local:
// for a batch of input rows it must give exactly the rows it gives for each row alone.
std::optional<std::vector<ChainStep>> row_local_chain(const LogicalPlan& root,
                                                      const LogicalPlan*& argument) {
  std::vector<ChainStep> chain;
  const LogicalPlan* cur = &root;
  for (;;) {
    ChainStep step;
    if (cur->as<LP::Argument>() != nullptr) {
      argument = cur;
      return chain;
    }
    if (const auto* e = cur->as<LP::Expand>()) {
      step.reads.insert(e->source);
      (e->target_bound ? step.reads : step.binds).insert(e->target);
      if (e->rel_variable) step.binds.insert(*e->rel_variable);
      if (e->path_variable) step.binds.insert(*e->path_variable);
      cur = e->input.get();
    } else if (const auto* f = cur->as<LP::Filter>()) {
      collect_expr_variables(f->predicate, step.reads);
      cur = f->input.get();
    } else if (const auto* p = cur->as<LP::Project>()) {
      if (p->distinct || p->drop_input_bindings) return std::nullopt;
      for (const plan::ProjectItem& item : p->items) {
        collect_expr_variables(item.expr, step.reads);
        step.binds.insert(item.alias);
      }
      cur = p->input.get();
    } else if (cur->as<LP::CrossProduct>() != nullptr || cur->as<LP::HashJoin>() != nullptr) {
      // One side leads to the Argument; the other reads no outer row and runs once.
      const plan::PlanChildren sides = cur->children();
      const bool left_leads = contains_argument(*sides[0]);
      const LogicalPlan* other = left_leads ? sides[1] : sides[0];
      if (left_leads == contains_argument(*sides[1])) return std::nullopt;
      other->bound_variables(step.binds);
      if (const auto* j = cur->as<LP::HashJoin>()) {
        for (const plan::JoinKey& k : j->keys) {
          collect_expr_variables(k.left, step.reads);
          collect_expr_variables(k.right, step.reads);
        }
        if (j->residual) collect_expr_variables(*j->residual, step.reads);
      }
      cur = left_leads ? sides[0] : sides[1];
    } else {
      return std::nullopt;
    }
    chain.push_back(std::move(step));
  }
}

// The outer names M reads: read by an operator and bound by none below it. None when an
// operator binds a name that an operator below it read from the outer row, or the position tag.
std::optional<Names> outer_reads(const std::vector<ChainStep>& chain) {
  Names outer;
  Names bound;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    for (const std::string& name : it->reads) {
      if (bound.count(name) == 0) outer.insert(name);
    }
    for (const std::string& name : it->binds) {
      if (outer.count(name) != 0 || name == kPositionTag) return std::nullopt;
      bound.insert(name);
    }
  }
  return outer;
}

// The identity of a row's key bindings: a missing name differs from a null one, nodes by their
// id's bytes, floats by their bits, so rows of one identity give M the same values.
void append_key_identity(std::string& out, const Row& row, const std::vector<std::string>& keys) {
  for (const std::string& name : keys) {
    const auto it = row.find(name);
    if (it == row.end()) {
      out += '-';
      continue;
    }
    if (const NodeValue* node = it->second.as_node()) {
      out += 'N';
      out.append(reinterpret_cast<const char*>(node->id.bytes.data()), node->id.bytes.size());
      continue;
    }
    if (const double* d = it->second.get_if<double>()) {
      char bits[sizeof(double)];
      std::memcpy(bits, d, sizeof bits);
      out += 'F';
      out.append(bits, sizeof bits);
      continue;
    }
    out += '+';
    RuntimeValue::group_key(out, it->second);
  }
}

}  // namespace

bool optional_join_enabled(const core::EnvLookup& env) {
  const std::optional<std::string> raw = env("ZELKRA_OPTIONAL_JOIN");
  if (!raw) return true;
  std::string v = *raw;
  for (char& c : v) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return !(v == "0" || v == "off" || v == "no" || v == "false");
}

std::optional<OptionalJoinShape> optional_join_shape(const LP::Apply& apply) {
  std::optional<plan::OptionalMatchForm> form = plan::optional_match_form(apply);
  if (!form) return std::nullopt;
  OptionalJoinShape shape;
  shape.padded = std::move(form->padded);
  shape.matches = form->matches;
  const std::optional<std::vector<ChainStep>> chain =
      row_local_chain(*shape.matches, shape.argument);
  if (!chain) return std::nullopt;
  const std::optional<Names> reads = outer_reads(*chain);
  if (!reads) return std::nullopt;
  shape.keys.assign(reads->begin(), reads->end());
  return shape;
}

OptionalJoinBatch optional_join_batch(const std::vector<Row>& outer,
                                      const OptionalJoinShape& shape) {
  OptionalJoinBatch batch;
  batch.of_row.reserve(outer.size());
  // Randomly keyed, so no input can steer collisions; its order is never observed.
  std::unordered_map<std::string, size_t, core::KeyedHash> positions;
  std::string identity;
  for (const Row& row : outer) {
    identity.clear();
    append_key_identity(identity, row, shape.keys);
    const auto [it, fresh] = positions.try_emplace(identity, batch.distinct.size());
    if (fresh) {
      Row keyed;
      for (const std::string& name : shape.keys) {
        const auto found = row.find(name);
        if (found != row.end()) keyed.emplace(name, found->second);
      }
      keyed.emplace(kPositionTag, RuntimeValue::integer(static_cast<int64_t>(it->second)));
      batch.distinct.push_back(std::move(keyed));
    }
    batch.of_row.push_back(it->second);
  }
  batch.bindings = batch.distinct.size();
  return batch;
}

std::vector<Row> join_optional_matches(std::vector<Row> outer, const OptionalJoinBatch& batch,
                                       std::vector<Row> matches, const OptionalJoinShape& shape) {
  // The matches of each binding, in M's order: `order[first[d] .. first[d + 1])`.
  const size_t bindings = batch.bindings;
  std::vector<size_t> binding_of(matches.size());
  std::vector<size_t> first(bindings + 1, 0);
  for (size_t i = 0; i < matches.size(); ++i) {
    const auto tag = matches[i].find(kPositionTag);
    const int64_t* position = tag != matches[i].end() ? tag->second.get_if<int64_t>() : nullptr;
    if (position == nullptr || *position < 0 || static_cast<size_t>(*position) >= bindings) {
      throw plan::ExecError::runtime("an OPTIONAL MATCH row lost its outer row");
    }
    binding_of[i] = static_cast<size_t>(*position);
    ++first[binding_of[i] + 1];
  }
  for (size_t d = 0; d < bindings; ++d) first[d + 1] += first[d];
  std::vector<size_t> order(matches.size());
  std::vector<size_t> next(first.begin(), first.end() - 1);
  for (size_t i = 0; i < matches.size(); ++i) order[next[binding_of[i]]++] = i;

  // A match's own bindings: all but the keys (the outer row's own values stay) and the tag.
  const Names keys(shape.keys.begin(), shape.keys.end());
  for (Row& m : matches) {
    for (auto it = m.begin(); it != m.end();) {
      it = keys.count(it->first) != 0 || it->first == kPositionTag ? m.erase(it) : std::next(it);
    }
  }

  std::vector<Row> out;
  out.reserve(outer.size());
  for (size_t r = 0; r < outer.size(); ++r) {
    const size_t d = batch.of_row[r];
    if (first[d] == first[d + 1]) {
      Row row = std::move(outer[r]);
      for (const std::string& name : shape.padded) {
        row.insert_or_assign(name, RuntimeValue::null());
      }
      out.push_back(std::move(row));
      continue;
    }
    for (size_t k = first[d]; k < first[d + 1]; ++k) {
      Row row = k + 1 == first[d + 1] ? std::move(outer[r]) : outer[r];
      for (const auto& [name, value] : matches[order[k]]) row.insert_or_assign(name, value);
      out.push_back(std::move(row));
    }
  }
  return out;
}

}  // namespace zelkra::query::exec
