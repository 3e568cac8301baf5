#include "zelkra/query/exec/columnar/far_nodes.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/core/runtime/statement_env.h"
#include "zelkra/query/expr/values/value_conversions.h"
#include "zelkra/query/plan/query_errors.h"

namespace zelkra::query::exec::columnar {

std::vector<std::optional<NodeValue>> read_far_nodes(const GraphReads& reads,
                                                     const std::optional<std::string>& label,
                                                     std::span<const core::NodeId> ids,
                                                     const std::vector<std::string>& properties) {
  if (ids.empty()) return {};
  std::vector<std::optional<NodeValue>> found =
      reads.batch_lookup_nodes_projected(label, ids, properties);
  if (found.size() != ids.size()) {
    throw plan::ExecError::runtime("batched node lookup returned a misaligned result");
  }
  return found;
}

std::optional<GraphReads::NodeColumns> gather_far_columns(
    const GraphReads& reads, const std::optional<std::string>& label,
    std::span<const core::NodeId> ids, const std::vector<std::string>& properties,
    uint64_t scan_minimum, GraphReads::GatherDemand* demand) {
  GraphReads::NodeColumns columns;
  if (!reads.gather_node_columns(label, ids, properties, scan_minimum, columns, demand)) {
    return std::nullopt;
  }
  if (columns.found.size() != ids.size() || columns.label_set.size() != ids.size() ||
      columns.columns.size() != properties.size()) {
    throw plan::ExecError::runtime("gathered node columns are misaligned");
  }
  for (const std::vector<core::Value>& column : columns.columns) {
    if (column.size() != ids.size()) {
      throw plan::ExecError::runtime("gathered node columns are misaligned");
    }
  }
  core::profile::record("Columnar.far_gather", 0);
  return columns;
}

std::optional<std::vector<std::optional<NodeValue>>> gather_far_nodes(
    const GraphReads& reads, const std::optional<std::string>& label,
    std::span<const core::NodeId> ids, const std::vector<std::string>& properties,
    uint64_t scan_minimum, GraphReads::GatherDemand* demand) {
  if (ids.empty()) return std::vector<std::optional<NodeValue>>();
  std::optional<GraphReads::NodeColumns> gathered =
      gather_far_columns(reads, label, ids, properties, scan_minimum, demand);
  if (!gathered) return std::nullopt;
  GraphReads::NodeColumns& columns = *gathered;
  std::vector<std::optional<NodeValue>> out(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    if (columns.found[i] == 0) continue;
    NodeValue& node = out[i].emplace();
    node.id = ids[i];
    const std::vector<std::string>& names = columns.label_sets.at(columns.label_set[i]);
    node.labels.insert(names.begin(), names.end());
    for (size_t p = 0; p < properties.size(); ++p) {
      core::Value& value = columns.columns[p][i];
      if (value.kind() == core::Value::Kind::Null) continue;
      node.properties.emplace(properties[p], runtime_value_from_value(std::move(value)));
    }
  }
  return out;
}

std::vector<NodeValue> read_label_nodes(const GraphReads& reads, const std::string& label,
                                        const std::vector<std::string>& properties) {
  return reads.scan_nodes_projected(label, {}, properties);
}

namespace {

bool bit_set(const void* bits, int64_t i) {
  return (static_cast<const uint8_t*>(bits)[i >> 3] >> (i & 7) & 1) != 0;
}

// The runtime value of a column's cell, as the row road reads the property.
RuntimeValue column_value(const core::ColumnCells& column, int64_t row) {
  using K = core::ColumnCells::Kind;
  if (column.kind == K::Absent) return RuntimeValue::null();
  if (column.kind == K::Values) {
    return runtime_value_from_value((*column.decoded)[static_cast<size_t>(row)]);
  }
  if (column.kind == K::Tagged) {
    const core::TaggedCell& t = column.tagged[row];
    switch (t.tag) {
      case core::TaggedCell::Tag::Null:
        return RuntimeValue::null();
      case core::TaggedCell::Tag::Bool:
        return RuntimeValue::boolean(t.b);
      case core::TaggedCell::Tag::Int:
        return RuntimeValue::integer(t.i);
      case core::TaggedCell::Tag::Float:
        return RuntimeValue::floating(t.f);
      case core::TaggedCell::Tag::Text:
        return RuntimeValue::string(std::string(t.text, t.length));
      case core::TaggedCell::Tag::Other:
        return runtime_value_from_value(*t.other);
    }
    return RuntimeValue::null();
  }
  const int64_t at = column.offset + row;
  if (column.validity != nullptr && !bit_set(column.validity, at)) return RuntimeValue::null();
  switch (column.kind) {
    case K::Bool:
      return RuntimeValue::boolean(bit_set(column.values, at));
    case K::Int32:
      return RuntimeValue::integer(static_cast<const int32_t*>(column.values)[at]);
    case K::Int64:
      return RuntimeValue::integer(static_cast<const int64_t*>(column.values)[at]);
    case K::Float32:
      return RuntimeValue::floating(
          static_cast<double>(static_cast<const float*>(column.values)[at]));
    case K::Float64:
      return RuntimeValue::floating(static_cast<const double*>(column.values)[at]);
    case K::Utf8: {
      const auto* offsets = static_cast<const int32_t*>(column.offsets);
      return RuntimeValue::string(std::string(column.text + offsets[at],
                                              static_cast<size_t>(offsets[at + 1] - offsets[at])));
    }
    case K::LargeUtf8: {
      const auto* offsets = static_cast<const int64_t*>(column.offsets);
      return RuntimeValue::string(std::string(column.text + offsets[at],
                                              static_cast<size_t>(offsets[at + 1] - offsets[at])));
    }
    default:
      break;
  }
  throw plan::ExecError::runtime("a column of an unknown kind");
}

// The kept form of one cell of `column`: text and other values are copied into the chunk.
core::TaggedCell kept_cell(const core::ColumnCells& column, int64_t row,
                           KeptFarNodes::Chunk& chunk) {
  using K = core::ColumnCells::Kind;
  using Tag = core::TaggedCell::Tag;
  core::TaggedCell out;
  const auto text = [&](const char* bytes, size_t length) {
    out.tag = Tag::Text;
    out.length = static_cast<uint32_t>(length);
    out.i = static_cast<int64_t>(chunk.text.size());
    chunk.text.append(bytes, length);
  };
  const auto other = [&](const core::Value& value) {
    out.tag = Tag::Other;
    out.i = static_cast<int64_t>(chunk.others.size());
    chunk.others.push_back(value);
  };
  if (column.kind == K::Absent) return out;
  if (column.kind == K::Values) {
    const core::Value& value = (*column.decoded)[static_cast<size_t>(row)];
    if (value.kind() != core::Value::Kind::Null) other(value);
    return out;
  }
  if (column.kind == K::Tagged) {
    const core::TaggedCell& t = column.tagged[row];
    if (t.tag == Tag::Text) {
      text(t.text, t.length);
    } else if (t.tag == Tag::Other) {
      other(*t.other);
    } else {
      out = t;
    }
    return out;
  }
  const int64_t at = column.offset + row;
  if (column.validity != nullptr && !bit_set(column.validity, at)) return out;
  switch (column.kind) {
    case K::Bool:
      out.tag = Tag::Bool;
      out.b = bit_set(column.values, at);
      return out;
    case K::Int32:
      out.tag = Tag::Int;
      out.i = static_cast<const int32_t*>(column.values)[at];
      return out;
    case K::Int64:
      out.tag = Tag::Int;
      out.i = static_cast<const int64_t*>(column.values)[at];
      return out;
    case K::Float32:
      out.tag = Tag::Float;
      out.f = static_cast<double>(static_cast<const float*>(column.values)[at]);
      return out;
    case K::Float64:
      out.tag = Tag::Float;
      out.f = static_cast<const double*>(column.values)[at];
      return out;
    case K::Utf8: {
      const auto* offsets = static_cast<const int32_t*>(column.offsets);
      text(column.text + offsets[at], static_cast<size_t>(offsets[at + 1] - offsets[at]));
      return out;
    }
    case K::LargeUtf8: {
      const auto* offsets = static_cast<const int64_t*>(column.offsets);
      text(column.text + offsets[at], static_cast<size_t>(offsets[at + 1] - offsets[at]));
      return out;
    }
    default:
      break;
  }
  throw plan::ExecError::runtime("a column of an unknown kind");
}

// The runtime value of a kept cell.
RuntimeValue kept_value(const core::TaggedCell& t, const KeptFarNodes::Chunk& chunk) {
  using Tag = core::TaggedCell::Tag;
  switch (t.tag) {
    case Tag::Null:
      return RuntimeValue::null();
    case Tag::Bool:
      return RuntimeValue::boolean(t.b);
    case Tag::Int:
      return RuntimeValue::integer(t.i);
    case Tag::Float:
      return RuntimeValue::floating(t.f);
    case Tag::Text:
      return RuntimeValue::string(chunk.text.substr(static_cast<size_t>(t.i), t.length));
    case Tag::Other:
      return runtime_value_from_value(chunk.others[static_cast<size_t>(t.i)]);
  }
  return RuntimeValue::null();
}

// One column scan with identity: takes the visitor and the filter of its cells.
using FarColumnScan = std::function<bool(const LabelColumnsVisitor&, const LabelColumnsFilter&)>;

// Keeps the nodes of one column scan as chunks in part order; `label` is the label scanned (null:
// a scan of every node, whose label sets are given). With `least_only`, a node of several labels
// is kept only when `label` is the least of them. False when the scan declines or the chunks do
// not ascend.
bool keep_scanned_chunks(const FarColumnScan& scan, const std::string* label, size_t width,
                         bool least_only, std::vector<KeptFarNodes::Chunk>& chunks, size_t& seen,
                         const KeptFarTest* passes) {
  std::mutex mutex;
  std::map<size_t, std::vector<KeptFarNodes::Chunk>> parts;  // a part's batches in order
  // Without `least_only` the cells are tested before the rows' ids are read; a scan of each
  // label counts every node it owns, so it tests them in the visitor.
  LabelColumnsFilter filter;
  if (passes != nullptr && !least_only) {
    filter = [passes](const LabelColumns& batch, std::vector<uint32_t>& selected) {
      std::erase_if(selected, [&](uint32_t k) { return !(*passes)(FarCells(batch, k)); });
    };
  }
  const bool answered = scan(
      [&](size_t part, const LabelColumns& batch) {
        KeptFarNodes::Chunk chunk;
        chunk.ids.reserve(batch.rows.size());
        chunk.label_set.reserve(batch.rows.size());
        chunk.cells.reserve(batch.rows.size() * width);
        std::map<const std::vector<std::string>*, uint32_t> sets;
        size_t owned = 0;
        for (size_t k = 0; k < batch.rows.size(); ++k) {
          const std::vector<std::string>* labels = batch.labels[k];
          if (least_only && labels != nullptr && labels->size() > 1 &&
              *std::min_element(labels->begin(), labels->end()) != *label) {
            continue;
          }
          ++owned;
          if (passes != nullptr && !(*passes)(FarCells(batch, k))) continue;
          const auto [it, added] =
              sets.try_emplace(labels, static_cast<uint32_t>(chunk.label_sets.size()));
          if (added) {
            if (labels != nullptr) {
              chunk.label_sets.push_back(*labels);
            } else if (label != nullptr) {
              chunk.label_sets.push_back({*label});
            } else {
              chunk.label_sets.emplace_back();
            }
          }
          chunk.ids.push_back(batch.ids[k]);
          chunk.label_set.push_back(it->second);
          for (size_t p = 0; p < width; ++p) {
            chunk.cells.push_back(kept_cell(batch.columns[p], batch.rows[k], chunk));
          }
        }
        const std::lock_guard lock(mutex);
        seen += owned;
        if (!chunk.ids.empty()) parts[part].push_back(std::move(chunk));
        return true;
      },
      filter);
  if (!answered) return false;
  for (auto& [part, part_chunks] : parts) {
    for (KeptFarNodes::Chunk& chunk : part_chunks) {
      if (!std::is_sorted(chunk.ids.begin(), chunk.ids.end())) return false;
      if (!chunks.empty() && !(chunks.back().ids.back() < chunk.ids.front())) return false;
      chunks.push_back(std::move(chunk));
    }
  }
  return true;
}

// Keeps the nodes of one label's column scan as keep_scanned_chunks does.
bool keep_label_chunks(const GraphReads& reads, const std::string& label,
                       const std::vector<std::string>& properties, bool least_only,
                       std::vector<KeptFarNodes::Chunk>& chunks, size_t& seen,
                       const KeptFarTest* passes = nullptr) {
  return keep_scanned_chunks(
      [&](const LabelColumnsVisitor& visit, const LabelColumnsFilter& filter) {
        return reads.scan_label_columns(label, properties, true, visit, filter);
      },
      &label, properties.size(), least_only, chunks, seen, passes);
}

// Keeps the nodes of the scan of every node (none when it declines), their cells tested
// before their ids and label sets are read.
bool keep_every_node_chunks(const GraphReads& reads, const std::vector<std::string>& properties,
                            std::vector<KeptFarNodes::Chunk>& chunks, const KeptFarTest& passes) {
  size_t seen = 0;
  return keep_scanned_chunks(
      [&](const LabelColumnsVisitor& visit, const LabelColumnsFilter& filter) {
        return reads.scan_every_node_columns(properties, true, visit, filter);
      },
      nullptr, properties.size(), false, chunks, seen, &passes);
}

// The first of `lasts` (ascending) not below `want`, found without a branch per step: the chunk
// a far node is in is looked up once or twice per match, and a search whose steps go either way
// at random mispredicted about one branch in two.
size_t chunk_bound(std::span<const unsigned __int128> lasts, unsigned __int128 want) {
  if (lasts.empty()) return 0;
  const unsigned __int128* base = lasts.data();
  size_t n = lasts.size();
  while (n > 1) {
    const size_t half = n / 2;
    base += base[half - 1] < want ? half : 0;
    n -= half;
  }
  return static_cast<size_t>(base - lasts.data()) + (*base < want ? 1 : 0);
}

// Buckets per chunk in a label's chunk directory: with four, a far node's chunk is the bucket's
// first or the next one for ids spread evenly, at 16 bytes per chunk of some thousand nodes.
constexpr size_t kFarChunkBuckets = 4;
// Steps forward from a bucket's first chunk before the rest is halved (ids spread unevenly).
constexpr size_t kFarChunkSteps = 8;

// An unlabelled keep with a test scans every node, testing cells before ids, unless
// ZELKRA_FAR_SCREEN is exactly "0".
bool far_screen_on() {
  const char* text = core::env_value("ZELKRA_FAR_SCREEN");
  return text == nullptr || std::string_view(text) != "0";
}

// The chunk directory of KeptFarNodes is built unless ZELKRA_FAR_CHUNK_DIRECTORY is exactly "0".
bool far_chunk_directory_on() {
  const char* text = core::env_value("ZELKRA_FAR_CHUNK_DIRECTORY");
  return text == nullptr || std::string_view(text) != "0";
}

}  // namespace

KeptFarNodes::Buckets KeptFarNodes::Buckets::of_ids(std::span<const core::NodeId> ids) {
  KeptFarNodes::Buckets buckets;
  buckets.first = kept_id_number(ids.front());
  const size_t count = ids.size();
  buckets.scale = static_cast<double>(count) /
                  (static_cast<double>(kept_id_number(ids.back()) - buckets.first) + 1.0);
  buckets.starts.assign(count + 1, static_cast<uint32_t>(count));
  buckets.top = static_cast<double>(count - 1);
  size_t next = 0;  // the first bucket whose start is not set
  for (size_t i = 0; i < count; ++i) {
    const size_t b = buckets.of(kept_id_number(ids[i]));
    for (; next <= b; ++next) buckets.starts[next] = static_cast<uint32_t>(i);
  }
  return buckets;
}

KeptFarNodes::Buckets KeptFarNodes::Buckets::of_numbers(
    std::span<const unsigned __int128> numbers) {
  KeptFarNodes::Buckets buckets;
  if (numbers.empty()) return buckets;
  buckets.first = numbers.front();
  const size_t count = numbers.size() * kFarChunkBuckets;
  buckets.scale =
      static_cast<double>(count) / (static_cast<double>(numbers.back() - buckets.first) + 1.0);
  buckets.starts.assign(count + 1, static_cast<uint32_t>(numbers.size()));
  buckets.top = static_cast<double>(count - 1);
  size_t next = 0;  // the first bucket whose start is not set
  for (size_t i = 0; i < numbers.size(); ++i) {
    const size_t b = buckets.of(numbers[i]);
    for (; next <= b; ++next) buckets.starts[next] = static_cast<uint32_t>(i);
  }
  return buckets;
}

size_t KeptFarNodes::chunk_of(size_t l, unsigned __int128 want) const {
  const std::vector<unsigned __int128>& lasts = lasts_[l];
  if (chunk_directories_.empty()) return chunk_bound(lasts, want);
  // Past the label's last id, or at most its first chunk's last: no bucket to read.
  if (lasts.empty() || lasts.back() < want) return lasts.size();
  if (!(lasts.front() < want)) return 0;
  // The bucket's first chunk is never past the one sought: a chunk whose last id is not below
  // `want` has its last id in want's bucket or a later one, as the buckets ascend with the ids.
  const Buckets& directory = chunk_directories_[l];
  size_t c = directory.starts[directory.of(want)];
  for (size_t step = 0; lasts[c] < want; ++c, ++step) {
    if (step == kFarChunkSteps) return c + chunk_bound(std::span(lasts).subspan(c), want);
  }
  return c;
}

std::optional<KeptFarNodes::Place> KeptFarNodes::find(core::NodeId id) const {
  const unsigned __int128 want = kept_id_number(id);
  for (size_t l = 0; l < labels_.size(); ++l) {
    const std::vector<unsigned __int128>& lasts = lasts_[l];
    const size_t c = chunk_of(l, want);
    if (c == lasts.size()) continue;
    const Buckets& buckets = buckets_[l][c];
    if (want < buckets.first) continue;
    const size_t b = buckets.of(want);
    const std::span<const core::NodeId> ids = labels_[l][c].ids;
    const auto begin = ids.begin() + buckets.starts[b];
    const auto end = ids.begin() + buckets.starts[b + 1];
    // A bucket holds an id or two when the ids are spread evenly; many only when they are not.
    const auto at =
        end - begin <= 8
            ? std::find(begin, end, id)
            : std::lower_bound(begin, end, id, [](const core::NodeId& x, const core::NodeId& y) {
                return kept_id_number(x) < kept_id_number(y);
              });
    if (at == end || !(*at == id)) continue;
    return Place{&labels_[l][c], static_cast<size_t>(at - ids.begin())};
  }
  return std::nullopt;
}

void KeptFarNodes::prefetch(core::NodeId id, Prefetch what) const {
  const unsigned __int128 want = kept_id_number(id);
  for (size_t l = 0; l < labels_.size(); ++l) {
    const size_t c = chunk_of(l, want);
    if (c == lasts_[l].size()) continue;
    const Buckets& buckets = buckets_[l][c];
    if (want < buckets.first) continue;  // not among them
    const size_t b = buckets.of(want);
    if (what == Prefetch::Buckets) {
      __builtin_prefetch(&buckets.starts[b]);
      continue;
    }
    const size_t at = buckets.starts[b];
    const Chunk& chunk = labels_[l][c];
    if (at == chunk.ids.size()) continue;
    __builtin_prefetch(&chunk.ids[at]);
    if (what == Prefetch::Labels) {
      __builtin_prefetch(&chunk.label_set[at]);
    } else if (!chunk.cells.empty()) {
      __builtin_prefetch(&chunk.cells[at * properties_.size()]);
    }
  }
}

bool KeptFarNodes::carries(const Place& at, const std::vector<std::string>& labels) const {
  const std::vector<std::string>& names = at.chunk->label_sets[at.chunk->label_set[at.row]];
  return std::all_of(labels.begin(), labels.end(), [&](const std::string& label) {
    return std::find(names.begin(), names.end(), label) != names.end();
  });
}

size_t KeptFarNodes::property_index(const std::string& key) const {
  return static_cast<size_t>(std::find(properties_.begin(), properties_.end(), key) -
                             properties_.begin());
}

RuntimeValue KeptFarNodes::value(const Place& at, size_t p) const {
  if (p >= properties_.size()) return RuntimeValue::null();
  const core::TaggedCell& cell = at.chunk->cells[at.row * properties_.size() + p];
  if (cell.tag == core::TaggedCell::Tag::Null) return RuntimeValue::null();
  return kept_value(cell, *at.chunk);
}

cells::Cell KeptFarNodes::cell(const Place& at, size_t p) const {
  if (p >= properties_.size()) return cells::Cell{};
  const core::TaggedCell& t = at.chunk->cells[at.row * properties_.size() + p];
  using Tag = core::TaggedCell::Tag;
  if (t.tag == Tag::Text) {
    cells::Cell c;
    c.kind = cells::CellKind::Text;
    c.s = std::string_view(at.chunk->text).substr(static_cast<size_t>(t.i), t.length);
    return c;
  }
  if (t.tag == Tag::Other) return cells::cell_of(at.chunk->others[static_cast<size_t>(t.i)]);
  return cells::cell_of(t);
}

NodeValue KeptFarNodes::node(core::NodeId id, const Place& at) const {
  const size_t width = properties_.size();
  NodeValue node;
  node.id = id;
  const std::vector<std::string>& names = at.chunk->label_sets[at.chunk->label_set[at.row]];
  node.labels.insert(names.begin(), names.end());
  for (size_t p = 0; p < width; ++p) {
    const core::TaggedCell& cell = at.chunk->cells[at.row * width + p];
    if (cell.tag == core::TaggedCell::Tag::Null) continue;
    node.properties.emplace(properties_[p], kept_value(cell, *at.chunk));
  }
  return node;
}

std::optional<NodeValue> KeptFarNodes::node(core::NodeId id) const {
  const std::optional<Place> at = find(id);
  if (!at) return std::nullopt;
  return node(id, *at);
}

std::unique_ptr<KeptFarNodes> keep_far_nodes(const GraphReads& reads,
                                             const std::optional<std::string>& label,
                                             const std::vector<std::string>& properties,
                                             const KeptFarTest* passes) {
  auto kept = std::make_unique<KeptFarNodes>();
  kept->properties_ = properties;
  const bool directory = far_chunk_directory_on();
  const auto index = [&](std::vector<KeptFarNodes::Chunk>& chunks) {
    std::vector<unsigned __int128>& lasts = kept->lasts_.emplace_back();
    std::vector<KeptFarNodes::Buckets>& buckets = kept->buckets_.emplace_back();
    for (KeptFarNodes::Chunk& chunk : chunks) {
      chunk.first = kept->size_;
      kept->size_ += chunk.ids.size();
      lasts.push_back(kept_id_number(chunk.ids.back()));
      buckets.push_back(KeptFarNodes::Buckets::of_ids(chunk.ids));
    }
    if (directory) kept->chunk_directories_.push_back(KeptFarNodes::Buckets::of_numbers(lasts));
  };
  if (!label && passes != nullptr && far_screen_on()) {
    // One scan of every node sees each node once, nodes without a label too, so no count of
    // owned nodes is needed and the cells are tested before the ids and label sets are read:
    // a test that keeps few nodes reads few ids. Each label's scan below counts every node.
    std::vector<KeptFarNodes::Chunk>& chunks = kept->labels_.emplace_back();
    if (keep_every_node_chunks(reads, properties, chunks, *passes)) {
      index(chunks);
      if (directory) core::profile::record("Columnar.far_chunk_directory", 0);
      core::profile::record("Columnar.far_screen_every_node", 0);
      return kept;
    }
    kept->labels_.clear();
  }
  const std::vector<std::string> names = label ? std::vector{*label} : reads.label_names();
  if (names.empty()) return nullptr;
  size_t seen = 0;
  for (const std::string& name : names) {
    std::vector<KeptFarNodes::Chunk>& chunks = kept->labels_.emplace_back();
    if (!keep_label_chunks(reads, name, properties, !label, chunks, seen, passes)) return nullptr;
    index(chunks);
  }
  if (directory) core::profile::record("Columnar.far_chunk_directory", 0);
  // Nodes without a label: in no label's columns.
  if (!label && seen != reads.count_nodes(std::nullopt)) return nullptr;
  return kept;
}

RuntimeValue FarCells::value(size_t p) const {
  return column_value(batch_.columns[p], batch_.rows[k_]);
}

cells::Cell FarCells::cell(size_t p) const {
  return cells::cell_at(batch_.columns[p], batch_.rows[k_]);
}

std::optional<std::vector<core::NodeId>> far_passing_ids(
    const GraphReads& reads, const std::optional<std::string>& label,
    const std::vector<std::string>& properties,
    const std::function<bool(const FarCells&)>& passes) {
  std::mutex mutex;
  std::vector<core::NodeId> ids;
  const LabelColumnsFilter cells = [&](const LabelColumns& batch, std::vector<uint32_t>& selected) {
    std::erase_if(selected, [&](uint32_t k) { return !passes(FarCells(batch, k)); });
  };
  // With `least`, a node of several labels is taken in the scan of the least of them only.
  const auto visitor = [&](const std::string* least, size_t& seen) {
    return [&, least](size_t, const LabelColumns& batch) {
      std::vector<core::NodeId> kept;
      size_t owned = 0;
      for (size_t k = 0; k < batch.rows.size(); ++k) {
        const std::vector<std::string>* labels = batch.labels[k];
        if (least != nullptr && labels != nullptr && labels->size() > 1 &&
            *std::min_element(labels->begin(), labels->end()) != *least) {
          continue;
        }
        ++owned;
        if (passes(FarCells(batch, k))) kept.push_back(batch.ids[k]);
      }
      const std::lock_guard lock(mutex);
      seen += owned;
      ids.insert(ids.end(), kept.begin(), kept.end());
      return true;
    };
  };
  size_t seen = 0;
  bool answered = false;
  if (label) {
    answered = reads.scan_label_columns(*label, properties, true, visitor(nullptr, seen), cells);
  } else {
    answered = reads.scan_every_node_columns(properties, true, visitor(nullptr, seen), cells);
    if (!answered) {
      // Each label's columns, the least label of a node answering for it; the cells are tested
      // in the visitor, which sees every node to count them.
      ids.clear();
      seen = 0;
      const std::vector<std::string> names = reads.label_names();
      answered = !names.empty();
      for (const std::string& name : names) {
        if (!answered) break;
        answered = reads.scan_label_columns(name, properties, true, visitor(&name, seen));
      }
      // Nodes without a label: in no label's columns.
      answered = answered && seen == reads.count_nodes(std::nullopt);
    }
  }
  if (!answered) return std::nullopt;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::optional<std::vector<NodeValue>> read_every_label_nodes(
    const GraphReads& reads, const std::vector<std::string>& properties,
    const std::vector<plan::PropertyPredicate>& predicates) {
  const std::vector<std::string> names = reads.label_names();
  if (names.empty()) return std::nullopt;
  // The columns the predicates read, by name.
  std::vector<std::string> tested;
  for (const plan::PropertyPredicate& p : predicates) p.add_properties(tested);
  std::vector<size_t> tested_columns;
  for (const std::string& name : tested) {
    const auto it = std::find(properties.begin(), properties.end(), name);
    if (it == properties.end()) throw plan::ExecError::runtime("a tested property is not read");
    tested_columns.push_back(static_cast<size_t>(it - properties.begin()));
  }
  size_t seen = 0;
  std::vector<NodeValue> nodes;
  for (const std::string& label : names) {
    // Parts may be visited side by side; each keeps its own nodes, joined in part order below.
    std::mutex mutex;
    std::map<size_t, std::vector<NodeValue>> parts;
    const bool answered = reads.scan_label_columns(
        label, properties, true, [&](size_t part, const LabelColumns& batch) {
          std::vector<NodeValue> read;
          size_t owned = 0;
          std::vector<RuntimeValue> values(tested.size());
          static const RuntimeValue kNull;
          const auto property = [&](const std::string& name) -> const RuntimeValue& {
            const auto it = std::find(tested.begin(), tested.end(), name);
            return it != tested.end() ? values[static_cast<size_t>(it - tested.begin())] : kNull;
          };
          for (size_t k = 0; k < batch.rows.size(); ++k) {
            const std::vector<std::string>* labels = batch.labels[k];
            // A node of several labels is read in the scan of the least of them only.
            if (labels != nullptr && labels->size() > 1 &&
                *std::min_element(labels->begin(), labels->end()) != label) {
              continue;
            }
            ++owned;
            for (size_t t = 0; t < tested.size(); ++t) {
              values[t] = column_value(batch.columns[tested_columns[t]], batch.rows[k]);
            }
            const bool passes =
                std::all_of(predicates.begin(), predicates.end(), [&](const auto& predicate) {
                  return scan_predicate_value(predicate, property) == std::optional<bool>(true);
                });
            if (!passes) continue;
            NodeValue& node = read.emplace_back();
            node.id = batch.ids[k];
            if (labels != nullptr) {
              node.labels.insert(labels->begin(), labels->end());
            } else {
              node.labels.insert(label);
            }
            for (size_t p = 0; p < properties.size(); ++p) {
              RuntimeValue value = column_value(batch.columns[p], batch.rows[k]);
              if (!value.is_null()) node.properties.emplace(properties[p], std::move(value));
            }
          }
          const std::lock_guard lock(mutex);
          seen += owned;
          std::vector<NodeValue>& kept = parts[part];
          if (kept.empty()) {
            kept = std::move(read);
          } else {
            std::move(read.begin(), read.end(), std::back_inserter(kept));
          }
          return true;
        });
    if (!answered) return std::nullopt;
    for (auto& [part, part_nodes] : parts) {
      std::move(part_nodes.begin(), part_nodes.end(), std::back_inserter(nodes));
    }
  }
  // Nodes without a label: in no label's columns.
  if (seen != reads.count_nodes(std::nullopt)) return std::nullopt;
  std::sort(nodes.begin(), nodes.end(),
            [](const NodeValue& a, const NodeValue& b) { return a.id < b.id; });
  return nodes;
}

}  // namespace zelkra::query::exec::columnar
