// Hands an Arrow table across the Arrow C stream interface, the way tables reach Python
// (pyarrow.RecordBatchReader._import_from_c): the consumer owns the stream afterwards and
// releases it; the table's buffers stay alive until it does.
#pragma once

#include <memory>

struct ArrowArrayStream;

namespace arrow {
class Table;
}

namespace zelkra::storage {

// Fills `out` with a stream of the table's record batches. Throws StorageError.
void export_table_stream(std::shared_ptr<arrow::Table> table, ArrowArrayStream* out);

}  // namespace zelkra::storage
