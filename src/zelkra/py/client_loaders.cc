// The bulk-load methods: the Parquet imports and the vault load run under the writer mutex
// without the interpreter lock, reading their files in C++; only counts come back to Python.
#include <string>

#include "zelkra/markdown/load/vault_loader.h"
#include "zelkra/py/calls/errors.h"
#include "zelkra/py/client/client_call.h"
#include "zelkra/py/client_arguments.h"
#include "zelkra/py/client_graph_methods.h"
#include "zelkra/py/convert/record_conversion.h"
#include "zelkra/storage/parquet_loader/parquet_columns.h"
#include "zelkra/storage/parquet_loader/parquet_import.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::py {

namespace {

// Runs one import; a mistake in the caller's file is a ValueError like any bad argument.
template <class Import>
nb::object run_parquet_import(Client& client, const Import& import) {
  try {
    // The interpreter lock is released before the session is requested, so waiting for the writer
    // mutex does not stall other Python threads. unsigned_int stays outside because it creates a
    // Python object and needs the lock again.
    return unsigned_int(without_gil(
        [&] { return client.with_session([&](storage::WriterSession& s) { return import(s); }); }));
  } catch (const storage::parquet_loader::ParquetInputError& e) {
    // Only input errors are translated here; other exceptions pass through unchanged.
    raise_value_error(e.text());
  }
}

}  // namespace

nb::object load_parquet_nodes(Client& client, PyObject* args, PyObject* kwargs) {
  const ParquetLoadArgs a = parquet_load_args("load_parquet_nodes", args, kwargs);
  // Capturing `a` by reference works because the import finishes before this method returns. Its
  // fields are C++ copies, so the import touches no Python object.
  return run_parquet_import(client, [&](storage::WriterSession& session) {
    return storage::parquet_loader::load_parquet_nodes(session, a.name, a.path, a.commit_every);
  });
}

nb::object load_parquet_edges(Client& client, PyObject* args, PyObject* kwargs) {
  const ParquetLoadArgs a = parquet_load_args("load_parquet_edges", args, kwargs);
  return run_parquet_import(client, [&](storage::WriterSession& session) {
    return storage::parquet_loader::load_parquet_edges(session, a.name, a.path, a.commit_every);
  });
}

nb::object load_vault(Client& client, PyObject* args, PyObject* kwargs) {
  const VaultLoadArgs a = load_vault_args(args, kwargs);
  markdown::VaultLoadOptions options;
  options.label = a.label;
  options.edge_type = a.edge_type;
  options.commit_every = a.commit_every;
  options.prune = a.prune;
  options.placeholders = a.placeholders;
  // The result is returned by value, so the warnings and the report below are built with the mutex
  // released and the interpreter lock held.
  const markdown::VaultLoadResult result = without_gil([&] {
    return client.with_session([&](storage::WriterSession& session) {
      return markdown::run_vault_load(session, a.path, options);
    });
  });
  for (const std::string& skipped : result.skipped) {
    const std::string message = "vault load skipped " + skipped;
    // A nonzero return means a warning filter turned the warning into an exception. The load has
    // already run by then; the caller gets that exception instead of the report, and later
    // warnings are not issued.
    if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) != 0) raise_python_error();
  }
  for (const std::string& kept : result.kept_as_text) {
    const std::string message = "vault load kept front-matter numbers as text in " + kept;
    if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) != 0) raise_python_error();
  }
  nb::dict report;
  for (const auto& [name, count] : result.report.named()) {
    // The key is built from pointer and length, so the name needs no terminating null.
    report[nb::str(name.data(), name.size())] = unsigned_int(count);
  }
  return report;
}

}  // namespace zelkra::py
