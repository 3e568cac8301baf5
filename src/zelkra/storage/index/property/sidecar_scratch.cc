/*
 * Sets up the external sorters that side-car builds use for scratch data. The memory budget comes
 * from an environment variable, or from a default when it is unset; a value that is malformed or
 * too small raises a precondition error instead of being replaced by the default. The parser
 * reports its reason as text, which the caller puts into that error.
 */
#include "zelkra/storage/index/property/sidecar_scratch.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/text/utf8_text.h"

namespace zelkra::storage {

namespace {

constexpr const char* kSortMemoryVariable = "ZELKRA_SIDECAR_SORT_MEMORY_BYTES";

}  // namespace

// Returns nothing on success and the reason on failure; `out` is written only on success.
std::optional<std::string_view> parse_setting_u64(std::string_view text, uint64_t& out) {
  if (text.empty()) return "cannot parse integer from empty string";
  std::string_view digits = text;
  // One leading '+' is accepted, so "+5" gives 5, while "+" alone, "++5" and "-5" are invalid.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return "invalid digit found in string";
  uint64_t value = 0;
  bool overflow = false;
  for (const char c : digits) {
    if (c < '0' || c > '9') return "invalid digit found in string";
    if (__builtin_mul_overflow(value, uint64_t{10}, &value) ||
        __builtin_add_overflow(value, uint64_t(c - '0'), &value)) {
      // The loop goes on after an overflow so that a bad character further along is still reported
      // as an invalid digit. The wrapped value is discarded.
      overflow = true;
    }
  }
  if (overflow) return "number too large to fit in target type";
  out = value;
  return std::nullopt;
}

uint64_t sidecar_sort_memory_bytes(const core::EnvLookup& env) {
  const std::optional<std::string> text = env(kSortMemoryVariable);
  if (!text) return kDefaultSidecarSortMemoryBytes;
  // Checked before parsing, because the parse error below quotes the text.
  if (!core::is_valid_utf8(*text)) {
    throw core::StorageError::precondition(
        fmt::format("{} is not valid UTF-8", kSortMemoryVariable));
  }
  uint64_t bytes = 0;
  if (const auto reason = parse_setting_u64(*text, bytes)) {
    throw core::StorageError::precondition(
        fmt::format("invalid {}={}: {}", kSortMemoryVariable, *text, *reason));
  }
  if (bytes < kMinSidecarSortMemoryBytes) {
    throw core::StorageError::precondition(fmt::format(
        "external pair sort memory must be at least {} bytes", kMinSidecarSortMemoryBytes));
  }
  return bytes;
}

ExternalPairSorter sidecar_sorter(const core::EnvLookup& env) {
  return ExternalPairSorter(sidecar_sort_memory_bytes(env), env);
}

void push_label_scratch_records(ExternalPairSorter& sorter, const core::NodeId& id,
                                std::span<const uint32_t> label_ids) {
  // Pushes one record per label id, keyed by the label; a node without labels adds nothing.
  for (const uint32_t label : label_ids) sorter.push(label, {}, id);
}

}  // namespace zelkra::storage
