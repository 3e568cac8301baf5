#include "zelkra/py/client.h"

#include "zelkra/storage/store_uri.h"

namespace zelkra::py {

Client::Client(storage::StoreHandle store, uint64_t cache_bytes)
    : store_(std::move(store)), cache_bytes_(cache_bytes) {}

Client Client::open(std::string_view uri, uint64_t cache_bytes) {
  storage::StoreHandle store = storage::open_store_uri(uri);
  Client client(std::move(store), cache_bytes);
  // Writer session: open it here, after the store and before the client's own cache set:
  // WriterSession::open with the store and copies of the root and namespace runs recovery
  // (claims the writer or bootstraps the namespace); its StorageError propagates.
  return client;
}

std::string Client::namespace_prefix() const { return store_.paths.join().text(); }

std::string Client::store_repr() const { return store_.store->display(); }

std::array<uint64_t, 4> Client::cache_stats() const { return {0, 0, 0, 0}; }

}  // namespace zelkra::py
