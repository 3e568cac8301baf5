#include "zelkra/query/exec/columnar/scan_cells.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <queue>
#include <span>
#include <string_view>

#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/core/runtime/statement_env.h"
#include "zelkra/query/exec/columnar/switches.h"
#include "zelkra/query/plan/query_errors.h"

namespace zelkra::query::exec::columnar {

size_t ScanCells::find(const core::NodeId& id, size_t first, size_t end) const {
  const auto in = [&](size_t from, size_t to) {
    const auto begin = ids_.begin() + static_cast<ptrdiff_t>(from);
    const auto stop = ids_.begin() + static_cast<ptrdiff_t>(to);
    const auto it = std::lower_bound(begin, stop, id);
    return it != stop && *it == id ? static_cast<size_t>(it - ids_.begin()) : ids_.size();
  };
  if (first < end && end <= ids_.size()) {
    if (const size_t at = in(first, end); at != ids_.size()) return at;
  }
  return in(0, ids_.size());
}

size_t ScanCells::column(const std::string& property) const {
  return static_cast<size_t>(std::find(properties_.begin(), properties_.end(), property) -
                             properties_.begin());
}

cells::Cell ScanCells::cell(size_t at, size_t column) const {
  const auto [c, row] = at_[at];
  const Chunk& chunk = chunks_[c];
  const core::TaggedCell& t = chunk.cells[row * properties_.size() + column];
  if (t.tag == core::TaggedCell::Tag::Text) {
    cells::Cell out;
    out.kind = cells::CellKind::Text;
    out.s = std::string_view(chunk.text).substr(static_cast<size_t>(t.i), t.length);
    return out;
  }
  if (t.tag == core::TaggedCell::Tag::Other) return cells::cell_of(chunk.others[t.i]);
  return cells::cell_of(t);
}

RuntimeValue ScanCells::value(size_t at, size_t column) const {
  return cells::value_of(cell(at, column));
}

NodeValue ScanCells::node(size_t at) const {
  const auto [c, row] = at_[at];
  const Chunk& chunk = chunks_[c];
  NodeValue node;
  node.id = ids_[at];
  const std::vector<std::string>& labels = chunk.label_sets[chunk.label_set[row]];
  node.labels.insert(labels.begin(), labels.end());
  for (size_t p = 0; p < properties_.size(); ++p) {
    RuntimeValue value = this->value(at, p);
    if (!value.is_null()) node.properties.emplace(properties_[p], std::move(value));
  }
  return node;
}

bool every_node_scan_on() {
  const char* text = core::env_value("ZELKRA_EVERY_NODE_SCAN");
  return text == nullptr || std::string_view(text) != "0";
}

bool every_node_cells_first_on() {
  const char* text = core::env_value("ZELKRA_EVERY_NODE_CELLS_FIRST");
  return text == nullptr || std::string_view(text) != "0";
}

bool start_screen_on() {
  const char* text = core::env_value("ZELKRA_SCAN_START_SCREEN");
  return text == nullptr || std::string_view(text) != "0";
}

bool tested_cells_once_on() {
  const char* text = std::getenv("ZELKRA_TESTED_CELLS_ONCE");
  return text == nullptr || std::string_view(text) != "0";
}

bool scan_cells_on(const core::EnvLookup& env) {
  return switch_on(env, "ZELKRA_COLUMNAR_SCAN_CELLS");
}

// Builds ScanCells from the chunks of each label's scan, each label's chunks in id order.
class ScanCellsBuilder {
 public:
  explicit ScanCellsBuilder(std::vector<std::string> properties) {
    out_.properties_ = std::move(properties);
  }

  // The kept form of one cell: text and other values are copied into the chunk.
  static core::TaggedCell kept(const cells::Cell& c, ScanCells::Chunk& chunk) {
    using Tag = core::TaggedCell::Tag;
    core::TaggedCell t;
    switch (c.kind) {
      case cells::CellKind::Null:
        break;
      case cells::CellKind::Bool:
        t.tag = Tag::Bool;
        t.b = c.b;
        break;
      case cells::CellKind::Int:
        t.tag = Tag::Int;
        t.i = c.i;
        break;
      case cells::CellKind::Float:
        t.tag = Tag::Float;
        t.f = c.f;
        break;
      case cells::CellKind::Text:
        t.tag = Tag::Text;
        t.length = static_cast<uint32_t>(c.s.size());
        t.i = static_cast<int64_t>(chunk.text.size());
        chunk.text.append(c.s);
        break;
      case cells::CellKind::Other:
        if (c.stored == nullptr) throw plan::ExecError::runtime("a scanned cell without a value");
        t.tag = Tag::Other;
        t.i = static_cast<int64_t>(chunk.others.size());
        chunk.others.push_back(*c.stored);
        break;
    }
    return t;
  }

  // Keeps the rows `selected` of `batch` (a batch of `label`'s scan) as one chunk.
  static ScanCells::Chunk chunk_of(const LabelColumns& batch, const std::vector<uint32_t>& selected,
                                   const std::string& label) {
    ScanCells::Chunk chunk;
    const size_t width = batch.columns.size();
    chunk.ids.reserve(selected.size());
    chunk.label_set.reserve(selected.size());
    chunk.cells.reserve(selected.size() * width);
    std::map<const std::vector<std::string>*, uint32_t> sets;
    for (const uint32_t k : selected) {
      const std::vector<std::string>* labels = batch.labels[k];
      const auto [it, added] =
          sets.try_emplace(labels, static_cast<uint32_t>(chunk.label_sets.size()));
      if (added) {
        chunk.label_sets.push_back(labels != nullptr ? *labels : std::vector<std::string>{label});
      }
      chunk.ids.push_back(batch.ids[k]);
      chunk.label_set.push_back(it->second);
      for (size_t p = 0; p < width; ++p) {
        chunk.cells.push_back(kept(cells::cell_at(batch.columns[p], batch.rows[k]), chunk));
      }
    }
    return chunk;
  }

  // Adds one label's chunks, in id order; false when they do not ascend.
  bool add_label(std::vector<ScanCells::Chunk> chunks) {
    std::vector<std::pair<uint32_t, uint32_t>> places;
    std::optional<core::NodeId> last;
    for (ScanCells::Chunk& chunk : chunks) {
      if (chunk.ids.empty()) continue;
      const auto c = static_cast<uint32_t>(out_.chunks_.size());
      for (size_t row = 0; row < chunk.ids.size(); ++row) {
        if (last && !(*last < chunk.ids[row])) return false;
        last = chunk.ids[row];
        places.emplace_back(c, static_cast<uint32_t>(row));
      }
      out_.chunks_.push_back(std::move(chunk));
    }
    labels_.push_back(std::move(places));
    return true;
  }

  // The kept nodes, the labels' runs merged by id.
  ScanCells finish() && {
    const auto id_of = [&](const std::pair<uint32_t, uint32_t>& p) -> const core::NodeId& {
      return out_.chunks_[p.first].ids[p.second];
    };
    if (labels_.size() == 1) {
      out_.at_ = std::move(labels_.front());
    } else {
      size_t total = 0;
      for (const auto& run : labels_) total += run.size();
      out_.at_.reserve(total);
      // (next id, label run, place in it), least id first
      using Head = std::pair<size_t, size_t>;
      const auto later = [&](const Head& a, const Head& b) {
        return id_of(labels_[b.first][b.second]) < id_of(labels_[a.first][a.second]);
      };
      std::priority_queue<Head, std::vector<Head>, decltype(later)> heads(later);
      for (size_t l = 0; l < labels_.size(); ++l) {
        if (!labels_[l].empty()) heads.emplace(l, 0);
      }
      while (!heads.empty()) {
        const auto [l, i] = heads.top();
        heads.pop();
        out_.at_.push_back(labels_[l][i]);
        if (i + 1 < labels_[l].size()) heads.emplace(l, i + 1);
      }
    }
    out_.ids_.reserve(out_.at_.size());
    for (const auto& p : out_.at_) out_.ids_.push_back(id_of(p));
    return std::move(out_);
  }

 private:
  ScanCells out_;
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> labels_;
};

namespace {

// A scan start of every node read by one scan whatever the nodes' labels.
constexpr const char* kEveryNodeScanEvent = "Columnar.every_node_scan";

// Parts may be visited side by side: each keeps its own chunks, joined in part order.
struct Parts {
  std::mutex mutex;
  std::map<size_t, std::vector<ScanCells::Chunk>> chunks;
  size_t owned = 0;  // nodes of the label's own seen (tested or not)

  std::vector<ScanCells::Chunk> joined() {
    std::vector<ScanCells::Chunk> out;
    for (auto& [part, part_chunks] : chunks) {
      std::move(part_chunks.begin(), part_chunks.end(), std::back_inserter(out));
    }
    return out;
  }
};

// One column scan: of `label`'s nodes, or (`label` null) of every node whatever its labels.
// `first_reads`: the columns `first` reads (empty: any).
bool scan_columns(const GraphReads& reads, const std::string* label,
                  const std::vector<std::string>& properties, const LabelColumnsVisitor& visit,
                  const LabelColumnsFilter& first, std::span<const size_t> first_reads = {},
                  ScanScreen* screen = nullptr) {
  if (label == nullptr) {
    return reads.scan_every_node_columns(properties, true, visit, first, first_reads, screen);
  }
  return reads.scan_label_columns(*label, properties, true, visit, first, first_reads, screen);
}

// Keeps the nodes of `label`'s scan (null: of every node) that pass; with `least_only` a node of
// several labels only when `label` is the least of them. Without it, the predicates test the
// cells first, which are in the columns `tested`.
bool scan_label_cells(const GraphReads& reads, const std::string* label,
                      const std::vector<std::string>& properties,
                      const std::optional<cells::CellPredicates>& selection,
                      std::span<const size_t> tested, bool least_only, Parts& parts,
                      ScanScreen* screen) {
  LabelColumnsFilter first;
  if (selection && !least_only) {
    first = [&](const LabelColumns& batch, std::vector<uint32_t>& selected) {
      selection->select(batch, selected);
    };
  }
  static const std::string kNoLabel;
  const std::string& name = label != nullptr ? *label : kNoLabel;
  return scan_columns(
      reads, label, properties,
      [&](size_t part, const LabelColumns& batch) {
        std::vector<uint32_t> selected;
        selected.reserve(batch.rows.size());
        for (uint32_t k = 0; k < batch.rows.size(); ++k) {
          const std::vector<std::string>* labels = batch.labels[k];
          if (least_only && labels != nullptr && labels->size() > 1 &&
              *std::min_element(labels->begin(), labels->end()) != name) {
            continue;
          }
          selected.push_back(k);
        }
        const size_t owned = selected.size();
        if (selection) selection->select(batch, selected);
        ScanCells::Chunk chunk = ScanCellsBuilder::chunk_of(batch, selected, name);
        const std::lock_guard lock(parts.mutex);
        parts.owned += owned;
        parts.chunks[part].push_back(std::move(chunk));
        return true;
      },
      first, first ? tested : std::span<const size_t>(), first ? screen : nullptr);
}

// The ids of `label`'s nodes (null: of every node) that pass, testing the predicates' cells
// alone, and how many rows were tested; none when the column scan declines.
std::optional<std::pair<std::vector<core::NodeId>, size_t>> passing_ids(
    const GraphReads& reads, const std::string* label,
    const std::vector<plan::PropertyPredicate>& predicates) {
  const std::vector<std::string> tested = cells::predicate_properties(predicates);
  const cells::CellPredicates selection(predicates, tested);
  std::mutex mutex;
  std::map<size_t, std::vector<core::NodeId>> passed;
  std::atomic<size_t> read = 0;
  // Rows whose page bounds show they cannot pass are left out, and counted as read.
  ScanScreen screen{&predicates};
  const bool answered = scan_columns(
      reads, label, tested,
      [&](size_t part, const LabelColumns& batch) {
        std::vector<uint32_t> selected(batch.rows.size());
        for (uint32_t k = 0; k < selected.size(); ++k) selected[k] = k;
        read += selected.size();
        selection.select(batch, selected);
        const std::lock_guard lock(mutex);
        std::vector<core::NodeId>& ids = passed[part];
        for (const uint32_t k : selected) ids.push_back(batch.ids[k]);
        return true;
      },
      [&](const LabelColumns& batch, std::vector<uint32_t>& selected) {
        read += selected.size();
        selection.select(batch, selected);
      },
      {}, &screen);
  if (!answered) return std::nullopt;
  std::vector<core::NodeId> ids;
  for (auto& [part, part_ids] : passed) ids.insert(ids.end(), part_ids.begin(), part_ids.end());
  return std::make_pair(std::move(ids), read.load() + screen.skipped.load());
}

}  // namespace

namespace {

// The kept nodes of one label's scan (every node's, `label` null), or, without a label, of each
// label's scan merged by id; none when a scan declines or, reading each label's columns, the
// nodes seen are not all the nodes (nodes without a label are in no label's columns).
std::optional<ScanStart> kept_cells(const GraphReads& reads, const std::string* label,
                                    bool each_label, const std::vector<std::string>& properties,
                                    const std::optional<cells::CellPredicates>& selection,
                                    std::span<const size_t> tested, ScanScreen* screen) {
  const std::vector<std::string> names =
      each_label ? reads.label_names() : std::vector<std::string>{label ? *label : ""};
  if (names.empty()) return std::nullopt;
  ScanCellsBuilder builder(properties);
  size_t owned = 0;
  for (const std::string& name : names) {
    Parts parts;
    if (!scan_label_cells(reads, each_label || label ? &name : nullptr, properties, selection,
                          tested, each_label, parts, screen)) {
      return std::nullopt;
    }
    owned += parts.owned;
    if (!builder.add_label(parts.joined())) return std::nullopt;
  }
  if (each_label && owned != reads.count_nodes(std::nullopt)) return std::nullopt;
  ScanStart start;
  start.cells = std::move(builder).finish();
  return start;
}

}  // namespace

std::optional<ScanStart> scan_start_cells(const GraphReads& reads,
                                          const std::optional<std::string>& label,
                                          const std::vector<std::string>& properties,
                                          const std::vector<plan::PropertyPredicate>& predicates,
                                          bool values) {
  std::optional<cells::CellPredicates> selection;
  if (!predicates.empty()) selection.emplace(predicates, properties);
  // The columns the predicates read: a filtered scan decodes the others only where a row passes.
  std::vector<size_t> tested;
  for (const std::string& name : cells::predicate_properties(predicates)) {
    const auto it = std::find(properties.begin(), properties.end(), name);
    if (it != properties.end()) tested.push_back(static_cast<size_t>(it - properties.begin()));
  }
  // Without a label, one scan of every node whatever its labels (nodes without a label
  // included) tests the cells first as a label's scan does: it finds the few nodes that pass,
  // and reads every node where each label's columns do not hold them all. With
  // ZELKRA_EVERY_NODE_SCAN=0, or where it declines, each label's columns only.
  const std::string* scanned = label ? &*label : nullptr;
  bool one_scan = label || every_node_scan_on();
  // Every read property is tested: the test decodes each read cell anyway, so one scan keeping
  // the passing rows' cells serves the test and the read, where finding the passing ids first
  // scans twice (a lookup of few passing nodes would read again what the test has decoded).
  const bool tested_once = values && !properties.empty() && tested.size() == properties.size() &&
                           !predicates.empty() && tested_cells_once_on();
  if (one_scan && !predicates.empty() && !tested_once) {
    // A filter that keeps few nodes: those nodes are looked up, as the filtered column scan
    // looks them up, and the read properties of the others are never decoded.
    std::optional<std::pair<std::vector<core::NodeId>, size_t>> passed =
        passing_ids(reads, scanned, predicates);
    if (!passed && label) return std::nullopt;
    one_scan = passed.has_value();
    // A lookup without a label reads more than a labelled one: without a label, lookups only
    // for one node in kFewShare * 8 or fewer (of 200k nodes, 19k looked up cost twice the scan).
    const size_t few = label ? kFewShare : kFewShare * 8;
    if (passed && passed->first.size() * few <= passed->second &&
        passed->first.size() <= kMostLookups) {
      if (!label) core::profile::record(kEveryNodeScanEvent, 0);
      std::vector<std::string> projection = properties;
      std::sort(projection.begin(), projection.end());
      ScanStart start;
      if (!values) {
        for (const core::NodeId& id : passed->first) start.nodes.emplace_back().id = id;
        core::profile::record("Columnar.scan_lookups", 0);
        return start;
      }
      for (std::optional<NodeValue>& node :
           reads.batch_lookup_nodes_projected(label, passed->first, projection)) {
        // The scan saw the node live in the same snapshot: the record road is the authority
        // where the two reads disagree.
        if (!node) return std::nullopt;
        start.nodes.push_back(std::move(*node));
      }
      core::profile::record("Columnar.scan_lookups", 0);
      return start;
    }
  }
  std::optional<ScanStart> start;
  // The cells of the passing nodes are read by a scan under the same page screen as the test:
  // row groups and pages whose value bounds show no row passes stay unread there too.
  ScanScreen kept_screen{&predicates};
  ScanScreen* screen = !predicates.empty() && start_screen_on() ? &kept_screen : nullptr;
  // Without a label, under predicates whose scan of every node answered: the passing nodes'
  // cells come from one more such scan, which tests the cells first and reads the ids and labels
  // only of the rows that pass (on a warm call all from kept cells). Each label's columns would
  // read and pick every node's row first.
  const bool cells_first = !label && one_scan && !predicates.empty() && every_node_cells_first_on();
  if (cells_first) {
    start = kept_cells(reads, nullptr, false, properties, selection, tested, screen);
    if (start) core::profile::record(kEveryNodeScanEvent, 0);
  }
  if (!start) {
    start = kept_cells(reads, scanned, !label, properties, selection, tested, screen);
    // A scan of every node read from each label's columns, as every_node reads it.
    if (start && !label) core::profile::record("Columnar.every_label_scan", 0);
  }
  if (!start && !label && one_scan && !cells_first) {
    start = kept_cells(reads, nullptr, false, properties, selection, tested, screen);
    if (start) core::profile::record(kEveryNodeScanEvent, 0);
  }
  if (start) core::profile::record("Columnar.scan_cells", 0);
  if (start && tested_once) core::profile::record("Columnar.tested_cells_once", 0);
  return start;
}

}  // namespace zelkra::query::exec::columnar
