/*
 * Answers lookups from memory first and then from the optional disk tier, copying disk hits back
 * into memory. A miss in get_or_fetch is led by one caller per key: it registers a Flight in
 * flights_, reads the disk or runs the fetch with neither flight lock held, erases the flight and
 * then publishes the outcome, which waiters return or rethrow. get() and insert() take no part in
 * flights, so concurrent get() calls may each read the disk.
 */
#include "zelkra/storage/cache/hybrid_cache.h"

#include <arrow/buffer.h>

#include "zelkra/storage/cache/hybrid_cache_error.h"

namespace zelkra::storage {

// Held through shared_ptr by the leader and its waiters, so it outlives its erasure from flights_.
// entry and error are written once, under mutex, before done turns true; a waiter reads them only
// after seeing done.
struct HybridCache::Flight {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  Entry entry{nullptr, EntrySource::Fetched};
  std::exception_ptr error;  // a HybridCacheError
};

HybridCache::HybridCache(Options options)
    : name_(std::move(options.name)),
      memory_(std::move(options.memory)),
      disk_(std::move(options.disk)) {}

HybridCache::~HybridCache() = default;

std::optional<Bytes> HybridCache::disk_lookup(const std::string& key) {
  if (!disk_) return std::nullopt;
  std::optional<std::string> stored;
  try {
    stored = disk_->lookup(key);
  } catch (const core::IoError& e) {
    throw HybridCacheError::io(e);
  }
  if (!stored) return std::nullopt;
  return Bytes(arrow::Buffer::FromString(std::move(*stored)));
}

// Only an exception from fetch itself is wrapped as External. One thrown by memory_.insert leaves
// unchanged, even though the value was already fetched.
HybridCache::Entry HybridCache::lead(const std::string& key, const Fetch& fetch) {
  if (std::optional<Bytes> from_disk = disk_lookup(key)) {
    memory_.insert(key, *from_disk);
    return {std::move(*from_disk), EntrySource::Disk};
  }
  Bytes fetched;
  try {
    fetched = fetch();
  } catch (...) {
    throw HybridCacheError::external(std::current_exception());
  }
  memory_.insert(key, fetched);
  if (disk_) {
    // The result is ignored: if the disk tier drops the entry, the caller still gets its bytes.
    disk_->enqueue(key, std::string_view(reinterpret_cast<const char*>(fetched->data()),
                                         static_cast<size_t>(fetched->size())));
  }
  return {std::move(fetched), EntrySource::Fetched};
}

HybridCache::Entry HybridCache::get_or_fetch(const std::string& key, const Fetch& fetch) {
  if (std::optional<Bytes> hit = memory_.get(key)) return {std::move(*hit), EntrySource::Memory};

  std::shared_ptr<Flight> flight;
  bool leader = false;
  {
    std::lock_guard lock(flights_mutex_);
    auto it = flights_.find(key);
    if (it != flights_.end()) {
      flight = it->second;
    } else {
      // A leader inserts into memory before it retires its flight, so a second look under
      // this lock cannot miss an entry that a just-finished flight produced.
      if (std::optional<Bytes> hit = memory_.get(key))
        return {std::move(*hit), EntrySource::Memory};
      flight = std::make_shared<Flight>();
      flights_.emplace(key, flight);
      leader = true;
    }
  }

  if (!leader) {
    std::unique_lock lock(flight->mutex);
    flight->done_cv.wait(lock, [&] { return flight->done; });
    if (flight->error) std::rethrow_exception(flight->error);
    // A waiter also receives the leader's source, Disk or Fetched, though it did neither itself.
    return flight->entry;
  }

  Entry entry{nullptr, EntrySource::Fetched};
  std::exception_ptr error;
  try {
    entry = lead(key, fetch);
  } catch (...) {
    // Whatever failed, the flight must end, or every later caller of the key waits forever.
    error = std::current_exception();
  }
  {
    // Retired before the outcome is published: callers arriving from now on hit memory or lead
    // anew, while waiters already hold the shared_ptr.
    std::lock_guard lock(flights_mutex_);
    flights_.erase(key);
  }
  {
    std::lock_guard lock(flight->mutex);
    flight->entry = entry;
    flight->error = error;
    flight->done = true;
  }
  flight->done_cv.notify_all();
  if (error) std::rethrow_exception(error);
  return entry;
}

std::optional<Bytes> HybridCache::get(const std::string& key) {
  if (std::optional<Bytes> hit = memory_.get(key)) return hit;
  std::optional<Bytes> from_disk = disk_lookup(key);
  if (from_disk) memory_.insert(key, *from_disk);
  return from_disk;
}

void HybridCache::insert(const std::string& key, const Bytes& value) {
  memory_.insert(key, value);
  if (disk_) {
    disk_->enqueue(key, std::string_view(reinterpret_cast<const char*>(value->data()),
                                         static_cast<size_t>(value->size())));
  }
}

void HybridCache::remove(const std::string& key) {
  memory_.remove(key);
  if (disk_) disk_->remove(key);
}

bool HybridCache::contains(const std::string& key) const {
  return memory_.contains(key) || (disk_ && disk_->contains(key));
}

}  // namespace zelkra::storage
