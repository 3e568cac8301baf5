/*
 * Hands an Arrow table or array to a consumer through Arrow's C structures, turning a failed Arrow
 * status into an Invariant StorageError.
 */
#include "zelkra/storage/read/labels/table_stream_export.h"

#include <arrow/array.h>
#include <arrow/c/bridge.h>
#include <arrow/table.h>

#include "zelkra/core/errors/storage_error.h"

namespace zelkra::storage {

void export_table_stream(std::shared_ptr<arrow::Table> table, ArrowArrayStream* out) {
  // The reader takes shared ownership of the table, which must outlive this call because the
  // consumer pulls the batches later.
  auto reader = std::make_shared<arrow::TableBatchReader>(std::move(table));
  const arrow::Status status = arrow::ExportRecordBatchReader(std::move(reader), out);
  if (!status.ok()) {
    throw core::StorageError::invariant("arrow stream export: " + status.ToString());
  }
}

void export_array(const std::shared_ptr<arrow::Array>& array, ArrowArray* array_out,
                  ArrowSchema* schema_out) {
  const arrow::Status status = arrow::ExportArray(*array, array_out, schema_out);
  if (!status.ok()) {
    throw core::StorageError::invariant("arrow array export: " + status.ToString());
  }
}

}  // namespace zelkra::storage
