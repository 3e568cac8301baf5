#include "zelkra/storage/search/read/text/open_text_segments.h"

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/runtime/env_settings.h"
#include "zelkra/storage/cache/decoded_page_cache.h"
#include "zelkra/storage/cache/pinned_object_range_source.h"
#include "zelkra/storage/read_cache/storage_caches.h"
#include "zelkra/storage/record/query_limits.h"
#include "zelkra/storage/search/lsm/segment_access.h"
#include "zelkra/storage/search/text/segment/read/segment_open.h"

namespace zelkra::storage::search_lsm_read {

namespace {

uint64_t add_saturating(uint64_t a, uint64_t b) {
  uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<uint64_t>::max() : sum;
}

uint64_t mul_saturating(uint64_t a, uint64_t b) {
  uint64_t product;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<uint64_t>::max() : product;
}

const catalog::SstDescriptor* find_descriptor(const catalog::Manifest& manifest,
                                              const core::Uuid& id) {
  for (const catalog::SstDescriptor& d : manifest.ssts) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

// The joined object path of a segment, which keys the search-segment cache. Joining encodes
// every part of the path, and every query of an index asks again for the same few segments, so
// each thread keeps the joins it made (a few hundred bytes apiece, forgotten by the thousand).
std::string segment_object_path(const NamespacePaths& paths, const std::string& relative) {
  struct Joined {
    std::string root;
    std::string space;
    std::string text;
  };
  thread_local std::unordered_map<std::string, Joined> joined;
  const auto found = joined.find(relative);
  if (found != joined.end() && found->second.root == paths.root &&
      found->second.space == paths.namespace_) {
    return found->second.text;
  }
  std::string text = paths.join({relative}).text();
  if (joined.size() >= 1024) joined.clear();
  joined.insert_or_assign(relative, Joined{paths.root, paths.namespace_, text});
  return text;
}

// What the search-segment cache keeps of an opened segment.
struct KeptTextSegment {
  std::shared_ptr<const text_v4::TextV4Segment> segment;
  std::shared_ptr<const search::SearchVersionTable> versions;
  uint64_t object_bytes = 0;
  uint64_t metadata_bytes = 0;
};

// The kept segment of `descriptor`'s object, checked against `state` and `ref` as a fresh
// opening checks its footer; none when nothing is kept or the kept one was opened for another
// object or role. Throws Invariant when the footer disagrees.
std::optional<OpenTextSegment> kept_segment(StorageCaches* caches, const std::string& path,
                                            const catalog::SstDescriptor& descriptor,
                                            const catalog::SearchLsmState& state,
                                            const catalog::SearchSegmentRef& ref) {
  if (caches == nullptr) return std::nullopt;
  const auto found =
      std::static_pointer_cast<const KeptTextSegment>(caches->get_opened_text_segment(path));
  const bool delta = ref.role == catalog::SearchSegmentRole::Delta;
  if (!found || found->object_bytes != descriptor.size_bytes || found->segment->delta != delta) {
    return std::nullopt;
  }
  const text_v4::TextV4Segment& segment = *found->segment;
  try {
    text_v4::validate_opened_footer(segment, state, ref);
  } catch (const core::StorageError& e) {
    throw core::StorageError::invariant("text segment " + descriptor.path + ": " + e.text());
  }
  OpenTextSegment opened;
  opened.ref = ref;
  opened.descriptor = &descriptor;
  opened.segment = found->segment;
  opened.versions = found->versions;
  opened.metadata_bytes = found->metadata_bytes;
  return opened;
}

// Opens the segment of `descriptor` from the store: HEAD, footer, version table. With a page
// cache, the searches of the segment and the lookups of its version table keep what they decode
// there under one new object id.
OpenTextSegment open_from_store(const search::SearchObjectContext& context,
                                const catalog::SstDescriptor& descriptor,
                                const catalog::SearchLsmState& state,
                                const catalog::SearchSegmentRef& ref,
                                const std::shared_ptr<DecodedPageCache>& pages) {
  std::shared_ptr<PinnedObjectRangeSource> source =
      search::fetch_search_object(context, descriptor);
  if (!source) {
    // Missing is damage as a failed open check is: the caller reports it and falls back.
    throw core::StorageError::invariant("text segment " + descriptor.path +
                                        " is missing or differs in size from its descriptor");
  }
  OpenTextSegment segment;
  segment.ref = ref;
  segment.descriptor = &descriptor;
  const uint64_t size = source->size();
  try {
    std::shared_ptr<text_v4::TextV4Segment> opened =
        text_v4::open_segment(source, size, state, ref);
    search::SearchVersionTable versions =
        search::search_delta::open_version_table(source, opened->footer.binding.version_table);
    if (pages) {
      const uint64_t object = DecodedPageCache::next_object_id();
      opened->page_cache = versions.page_cache = pages;
      opened->page_object = versions.page_object = object;
    }
    segment.segment = std::move(opened);
    segment.versions = std::make_shared<const search::SearchVersionTable>(std::move(versions));
  } catch (const core::StorageError& e) {
    if (!search::means_absent(e)) throw;
    // The same failure, naming the object, so that the fallback's report can say which.
    throw core::StorageError::invariant("text segment " + descriptor.path + ": " + e.text());
  }
  return segment;
}

}  // namespace

uint64_t modeled_segment_bytes(const OpenTextSegment& segment) {
  const search::text_v4::Footer& footer = segment.segment->footer;
  uint64_t bytes = 712;
  for (const search::DictionaryDirectoryEntry& block : footer.dictionary) {
    bytes = add_saturating(bytes, 88);
    bytes = add_saturating(bytes, block.first_term.size());
    bytes = add_saturating(bytes, block.last_term.size());
  }
  for (const search::FilterPropertyRef& property : footer.filters) {
    bytes = add_saturating(bytes, 56);
    bytes = add_saturating(bytes, property.property.size());
    for (const search::FilterValueRef& value : property.values) {
      bytes = add_saturating(bytes, 80);
      const auto kind = value.value.kind;
      if (kind == search::FilterValue::Kind::Str || kind == search::FilterValue::Kind::Bytes) {
        bytes = add_saturating(bytes, value.value.bytes.size());
      }
    }
  }
  bytes = add_saturating(bytes, mul_saturating(segment.versions->directory.size(), 72));
  return add_saturating(bytes, 144);
}

std::optional<std::vector<OpenTextSegment>> open_text_segments(
    const search::SearchObjectContext& context, const catalog::Manifest& manifest,
    const catalog::SearchLsmState& state, uint64_t budget, StorageCaches* caches) {
  if (caches != nullptr && caches->budgets().search_segments == 0) caches = nullptr;
  uint64_t modeled = mul_saturating(kStateBytesPerSegment, state.segments.size());
  std::vector<OpenTextSegment> opened;
  opened.reserve(state.segments.size());
  for (const catalog::SearchSegmentRef& ref : state.segments) {
    if (ref.format != catalog::SearchSegmentFormat::TextV4) return std::nullopt;
    const catalog::SstDescriptor* descriptor = find_descriptor(manifest, ref.sst_id);
    if (!descriptor || descriptor->kind != catalog::SstKind::TextIndex ||
        descriptor->scope != state.index_name) {
      return std::nullopt;
    }
    check_query_limits(context.limits);
    const std::string path = segment_object_path(context.paths, descriptor->path);
    std::optional<OpenTextSegment> segment = kept_segment(caches, path, *descriptor, state, ref);
    if (!segment) {
      segment = open_from_store(context, *descriptor, state, ref,
                                caches != nullptr ? caches->text_pages() : nullptr);
      segment->metadata_bytes = modeled_segment_bytes(*segment);
      if (caches != nullptr) {
        caches->insert_opened_text_segment(path,
                                           std::make_shared<const KeptTextSegment>(KeptTextSegment{
                                               segment->segment, segment->versions,
                                               descriptor->size_bytes, segment->metadata_bytes}),
                                           segment->metadata_bytes);
      }
    }
    modeled = add_saturating(modeled, segment->metadata_bytes);
    if (modeled > budget) return std::nullopt;
    opened.push_back(std::move(*segment));
  }
  return opened;
}

WinnerProbe probe_winners(std::span<const OpenTextSegment> segments,
                          std::span<const core::NodeId> ids) {
  // Every present record of every probed NodeId, newest segment first: id i's records are the
  // first engaged slots from present[i * segments.size()] on (one list for all ids).
  const size_t per_id = segments.size();
  std::vector<std::optional<search::SearchVersionRecord>> present(ids.size() * per_id);
  const auto consume = [&](std::span<const std::optional<search::SearchVersionRecord>> records) {
    if (records.size() != ids.size()) {
      throw core::StorageError::invariant(
          "Search-LSM winner probe returned the wrong record count");
    }
    for (size_t i = 0; i < ids.size(); ++i) {
      if (!records[i]) continue;
      if (records[i]->node_id != ids[i]) {
        throw core::StorageError::invariant(
            "Search-LSM winner probe returned a record for the wrong NodeId");
      }
      std::optional<search::SearchVersionRecord>* slots = &present[i * per_id];
      size_t held = 0;
      while (held < per_id && slots[held]) ++held;
      if (held == per_id) {
        throw core::StorageError::invariant(
            "Search-LSM winner probe returned more records than segments");
      }
      slots[held] = *records[i];
    }
  };
  // A few ids whose pages every table keeps are found in place, segment by segment, without a
  // list of records per segment; otherwise (or once a page is not kept) every segment is
  // probed again through the ordered reads, which read what is not kept.
  bool kept = ids.size() <= search::search_delta::kFewKeptIds;
  if (kept) {
    const bool hold_pages = core::env_cache_switch("ZELKRA_SEARCH_VERSION_PAGES_HELD");
    std::array<std::optional<search::SearchVersionRecord>, search::search_delta::kFewKeptIds> found;
    const std::span<std::optional<search::SearchVersionRecord>> slots(found.data(), ids.size());
    for (auto it = segments.rbegin(); it != segments.rend() && kept; ++it) {
      if (const QueryLimits* limits = installed_query_limits()) limits->check_cancel_and_deadline();
      kept = search::search_delta::read_few_kept_version_records(*it->versions, ids, slots,
                                                                 hold_pages);
      if (kept) consume(slots);
    }
    if (!kept) std::fill(present.begin(), present.end(), std::nullopt);
  }
  if (!kept) {
    std::vector<search::search_lsm_read::VersionLookup> lookups;
    lookups.reserve(segments.size());
    for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
      lookups.push_back({it->versions.get(), ids});
    }
    search::search_lsm_read::read_version_pages_ordered(
        lookups, [&](size_t, std::vector<std::optional<search::SearchVersionRecord>> records) {
          consume(records);
        });
  }
  WinnerProbe probe;
  probe.winners.resize(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    const std::optional<search::SearchVersionRecord>* records = &present[i * per_id];
    size_t count = 0;
    while (count < per_id && records[count]) ++count;
    for (size_t a = 0; a < count; ++a) {
      std::optional<search::SearchVersionRecord>& winner = probe.winners[i];
      if (!winner || records[a]->lsn > winner->lsn) winner = records[a];
      for (size_t b = a + 1; b < count; ++b) {
        if (records[a]->lsn == records[b]->lsn &&
            (records[a]->op != records[b]->op ||
             records[a]->payload_fingerprint != records[b]->payload_fingerprint)) {
          probe.conflict = true;
        }
      }
    }
  }
  return probe;
}

}  // namespace zelkra::storage::search_lsm_read
