// Validation of a manifest's Search-LSM catalog: every state against its index definition, its
// segment and barrier tables, its event ownership, coverage and statistics. The first broken
// rule is reported with its number:
//   1 identity of the definition   2 one state per kind and name   3 compatibility barrier
//   4 segment and table descriptors   5 segment order and base frontier   6 node table coverage
//   7 event ownership and dispositions   8 segment statistics   10 equal-LSN conflicts
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "zelkra/catalog/manifest.h"
#include "zelkra/storage/search/lsm/legacy_base.h"

namespace zelkra::storage::search {

// The canonical zero-valued descriptor of a state object (path "*.slb", 29..=1,048,604 bytes,
// every count, key, LSN and side-car empty, zero kind statistics with the vector metric
// "compat-barrier").
bool is_compat_barrier(const catalog::SstDescriptor& d);

// None when every state passes; the manifest is only read.
std::optional<SearchLsmInvariantError> validate_catalog(const catalog::Manifest& manifest);

// How a search reader can serve one index of a manifest.
enum class UnavailableReason : uint8_t {
  Missing,            // neither a state nor a legacy table
  AmbiguousLegacy,    // no state and several legacy tables
  Building,           // the state is building
  Invalid,            // several states, an invalid catalog, or no barrier
  UnsupportedLayout,  // a shadow-only segment or a mix of formats that cannot be served
  TooManySegments,    // more than 32 segments
};

struct SearchIndexResolution {
  struct LegacySst {
    core::Uuid sst_id;
  };
  struct LegacyBase {
    catalog::SearchLsmState state;
    core::Uuid base_sst_id;
    core::Uuid barrier_sst_id;
  };
  struct Lsm {
    catalog::SearchLsmState state;
    core::Uuid barrier_sst_id;
  };
  struct Unavailable {
    UnavailableReason reason;
  };
  std::variant<LegacySst, LegacyBase, Lsm, Unavailable> variant;
};

// Never fails: every failure, including any invalid state of the manifest, is an Unavailable
// reason.
SearchIndexResolution resolve_search_index(const catalog::Manifest& manifest,
                                           catalog::SearchIndexKind kind, const std::string& name);
// The same over the manifest that `owner` holds and keeps unchanged while it is held: the
// validation of its catalog, which every index of the manifest shares, runs once per owner.
SearchIndexResolution resolve_search_index(const std::shared_ptr<const void>& owner,
                                           const catalog::Manifest& manifest,
                                           catalog::SearchIndexKind kind, const std::string& name);

}  // namespace zelkra::storage::search
