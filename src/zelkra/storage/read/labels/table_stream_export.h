// Hands Arrow data across the Arrow C data and stream interfaces, the way it reaches Python
// (pyarrow.RecordBatchReader._import_from_c, pyarrow.Array._import_from_c): the consumer owns
// the exported structures afterwards and releases them; the buffers stay alive until it does.
#pragma once

#include <memory>

struct ArrowArray;
struct ArrowArrayStream;
struct ArrowSchema;

namespace arrow {
class Array;
class Table;
}  // namespace arrow

namespace zelkra::storage {

// Fills `out` with a stream of the table's record batches. Throws StorageError.
void export_table_stream(std::shared_ptr<arrow::Table> table, ArrowArrayStream* out);

// Fills `array_out` and `schema_out` with the array and its type. Throws StorageError.
void export_array(const std::shared_ptr<arrow::Array>& array, ArrowArray* array_out,
                  ArrowSchema* schema_out);

}  // namespace zelkra::storage
