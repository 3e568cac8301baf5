/*
 * Decodes the committed node records of one label into Arrow builders and joins them into columns.
 * The node entries are cut into contiguous slices, and decode_part walks each into a PartColumns
 * of its own, on the CPU pool when there are several. merge_parts then finishes the builders and
 * concatenates them in slice order, which keeps the rows in key order. The slices share only the
 * memtable and the label dictionary, which they read. A refusal in any step turns the whole answer
 * into nullopt, so partly built columns are not handed out.
 */
#include "zelkra/storage/read/labels/label_scan_direct.h"

#include <arrow/api.h>
#include <arrow/array/concatenate.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "zelkra/core/ids/uuid.h"
#include "zelkra/core/json/write_records.h"
#include "zelkra/core/runtime/thread_pool.h"
#include "zelkra/storage/memtable/memtable_views.h"

namespace zelkra::storage {
namespace {

using core::Value;
using Kind = Value::Kind;

// The kinds accepted here must match the switch in PartColumns::append, whose default case reads a
// string: a kind added here alone would be read as one.
std::shared_ptr<arrow::DataType> arrow_type_of(Kind kind) {
  switch (kind) {
    case Kind::Bool:
      return arrow::boolean();
    case Kind::I64:
      return arrow::int64();
    case Kind::F64:
      return arrow::float64();
    case Kind::Str:
      return arrow::utf8();
    default:
      return nullptr;  // no direct road for the other kinds
  }
}

// The sorted label names of the few distinct label id lists a scan meets.
class LabelNames {
 public:
  explicit LabelNames(const catalog::LabelDict& dict) : dict_(dict) {}
  // Lists match only with the same ids in the same order, so {7, 9} and {9, 7} take an entry each.
  const std::vector<std::string>& of(const std::vector<uint32_t>& ids) {
    for (const auto& [known, names] : memo_) {
      if (known == ids) return names;
    }
    // The set puts the names in ascending order, so the front of a list is its least name, which
    // add() writes as the row's first label.
    const std::set<std::string> names = label_names_from_ids(ids, dict_);
    memo_.emplace_back(ids, std::vector<std::string>(names.begin(), names.end()));
    return memo_.back().second;
  }

 private:
  const catalog::LabelDict& dict_;
  // Few lists in practice; a list is kept for the part's life so references stay valid.
  std::deque<std::pair<std::vector<uint32_t>, std::vector<std::string>>> memo_;
};

// The columns of one part of the scan, appended row by row. add() and finish() return false
// when the part needs the record road.
class PartColumns {
 public:
  explicit PartColumns(const catalog::LabelDict& dict)
      : names_(dict),
        label_items_(std::make_shared<arrow::StringBuilder>()),
        labels_(arrow::default_memory_pool(), label_items_) {}

  // Appends one row. After a false return the builders may differ in length, so the part must be
  // dropped. During the call rows_ is still the index of the row being built, which append()
  // relies on; it is raised only at the end.
  bool add(core::NodeId id, uint64_t lsn, uint64_t schema_version,
           const std::vector<uint32_t>& label_ids, const core::PropertyList& properties) {
    text_.clear();
    core::Uuid{id.bytes}.append_to(text_);
    const std::vector<std::string>& labels = names_.of(label_ids);
    // labels_.Append() opens this row's list, and the items appended to label_items_ below fall
    // into it until the next row opens another. It therefore has to come before that loop.
    if (!ids_.Append(text_).ok() ||
        !first_labels_.Append(labels.empty() ? std::string_view("") : labels.front()).ok() ||
        !labels_.Append().ok() || !lsns_.Append(lsn).ok() ||
        !versions_.Append(schema_version).ok()) {
      return false;
    }
    for (const std::string& label : labels) {
      if (!label_items_->Append(label).ok()) return false;
    }
    // The hint is the property's position in this record. After a record with a and b, a record
    // with b alone tries slot 0, finds a there, and reaches b in slot 1 by the search.
    size_t hint = 0;
    for (const auto& [name, value] : properties) {
      Property* column = find(name, hint++);  // a key holding only Null still has its column
      if (value.kind() != Kind::Null && !append(*column, value)) return false;
    }
    ++rows_;
    return true;
  }

  // Pads every property column to the part's rows.
  bool finish() {
    // A property with five rows in the part and its last value in row 2 has rows = 3, so two nulls
    // are added. One without a builder held only Null and is left for merge_parts to fill.
    for (Property& p : properties_) {
      if (p.builder && !p.builder->AppendNulls(rows_ - p.rows).ok()) return false;
    }
    return true;
  }

  // One property's column. Its builder may lag behind the part's rows; the gap stands for nulls
  // that are appended only when the next value comes or the part ends.
  struct Property {
    std::string name;
    Kind kind = Kind::Null;  // Null until a value is met
    int64_t rows = 0;        // rows accounted for by the builder
    std::unique_ptr<arrow::ArrayBuilder> builder;
  };

  int64_t rows_ = 0;
  arrow::StringBuilder ids_, first_labels_;
  arrow::UInt64Builder lsns_, versions_;
  std::vector<Property> properties_;

 private:
  // Rows usually repeat the same names in the same order: the column at the property's
  // position is tried first.
  Property* find(const std::string& name, size_t hint) {
    if (hint < properties_.size() && properties_[hint].name == name) return &properties_[hint];
    for (Property& p : properties_) {
      if (p.name == name) return &p;
    }
    // Growing the vector can move its elements, so a pointer from find() holds only until the next
    // call; add() uses it at once.
    properties_.push_back(Property{name, Kind::Null, 0, nullptr});
    return &properties_.back();
  }

  // The first value that is not Null settles the column's kind and creates its builder; a later
  // value of another kind refuses the part.
  bool append(Property& p, const Value& value) {
    if (!p.builder) {
      const std::shared_ptr<arrow::DataType> type = arrow_type_of(value.kind());
      if (!type || !arrow::MakeBuilder(arrow::default_memory_pool(), type, &p.builder).ok()) {
        return false;
      }
      p.kind = value.kind();
    } else if (p.kind != value.kind()) {
      return false;  // mixed kinds: the record road keeps the cells
    }
    // Fills the rows since the last value. A property first met in row 3 has rows = 0, so three
    // nulls go before the value and rows becomes 4.
    if (rows_ > p.rows && !p.builder->AppendNulls(rows_ - p.rows).ok()) return false;
    p.rows = rows_ + 1;
    switch (p.kind) {
      case Kind::Bool:
        return static_cast<arrow::BooleanBuilder&>(*p.builder).Append(*value.get_if<bool>()).ok();
      case Kind::I64:
        return static_cast<arrow::Int64Builder&>(*p.builder).Append(*value.get_if<int64_t>()).ok();
      case Kind::F64:
        return static_cast<arrow::DoubleBuilder&>(*p.builder).Append(*value.get_if<double>()).ok();
      default: {
        const std::string& s = *value.get_if<std::string>();
        return static_cast<arrow::StringBuilder&>(*p.builder)
            .Append(s.empty() ? std::string_view("") : std::string_view(s))
            .ok();
      }
    }
  }

  LabelNames names_;
  std::string text_;
  std::shared_ptr<arrow::StringBuilder> label_items_;

 public:
  // Built over label_items_, and members are initialized in declaration order, so it has to be
  // declared after that builder.
  arrow::ListBuilder labels_;
};

using Parts = std::vector<std::unique_ptr<PartColumns>>;

// Decodes `count` committed node entries from `it` on into `out`; false: give up.
bool decode_part(MemtableMap::const_iterator it, size_t count, uint32_t label_id,
                 PartColumns& out) {
  core::PropertyList properties;
  std::vector<uint32_t> labels;
  uint64_t schema_version = 0;
  for (size_t i = 0; i < count; ++i, ++it) {
    const MemtableEntry& entry = it->second;
    if (entry.is_tombstone()) continue;
    // The labels are known only once the payload is decoded, so an unreadable live record fails
    // the scan even if it belongs to another label.
    core::FlatNodeWriteRecord::read_into(*entry.payload, properties, schema_version, labels);
    if (std::find(labels.begin(), labels.end(), label_id) == labels.end()) continue;
    if (!out.add(it->first.as_node()->id, entry.lsn, schema_version, labels, properties)) {
      return false;
    }
  }
  return out.finish();
}

// Finish resets the builder, so each builder can give its rows only once, although merge_parts
// takes the parts as const.
std::shared_ptr<arrow::Array> finish_array(arrow::ArrayBuilder& builder) {
  std::shared_ptr<arrow::Array> array;
  return builder.Finish(&array).ok() ? array : nullptr;
}

// One array of the parts' arrays in order; null when Arrow refuses (offsets overflow).
std::shared_ptr<arrow::Array> concatenate(const arrow::ArrayVector& arrays) {
  if (arrays.size() == 1) return arrays.front();
  arrow::Result<std::shared_ptr<arrow::Array>> joined = arrow::Concatenate(arrays);
  return joined.ok() ? *joined : nullptr;
}

// Columns come out in a fixed order: id, label, labels, lsn, schema_version, then the properties
// by name.
std::optional<std::vector<LabelScanColumn>> merge_parts(const Parts& parts) {
  int64_t total = 0;
  for (const auto& part : parts) total += part->rows_;
  if (total == 0) return std::nullopt;  // the record road shapes an empty scan

  std::vector<LabelScanColumn> columns;
  // Joins the same builder of every part. A part where no entry matched still gives an array of
  // length 0 with the right type.
  auto add_fixed = [&](const char* name, auto member) {
    arrow::ArrayVector arrays;
    for (const auto& part : parts) arrays.push_back(finish_array((*part).*member));
    for (const auto& a : arrays) {
      if (!a) return false;
    }
    std::shared_ptr<arrow::Array> joined = concatenate(arrays);
    if (!joined) return false;
    columns.push_back(LabelScanColumn{name, std::move(joined), {}});
    return true;
  };
  if (!add_fixed("id", &PartColumns::ids_) || !add_fixed("label", &PartColumns::first_labels_)) {
    return std::nullopt;
  }
  {
    arrow::ArrayVector arrays;
    for (const auto& part : parts) {
      arrays.push_back(finish_array(part->labels_));
      if (!arrays.back()) return std::nullopt;
    }
    std::shared_ptr<arrow::Array> joined = concatenate(arrays);
    if (!joined) return std::nullopt;
    columns.push_back(LabelScanColumn{"labels", std::move(joined), {}});
  }
  if (!add_fixed("lsn", &PartColumns::lsns_) ||
      !add_fixed("schema_version", &PartColumns::versions_)) {
    return std::nullopt;
  }

  // Property names of every part, ascending by bytes.
  std::vector<std::string> names;
  for (const auto& part : parts) {
    for (const PartColumns::Property& p : part->properties_) names.push_back(p.name);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  for (const std::string& name : names) {
    // Parts settle their kinds separately, so they are compared here. I64 in one part and F64 in
    // another refuse the scan, while I64 beside a part with only Null gives an I64 column.
    Kind kind = Kind::Null;
    std::vector<PartColumns::Property*> found(parts.size(), nullptr);
    for (size_t p = 0; p < parts.size(); ++p) {
      for (PartColumns::Property& column : parts[p]->properties_) {
        if (column.name != name) continue;
        found[p] = &column;
        if (column.kind == Kind::Null) break;
        if (kind != Kind::Null && kind != column.kind) return std::nullopt;
        kind = column.kind;
        break;
      }
    }
    if (kind == Kind::Null) {
      columns.push_back(LabelScanColumn{name, std::make_shared<arrow::NullArray>(total), {}});
      continue;
    }
    arrow::ArrayVector arrays;
    for (size_t p = 0; p < parts.size(); ++p) {
      std::shared_ptr<arrow::Array> array;
      if (found[p] && found[p]->builder) {
        array = finish_array(*found[p]->builder);
      } else {
        // A part that lacks the property, or met only Null for it, adds typed nulls for its rows,
        // because Concatenate needs arrays of one type.
        arrow::Result<std::shared_ptr<arrow::Array>> nulls =
            arrow::MakeArrayOfNull(arrow_type_of(kind), parts[p]->rows_);
        if (nulls.ok()) array = *nulls;
      }
      if (!array) return std::nullopt;
      arrays.push_back(std::move(array));
    }
    std::shared_ptr<arrow::Array> joined = concatenate(arrays);
    if (!joined) return std::nullopt;
    columns.push_back(LabelScanColumn{name, std::move(joined), {}});
  }
  return columns;
}

}  // namespace

std::optional<std::vector<LabelScanColumn>> direct_label_scan_columns(
    const MemtableMap& memtable, std::optional<uint32_t> label_id, const catalog::LabelDict& dict) {
  if (!label_id) return std::nullopt;  // the record road still reads every record for damage
  const MemtableRange range = memtable_node_range(memtable);
  const size_t total = range.remaining();
  core::ThreadPool& pool = core::cpu_pool();
  // The division rounds down: 50,000 entries give 3 parts if the pool has as many workers, and
  // fewer than 32,768 give one. An empty range also gets one part, which merge_parts answers with
  // nullopt.
  const size_t part_count = std::clamp<size_t>(total / kDirectScanPartRows, 1, pool.worker_count());
  Parts parts;
  parts.reserve(part_count);
  // Each part has its own builders and label name memo, so the tasks need no lock between them.
  for (size_t p = 0; p < part_count; ++p) parts.push_back(std::make_unique<PartColumns>(dict));
  const size_t first = range.it.index();
  auto decode = [&](size_t p) {
    // Each slice ends where the next begins, so no entry is skipped or read twice: 50,000 entries
    // in 3 parts are cut at 16,666 and 33,333. The offsets count from the first node entry, hence
    // the added `first`.
    const size_t begin = total * p / part_count, end = total * (p + 1) / part_count;
    return decode_part(memtable.map().nth(first + begin), end - begin, *label_id, *parts[p]);
  };
  if (part_count == 1) {
    if (!decode(0)) return std::nullopt;
    return merge_parts(parts);
  }
  std::vector<core::TaskFuture<bool>> futures;
  futures.reserve(part_count);
  for (size_t p = 0; p < part_count; ++p) {
    // The task holds `decode` by reference, and through it this function's locals, so it must
    // finish before the function returns.
    futures.push_back(pool.submit([&decode, p] { return decode(p); }));
  }
  // Every part is awaited before leaving, since the parts write into `parts`.
  const std::vector<bool> complete = core::get_all(futures);
  if (std::find(complete.begin(), complete.end(), false) != complete.end()) return std::nullopt;
  return merge_parts(parts);
}

}  // namespace zelkra::storage
