/*
 * Reads the snapshot interval from the environment with a strict parse in which bad text gives 0,
 * the value that turns snapshots off, instead of an error.
 */
#include "zelkra/storage/memtable/memtable_snapshot_interval.h"

#include <charconv>
#include <cstdlib>

namespace zelkra::storage {

uint64_t parse_snapshot_interval(std::optional<std::string_view> text) {
  if (!text) return 0;
  std::string_view digits = *text;
  // Just one sign is removed, so "++5" still has a "+" for the loop to refuse.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;  // also every byte of a non-ASCII (or non-UTF-8) text
  }
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // With digits alone left, the range decides: 18446744073709551616 is one too large and gives 0,
  // not a clamped value.
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}

uint64_t snapshot_interval_from_env() {
  const char* raw = std::getenv("ZELKRA_MEMTABLE_SNAPSHOT_EVERY");
  return parse_snapshot_interval(raw ? std::optional<std::string_view>(raw) : std::nullopt);
}

}  // namespace zelkra::storage
