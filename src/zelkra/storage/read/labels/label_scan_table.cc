#include "zelkra/storage/read/labels/label_scan_table.h"

#include <arrow/api.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <limits>
#include <optional>
#include <string_view>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/ids/uuid.h"
#include "zelkra/core/runtime/thread_pool.h"

namespace zelkra::storage {
namespace {

using core::Value;
using Kind = Value::Kind;
using Cells = std::vector<const Value*>;  // null: absent (missing key or Null)

constexpr size_t kParallelColumnRows = 16384;

void check_arrow(const arrow::Status& status) {
  if (!status.ok()) throw core::StorageError::invariant("arrow column build: " + status.ToString());
}

template <class Builder>
std::shared_ptr<arrow::Array> finish_column(Builder& builder) {
  std::shared_ptr<arrow::Array> array;
  check_arrow(builder.Finish(&array));
  return array;
}

// Text and binary arrays hold 32-bit offsets: beyond them a column has no direct array.
bool fits_offsets(int64_t bytes) { return bytes <= std::numeric_limits<int32_t>::max(); }

// ---- property columns ----

// The kind of every present cell: Null when none is present, nothing when kinds differ.
std::optional<Kind> uniform_kind(const Cells& cells) {
  std::optional<Kind> kind;
  for (const Value* v : cells) {
    if (v == nullptr) continue;
    if (!kind) {
      kind = v->kind();
    } else if (*kind != v->kind()) {
      return std::nullopt;
    }
  }
  return kind.value_or(Kind::Null);
}

template <class Builder, class Get>
std::shared_ptr<arrow::Array> fixed_width(Builder& builder, const Cells& cells, Get get) {
  check_arrow(builder.Reserve(static_cast<int64_t>(cells.size())));
  for (const Value* v : cells) {
    if (v == nullptr) {
      builder.UnsafeAppendNull();
    } else {
      builder.UnsafeAppend(get(*v));
    }
  }
  return finish_column(builder);
}

template <class Builder, class View>
std::shared_ptr<arrow::Array> variable_width(const Cells& cells, View view) {
  int64_t bytes = 0;
  for (const Value* v : cells) {
    if (v != nullptr) bytes += static_cast<int64_t>(view(*v).size());
  }
  if (!fits_offsets(bytes)) return nullptr;
  Builder builder;
  check_arrow(builder.Reserve(static_cast<int64_t>(cells.size())));
  check_arrow(builder.ReserveData(bytes));
  for (const Value* v : cells) {
    if (v == nullptr) {
      builder.UnsafeAppendNull();
    } else {
      const std::string_view bytes_of_cell = view(*v);
      // Arrow's append copies even zero bytes: never hand it the null pointer of an empty value.
      builder.UnsafeAppend(bytes_of_cell.empty() ? std::string_view("") : bytes_of_cell);
    }
  }
  return finish_column(builder);
}

std::shared_ptr<arrow::Array> float_vectors(const Cells& cells) {
  auto floats = std::make_shared<arrow::FloatBuilder>();
  arrow::ListBuilder builder(arrow::default_memory_pool(), floats);
  check_arrow(builder.Reserve(static_cast<int64_t>(cells.size())));
  int64_t count = 0;
  for (const Value* v : cells) {
    if (v != nullptr) count += static_cast<int64_t>(v->get_if<std::vector<float>>()->size());
  }
  check_arrow(floats->Reserve(count));
  for (const Value* v : cells) {
    if (v == nullptr) {
      check_arrow(builder.AppendNull());
      continue;
    }
    check_arrow(builder.Append());
    for (const float f : *v->get_if<std::vector<float>>()) floats->UnsafeAppend(f);
  }
  return finish_column(builder);
}

std::shared_ptr<arrow::Array> property_array(const Cells& cells) {
  const std::optional<Kind> kind = uniform_kind(cells);
  if (!kind) return nullptr;
  switch (*kind) {
    case Kind::Null:
      return std::make_shared<arrow::NullArray>(static_cast<int64_t>(cells.size()));
    case Kind::Bool: {
      arrow::BooleanBuilder builder;
      return fixed_width(builder, cells, [](const Value& v) { return *v.get_if<bool>(); });
    }
    case Kind::I64: {
      arrow::Int64Builder builder;
      return fixed_width(builder, cells, [](const Value& v) { return *v.get_if<int64_t>(); });
    }
    case Kind::F64: {
      arrow::DoubleBuilder builder;
      return fixed_width(builder, cells, [](const Value& v) { return *v.get_if<double>(); });
    }
    case Kind::Date: {
      arrow::Date32Builder builder;
      return fixed_width(builder, cells,
                         [](const Value& v) { return v.get_if<core::Date>()->days; });
    }
    case Kind::DateTime: {
      arrow::TimestampBuilder builder(arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"),
                                      arrow::default_memory_pool());
      return fixed_width(builder, cells,
                         [](const Value& v) { return v.get_if<core::DateTime>()->micros; });
    }
    case Kind::Str:
      return variable_width<arrow::StringBuilder>(
          cells, [](const Value& v) { return std::string_view(*v.get_if<std::string>()); });
    case Kind::Bytes:
      return variable_width<arrow::BinaryBuilder>(cells, [](const Value& v) {
        const auto& b = *v.get_if<std::vector<uint8_t>>();
        return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
      });
    case Kind::Vec:
      return float_vectors(cells);
    default:
      return nullptr;  // quantised vectors, lists and maps have no direct type
  }
}

// The property names of the records [begin, end), ascending by bytes, without repeats. Records
// usually share their names, so each record's (ordered) names are walked against the union
// found so far.
template <class Record>
std::vector<std::string_view> property_key_union(const std::vector<Record>& records, size_t begin,
                                                 size_t end) {
  std::vector<std::string_view> keys, missing;
  for (size_t row = begin; row < end; ++row) {
    const Record& r = records[row];
    size_t j = 0;
    for (const auto& property : r.properties) {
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

// The cells of every key for the records [begin, end): cells[k][row] is the record's value of
// keys[k], left null where the record lacks the key or holds Null. Each record's properties and
// the keys are both ascending and the keys hold every name, so one walk of the record places all
// its values (a search per key and record would cost a string comparison per step).
template <class Record>
void fill_property_cells(const std::vector<Record>& records, size_t begin, size_t end,
                         const std::vector<std::string_view>& keys, std::vector<Cells>& cells) {
  for (size_t row = begin; row < end; ++row) {
    size_t k = 0;
    for (const auto& property : records[row].properties) {
      const std::string_view name = property.first;
      while (k < keys.size() && keys[k] != name) ++k;
      if (k == keys.size()) break;  // not ascending: cannot happen for a stored record
      if (property.second.kind() != Kind::Null) cells[k][row] = &property.second;
      ++k;
    }
  }
}

// Runs task(p) for p in [0, parts): on the CPU pool when there are several, each awaited before
// a failure leaves (the tasks write into the caller's state).
template <class Task>
void run_parts(size_t parts, Task task) {
  if (parts <= 1) {
    for (size_t p = 0; p < parts; ++p) task(p);
    return;
  }
  std::vector<core::TaskFuture<void>> futures;
  futures.reserve(parts);
  for (size_t p = 0; p < parts; ++p) {
    futures.push_back(core::cpu_pool().submit([&task, p] { task(p); }));
  }
  core::wait_all(futures);
}

// ---- fixed columns ----

template <class Record>
std::shared_ptr<arrow::Array> id_column(const std::vector<Record>& records) {
  const int64_t bytes = static_cast<int64_t>(records.size()) * 36;
  if (!fits_offsets(bytes)) return nullptr;
  arrow::StringBuilder builder;
  check_arrow(builder.Reserve(static_cast<int64_t>(records.size())));
  check_arrow(builder.ReserveData(bytes));
  std::string text;
  for (const Record& r : records) {
    text.clear();
    core::Uuid{r.id.bytes}.append_to(text);
    builder.UnsafeAppend(text);
  }
  return finish_column(builder);
}

template <class Record>
std::string_view first_label(const Record& r) {
  // An empty view with a non-null pointer: Arrow's append copies from it even when empty.
  return r.labels.empty() ? std::string_view("") : std::string_view(*r.labels.begin());
}

template <class Record>
std::shared_ptr<arrow::Array> first_label_column(const std::vector<Record>& records) {
  int64_t bytes = 0;
  for (const Record& r : records) bytes += static_cast<int64_t>(first_label(r).size());
  if (!fits_offsets(bytes)) return nullptr;
  arrow::StringBuilder builder;
  check_arrow(builder.Reserve(static_cast<int64_t>(records.size())));
  check_arrow(builder.ReserveData(bytes));
  for (const Record& r : records) builder.UnsafeAppend(first_label(r));
  return finish_column(builder);
}

template <class Record>
std::shared_ptr<arrow::Array> labels_column(const std::vector<Record>& records) {
  int64_t bytes = 0;
  for (const Record& r : records) {
    for (const std::string& label : r.labels) bytes += static_cast<int64_t>(label.size());
  }
  if (!fits_offsets(bytes)) return nullptr;
  auto strings = std::make_shared<arrow::StringBuilder>();
  arrow::ListBuilder builder(arrow::default_memory_pool(), strings);
  check_arrow(builder.Reserve(static_cast<int64_t>(records.size())));
  check_arrow(strings->ReserveData(bytes));
  for (const Record& r : records) {
    check_arrow(builder.Append());
    for (const std::string& label : r.labels) check_arrow(strings->Append(label));
  }
  return finish_column(builder);
}

template <class Record, class Count>
std::shared_ptr<arrow::Array> count_column(const std::vector<Record>& records, Count count) {
  arrow::UInt64Builder builder;
  check_arrow(builder.Reserve(static_cast<int64_t>(records.size())));
  for (const Record& r : records) builder.UnsafeAppend(count(r));
  return finish_column(builder);
}

// Once the rows are many, the property cells are placed by row ranges and then each column is
// built, both on the CPU pool: walking the records is bound by memory latency, which parallel
// walks hide.
template <class Record>
std::vector<LabelScanColumn> columns_of(const std::vector<Record>& records) {
  const bool parallel = records.size() >= kParallelColumnRows;
  const size_t row_parts = parallel ? core::cpu_pool().worker_count() : 1;
  auto rows_of = [&](size_t p) { return records.size() * p / row_parts; };
  std::vector<std::vector<std::string_view>> part_keys(row_parts);
  run_parts(row_parts, [&](size_t p) {
    part_keys[p] = property_key_union(records, rows_of(p), rows_of(p + 1));
  });
  std::vector<std::string_view> keys = std::move(part_keys[0]);
  for (size_t p = 1; p < row_parts; ++p) {
    if (part_keys[p] == keys) continue;
    std::vector<std::string_view> merged;
    std::set_union(keys.begin(), keys.end(), part_keys[p].begin(), part_keys[p].end(),
                   std::back_inserter(merged));
    keys = std::move(merged);
  }

  std::vector<Cells> cells(keys.size(), Cells(records.size(), nullptr));
  run_parts(keys.empty() ? 0 : row_parts, [&](size_t p) {
    fill_property_cells(records, rows_of(p), rows_of(p + 1), keys, cells);
  });

  std::vector<LabelScanColumn> columns(kLabelScanFixedColumns + keys.size());
  auto build = [&](size_t c) {
    LabelScanColumn& column = columns[c];
    switch (c) {
      case 0:
        column = {"id", id_column(records), {}};
        return;
      case 1:
        column = {"label", first_label_column(records), {}};
        return;
      case 2:
        column = {"labels", labels_column(records), {}};
        return;
      case 3:
        column = {"lsn", count_column(records, [](const Record& r) { return r.lsn; }), {}};
        return;
      case 4:
        column = {"schema_version",
                  count_column(records, [](const Record& r) { return r.schema_version; }),
                  {}};
        return;
      default: {
        const size_t k = c - kLabelScanFixedColumns;
        std::shared_ptr<arrow::Array> array = property_array(cells[k]);
        column = {std::string(keys[k]), std::move(array), std::move(cells[k])};
      }
    }
  };
  if (!parallel) {
    for (size_t c = 0; c < columns.size(); ++c) build(c);
  } else {
    run_parts(columns.size(), build);
  }
  return columns;
}

}  // namespace

std::vector<LabelScanColumn> label_scan_columns(const std::vector<NodeRecord>& records) {
  return columns_of(records);
}

std::vector<LabelScanColumn> label_scan_columns(const std::vector<FlatNodeRecord>& records) {
  return columns_of(records);
}

}  // namespace zelkra::storage
