// The values a node may carry in the property of a vector index on one of its labels: a numeric
// vector (a float vector, an int8 vector or a list of integers and floats) of the index's
// dimension whose components are finite as 32-bit floats. Staging refuses any other value, so
// that no committed node makes the searches of the index fail or answer by where it is stored.
// A missing property is fine: the node is simply not in the index.
//
//   {label}.{property} must be a numeric vector of dimension {dim} for vector index `{name}`,
//     got {what} (dimension constraint)
//
// {what} is "a string", "a boolean", "an integer", "a float", "bytes", "a date", "a datetime",
// "a map", "a list holding a string" (the first element that is not a number), "a vector of
// dimension {n}" or "a component that is not finite as a 32-bit float".
#pragma once

#include <optional>
#include <span>
#include <string>

#include "zelkra/catalog/manifest.h"
#include "zelkra/core/value/value.h"

namespace zelkra::storage {

// The refusal of `value` as the property of `index`; none when the index takes it (Null too).
std::optional<std::string> vector_index_refusal(const catalog::VectorIndexDescriptor& index,
                                                const core::Value& value);

// Throws ConstraintViolation with the refusal of the first index, in list order, whose label is
// one of `labels` and whose property `properties` holds a value the index does not take.
void check_vector_index_values(std::span<const catalog::VectorIndexDescriptor> indexes,
                               std::span<const std::string> labels,
                               const core::PropertyMap& properties);

}  // namespace zelkra::storage
