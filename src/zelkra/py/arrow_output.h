// Arrow tables handed to Python. Tables are built in C++ and cross through the Arrow C stream
// interface (pyarrow.RecordBatchReader._import_from_c), so the module needs no pyarrow C++ API.
#pragma once

#include <nanobind/nanobind.h>

#include <functional>
#include <memory>

namespace arrow {
class Table;
}

namespace zelkra::py {

namespace nb = nanobind;

// The pyarrow module. When it cannot be imported: ImportError "pyarrow is required for Arrow /
// pandas / polars output. ... Original error: {type name}: {message}".
nb::module_ import_pyarrow();

// Runs `build` without the interpreter lock. A cell that its column's type cannot take raises
// what pyarrow would raise for it: pyarrow.lib.ArrowInvalid, pyarrow.lib.ArrowTypeError,
// OverflowError or ValueError, with pyarrow's text.
std::shared_ptr<arrow::Table> build_arrow_table(
    const std::function<std::shared_ptr<arrow::Table>()>& build);

// The table as a pyarrow.Table (read back whole from the exported stream).
nb::object table_to_pyarrow(const nb::module_& pyarrow, std::shared_ptr<arrow::Table> table);

}  // namespace zelkra::py
