/*
 * Turns environment variables into a validated NodePropertyLimits record. One strict integer
 * parser serves all the variables, and its callers pass the maximum of the target type, so the
 * later narrowing casts lose nothing. from_env fills the record from defaults and variables, then
 * validate tests the bounds that hold between fields. A failure throws a precondition error with
 * text that names the variable or the broken bound.
 */
#include "zelkra/storage/sst/pages/node_property_limits.h"

#include <optional>
#include <string>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/text/utf8_text.h"

namespace zelkra::storage::sst::pages {

using core::StorageError;

namespace {

// An optional "+", then one or more decimal digits, the value at most `max`; nothing trimmed.
uint64_t parse_exact(const core::EnvLookup& env, const char* name, uint64_t fallback,
                     uint64_t max) {
  std::optional<std::string> raw = env(name);
  // Only an unset variable takes the fallback; one that is set but empty fails below.
  if (!raw) return fallback;
  if (!core::is_valid_utf8(*raw)) {
    throw StorageError::precondition(std::string(name) + " is not valid UTF-8");
  }
  auto fail = [&](const char* reason) {
    return StorageError::precondition(std::string(name) + " must be an exact integer: " + reason);
  };
  std::string_view text = *raw;
  if (text.empty()) throw fail("cannot parse integer from empty string");
  // One plus sign is dropped. A lone "+" then fails as an invalid digit, and "++5" fails on its
  // second sign.
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) throw fail("invalid digit found in string");
  uint64_t value = 0;
  bool too_large = false;
  for (char c : text) {
    if (c < '0' || c > '9') throw fail("invalid digit found in string");
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so value * 10 + digit cannot wrap. With max 65535 and value 6553,
    // digit 5 gives (65535 - 5) / 10 = 6553 and is accepted, while digit 6 gives 6552 and is too
    // large. The scan goes on after that, so "99999x" is reported as an invalid digit rather than
    // as too large.
    if (!too_large && (value > (max - digit) / 10)) too_large = true;
    if (!too_large) value = value * 10 + digit;
  }
  if (too_large) throw fail("number too large to fit in target type");
  return value;
}

}  // namespace

uint64_t NodePropertyLimits::parse_env_u64(const core::EnvLookup& env, const char* name,
                                           uint64_t fallback) {
  return parse_exact(env, name, fallback, UINT64_MAX);
}

// The cap of UINT32_MAX makes the cast exact. Zero parses here and is refused later by validate.
uint32_t NodePropertyLimits::parse_max_properties(const core::EnvLookup& env) {
  return static_cast<uint32_t>(
      parse_exact(env, "ZELKRA_NODE_PROPERTY_MAX_PROPERTIES", 65536, UINT32_MAX));
}

uint16_t NodePropertyLimits::parse_max_value_depth(const core::EnvLookup& env) {
  return static_cast<uint16_t>(
      parse_exact(env, "ZELKRA_NODE_PROPERTY_MAX_VALUE_DEPTH", 32, UINT16_MAX));
}

uint64_t NodePropertyLimits::parse_max_value_elements(const core::EnvLookup& env) {
  return parse_exact(env, "ZELKRA_NODE_PROPERTY_MAX_VALUE_ELEMENTS", 1000000, UINT64_MAX);
}

NodePropertyLimits NodePropertyLimits::from_env(const core::EnvLookup& env) {
  // An untouched record supplies the fallbacks, so the defaults of these fields live in the struct
  // alone.
  const NodePropertyLimits d;
  NodePropertyLimits l;
  l.sort_memory_bytes =
      parse_env_u64(env, "ZELKRA_NODE_PROPERTY_SORT_MEMORY_BYTES", d.sort_memory_bytes);
  l.page_target_bytes =
      parse_env_u64(env, "ZELKRA_NODE_PROPERTY_PAGE_TARGET_BYTES", d.page_target_bytes);
  l.max_value_bytes = parse_env_u64(env, "ZELKRA_NODE_PROPERTY_MAX_VALUE_BYTES", d.max_value_bytes);
  l.max_page_bytes = parse_env_u64(env, "ZELKRA_NODE_PROPERTY_MAX_PAGE_BYTES", d.max_page_bytes);
  l.max_catalog_bytes =
      parse_env_u64(env, "ZELKRA_NODE_PROPERTY_MAX_CATALOG_BYTES", d.max_catalog_bytes);
  // These three parsers carry their own fallback literals, equal to the struct defaults; a change
  // of default must be made in both places.
  l.max_properties = parse_max_properties(env);
  l.max_value_depth = parse_max_value_depth(env);
  l.max_value_elements = parse_max_value_elements(env);
  l.max_name_bytes = parse_env_u64(env, "ZELKRA_NODE_PROPERTY_MAX_NAME_BYTES", d.max_name_bytes);
  l.max_index_query_bytes =
      parse_env_u64(env, "ZELKRA_NODE_PROPERTY_MAX_INDEX_QUERY_BYTES", d.max_index_query_bytes);
  l.max_query_rows = parse_env_u64(env, "ZELKRA_NODE_PROPERTY_MAX_QUERY_ROWS", d.max_query_rows);
  l.compress_pages = true;
  // Comes last because the bounds relate fields to each other: raising the value ceiling alone can
  // make a record invalid.
  l.validate();
  return l;
}

void NodePropertyLimits::validate() const {
  if (sort_memory_bytes < 65536) {
    throw StorageError::precondition("node property sort memory must be at least 64 KiB");
  }
  if (page_target_bytes == 0 || max_value_bytes == 0 || max_page_bytes == 0 ||
      max_catalog_bytes == 0 || max_properties == 0 || max_value_depth == 0 ||
      max_value_elements == 0 || max_name_bytes == 0 || max_index_query_bytes == 0 ||
      max_query_rows == 0) {
    throw StorageError::precondition("node property page limits must all be non-zero");
  }
  if (max_page_bytes < page_target_bytes) {
    throw StorageError::precondition("node property page target exceeds its decoded-page ceiling");
  }
  // A page must hold its 16-byte head, one 32-byte row head and the largest value. By default that
  // is 67108864 + 48 = 67108912 bytes, within the 68157440 of a 65 MiB page. The checked sum keeps
  // a huge value ceiling from wrapping to a small one that would pass.
  const auto value_page = core::checked_add(max_value_bytes, kPageAndRowHeadBytes);
  if (!value_page) throw StorageError::precondition("node property value page ceiling overflows");
  if (max_page_bytes < *value_page) {
    throw StorageError::precondition(
        "node property decoded-page ceiling cannot hold one maximum-sized value");
  }
  // A row stores its value length as a u32, so UINT32_MAX itself is still allowed.
  if (max_value_bytes > UINT32_MAX) {
    throw StorageError::precondition("node property value ceiling exceeds the u32 wire limit");
  }
  // The catalog stores name lengths as u16, which makes 65535 the largest ceiling.
  if (max_name_bytes >= 65536) {
    throw StorageError::precondition("node property name ceiling exceeds the u16 wire limit");
  }
}

}  // namespace zelkra::storage::sst::pages
