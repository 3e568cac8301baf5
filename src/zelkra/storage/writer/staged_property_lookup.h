// Which (label, property) pairs hold unique keys: the rule shared by the seeding of the unique
// index after a batched lookup (WriterSession::batch_lookup_nodes_by_property) and by the
// batched write paths that may only run on unique keys.
#pragma once

#include <string_view>

#include "zelkra/catalog/schema/schema.h"

namespace zelkra::storage {

// True when `label`'s definition marks `property` unique, or a constraint of `label` lists
// exactly that one property. An empty label declares nothing.
bool declares_unique_key(const catalog::Schema& schema, std::string_view label,
                         std::string_view property);

}  // namespace zelkra::storage
