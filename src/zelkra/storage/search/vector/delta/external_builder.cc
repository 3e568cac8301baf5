/*
 * Turns a stream of node mutations into one finished vector segment. create checks the
 * configuration and opens the spools; a flush then feeds checked_vector_push and a merge feeds
 * reconciled_vector_push, and both end in push. For a live node, push writes a version record,
 * filter observations and a pending row, tied together by one ordinal taken from live_count_;
 * flush_page turns full batches of rows into page blocks. finish fixes the file order: version
 * table, pages, filter postings, footer, trailer. The poison flag is set and checked in the
 * wrappers and checked again in finish, but push itself ignores it.
 */
#include "zelkra/storage/search/vector/delta/external_builder.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/search/lsm/search_lsm_rules.h"
#include "zelkra/storage/search/vector/delta/filter_postings.h"

namespace zelkra::storage::vector_v6 {

using core::StorageError;

namespace {

constexpr std::string_view kPageBlockName = "vector page";

// Raises an invariant error, used for inconsistent state or input. Too small a budget, LSN zero
// and nodes out of order raise StorageError::precondition instead, so callers can tell the two
// apart.
[[noreturn]] void builder_fail(const char* message) { throw StorageError::invariant(message); }

// The saturating helpers feed size estimates that are compared with a limit. An overflow sticks at
// UINT64_MAX and fails that comparison, where a wrapped sum could come out small and pass.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}
// Rounds up without forming a + b - 1, which could overflow: ceil_div(10, 4) is 2 + 1 = 3,
// ceil_div(8, 4) is 2. b must not be zero; for rows_per_page create guarantees that.
uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

// Appends the low `width` bytes of v, lowest first, whatever the host's byte order: put_le(out,
// 258, 4) adds 02 01 00 00. Higher bits are dropped silently, so the value must fit the width.
void put_le(std::string& out, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

}  // namespace

VectorV6ExternalBuilder::VectorV6ExternalBuilder(
    catalog::SearchLsmState lineage, catalog::VectorIndexDescriptor descriptor,
    VectorV6Generation generation, VectorV6BuildLimits limits, ExternalPairSorter sorter,
    search::SearchVersionWriter version_writer, SpoolTempFile page_spool)
    : lineage_(std::move(lineage)),
      generation_(std::move(generation)),
      filter_sorter_(std::move(sorter)),
      version_writer_(std::move(version_writer)),
      limits_(limits),
      descriptor_(std::move(descriptor)),
      page_spool_(std::move(page_spool)) {
  // create has already lowered rows_per_page to fit the budget, so this reservation is bounded by
  // it. Passing unclamped limits here would reserve for the caller's full request.
  pending_rows_.reserve(limits_.rows_per_page);
  stats_.memory_budget = limits_.memory_budget;
}

// Every check comes before the first spool is created, so a refused configuration opens no
// temporary file. The limits are taken by value because rows_per_page is adjusted here, and the
// builder works with the adjusted copy.
VectorV6ExternalBuilder VectorV6ExternalBuilder::create(
    const catalog::SearchLsmState& lineage, const catalog::VectorIndexDescriptor& descriptor,
    VectorV6Generation generation, VectorV6BuildLimits limits,
    std::optional<int64_t> reconciled_live_delta, const core::EnvLookup& env) {
  if (limits.memory_budget < kMinMemoryBudget) {
    throw StorageError::precondition(
        fmt::format("vector v6 external memory budget {} is below minimum {}", limits.memory_budget,
                    kMinMemoryBudget));
  }
  if (limits.max_distinct_values == 0 || limits.rows_per_page == 0) {
    throw StorageError::precondition("vector v6 external cardinality limits must be positive");
  }
  const uint64_t row = row_bytes(descriptor.dim);
  // A row must fit three times into the budget. The saturating product also makes an absurdly
  // large row fail here instead of wrapping to a small number.
  if (saturating_mul(row, 3) > limits.memory_budget) {
    throw StorageError::precondition(fmt::format(
        "one vector v6 row requires an estimated {} bytes of page/compression workspace, above "
        "the configured {}-byte budget",
        saturating_mul(row, 3), limits.memory_budget));
  }
  // Lowers the page to what a quarter of the budget holds, but never below one row. With a budget
  // of 524,288 and rows of 3,104 bytes, 131,072 / 3,104 gives 42, so a requested 256 becomes 42. A
  // row larger than the quarter makes the inner max equal to the row itself, and the division
  // gives 1.
  limits.rows_per_page = std::min(
      limits.rows_per_page, std::max<uint64_t>(1, std::max(limits.memory_budget / 4, row) / row));
  if (lineage.kind != catalog::SearchIndexKind::Vector || lineage.index_name != descriptor.name ||
      lineage.generation_id == core::Uuid{} || generation.sst_id == core::Uuid{}) {
    builder_fail("vector v6 build context disagrees with vector generation");
  }
  if (descriptor.dim < 1 || descriptor.dim > kMaxDim || !std::isfinite(descriptor.alpha) ||
      descriptor.r == 0 || descriptor.l_build == 0) {
    builder_fail("vector v6 descriptor configuration is invalid");
  }
  uint64_t page_bytes;
  if (__builtin_mul_overflow(row, limits.rows_per_page, &page_bytes) ||
      page_bytes > UINT64_MAX - kPageHeaderBytes) {
    builder_fail("vector v6 page size overflows");
  }
  // The clamp above ties the page to the budget, not to this constant, so a very large budget
  // combined with a high rows_per_page can still reach the limit. The header bytes are not counted
  // in this comparison.
  if (page_bytes > kMaxPageRawBytes)
    builder_fail("vector v6 configured page exceeds the raw block limit");
  const auto& ranges = generation.event_ranges;
  bool ranges_ok = !ranges.empty();
  // Ranges must be in ascending order, non-empty and disjoint. Touching ones are accepted: 1 to 5
  // followed by 5 to 9 passes, 1 to 5 followed by 4 to 9 fails.
  for (size_t i = 0; ranges_ok && i < ranges.size(); ++i) {
    ranges_ok = ranges[i].start < ranges[i].end && (i == 0 || ranges[i].start >= ranges[i - 1].end);
  }
  if (!ranges_ok) builder_fail("search delta event ranges are empty, invalid, or overlapping");
  auto& names = generation.complete_filter_properties;
  // Sorting and removing duplicates is more than tidying: push_observations finds a name by binary
  // search and uses its index as the property's number, and finish hands the same list to
  // build_filter_postings. The list must not change after this point.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  if (std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.empty(); })) {
    builder_fail("vector v6 complete filter property is empty");
  }

  SpoolTempFile version_spool = SpoolTempFile::create(env);
  // finish copies the version spool to the output first, so the magic written here ends up at the
  // head of the segment. It has to go in before the version writer takes the spool over.
  version_spool.write_all(kMagic);
  search::SearchVersionWriter writer = search::SearchVersionWriter::open(std::move(version_spool));
  SpoolTempFile page_spool = SpoolTempFile::create(env);
  ExternalPairSorter sorter(std::max(limits.memory_budget / 4, kMinSorterBudget), env);

  VectorV6ExternalBuilder builder(lineage, descriptor, std::move(generation), limits,
                                  std::move(sorter), std::move(writer), std::move(page_spool));
  // The environment is kept because finish creates one more spool, the output. The presence of a
  // starting delta, even a delta of 0, is what marks the builder as a merge builder and decides
  // which wrapper accepts it.
  builder.env_ = env;
  builder.reconciled_ = reconciled_live_delta.has_value();
  builder.live_delta_ = reconciled_live_delta.value_or(0);
  return builder;
}

void VectorV6ExternalBuilder::push(const VectorV6Mutation& mutation,
                                   const VectorV6Payload* payload) {
  if (mutation.lsn == 0) {
    throw StorageError::precondition("vector v6 external mutation uses reserved LSN zero");
  }
  // Equal ids are refused as well as smaller ones, so a node gets at most one version record in a
  // segment.
  if (last_node_id_ && mutation.node_id <= *last_node_id_) {
    throw StorageError::precondition(
        "vector v6 external builder requires strictly ascending NodeIds");
  }
  // Estimates the sparse directories as they would stand after this mutation, at 128 bytes for
  // each version page and each vector page. With 42 rows per page, 10,000 live rows need 239
  // vector pages, or 30,592 bytes. Checking before anything is written means a refusal here leaves
  // no half-recorded mutation.
  const uint64_t live_after = payload != nullptr ? saturating_add(live_count_, 1) : live_count_;
  const uint64_t versions = saturating_add(stats_.mutation_count, 1);
  const uint64_t directory =
      saturating_add(saturating_mul(128, ceil_div(versions, search::kVersionRecordsPerPage)),
                     saturating_mul(128, ceil_div(live_after, limits_.rows_per_page)));
  if (directory > limits_.memory_budget / 4) {
    throw StorageError::precondition(fmt::format(
        "vector v6 sparse directories require an estimated {} bytes, above their configured "
        "workspace",
        directory));
  }
  // finish takes the writer out of the builder, so a push that gets this far after a completed
  // finish stops here.
  if (!version_writer_) builder_fail("vector v6 version writer is absent");
  if (payload != nullptr) {
    // A row of another length or with a non-finite component would make a page no reader
    // accepts: it is refused before anything of it is written.
    if (payload->components.size() != descriptor_.dim) {
      throw StorageError::invariant(fmt::format("vector v6 payload dimension {} != declared {}",
                                                payload->components.size(), descriptor_.dim));
    }
    if (!std::all_of(payload->components.begin(), payload->components.end(),
                     [](float c) { return std::isfinite(c); })) {
      builder_fail("vector v6 payload contains a non-finite component");
    }
    // The version record, the filter observations and the pending row must all carry the same
    // live_count_, so it is raised only after the three. Ordinals count live rows alone: live,
    // suppressed, live gives the two live nodes ordinals 0 and 1.
    search::search_delta::push_version_record(
        *version_writer_, search::SearchVersionRecord::live(mutation.node_id, mutation.lsn,
                                                            live_count_, mutation.fingerprint));
    push_observations(payload->filter_values, live_count_);
    pending_rows_.push_back(PendingRow{payload->components, live_count_, mutation.node_id,
                                       mutation.lsn, mutation.fingerprint});
    if (live_count_ == UINT64_MAX) builder_fail("vector v6 live count overflows");
    ++live_count_;
    // Flushing as soon as the batch is full keeps at most one page of rows in memory. A last,
    // partly filled batch waits for finish.
    if (pending_rows_.size() >= limits_.rows_per_page) flush_page();
  } else {
    // A suppression gets a version record without an ordinal, and adds neither a page row nor
    // filter observations.
    search::search_delta::push_version_record(
        *version_writer_, search::SearchVersionRecord::suppress(mutation.node_id, mutation.lsn,
                                                                mutation.fingerprint));
    if (suppress_count_ == UINT64_MAX) builder_fail("vector v6 suppress count overflows");
    ++suppress_count_;
  }
  if (stats_.mutation_count == UINT64_MAX) builder_fail("vector mutation count overflows");
  ++stats_.mutation_count;
  // Advanced last, so a push that throws leaves the previous id in place.
  last_node_id_ = mutation.node_id;
}

void VectorV6ExternalBuilder::push_observations(const search::FilterValueMap& values,
                                                uint64_t ordinal) {
  const auto& names = generation_.complete_filter_properties;
  for (const auto& [name, value] : values) {
    // The index in the sorted name list stands for the property in the sorter: with names age and
    // city, a value of city is recorded under 1. A name that is not in the list is an error rather
    // than being skipped, since its values would otherwise be missing from the postings unnoticed.
    const auto it = std::lower_bound(names.begin(), names.end(), name);
    if (it == names.end() || *it != name)
      builder_fail("vector v6 payload contains an unadvertised filter");
    const auto position = static_cast<uint64_t>(it - names.begin());
    if (position > UINT32_MAX) builder_fail("vector filter ordinal exceeds u32");
    const std::string key = filter_value_key(value);
    if (!filter_sorter_) builder_fail("vector filter sorter is absent");
    push_filter_observation(*filter_sorter_, static_cast<uint32_t>(position), key, ordinal);
  }
}

void VectorV6ExternalBuilder::flush_page() {
  if (pending_rows_.empty()) return;
  // A page reference stores only the first ordinal and the row count, so a row's ordinal follows
  // from its place in the page: first ordinal 84 with 42 rows covers 84 to 125. A gap would shift
  // every later row, and unsorted ids would make the first and last NodeId wrong as bounds.
  for (size_t i = 1; i < pending_rows_.size(); ++i) {
    if (pending_rows_[i].ordinal != pending_rows_[i - 1].ordinal + 1 ||
        !(pending_rows_[i - 1].node_id < pending_rows_[i].node_id)) {
      builder_fail("vector v6 page rows are not contiguous and sorted");
    }
  }
  const uint64_t n = pending_rows_.size();
  uint64_t raw_size;
  if (__builtin_mul_overflow(row_bytes(descriptor_.dim), n, &raw_size) ||
      raw_size > UINT64_MAX - kPageHeaderBytes) {
    builder_fail("vector v6 page capacity overflows");
  }
  // Both figures use the uncompressed size, header included.
  stats_.largest_page_bytes = std::max(stats_.largest_page_bytes, raw_size + kPageHeaderBytes);
  stats_.peak_memory_bytes = std::max(stats_.peak_memory_bytes, raw_size + kPageHeaderBytes);
  std::string raw;
  raw.reserve(raw_size + kPageHeaderBytes);
  // The raw block starts with the row count and the dimension, four bytes each. Each row follows
  // as 16 bytes of NodeId, 8 of LSN, 8 of fingerprint and 4 per component.
  put_le(raw, n, 4);
  put_le(raw, descriptor_.dim, 4);
  uint64_t min_lsn = UINT64_MAX, max_lsn = 0;
  for (const PendingRow& row : pending_rows_) {
    raw.append(reinterpret_cast<const char*>(row.node_id.bytes.data()), 16);
    put_le(raw, row.lsn, 8);
    put_le(raw, row.fingerprint, 8);
    // On a little-endian host the floats already lie in memory as put_le would write them, so they
    // are appended in one piece. Both branches yield the same bytes.
    if constexpr (std::endian::native == std::endian::little) {
      raw.append(reinterpret_cast<const char*>(row.components.data()), 4 * row.components.size());
    } else {
      for (const float c : row.components) put_le(raw, std::bit_cast<uint32_t>(c), 4);
    }
    // Rows are ordered by NodeId, not by LSN, so the page's LSN bounds need a scan over all its
    // rows.
    min_lsn = std::min(min_lsn, row.lsn);
    max_lsn = std::max(max_lsn, row.lsn);
  }
  // The offset in this reference counts from the start of the page spool; finish moves it to its
  // place in the output.
  const BlockRef block = write_block(page_spool_, raw, limits_.compression_level, kPageBlockName);
  if (n > UINT32_MAX) builder_fail("vector v6 page row count exceeds u32");
  pages_.push_back(VectorPageRef{pending_rows_.front().ordinal, static_cast<uint32_t>(n),
                                 pending_rows_.front().node_id, pending_rows_.back().node_id,
                                 min_lsn, max_lsn, block});
  pending_rows_.clear();
}

std::optional<FinishedVectorV6Segment> VectorV6ExternalBuilder::finish() && {
  if (poisoned_) {
    throw StorageError::precondition("cannot finish a poisoned vector v6 external builder");
  }
  // An empty build returns before any output spool is created.
  if (stats_.mutation_count == 0) return std::nullopt;
  flush_page();
  if (!version_writer_) builder_fail("vector v6 version writer is absent");
  search::SearchVersionWriter writer = std::move(*version_writer_);
  version_writer_.reset();
  search::search_delta::WrittenVersionTable table =
      search::search_delta::write_version_table(std::move(writer));
  // The table's own counts are compared with the ones push kept, which catches a version record
  // that was written without being counted, or the reverse.
  if (table.ref.live_count != live_count_ || table.ref.suppress_count != suppress_count_) {
    builder_fail("vector v6 external version counts diverged");
  }

  SpoolTempFile output = SpoolTempFile::create(env_);
  table.file.rewind();
  const uint64_t version_bytes = copy_spool_to_writer(table.file, output);
  page_spool_.rewind();
  const uint64_t page_bytes = copy_spool_to_writer(page_spool_, output);
  // The pages now lie behind the version table, so each offset grows by that table's length: with
  // 4,096 version bytes, a block at 1,000 moves to 5,096. This must happen exactly once, and
  // before the references go into the digest and the footer.
  for (VectorPageRef& page : pages_) {
    if (page.block.offset > UINT64_MAX - version_bytes)
      builder_fail("vector page offset overflows");
    page.block.offset += version_bytes;
  }
  if (version_bytes > UINT64_MAX - page_bytes) builder_fail("vector spool length overflows");
  if (output.position() != version_bytes + page_bytes) {
    builder_fail("vector v6 external spool copy length changed");
  }

  if (!filter_sorter_) builder_fail("vector filter sorter is absent");
  ExternalPairSorter sorter = std::move(*filter_sorter_);
  filter_sorter_.reset();
  FilterPostingStats filter_stats;
  // The postings are written straight to the output behind the pages, so their references are not
  // shifted here as the page offsets were. live_count_ is final by now.
  std::vector<FilterPropertyRef> filters = build_filter_postings(
      std::move(sorter), output, live_count_, generation_.complete_filter_properties,
      FilterPostingLimits{limits_.memory_budget, limits_.compression_level,
                          limits_.max_distinct_values},
      filter_stats);
  stats_.filter_value_count = filter_stats.filter_value_count;
  stats_.filter_properties_left_out = filter_stats.filter_properties_left_out;
  // The properties kept whole; a search filtering on another one checks the nodes.
  std::vector<std::string> complete_filters;
  complete_filters.reserve(filters.size());
  for (const FilterPropertyRef& f : filters) complete_filters.push_back(f.property);
  stats_.largest_filter_block_bytes = filter_stats.largest_filter_block_bytes;
  stats_.peak_memory_bytes = std::max(stats_.peak_memory_bytes, filter_stats.peak_memory_bytes);

  const uint32_t metric = static_cast<uint32_t>(descriptor_.metric);
  // Computed while pages_ and filters are still whole; both are moved into the footer further
  // down.
  const uint64_t digest = search::vector_v6_content_digest(table.ref, descriptor_.dim, metric,
                                                           live_delta_, pages_, filters);
  catalog::SearchSegmentRef segment;
  segment.sst_id = generation_.sst_id;
  segment.role = catalog::SearchSegmentRole::Delta;
  segment.format = catalog::SearchSegmentFormat::VectorV6;
  segment.payload = catalog::SearchSegmentPayload::Complete;
  segment.event_ranges = generation_.event_ranges;
  // The LSN bounds and counts come from the version table, so they cover suppressions too, unlike
  // the bounds in the page references, which see only live rows.
  segment.min_lsn = table.ref.min_lsn;
  segment.max_lsn = table.ref.max_lsn;
  segment.mutation_count = table.ref.record_count;
  segment.live_payload_count = table.ref.live_count;
  segment.suppress_count = table.ref.suppress_count;
  segment.content_xxh3 = digest;
  segment.complete_filter_properties = std::move(complete_filters);
  segment.stats.variant = catalog::VectorSegmentStats{catalog::SearchStatValue::delta(live_delta_)};
  segment.equal_lsn_conflict_count = 0;

  VectorV6Footer footer;
  // The binding is built from the segment reference, so the fields above have to be filled in
  // first, and the reference may be moved out only afterwards.
  footer.binding = search::bind_search_segment(lineage_, segment, table.ref);
  footer.dim = descriptor_.dim;
  footer.metric = metric;
  footer.live_delta = live_delta_;
  footer.pages = std::move(pages_);
  footer.filters = std::move(filters);
  const std::string footer_bytes = encode_footer(footer);
  if (footer_bytes.size() > limits_.memory_budget / 2) {
    throw StorageError::precondition(fmt::format(
        "vector v6 footer requires {} bytes, above its configured workspace", footer_bytes.size()));
  }
  stats_.peak_memory_bytes = std::max<uint64_t>(stats_.peak_memory_bytes, footer_bytes.size());
  output.write_all(footer_bytes);
  output.write_all(encode_trailer(footer_bytes));
  output.sync();
  // The position after the last write is the file's length; it must be read before the rewind.
  const uint64_t length = output.position();
  output.rewind();

  stats_.live_count = live_count_;
  stats_.suppress_count = suppress_count_;
  // Counted from the footer because pages_ was moved into it.
  if (footer.pages.size() > UINT32_MAX) builder_fail("vector page count exceeds u32");
  stats_.page_count = static_cast<uint32_t>(footer.pages.size());
  // The peak is the largest single figure recorded for a page, the postings or the footer, not
  // their sum.
  if (stats_.peak_memory_bytes > limits_.memory_budget) {
    throw StorageError::precondition(fmt::format(
        "vector v6 external build exceeded its {}-byte memory contract", limits_.memory_budget));
  }
  return FinishedVectorV6Segment{std::move(output), length, std::move(segment), table.ref, stats_};
}

void checked_vector_push(VectorV6ExternalBuilder& builder, const core::NodeId& node_id,
                         uint64_t lsn, const VectorV6Payload* old_payload,
                         const VectorV6Payload* new_payload) {
  // The checks up to the push lambda, and the payload validation, run outside its try block. They
  // refuse the call without poisoning the builder, because nothing has been written yet.
  if (builder.poisoned_) {
    throw StorageError::precondition(
        "vector v6 external builder is poisoned by an earlier push failure");
  }
  if (builder.reconciled_) {
    throw StorageError::precondition("reconciled vector v6 builder requires push_reconciled");
  }
  if (lsn == 0) {
    throw StorageError::precondition("vector v6 external mutation uses reserved LSN zero");
  }
  // push makes the same check, but the two paths below that skip push also advance last_node_id_,
  // so the order has to be enforced here as well.
  if (builder.last_node_id_ && node_id <= *builder.last_node_id_) {
    throw StorageError::precondition(
        "vector v6 external builder requires strictly ascending NodeIds");
  }
  const uint32_t dim = builder.descriptor_.dim;
  const auto& names = builder.generation_.complete_filter_properties;
  if (old_payload != nullptr) {
    search::validate_vector_v6_payload(old_payload->components, old_payload->filter_values, dim,
                                       names);
  }
  // The step of the live delta this node makes, applied once its push succeeds.
  int64_t delta = builder.live_delta_;
  // Works on the local delta by reference and stores it only after push returns, so a failed push
  // leaves live_delta_ unchanged. The builder is poisoned because push may have written part of
  // the mutation.
  const auto push = [&](const VectorV6Mutation& mutation, const VectorV6Payload* payload) {
    try {
      builder.push(mutation, payload);
    } catch (...) {
      builder.poisoned_ = true;
      throw;
    }
    builder.live_delta_ = delta;
  };
  if (new_payload == nullptr) {
    if (old_payload == nullptr) {
      builder.last_node_id_ = node_id;
      return;
    }
    if (delta == INT64_MIN) builder_fail("vector live delta underflows");
    --delta;
    push(VectorV6Mutation{node_id, lsn, search::kSuppressFingerprint}, nullptr);
    return;
  }
  search::validate_vector_v6_payload(new_payload->components, new_payload->filter_values, dim,
                                     names);
  // The sizes are compared first because this form of std::equal reads as many elements from the
  // second vector as the first one has. Components are compared by value, so 0.0 and -0.0 count as
  // equal.
  if (old_payload != nullptr && old_payload->components.size() == new_payload->components.size() &&
      std::equal(old_payload->components.begin(), old_payload->components.end(),
                 new_payload->components.begin()) &&
      search::filter_values_eq(old_payload->filter_values, new_payload->filter_values)) {
    builder.last_node_id_ = node_id;
    return;
  }
  const uint64_t fingerprint =
      search::vector_v6_payload_fingerprint(new_payload->components, new_payload->filter_values);
  // Only a node that was absent before changes the delta. Starting from 0, an insert gives 1, a
  // later update of an existing node keeps 1, and a removal returns it to 0.
  if (old_payload == nullptr) {
    if (delta == INT64_MAX) builder_fail("vector live delta overflows");
    ++delta;
  }
  push(VectorV6Mutation{node_id, lsn, fingerprint}, new_payload);
}

// Leaves live_delta_ alone: a merge builder received its final value in create, and adjusting it
// per winner would count the changes twice.
void reconciled_vector_push(VectorV6ExternalBuilder& builder, const VectorV6Mutation& winner,
                            bool live, const VectorV6Payload* payload) {
  if (builder.poisoned_) {
    throw StorageError::precondition(
        "vector v6 external builder is poisoned by an earlier push failure");
  }
  if (!builder.reconciled_) {
    throw StorageError::precondition("ordinary vector v6 builder requires push");
  }
  // Here the argument checks sit inside the try block, so any mismatch poisons the builder,
  // including an LSN or order refusal from push. A merge whose sources disagree cannot go on and
  // still finish.
  try {
    if (live != (payload != nullptr)) {
      throw StorageError::invariant("reconciled vector operation and payload presence disagree");
    }
    if (!live) {
      if (winner.fingerprint != search::kSuppressFingerprint) {
        throw StorageError::invariant(
            "reconciled vector suppression has a non-canonical fingerprint");
      }
      builder.push(winner, nullptr);
      return;
    }
    search::validate_vector_v6_payload(payload->components, payload->filter_values,
                                       builder.descriptor_.dim,
                                       builder.generation_.complete_filter_properties);
    // Recomputing the fingerprint ties the payload to the version that won, so a payload paired
    // with the wrong winner is caught before it reaches a page.
    if (search::vector_v6_payload_fingerprint(payload->components, payload->filter_values) !=
        winner.fingerprint) {
      throw StorageError::invariant(
          "reconciled vector payload fingerprint differs from its source winner");
    }
    builder.push(winner, payload);
  } catch (...) {
    builder.poisoned_ = true;
    throw;
  }
}

}  // namespace zelkra::storage::vector_v6
