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
// - Version records carry one set of operation codes, on disk and in memory: 1 live, 2
//   suppress. Every writer and reader of version tables uses `SearchVersionOp`; a reader that
//   also reports absence does so with an empty optional, never with a third code, so no reader
//   can take a live record for a suppression or the reverse.
// - Every suppress record, text and vector alike, carries the one fingerprint
//   `kSuppressFingerprint`; the DeltaRun builders refuse a suppress winner with another one.
// - The vector v6 content digest is defined once, by `vector_v6_content_digest` over its byte
//   list (segment_digests.h); the builders and the footer validation both call it.
// - Digests and fingerprints of the Search-LSM are XXH3-64 with 0 returned as 1
//   (`core::nonzero_xxh3_64`), so 0 never occurs as one.
#pragma once

#include <cstdint>

#include "zelkra/core/ids/uuid.h"

namespace zelkra::storage::search {

// The operation byte of a version record.
enum class SearchVersionOp : uint8_t { Live = 1, Suppress = 2 };

// The payload fingerprint of every suppress record.
inline constexpr uint64_t kSuppressFingerprint = 0x992df1d8e1e98bfeull;

// The payload ordinal a suppress record stores; a live record may never carry it.
inline constexpr uint64_t kSuppressOrdinal = ~uint64_t{0};

// The signed live-count change of a vector v6 segment footer.
using VectorLiveDelta = int64_t;

inline core::Uuid new_generation_id() { return core::Uuid::new_v7(); }
inline core::Uuid new_barrier_id() { return core::Uuid::new_v7(); }

}  // namespace zelkra::storage::search
