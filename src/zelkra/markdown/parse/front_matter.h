// YAML front matter read into property values through the YAML reader's event stream.
//
// Only the stream's first document is read. Plain scalars resolve by the YAML 1.2 core schema
// (null, booleans, integers, reals); quoted scalars and everything else are text. A number that
// no property value holds (an integer outside the 64-bit range, a real that is not finite:
// .nan, .inf, 1e999) is kept as its source text, and its top-level key noted in `text_keys`. A
// mapping key repeated at any level rejects the text as a "duplicated key", and the top-level
// blocks of repeated keys are then repaired (the last block of each key kept) and read again.
//
// Limits keep hostile front matter cheap: at most kMaxFrontMatterBytes of text, containers
// nested at most kMaxFrontMatterDepth deep, at most kMaxFrontMatterValues values after alias
// expansion, and no alias of an anchor inside its own node. Breaking one is a `limit_error`.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/core/value/value.h"

namespace zelkra::markdown {

inline constexpr size_t kMaxFrontMatterBytes = 1 << 20;
inline constexpr int kMaxFrontMatterDepth = 60;
inline constexpr size_t kMaxFrontMatterValues = 100000;

struct FrontMatter {
  // The mapping's convertible entries; none when the text does not read or is not a mapping.
  std::optional<core::PropertyMap> mapping;
  // The top-level key of each value of `mapping` kept as its source text (repeats for a key
  // with several such values).
  std::vector<std::string> text_keys;
  std::optional<std::string> limit_error;
};

FrontMatter read_front_matter(std::string_view text);

// The text with the earlier blocks of repeated top-level keys removed.
std::string repair_duplicate_keys(std::string_view text);

}  // namespace zelkra::markdown
