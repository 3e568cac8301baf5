/*
 * Builds two interchangeable lookup functions, one asking env_value at every call and one
 * searching a map it owns; both return copies, so a result does not depend on its source
 * afterwards.
 */
#include "zelkra/core/runtime/env_lookup.h"

#include <cstdlib>

#include "zelkra/core/runtime/statement_env.h"

namespace zelkra::core {

EnvLookup process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = core::env_value(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

EnvLookup env_from_map(std::map<std::string, std::string> variables) {
  return [variables = std::move(variables)](const char* name) -> std::optional<std::string> {
    auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace zelkra::core
