/*
 * Answers two on/off switches from the environment lookup, asked afresh at each call: an unset
 * variable means on, and so does `false` or `00`.
 */
#include "zelkra/query/exec/columnar/counted_hop.h"

#include <optional>
#include <string>

namespace zelkra::query::exec::columnar {

bool counted_hop_on(const core::EnvLookup& env) {
  const std::optional<std::string> value = env("ZELKRA_COLUMNAR_COUNTED_HOP");
  return !value || *value != "0";
}

bool first_partner_on(const core::EnvLookup& env) {
  const std::optional<std::string> value = env("ZELKRA_FIRST_PARTNER");
  return !value || *value != "0";
}

}  // namespace zelkra::query::exec::columnar
