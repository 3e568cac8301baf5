/*
 * Builds the first Search-LSM state of an index on top of an existing index table, and later
 * recognises that table again. register_barrier_and_legacy_base validates the manifest, numbers
 * the Nodes tables as events and stores a content key in the base segment. is_legacy_base_for
 * compares an opened base with its descriptor and segment and recomputes the same key. Both depend
 * on legacy_base_key hashing identical fields in an identical order.
 */
#include "zelkra/storage/search/lsm/legacy_base.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>

#include "zelkra/catalog/catalog_signature.h"
#include "zelkra/core/codec/binary_codec.h"
#include "zelkra/core/hash/blake3.h"

namespace zelkra::storage::search {
namespace {

using catalog::SearchIndexKind;
using catalog::SstKind;

[[noreturn]] void broken(uint8_t code, const std::string& name, std::string detail) {
  throw SearchLsmInvariantError(code, name, std::move(detail));
}

}  // namespace

// The base class is initialised first, so the message is formatted while both strings are still
// intact; only then are they moved into the members.
SearchLsmInvariantError::SearchLsmInvariantError(uint8_t code, std::string index_name,
                                                 std::string detail)
    : Error(fmt::format("search LSM invariant {} failed for '{}': {}", code, index_name, detail)),
      code_(code),
      index_name_(std::move(index_name)),
      detail_(std::move(detail)) {}

uint64_t legacy_base_key(const catalog::SstDescriptor& base, uint8_t format,
                         const std::vector<std::string>& filter_properties) {
  // Order and width of these writes define the key. A change to either gives other keys, and
  // segments that carry a key from before would no longer match in is_legacy_base_for.
  core::BinaryWriter in;
  in.raw("zelkra-search-lsm-legacy-base");
  in.u16(1);
  in.u8(format);
  in.array16(base.id.bytes);
  in.u8(static_cast<uint8_t>(base.kind));
  in.string(base.scope);
  in.u64(base.size_bytes);
  in.u64(base.row_count);
  in.array16(base.min_key);
  in.array16(base.max_key);
  in.u64(base.min_lsn);
  in.u64(base.max_lsn);
  // The leading tag byte tells which statistics follow, so values of a text base cannot be taken
  // for those of a vector base. Other kinds write the tag 255 alone.
  if (const auto* text = std::get_if<catalog::TextIndexStats>(&base.kind_specific.variant)) {
    in.u8(1);
    in.u64(text->doc_count);
    in.u64(text->term_count);
    in.u64(text->total_len);
  } else if (const auto* vector =
                 std::get_if<catalog::VectorGraphStats>(&base.kind_specific.variant)) {
    in.u8(0);
    in.u32(vector->dim);
    in.string(vector->metric);
    in.u64(vector->point_count);
    in.u64(vector->r);
    in.u64(vector->l_build);
    // Hashes the exact bits of the float, with no rounding or text form in between.
    in.u32(std::bit_cast<uint32_t>(vector->alpha));
    in.u32(vector->entry_medoid);
  } else {
    in.u8(255);
  }
  // The names are hashed in the order given, not sorted here: {"a", "b"} and {"b", "a"} give
  // different keys, so callers must keep the order stable.
  in.count(filter_properties.size());
  for (const std::string& p : filter_properties) in.string(p);
  const auto digest = core::blake3(in.data());
  uint64_t key = 0;
  // Runs from byte 7 down so that byte 0 ends up lowest: a digest starting 01 02 followed by six
  // zero bytes gives 0x0201, which is 513.
  for (int i = 7; i >= 0; --i) key = (key << 8) | digest[i];
  return key == 0 ? 1 : key;
}

catalog::SearchLsmState register_barrier_and_legacy_base(
    const catalog::Manifest& manifest, SearchIndexKind kind, const std::string& name,
    core::Uuid base_id, core::Uuid generation_id, core::Uuid barrier_id) {
  const std::optional<std::string> signature =
      catalog::search_lsm::catalog_signature_by_name(manifest, kind, name);
  if (!signature) broken(1, name, "catalog descriptor is missing or ambiguous");
  const core::Uuid nil;
  if (generation_id == nil || barrier_id == nil || generation_id == barrier_id) {
    broken(1, name, "generation and barrier UUIDs must be distinct and non-nil");
  }
  const SstKind table_kind =
      kind == SearchIndexKind::Text ? SstKind::TextIndex : SstKind::VectorGraph;
  const catalog::SstDescriptor* base = nullptr;
  bool ambiguous = false;
  // Goes through the whole list instead of stopping at the first match, since a second descriptor
  // with the same id must be refused.
  for (const catalog::SstDescriptor& d : manifest.ssts) {
    if (d.id != base_id) continue;
    if (base) ambiguous = true;
    base = &d;
  }
  if (!base)
    broken(4, name, fmt::format("legacy base descriptor {} is missing", base_id.to_string()));
  if (ambiguous || base->kind != table_kind || base->scope != name) {
    broken(4, name, "legacy base UUID is ambiguous or has the wrong kind/scope");
  }

  std::vector<const catalog::SstDescriptor*> nodes;
  for (const catalog::SstDescriptor& d : manifest.ssts) {
    if (d.kind == SstKind::Nodes) nodes.push_back(&d);
  }
  if (nodes.empty()) {
    broken(6, name, "cannot register a physical legacy base without a visible Nodes SST");
  }
  // The position in this order becomes the event number of a table, so the numbering follows the
  // ids and not the order of the manifest.
  std::stable_sort(nodes.begin(), nodes.end(),
                   [](const auto* a, const auto* b) { return a->id < b->id; });
  for (const catalog::SstDescriptor* n : nodes) {
    // The base has to be at least as new as every Nodes table, or rows written after it would
    // count as covered. With a base at LSN 40, a table at 40 passes and one at 41 is refused.
    if (n->max_lsn > base->max_lsn) {
      broken(6, name,
             fmt::format("Nodes SST {} at LSN {} outruns legacy base LSN {}", n->id.to_string(),
                         n->max_lsn, base->max_lsn));
    }
  }

  catalog::SearchSegmentRef segment;
  std::vector<std::string> filters;
  uint64_t live = 0;
  if (kind == SearchIndexKind::Text) {
    const auto* stats = std::get_if<catalog::TextIndexStats>(&base->kind_specific.variant);
    if (!stats) broken(4, name, "legacy base descriptor has mismatched kind statistics");
    live = stats->doc_count;
    segment.format = catalog::SearchSegmentFormat::TextV3Base;
    segment.stats.variant =
        catalog::TextSegmentStats{catalog::SearchStatValue::absolute(stats->doc_count),
                                  catalog::SearchStatValue::absolute(stats->total_len), 0};
  } else {
    const auto& defs = manifest.vector_indexes;
    const auto def =
        std::find_if(defs.begin(), defs.end(), [&](const auto& d) { return d.name == name; });
    filters = catalog::search_lsm::native_filter_properties(manifest.schema.labels, def->label);
    const auto* stats = std::get_if<catalog::VectorGraphStats>(&base->kind_specific.variant);
    if (!stats) broken(4, name, "legacy base descriptor has mismatched kind statistics");
    live = stats->point_count;
    segment.format = catalog::SearchSegmentFormat::VectorV5Base;
    segment.stats.variant = catalog::VectorSegmentStats{catalog::SearchStatValue::absolute(live)};
  }
  // For a text base `live` is the document count, for a vector base the point count; both have to
  // equal the row count of the descriptor.
  if (base->row_count != live)
    broken(4, name, "legacy base row count disagrees with kind statistics");

  // Events are half-open ranges from 0. Three Nodes tables give the segment {0, 3}, coverage of
  // {0, 1}, {1, 2} and {2, 3}, and a next event number and frontier of 3.
  const uint64_t n = nodes.size();
  segment.sst_id = base_id;
  segment.role = catalog::SearchSegmentRole::Base;
  segment.payload = catalog::SearchSegmentPayload::Complete;
  segment.event_ranges = {{0, n}};
  segment.min_lsn = base->min_lsn;
  segment.max_lsn = base->max_lsn;
  segment.mutation_count = live;
  segment.live_payload_count = live;
  // Needs segment.format already set, and must come before the next statement, which moves
  // `filters` away.
  segment.content_xxh3 = legacy_base_key(*base, static_cast<uint8_t>(segment.format), filters);
  segment.complete_filter_properties = std::move(filters);

  catalog::SearchLsmState state;
  state.index_name = name;
  state.kind = kind;
  state.catalog_signature = *signature;
  state.generation_id = generation_id;
  state.status = catalog::SearchLsmStatus::Active;
  state.next_event_seq = n;
  state.base_frontier = n;
  state.segments = {std::move(segment)};
  for (uint64_t i = 0; i < n; ++i) {
    state.coverage.push_back(
        {nodes[i]->id, nodes[i]->max_lsn, {{i, i + 1}}, {catalog::SegmentDisposition{}}});
  }
  // The barrier id is only recorded in the state; the manifest is const and gets no new table
  // here.
  state.compat_barrier_sst_id = barrier_id;
  return state;
}

bool is_legacy_base_for(const OpenedVectorBase& base, const catalog::SstDescriptor& descriptor,
                        const catalog::SearchSegmentRef& segment) {
  if (base.format != OpenedVectorBase::Format::V5) return false;
  const auto* stats = std::get_if<catalog::VectorGraphStats>(&descriptor.kind_specific.variant);
  if (!stats) return false;
  // The descriptor holds its metric as text, so the enum value of the opened base is turned into
  // its name for the comparison.
  const std::string_view metric =
      catalog::EnumNames<catalog::VectorMetric>::names[static_cast<size_t>(base.metric)];
  if (stats->dim != base.dim || stats->metric != metric) return false;
  if (base.point_count != stats->point_count || base.point_count != descriptor.row_count) {
    return false;
  }
  if (descriptor.min_key != base.min_key || descriptor.max_key != base.max_key) return false;
  const auto* live = std::get_if<catalog::VectorSegmentStats>(&segment.stats.variant);
  // Only an absolute count, held as a plain uint64_t, can match; any other form leaves the pointer
  // null and the answer is false.
  const uint64_t* count = live ? std::get_if<uint64_t>(&live->live_count.value) : nullptr;
  if (!count || *count != base.point_count) return false;
  for (const std::string& name : segment.complete_filter_properties) {
    // Needs the sorted order of the base's names, as an unsorted list could hide one that is
    // present. The base may have more properties than the segment names.
    if (!std::binary_search(base.filter_properties.begin(), base.filter_properties.end(), name)) {
      return false;
    }
  }
  // The key also ties in descriptor fields not compared above, such as the id, the size, the LSN
  // bounds and the graph parameters. The segment's names go in as stored, in the order they had
  // when the key was made.
  return segment.content_xxh3 == legacy_base_key(descriptor, static_cast<uint8_t>(segment.format),
                                                 segment.complete_filter_properties);
}

}  // namespace zelkra::storage::search
