// The Cypher methods. Both convert their arguments with the interpreter lock held, then run one
// job: take the writer mutex, run the statement driver (query/driver) with the client's own cache
// set, release the mutex; the QueryResult (or the exception) is built only after that, with the
// lock held again, so no thread ever waits for the interpreter lock while it holds the mutex.
//
// cypher runs the job on the calling thread with the interpreter lock released. acypher runs it
// on the asyncio bridge (asyncio_bridge.h) and returns a future; cancelling the future sets the
// job's cancellation flag: a job still waiting for the writer mutex leaves its queue, a running
// query stops at its next limit check (a write query's staged batch is then discarded), and a
// commit that has begun to write is never interrupted.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "zelkra/py/argument_conversion.h"
#include "zelkra/py/asyncio_bridge.h"
#include "zelkra/py/client_call.h"
#include "zelkra/py/client_graph_methods.h"
#include "zelkra/py/client_methods.h"
#include "zelkra/py/cypher_value_conversion.h"
#include "zelkra/py/errors.h"
#include "zelkra/py/query_result.h"
#include "zelkra/query/driver/statement_driver.h"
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

}  // namespace

nb::object cypher(Client& client, PyObject* args, PyObject* kwargs) {
  CypherArgs a = cypher_args("cypher", args, kwargs);
  query::driver::StatementContext context{std::move(a.params), client.caches(), nullptr};
  StatementOutcome outcome = without_gil([&] {
    return client.with_session([&](storage::WriterSession& session) {
      return query::driver::run_statement(a.query, session, context);
    });
  });
  return outcome_to_py(std::move(outcome));
}

nb::object acypher(Client& client, PyObject* args, PyObject* kwargs) {
  CypherArgs a = cypher_args("acypher", args, kwargs);
  std::shared_ptr<Client::LockedSession> locked = client.locked_session();
  BridgeWork work =
      [locked, caches = client.caches(), params = std::move(a.params),
       query = std::move(a.query)](const CancelFlag& cancelled) mutable -> BridgeDelivery {
    std::optional<StatementOutcome> outcome;
    if (locked->mutex.lock_unless(*cancelled)) {
      const storage::QueryLimits limits{cancelled, std::nullopt, std::nullopt};
      const query::driver::StatementContext context{std::move(params), caches, &limits};
      try {
        outcome = query::driver::run_statement(query, *locked->session, context);
      } catch (...) {
        locked->mutex.unlock();
        throw;
      }
      locked->mutex.unlock();
    }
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
