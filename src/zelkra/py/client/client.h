// Client: one opened namespace, as the Python class Client holds it: the store and the writer
// session behind the writer mutex. The bindings (client_type.cc, client_writes.cc,
// client_reads.cc) convert arguments, release the interpreter lock around the calls that do
// storage work and build the Python results.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "zelkra/storage/object_store/store_handle.h"
#include "zelkra/storage/writer/writer_mutex.h"

namespace zelkra::storage {
class CommittedViewCell;
struct CommittedView;
class StorageCaches;
class WriterSession;
}  // namespace zelkra::storage

namespace zelkra::query::optimize {
class PlannerStatsCache;
}  // namespace zelkra::query::optimize

namespace zelkra::query::driver {
class StatementPlanCache;
}  // namespace zelkra::query::driver

namespace zelkra::py {

class PropertyMapReserve;
class ShortReadStatements;

class Client {
 public:
  // The writer mutex and the session it guards; shared so that work still running on the
  // session (an asyncio job) keeps both alive.
  struct LockedSession {
    storage::WriterMutex mutex;
    std::unique_ptr<storage::WriterSession> session;
    // Held for a whole compaction pass: one pass at a time per client.
    std::mutex compaction;
  };

  static constexpr uint64_t kDefaultCacheBytes = 64ull << 20;

  // Opens the store the URI names (throws StoreUriError), then the namespace's writer session
  // (recovery: claims the writer or bootstraps the namespace; throws StorageError).
  // Blocking storage work: call without the interpreter lock.
  static Client open(std::string_view uri, uint64_t cache_bytes);
  // The same over a store already opened (the test probe's store wrappers). Throws StorageError.
  static Client open_store(storage::StoreHandle store, uint64_t cache_bytes);

  Client(Client&&) noexcept = default;
  Client& operator=(Client&&) = delete;
  // Drops the writer session (staged writes are discarded, nothing is committed). Freeing a
  // large memtable takes a while, so a client that still holds its session must be destroyed
  // with the interpreter lock held: the destructor releases it around the drop.
  ~Client();

  // Runs `work(session)` with the writer mutex held, waiting for it in FIFO order. Blocking:
  // call without the interpreter lock, and never take the interpreter lock inside `work`.
  template <class Work>
  decltype(auto) with_session(Work&& work) const {
    std::unique_lock lock(writer_->mutex);
    return std::forward<Work>(work)(*writer_->session);
  }

  // A new reference to the locked session, for a job that may outlive this call (acypher).
  const std::shared_ptr<LockedSession>& locked_session() const { return writer_; }

  // The committed view as the session last published it, taken without the writer mutex: a
  // read never waits for a running commit. Never blocks on storage.
  std::shared_ptr<const storage::CommittedView> committed_view() const;

  // root/namespace as an object path; the namespace alone when the root is empty.
  std::string namespace_prefix() const;
  // The store's own display text.
  std::string store_repr() const;
  // hits, misses, inserts of the client's object-bytes cache and the bytes it holds, then the
  // searches that read the nodes because a search object was damaged or missing, then the
  // process-wide graph projections built by algorithm calls and the calls served a kept one.
  std::array<uint64_t, 7> cache_stats() const;

  const storage::StoreHandle& store() const { return store_; }
  uint64_t cache_bytes() const { return cache_bytes_; }
  // The client's own cache set, which its reads use in place of the process-wide one.
  const std::shared_ptr<storage::StorageCaches>& caches() const { return caches_; }
  // The planner statistics of the namespace's latest manifest version, shared by its queries.
  const std::shared_ptr<query::optimize::PlannerStatsCache>& planner_stats() const {
    return planner_stats_;
  }
  // The optimised plans of the namespace's recent statements, shared by its queries.
  const std::shared_ptr<query::driver::StatementPlanCache>& statement_plans() const {
    return statement_plans_;
  }
  // The property maps of staged merge_nodes rows, kept for the conversion of later rows.
  PropertyMapReserve& property_maps() const { return *property_maps_; }
  // The statements that run on the calling thread (short_read_statements.h).
  ShortReadStatements& short_reads() const { return *short_reads_; }

 private:
  Client(storage::StoreHandle store, uint64_t cache_bytes, std::shared_ptr<LockedSession> writer,
         std::shared_ptr<storage::StorageCaches> caches);
  // The session's committed view cell, held apart from the session so that reads reach it
  // without the writer mutex.
  std::shared_ptr<storage::CommittedViewCell> committed_views_;

  storage::StoreHandle store_;
  // The budget of the client's object-bytes cache; the set's other budgets come from the
  // ZELKRA_*_CACHE_BUDGET_MIB variables. No sweep visits a client's set.
  uint64_t cache_bytes_;
  std::shared_ptr<LockedSession> writer_;
  std::shared_ptr<storage::StorageCaches> caches_;
  std::shared_ptr<query::optimize::PlannerStatsCache> planner_stats_;
  std::shared_ptr<query::driver::StatementPlanCache> statement_plans_;
  std::shared_ptr<PropertyMapReserve> property_maps_;
  std::shared_ptr<ShortReadStatements> short_reads_;
};

}  // namespace zelkra::py
