/*
 * Builds a client around an opened store, its writer session and its own cache set, and reports on
 * their state. Opening by URI resolves the store and hands over to open_store(), which opens the
 * session, then creates the caches and constructs the client last, so a failure on the way leaves
 * no half-built client. Committed views are read through the session's cell without the writer
 * mutex, while the destructor drops the session with the interpreter lock released.
 */
#include "zelkra/py/client/client.h"

#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/py/calls/gil_release.h"
#include "zelkra/py/client/short_read_statements.h"
#include "zelkra/py/convert/property_map_reserve.h"
#include "zelkra/query/driver/statement_plan_cache.h"
#include "zelkra/query/exec/procedures/projection_cache.h"
#include "zelkra/query/optimize/stats/planner_stats_cache.h"
#include "zelkra/storage/open/store_uri.h"
#include "zelkra/storage/read/state/committed_view.h"
#include "zelkra/storage/read_cache/storage_caches.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::py {

Client::Client(storage::StoreHandle store, uint64_t cache_bytes,
               std::shared_ptr<LockedSession> writer,
               std::shared_ptr<storage::StorageCaches> caches)
    : store_(std::move(store)),
      cache_bytes_(cache_bytes),
      writer_(std::move(writer)),
      caches_(std::move(caches)),
      planner_stats_(std::make_shared<query::optimize::PlannerStatsCache>()),
      statement_plans_(std::make_shared<query::driver::StatementPlanCache>()),
      property_maps_(std::make_shared<PropertyMapReserve>()),
      short_reads_(std::make_shared<ShortReadStatements>()) {
  // Set in the body because the member is declared before writer_: an initialiser would run while
  // writer_ is still unset. The session must already be open.
  committed_views_ = writer_->session->committed_views();
}

Client Client::open(std::string_view uri, uint64_t cache_bytes) {
  return open_store(storage::open_store_uri(uri), cache_bytes);
}

Client Client::open_store(storage::StoreHandle store, uint64_t cache_bytes) {
  auto writer = std::make_shared<LockedSession>();
  writer->session = storage::WriterSession::open(store);
  auto caches = storage::StorageCaches::create(
      storage::StorageCacheBudgets::for_client(core::process_env(), cache_bytes));
  return Client(std::move(store), cache_bytes, std::move(writer), std::move(caches));
}

Client::~Client() {
  // Moved-from clients and failed opens hold no session; only the Python object's destruction
  // (interpreter lock held) reaches the release below.
  if (!writer_) return;
  // The cell's view holds the memtable too: it goes with the session.
  run_without_gil([&] {
    // Only this client's reference goes: a job that holds locked_session() keeps the session
    // alive. Left to the member destructors, these drops would run after the interpreter lock is
    // taken back.
    writer_.reset();
    committed_views_.reset();
    property_maps_.reset();
  });
}

std::shared_ptr<const storage::CommittedView> Client::committed_view() const {
  // A moved-from client has no cell, so it must not be asked for a view.
  return committed_views_->load();
}

std::string Client::namespace_prefix() const { return store_.paths.join().text(); }

std::string Client::store_repr() const { return store_.store->display(); }

std::array<uint64_t, 7> Client::cache_stats() const {
  using Counters = storage::StorageCacheCounters;
  const Counters& counters = caches_->counters();
  const query::exec::procedures::ProjectionCache& projections =
      query::exec::procedures::ProjectionCache::global();
  return {counters.at(Counters::kObjectBytesHits),
          counters.at(Counters::kObjectBytesMisses),
          counters.at(Counters::kObjectBytesInserts),
          caches_->object_bytes_usage(),
          counters.at(Counters::kSearchFallbacks),
          projections.builds(),
          projections.hits()};
}

}  // namespace zelkra::py
