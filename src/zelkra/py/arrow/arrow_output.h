// Arrow data handed to Python. Tables and arrays built in C++ cross through the Arrow C stream
// and data interfaces (pyarrow.RecordBatchReader._import_from_c, pyarrow.Array._import_from_c),
// so the module needs no pyarrow C++ API.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>

namespace arrow {
class Array;
class Table;
}  // namespace arrow

namespace zelkra::py {

namespace nb = nanobind;

// The pyarrow module. When it cannot be imported: ImportError "pyarrow is required for Arrow /
// pandas / polars output. ... Original error: {type name}: {message}".
nb::module_ import_pyarrow();

// The table as a pyarrow.Table (read back whole from the exported stream).
nb::object table_to_pyarrow(const nb::module_& pyarrow, std::shared_ptr<arrow::Table> table);

// The array as a pyarrow.Array sharing its buffers.
nb::object array_to_pyarrow(const nb::module_& pyarrow, const std::shared_ptr<arrow::Array>& array);

}  // namespace zelkra::py
