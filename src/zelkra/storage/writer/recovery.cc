#include "zelkra/storage/writer/recovery.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "zelkra/core/codec/binary_codec.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/ids/uuid.h"
#include "zelkra/core/runtime/thread_pool.h"
#include "zelkra/storage/manifest/manifest_claim.h"
#include "zelkra/storage/manifest/manifest_load.h"
#include "zelkra/storage/memtable/memtable_snapshot_interval.h"
#include "zelkra/storage/object_store/store_call.h"
#include "zelkra/storage/record/shared_bytes_arena.h"
#include "zelkra/storage/record/shared_bytes_pool.h"
#include "zelkra/storage/wal/wal_entry.h"
#include "zelkra/storage/wal/wal_segment_objects.h"
#include "zelkra/storage/writer/commit/write_batch.h"
#include "zelkra/storage/writer/memtable_build.h"

namespace zelkra::storage::recovery {

namespace {

using core::StorageError;

struct Established {
  LoadedManifest manifest;
  WriterIdentity identity;
};

// The record of a put in a shared block (one per distinct short record of `pool`); null for a
// tombstone. The decoded string is freed at once.
SharedBytes take_record(WriteValue& value, SharedBytesPool& pool) {
  WriteValue::Put* put = std::get_if<WriteValue::Put>(&value.value);
  if (!put) return nullptr;
  SharedBytes bytes = pool.get(put->record);
  std::string().swap(put->record);
  return bytes;
}

Established claim_or_bootstrap(const StoreHandle& store) {
  std::optional<LoadedManifest> current;
  try {
    current = manifest::load_current(store);
  } catch (const StorageError& e) {
    // Only a namespace with no pointer and no hint is new. A pointer whose body is missing,
    // or a hint naming a missing pointer, is damage to report, never a reason to start over.
    if (!is_not_found(e) || !namespace_is_new(store)) throw;
    LoadedManifest boot = manifest::bootstrap(core::Uuid::new_v7(), store);
    const uint64_t epoch = boot.manifest.epoch;
    return Established{std::move(boot), WriterIdentity{core::Uuid::new_v7(), epoch}};
  }
  auto [claimed, identity] = manifest::claim_writer(store, std::move(current));
  return Established{std::move(claimed), identity};
}

using Entries = ReplayPart;

// The accepted snapshot's entries are appended to `entries`; returns its covered LSN (0
// without one).
uint64_t restore_snapshot(const StoreHandle& store, const catalog::Manifest& manifest,
                          Entries& entries) {
  MemtableSnapshot snapshot;
  try {
    const std::string bytes = get_object_bytes(*store.store, store.paths.memtable_snapshot_path());
    snapshot = decode_memtable_snapshot(bytes);
  } catch (const Error&) {
    return 0;  // missing, unreadable or refused: replay the whole WAL instead
  }
  if (!snapshot_fits(snapshot, manifest)) return 0;
  entries.reserve(entries.size() + snapshot.entries.size());
  SharedBytesArena arena;
  SharedBytesPool pool(&arena);
  for (MemtableSnapshotEntry& e : snapshot.entries) {
    entries.emplace_back(std::move(e.key), MemtableEntry{take_record(e.value, pool), e.lsn});
  }
  return snapshot.covered_lsn;
}

// The entries of one segment above `covered_lsn`, checked against its descriptor and sorted.
struct DecodedSegment {
  Entries entries;
  bool dropped = false;  // the segment wrote some key more than once
};

DecodedSegment decode_segment_entries(const StoreHandle& store,
                                      const catalog::WalSegmentDescriptor& d,
                                      uint64_t covered_lsn) {
  const WalSegment segment = wal::read_segment(store, d.seq);
  if (segment.last_lsn() != d.last_lsn) {
    throw StorageError::corrupted(
        d.path, fmt::format("wal segment {} declared last_lsn={} in manifest but body carries "
                            "last_lsn={}",
                            d.seq, d.last_lsn, segment.last_lsn()));
  }
  DecodedSegment decoded;
  Entries& entries = decoded.entries;
  entries.reserve(segment.records.size());
  // The records that survive in the memtable, packed without a heap header each.
  SharedBytesArena arena;
  SharedBytesPool pool(&arena);
  for (const WalRecord& record : segment.records) {
    if (record.lsn <= covered_lsn) continue;
    WalEntryView entry;
    try {
      entry = WalEntryView::decode(record.payload);
    } catch (const core::BinaryDecodeError& e) {
      throw StorageError::invariant(fmt::format("decode WalEntry: {}", e.what()));
    }
    if (entry.lsn != record.lsn) {
      throw StorageError::corrupted(
          d.path, fmt::format("wal segment {}: WalEntry.lsn={} differs from WalRecord.lsn={}",
                              d.seq, entry.lsn, record.lsn));
    }
    entries.emplace_back(
        entry.key, MemtableEntry{entry.record ? pool.get(*entry.record) : nullptr, entry.lsn});
  }
  decoded.dropped = sort_part(entries) > 0;  // here, on the fetching thread
  return decoded;
}

// The threads that build the memtable. Each grows the C heap for its leaves: past a few, they
// mostly wait for one another in the kernel (heap growth and page faults take the address
// space's lock), burning system time for little gain, so the build takes at most three.
size_t build_threads() { return std::clamp<size_t>(core::usable_cores(), 1, 3); }

// Fetches, decodes and sorts segments on threads of its own, at most kReplayFetchesInFlight
// at a time, and hands them out in the order given. Leaving early (an error) cancels the
// tasks not yet started and waits for the running ones, so no request outlives the replay.
// Threads of its own rather than the process-wide pool: a process forked from one that used
// the pool cannot use it.
class SegmentFetcher {
 public:
  static constexpr size_t kReplayFetchesInFlight = 16;

  SegmentFetcher(const StoreHandle& store, std::vector<catalog::WalSegmentDescriptor> segments,
                 uint64_t covered_lsn)
      : store_(store), segments_(std::move(segments)), covered_lsn_(covered_lsn) {
    pending_.reserve(segments_.size());
    while (submitted_ < segments_.size() && submitted_ < kReplayFetchesInFlight) submit();
  }
  SegmentFetcher(const SegmentFetcher&) = delete;
  SegmentFetcher& operator=(const SegmentFetcher&) = delete;
  ~SegmentFetcher() {
    cancelled_.store(true);
    for (size_t i = taken_; i < submitted_; ++i) pending_[i].wait();
  }

  size_t size() const { return segments_.size(); }

  // The next segment's sorted entries; rethrows its fetch or decode error.
  DecodedSegment next() {
    std::future<DecodedSegment> task = std::move(pending_[taken_++]);
    if (submitted_ < segments_.size()) submit();
    return task.get();
  }

 private:
  void submit() {
    const size_t i = submitted_;
    pending_.push_back(std::async(std::launch::async, [this, i]() -> DecodedSegment {
      if (cancelled_.load()) return {};
      return decode_segment_entries(store_, segments_[i], covered_lsn_);
    }));
    ++submitted_;
  }

  const StoreHandle& store_;
  const std::vector<catalog::WalSegmentDescriptor> segments_;
  const uint64_t covered_lsn_;
  std::vector<std::future<DecodedSegment>> pending_;
  size_t submitted_ = 0;
  size_t taken_ = 0;
  std::atomic<bool> cancelled_{false};
};

// Appends the sorted entries of the manifest's segments above `covered_lsn` to `parts`, one
// part per segment in segment order; returns the highest LSN among them. `dropped` is set when
// a segment wrote some key more than once.
uint64_t replay_wal(const StoreHandle& store, const catalog::Manifest& manifest,
                    uint64_t covered_lsn, std::vector<Entries>& parts, bool& dropped) {
  std::vector<catalog::WalSegmentDescriptor> segments;
  for (const catalog::WalSegmentDescriptor& d : manifest.wal_segments) {
    if (d.last_lsn > covered_lsn) segments.push_back(d);
  }
  std::stable_sort(segments.begin(), segments.end(),
                   [](const auto& a, const auto& b) { return a.seq < b.seq; });
  uint64_t highest = 0;
  SegmentFetcher fetcher(store, std::move(segments), covered_lsn);
  parts.reserve(parts.size() + fetcher.size());
  for (size_t i = 0; i < fetcher.size(); ++i) {
    DecodedSegment segment = fetcher.next();
    for (const auto& [key, entry] : segment.entries) highest = std::max(highest, entry.lsn);
    dropped = dropped || segment.dropped;
    parts.push_back(std::move(segment.entries));
  }
  return highest;
}

}  // namespace

bool namespace_is_new(const StoreHandle& store) {
  const std::vector<ObjectMeta> pointers = store_call([&] {
    return store.store->list(store.paths.join({"manifest", "pointer"}));
  });
  for (const ObjectMeta& m : pointers) {
    const std::vector<std::string_view> parts = m.location.parts();
    if (!parts.empty() && manifest::pointer_version_of(parts.back())) return false;
  }
  for (const ObjectPath& key :
       {store.paths.manifest_pointer_path(0), store.paths.join({"manifest", "current.json"})}) {
    try {
      store_call([&] { store.store->head(key); });
      return false;
    } catch (const StorageError& e) {
      if (!is_not_found(e)) throw;
    }
  }
  return true;
}

bool snapshot_fits(const MemtableSnapshot& snapshot, const catalog::Manifest& manifest) {
  if (!snapshot.wal_binding || manifest.wal_segments != *snapshot.wal_binding) return false;
  if (snapshot.version != kMemtableSnapshotVersion) return false;
  uint64_t largest = 0;
  for (const catalog::WalSegmentDescriptor& s : manifest.wal_segments) {
    largest = std::max(largest, s.last_lsn);
  }
  if (snapshot.covered_lsn != largest) return false;
  // Everything at or below the tables' highest LSN is flushed: a snapshot holding such an
  // entry was written before the flush and would replay old versions over the tables.
  uint64_t flushed = 0;
  for (const catalog::SstDescriptor& sst : manifest.ssts) flushed = std::max(flushed, sst.max_lsn);
  for (const MemtableSnapshotEntry& e : snapshot.entries) {
    if (e.lsn > snapshot.covered_lsn || e.lsn <= flushed) return false;
  }
  return !(manifest.wal_segments.empty() && !snapshot.entries.empty());
}

Recovered recover(const StoreHandle& store) {
  Established established = claim_or_bootstrap(store);
  const catalog::Manifest& manifest = established.manifest.manifest;

  std::vector<Entries> replayed(1);
  const uint64_t covered_lsn = restore_snapshot(store, manifest, replayed.front());
  MemtableBuildOptions build{.threads = build_threads()};
  build.dropped_in_parts = sort_part(replayed.front()) > 0;
  uint64_t highest = std::max(
      covered_lsn, replay_wal(store, manifest, covered_lsn, replayed, build.dropped_in_parts));
  MemtableMap memtable = build_memtable(std::move(replayed), build);
  for (const catalog::SstDescriptor& sst : manifest.ssts) highest = std::max(highest, sst.max_lsn);

  const std::vector<WalListEntry> listed = wal::list_segments(store);
  return Recovered{store,
                   std::move(established.manifest),
                   established.identity,
                   std::move(memtable),
                   saturating_next(highest),
                   listed.empty() ? 1 : saturating_next(listed.back().seq),
                   snapshot_interval_from_env()};
}

}  // namespace zelkra::storage::recovery
