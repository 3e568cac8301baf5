// Rules every part of the Search-LSM core shares, settled once here.
//
// - Generation ids and compatibility-barrier ids are version-7 UUIDs: time-ordered, so ids
//   issued later sort later and object names group by age.
// - Field 6 of a vector v6 segment footer is a signed live-count change (`live_delta`): a
//   delta segment that deletes more vectors than it adds carries a negative value. Statistics
//   checks and footer readers accept it as signed, so a vector v6 base validates.
// - Two text signatures exist and stay two functions: the descriptor-only form
//   (`catalog::search_lsm::text_catalog_signature`) and the Search-LSM form, which also hashes
//   the label's native filter schema. Comparing one with the other would report every
//   generation as stale and force a full rewrite on every compaction pass.
#pragma once

#include <cstdint>

#include "zelkra/core/ids/uuid.h"

namespace zelkra::storage::search {

// The signed live-count change of a vector v6 segment footer.
using VectorLiveDelta = int64_t;

inline core::Uuid new_generation_id() { return core::Uuid::new_v7(); }
inline core::Uuid new_barrier_id() { return core::Uuid::new_v7(); }

}  // namespace zelkra::storage::search
