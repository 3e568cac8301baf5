// Settings read from ZELKRA_ environment variables.
//
// The strict readers turn a set but malformed variable into StorageError::Precondition naming
// the variable; only an unset variable yields the default. They read the environment at every
// call and cache nothing: a corrected variable takes effect at the next call.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zelkra::core {

// An unsigned decimal below 2^64 with an optional single leading "+" (nothing trimmed); on
// failure, none and the reason in the wording the settings' messages quote ("cannot parse
// integer from empty string", "invalid digit found in string", "number too large to fit in
// target type").
std::optional<uint64_t> parse_u64(std::string_view text, const char*& reason);

// A small count: the default when unset, else the value, which must be at least 2 and is
// lowered to 32 when larger.
uint64_t env_usize_at_least(const char* name, uint64_t default_value);

// A positive quantity: the default when unset, else the value, which must not be zero.
uint64_t env_positive_u64(const char* name, uint64_t default_value);

// A size that never fails: the value (white space trimmed, an optional single leading "+", then
// decimal digits only, below 2^64), or the default when the variable is unset, empty, not
// UTF-8 or anything else.
uint64_t env_usize_or(const char* name, uint64_t default_value);

// A flag: false when unset, else "1"/"true"/"yes"/"on" or "0"/"false"/"no"/"off" (trimmed,
// ASCII case ignored); any other value is an error.
bool env_bool_flag(const char* name);

// A feature switch such as ZELKRA_FACTORIZE, ZELKRA_WCOJ or ZELKRA_ADJACENCY: on when the
// value, trimmed of white space and with ASCII letters lower-cased, is "1", "on", "yes" or
// "true"; off for anything else, an unset variable or one that is not UTF-8. Never fails.
bool env_feature_switch(const char* name);

// A cache switch such as ZELKRA_SST_CACHE or ZELKRA_NODE_CACHE: off only when the value is
// exactly "0" (nothing trimmed); unset or anything else is on. Never fails.
bool env_cache_switch(const char* name);

}  // namespace zelkra::core
