/*
 * Exposes the columns and rows of a query to Python as the QueryResult type. Registration stores
 * the type in query_result_type, which make_query_result and the check in borrow both rely on, so
 * it has to run before a result is made. The methods that read a result reach its C++ data through
 * borrow and build new Python objects from it, leaving the data unchanged. Exceptions stop at the
 * boundary to the interpreter: member handles them for calls that return an object, and length
 * does so for the count.
 */
#include "zelkra/py/query_result.h"

#include <fmt/format.h>
#include <nanobind/stl/string.h>

#include <new>
#include <utility>
#include <vector>

#include "zelkra/py/arrow/query_result_arrow.h"
#include "zelkra/py/calls/errors.h"
#include "zelkra/py/convert/argument_conversion.h"
#include "zelkra/py/convert/cypher_value_conversion.h"

namespace zelkra::py {

namespace {

PyTypeObject* query_result_type = nullptr;

constexpr const char* kQueryResultDoc =
    "Result of a Cypher query: wraps the list of result rows and exposes them to Python as a\n"
    "list of dicts, or as Arrow, pandas or polars tables.";

constexpr const char* kPolarsRequired =
    "polars is required for QueryResult.to_polars(). Install it with `pip install "
    "'zelkra[polars]'`. Original error: ";

// The order of the tests matters: the type check needs a registered type, and readiness is asked
// only of an object already known to be of that type. The reference points into `self` and is
// valid only while that object lives.
const QueryResultData& borrow(PyObject* self) {
  if (query_result_type == nullptr || !PyObject_TypeCheck(self, query_result_type) ||
      !nb::inst_ready(self)) {
    raise_downcast_error(self, "QueryResult");
  }
  return *nb::inst_ptr<QueryResultData>(self);
}

// Runs a member's body; every exception becomes the interpreter's error.
template <class Body>
PyObject* member(Body&& body) noexcept {
  try {
    // release() gives up ownership without dropping the reference, so the interpreter receives a
    // new reference, as it expects from a method.
    return std::forward<Body>(body)().release().ptr();
  } catch (...) {
    set_python_error_from_current_exception();
    return nullptr;
  }
}

nb::list rows_list(const QueryResultData& data) {
  nb::list out;
  // The key objects are made once and passed to the conversion of every row.
  const std::vector<nb::object> keys = column_keys(data.columns);
  for (const query::exec::Row& row : data.rows) out.append(row_to_dict(row, data.columns, keys));
  return out;
}

// A column name in double quotes; quote, backslash and control characters as escapes.
void append_quoted(std::string& out, const std::string& name) {
  out += '"';
  for (const char ch : name) {
    // Where char is signed, the bytes of a non-ASCII UTF-8 character are negative and would pass
    // the `< 0x20` test; as unsigned values they are copied through unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string repr_text(const QueryResultData& data) {
  // Two rows with the columns a and b give QueryResult(rows=2, columns=["a", "b"]).
  std::string out = fmt::format("QueryResult(rows={}, columns=[", data.rows.size());
  for (size_t i = 0; i < data.columns.size(); ++i) {
    if (i > 0) out += ", ";
    append_quoted(out, data.columns[i]);
  }
  out += "])";
  return out;
}

nb::module_ import_polars() {
  try {
    return nb::module_::import_("polars");
  } catch (nb::python_error& e) {
    std::string text = nb::cast<std::string>(e.type().attr("__name__")) + ": ";
    PyObject* message = PyObject_Str(e.value().ptr());
    if (message == nullptr) {
      // str() of an exception can itself fail. That second error is cleared and a fixed text used,
      // so that the ImportError below is still the one reported.
      PyErr_Clear();
      text += "<exception str() failed>";
    } else {
      nb::str owned = nb::steal<nb::str>(message);
      Py_ssize_t size = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(owned.ptr(), &size);
      // A str holding lone surrogates has no UTF-8 form, so this step can fail even when str()
      // succeeded.
      if (utf8 == nullptr) {
        PyErr_Clear();
        text += "<exception str() failed>";
      } else {
        text.append(utf8, static_cast<size_t>(size));
      }
    }
    PyErr_SetString(PyExc_ImportError, (kPolarsRequired + text).c_str());
    raise_python_error();
  }
}

PyObject* rows(PyObject* self, PyObject*) {
  return member([&] { return nb::object(rows_list(borrow(self))); });
}

PyObject* first(PyObject* self, PyObject*) {
  return member([&]() -> nb::object {
    const QueryResultData& data = borrow(self);
    if (data.rows.empty()) return nb::none();
    // Converts the front row alone, so the cost does not grow with the number of rows.
    return nb::object(row_to_dict(data.rows.front(), data.columns));
  });
}

PyObject* to_arrow(PyObject* self, PyObject*) {
  return member([&] {
    const QueryResultData& data = borrow(self);
    return query_result_to_arrow(data.columns, data.rows);
  });
}

PyObject* to_pandas(PyObject* self, PyObject*) {
  return member([&] {
    const QueryResultData& data = borrow(self);
    return query_result_to_arrow(data.columns, data.rows).attr("to_pandas")();
  });
}

PyObject* to_polars(PyObject* self, PyObject*) {
  return member([&] {
    const QueryResultData& data = borrow(self);
    // Imported before the Arrow table is built, so a missing polars is reported without converting
    // the rows first.
    const nb::module_ polars = import_polars();
    return polars.attr("from_arrow")(query_result_to_arrow(data.columns, data.rows));
  });
}

PyObject* columns(PyObject* self, void*) {
  return member([&] {
    // Each access builds a new list, so changing it in Python does not affect the result.
    nb::list out;
    for (const std::string& name : borrow(self).columns) {
      out.append(nb::str(name.data(), name.size()));
    }
    return nb::object(out);
  });
}

Py_ssize_t length(PyObject* self) {
  try {
    return static_cast<Py_ssize_t>(borrow(self).rows.size());
  } catch (...) {
    set_python_error_from_current_exception();
    // The length slot returns a number, so member cannot serve here; -1 with an error set is how
    // it signals failure. Having a length also makes an empty result false in a Python condition.
    return -1;
  }
}

PyObject* repr(PyObject* self) {
  return member([&] {
    const std::string text = repr_text(borrow(self));
    return nb::object(nb::str(text.data(), text.size()));
  });
}

// Fills the type's tp_new slot, so calling QueryResult() from Python raises TypeError. Results are
// made by make_query_result instead.
PyObject* no_constructor(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined for QueryResult");
  return nullptr;
}

// The interpreter keeps pointers into this table and reads up to the all-null entry, so it needs
// static storage and that last entry. The part of each text before `--` is what Python shows as
// the method's signature.
PyMethodDef kMethods[] = {
    {"rows", rows, METH_NOARGS,
     "rows($self)\n--\n\n"
     "Materialise the result as a `list[dict[str, Any]]`: one dict per row, keyed by binding\n"
     "name, with values converted from `RuntimeValue` by the module's Cypher-to-Python\n"
     "mapping."},
    {"first", first, METH_NOARGS,
     "first($self)\n--\n\nFirst row as `dict[str, Any]` or `None` if the result is empty."},
    {"to_arrow", to_arrow, METH_NOARGS,
     "to_arrow($self)\n--\n\n"
     "Materialise the result as a `pyarrow.Table`. Column types are\n"
     "inferred by `pyarrow.array` from the Python-side row values\n"
     "(`int \xe2\x86\x92 int64`, `float \xe2\x86\x92 float64`, `bool \xe2\x86\x92 bool_`, `str "
     "\xe2\x86\x92\n"
     "string`, `bytes \xe2\x86\x92 binary`, `datetime.date \xe2\x86\x92 date32`,\n"
     "`datetime.datetime` UTC `\xe2\x86\x92 timestamp[us, UTC]`, etc.). Columns\n"
     "holding `Node` / `Rel` / `Map` / `Path` values land as\n"
     "pyarrow `struct` / `list` types. Mixed-type columns may fail\n"
     "at inference time and propagate the pyarrow error as\n"
     "`RuntimeError`."},
    {"to_pandas", to_pandas, METH_NOARGS,
     "to_pandas($self)\n--\n\n"
     "`pandas.DataFrame` view of the result. Delegates to\n"
     "[`Self::to_arrow`] + `pyarrow.Table.to_pandas()`."},
    {"to_polars", to_polars, METH_NOARGS,
     "to_polars($self)\n--\n\n"
     "`polars.DataFrame` view of the result. Delegates to\n"
     "[`Self::to_arrow`] + `polars.from_arrow(...)`. Requires the\n"
     "optional `polars` extra (`pip install 'zelkra[polars]'`)."},
    {nullptr, nullptr, 0, nullptr},
};

// The null setter makes `columns` read-only: assigning to it raises AttributeError.
PyGetSetDef kGetSet[] = {
    {"columns", columns, nullptr,
     "Column names in the projection order of the first row. Empty\n"
     "when the query returned zero rows (Cypher does not surface a\n"
     "schema independently of the row-set in v0).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

void register_query_result_type(nb::module_& module) {
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(&no_constructor)},
      {Py_tp_methods, kMethods},
      {Py_tp_getset, kGetSet},
      {Py_mp_length, reinterpret_cast<void*>(&length)},
      {Py_tp_repr, reinterpret_cast<void*>(&repr)},
      {0, nullptr},
  };
  nb::class_<QueryResultData> cls(module, "QueryResult", nb::type_slots(slots), kQueryResultDoc);
  cls.attr("__module__") = "zelkra";
  // This raw pointer holds no reference of its own and relies on the registered type staying
  // alive.
  query_result_type = reinterpret_cast<PyTypeObject*>(cls.ptr());
}

nb::object make_query_result(QueryResultData data) {
  nb::object self = nb::inst_alloc(nb::handle(reinterpret_cast<PyObject*>(query_result_type)));
  // inst_alloc gives raw storage, so the data is constructed in place, and only then is the
  // instance marked ready. Marking it earlier would let the destructor run on data that was never
  // built if construction threw.
  new (nb::inst_ptr<QueryResultData>(self)) QueryResultData(std::move(data));
  nb::inst_mark_ready(self);
  return self;
}

}  // namespace zelkra::py
