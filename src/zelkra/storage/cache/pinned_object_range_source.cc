#include "zelkra/storage/cache/pinned_object_range_source.h"

#include <arrow/buffer.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <unordered_map>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/core/runtime/thread_pool.h"
#include "zelkra/core/text/utf8_text.h"
#include "zelkra/storage/cache/hybrid_cache_error.h"
#include "zelkra/storage/cache/range_cache_error.h"
#include "zelkra/storage/memory/resident_buffers.h"
#include "zelkra/storage/object_store/store_registry.h"

namespace zelkra::storage {
namespace {

using core::StorageError;

// Durable scopes declared for stores, by instance number (never reused for another store).
struct DurableScopes {
  std::mutex mutex;
  std::unordered_map<uint64_t, std::string> by_instance;
};

DurableScopes& durable_scopes() {
  static auto* scopes = new DurableScopes();
  return *scopes;
}

// Random per process, so that scopes of process-local stores never recur in a later process.
const std::string& process_nonce() {
  static const std::string nonce = [] {
    std::random_device rd;
    return fmt::format("{:08x}{:08x}{:08x}{:08x}", rd(), rd(), rd(), rd());
  }();
  return nonce;
}

class PermitGuard {
 public:
  explicit PermitGuard(std::counting_semaphore<kMaxStoreRequestsPerSource>& s) : s_(s) {
    s_.acquire();
  }
  ~PermitGuard() { s_.release(); }
  PermitGuard(const PermitGuard&) = delete;
  PermitGuard& operator=(const PermitGuard&) = delete;

 private:
  std::counting_semaphore<kMaxStoreRequestsPerSource>& s_;
};

Bytes to_bytes(std::string&& s) { return arrow::Buffer::FromString(std::move(s)); }

// ZELKRA_LOCAL_READ_INTO=0: a store that reads ranges into the caller's memory is asked for
// strings instead, which it zero-fills before reading and the buffer then wraps.
bool read_into_enabled() {
  static const bool enabled = [] {
    const char* value = std::getenv("ZELKRA_LOCAL_READ_INTO");
    return value == nullptr || std::string_view(value) != "0";
  }();
  return enabled;
}

// ZELKRA_LOCAL_MAPPED_READS=0: no range is read from a mapping.
bool mapped_reads_enabled() {
  static const bool enabled = [] {
    const char* value = std::getenv("ZELKRA_LOCAL_MAPPED_READS");
    return value == nullptr || std::string_view(value) != "0";
  }();
  return enabled;
}

// ZELKRA_LOCAL_MAPPED_READ_BYTES: the least range read from a mapping (default 16 KiB). A
// smaller range costs a fault of a whole file page where a read copies a few bytes.
uint64_t mapped_read_min_bytes() {
  static const uint64_t bytes = [] {
    const char* value = std::getenv("ZELKRA_LOCAL_MAPPED_READ_BYTES");
    if (value == nullptr || *value == '\0') return uint64_t{16384};
    char* rest = nullptr;
    const unsigned long long parsed = std::strtoull(value, &rest, 10);
    return *rest == '\0' ? static_cast<uint64_t>(parsed) : uint64_t{16384};
  }();
  return bytes;
}

// A buffer over a range of a mapping, holding the mapping. The caches weigh it by its size as
// they weigh a heap copy: the same weights keep their eviction the same on either road, and the
// file pages a buffer reaches stay resident for as long as the cache keeps it.
class MappedBuffer : public arrow::Buffer {
 public:
  MappedBuffer(std::shared_ptr<const void> owner, const char* data, int64_t size)
      : arrow::Buffer(reinterpret_cast<const uint8_t*>(data), size), owner_(std::move(owner)) {}

 private:
  std::shared_ptr<const void> owner_;
};

}  // namespace

void set_store_cache_scope(const std::shared_ptr<ObjectStore>& store, std::string scope) {
  const uint64_t instance = store_instance_id(store);
  DurableScopes& scopes = durable_scopes();
  std::lock_guard lock(scopes.mutex);
  scopes.by_instance[instance] = std::move(scope);
}

std::string store_cache_scope(const std::shared_ptr<ObjectStore>& store) {
  if (auto scope = store->cache_scope()) return std::move(*scope);
  const uint64_t instance = store_instance_id(store);
  {
    DurableScopes& scopes = durable_scopes();
    std::lock_guard lock(scopes.mutex);
    auto it = scopes.by_instance.find(instance);
    if (it != scopes.by_instance.end()) return it->second;
  }
  return fmt::format("st{:x}.{}", instance, process_nonce());
}

PinnedObjectRangeSource::PinnedObjectRangeSource(std::shared_ptr<ObjectStore> store,
                                                 ObjectMeta meta, ObjectIdentity identity,
                                                 std::shared_ptr<ImmutableRangeCache> cache,
                                                 std::shared_ptr<Shared> shared)
    : store_(std::move(store)),
      batched_(dynamic_cast<BatchedRangeReads*>(store_.get())),
      meta_(std::move(meta)),
      identity_(std::move(identity)),
      cache_(std::move(cache)),
      shared_(std::move(shared)) {}

std::shared_ptr<PinnedObjectRangeSource> PinnedObjectRangeSource::create(
    std::shared_ptr<ObjectStore> store, ObjectMeta meta, ObjectIdentity identity,
    std::shared_ptr<ImmutableRangeCache> cache) {
  if (meta.location.empty())
    throw StorageError::precondition("pinned object range source requires a non-empty location");
  try {
    (void)identity.cache_text();
  } catch (const RangeCacheError& e) {
    throw StorageError::precondition(
        fmt::format("invalid generation pin for {}: {}", meta.location.text(), e.what()));
  }
  return std::shared_ptr<PinnedObjectRangeSource>(
      new PinnedObjectRangeSource(std::move(store), std::move(meta), std::move(identity),
                                  std::move(cache), std::make_shared<Shared>()));
}

std::shared_ptr<PinnedObjectRangeSource> PinnedObjectRangeSource::open_with_cache(
    std::shared_ptr<ObjectStore> store, ObjectMeta meta,
    std::shared_ptr<ImmutableRangeCache> cache) {
  if (local_store_registry::contains(store) && !local_etag_pin_enabled()) {
    return create(std::move(store), std::move(meta), ObjectIdentity::immutable_path(),
                  std::move(cache));
  }
  try {
    ObjectIdentity identity = ObjectIdentity::from_meta(meta);
    return create(std::move(store), std::move(meta), std::move(identity), std::move(cache));
  } catch (const RangeCacheError&) {
    // Neither version nor ETag: nothing to pin, so read every range directly, unconditionally.
    return create(std::move(store), std::move(meta), ObjectIdentity::immutable_path(), nullptr);
  }
}

std::shared_ptr<PinnedObjectRangeSource> PinnedObjectRangeSource::open(
    std::shared_ptr<ObjectStore> store, ObjectMeta meta) {
  const bool pinnable = (local_store_registry::contains(store) && !local_etag_pin_enabled()) ||
                        (meta.version && !meta.version->empty()) ||
                        (meta.etag && !meta.etag->empty());
  std::shared_ptr<ImmutableRangeCache> cache;
  if (pinnable) cache = ImmutableRangeCache::global(meta.location.text());
  return open_with_cache(std::move(store), std::move(meta), std::move(cache));
}

std::shared_ptr<PinnedObjectRangeSource> PinnedObjectRangeSource::clone() const {
  return std::shared_ptr<PinnedObjectRangeSource>(
      new PinnedObjectRangeSource(store_, meta_, identity_, cache_, shared_));
}

void PinnedObjectRangeSource::check_range(uint64_t start, uint64_t end) const {
  if (start <= end && end <= meta_.size) return;
  throw StorageError::corrupted(
      location(), fmt::format("requested range {}..{} is outside pinned object size {}", start, end,
                              meta_.size));
}

const std::string& PinnedObjectRangeSource::generation_pin() const {
  // Fixed for the life of the source (and its clones), so computed once.
  std::call_once(shared_->pin_once,
                 [&] { shared_->pin = identity_.cache_text() + "@" + store_cache_scope(store_); });
  return shared_->pin;
}

std::string PinnedObjectRangeSource::entry_key(uint64_t start, uint64_t end) const {
  // The hashed location and pin, computed at the first entry key: a source read only past the
  // range cache never needs them.
  std::call_once(shared_->key_prefix_once, [&] {
    shared_->key_prefix.emplace(cache_->key_prefix(location(), generation_pin()));
  });
  return shared_->key_prefix->entry_key(start, end);
}

// One conditional ranged GET whose response and body length are verified; failures are thrown
// as they are (ObjectStoreError, RangeCacheError::ResponseValidation).
Bytes PinnedObjectRangeSource::fetch_page(uint64_t start, uint64_t end) {
  PermitGuard permit(shared_->permits);
  shared_->counters.store_requests.fetch_add(1, std::memory_order_relaxed);
  const ByteRange range{start, end};
  if (reads_into({&range, 1})) {
    Bytes bytes;
    GetResult answer = read_into({&range, 1}, {&bytes, 1});
    validate_range_response(answer, location(), identity_, meta_.size, start, end);
    shared_->counters.store_bytes.fetch_add(end - start, std::memory_order_relaxed);
    return bytes;
  }
  GetResult response = store_->get(meta_.location, identity_.get_options(start, end));
  validate_range_response(response, location(), identity_, meta_.size, start, end);
  if (response.bytes.size() != end - start) {
    throw RangeCacheError::response_validation(
        fmt::format("authoritative range {}..{} for {} returned {} bytes, expected {}", start, end,
                    location(), response.bytes.size(), end - start));
  }
  shared_->counters.store_bytes.fetch_add(end - start, std::memory_order_relaxed);
  return to_bytes(std::move(response.bytes));
}

Bytes PinnedObjectRangeSource::fetch_authoritative(uint64_t start, uint64_t end) {
  PermitGuard permit(shared_->permits);
  shared_->counters.store_requests.fetch_add(1, std::memory_order_relaxed);
  const ByteRange range{start, end};
  if (reads_into({&range, 1})) {
    Bytes bytes;
    GetResult answer;
    try {
      answer = read_into({&range, 1}, {&bytes, 1});
    } catch (const ObjectStoreError& e) {
      throw StorageError::object_store(e);
    }
    try {
      validate_range_response(answer, location(), identity_, meta_.size, start, end);
    } catch (const RangeCacheError& e) {
      throw e.into_storage_error(location());
    }
    shared_->counters.store_bytes.fetch_add(end - start, std::memory_order_relaxed);
    return bytes;
  }
  GetResult response;
  try {
    response = store_->get(meta_.location, identity_.get_options(start, end));
  } catch (const ObjectStoreError& e) {
    throw StorageError::object_store(e);
  }
  try {
    validate_range_response(response, location(), identity_, meta_.size, start, end);
  } catch (const RangeCacheError& e) {
    throw e.into_storage_error(location());
  }
  if (response.bytes.size() != end - start) {
    throw StorageError::corrupted(
        location(), fmt::format("range {}..{} returned {} bytes, expected {}", start, end,
                                response.bytes.size(), end - start));
  }
  shared_->counters.store_bytes.fetch_add(end - start, std::memory_order_relaxed);
  return to_bytes(std::move(response.bytes));
}

std::vector<Bytes> PinnedObjectRangeSource::fetch_authoritative_batch(
    std::span<const ByteRange> ranges) {
  PermitGuard permit(shared_->permits);
  shared_->counters.store_requests.fetch_add(ranges.size(), std::memory_order_relaxed);
  if (reads_into(ranges)) return fetch_authoritative_batch_into(ranges);
  RangesResult response;
  try {
    response = batched_->get_ranges(meta_.location, ranges, identity_.get_options(0, 0));
  } catch (const ObjectStoreError& e) {
    throw StorageError::object_store(e);
  }
  // Each range's answer is checked as a GET of that range alone would be.
  GetResult view{std::move(response.meta), {}, {}};
  std::vector<Bytes> out;
  out.reserve(ranges.size());
  for (size_t i = 0; i < ranges.size(); ++i) {
    const uint64_t start = ranges[i].start, end = ranges[i].end;
    view.range = i < response.ranges.size() ? response.ranges[i] : ByteRange{};
    try {
      validate_range_response(view, location(), identity_, meta_.size, start, end);
    } catch (const RangeCacheError& e) {
      throw e.into_storage_error(location());
    }
    if (i >= response.bytes.size() || response.bytes[i].size() != end - start) {
      throw StorageError::corrupted(
          location(),
          fmt::format("range {}..{} returned {} bytes, expected {}", start, end,
                      i < response.bytes.size() ? response.bytes[i].size() : 0, end - start));
    }
    out.push_back(to_bytes(std::move(response.bytes[i])));
  }
  for (const ByteRange& r : ranges) {
    shared_->counters.store_bytes.fetch_add(r.size(), std::memory_order_relaxed);
  }
  return out;
}

// Only ranges within the pinned object: a buffer is never sized beyond the bytes the object
// holds (others take get, which refuses them as before).
bool PinnedObjectRangeSource::reads_into(std::span<const ByteRange> ranges) const {
  if (batched_ == nullptr || !read_into_enabled()) return false;
  return std::all_of(ranges.begin(), ranges.end(),
                     [&](const ByteRange& r) { return r.start <= r.end && r.end <= meta_.size; });
}

// The answer of get_ranges_into for `ranges`, read into uninitialised buffers (`out[i]` for
// range i; resident_buffer: a pool slot already faulted in when one is free), as the GetResult
// of the first range without its bytes. The ranges the store resolved otherwise are left
// unread: the caller's validation refuses them by their range.
GetResult PinnedObjectRangeSource::read_into(std::span<const ByteRange> ranges,
                                             std::span<Bytes> out, RangesReadInto* all) {
  std::vector<char*> into(ranges.size());
  for (size_t i = 0; i < ranges.size(); ++i) {
    out[i] = resident_buffer(ranges[i].size());
    into[i] = reinterpret_cast<char*>(out[i]->mutable_data());
  }
  core::profile::record("PinnedObjectRangeSource.read_into", ranges.size());
  RangesReadInto answer =
      batched_->get_ranges_into(meta_.location, ranges, into, identity_.get_options(0, 0));
  GetResult first{{}, answer.ranges.empty() ? ByteRange{} : answer.ranges[0], {}};
  if (all != nullptr) {
    first.meta = answer.meta;
    *all = std::move(answer);
  } else {
    first.meta = std::move(answer.meta);
  }
  return first;
}

std::vector<Bytes> PinnedObjectRangeSource::fetch_authoritative_batch_into(
    std::span<const ByteRange> ranges) {
  std::vector<Bytes> out(ranges.size());
  RangesReadInto answer;
  try {
    (void)read_into(ranges, out, &answer);
  } catch (const ObjectStoreError& e) {
    throw StorageError::object_store(e);
  }
  // Each range's answer is checked as a GET of that range alone would be.
  GetResult view{std::move(answer.meta), {}, {}};
  for (size_t i = 0; i < ranges.size(); ++i) {
    view.range = i < answer.ranges.size() ? answer.ranges[i] : ByteRange{};
    try {
      validate_range_response(view, location(), identity_, meta_.size, ranges[i].start,
                              ranges[i].end);
    } catch (const RangeCacheError& e) {
      throw e.into_storage_error(location());
    }
  }
  for (const ByteRange& r : ranges) {
    shared_->counters.store_bytes.fetch_add(r.size(), std::memory_order_relaxed);
  }
  return out;
}

// get_or_fetch of one page; throws RangeCacheError.
Bytes PinnedObjectRangeSource::read_page(const RangeCacheKey& key) {
  key.validate();
  ImmutableRangeCache& cache = *cache_;
  RangeCacheStats& stats = cache.stats();
  if (!cache.should_cache(key)) {
    stats.not_admitted.fetch_add(1, std::memory_order_relaxed);
    try {
      Bytes bytes = fetch_page(key.start, key.end);
      stats.store_fetches.fetch_add(1, std::memory_order_relaxed);
      return bytes;
    } catch (...) {
      throw RangeCacheError::fetch(std::current_exception());
    }
  }
  // The key's path and pin are this source's own (read_cached made it).
  const std::string entry_key = this->entry_key(key.start, key.end);
  shared_->note_page_asked(key.start / cache.settings().page_bytes);
  HybridCache::Entry entry;
  try {
    entry = cache.cache().get_or_fetch(entry_key, [&] {
      stats.store_fetches.fetch_add(1, std::memory_order_relaxed);
      return fetch_page(key.start, key.end);
    });
  } catch (const HybridCacheError&) {
    throw RangeCacheError::hybrid_cache(std::current_exception());
  }
  switch (entry.source) {
    case HybridCache::EntrySource::Memory:
      stats.memory_hits.fetch_add(1, std::memory_order_relaxed);
      break;
    case HybridCache::EntrySource::Disk:
      stats.disk_hits.fetch_add(1, std::memory_order_relaxed);
      break;
    case HybridCache::EntrySource::Fetched:
      stats.fetched_pages.fetch_add(1, std::memory_order_relaxed);
      break;
  }
  const uint64_t expected = key.end - key.start;
  const uint64_t actual = static_cast<uint64_t>(entry.bytes->size());
  if (actual != expected) {
    cache.cache().remove(entry_key);
    stats.length_mismatches.fetch_add(1, std::memory_order_relaxed);
    throw RangeCacheError::value_length_mismatch(key.path, key.start, key.end, expected, actual);
  }
  return std::move(entry.bytes);
}

Bytes PinnedObjectRangeSource::read_cached(uint64_t start, uint64_t end) {
  const uint64_t page = cache_->settings().page_bytes;
  const uint64_t aligned = start - start % page;
  const uint64_t count = (end - aligned + page - 1) / page;
  RangeCacheKey base{location(), generation_pin(), 0, 0};
  auto key_of = [&](uint64_t k) {
    RangeCacheKey key = base;
    key.start = aligned + k * page;
    const uint64_t page_end = key.start > UINT64_MAX - page ? UINT64_MAX : key.start + page;
    key.end = std::min(meta_.size, page_end);
    return key;
  };

  if (count == 1) {
    const RangeCacheKey key = key_of(0);
    const Bytes bytes = read_page(key);
    return arrow::SliceBuffer(bytes, static_cast<int64_t>(start - key.start),
                              static_cast<int64_t>(end - start));
  }

  // Several pages: up to 16 pending on the I/O pool, taken strictly in page order.
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  std::deque<core::TaskFuture<Bytes>> pending;
  uint64_t next = 0;
  auto start_more = [&] {
    while (next < count && pending.size() < kMaxPendingPageReads) {
      RangeCacheKey key = key_of(next++);
      pending.push_back(core::io_pool().submit([this, key = std::move(key), abandoned]() -> Bytes {
        if (abandoned->load(std::memory_order_acquire)) return nullptr;
        return read_page(key);
      }));
    }
  };
  std::string assembled;
  assembled.reserve(end - start);
  try {
    start_more();
    for (uint64_t k = 0; k < count; ++k) {
      const Bytes bytes = pending.front().get();
      pending.pop_front();
      start_more();
      const uint64_t page_start = aligned + k * page;
      const uint64_t from = std::max(start, page_start) - page_start;
      const uint64_t to =
          std::min(end, page_start + static_cast<uint64_t>(bytes->size())) - page_start;
      assembled.append(reinterpret_cast<const char*>(bytes->data()) + from, to - from);
    }
  } catch (...) {
    abandoned->store(true, std::memory_order_release);
    // Running page reads use this source. The future whose get() threw holds no state any more.
    for (auto& f : pending) {
      if (f.valid()) f.wait();
    }
    throw;
  }
  return to_bytes(std::move(assembled));
}

std::optional<Bytes> PinnedObjectRangeSource::read_resident(uint64_t start, uint64_t end) {
  if (!cache_ || start >= end || end > meta_.size) return std::nullopt;
  ImmutableRangeCache& cache = *cache_;
  const uint64_t page = cache.settings().page_bytes;
  if (page == 0) return std::nullopt;
  const uint64_t aligned = start - start % page;
  const uint64_t count = (end - aligned + page - 1) / page;
  // A page another source of the same object left in the cache is missed here: the read then
  // goes to the store, which answers the same bytes. So a range with a page this source never
  // asked the cache for is not resident, and no key is hashed for it.
  for (uint64_t k = 0; k < count; ++k) {
    if (!shared_->page_asked(aligned / page + k)) return std::nullopt;
  }
  // Admission looks at a page's length alone, so the probe key carries no path or pin: a miss
  // (every cold read asks here first) then costs no copies of the location and pin texts.
  RangeCacheKey span;
  auto resident_page = [&](uint64_t k) -> std::optional<Bytes> {
    span.start = aligned + k * page;
    span.end =
        std::min(meta_.size, span.start > UINT64_MAX - page ? UINT64_MAX : span.start + page);
    if (!cache.should_cache(span)) return std::nullopt;
    cache.stats().memory_probes.fetch_add(1, std::memory_order_relaxed);
    std::optional<Bytes> bytes = cache.cache().memory().get(entry_key(span.start, span.end));
    // A page of another length is left to read_page, which removes it and reports it.
    if (!bytes || !*bytes || static_cast<uint64_t>((*bytes)->size()) != span.end - span.start) {
      return std::nullopt;
    }
    return bytes;
  };
  auto count_hit = [&] {
    cache.stats().memory_hits.fetch_add(count, std::memory_order_relaxed);
    shared_->counters.read_calls.fetch_add(1, std::memory_order_relaxed);
    shared_->counters.bytes_returned.fetch_add(end - start, std::memory_order_relaxed);
  };
  if (count == 1) {
    std::optional<Bytes> only = resident_page(0);
    if (!only) return std::nullopt;
    count_hit();
    return arrow::SliceBuffer(*only, static_cast<int64_t>(start - aligned),
                              static_cast<int64_t>(end - start));
  }
  std::vector<Bytes> pages;
  pages.reserve(count);
  for (uint64_t k = 0; k < count; ++k) {
    std::optional<Bytes> bytes = resident_page(k);
    if (!bytes) return std::nullopt;
    pages.push_back(std::move(*bytes));
  }
  count_hit();
  std::string joined;
  joined.reserve(end - start);
  for (uint64_t k = 0; k < count; ++k) {
    const uint64_t page_start = aligned + k * page;
    const uint64_t from = std::max(start, page_start) - page_start;
    const uint64_t to =
        std::min(end, page_start + static_cast<uint64_t>(pages[k]->size())) - page_start;
    joined.append(reinterpret_cast<const char*>(pages[k]->data()) + from, to - from);
  }
  return arrow::Buffer::FromString(std::move(joined));
}

std::optional<Bytes> PinnedObjectRangeSource::read_mapped(uint64_t start, uint64_t end) {
  if (batched_ == nullptr || !mapped_reads_enabled() || start >= end || end > meta_.size ||
      end - start < mapped_read_min_bytes() ||
      identity_.kind() != ObjectIdentity::Kind::ImmutablePath) {
    return std::nullopt;
  }
  std::optional<MappedRange> mapped =
      batched_->get_mapped(meta_.location, {start, end}, identity_.get_options(start, end));
  if (!mapped) return std::nullopt;
  // Checked as a GET of the range would be; a refusal is left to that GET, which reports it.
  try {
    const GetResult view{std::move(mapped->meta), ByteRange{start, end}, {}};
    validate_range_response(view, location(), identity_, meta_.size, start, end);
  } catch (const RangeCacheError&) {
    return std::nullopt;
  }
  core::profile::record("PinnedObjectRangeSource.read_mapped", 0);
  shared_->counters.read_calls.fetch_add(1, std::memory_order_relaxed);
  shared_->counters.bytes_returned.fetch_add(end - start, std::memory_order_relaxed);
  return std::make_shared<MappedBuffer>(std::move(mapped->owner), mapped->data,
                                        static_cast<int64_t>(end - start));
}

Bytes PinnedObjectRangeSource::read_range(uint64_t start, uint64_t end) {
  check_range(start, end);
  if (std::optional<Bytes> resident = read_resident(start, end)) return std::move(*resident);
  if (std::optional<Bytes> mapped = read_mapped(start, end)) return std::move(*mapped);
  shared_->counters.read_calls.fetch_add(1, std::memory_order_relaxed);
  if (start == end) return std::make_shared<arrow::Buffer>(nullptr, 0);
  if (cache_) {
    try {
      Bytes bytes = read_cached(start, end);
      shared_->counters.bytes_returned.fetch_add(end - start, std::memory_order_relaxed);
      return bytes;
    } catch (const RangeCacheError& e) {
      if (!e.is_cache_fault()) throw e.into_storage_error(location());
      // the cache is at fault: read directly
    }
  }
  Bytes bytes = fetch_authoritative(start, end);
  shared_->counters.bytes_returned.fetch_add(end - start, std::memory_order_relaxed);
  return bytes;
}

std::vector<Bytes> PinnedObjectRangeSource::read_ranges(std::span<const ByteRange> ranges) {
  if (!cache_) return collect_range_reads(*this, ranges);
  std::vector<Bytes> results(ranges.size());
  std::vector<ByteRange> missing;
  std::vector<size_t> missing_at;
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (std::optional<Bytes> resident = read_resident(ranges[i].start, ranges[i].end)) {
      results[i] = std::move(*resident);
    } else {
      missing.push_back(ranges[i]);
      missing_at.push_back(i);
    }
  }
  if (missing.empty()) return results;
  std::vector<Bytes> fetched = collect_range_reads(*this, missing);
  for (size_t j = 0; j < fetched.size(); ++j) results[missing_at[j]] = std::move(fetched[j]);
  return results;
}

namespace {

// Direct reads of one source, for collect_range_reads.
class DirectReads : public RangeSource {
 public:
  explicit DirectReads(PinnedObjectRangeSource& source) : source_(source) {}
  Bytes read_range(uint64_t start, uint64_t end) override {
    return source_.read_direct(start, end);
  }
  std::vector<Bytes> read_ranges(std::span<const ByteRange> ranges) override {
    return collect_range_reads(*this, ranges);
  }

 private:
  PinnedObjectRangeSource& source_;
};

}  // namespace

Bytes PinnedObjectRangeSource::read_direct(uint64_t start, uint64_t end) {
  check_range(start, end);
  if (std::optional<Bytes> mapped = read_mapped(start, end)) return std::move(*mapped);
  shared_->counters.read_calls.fetch_add(1, std::memory_order_relaxed);
  if (start == end) return std::make_shared<arrow::Buffer>(nullptr, 0);
  Bytes bytes = fetch_authoritative(start, end);
  shared_->counters.bytes_returned.fetch_add(end - start, std::memory_order_relaxed);
  return bytes;
}

std::vector<Bytes> PinnedObjectRangeSource::read_direct_batch(std::span<const ByteRange> ranges) {
  // Bounds and empty ranges as read_direct takes them; the others go in one request.
  std::vector<ByteRange> wanted;
  wanted.reserve(ranges.size());
  for (const ByteRange& r : ranges) {
    check_range(r.start, r.end);
    if (r.start < r.end) wanted.push_back(r);
  }
  shared_->counters.read_calls.fetch_add(ranges.size(), std::memory_order_relaxed);
  std::vector<Bytes> read;
  if (!wanted.empty()) read = fetch_authoritative_batch(wanted);
  std::vector<Bytes> out;
  out.reserve(ranges.size());
  size_t next = 0;
  for (const ByteRange& r : ranges) {
    if (r.start == r.end) {
      out.push_back(std::make_shared<arrow::Buffer>(nullptr, 0));
    } else {
      shared_->counters.bytes_returned.fetch_add(r.size(), std::memory_order_relaxed);
      out.push_back(std::move(read[next++]));
    }
  }
  return out;
}

std::vector<Bytes> PinnedObjectRangeSource::read_exact_ranges(std::span<const ByteRange> ranges) {
  if (ranges.size() == 1) {
    // The common point probe: no bookkeeping of missing ranges.
    std::vector<Bytes> results;
    results.reserve(1);
    std::optional<Bytes> resident = read_resident(ranges[0].start, ranges[0].end);
    results.push_back(resident ? std::move(*resident)
                               : read_direct(ranges[0].start, ranges[0].end));
    return results;
  }
  std::vector<Bytes> results(ranges.size());
  std::vector<ByteRange> missing;
  std::vector<size_t> missing_at;
  for (size_t i = 0; i < ranges.size(); ++i) {
    std::optional<Bytes> resident = read_resident(ranges[i].start, ranges[i].end);
    if (!resident) resident = read_mapped(ranges[i].start, ranges[i].end);
    if (resident) {
      results[i] = std::move(*resident);
    } else {
      missing.push_back(ranges[i]);
      missing_at.push_back(i);
    }
  }
  if (missing.empty()) return results;
  // A single read stays on the calling thread: a hop to the I/O pool costs more than a local
  // read of a few pages.
  std::vector<Bytes> fetched;
  if (missing.size() == 1) {
    fetched.push_back(read_direct(missing[0].start, missing[0].end));
  } else if (batched_ != nullptr) {
    fetched = read_direct_batch(missing);
  } else {
    DirectReads direct(*this);
    fetched = collect_range_reads(direct, missing);
  }
  for (size_t j = 0; j < fetched.size(); ++j) results[missing_at[j]] = std::move(fetched[j]);
  return results;
}

}  // namespace zelkra::storage
