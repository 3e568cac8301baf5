// The compaction methods. compact runs one pass without the interpreter lock; acompact runs it on
// the asyncio bridge. The client's compaction mutex serialises passes; the pass takes the writer
// mutex only to capture its basis and to install, so commits and queries go on while it prepares.
// A pass that has started is never interrupted: cancelling acompact's future only drops the
// report, so an install is never left half done.
#include <memory>
#include <utility>

#include "zelkra/py/calls/asyncio_bridge.h"
#include "zelkra/py/client/client_call.h"
#include "zelkra/py/client_graph_methods.h"
#include "zelkra/storage/compaction/compaction_driver.h"
#include "zelkra/storage/compaction/compaction_steps.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::py {

namespace {

using storage::compaction::CompactionReport;

CompactionReport run_pass(Client::LockedSession& locked) {
  storage::compaction::StoreCompactionSteps steps;
  return storage::compaction::run_compaction(locked.mutex, *locked.session, locked.compaction,
                                             steps);
}

nb::object report_to_dict(const CompactionReport& r) {
  nb::dict out;
  out["applied"] = nb::bool_(r.applied);
  out["manifest_version_before"] = nb::int_(r.manifest_version_before);
  out["manifest_version_after"] = nb::int_(r.manifest_version_after);
  out["l0_before"] = nb::int_(r.l0_before);
  out["l0_after"] = nb::int_(r.l0_after);
  out["source_ssts_removed"] = nb::int_(r.source_ssts_removed);
  out["new_ssts_written"] = nb::int_(r.new_ssts_written);
  out["bloom_sidecars_written"] = nb::int_(r.bloom_sidecars_written);
  return out;
}

}  // namespace

nb::object compact(Client& client) {
  CompactionReport report;
  without_gil([&] { report = run_pass(*client.locked_session()); });
  return report_to_dict(report);
}

nb::object acompact(Client& client) {
  std::shared_ptr<Client::LockedSession> locked = client.locked_session();
  BridgeWork work = [locked](const CancelFlag&) -> BridgeDelivery {
    const CompactionReport report = run_pass(*locked);
    return [report] { return report_to_dict(report); };
  };
  return spawn_on_bridge(std::move(work), [] {});
}

}  // namespace zelkra::py
