#include "zelkra/storage/index/property/equality_index_reader.h"

#include <cstring>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/text/utf8_text.h"
#include "zelkra/storage/index/property/property_sidecar_selection.h"

namespace zelkra::storage {

namespace {

using core::StorageError;

constexpr uint64_t kNodeIdBytes = 16;
constexpr uint64_t kWholePostingIds = uint64_t{1} << 60;

}  // namespace

EqualityPostings EqualityIndexReader::postings(RangeSource& source, std::string object,
                                               std::span<const std::string> keys,
                                               std::optional<uint64_t> max_ids,
                                               const QueryLimits* limits,
                                               const PagedIndexPageCache* cache) {
  std::optional<uint64_t> max_bytes;
  if (max_ids && *max_ids < kWholePostingIds) max_bytes = *max_ids * kNodeIdBytes;
  PagedIndexLookup lookup = PagedIndexReader::lookup_many(
      source, keys, {std::move(object), 0, PagedIndexKind::Equality, cache}, max_bytes, limits);
  EqualityPostings out;
  out.entry_count = lookup.entry_count;
  out.stats = lookup.stats;
  for (auto& [key, value] : lookup.entries) {
    if (value.size() % kNodeIdBytes != 0) {
      throw StorageError::invariant("equality paged-index posting is not NodeId-aligned");
    }
    std::vector<core::NodeId> ids(value.size() / kNodeIdBytes);
    for (size_t i = 0; i < ids.size(); ++i) {
      std::memcpy(ids[i].bytes.data(), value.data() + i * kNodeIdBytes, kNodeIdBytes);
    }
    out.postings.emplace_hint(out.postings.end(), key, std::move(ids));
  }
  return out;
}

EqualityPostings EqualityIndexReader::lookup(RangeSource& source, std::string object,
                                             std::span<const std::string> keys,
                                             std::optional<uint64_t> max_ids,
                                             const QueryLimits* limits,
                                             const PagedIndexPageCache* cache) {
  EqualityPostings out = postings(source, std::move(object), keys, max_ids, limits, cache);
  for (const auto& [key, ids] : out.postings) {
    if (auto error = core::find_utf8_error(key)) {
      throw StorageError::invariant("equality index key utf8: " + error->description());
    }
  }
  return out;
}

uint64_t EqualityIndexReader::visit(RangeSource& source, std::string object,
                                    std::span<const std::string> keys,
                                    std::optional<uint64_t> required_entries,
                                    const EqualityPostingVisitor& visit,
                                    const PagedIndexPageCache* cache) {
  static_assert(sizeof(core::NodeId) == kNodeIdBytes, "a posting is an array of NodeIds");
  const PagedIndexScan scan = PagedIndexReader::visit_many(
      source, std::vector<std::string_view>(keys.begin(), keys.end()),
      {std::move(object), 0, PagedIndexKind::Equality, cache},
      [&](const PagedIndexScan& header, std::span<const PagedIndexEntryView> found) {
        if (required_entries && header.entry_count != *required_entries) return;
        for (const PagedIndexEntryView& entry : found) {
          if (entry.value.size() % kNodeIdBytes != 0) {
            throw StorageError::invariant("equality paged-index posting is not NodeId-aligned");
          }
          if (auto error = core::find_utf8_error(entry.key)) {
            throw StorageError::invariant("equality index key utf8: " + error->description());
          }
        }
        std::vector<core::NodeId> ids;
        for (const PagedIndexEntryView& entry : found) {
          ids.resize(entry.value.size() / kNodeIdBytes);
          if (!ids.empty()) std::memcpy(ids.data(), entry.value.data(), entry.value.size());
          visit(entry.key, ids);
        }
      });
  return scan.entry_count;
}

std::optional<std::vector<EqualitySidecarChoice>> collect_equality_sidecars(
    std::span<const catalog::SstDescriptor> tables, std::span<const size_t> candidates,
    std::string_view property, const core::Value& value) {
  std::vector<EqualitySidecarChoice> chosen;
  chosen.reserve(candidates.size());
  for (const size_t position : candidates) {
    if (position >= tables.size()) return std::nullopt;
    const auto* descriptor = equality_sidecar_for_value(tables[position], property, value);
    if (descriptor == nullptr) return std::nullopt;
    chosen.push_back({position, descriptor});
  }
  return chosen;
}

}  // namespace zelkra::storage
