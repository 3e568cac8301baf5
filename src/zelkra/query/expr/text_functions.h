// The string functions of Cypher expressions. Characters are Unicode scalar values: lengths,
// positions and reversals count them, never bytes. A kind a function does not handle gives
// Null unless an error is named; errors are plan::EvalError with the call's span.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/query/parser/span.h"

namespace zelkra::query::exec {

// The number of characters: the bytes that do not continue a multi-byte sequence.
int64_t character_count(std::string_view text);

// left(string, length) and right(string, length).
RuntimeValue left_function(const std::vector<RuntimeValue>& args, parser::Span span);
RuntimeValue right_function(const std::vector<RuntimeValue>& args, parser::Span span);
// substring(string, start[, length]); positions count from 0.
RuntimeValue substring_function(const std::vector<RuntimeValue>& args, parser::Span span);
// replace(string, search, replacement); an empty search matches at every boundary.
RuntimeValue replace_function(const std::vector<RuntimeValue>& args, parser::Span span);
// split(string, delimiter); an empty delimiter gives one string per character.
RuntimeValue split_function(const std::vector<RuntimeValue>& args, parser::Span span);

std::string reverse_characters(std::string_view text);

enum class TrimSide : uint8_t { Both, Start, End };
std::string_view trim_text(std::string_view text, TrimSide side);

// The full Unicode case mappings (ICU, root locale): one character may become several.
std::string upper_case(std::string_view text);
std::string lower_case(std::string_view text);

}  // namespace zelkra::query::exec
