/*
 * Helpers for running an UNWIND write in batches: they recognise the statement shape, compute the
 * lookup keys up front and size the chunks. A null pointer or an empty optional from the shape and
 * key helpers means the batch does not apply, while evaluation errors and a node missing from the
 * staged writes are thrown.
 */
#include "zelkra/query/exec/write/correlated_batch_shape.h"

#include <algorithm>
#include <charconv>

#include "zelkra/query/expr/evaluate.h"
#include "zelkra/query/plan/query_errors.h"

namespace zelkra::query::exec::write {
namespace {

constexpr uint64_t kDefaultChunkRows = 128;
constexpr uint64_t kMaxChunkRows = 1024;

std::optional<uint64_t> parse_unsigned(std::string_view text) {
  // Only one sign is dropped: "+64" gives 64, while "++64" fails the digit test below.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number beyond 64 bits ends here as no value, so it leads to the default chunk size and not
  // to the cap.
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

uint64_t correlated_write_chunk_rows(const core::EnvLookup& env) {
  const std::optional<std::string> raw = env("ZELKRA_CORRELATED_WRITE_CHUNK_ROWS");
  const std::optional<uint64_t> value = raw ? parse_unsigned(*raw) : std::nullopt;
  if (!value || *value == 0) return kDefaultChunkRows;
  // For example 5000 gives 1024 and 64 stays 64.
  return std::min(*value, kMaxChunkRows);
}

bool is_variable_property(const parser::Expr& expression, std::string_view variable) {
  const auto* property = expression.as<parser::Expr::Property>();
  if (property == nullptr) return false;
  const auto* base = property->base->as<parser::Expr::Variable>();
  return base != nullptr && base->name == variable;
}

const RuntimeValue::List* unwound_parameter_list(const plan::LogicalPlan::Unwind& unwind,
                                                 const Params& params) {
  if (unwind.input->as<plan::LogicalPlan::Empty>() == nullptr) return nullptr;
  const auto* parameter = unwind.list.as<parser::Expr::Parameter>();
  if (parameter == nullptr) return nullptr;
  const auto found = params.find(parameter->name);
  if (found == params.end()) return nullptr;
  // Points into params, so the result is usable only while that entry lives unchanged.
  return found->second.get_if<RuntimeValue::List>();
}

Row element_row(const std::string& alias, const RuntimeValue& element) {
  return {{alias, element}};
}

std::optional<std::vector<std::optional<std::string>>> element_keys(
    const RuntimeValue::List& elements, const std::string& alias, const parser::Expr& key,
    const Params& params, bool null_allowed, WriteStats& stats) {
  std::vector<std::optional<std::string>> keys;
  keys.reserve(elements.size());
  for (const RuntimeValue& element : elements) {
    // Raised before the key is evaluated, so a batch that then declines or throws is still marked;
    // an empty list leaves the counter as it was. The maximum keeps a higher count already there.
    stats.correlated_batch_used = std::max<uint64_t>(stats.correlated_batch_used, 1);
    const RuntimeValue value = evaluate(key, element_row(alias, element), params);
    if (const auto* text = value.get_if<std::string>()) {
      keys.emplace_back(*text);
    } else if (value.is_null() && null_allowed) {
      keys.emplace_back(std::nullopt);
    } else {
      // One unusable key discards those gathered so far, so the caller gets a key for each
      // element, in element order, or nothing.
      return std::nullopt;
    }
  }
  return keys;
}

std::optional<storage::NodeRecord> overlay_version(WriteTarget writer, const core::NodeId& id,
                                                   std::string_view lost) {
  // The outer optional is empty when the session has not staged the node; the inner one is empty
  // when what it staged is a deletion. Only the first is an error.
  std::optional<std::optional<storage::NodeRecord>> staged = writer.staged_node(id);
  if (!staged) throw plan::ExecError::runtime(std::string(lost));
  return std::move(*staged);
}

}  // namespace zelkra::query::exec::write
