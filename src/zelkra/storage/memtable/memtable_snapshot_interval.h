// ZELKRA_MEMTABLE_SNAPSHOT_EVERY: the number of commits between two writes of
// "memtable_snapshot.bin"; 0 means never.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zelkra::storage {

// An unsigned 64-bit decimal number with one optional leading "+" and nothing else; anything
// else (absent, empty, a sign alone, "-", spaces, out of range, not UTF-8) gives 0.
uint64_t parse_snapshot_interval(std::optional<std::string_view> text);

// The variable read now.
uint64_t snapshot_interval_from_env();

}  // namespace zelkra::storage
