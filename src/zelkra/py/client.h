// Client: one opened namespace, as the Python class Client holds it. Nothing here sees Python;
// the bindings (client_type.cc) convert arguments, release the interpreter lock around the
// calls that do storage work and build the Python results.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "zelkra/storage/store_handle.h"

namespace zelkra::storage {
class WriterSession;
}

namespace zelkra::py {

class Client {
 public:
  static constexpr uint64_t kDefaultCacheBytes = 64ull << 20;

  // Opens the store the URI names (throws StoreUriError), then the namespace's writer session.
  // Blocking storage work: call without the interpreter lock.
  static Client open(std::string_view uri, uint64_t cache_bytes);

  // root/namespace as an object path; the namespace alone when the root is empty.
  std::string namespace_prefix() const;
  // The store's own display text.
  std::string store_repr() const;
  // hits, misses, inserts of the client's own cache set and the bytes its SST cache holds.
  std::array<uint64_t, 4> cache_stats() const;

  const storage::StoreHandle& store() const { return store_; }
  uint64_t cache_bytes() const { return cache_bytes_; }

 private:
  Client(storage::StoreHandle store, uint64_t cache_bytes);

  storage::StoreHandle store_;
  // Sizes the client's own SST cache once the cache set exists; until then no read goes through
  // a cache of this client and cache_stats reports zeros.
  uint64_t cache_bytes_;
  // The writer session behind the writer mutex; every storage method takes the mutex first.
  // Filled by open() once the writer session exists (see the marked step there).
  std::shared_ptr<storage::WriterSession> session_;
};

}  // namespace zelkra::py
