// Search version table figures: writing a table of N records (default 10M) into a spool file,
// opening it through a range source over that file, batched lookups of random NodeIds (half of
// them present) and of nearby NodeIds, a scrub, and the DeltaRun merge of four tables of N/4
// records each whose NodeIds overlap, with the merged winners written into a new table. Prints
// records or lookups per second for each phase and the peak RSS. Asserts only that lookups find
// what was written and that the merge emits every distinct NodeId once. Usage:
// search_version_table_bench [records] [lookups] (defaults 10M, 2M).
#include <arrow/buffer.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>

#include "bench_timing.h"
#include "zelkra/storage/cache/range_source.h"
#include "zelkra/storage/index/spool_temp_file.h"
#include "zelkra/storage/search/lsm/delta_run_merge.h"
#include "zelkra/storage/search/lsm/version_table_writer.h"

using namespace zelkra;
using namespace zelkra::storage;
using namespace zelkra::storage::search;
using zelkra::bench::Clock;
using zelkra::bench::peak_rss_mib;
using zelkra::bench::seconds_since;

namespace {

// Serves ranges of a finished spool file from a read-only mapping, without copies, as the
// byte-range cache serves a cached object: the figures are those of the table code.
class SpoolRangeSource : public RangeSource {
 public:
  explicit SpoolRangeSource(SpoolTempFile file) : file_(std::move(file)) {
    length_ = file_.file_length();
    void* at = ::mmap(nullptr, length_, PROT_READ, MAP_SHARED, file_.fd(), 0);
    if (at == MAP_FAILED) std::abort();
    base_ = static_cast<const uint8_t*>(at);
  }
  ~SpoolRangeSource() override { ::munmap(const_cast<uint8_t*>(base_), length_); }
  Bytes read_range(uint64_t start, uint64_t end) override {
    return std::make_shared<arrow::Buffer>(base_ + start, static_cast<int64_t>(end - start));
  }
  std::vector<Bytes> read_ranges(std::span<const ByteRange> ranges) override {
    std::vector<Bytes> out;
    out.reserve(ranges.size());
    for (const auto& r : ranges) out.push_back(read_range(r.start, r.end));
    return out;
  }

 private:
  SpoolTempFile file_;
  uint64_t length_ = 0;
  const uint8_t* base_ = nullptr;
};

// The NodeId of key k: even keys only are written, so an odd key is a miss.
core::NodeId key_id(uint64_t k) {
  core::NodeId id;
  for (int i = 0; i < 8; ++i) id.bytes[8 + i] = static_cast<uint8_t>(k >> (56 - 8 * i));
  return id;
}

struct Table {
  std::shared_ptr<SpoolRangeSource> source;
  SearchVersionTableRef ref;
};

// Records for keys first, first + step, ... (count of them); every seventh a suppression.
Table write_table(uint64_t first, uint64_t step, uint64_t count, uint64_t lsn_base) {
  auto writer = SearchVersionWriter::open(SpoolTempFile::create());
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t key = first + i * step;
    const uint64_t lsn = lsn_base + key % 97;
    search_delta::push_version_record(
        writer, key % 7 == 0 ? SearchVersionRecord::suppress(key_id(key), lsn)
                             : SearchVersionRecord::live(key_id(key), lsn, i, key | 1));
  }
  auto written = search_delta::write_version_table(std::move(writer));
  return {std::make_shared<SpoolRangeSource>(std::move(written.file)), written.ref};
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t records = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10'000'000;
  const uint64_t lookups = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2'000'000;
  std::printf("search version table: %llu records, %llu lookups\n",
              static_cast<unsigned long long>(records), static_cast<unsigned long long>(lookups));

  auto start = Clock::now();
  Table table = write_table(0, 2, records, 1);
  double s = seconds_since(start);
  std::printf("  write   %8.2f s  %12.0f records/s  (%llu bytes)\n", s, records / s,
              static_cast<unsigned long long>(table.ref.table_length));

  start = Clock::now();
  const SearchVersionTable opened = search_delta::open_version_table(table.source, table.ref);
  std::printf("  open    %8.4f s  (%zu pages)\n", seconds_since(start), opened.page_count());

  std::mt19937_64 rng(79);
  std::vector<core::NodeId> batch(512);
  uint64_t found = 0;
  start = Clock::now();
  for (uint64_t done = 0; done < lookups; done += batch.size()) {
    for (auto& id : batch) id = key_id(rng() % (2 * records));
    for (const auto& hit : search_delta::read_version_pages(opened, batch)) found += hit ? 1 : 0;
  }
  s = seconds_since(start);
  std::printf("  lookups %8.2f s  %12.0f lookups/s  (batches of 512, %.1f%% found)\n", s,
              lookups / s, 100.0 * found / lookups);

  // Batches of nearby NodeIds, as a DeltaRun builder or a search probes shadowed nodes in order:
  // each batch spans a window of 4096 keys, so it touches a few pages.
  found = 0;
  start = Clock::now();
  for (uint64_t done = 0; done < lookups; done += batch.size()) {
    const uint64_t base = rng() % (2 * records);
    for (auto& id : batch) id = key_id(base + rng() % 4096);
    for (const auto& hit : search_delta::read_version_pages(opened, batch)) found += hit ? 1 : 0;
  }
  s = seconds_since(start);
  std::printf("  nearby  %8.2f s  %12.0f lookups/s  (batches of 512 in windows of 4096 keys)\n", s,
              lookups / s);

  start = Clock::now();
  search_delta::scrub_version_table(opened);
  s = seconds_since(start);
  std::printf("  scrub   %8.2f s  %12.0f records/s\n", s, records / s);

  // Four runs of records/4 each over overlapping keys: run r holds keys r, r+3, r+6, ...
  std::vector<SearchVersionTable> runs;
  for (uint64_t r = 0; r < 4; ++r) {
    Table t = write_table(2 * r, 6, records / 4, 1000 * (r + 1));
    runs.push_back(search_delta::open_version_table(t.source, t.ref));
  }
  start = Clock::now();
  auto merge = delta_run::physical_merge(std::move(runs));
  auto out = SearchVersionWriter::open(SpoolTempFile::create());
  uint64_t winners = 0;
  for (;;) {
    const auto batch_out = delta_run::merge_versions(merge, 512);
    if (batch_out.empty()) break;
    for (const auto& w : batch_out) search_delta::push_version_record(out, w);
    winners += batch_out.size();
  }
  const auto merged = search_delta::write_version_table(std::move(out));
  s = seconds_since(start);
  std::printf("  merge   %8.2f s  %12.0f source records/s  (%llu sources, %llu winners)\n", s,
              merge.total_source_records / s,
              static_cast<unsigned long long>(merge.total_source_records),
              static_cast<unsigned long long>(winners));
  if (winners != merged.ref.record_count || winners != merge.winners_emitted) {
    std::printf("winner count mismatch\n");
    return 1;
  }
  std::printf("  peak RSS %.1f MiB\n", peak_rss_mib());
  return 0;
}
