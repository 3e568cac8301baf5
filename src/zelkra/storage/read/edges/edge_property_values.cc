// EdgeReader::property_values: the distinct values of one edge property over every version of a
// type, read from the property's cells alone. A condition that none of them passes is passed by no
// edge of the type, which a reader may then learn without decoding one edge: a column of ratings
// or years holds a handful of values, and a column of many stops the read at its limit. A table's
// cells are read page by page from the property's own streams (the declared one, and the overflow
// map's where a row has no declared cell), each page checked as the paged reads check it: the read
// costs about the property's bytes, not the table's (FOLLOWS of 5M edges: 73 MB fetched and
// checked for one property's values).

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/json/tagged_json.h"
#include "zelkra/core/json/write_records.h"
#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/core/runtime/statement_env.h"
#include "zelkra/storage/memtable/memtable_views.h"
#include "zelkra/storage/read/edges/edge_reader.h"
#include "zelkra/storage/read/edges/edge_table_rows.h"
#include "zelkra/storage/read/edges/overflow_property.h"
#include "zelkra/storage/record/query_limits.h"
#include "zelkra/storage/sst/edges/edge_property_pages.h"
#include "zelkra/storage/sst/edges/edge_sst_reader.h"

namespace zelkra::storage {
namespace {

// The distinct values gathered from the sources read so far, each once by its tagged text.
class DistinctEdgeValues {
 public:
  DistinctEdgeValues(size_t limit, const EdgeValueStop& stop) : limit_(limit), stop_(stop) {}

  // Adds `value` (none: the version lacks the property); false once past the limit, or at a new
  // value that the stop holds of (stopped()).
  bool add(const std::optional<core::Value>& value) {
    if (!value) {
      if (!out_.missing && stop_ && stop_(nullptr)) stopped_ = true;
      out_.missing = true;
      return !stopped_;
    }
    std::string text;
    value->serialize_json(text);
    if (seen_.insert(std::move(text)).second) {
      out_.values.push_back(*value);
      if (stop_ && stop_(&out_.values.back())) {
        stopped_ = true;
        return false;
      }
    }
    return out_.values.size() <= limit_;
  }
  bool add_all(const EdgePropertyValues& values) {
    if (values.missing && !add(std::nullopt)) return false;
    for (const core::Value& value : values.values) {
      if (!add(value)) return false;
    }
    return true;
  }
  bool stopped() const { return stopped_; }
  EdgePropertyValues take() { return std::move(out_); }

 private:
  size_t limit_;
  const EdgeValueStop& stop_;
  bool stopped_ = false;
  std::unordered_set<std::string> seen_;
  EdgePropertyValues out_;
};

constexpr std::string_view kPagedEdgeValuesEvent = "EdgeReader.property_values_pages";
// The rows of one read of a table's pages: a run of pages kept alive at once.
constexpr uint64_t kPagedEdgeValuesRows = 65536;

// Whether a table's values are read from the property's own pages: unless
// ZELKRA_EDGE_VALUES_PAGES is exactly "0" (then from the whole object, fetched and checked).
bool edge_values_pages_road() {
  const char* text = core::env_value("ZELKRA_EDGE_VALUES_PAGES");
  return text == nullptr || std::string_view(text) != "0";
}

// Hashes a cell text as its view, so that a row's view is looked up without a copy.
struct EdgeCellTextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// The cell texts met so far, by stream (0 declared, 1 overflow), each decoded once: a text met
// again adds nothing new, and a column of a few values meets them over and over. At most
// `limit` each; found by hash (a search in place compared a row with a dozen texts on average,
// most of the walk over a column of 25 years).
class EdgeCellTexts {
 public:
  EdgeCellTexts(DistinctEdgeValues& values, const std::string& property, size_t limit)
      : values_(values), property_(property), limit_(limit) {}

  // Adds the cell of `row` from `stream` (none: the row has no value); false past the limit.
  bool add(std::optional<std::string_view> cell, int stream, uint64_t row) {
    if (!cell) return values_.add(std::nullopt);
    std::unordered_set<std::string, EdgeCellTextHash, std::equal_to<>>& texts = seen_[stream];
    if (texts.find(*cell) != texts.end()) return true;
    if (texts.size() == limit_) return false;
    texts.emplace(*cell);
    std::optional<core::Value> value;
    try {
      value = stream == 0 ? std::optional<core::Value>(core::value_json::value_from_json(*cell))
                          : overflow_property(*cell, property_);
    } catch (const core::JsonError& e) {
      throw core::StorageError::invariant(
          fmt::format("edge property '{}' decode at idx {}: {}", property_, row, e.what()));
    }
    return values_.add(value);
  }

 private:
  DistinctEdgeValues& values_;
  const std::string& property_;
  size_t limit_;
  std::unordered_set<std::string, EdgeCellTextHash, std::equal_to<>> seen_[2];
};

// How a table holds a property stream: not at all, in checked pages, or in a form read whole.
enum class EdgeValuesStream : uint8_t { Absent, Pages, Whole };

EdgeValuesStream edge_values_stream(const sst::edges::PagedEdgeReader& reader,
                                    std::string_view name) {
  for (const sst::edges::EdgeSectionEntry& entry : reader.footer().sections) {
    if (entry.kind != sst::edges::section_kind::kPropertyStream || entry.name != name) continue;
    const bool pages = entry.codec == sst::edges::kPropertyCodecPages ||
                       entry.codec == sst::edges::kPropertyCodecPagesZstd;
    return pages && reader.page_verified() ? EdgeValuesStream::Pages : EdgeValuesStream::Whole;
  }
  return EdgeValuesStream::Absent;
}

// One table's values of the property read page by page through `reader` (the outer none when a
// stream it needs is not held in checked pages, or the table's rows are not the reader's: the
// whole object then serves), or the inner none past the limit; those met up to a value `stop`
// holds of, with `stopped` set. The overflow stream is read only over runs where a row lacks a
// declared cell.
std::optional<std::optional<EdgePropertyValues>> paged_table_property_values(
    const sst::edges::PagedEdgeReader& reader, const catalog::SstDescriptor& sst, bool declared,
    const std::string& property, size_t limit, const EdgeValueStop& stop, bool& stopped) {
  const uint64_t rows = sst.row_count;
  if (rows != reader.footer().edge_count) return std::nullopt;
  const EdgeValuesStream own =
      declared ? edge_values_stream(reader, property) : EdgeValuesStream::Absent;
  const EdgeValuesStream overflow = edge_values_stream(reader, sst::edges::kOverflowStreamName);
  if (own == EdgeValuesStream::Whole || overflow == EdgeValuesStream::Whole) return std::nullopt;
  core::profile::record(kPagedEdgeValuesEvent, 0);
  DistinctEdgeValues values(limit, stop);
  EdgeCellTexts texts(values, property, limit);
  for (uint64_t start = 0; start < rows; start += kPagedEdgeValuesRows) {
    if (const QueryLimits* limits = installed_query_limits()) limits->check_cancel_and_deadline();
    const uint64_t end = std::min(rows, start + kPagedEdgeValuesRows);
    std::optional<sst::edges::PropertyCellViews> cells;
    if (own == EdgeValuesStream::Pages) cells = reader.edge_property_views(property, start, end);
    const bool whole = cells && std::all_of(cells->cells.begin(), cells->cells.end(),
                                            [](const auto& cell) { return cell.has_value(); });
    std::optional<sst::edges::PropertyCellViews> rest;
    if (!whole && overflow == EdgeValuesStream::Pages) {
      rest = reader.edge_property_views(sst::edges::kOverflowStreamName, start, end);
    }
    for (uint64_t row = start; row < end; ++row) {
      std::optional<std::string_view> cell;
      int stream = 0;
      if (cells) cell = cells->cells[row - start];
      if (!cell && rest) {
        cell = rest->cells[row - start];
        stream = 1;
      }
      if (!texts.add(cell, stream, row)) {
        stopped = values.stopped();
        return stopped ? std::optional<EdgePropertyValues>(values.take()) : std::nullopt;
      }
    }
  }
  return values.take();
}

// One table's values of the property from the whole object, or none past the limit; those met
// up to a value `stop` holds of, with `stopped` set. Each distinct cell text (the declared
// stream's, else the overflow map's) is decoded once.
std::optional<EdgePropertyValues> table_property_values(const SnapshotState& state,
                                                        const catalog::SstDescriptor& sst,
                                                        std::string_view edge_type,
                                                        const std::string& property, size_t limit,
                                                        const EdgeValueStop& stop, bool& stopped) {
  const Bytes bytes = state.fetch_object_checked(sst);
  const sst::edges::EdgeSstReader reader = sst::edges::EdgeSstReader::open_view(
      bytes, std::string_view(reinterpret_cast<const char*>(bytes->data()),
                              static_cast<size_t>(bytes->size())));
  std::optional<sst::edges::PropertyColumnView> declared;
  for (const std::string& name : declared_edge_property_names(state.manifest().schema, edge_type)) {
    if (name == property) declared = reader.property_column_view(name);
  }
  const std::optional<sst::edges::PropertyColumnView> overflow =
      reader.property_column_view(sst::edges::kOverflowStreamName);
  DistinctEdgeValues values(limit, stop);
  EdgeCellTexts texts(values, property, limit);
  for (uint64_t row = 0; row < sst.row_count; ++row) {
    if (row % 4096 == 0) {
      if (const QueryLimits* limits = installed_query_limits()) limits->check_cancel_and_deadline();
    }
    std::optional<std::string_view> cell;
    int stream = 0;
    if (declared && row < declared->row_count()) cell = declared->cell(row);
    if (!cell && overflow && row < overflow->row_count()) {
      cell = overflow->cell(row);
      stream = 1;
    }
    if (!texts.add(cell, stream, row)) {
      stopped = values.stopped();
      return stopped ? std::optional<EdgePropertyValues>(values.take()) : std::nullopt;
    }
  }
  return values.take();
}

// What a table's read keeps: its values, or none past the limit.
struct KeptTableValues {
  std::optional<EdgePropertyValues> values;
};

}  // namespace

std::optional<EdgePropertyValues> EdgeReader::property_values(std::string_view edge_type,
                                                              const std::string& property,
                                                              size_t limit, bool kept_only,
                                                              const EdgeValueStop& stop) const {
  DistinctEdgeValues values(limit, stop);
  // Past the limit: none. At a value the stop holds of: those met, that one among them.
  const auto ended = [&]() -> std::optional<EdgePropertyValues> {
    if (values.stopped()) return values.take();
    return std::nullopt;
  };
  for (const MemtableMap* part : {&state_.memtable(), state_.staged()}) {
    if (part == nullptr) continue;
    MemtableRange range = memtable_range_for_name(*part, edge_type);
    while (std::optional<MemtableItem> item = range.next()) {
      const MemKey::Edge* key = item->first->as_edge();
      if (key == nullptr || key->edge_type != edge_type) continue;
      const MemtableEntry& entry = *item->second;
      const std::optional<core::Value> value =
          entry.is_tombstone() || !entry.payload
              ? std::nullopt
              : core::EdgeWriteRecord::property_from_json(*entry.payload, property);
      if (!values.add(value)) return ended();
    }
  }
  const SstGroup* group =
      state_.manifest_state().sst_index->lookup(catalog::SstKind::EdgesFwd, edge_type);
  if (group == nullptr) return values.take();
  for (const size_t position : group->positions) {
    const catalog::SstDescriptor& sst = state_.sst_at(position);
    // Each part after its length, so that no two pairs give one key.
    const std::string object = state_.object_key(sst.path);
    std::string key = "edge-values:";
    for (std::string_view part :
         {std::string_view(object), std::string_view(property), edge_type}) {
      key += std::to_string(part.size());
      key += ':';
      key += part;
    }
    key += std::to_string(limit);
    std::shared_ptr<const KeptTableValues> kept =
        std::static_pointer_cast<const KeptTableValues>(kept_stream(key));
    if (kept == nullptr && kept_only) return std::nullopt;
    bool stopped = false;  // the table's read ended at a value the stop holds of: not kept
    if (kept == nullptr) {
      auto read = std::make_shared<KeptTableValues>();
      std::optional<std::optional<EdgePropertyValues>> paged;
      if (edge_values_pages_road()) {
        const std::vector<std::string> names =
            declared_edge_property_names(state_.manifest().schema, edge_type);
        const bool declared = std::find(names.begin(), names.end(), property) != names.end();
        paged = paged_table_property_values(*paged_reader(object), sst, declared, property, limit,
                                            stop, stopped);
      }
      read->values =
          paged ? std::move(*paged)
                : table_property_values(state_, sst, edge_type, property, limit, stop, stopped);
      if (!stopped) {
        uint64_t bytes = sizeof(KeptTableValues) + key.size();
        if (read->values) bytes += read->values->values.size() * (sizeof(core::Value) + 16);
        keep_stream(key, read, bytes);
      }
      kept = std::move(read);
    }
    // A table read that stopped holds the value the stop holds of, which stops these too.
    if (!kept->values || !values.add_all(*kept->values) || stopped) return ended();
  }
  return values.take();
}

}  // namespace zelkra::storage
