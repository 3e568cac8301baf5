// The search flush: for the node table a flush writes, one delta segment per search index (or a
// proof that the flush changed nothing the index holds), the indexes' next states and their
// state objects. It writes nothing to the store; the flush driver uploads the outcome's objects
// and applies its catalog changes with the successor manifest.
//
//   1 a flush without search indexes: empty outcome
//   2 settings (search_flush_settings.h) and the committed catalog's validation (only stale
//     identities are tolerated)
//   3 every index prepared, vector indexes then text indexes in manifest order: its base state
//     (resolve_search_flush_state), the event [s, s + 1), a builder with its memory share;
//     building generations take no delta (search_flush_builds.h)
//   4 before-images read from the stored tables in chunks (at most 512 rows and a quarter of
//     the build memory), each chunk pushed into every builder behind the SST build gate
//   5 the builders finished behind the gate, then the prepared catalog validated as the driver
//     will apply it
//
// An index that fails in 3 to 5 is reset to an empty building generation with the cause in the
// outcome's notes; the other indexes and the tables flush (search_flush_builds.h).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "zelkra/catalog/manifest.h"
#include "zelkra/storage/flush/search_flush_hook.h"
#include "zelkra/storage/object_store/store_handle.h"

namespace zelkra::storage::search_flush {

inline constexpr size_t kBeforeImageChunkRows = 512;

// The sizes of the before-image chunks of `rows` in row order: at most 512 rows whose weights
// (64 + payload length, 64 for a tombstone) sum to at most `budget`. Precondition "one node
// mutation requires {} bytes, above the {}-byte search before-image chunk budget" for a row
// heavier than the budget.
std::vector<size_t> before_image_chunks(std::span<const flush::FlushNodeRow> rows, uint64_t budget);

// The state a flush builds index (kind, name) on: the committed entry when `reuse` holds and it
// matches the current signature; else the first generation over the index's legacy table when
// that table and its build record cover every node table (its first 8 bytes, read from
// `store`, must be the legacy magic); else a new generation, active only while the manifest
// holds no node table and no table of the index. Barriers of entries not reused go to
// `removal`. Without a store no legacy table is adopted.
catalog::SearchLsmState resolve_search_flush_state(const catalog::Manifest& trial,
                                                   catalog::SearchIndexKind kind,
                                                   const std::string& name, bool reuse,
                                                   catalog::SstIdSet& removal,
                                                   const StoreHandle* store = nullptr);

flush::SearchFlushOutcome flush_search_indexes(const flush::SearchFlushInput& input);

// The hook the writer session installs in every flush.
flush::SearchFlushHook search_flush_hook();

}  // namespace zelkra::storage::search_flush
