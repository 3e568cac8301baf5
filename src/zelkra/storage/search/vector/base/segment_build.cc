/*
 * Turns the builder's spooled rows into a finished segment in a temporary file: the magic, then
 * the pages written while the tree is built, then the footer that describes them. Options are
 * checked first, the indexable rows are copied into a root partition, and the page size is fitted
 * to the budget before partition consumes that root. The statistics travel through the tree
 * context and return from it for the final budget check, which must pass before the footer is
 * written. No segment results when there is nothing to index.
 */
#include "zelkra/storage/search/vector/base/segment_build.h"

#include <fmt/format.h>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/search/vector/base/invariant_error.h"
#include "zelkra/storage/search/vector/base/partition_tree.h"

namespace zelkra::storage::vector_v5 {

namespace {

using core::StorageError;

// Per-page-row charge besides the row's own bytes and its codes.
constexpr uint64_t kPerRowOverhead = 212;
// Charge per retained filter property name besides its capacity.
constexpr uint64_t kFilterNameOverhead = 24;

// The upper limits on rows per page and branch factor match the u32 and u16 footer fields they are
// later cast to, so those casts lose nothing.
void check_options(const catalog::VectorIndexDescriptor& descriptor,
                   const VectorV5BuildOptions& options) {
  if (descriptor.dim < 1 || descriptor.dim > kMaxDimension) {
    invariant(fmt::format("vector v5 dimension {} is invalid", descriptor.dim));
  }
  if (options.target_rows_per_page < 1 || options.target_rows_per_page > UINT32_MAX) {
    invariant("vector v5 target_rows_per_page must be in 1..=u32::MAX");
  }
  if (options.branch_factor < 2 || options.branch_factor > UINT16_MAX) {
    invariant("vector v5 branch_factor must be in 2..=u16::MAX");
  }
  if (options.zstd_level < -7 || options.zstd_level > 22) {
    invariant("vector v5 zstd compression level must be in -7..=22");
  }
  // A split opens one spool per child, and siblings not yet visited stay open while the recursion
  // descends, so the branch factor drives the number of open files.
  if (options.branch_factor > kMaxBranchFactor) {
    invariant(fmt::format(
        "vector v5 external branch_factor {} exceeds the file-descriptor-safe maximum {}",
        options.branch_factor, kMaxBranchFactor));
  }
}

// Negative zero counts as zero, while a NaN component makes the vector non-zero.
bool all_zero(const std::vector<float>& v) {
  for (float x : v) {
    if (x != 0.0f) return false;
  }
  return true;
}

}  // namespace

std::string metric_name(catalog::VectorMetric metric) {
  switch (metric) {
    case catalog::VectorMetric::Cosine:
      return "cosine";
    case catalog::VectorMetric::Dot:
      return "dot";
    case catalog::VectorMetric::Euclidean:
      return "euclidean";
  }
  // Reached only by a value outside the enumerators.
  return "euclidean";
}

// Fits a page to the budget: a fixed part is set aside and the rest is divided by the cost per
// row. With dimension 128, rows of up to 600 bytes and a budget of 1000000, the fixed part is 2048
// + 1200 = 3248 and a row costs 128 + 600 + 212 = 940, so 996752 / 940 gives 1060 rows. A target
// of 500 stays 500; a target of 4096 becomes 1060.
uint64_t effective_rows_per_page(uint64_t target_rows_per_page, uint64_t dimension,
                                 uint64_t max_row_bytes, uint64_t memory_budget) {
  // The 16 bytes per dimension equal the accumulators of scan_statistics; two rows of the largest
  // size come on top.
  uint64_t fixed, twice_row;
  if (__builtin_mul_overflow(16, dimension, &fixed) ||
      __builtin_mul_overflow(2, max_row_bytes, &twice_row) ||
      __builtin_add_overflow(fixed, twice_row, &fixed)) {
    invariant("vector v5 external fixed memory estimate overflows");
  }
  // Also keeps the unsigned subtraction below from wrapping around.
  if (memory_budget <= fixed) {
    invariant(
        fmt::format("vector v5 external dimension/row requires at least {} bytes, above budget {}",
                    saturating_add(fixed, 1), memory_budget));
  }
  uint64_t per_row;
  if (__builtin_add_overflow(dimension, max_row_bytes, &per_row) ||
      __builtin_add_overflow(per_row, kPerRowOverhead, &per_row)) {
    invariant("vector v5 external per-row estimate overflows");
  }
  // A budget that covers the fixed part but not a whole further row still yields pages of one row.
  const uint64_t rows = std::max<uint64_t>((memory_budget - fixed) / per_row, 1);
  return std::min(target_rows_per_page, rows);
}

// Takes the builder by value, so its spool belongs to this call. Returns nullopt for a builder
// without a dimension and when no row is indexable; bad options, a dimension mismatch or an
// exceeded budget end in invariant.
std::optional<VectorV5BuiltSegment> build_segment(VectorV5ExternalBuilder builder,
                                                  const catalog::VectorIndexDescriptor& descriptor,
                                                  const VectorV5BuildOptions& options) {
  check_options(descriptor, options);
  if (!builder.dimension()) return std::nullopt;
  const uint64_t dim = *builder.dimension();
  if (dim != descriptor.dim) {
    invariant(fmt::format("vector v5 external spool dimension {} != descriptor dimension {}", dim,
                          descriptor.dim));
  }
  const VectorV5BuildSettings& settings = builder.settings();
  VectorV5BuildStats stats;
  stats.input_rows = builder.rows();
  stats.peak_bytes = stats.working_set_bytes = builder.peak_bytes();
  stats.spool_bytes = builder.spool_bytes();

  // First pass: copy the indexable rows into the partition spool.
  rewind_spool(builder.spool(), dim);
  // A separate copy is needed because rows may be left out and the root's count must match its
  // spool exactly.
  VectorV5Partition root{0, 0, create_spool(settings.spool_dir, dim)};
  stats.spool_bytes = saturating_add(stats.spool_bytes, kSpoolHeaderBytes);
  const bool cosine = descriptor.metric == catalog::VectorMetric::Cosine;
  std::optional<core::NodeId> min_id, max_id;
  uint64_t max_framed = 0;
  while (auto row = read_spool_row(builder.spool(), dim, settings.memory_budget)) {
    const uint64_t estimate = row_working_estimate(*row);
    stats.working_set_bytes = std::max(stats.working_set_bytes, estimate);
    stats.peak_bytes = std::max(stats.peak_bytes, estimate);
    // A zero vector has no direction: a cosine index cannot rank it.
    if (cosine && all_zero(row->vector)) continue;
    // Spools are in ascending NodeId order, so the first row kept has the smallest id and the last
    // one the largest.
    if (!min_id) min_id = row->node_id;
    max_id = row->node_id;
    const uint64_t framed = row->payload.size() + 8;
    max_framed = std::max(max_framed, framed);
    write_spool_row(root.spool, row->payload);
    if (root.rows == UINT64_MAX) invariant("vector v5 partition row count overflows");
    root.rows += 1;
    if (__builtin_add_overflow(root.bytes, framed, &root.bytes)) {
      invariant("vector v5 partition byte count overflows");
    }
    stats.spool_bytes = saturating_add(stats.spool_bytes, framed);
  }
  // Past this point min_id and max_id are set, which the footer relies on when it dereferences
  // them.
  if (root.rows == 0) return std::nullopt;

  stats.point_count = root.rows;
  const uint64_t rows_per_page = effective_rows_per_page(
      options.target_rows_per_page, dim, std::max(builder.max_row_bytes(), max_framed),
      settings.memory_budget);
  stats.rows_per_page = rows_per_page;

  SpoolTempFile output = SpoolTempFile::create_in(settings.spool_dir);
  // Has to come before partition, which writes the pages from the output's current position on.
  output.write_all(kSegmentMagic);

  VectorV5TreeContext context;
  context.settings = settings;
  context.dimension = dim;
  context.metric = static_cast<uint8_t>(descriptor.metric);
  // The context holds a pointer, so the output must stay in place until the tree is built; it is
  // moved out only in the return.
  context.output = &output;
  // A copy: the tree updates the context's statistics, and they are copied back after partition
  // returns. Changes made to the local ones in between would be lost.
  context.stats = stats;
  context.options = options;
  context.rows_per_page = rows_per_page;
  const uint32_t root_position = partition(std::move(root), 0, context);

  stats = context.stats;
  stats.metadata_bytes = context.metadata_bytes;
  // A name of 5 bytes adds 5 + 24 = 29.
  for (const std::string& name : builder.filter_names()) {
    stats.metadata_bytes = saturating_add(stats.metadata_bytes, name.size() + kFilterNameOverhead);
  }
  // The metadata is held throughout, so it is added to the largest working set: 300 of metadata
  // and 500 of working set raise an earlier peak of 600 to 800, which fails a budget of 700.
  const uint64_t total = saturating_add(stats.metadata_bytes, stats.working_set_bytes);
  stats.peak_bytes = std::max(stats.peak_bytes, total);
  if (stats.peak_bytes > settings.memory_budget) {
    invariant(
        fmt::format("vector v5 footer + working set requires {} logical bytes, above budget {}",
                    stats.peak_bytes, settings.memory_budget));
  }
  if (rows_per_page > UINT32_MAX) invariant("vector v5 effective page rows exceed u32");

  Footer footer;
  footer.dimension = static_cast<uint32_t>(dim);
  footer.metric = metric_name(descriptor.metric);
  footer.point_count = stats.point_count;
  footer.min_node_id = *min_id;
  footer.max_node_id = *max_id;
  footer.root = root_position;
  // The lists are moved, not copied, so from here on the page count comes from the footer.
  footer.centroids = std::move(context.centroids);
  footer.pages = std::move(context.pages);
  footer.filter_properties.assign(builder.filter_names().begin(), builder.filter_names().end());
  footer.rows_per_page = static_cast<uint32_t>(rows_per_page);
  footer.branch_factor = static_cast<uint16_t>(options.branch_factor);
  write_footer(output, footer);

  // The position after the footer is the file's length and must be read before the rewind, which
  // leaves the output at its start for the caller.
  const uint64_t length = output.position();
  output.rewind();
  stats.page_count = footer.pages.size();
  stats.output_bytes = length;

  // The descriptor's r, l_build and alpha are passed through unchanged. The page count and output
  // size are set above because the statistics go into the result as they stand here.
  return VectorV5BuiltSegment{footer.metric,
                              footer.point_count,
                              footer.min_node_id,
                              footer.max_node_id,
                              descriptor.r,
                              descriptor.l_build,
                              footer.dimension,
                              descriptor.alpha,
                              root_position,
                              std::move(output),
                              length,
                              stats};
}

}  // namespace zelkra::storage::vector_v5
