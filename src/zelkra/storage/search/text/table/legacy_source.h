// Opening a legacy full-text index object for one search: a text v3 object opened as a reader
// (read on demand through a pinned range source), or a version 2 object read whole and decoded
// into a body; either is shared through the caches' search-segment entries under the object's
// path. An object that is missing, changed, damaged or of an unknown magic is not available
// (none), and the caller answers with the exact scan; store failures, deadlines, cancellation
// and a body too large for the search budget are errors.
#pragma once

#include <memory>
#include <optional>
#include <variant>

#include "zelkra/catalog/tables/sst_descriptor.h"
#include "zelkra/storage/search/lsm/segment_access.h"
#include "zelkra/storage/search/text/table/legacy_body.h"
#include "zelkra/storage/search/text/table/legacy_search.h"

namespace zelkra::storage {
class StorageCaches;
}

namespace zelkra::storage::text_v3 {

struct LegacyTextSource {
  std::variant<std::shared_ptr<const TextIndexBody>, std::shared_ptr<const TextV3Reader>> source;
};

// `caches` may be null: nothing is cached and no size limit applies to a version 2 body.
std::optional<LegacyTextSource> open_legacy_text_source(const search::SearchObjectContext& context,
                                                        StorageCaches* caches,
                                                        const catalog::SstDescriptor& descriptor);

}  // namespace zelkra::storage::text_v3
