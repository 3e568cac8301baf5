// The Cypher methods. Both convert their arguments with the interpreter lock held, then run one
// job: the statement driver (query/driver) with the client's own cache set. A read statement
// runs on the committed view the session last published, without the writer mutex, so reads
// run side by side and never wait for a write or a commit; a write statement or a catalog change
// takes the writer mutex, in turn, for its run. The QueryResult (or the exception) is built only
// after the job, with the lock held again, so no thread ever waits for the interpreter lock while
// it holds the mutex.
//
// Each job has a cancellation flag: a job cancelled before it starts does nothing, one still
// waiting for the writer mutex leaves its queue, a running query stops at its next limit check (a
// write query's staged batch is then discarded), and a commit that has begun to write is never
// interrupted. The driver adds the row cap and deadline of the settings.
//
// cypher runs the job with the interpreter lock released, interruptibly (interruptible_call.h):
// a signal handler that raises (Ctrl-C) sets the flag, and its exception is raised once the job
// has ended. A statement whose last run was a short read runs on the calling thread instead,
// still stopped by Ctrl-C (short_read_statements.h, run_short_interruptible_job); every run
// records how it went. acypher runs the job on the asyncio bridge (asyncio_bridge.h) and returns a
// future; cancelling the future sets the flag.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "zelkra/py/calls/asyncio_bridge.h"
#include "zelkra/py/calls/errors.h"
#include "zelkra/py/calls/interruptible_call.h"
#include "zelkra/py/client/client_call.h"
#include "zelkra/py/client/short_read_statements.h"
#include "zelkra/py/client_graph_methods.h"
#include "zelkra/py/client_methods.h"
#include "zelkra/py/convert/argument_conversion.h"
#include "zelkra/py/convert/cypher_value_conversion.h"
#include "zelkra/py/query_result.h"
#include "zelkra/query/driver/statement_driver.h"
#include "zelkra/storage/read/state/committed_view.h"
#include "zelkra/storage/record/query_limits.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::py {

namespace {

using query::driver::StatementFailure;
using query::driver::StatementOutcome;
using query::driver::StatementRows;

struct CypherArgs {
  std::string query;
  query::exec::Params params;
};

// query must be a str and params None or a dict (TypeErrors naming the argument); a parameter
// value that cannot be converted raises its own ValueError, unprefixed.
CypherArgs cypher_args(std::string_view method, PyObject* args, PyObject* kwargs) {
  const BoundArgs bound = bind_arguments(client_method(method).args, args, kwargs);
  CypherArgs out;
  out.query = convert_argument("query", [&] { return text_arg(bound[0]); });
  if (!bound.is_default(1)) {
    const nb::handle params = convert_argument("params", [&] { return dict_arg(bound[1]); });
    out.params = py_dict_to_cypher_params(params);
  }
  return out;
}

// The driver's outcome as the method returns or raises it.
nb::object outcome_to_py(StatementOutcome outcome) {
  if (auto* failure = std::get_if<StatementFailure>(&outcome)) {
    if (failure->exception_class == StatementFailure::Class::ValueError) {
      raise_value_error(failure->message);
    }
    raise_runtime_error(failure->message);
  }
  StatementRows& rows = std::get<StatementRows>(outcome);
  return make_query_result({std::move(rows.columns), std::move(rows.rows)});
}

// The client's session as a statement reaches it: the published view at any time, the session
// itself once the job's turn at the writer mutex comes (unless the job is cancelled first).
class ClientSessionAccess final : public query::driver::SessionAccess {
 public:
  ClientSessionAccess(Client::LockedSession& locked, const CancelFlag& cancelled)
      : locked_(locked), cancelled_(cancelled) {}

  // Whether the statement asked for the session (a write or a catalog change).
  bool asked_for_session() const { return asked_.load(std::memory_order_relaxed); }

  // The session pointer and its view cell never change while the client lives, so they are read
  // without the mutex.
  std::shared_ptr<const storage::CommittedView> committed_view() const override {
    return locked_.session->committed_views()->load();
  }
  bool with_session(const std::function<void(storage::WriterSession&)>& work) const override {
    asked_.store(true, std::memory_order_relaxed);
    if (!locked_.mutex.lock_unless(*cancelled_)) return false;
    const std::unique_lock held(locked_.mutex, std::adopt_lock);
    work(*locked_.session);
    return true;
  }

 private:
  Client::LockedSession& locked_;
  const CancelFlag& cancelled_;
  mutable std::atomic<bool> asked_{false};
};

// The client's caches a statement reads through: its cache set, planner statistics and plans.
query::driver::StatementContext client_statement_caches(const Client& client) {
  query::driver::StatementContext shared;
  shared.caches = client.caches();
  shared.planner_stats = client.planner_stats();
  shared.plans = client.statement_plans();
  return shared;
}

// The statement under the job's cancellation flag; none when the flag was set before the job
// started or before its turn at the writer mutex came. Runs without the interpreter lock; the
// parameters are moved out of `a`.
// With `short_reads`, the run's length and kind are recorded there.
std::optional<StatementOutcome> run_cypher_job(Client::LockedSession& locked, CypherArgs& a,
                                               const query::driver::StatementContext& shared,
                                               const CancelFlag& cancelled,
                                               ShortReadStatements* short_reads = nullptr) {
  if (cancelled->load(std::memory_order_acquire)) return std::nullopt;
  const storage::QueryLimits limits{cancelled, std::nullopt, std::nullopt};
  const query::driver::StatementContext context{std::move(a.params), shared.caches, &limits,
                                                shared.planner_stats, shared.plans};
  const ClientSessionAccess access(locked, cancelled);
  const auto started = std::chrono::steady_clock::now();
  std::optional<StatementOutcome> outcome = query::driver::run_statement(a.query, access, context);
  if (short_reads != nullptr) {
    short_reads->record(a.query, !access.asked_for_session(),
                        std::chrono::steady_clock::now() - started);
  }
  return outcome;
}

}  // namespace

nb::object cypher(Client& client, PyObject* args, PyObject* kwargs) {
  CypherArgs a = cypher_args("cypher", args, kwargs);
  const std::shared_ptr<Client::LockedSession>& locked = client.locked_session();
  const CancelFlag cancelled = std::make_shared<std::atomic<bool>>(false);
  ShortReadStatements& short_reads = client.short_reads();
  const query::driver::StatementContext shared = client_statement_caches(client);
  auto job = [&] { return run_cypher_job(*locked, a, shared, cancelled, &short_reads); };
  const auto cancel = [&] {
    cancelled->store(true, std::memory_order_release);
    locked->mutex.wake_waiters();
  };
  std::optional<StatementOutcome> outcome = short_reads.contains(a.query)
                                                ? run_short_interruptible(job, *cancelled, cancel)
                                                : run_interruptible(job, cancel);
  // Only a cancelled job ends without an outcome, and a cancelled call raised above.
  if (!outcome) raise_runtime_error("Cypher execution error: query cancelled by administrator");
  return outcome_to_py(std::move(*outcome));
}

nb::object acypher(Client& client, PyObject* args, PyObject* kwargs) {
  auto a = std::make_shared<CypherArgs>(cypher_args("acypher", args, kwargs));
  std::shared_ptr<Client::LockedSession> locked = client.locked_session();
  BridgeWork work = [locked, shared = client_statement_caches(client),
                     a](const CancelFlag& cancelled) mutable -> BridgeDelivery {
    std::optional<StatementOutcome> outcome = run_cypher_job(*locked, *a, shared, cancelled);
    // A job cancelled in the queue delivers nothing: its future is already cancelled.
    if (!outcome) return [] { return nb::none(); };
    return [outcome = std::make_shared<StatementOutcome>(std::move(*outcome))] {
      return outcome_to_py(std::move(*outcome));
    };
  };
  std::weak_ptr<Client::LockedSession> waker = locked;
  return spawn_on_bridge(std::move(work), [waker] {
    if (auto target = waker.lock()) target->mutex.wake_waiters();
  });
}

}  // namespace zelkra::py
