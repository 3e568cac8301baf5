#include "zelkra/storage/search/lsm/segment_access.h"

#include <arrow/buffer.h>

#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/runtime/thread_pool.h"
#include "zelkra/storage/cache/pinned_object_range_source.h"
#include "zelkra/storage/object_store/object_store.h"
#include "zelkra/storage/object_store/object_store_error.h"
#include "zelkra/storage/record/query_limits.h"
#include "zelkra/storage/search/lsm/state_object.h"

namespace zelkra::storage::search {

using core::StorageError;

namespace {

bool store_error_means_absent(const ObjectStoreError& e) {
  return e.kind() == ObjectStoreError::Kind::NotFound ||
         e.kind() == ObjectStoreError::Kind::Precondition;
}

// The state objects that last passed check_state_object, each with the manifest entry it
// matched. The check is a function of the entry and the object's bytes alone, so an equal entry
// over equal bytes passes again without decoding the object; the bytes are compared whole, so a
// changed object is decoded (and refused if damaged) as on the first read. Failures are not
// kept: a damaged object is decoded every time it is read.
class PassedStateChecks {
 public:
  bool passes(const catalog::SearchLsmState& entry, std::string_view object) {
    {
      const std::lock_guard lock(mutex_);
      for (const Passed& p : passed_) {
        if (p.object == object && p.entry == entry) return true;
      }
    }
    if (check_state_object(entry, object)) return false;
    const std::lock_guard lock(mutex_);
    if (passed_.size() == kKept) passed_.pop_front();
    passed_.push_back({entry, std::string(object)});
    return true;
  }

 private:
  struct Passed {
    catalog::SearchLsmState entry;
    std::string object;
  };
  // A few indexes searched in turn stay kept; each object is at most 1 MiB.
  static constexpr size_t kKept = 8;
  std::mutex mutex_;
  std::deque<Passed> passed_;
};

PassedStateChecks& passed_state_checks() {
  static auto* checks = new PassedStateChecks();
  return *checks;
}

}  // namespace

bool means_absent(const StorageError& e) {
  if (e.kind() == StorageError::Kind::Corrupted || e.kind() == StorageError::Kind::Invariant) {
    return true;
  }
  if (e.kind() != StorageError::Kind::ObjectStore) return false;
  const auto* cause = e.cause_as<ObjectStoreError>();
  return cause && store_error_means_absent(*cause);
}

std::shared_ptr<PinnedObjectRangeSource> fetch_search_object(
    const SearchObjectContext& context, const catalog::SstDescriptor& descriptor) {
  check_query_limits(context.limits);
  const ObjectPath key = context.paths.join({descriptor.path});
  ObjectMeta meta;
  try {
    meta = context.store->head(key);
  } catch (const ObjectStoreError& e) {
    if (store_error_means_absent(e)) return nullptr;
    throw StorageError::object_store(e);
  }
  if (meta.location.text() != key.text() || meta.size != descriptor.size_bytes) return nullptr;
  try {
    return context.range_cache ? PinnedObjectRangeSource::open_with_cache(
                                     context.store, std::move(meta), context.range_cache)
                               : PinnedObjectRangeSource::open(context.store, std::move(meta));
  } catch (const StorageError& e) {
    if (means_absent(e)) return nullptr;
    throw;
  }
}

namespace search_lsm_read {

bool load_state(const SearchObjectContext& context, const catalog::Manifest& manifest,
                const catalog::SearchLsmState& entry, const core::Uuid& state_sst_id) {
  return load_state(manifest, entry, state_sst_id, [&](const catalog::SstDescriptor& d) -> Bytes {
    const auto source = fetch_search_object(context, d);
    if (!source) throw StorageError::invariant("search state object " + d.path + " is missing");
    return source->read_range(0, source->size());
  });
}

bool load_state(const catalog::Manifest& manifest, const catalog::SearchLsmState& entry,
                const core::Uuid& state_sst_id, const FetchWholeObject& fetch) {
  const catalog::SstDescriptor* found = nullptr;
  for (const catalog::SstDescriptor& d : manifest.ssts) {
    if (d.id != state_sst_id) continue;
    if (found) return false;  // two descriptors claim the identifier
    found = &d;
  }
  if (!found) return false;
  const auto family = static_cast<catalog::SstKind>(static_cast<uint8_t>(entry.kind) + 3);
  if (found->kind != family || found->scope != entry.index_name) return false;
  Bytes bytes;
  try {
    bytes = fetch(*found);
  } catch (const StorageError& e) {
    if (means_absent(e)) return false;
    throw;
  }
  if (!bytes || static_cast<uint64_t>(bytes->size()) != found->size_bytes) return false;
  const std::string_view object(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  return passed_state_checks().passes(entry, object);
}

void read_version_pages_ordered(
    std::span<const VersionLookup> lookups,
    const std::function<void(size_t, std::vector<std::optional<SearchVersionRecord>>)>& consume) {
  using Slots = std::vector<std::optional<SearchVersionRecord>>;
  const QueryLimits* installed = installed_query_limits();
  // Lookups whose pages the tables' page caches hold need no read: they run here, in order,
  // until the first that would read, which with all after it goes to the I/O pool. A hop to
  // the pool and back costs more than such a lookup.
  size_t next = 0;
  while (next < lookups.size()) {
    if (installed) installed->check_cancel_and_deadline();
    std::optional<Slots> kept =
        search_delta::read_kept_version_pages(*lookups[next].table, lookups[next].ids);
    if (!kept) break;
    consume(next, std::move(*kept));
    ++next;
  }
  if (next == lookups.size()) return;
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  // The caller's deadline and cancellation go with every lookup onto the pool threads.
  const std::optional<QueryLimits> limits =
      installed ? std::optional<QueryLimits>(*installed) : std::nullopt;
  std::deque<core::TaskFuture<Slots>> in_flight;
  const auto start_more = [&] {
    while (next < lookups.size() && in_flight.size() < kVersionLookupsInFlight) {
      const VersionLookup lookup = lookups[next++];
      in_flight.push_back(core::io_pool().submit([lookup, abandoned, limits]() -> Slots {
        if (abandoned->load(std::memory_order_acquire)) return {};
        std::optional<QueryLimitsScope> scope;
        if (limits) {
          scope.emplace(*limits);
          limits->check_cancel_and_deadline();
        }
        return search_delta::read_version_pages(*lookup.table, lookup.ids);
      }));
    }
  };
  size_t taken = next;
  try {
    start_more();
    while (!in_flight.empty()) {
      Slots slots = in_flight.front().get();
      in_flight.pop_front();
      consume(taken++, std::move(slots));
      start_more();
    }
  } catch (...) {
    abandoned->store(true, std::memory_order_release);
    // Running lookups use the caller's tables: wait for them before returning.
    for (auto& f : in_flight) {
      try {
        f.wait();
      } catch (...) {
      }
    }
    throw;
  }
}

}  // namespace search_lsm_read
}  // namespace zelkra::storage::search
