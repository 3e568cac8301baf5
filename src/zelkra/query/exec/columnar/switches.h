#pragma once

#include <optional>
#include <string>

#include "zelkra/core/runtime/env_lookup.h"

namespace zelkra::query::exec::columnar {

// A road's switch: on unless the variable `name` is exactly `0`.
inline bool switch_on(const core::EnvLookup& env, const char* name) {
  const std::optional<std::string> raw = env(name);
  return !raw || *raw != "0";
}

}  // namespace zelkra::query::exec::columnar
