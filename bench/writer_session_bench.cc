// Writer session figures: staging throughput, commit latency by batch size on the in-memory
// and the local-file store, and the cost of capturing the memtable for a snapshot at 1k and
// 1M entries (a view copy: it must not grow with the memtable) beside the cost of encoding
// "memtable_snapshot.bin" (which does).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "zelkra/storage/memtable/memtable_snapshot_writer.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/object_store/local/local_file_object_store.h"
#include "zelkra/storage/writer/writer_session.h"

namespace {

using namespace zelkra;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Bytes 8 to 15 hold i itself, low byte first, so distinct i give distinct ids. The first eight
// bytes hold i times an odd constant, which scatters consecutive rows across the key space instead
// of handing them over in sorted order. For i = 1, byte 0 is 0x15 and byte 8 is 1.
core::NodeId Id(uint64_t i) {
  core::NodeId id{};
  for (int b = 0; b < 8; ++b)
    id.bytes[b] = static_cast<uint8_t>((i * 0x9e3779b97f4a7c15ULL) >> (8 * b));
  for (int b = 0; b < 8; ++b) id.bytes[8 + b] = static_cast<uint8_t>(i >> (8 * b));
  return id;
}

// The contents depend on i alone, so runs stage identical rows: Row(91) has the name person-91,
// age 1 (91 % 90) and score 22.75.
core::NodeWriteRecord Row(uint64_t i) {
  return core::NodeWriteRecord{{{"name", core::Value::str("person-" + std::to_string(i))},
                                {"age", core::Value::i64(static_cast<int64_t>(i % 90))},
                                {"score", core::Value::f64(i * 0.25)}},
                               0,
                               {}};
}

storage::StoreHandle Memory() {
  return storage::StoreHandle{std::make_shared<storage::InMemoryObjectStore>(),
                              storage::NamespacePaths{"", "bench"}};
}

// Nothing is committed here. The timed loop also builds each id and row, so the rate includes that
// work.
void Staging() {
  auto session = storage::WriterSession::open(Memory());
  constexpr uint64_t kRows = 500000;
  const auto start = Clock::now();
  for (uint64_t i = 0; i < kRows; ++i) session->upsert_node("Person", Id(i), Row(i));
  std::printf("staging node upserts       %12.0f rows/s  (%llu rows, 3 properties)\n",
              kRows / Seconds(start), static_cast<unsigned long long>(kRows));
}

// One session serves all batch sizes and `next` never restarts, so every row is a new node. The
// 10000-row batches therefore run after 22,220 rows (20 commits each of 1, 10, 100 and 1000) have
// been committed.
void CommitLatency(const char* store_name, const storage::StoreHandle& store) {
  auto session = storage::WriterSession::open(store);
  uint64_t next = 0;
  for (size_t batch : {1, 10, 100, 1000, 10000}) {
    const int commits = batch >= 10000 ? 5 : 20;
    std::vector<double> ms;
    for (int c = 0; c < commits; ++c) {
      for (size_t r = 0; r < batch; ++r, ++next)
        session->upsert_node("Person", Id(next), Row(next));
      // The clock starts after the batch is staged, so only commit_batch is measured.
      const auto start = Clock::now();
      session->commit_batch();
      ms.push_back(Seconds(start) * 1e3);
    }
    std::sort(ms.begin(), ms.end());
    // With 20 samples, index 10 is the upper of the two middle values; with 5, index 2 is the
    // exact middle.
    std::printf("commit %-6s batch %6zu  median %9.3f ms  max %9.3f ms\n", store_name, batch,
                ms[ms.size() / 2], ms.back());
  }
}

void SnapshotCapture(uint64_t entries) {
  storage::MemtableMap memtable;
  storage::MemtableMap::Batch batch(memtable);
  for (uint64_t i = 0; i < entries; ++i) {
    // The number beside each value runs from 1 to `entries`, so the last one equals the `entries`
    // passed to the encoder below.
    batch.insert(storage::MemKey::node(Id(i)),
                 {storage::SharedBytes::copy_of(core::NodeWriteRecord::to_json(Row(i))), i + 1});
  }
  batch.finish();

  // The session publishes its view after every commit exactly so: a copy of the map.
  constexpr int kCaptures = 100000;
  storage::MemtableView view;
  auto start = Clock::now();
  // Each assignment also releases the previous view, so the average covers allocating, copying and
  // dropping one.
  for (int i = 0; i < kCaptures; ++i) view = std::make_shared<const storage::MemtableMap>(memtable);
  const double capture_ns = Seconds(start) * 1e9 / kCaptures;

  start = Clock::now();
  const std::string bytes = storage::recovery::encode_memtable_snapshot(memtable, entries, {});
  const double encode_ms = Seconds(start) * 1e3;
  std::printf("memtable %8llu entries: capture %8.1f ns   encode file %9.2f ms (%zu bytes)\n",
              static_cast<unsigned long long>(entries), capture_ns, encode_ms, bytes.size());
}

}  // namespace

int main() {
  Staging();
  CommitLatency("memory", Memory());
  // The process id keeps concurrent runs out of each other's directory.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("zelkra-writer-bench-" + std::to_string(getpid()));
  CommitLatency("local", storage::StoreHandle{storage::LocalFileObjectStore::open(dir),
                                              storage::NamespacePaths{"", "bench"}});
  // The session and the store handle passed to CommitLatency are gone by now, so the directory can
  // be removed.
  std::filesystem::remove_all(dir);
  SnapshotCapture(1000);
  SnapshotCapture(1000000);
}
