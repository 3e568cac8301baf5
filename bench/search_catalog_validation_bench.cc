// Validation of a large Search-LSM catalog: 50 text indexes, each an active generation with a
// base and a delta segment and one coverage entry per node table, over 10,000 table
// descriptors in all. Prints the time of one validation (best of several) and peak memory.
#include <algorithm>
#include <cstdio>

#include "bench_timing.h"
#include "zelkra/catalog/catalog_signature.h"
#include "zelkra/storage/search/lsm/catalog_validation.h"
#include "zelkra/storage/search/lsm/state_object.h"

namespace {

using namespace zelkra;
using namespace zelkra::catalog;

constexpr int kIndexes = 50;
constexpr int kTables = 10000;

// Writes n big-endian into the first four bytes, so ids order bytewise as their numbers do, and
// puts version 7 in byte 6. Callers keep apart by base: node tables from 1000000, segments from
// 2000000, barriers from 3000000, generations from 5000000.
core::Uuid uid(uint32_t n) {
  core::Uuid u;
  for (int i = 0; i < 4; ++i) u.bytes[i] = static_cast<uint8_t>(n >> (24 - 8 * i));
  u.bytes[6] = 0x70;
  return u;
}

Manifest build_manifest() {
  Manifest m;
  // 10000 - 3 * 50 leaves 9850 node tables, so the descriptors total exactly kTables once each
  // index has added its three.
  const int node_tables = kTables - 3 * kIndexes;  // each index: base, delta, barrier
  for (int i = 0; i < node_tables; ++i) {
    SstDescriptor d;
    d.id = uid(1000000 + i);
    d.scope = "Doc";
    d.max_lsn = 10 + i;
    m.ssts.push_back(d);
  }
  // One event per node table: table i is event i in every index.
  const uint64_t events = node_tables;
  for (int x = 0; x < kIndexes; ++x) {
    const std::string name = "idx" + std::to_string(x);
    // Pushed before the signature is taken, because that looks the index up by name in m.
    m.text_indexes.push_back({name, "Doc", {"body"}});
    SearchLsmState s;
    s.index_name = name;
    s.kind = SearchIndexKind::Text;
    s.catalog_signature = *search_lsm::catalog_signature_by_name(m, SearchIndexKind::Text, name);
    s.generation_id = uid(5000000 + x);
    s.status = SearchLsmStatus::Active;
    s.next_event_seq = events;
    s.base_frontier = events / 2;
    for (int part = 0; part < 2; ++part) {
      SearchSegmentRef g;
      g.sst_id = uid(2000000 + 2 * x + part);
      g.role = part == 0 ? SearchSegmentRole::Base : SearchSegmentRole::Delta;
      g.format = SearchSegmentFormat::TextV4;
      // The two ranges meet at base_frontier: the base takes 0 to 4925, the delta 4925 to 9850.
      g.event_ranges = {{part == 0 ? 0 : events / 2, part == 0 ? events / 2 : events}};
      g.mutation_count = g.live_payload_count = 10;
      g.stats.variant = TextSegmentStats{
          part == 0 ? SearchStatValue::absolute(10) : SearchStatValue::delta(0),
          part == 0 ? SearchStatValue::absolute(100) : SearchStatValue::delta(0), 0};
      SstDescriptor d;
      d.id = g.sst_id;
      d.kind = SstKind::TextIndex;
      d.scope = name;
      d.kind_specific.variant = TextIndexStats{};
      m.ssts.push_back(d);
      s.segments.push_back(g);
    }
    for (uint64_t i = 0; i < events; ++i) {
      // The id and LSN repeat those of node table i above. With 50 indexes this makes 492,500
      // coverage entries.
      s.coverage.push_back(
          {uid(1000000 + static_cast<uint32_t>(i)), 10 + i, {{i, i + 1}}, {SegmentDisposition{}}});
    }
    s.compat_barrier_sst_id = uid(3000000 + x);
    // The barrier descriptor is derived from s, so this follows the filling of segments and
    // coverage and precedes the move of s.
    m.ssts.push_back(storage::search::barrier_descriptor(s, *s.compat_barrier_sst_id, 0,
                                                         "search/" + name + ".slb", 4096));
    m.search_lsm.push_back(std::move(s));
  }
  return m;
}

}  // namespace

int main() {
  const Manifest m = build_manifest();
  double best = 1e9;
  for (int round = 0; round < 5; ++round) {
    const auto start = bench::Clock::now();
    const auto error = storage::search::validate_catalog(m);
    best = std::min(best, bench::seconds_since(start));
    // Checked after the clock is read; a rejected catalog ends the run with status 1 and no
    // figure.
    if (error) {
      std::printf("unexpected: %s\n", error->what());
      return 1;
    }
  }
  std::printf("validate_catalog: %d indexes, %zu tables: %.1f ms (best of 5), peak %.0f MiB\n",
              kIndexes, m.ssts.size(), best * 1000, bench::peak_rss_mib());
  return 0;
}
