/*
 * Turns node records into an Arrow table: fixed columns for id, labels and counters, then one
 * column per property name, typed and converted by Python rules. table_of drives it: it collects
 * the union of property names, lays the values out as cell pointers per key, replaces float
 * vectors with lists, and has build_column infer a type before appending the cells. The cells
 * borrow from the records, so these must stay unchanged during the build. A value that doesn't fit
 * its column raises ArrowColumnError with a Python-style message, while a failing Arrow call
 * raises StorageError.
 */
#include "zelkra/storage/read/label_scan_table.h"

#include <arrow/api.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <iterator>
#include <limits>
#include <set>
#include <string_view>

#include "zelkra/core/civil_time.h"
#include "zelkra/core/storage_error.h"
#include "zelkra/core/uuid.h"

namespace zelkra::storage {
namespace {

using core::Value;
using Kind = Value::Kind;
using ErrKind = ArrowColumnError::Kind;

void check(const arrow::Status& status) {
  if (!status.ok()) throw core::StorageError::invariant("arrow table build: " + status.ToString());
}

// ---- the Python form of a stored value ----

// Vec and VecI8 become lists of floats (VecI8: code x scale in 32-bit arithmetic); every other
// kind already has the shape of its Python value.
Value python_form(const Value& value) {
  if (const auto* vec = value.get_if<std::vector<float>>()) {
    Value::List items;
    items.reserve(vec->size());
    for (float f : *vec) items.push_back(Value::f64(f));
    return Value::list(std::move(items));
  }
  if (const auto* q = value.get_if<core::VecI8>()) {
    Value::List items;
    items.reserve(q->codes.size());
    for (int8_t code : q->codes) items.push_back(Value::f64(static_cast<float>(code) * q->scale));
    return Value::list(std::move(items));
  }
  if (const auto* list = value.get_if<Value::List>()) {
    Value::List items;
    items.reserve(list->size());
    for (const Value& item : *list) items.push_back(python_form(item));
    return Value::list(std::move(items));
  }
  if (const auto* map = value.get_if<Value::Map>()) {
    Value::Map entries;
    for (const auto& [name, item] : *map) entries.emplace(name, python_form(item));
    return Value::map(std::move(entries));
  }
  return value;
}

// Names the type as Python error texts show it. Kinds without a case of their own fall to "list",
// which suits Vec and VecI8 as well because their Python form is a list.
const char* python_type_name(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return "NoneType";
    case Kind::Bool:
      return "bool";
    case Kind::I64:
      return "int";
    case Kind::F64:
      return "float";
    case Kind::Str:
      return "str";
    case Kind::Bytes:
      return "bytes";
    case Kind::Date:
      return "datetime.date";
    case Kind::DateTime:
      return "datetime.datetime";
    case Kind::Map:
      return "dict";
    default:
      return "list";
  }
}

// Follows Python's choice of quotes: double quotes are used when the text has a single quote and
// no double quote, so it's comes out as "it's". With both present, single quotes are used and the
// inner ones escaped. Bytes from 0x80 up are hex-escaped for a bytes value but copied unchanged
// for a str, which keeps multi-byte UTF-8 characters whole.
void append_str_repr(std::string& out, std::string_view text, bool bytes) {
  const bool double_quotes =
      text.find('\'') != std::string_view::npos && text.find('"') == std::string_view::npos;
  const char quote = double_quotes ? '"' : '\'';
  if (bytes) out += 'b';
  out += quote;
  for (unsigned char c : text) {
    if (c == '\\' || c == static_cast<unsigned char>(quote)) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F || (bytes && c >= 0x80)) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += quote;
}

std::string python_float_repr(double d) {
  // NaN and infinity must be handled before the suffix step below, which would otherwise turn
  // "inf" into "inf.0".
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  std::string text = fmt::format("{}", d);
  // A whole number formats without a point, so 2.0 gives "2" and needs ".0" to read as a float.
  // Text with an exponent, such as 1e+20, is already a float form and is left alone.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// repr() of the Python value, for the texts of conversion failures.
void append_repr(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      out += "None";
      return;
    case Kind::Bool:
      out += *v.get_if<bool>() ? "True" : "False";
      return;
    case Kind::I64:
      out += fmt::format("{}", *v.get_if<int64_t>());
      return;
    case Kind::F64:
      out += python_float_repr(*v.get_if<double>());
      return;
    case Kind::Str:
      append_str_repr(out, *v.get_if<std::string>(), false);
      return;
    case Kind::Bytes: {
      const auto& b = *v.get_if<std::vector<uint8_t>>();
      append_str_repr(out, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()),
                      true);
      return;
    }
    case Kind::Date: {
      const core::CivilDate d = core::civil_from_days(v.get_if<core::Date>()->days);
      out += fmt::format("datetime.date({}, {}, {})", d.year, d.month, d.day);
      return;
    }
    case Kind::DateTime: {
      const int64_t micros = v.get_if<core::DateTime>()->micros;
      const int64_t day_micros = 86'400'000'000;
      int64_t days = micros / day_micros, rest = micros % day_micros;
      // Division truncates toward zero, so times before 1970 need a borrow from the day. For
      // micros = -1, days is 0 and rest is -1; after this line rest is 86,399,999,999 and days is
      // -1, which is 1969-12-31 23:59:59.999999.
      if (rest < 0) rest += day_micros, --days;
      const core::CivilDate d = core::civil_from_days(days);
      const int64_t secs = rest / 1'000'000, us = rest % 1'000'000;
      out += fmt::format("datetime.datetime({}, {}, {}, {}, {}", d.year, d.month, d.day,
                         secs / 3600, secs / 60 % 60);
      // The arguments are positional, so seconds must be written whenever microseconds follow,
      // even if they are 0. A time of 12:30 exactly ends after the minute, while 12:30:00.000005
      // continues with ", 0, 5".
      if (secs % 60 || us) out += fmt::format(", {}", secs % 60);
      if (us) out += fmt::format(", {}", us);
      out += ", tzinfo=datetime.timezone.utc)";
      return;
    }
    case Kind::List: {
      out += '[';
      bool first = true;
      for (const Value& item : *v.get_if<Value::List>()) {
        if (!first) out += ", ";
        first = false;
        append_repr(out, item);
      }
      out += ']';
      return;
    }
    case Kind::Map: {
      out += '{';
      bool first = true;
      for (const auto& [name, item] : *v.get_if<Value::Map>()) {
        if (!first) out += ", ";
        first = false;
        append_str_repr(out, name, false);
        out += ": ";
        append_repr(out, item);
      }
      out += '}';
      return;
    }
    default:
      return;  // Vec and VecI8 never reach here (python_form)
  }
}

// Python's date and datetime hold the years 1 to 9999 only.
void check_python_year(const Value& v) {
  int64_t days = 0;
  if (const auto* d = v.get_if<core::Date>()) {
    days = d->days;
  } else if (const auto* t = v.get_if<core::DateTime>()) {
    // Rounds down to the day. With micros = -1 the quotient is 0 and the negative remainder
    // subtracts 1, giving day -1; exactly -86,400,000,000 leaves no remainder and stays at -1.
    days = t->micros / 86'400'000'000 - (t->micros % 86'400'000'000 < 0 ? 1 : 0);
  } else {
    return;
  }
  const int64_t year = core::civil_from_days(days).year;
  if (year < 1 || year > 9999) {
    throw ArrowColumnError(ErrKind::Value, fmt::format("year {} is out of range", year));
  }
}

// ---- type inference ----

using Cells = std::vector<const Value*>;  // null: Python None (a missing key)

// Both forms of null occur: a null pointer stands for a missing key, while an item inside a list
// or map can be a real Value of kind Null.
bool is_null(const Value* v) { return v == nullptr || v->kind() == Kind::Null; }

// Picks one Arrow type for a whole column from its non-null cells. Lists and maps are looked for
// first and must not be mixed with other kinds; scalars take their type from the first non-null
// cell, adjusted by what else is present. Scalar mismatches aren't reported here but later, when
// append_cell meets the cell that doesn't fit.
std::shared_ptr<arrow::DataType> infer_type(const Cells& cells) {
  bool any_list = false, any_map = false;
  for (const Value* v : cells) {
    if (is_null(v)) continue;
    any_list |= v->kind() == Kind::List;
    any_map |= v->kind() == Kind::Map;
  }
  if (any_list) {
    // The items of all rows are pooled, so the rows agree on one item type: [1] and [2.5] together
    // give list<double>. If every list is empty or holds nothing but nulls, the recursion returns
    // the null type and the column is list<null>.
    Cells items;
    for (const Value* v : cells) {
      if (is_null(v)) continue;
      if (v->kind() != Kind::List) {
        throw ArrowColumnError(ErrKind::ArrowInvalid,
                               "cannot mix list and non-list, non-null values");
      }
      for (const Value& item : *v->get_if<Value::List>()) items.push_back(&item);
    }
    return arrow::list(infer_type(items));
  }
  if (any_map) {
    std::vector<std::string> names;  // first-seen order
    std::set<std::string, std::less<>> seen;
    for (const Value* v : cells) {
      if (is_null(v)) continue;
      if (v->kind() != Kind::Map) {
        throw ArrowColumnError(ErrKind::ArrowInvalid,
                               "cannot mix struct and non-struct, non-null values");
      }
      for (const auto& entry : *v->get_if<Value::Map>()) {
        if (seen.insert(entry.first).second) names.push_back(entry.first);
      }
    }
    arrow::FieldVector fields;
    for (const std::string& name : names) {
      // Each field is inferred as a column of its own from the rows that are maps. A row without
      // the name contributes a null pointer, which has no influence on the type. Rows {b: 1} and
      // {a: 2, b: 3} give the fields b then a, both int64.
      Cells column;
      for (const Value* v : cells) {
        if (is_null(v)) continue;
        const auto& map = *v->get_if<Value::Map>();
        auto it = map.find(name);
        column.push_back(it == map.end() ? nullptr : &it->second);
      }
      fields.push_back(arrow::field(name, infer_type(column)));
    }
    return arrow::struct_(std::move(fields));
  }
  const Value* first = nullptr;
  bool any_float = false, any_bytes = false;
  for (const Value* v : cells) {
    if (is_null(v)) continue;
    if (!first) first = v;
    any_float |= v->kind() == Kind::F64;
    any_bytes |= v->kind() == Kind::Bytes;
  }
  if (!first) return arrow::null();
  // The first non-null cell decides, so order matters. 1 then 2.5 gives double, and text then
  // bytes gives binary. True then 2.5 stays boolean, and the 2.5 is refused on append; 2.5 then
  // True gives double, with True stored as 1.0.
  switch (first->kind()) {
    case Kind::Bool:
      return arrow::boolean();
    case Kind::I64:
      return any_float ? arrow::float64() : arrow::int64();
    case Kind::F64:
      return arrow::float64();
    case Kind::Str:
      return any_bytes ? arrow::binary() : arrow::utf8();
    case Kind::Bytes:
      return arrow::binary();
    case Kind::Date:
      return arrow::date32();
    default:
      return arrow::timestamp(arrow::TimeUnit::MICRO, "UTC");
  }
}

// ---- building ----

[[noreturn]] void could_not_convert(const Value& v, std::string_view target) {
  std::string text = "Could not convert ";
  append_repr(text, v);
  text += fmt::format(" with type {}: tried to convert to {}", python_type_name(v), target);
  throw ArrowColumnError(ErrKind::ArrowInvalid, std::move(text));
}
[[noreturn]] void expected_bytes(const Value& v) {
  throw ArrowColumnError(ErrKind::ArrowTypeError,
                         fmt::format("Expected bytes, got a '{}' object", python_type_name(v)));
}
// The temporal types take ints (and truncated floats) as counts; anything else is refused.
int64_t temporal_count(const Value& v) {
  if (v.kind() == Kind::Bool)
    throw ArrowColumnError(ErrKind::ArrowTypeError, "Expected integer, got bool");
  if (const auto* i = v.get_if<int64_t>()) return *i;
  if (const auto* d = v.get_if<double>()) {
    // The cast below is undefined for values outside the int64 range. The limit 9.2e18 lies just
    // under 2^63 (about 9.223e18), so whatever passes fits. Fractions are cut toward zero: 2.9
    // becomes 2 and -2.9 becomes -2.
    if (!std::isfinite(*d) || std::fabs(*d) >= 9.2e18) {
      throw ArrowColumnError(ErrKind::Value,
                             "cannot convert float " + python_float_repr(*d) + " to integer");
    }
    return static_cast<int64_t>(*d);
  }
  throw ArrowColumnError(
      ErrKind::ArrowTypeError,
      fmt::format("object of type <class '{}'> cannot be converted to int", python_type_name(v)));
}

// Appends one cell to a builder made for exactly this type, and recurses for lists and structs.
// The builder casts are unchecked, so type and builder must match at every level. Throwing leaves
// the builder partly filled; build_column then abandons it along with the column.
void append_cell(arrow::ArrayBuilder& builder, const arrow::DataType& type, const Value* v) {
  if (is_null(v)) {
    check(builder.AppendNull());
    return;
  }
  // Runs before the kind is compared with the column type, so a date outside Python's years raises
  // the year error even in a column that would refuse dates anyway.
  check_python_year(*v);
  switch (type.id()) {
    case arrow::Type::BOOL:
      if (v->kind() != Kind::Bool) could_not_convert(*v, "boolean");
      check(static_cast<arrow::BooleanBuilder&>(builder).Append(*v->get_if<bool>()));
      return;
    case arrow::Type::INT64:
      // A bool is not taken as 0 or 1 here, unlike in a double column, and it raises a type error
      // where other wrong kinds raise the "Could not convert" error.
      if (v->kind() == Kind::Bool)
        throw ArrowColumnError(ErrKind::ArrowTypeError, "Expected integer, got bool");
      if (v->kind() != Kind::I64) could_not_convert(*v, "int64");
      check(static_cast<arrow::Int64Builder&>(builder).Append(*v->get_if<int64_t>()));
      return;
    case arrow::Type::DOUBLE: {
      double d;
      if (const auto* f = v->get_if<double>())
        d = *f;
      else if (const auto* i = v->get_if<int64_t>())
        d = static_cast<double>(*i);
      else if (const auto* b = v->get_if<bool>())
        d = *b ? 1.0 : 0.0;
      else
        could_not_convert(*v, "double");
      check(static_cast<arrow::DoubleBuilder&>(builder).Append(d));
      return;
    }
    case arrow::Type::STRING:
      if (v->kind() != Kind::Str) expected_bytes(*v);
      check(static_cast<arrow::StringBuilder&>(builder).Append(*v->get_if<std::string>()));
      return;
    case arrow::Type::BINARY: {
      auto& b = static_cast<arrow::BinaryBuilder&>(builder);
      if (const auto* s = v->get_if<std::string>())
        check(b.Append(*s));
      else if (const auto* bytes = v->get_if<std::vector<uint8_t>>())
        check(b.Append(bytes->data(), static_cast<int32_t>(bytes->size())));
      else
        expected_bytes(*v);
      return;
    }
    // A column whose first value is a date also takes datetimes, reduced to their day by rounding
    // down, and plain numbers as day counts. The reverse doesn't hold: a date in a timestamp
    // column reaches temporal_count and is refused.
    case arrow::Type::DATE32: {
      int64_t days;
      if (const auto* d = v->get_if<core::Date>())
        days = d->days;
      else if (const auto* t = v->get_if<core::DateTime>())
        days = t->micros / 86'400'000'000 - (t->micros % 86'400'000'000 < 0 ? 1 : 0);
      else
        days = temporal_count(*v);
      // A day count given as an integer can exceed 32 bits. 3,000,000,000 is refused here, as the
      // cast below would change its value.
      if (days < INT32_MIN || days > INT32_MAX)
        throw ArrowColumnError(ErrKind::Overflow, "Python int too large to convert to C int");
      check(static_cast<arrow::Date32Builder&>(builder).Append(static_cast<int32_t>(days)));
      return;
    }
    case arrow::Type::TIMESTAMP: {
      int64_t micros;
      if (const auto* t = v->get_if<core::DateTime>())
        micros = t->micros;
      else
        micros = temporal_count(*v);
      check(static_cast<arrow::TimestampBuilder&>(builder).Append(micros));
      return;
    }
    case arrow::Type::LIST: {
      auto& b = static_cast<arrow::ListBuilder&>(builder);
      // Opens the row's list before its items go to the child builder; Arrow takes the child's
      // length at this point as the start of the list. The dereference of the list below relies on
      // infer_type having rejected columns that mix lists with other non-null kinds.
      check(b.Append());
      const auto& child_type = *static_cast<const arrow::ListType&>(type).value_type();
      for (const Value& item : *v->get_if<Value::List>())
        append_cell(*b.value_builder(), child_type, &item);
      return;
    }
    case arrow::Type::STRUCT: {
      auto& b = static_cast<arrow::StructBuilder&>(builder);
      check(b.Append());
      const auto& map = *v->get_if<Value::Map>();
      // Walks the fields of the type rather than the entries of the map, because each child
      // builder must grow by one per struct row. A key missing from this map therefore appends a
      // null to its child.
      for (int i = 0; i < type.num_fields(); ++i) {
        const auto& field = type.field(i);
        auto it = map.find(field->name());
        append_cell(*b.field_builder(i), *field->type(), it == map.end() ? nullptr : &it->second);
      }
      return;
    }
    default:
      throw core::StorageError::invariant("arrow table build: unexpected column type " +
                                          type.ToString());
  }
}

// Appends the cells of a fixed-width column; cells of another kind go through append_cell,
// which converts or refuses them.
template <class Builder, class Stored>
void append_fixed_width(Builder& builder, const arrow::DataType& type, const Cells& cells,
                        Kind kind) {
  // The unsafe appends skip Arrow's capacity check and rely on build_column having reserved one
  // slot per cell. Going through append_cell also uses one slot, so the count still holds in mixed
  // columns. Without that earlier reserve, these calls would write past the buffer.
  for (const Value* v : cells) {
    if (v == nullptr) {
      builder.UnsafeAppendNull();
    } else if (v->kind() == kind) {
      builder.UnsafeAppend(*v->get_if<Stored>());
    } else {
      append_cell(builder, type, v);
    }
  }
}

// Works in two passes: the first adds up the text size so that the second can append without
// capacity checks. The reserve in build_column covers one slot per cell but not the characters,
// hence the separate ReserveData. A cell that isn't a string goes to append_cell, which stores a
// null or refuses it.
void append_strings(arrow::StringBuilder& builder, const arrow::DataType& type,
                    const Cells& cells) {
  int64_t bytes = 0;
  for (const Value* v : cells) {
    if (const auto* s = v ? v->get_if<std::string>() : nullptr) bytes += s->size();
  }
  // Beyond the offsets' range Append reports the overflow, as it would without the reserve.
  const bool reserved = bytes <= std::numeric_limits<int32_t>::max();
  if (reserved) check(builder.ReserveData(bytes));
  for (const Value* v : cells) {
    const auto* s = v ? v->get_if<std::string>() : nullptr;
    if (s && reserved) {
      builder.UnsafeAppend(*s);
    } else if (v == nullptr) {
      builder.UnsafeAppendNull();
    } else {
      append_cell(builder, type, v);
    }
  }
}

// Infers the type from all cells first, then appends them. Bool, int64, double and string columns
// take the faster loops; nested, binary, temporal and null columns go cell by cell. An empty cell
// list, or one of nulls alone, gives an array of null type.
std::shared_ptr<arrow::Array> build_column(const Cells& cells) {
  std::shared_ptr<arrow::DataType> type = infer_type(cells);
  std::unique_ptr<arrow::ArrayBuilder> builder;
  check(arrow::MakeBuilder(arrow::default_memory_pool(), type, &builder));
  check(builder->Reserve(static_cast<int64_t>(cells.size())));
  switch (type->id()) {
    case arrow::Type::BOOL:
      append_fixed_width<arrow::BooleanBuilder, bool>(static_cast<arrow::BooleanBuilder&>(*builder),
                                                      *type, cells, Kind::Bool);
      break;
    case arrow::Type::INT64:
      append_fixed_width<arrow::Int64Builder, int64_t>(static_cast<arrow::Int64Builder&>(*builder),
                                                       *type, cells, Kind::I64);
      break;
    case arrow::Type::DOUBLE:
      append_fixed_width<arrow::DoubleBuilder, double>(static_cast<arrow::DoubleBuilder&>(*builder),
                                                       *type, cells, Kind::F64);
      break;
    case arrow::Type::STRING:
      append_strings(static_cast<arrow::StringBuilder&>(*builder), *type, cells);
      break;
    default:
      for (const Value* v : cells) append_cell(*builder, *type, v);
  }
  std::shared_ptr<arrow::Array> array;
  check(builder->Finish(&array));
  return array;
}

// Whether the stored value is its own Python form (holds no float vector at any depth).
bool is_python_form(const Value& value) {
  switch (value.kind()) {
    case Kind::Vec:
    case Kind::VecI8:
      return false;
    case Kind::List:
      for (const Value& item : *value.get_if<Value::List>()) {
        if (!is_python_form(item)) return false;
      }
      return true;
    case Kind::Map:
      for (const auto& entry : *value.get_if<Value::Map>()) {
        if (!is_python_form(entry.second)) return false;
      }
      return true;
    default:
      return true;
  }
}

// The property names of every record, ascending by bytes, without repeats. Records usually share
// their names, so each record's (ordered) names are walked against the union found so far.
template <class Record>
std::vector<std::string_view> property_key_union(const std::vector<Record>& records) {
  // The views point at the names inside the records, so the result is valid while the records
  // live.
  std::vector<std::string_view> keys, missing;
  for (const Record& r : records) {
    size_t j = 0;
    for (const auto& property : r.properties) {
      // Both sequences ascend, so j moves forward only, and a record whose names are out of order
      // would break the merge. With keys {a, c} and a record {b, c}: b stops at c and is noted as
      // missing, c matches, and the merge yields {a, b, c}.
      const std::string_view name = property.first;
      while (j < keys.size() && keys[j] < name) ++j;
      if (j < keys.size() && keys[j] == name) {
        ++j;
      } else {
        missing.push_back(name);
      }
    }
    if (!missing.empty()) {
      std::vector<std::string_view> merged;
      merged.reserve(keys.size() + missing.size());
      std::merge(keys.begin(), keys.end(), missing.begin(), missing.end(),
                 std::back_inserter(merged));
      keys = std::move(merged);
      missing.clear();
    }
  }
  return keys;
}

// One cell list per key of `keys`: the records' own values, null where a record lacks the key.
template <class Record>
std::vector<Cells> property_cells(const std::vector<Record>& records,
                                  const std::vector<std::string_view>& keys) {
  std::vector<Cells> columns(keys.size(), Cells(records.size(), nullptr));
  for (size_t row = 0; row < records.size(); ++row) {
    // The search for each name continues from the last match and has no end check. It is therefore
    // required that `keys` was built by property_key_union from these same records; a name absent
    // from it would run past the end.
    size_t j = 0;
    for (const auto& [name, value] : records[row].properties) {
      while (keys[j] != name) ++j;  // every name is in the union, in the same order
      // A stored null is reduced to a null pointer, the same as a missing key, so both take the
      // quick null branch in the append loops.
      columns[j][row] = value.kind() == Kind::Null ? nullptr : &value;
    }
  }
  return columns;
}

// Guards the casts to int64 in count_column: anything above 2^63 - 1 would otherwise show up as a
// negative number.
void check_count(uint64_t n) {
  if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    throw ArrowColumnError(ErrKind::Overflow, "Python int too large to convert to C long");
  }
}

template <class Builder>
std::shared_ptr<arrow::Array> finish(Builder& builder) {
  std::shared_ptr<arrow::Array> array;
  check(builder.Finish(&array));
  return array;
}

template <class Record>
std::shared_ptr<arrow::Array> id_column(const std::vector<Record>& records) {
  arrow::StringBuilder builder;
  check(builder.Reserve(static_cast<int64_t>(records.size())));
  // Reserves the 36 characters of a UUID's text form for every record. UnsafeAppend doesn't check
  // the space, so a longer text form would need a larger reserve here.
  check(builder.ReserveData(static_cast<int64_t>(records.size()) * 36));
  std::string text;
  for (const Record& r : records) {
    // append_to adds to the end of the string, so the shared buffer has to be emptied for each
    // record.
    text.clear();
    core::Uuid{r.id.bytes}.append_to(text);
    builder.UnsafeAppend(text);
  }
  return finish(builder);
}

template <class Record>
std::shared_ptr<arrow::Array> first_label_column(const std::vector<Record>& records) {
  arrow::StringBuilder builder;
  check(builder.Reserve(static_cast<int64_t>(records.size())));
  for (const Record& r : records) {
    // A record without labels gets an empty string, not a null.
    check(builder.Append(r.labels.empty() ? std::string_view() : *r.labels.begin()));
  }
  return finish(builder);
}

// list<string>, or list<null> when no record has a label (every list empty).
template <class Record>
std::shared_ptr<arrow::Array> labels_column(const std::vector<Record>& records) {
  const bool any_label =
      std::any_of(records.begin(), records.end(), [](const auto& r) { return !r.labels.empty(); });
  if (!any_label) {
    arrow::ListBuilder builder(arrow::default_memory_pool(),
                               std::make_shared<arrow::NullBuilder>());
    check(builder.Reserve(static_cast<int64_t>(records.size())));
    for (size_t i = 0; i < records.size(); ++i) check(builder.Append());
    return finish(builder);
  }
  auto strings = std::make_shared<arrow::StringBuilder>();
  arrow::ListBuilder builder(arrow::default_memory_pool(), strings);
  check(builder.Reserve(static_cast<int64_t>(records.size())));
  for (const Record& r : records) {
    // Append starts the record's list, and the labels then added to the shared child builder
    // belong to it until the next Append. A record without labels thus gets an empty list rather
    // than a null.
    check(builder.Append());
    for (const std::string& label : r.labels) check(strings->Append(label));
  }
  return finish(builder);
}

template <class Record, class Count>
std::shared_ptr<arrow::Array> count_column(const std::vector<Record>& records, Count count) {
  arrow::Int64Builder builder;
  check(builder.Reserve(static_cast<int64_t>(records.size())));
  for (const Record& r : records) builder.UnsafeAppend(static_cast<int64_t>(count(r)));
  return finish(builder);
}

template <class Record>
std::shared_ptr<arrow::Table> table_of(const std::vector<Record>& records) {
  const size_t n = records.size();
  // Checks every counter before any column is built, so an lsn or schema version that is too large
  // fails ahead of errors from property values.
  for (const Record& r : records) check_count(r.lsn), check_count(r.schema_version);
  arrow::FieldVector fields;
  arrow::ArrayVector columns;
  auto add = [&](std::string name, std::shared_ptr<arrow::Array> column) {
    fields.push_back(arrow::field(std::move(name), column->type()));
    columns.push_back(std::move(column));
  };
  if (n == 0) {
    // pyarrow types a column without values as null.
    for (const char* name : {"id", "label", "labels", "lsn", "schema_version"})
      add(name, build_column({}));
  } else {
    add("id", id_column(records));
    add("label", first_label_column(records));
    add("labels", labels_column(records));
    add("lsn", count_column(records, [](const auto& r) { return r.lsn; }));
    add("schema_version", count_column(records, [](const auto& r) { return r.schema_version; }));
  }
  const std::vector<std::string_view> keys = property_key_union(records);
  std::vector<Cells> cells = property_cells(records, keys);
  for (size_t k = 0; k < keys.size(); ++k) {
    // Float vectors become lists of floats; the converted values live until the column is built.
    std::deque<Value> converted;
    for (const Value*& v : cells[k]) {
      if (v && !is_python_form(*v)) v = &converted.emplace_back(python_form(*v));
    }
    add(std::string(keys[k]), build_column(cells[k]));
    // Frees the pointer list early to keep memory down. Some of its pointers may refer to
    // `converted`, which ends with this iteration, so the list must not be read again.
    cells[k] = Cells();
  }
  return arrow::Table::Make(arrow::schema(std::move(fields)), std::move(columns),
                            static_cast<int64_t>(n));
}

}  // namespace

// The builders copy the values they are given, so the returned table doesn't depend on the records
// afterwards.
std::shared_ptr<arrow::Table> label_scan_table(const std::vector<NodeRecord>& records) {
  return table_of(records);
}

// Shares the whole path with the other overload through the Record template. Both record types
// must therefore offer id.bytes, labels, lsn, schema_version and properties, the last iterating in
// ascending byte order of the names.
std::shared_ptr<arrow::Table> label_scan_table(const std::vector<FlatNodeRecord>& records) {
  return table_of(records);
}

}  // namespace zelkra::storage
