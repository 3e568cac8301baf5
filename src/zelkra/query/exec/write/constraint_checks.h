// The schema checks of a node that a Cypher write is about to stage, beyond its unique keys
// (which the writer session checks: WriteTarget::unique_violation). Each refusal is
// ExecError::ConstraintViolation with one of these texts:
//
//   {label}.{property} is declared NOT NULL but is missing (not-null constraint)
//   {label}.{property} is declared NOT NULL but was set to null (not-null constraint)
//   the refusal of a vector index's property (storage/writer/constraints/vector_index_values.h),
//   which the writer session's staging makes too
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zelkra/catalog/manifest.h"
#include "zelkra/core/value/value.h"

namespace zelkra::query::exec::write {

// Every property that one of the node's labels declares not nullable is present and not Null.
// Labels the schema does not define add no rule; the first failure ends the check.
void check_not_null(const catalog::Schema& schema, std::span<const std::string> labels,
                    const core::PropertyMap& properties);

// Every vector index of one of the node's labels whose property the node holds (not Null)
// holds a numeric vector of the declared dimension with components finite as 32-bit floats.
// A list of numbers is replaced in `properties` by a 32-bit float vector. `written` limits the
// indexes tested to those on the named properties (none: every index).
void check_vector_dimension(const catalog::Manifest& manifest, std::span<const std::string> labels,
                            core::PropertyMap& properties,
                            const std::optional<std::vector<std::string>>& written = std::nullopt);

}  // namespace zelkra::query::exec::write
