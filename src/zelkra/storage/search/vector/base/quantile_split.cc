/*
 * Splits a partition by reading its spool repeatedly instead of loading it: one pass picks the
 * sample, a second routes each row to a child, and a further pass cuts by row count if the
 * boundaries did not separate the rows. Both ways of splitting write through route_row, which
 * keeps each child's counts in step with its spool, and both drop the children that received
 * nothing. The caller's spool is only read, and each pass rewinds it first.
 */
#include "zelkra/storage/search/vector/base/quantile_split.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "zelkra/ann/score_order.h"
#include "zelkra/core/codec/little_endian.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/storage/search/vector/base/invariant_error.h"

namespace zelkra::storage::vector_v5 {

namespace {

using core::StorageError;

// The sample size divides the budget by 160 while the working estimate charges 40 per sampled row,
// so the sample is charged at most a quarter of the budget unless the minimum of 2 rows applies:
// 1600000 bytes allow 10000 rows, charged as 400000.
constexpr uint64_t kBudgetPerSampleRow = 160;
constexpr uint64_t kChargePerSampleRow = 40;
// The salts must differ. With one hash for both uses, the sample would hold just the rows with the
// lowest tie-breaks, and boundaries among equal values would send most rows to the last child.
constexpr uint8_t kPrioritySalt = 0x51;
constexpr uint8_t kTiebreakSalt = 0xA7;

struct Sample {
  core::NodeId node_id;
  uint64_t priority = 0;
  uint64_t tiebreak = 0;
  float value = 0;
};

// The integers are laid out byte by byte, lowest first, so the key does not depend on the host's
// byte order: dimension 258 starts 02 01 00. Including the depth gives a row a new hash at each
// level.
uint64_t row_key_hash(const core::NodeId& id, uint64_t dimension, uint64_t depth, uint8_t salt) {
  char key[33];
  std::memcpy(key, id.bytes.data(), 16);
  for (int i = 0; i < 8; ++i) key[16 + i] = static_cast<char>(dimension >> (8 * i));
  for (int i = 0; i < 8; ++i) key[24 + i] = static_cast<char>(depth >> (8 * i));
  key[32] = static_cast<char>(salt);
  return core::xxh3_64(std::string_view(key, sizeof key));
}

// Split order: value by IEEE total order, then tie-break, then NodeId.
bool split_before(const Sample& a, const Sample& b) {
  const int32_t va = ann::total_order_bits(a.value), vb = ann::total_order_bits(b.value);
  if (va != vb) return va < vb;
  if (a.tiebreak != b.tiebreak) return a.tiebreak < b.tiebreak;
  return a.node_id < b.node_id;
}

// Sample order: priority, then NodeId.
bool sample_before(const Sample& a, const Sample& b) {
  if (a.priority != b.priority) return a.priority < b.priority;
  return a.node_id < b.node_id;
}

// The 8 bytes are the framing around the payload, so a payload of 100 bytes counts as 108. The
// child's own counters must stay exact and fail on overflow, since scan_statistics compares rows
// with what it reads; the statistics merely saturate.
void route_row(VectorV5Partition& child, const VectorV5SpoolRow& row, VectorV5BuildStats& stats) {
  write_spool_row(child.spool, row.payload);
  const uint64_t framed = row.payload.size() + 8;
  if (child.rows == UINT64_MAX) invariant("vector v5 partition row count overflows");
  child.rows += 1;
  if (__builtin_add_overflow(child.bytes, framed, &child.bytes)) {
    invariant("vector v5 partition byte count overflows");
  }
  stats.spool_bytes = saturating_add(stats.spool_bytes, framed);
}

}  // namespace

std::vector<VectorV5Partition> create_child_spools(uint64_t count,
                                                   const VectorV5BuildSettings& settings,
                                                   uint64_t dimension, VectorV5BuildStats& stats) {
  std::vector<VectorV5Partition> children;
  children.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    // The header is charged to the statistics but not to the child's bytes, which count framed
    // rows alone.
    children.push_back(VectorV5Partition{0, 0, create_spool(settings.spool_dir, dimension)});
    stats.spool_bytes = saturating_add(stats.spool_bytes, kSpoolHeaderBytes);
  }
  return children;
}

// An empty child would fail the row count check in scan_statistics. The remaining children keep
// their order.
void drop_empty_children(std::vector<VectorV5Partition>& children) {
  std::erase_if(children, [](const VectorV5Partition& c) { return c.rows == 0; });
}

// Row number x branch / rows picks the child: 10 rows in 4 children fall into runs of 3, 2, 3 and
// 2.
std::vector<VectorV5Partition> split_evenly(uint64_t rows, SpoolFile& spool, uint64_t branch,
                                            uint64_t dimension,
                                            const VectorV5BuildSettings& settings,
                                            VectorV5BuildStats& stats) {
  std::vector<VectorV5Partition> children = create_child_spools(branch, settings, dimension, stats);
  rewind_spool(spool, dimension);
  uint64_t ordinal = 0;
  while (auto row = read_spool_row(spool, dimension, settings.memory_budget)) {
    // The product can exceed 64 bits, hence the wider type. The two limits keep the divisor above
    // zero and the index inside the list even if the spool yields more rows than stated.
    const unsigned __int128 scaled =
        static_cast<unsigned __int128>(ordinal) * branch / std::max<uint64_t>(rows, 1);
    const uint64_t child = std::min<unsigned __int128>(scaled, branch - 1);
    route_row(children[child], *row, stats);
    note_working_estimate(stats, row_working_estimate(*row));
    ++ordinal;
  }
  drop_empty_children(children);
  return children;
}

std::vector<VectorV5Partition> split_by_quantiles(uint64_t rows, SpoolFile& spool,
                                                  uint64_t split_dimension, double variance,
                                                  uint64_t branch, uint64_t depth,
                                                  VectorV5TreeContext& context) {
  const VectorV5BuildSettings& settings = context.settings;
  const uint64_t dim = context.dimension;
  VectorV5BuildStats& stats = context.stats;
  if (variance <= kNoVariance) return split_evenly(rows, spool, branch, dim, settings, stats);

  // The smallest of three limits wins, with a floor of 2: a budget of 16000 allows 100 rows, a
  // setting of 64 lowers that to 64, and a partition of 50 rows to 50.
  uint64_t capacity = std::max<uint64_t>(settings.memory_budget / kBudgetPerSampleRow, 2);
  capacity = std::min(capacity, settings.quantile_sample_rows);
  capacity = std::max<uint64_t>(std::min(capacity, rows), 2);

  // A bounded max-heap in sample order keeps the `capacity` first rows.
  std::vector<Sample> samples;
  samples.reserve(std::min<uint64_t>(capacity, rows));
  auto heap_less = [](const Sample& a, const Sample& b) { return sample_before(a, b); };
  const uint64_t sample_charge = saturating_mul(kChargePerSampleRow, capacity);
  rewind_spool(spool, dim);
  while (auto row = read_spool_row(spool, dim, settings.memory_budget)) {
    Sample s{row->node_id, row_key_hash(row->node_id, split_dimension, depth, kPrioritySalt),
             row_key_hash(row->node_id, split_dimension, depth, kTiebreakSalt),
             row->vector[split_dimension]};
    if (samples.size() < capacity) {
      samples.push_back(s);
      std::push_heap(samples.begin(), samples.end(), heap_less);
    } else if (sample_before(s, samples.front())) {
      // The front is the kept row that comes last in sample order; pop_heap moves it to the back,
      // where the new row replaces it.
      std::pop_heap(samples.begin(), samples.end(), heap_less);
      samples.back() = s;
      std::push_heap(samples.begin(), samples.end(), heap_less);
    }
    note_working_estimate(stats, saturating_add(row_working_estimate(*row), sample_charge));
  }
  const uint64_t m = samples.size();
  stats.max_sample_rows = std::max(stats.max_sample_rows, m);
  std::sort(samples.begin(), samples.end(), split_before);

  // Fewer sampled rows than branch means fewer children. With m = 10 and k = 4 the boundaries are
  // the sorted samples 10 / 4 = 2, 20 / 4 = 5 and 30 / 4 = 7.
  const uint64_t k = std::max<uint64_t>(std::min(m, branch), 2);
  std::vector<Sample> boundaries;
  boundaries.reserve(k - 1);
  for (uint64_t i = 1; i < k; ++i) {
    uint64_t product;
    if (__builtin_mul_overflow(i, m, &product))
      invariant("vector v5 sample quantile index overflows");
    boundaries.push_back(samples[std::min(product / k, m - 1)]);
  }
  // Swapping with an empty vector releases the sample's memory before the routing pass; clear()
  // would keep it.
  std::vector<Sample>().swap(samples);

  std::vector<VectorV5Partition> children = create_child_spools(k, settings, dim, stats);
  rewind_spool(spool, dim);
  while (auto row = read_spool_row(spool, dim, settings.memory_budget)) {
    // The tie-break must use the same dimension, depth and salt as in the sample, or a boundary
    // row would not compare equal to itself. The priority plays no part in split order and stays
    // 0.
    const Sample s{row->node_id, 0,
                   row_key_hash(row->node_id, split_dimension, depth, kTiebreakSalt),
                   row->vector[split_dimension]};
    // The number of boundaries strictly before the row.
    const auto at = std::lower_bound(boundaries.begin(), boundaries.end(), s, split_before);
    // With boundary values 2, 5 and 7, ties aside, a 5 goes to child 1, a 6 to child 2 and a 9 to
    // child 3, so k - 1 boundaries address k children.
    route_row(children[static_cast<size_t>(at - boundaries.begin())], *row, stats);
    note_working_estimate(stats, row_working_estimate(*row));
  }
  drop_empty_children(children);
  // A single child holding all rows would be the same partition again. Its spools are dropped
  // before split_evenly opens a new set, so the two sets are never open together.
  if (children.size() < 2 || children.front().rows == rows) {
    children.clear();
    return split_evenly(rows, spool, branch, dim, settings, stats);
  }
  return children;
}

}  // namespace zelkra::storage::vector_v5
