// The bulk-load methods: the Parquet imports run under the writer mutex without the interpreter
// lock, reading the file in C++; only the row count comes back to Python.
#include <string>

#include "zelkra/py/client/client_call.h"
#include "zelkra/py/client_arguments.h"
#include "zelkra/py/client_graph_methods.h"
#include "zelkra/py/convert/record_conversion.h"
#include "zelkra/storage/parquet_loader/parquet_import.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::py {

nb::object load_parquet_nodes(Client& client, PyObject* args, PyObject* kwargs) {
  const ParquetLoadArgs a = parquet_load_args("load_parquet_nodes", args, kwargs);
  const uint64_t rows = without_gil([&] {
    return client.with_session([&](storage::WriterSession& session) {
      return storage::parquet_loader::load_parquet_nodes(session, a.name, a.path, a.commit_every);
    });
  });
  return unsigned_int(rows);
}

nb::object load_parquet_edges(Client& client, PyObject* args, PyObject* kwargs) {
  const ParquetLoadArgs a = parquet_load_args("load_parquet_edges", args, kwargs);
  const uint64_t rows = without_gil([&] {
    return client.with_session([&](storage::WriterSession& session) {
      return storage::parquet_loader::load_parquet_edges(session, a.name, a.path, a.commit_every);
    });
  });
  return unsigned_int(rows);
}

}  // namespace zelkra::py
