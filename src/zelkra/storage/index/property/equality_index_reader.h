// Equality side-cars: the postings (NodeIds) of equality keys read from a paged Equality index,
// and the choice of the equality side-cars a property-value lookup may use.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/catalog/tables/sst_descriptor.h"
#include "zelkra/core/ids/node_id.h"
#include "zelkra/core/value/value.h"
#include "zelkra/storage/index/paged_index_reader.h"

namespace zelkra::storage {

// Called once per found key, in ascending key order, with its posting as stored; both views last
// only for the call.
using EqualityPostingVisitor =
    std::function<void(std::string_view key, std::span<const core::NodeId> ids)>;

struct EqualityPostings {
  std::map<std::string, std::vector<core::NodeId>> postings;  // found keys, ascending
  uint64_t entry_count = 0;
  PagedIndexReadStats stats;
};

class EqualityIndexReader {
 public:
  // Looks `keys` up at base 0 of the Equality index `object`, reading at most `max_ids`
  // NodeIds of each posting (2^60 or more reads whole postings), keeping decoded pages in
  // `cache` when given. Throws StorageError.
  static EqualityPostings postings(RangeSource& source, std::string object,
                                   std::span<const std::string> keys,
                                   std::optional<uint64_t> max_ids = std::nullopt,
                                   const QueryLimits* limits = nullptr,
                                   const PagedIndexPageCache* cache = nullptr);
  // The same, with every found key required to be UTF-8 text.
  static EqualityPostings lookup(RangeSource& source, std::string object,
                                 std::span<const std::string> keys,
                                 std::optional<uint64_t> max_ids = std::nullopt,
                                 const QueryLimits* limits = nullptr,
                                 const PagedIndexPageCache* cache = nullptr);
  // lookup() handing each found key's whole posting to `visit` instead of building a map, once
  // every found key and posting passed its checks (a failed check throws having visited
  // nothing). Returns the header's entry count; when it differs from `required_entries`, nothing
  // is visited.
  static uint64_t visit(RangeSource& source, std::string object, std::span<const std::string> keys,
                        std::optional<uint64_t> required_entries,
                        const EqualityPostingVisitor& visit,
                        const PagedIndexPageCache* cache = nullptr);
};

struct EqualitySidecarChoice {
  size_t position = 0;  // in the snapshot's table list
  const catalog::EqualityIndexDescriptor* descriptor = nullptr;
};

// For every candidate table, in order, the equality side-car that answers `property` =
// `value`; nothing at all when one candidate has none that is complete for the value's kind
// and key encoding (the lookup then reads the tables' rows instead).
std::optional<std::vector<EqualitySidecarChoice>> collect_equality_sidecars(
    std::span<const catalog::SstDescriptor> tables, std::span<const size_t> candidates,
    std::string_view property, const core::Value& value);

}  // namespace zelkra::storage
