#include "zelkra/storage/sst/pages/node_property_pages_writer.h"

#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <memory>

#include "zelkra/core/errors/io_error.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/core/runtime/thread_pool.h"
#include "zelkra/core/text/utf8_text.h"
#include "zelkra/storage/sst/pages/little_endian.h"
#include "zelkra/storage/sst/pages/node_property_value.h"

namespace zelkra::storage::sst::pages {

using core::StorageError;

namespace {

constexpr uint64_t kSortReserve = 16384;
constexpr uint64_t kCellOverhead = 96;
constexpr size_t kScratchHead = 52;
constexpr size_t kMaxFanIn = 32;

uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t sat_mul(uint64_t a, uint64_t b) {
  auto r = core::checked_mul(a, b);
  return r ? *r : UINT64_MAX;
}
uint64_t add_or_invariant(uint64_t a, uint64_t b, const char* what) {
  auto r = core::checked_add(a, b);
  if (!r) throw StorageError::invariant(what);
  return *r;
}

// Appends the scratch record of `c` to `out`.
void append_scratch(std::string& out, const NodePropertyCell& c) {
  const size_t start = out.size();
  append_le(out, c.name.size(), 4);
  out.append(reinterpret_cast<const char*>(c.node_id.data()), 16);
  append_le(out, c.ordinal, 8);
  append_le(out, c.state, 1);
  append_le(out, 0, 3);
  append_le(out, c.value_offset, 8);
  append_le(out, c.value_length, 4);
  append_le(out, c.value_crc, 4);
  const std::string_view head = std::string_view(out).substr(start);
  append_le(out, core::crc32_update(core::crc32(head), c.name), 4);
  out.append(c.name);
}

// The cells of one name in a spill: how many, where the next of its records goes in the run
// file, and the records not written yet.
struct SpillNameGroup {
  std::string_view name;
  uint64_t count = 0;
  uint64_t cursor = 0;
  std::string pending;
};

// Records a spill keeps back per name before it writes them.
constexpr size_t kSpillNameBufferBytes = size_t{64} << 10;

template <class Source>
NodePropertyCell read_scratch(Source& file) {
  char head[kScratchHead];
  file.read_exact(head, kScratchHead);
  std::string_view h(head, kScratchHead);
  NodePropertyCell c;
  const uint64_t name_length = load_le(h, 0, 4);
  std::memcpy(c.node_id.data(), head + 4, 16);
  c.ordinal = load_le(h, 20, 8);
  c.state = static_cast<uint8_t>(head[28]);
  c.value_offset = load_le(h, 32, 8);
  c.value_length = static_cast<uint32_t>(load_le(h, 40, 4));
  c.value_crc = static_cast<uint32_t>(load_le(h, 44, 4));
  const bool flags_ok =
      name_length >= 1 && name_length <= 65535 && c.state <= 1 && load_le(h, 29, 3) == 0 &&
      (c.state == 0 ? (c.value_length == 0 && c.value_crc == 0) : c.value_length != 0);
  if (!flags_ok) throw_node_property_corrupted("node property scratch record flags invalid");
  c.name.resize(name_length);
  file.read_exact(c.name.data(), name_length);
  if (core::crc32_update(core::crc32(h.substr(0, 48)), c.name) != load_le(h, 48, 4)) {
    throw_node_property_corrupted("node property scratch record CRC mismatch");
  }
  return c;
}

// Appends `n` bytes of `from` at `offset` to `to`.
void copy_bytes(SpoolTempFile& from, uint64_t offset, uint64_t n, SpoolTempFile& to,
                std::string& chunk) {
  from.seek(offset);
  chunk.resize(1 << 16);
  while (n > 0) {
    const size_t step = static_cast<size_t>(std::min<uint64_t>(n, chunk.size()));
    from.read_exact(chunk.data(), step);
    to.write_all(std::string_view(chunk.data(), step));
    n -= step;
  }
}

// Reads exactly `n` bytes at `offset` of a finished spool file with pread, which leaves the
// file's position and buffers alone, so threads may read one file side by side.
void pread_exact(int fd, char* out, size_t n, uint64_t offset) {
  size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd, out + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw StorageError::io(core::IoError::from_errno(errno, "spool read"));
    }
    if (got == 0) throw StorageError::io(core::IoError::other("unexpected end of spool file"));
    done += static_cast<size_t>(got);
  }
}

// The bytes [offset, offset + length) of a finished spool file, read forward through a buffer
// of this reader's own (pread_exact).
class StretchReader {
 public:
  StretchReader(int fd, uint64_t offset, uint64_t length, std::string& buffer)
      : fd_(fd), offset_(offset), left_(length), buffer_(buffer) {
    buffer_.resize(kBufferBytes);
  }

  void read_exact(char* out, size_t n) {
    while (n > 0) {
      if (pos_ == end_) fill();
      const size_t step = std::min(n, end_ - pos_);
      std::memcpy(out, buffer_.data() + pos_, step);
      out += step;
      n -= step;
      pos_ += step;
    }
  }

 private:
  static constexpr size_t kBufferBytes = 1 << 18;

  void fill() {
    if (left_ == 0) throw StorageError::io(core::IoError::other("unexpected end of spool file"));
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left_, kBufferBytes));
    pread_exact(fd_, buffer_.data(), n, offset_);
    offset_ += n;
    left_ -= n;
    pos_ = 0;
    end_ = n;
  }

  int fd_;
  uint64_t offset_;
  uint64_t left_;
  std::string& buffer_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// Sorts runs by the first spill they cover.
template <class Runs>
void in_spill_order(Runs& runs) {
  std::sort(runs.begin(), runs.end(),
            [](const auto& a, const auto& b) { return a.first_spill < b.first_spill; });
}

// The names of `runs`' segments, ascending, each once.
template <class Runs>
std::vector<std::string_view> segment_names(const Runs& runs) {
  std::vector<std::string_view> names;
  for (const auto& run : runs) {
    for (const auto& segment : run.segments) names.push_back(segment.name);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

uint64_t sort_budget(uint64_t sort_memory) {
  return sort_memory > kSortReserve ? sort_memory - kSortReserve : 0;
}

SpoolTempFile finished(SpoolTempFile file) {
  file.sync();
  file.rewind();
  return file;
}

}  // namespace

uint64_t check_node_property(std::string_view name, const core::Value& value,
                             const NodePropertyLimits& limits) {
  if (name.empty() || name.size() > limits.max_name_bytes) {
    throw StorageError::precondition(
        "node property name requires " + std::to_string(name.size()) +
        " bytes; allowed range is 1..=" + std::to_string(limits.max_name_bytes));
  }
  const uint64_t retained = name.size() + kCellOverhead;
  if (retained > sort_budget(limits.sort_memory_bytes) / 2) {
    throw StorageError::precondition(
        "one node property cell requires " + std::to_string(retained) +
        " retained sort bytes; the two-way merge needs twice that within "
        "ZELKRA_NODE_PROPERTY_SORT_MEMORY_BYTES=" +
        std::to_string(limits.sort_memory_bytes));
  }
  if (value.kind() == core::Value::Kind::Null) return 0;
  return measure_node_property_value(value, limits);
}

NodePropertyPagesWriter::NodePropertyPagesWriter(const NodePropertyLimits& limits,
                                                 const NodeIdBytes& parent_id,
                                                 const core::EnvLookup& env)
    : env_(env), limits_(limits), parent_id_(parent_id), page_pool_(&core::cpu_pool()) {
  limits_.validate();
  sort_memory_ = limits_.sort_memory_bytes;
  sort_budget_ = sort_budget(sort_memory_);
}
NodePropertyPagesWriter::~NodePropertyPagesWriter() = default;
NodePropertyPagesWriter::NodePropertyPagesWriter(NodePropertyPagesWriter&&) noexcept = default;

void NodePropertyPagesWriter::push_rows(const core::NodeId& id, uint64_t ordinal,
                                        const core::PropertyMap& properties) {
  push_properties(id, ordinal, properties);
}

void NodePropertyPagesWriter::push_property_list(const core::NodeId& id, uint64_t ordinal,
                                                 const core::PropertyList& properties) {
  push_properties(id, ordinal, properties);
}

template <class Properties>
void NodePropertyPagesWriter::push_properties(const core::NodeId& id, uint64_t ordinal,
                                              const Properties& properties) {
  if (last_node_id_ && !(*last_node_id_ < id.bytes)) {
    throw StorageError::precondition("node property rows must be strictly NodeId-sorted");
  }
  if (last_ordinal_ && *last_ordinal_ >= ordinal) {
    throw StorageError::precondition("node property ordinals must be strictly ascending");
  }
  std::string encoded;
  for (const auto& [name, value] : properties) {
    uint32_t crc = 0;
    encode_cell(name, value, limits_, encoded, crc);
    push_cell(id, ordinal, name, encoded, crc, value.kind() == core::Value::Kind::Null);
  }
  finish_row(id, ordinal);
}

void NodePropertyPagesWriter::encode_cell(std::string_view name, const core::Value& value,
                                          const NodePropertyLimits& limits, std::string& encoded,
                                          uint32_t& crc) {
  const uint64_t size = check_node_property(name, value, limits);
  encoded.clear();
  crc = 0;
  if (value.kind() == core::Value::Kind::Null) return;
  encode_node_property_value(value, encoded);
  if (encoded.size() != size) {
    throw StorageError::invariant("streamed node property Value wrote " +
                                  std::to_string(encoded.size()) + " bytes, measured " +
                                  std::to_string(size));
  }
  crc = core::crc32(encoded);
}

void NodePropertyPagesWriter::push_cell(const core::NodeId& id, uint64_t ordinal,
                                        std::string_view name, std::string_view encoded,
                                        uint32_t crc, bool null) {
  NodePropertyCell cell;
  cell.name = name;
  cell.node_id = id.bytes;
  cell.ordinal = ordinal;
  cell.value_offset = value_length_;
  if (!null) {
    const uint64_t end =
        add_or_invariant(value_length_, encoded.size(), "node property value extent exceeds u64");
    if (!value_spool_) value_spool_ = SpoolTempFile::create(env_);
    value_spool_->write_all(encoded);
    value_length_ = end;
    cell.value_length = static_cast<uint32_t>(encoded.size());
    cell.value_crc = crc;
    cell.state = 1;
  }
  const uint64_t retained = name.size() + kCellOverhead;
  if (!cells_.empty() && sat_add(retained_bytes_, retained) > sort_budget_) spill_cells();
  cells_.push_back(std::move(cell));
  retained_bytes_ =
      add_or_invariant(retained_bytes_, retained, "node property sort memory exceeds usize");
  max_cell_bytes_ = std::max(max_cell_bytes_, retained);
  peak_retained_bytes_ = std::max(peak_retained_bytes_, retained_bytes_);
  cell_count_ = add_or_invariant(cell_count_, 1, "node property cell count exceeds u64");
}

void NodePropertyPagesWriter::finish_row(const core::NodeId& id, uint64_t ordinal) {
  node_count_ = add_or_invariant(node_count_, 1, "node property node count exceeds u64");
  last_node_id_ = id.bytes;
  last_ordinal_ = ordinal;
}

void NodePropertyPagesWriter::encode_row(const core::PropertyList& properties,
                                         const NodePropertyLimits& limits, EncodedRow& out) {
  out.cells.clear();
  out.error = nullptr;
  for (const auto& [name, value] : properties) {
    EncodedCell cell;
    cell.name = name;
    try {
      encode_cell(name, value, limits, cell.value, cell.crc);
      cell.null = value.kind() == core::Value::Kind::Null;
    } catch (...) {
      out.error = std::current_exception();
      return;
    }
    out.cells.push_back(std::move(cell));
  }
}

void NodePropertyPagesWriter::push_encoded(const core::NodeId& id, uint64_t ordinal,
                                           const EncodedRow& row) {
  if (last_node_id_ && !(*last_node_id_ < id.bytes)) {
    throw StorageError::precondition("node property rows must be strictly NodeId-sorted");
  }
  if (last_ordinal_ && *last_ordinal_ >= ordinal) {
    throw StorageError::precondition("node property ordinals must be strictly ascending");
  }
  for (const EncodedCell& cell : row.cells) {
    push_cell(id, ordinal, cell.name, cell.value, cell.crc, cell.null);
  }
  if (row.error) std::rethrow_exception(row.error);
  finish_row(id, ordinal);
}

size_t NodePropertyPagesWriter::fan_in() const {
  if (max_cell_bytes_ == 0) return kMaxFanIn;
  const uint64_t q = sort_budget_ / max_cell_bytes_;
  if (q < 3) return 2;
  return static_cast<size_t>(std::min<uint64_t>(q, kMaxFanIn));
}

void NodePropertyPagesWriter::spill_cells() {
  if (cells_.empty()) return;
  // Rows arrive in strictly ascending NodeId and ordinal order, so the cells of one name already
  // stand in (NodeId, ordinal) order: grouping them by name, names ascending and each group in
  // arrival order, gives the (name, NodeId, ordinal) order without comparing cells. One walk
  // counts each name's cells, which places its segment in the run file; a second writes each
  // cell's record at its segment's cursor, in arrival order, through a buffer per name (one walk
  // of the cells, rather than one per name).
  std::vector<SpillNameGroup> groups;          // in order of first arrival
  std::map<std::string_view, size_t> by_name;  // names ascending
  std::vector<uint32_t> group_of_cell(cells_.size());
  size_t last = 0;
  for (size_t i = 0; i < cells_.size(); ++i) {
    const std::string& name = cells_[i].name;
    // The rows' names mostly come in one order: the group after the last cell's is the likely one.
    size_t g = groups.empty() ? 0 : (last + 1) % groups.size();
    if (groups.empty() || groups[g].name != name) {
      const auto [it, added] = by_name.try_emplace(name, groups.size());
      if (added) groups.push_back(SpillNameGroup{name});
      g = it->second;
    }
    ++groups[g].count;
    group_of_cell[i] = static_cast<uint32_t>(g);
    last = g;
  }
  Run run{SpoolTempFile::create(env_), cells_.size(), spill_count_++, {}};
  uint64_t offset = 0;
  for (const auto& [name, g] : by_name) {
    const uint64_t bytes = groups[g].count * (kScratchHead + name.size());
    run.segments.push_back(RunSegment{std::string(name), offset, groups[g].count, bytes});
    groups[g].cursor = offset;
    offset += bytes;
  }
  const auto write_pending = [&run](SpillNameGroup& group) {
    run.file.write_at(group.cursor, group.pending);
    group.cursor += group.pending.size();
    group.pending.clear();
  };
  for (size_t i = 0; i < cells_.size(); ++i) {
    SpillNameGroup& group = groups[group_of_cell[i]];
    append_scratch(group.pending, cells_[i]);
    if (group.pending.size() >= kSpillNameBufferBytes) write_pending(group);
  }
  for (SpillNameGroup& group : groups) {
    if (!group.pending.empty()) write_pending(group);
  }
  run.file = finished(std::move(run.file));
  cells_.clear();
  retained_bytes_ = 0;
  file_run(std::move(run), 0);
}

void NodePropertyPagesWriter::file_run(Run run, size_t level) {
  if (run_levels_.size() <= level) run_levels_.resize(level + 1);
  run_levels_[level].push_back(std::move(run));
  const size_t f = fan_in();
  if (run_levels_[level].size() < f) return;
  std::vector<Run> group;
  for (size_t i = 0; i < f; ++i) group.push_back(std::move(run_levels_[level][i]));
  run_levels_[level].erase(run_levels_[level].begin(),
                           run_levels_[level].begin() + static_cast<ptrdiff_t>(f));
  file_run(merge_runs(std::move(group)), level + 1);
}

NodePropertyPagesWriter::Run NodePropertyPagesWriter::merge_runs(std::vector<Run> runs) {
  Run out{SpoolTempFile::create(env_), 0, 0, {}};
  for (const Run& r : runs) {
    out.count = add_or_invariant(out.count, r.count, "node property run count exceeds u64");
  }
  std::string chunk;
  uint64_t offset = 0;
  visit_segments(runs, [&](Run& run, const RunSegment& segment) {
    if (out.segments.empty() || out.segments.back().name != segment.name) {
      out.segments.push_back(RunSegment{segment.name, offset, 0, 0});
    }
    copy_bytes(run.file, segment.offset, segment.bytes, out.file, chunk);
    out.segments.back().count += segment.count;
    out.segments.back().bytes += segment.bytes;
    offset += segment.bytes;
  });
  out.first_spill = runs.front().first_spill;
  out.file = finished(std::move(out.file));
  return out;
}

template <class Visit>
void NodePropertyPagesWriter::visit_segments(std::vector<Run>& runs, Visit&& visit) {
  in_spill_order(runs);
  std::vector<size_t> next(runs.size(), 0);  // each run's first segment not yet visited
  for (std::string_view name : segment_names(runs)) {
    for (size_t i = 0; i < runs.size(); ++i) {
      if (next[i] == runs[i].segments.size() || runs[i].segments[next[i]].name != name) continue;
      visit(runs[i], runs[i].segments[next[i]++]);
    }
  }
}

std::string NodePropertyPagesOutput::read_object() {
  std::string out;
  for (SpoolTempFile& f : files) {
    const uint64_t n = f.file_length();
    out += f.read_at(0, n);
  }
  return out;
}

// Groups the sorted cells into properties and pages and writes the five sections.
class NodePropertyAssembly {
 public:
  // The whole object.
  explicit NodePropertyAssembly(NodePropertyPagesWriter& w)
      : w_(w),
        catalog_(SpoolTempFile::create(w.env_)),
        index_(SpoolTempFile::create(w.env_)),
        payload_(SpoolTempFile::create(w.env_)) {}
  // One part of it: the cells of the property at `ordinal` only. Its pages go to a payload file
  // of the part's own and its index entries are kept, payload offsets counted from the part's
  // start, for append_part. `in_flight` counts the pages in flight of all parts together.
  NodePropertyAssembly(NodePropertyPagesWriter& w, uint32_t ordinal, std::atomic<size_t>& in_flight)
      : w_(w), payload_(SpoolTempFile::create(w.env_)) {
    property_count_ = ordinal;
    shared_in_flight_ = &in_flight;
  }

  // A finished part: what the catalog entry of its property needs but the index span.
  struct Part {
    std::string name;
    uint32_t ordinal = 0;
    uint64_t cell_count = 0;
    uint32_t page_count = 0;
    std::optional<NodeIdBytes> min_id, max_id;
    uint64_t min_ordinal = UINT64_MAX, max_ordinal = 0;
    std::vector<NodePropertyPageIndexEntry> entries;
    std::optional<SpoolTempFile> payload;  // flushed
    uint64_t payload_length = 0;
  };

  // Closes the part's property; its pages are all in its payload file.
  Part take_part() && {
    if (!open_)
      throw StorageError::invariant("node property catalog cannot contain an empty property");
    close_property();
    Property& p = *open_;
    Part part;
    part.name = std::move(p.name);
    part.ordinal = p.ordinal;
    part.cell_count = p.cell_count;
    part.page_count = p.page_count;
    part.min_id = p.min_id;
    part.max_id = p.max_id;
    part.min_ordinal = p.min_ordinal;
    part.max_ordinal = p.max_ordinal;
    part.entries = std::move(entries_);
    payload_.sync();
    part.payload.emplace(std::move(payload_));
    part.payload_length = payload_length_;
    return part;
  }

  // The next property of the object from its part: the index entries with their payload
  // offsets moved past the payload written so far, the pages copied after that payload, and the
  // catalog entry, as the one-thread road writes them. `chunk` is the caller's copy buffer.
  void append_part(Part part, std::string& chunk) {
    if (part.ordinal != property_count_) {
      throw StorageError::invariant("node property parts are not appended in catalog order");
    }
    if (page_count_ > UINT32_MAX - part.page_count) {
      throw StorageError::invariant("total node property page count exceeds u32");
    }
    ++property_count_;
    open_.emplace();
    Property& p = *open_;
    p.name = std::move(part.name);
    p.ordinal = part.ordinal;
    p.index_offset = index_length_;
    p.cell_count = part.cell_count;
    p.page_count = part.page_count;
    p.min_id = part.min_id;
    p.max_id = part.max_id;
    p.min_ordinal = part.min_ordinal;
    p.max_ordinal = part.max_ordinal;
    for (NodePropertyPageIndexEntry& e : part.entries) {
      e.payload_offset += payload_length_;
      write_entry(e);
    }
    chunk.resize(1 << 20);
    for (uint64_t at = 0; at < part.payload_length;) {
      const size_t n =
          static_cast<size_t>(std::min<uint64_t>(chunk.size(), part.payload_length - at));
      pread_exact(part.payload->fd(), chunk.data(), n, at);
      const std::string_view bytes(chunk.data(), n);
      payload_.write_all(bytes);
      payload_crc_ = core::crc32_update(payload_crc_, bytes);
      payload_xxh3_.update(bytes);
      at += n;
    }
    payload_length_ += part.payload_length;
    page_count_ += part.page_count;
    write_catalog_entry();
  }

  void add(const NodePropertyCell& cell) {
    if (!open_ || open_->name != cell.name) {
      if (open_) finish_property();
      if (property_count_ == UINT32_MAX)
        throw StorageError::invariant("node property count exceeds u32");
      ++property_count_;
      if (property_count_ > w_.limits_.max_properties) {
        throw StorageError::precondition(
            "node property catalog exceeds "
            "ZELKRA_NODE_PROPERTY_MAX_PROPERTIES=" +
            std::to_string(w_.limits_.max_properties));
      }
      if (auto bad = core::find_utf8_error(cell.name)) {
        throw_node_property_corrupted("sorted property is not UTF-8: " + bad->description());
      }
      open_.emplace();
      open_->name = cell.name;
      open_->ordinal = property_count_ - 1;
      open_->index_offset = index_length_;
    }
    Property& p = *open_;
    uint64_t d = kPageHeadBytes + p.rows.size() + kRowHeadBytes + cell.value_length;
    if (p.page_rows != 0 && d > w_.limits_.page_target_bytes) {
      close_page();
      d = kPageHeadBytes + kRowHeadBytes + cell.value_length;
    }
    if (d > w_.limits_.max_page_bytes) {
      throw StorageError::precondition("one node property page requires " + std::to_string(d) +
                                       " bytes, above ZELKRA_NODE_PROPERTY_MAX_PAGE_BYTES=" +
                                       std::to_string(w_.limits_.max_page_bytes));
    }
    if (p.page_rows == 0) {
      p.first_id = cell.node_id;
      p.first_ordinal = cell.ordinal;
    }
    p.last_id = cell.node_id;
    p.last_ordinal = cell.ordinal;
    p.rows.append(reinterpret_cast<const char*>(cell.node_id.data()), 16);
    append_le(p.rows, cell.ordinal, 8);
    append_le(p.rows, cell.state, 1);
    append_le(p.rows, 0, 3);
    append_le(p.rows, cell.value_length, 4);
    if (cell.state == 1) {
      auto end = core::checked_add(cell.value_offset, cell.value_length);
      if (!end) throw_node_property_corrupted("node property value extent end overflows");
      if (*end > w_.value_length_) {
        throw_node_property_corrupted("node property value extent exceeds its canonical spool");
      }
      if (!w_.value_spool_) {
        throw_node_property_corrupted("node property canonical value spool disappeared");
      }
      const std::string_view value = read_value(cell.value_offset, cell.value_length);
      if (core::crc32(value) != cell.value_crc) {
        throw_node_property_corrupted("node property canonical value extent CRC mismatch");
      }
      p.rows += value;
    } else if (cell.value_length != 0 || cell.value_crc != 0 ||
               cell.value_offset > w_.value_length_) {
      throw_node_property_corrupted("Null value extent is invalid");
    }
    ++p.page_rows;
    ++p.cell_count;
    if (!p.min_id) p.min_id = cell.node_id;
    p.max_id = cell.node_id;
    p.min_ordinal = std::min(p.min_ordinal, cell.ordinal);
    p.max_ordinal = std::max(p.max_ordinal, cell.ordinal);
  }

  NodePropertyPagesOutput finish() {
    if (open_) finish_property();
    NodePropertyPagesLayout l;
    l.parent_id = w_.parent_id_;
    l.node_count = w_.node_count_;
    l.cell_count = w_.cell_count_;
    l.catalog_length = catalog_length_;
    l.index_offset = kHeaderBytes + catalog_length_;
    l.index_length = index_length_;
    l.payload_offset = l.index_offset + index_length_;
    l.payload_length = payload_length_;
    l.footer_offset = l.payload_offset + payload_length_;
    l.catalog_crc = catalog_crc_;
    l.catalog_xxh3 = catalog_xxh3_.digest();
    l.index_crc = index_crc_;
    l.index_xxh3 = index_xxh3_.digest();
    l.payload_crc = payload_crc_;
    l.payload_xxh3 = payload_xxh3_.digest();
    l.flags = 1;
    l.property_count = property_count_;
    l.page_count = page_count_;
    const std::string header = l.header_bytes();
    NodePropertyPagesFooter f;
    f.parent_id = l.parent_id;
    f.header_crc = static_cast<uint32_t>(load_le(header, 188, 4));
    f.catalog_crc = l.catalog_crc;
    f.index_crc = l.index_crc;
    f.payload_crc = l.payload_crc;
    f.content_digest = l.digest_with_header(header);
    f.object_length = l.footer_offset + kFooterBytes;
    f.property_count = l.property_count;
    f.page_count = l.page_count;
    f.node_count = l.node_count;
    SpoolTempFile header_file = SpoolTempFile::create(w_.env_);
    header_file.write_all(header);
    SpoolTempFile footer_file = SpoolTempFile::create(w_.env_);
    footer_file.write_all(f.encode());

    NodePropertyPagesOutput out;
    const uint64_t lengths[] = {kHeaderBytes, catalog_length_, index_length_, payload_length_,
                                kFooterBytes};
    SpoolTempFile* files[] = {&header_file, &*catalog_, &*index_, &payload_, &footer_file};
    for (size_t i = 0; i < 5; ++i) {
      files[i]->sync();
      const uint64_t on_disk = files[i]->file_length();
      if (on_disk != lengths[i]) {
        throw StorageError::invariant("node property spool length " + std::to_string(lengths[i]) +
                                      " != file length " + std::to_string(on_disk));
      }
      files[i]->rewind();
      out.files.push_back(std::move(*files[i]));
    }
    out.object_length = f.object_length;
    out.size_bytes = f.object_length;
    out.node_count = w_.node_count_;
    out.cell_count = w_.cell_count_;
    out.value_bytes = w_.value_length_;
    out.property_count = property_count_;
    out.page_count = page_count_;
    out.parent_id = w_.parent_id_;
    out.content_xxh3 = f.content_digest;
    return out;
  }

 private:
  // The value at [offset, offset + length) of the value spool. A property's cells come in
  // NodeId order, which is the order their values were spooled in, so reads go forward through
  // the spool: one read fills a window of 1 MiB (or the value, when longer) ahead.
  std::string_view read_value(uint64_t offset, uint32_t length) {
    if (offset < window_start_ || offset + length > window_start_ + window_.size()) {
      const uint64_t n = std::min<uint64_t>(std::max<uint64_t>(kValueWindowBytes, length),
                                            w_.value_length_ - offset);
      window_.resize(static_cast<size_t>(n));
      pread_exact(w_.value_spool_->fd(), window_.data(), static_cast<size_t>(n), offset);
      window_start_ = offset;
    }
    return std::string_view(window_).substr(static_cast<size_t>(offset - window_start_), length);
  }

  static constexpr uint64_t kValueWindowBytes = 1 << 20;
  // Pages compressed ahead of the one being written: enough to keep the CPU pool busy, few
  // enough that they hold a few dozen MiB at the default page size.
  static constexpr size_t kPagesInFlight = 16;

  struct Property {
    std::string name;
    uint32_t ordinal = 0;
    uint64_t index_offset = 0;
    uint64_t cell_count = 0;
    uint32_t page_count = 0;
    std::optional<NodeIdBytes> min_id, max_id;
    uint64_t min_ordinal = UINT64_MAX, max_ordinal = 0;
    uint32_t index_crc = 0;
    core::Xxh3Stream index_xxh3;
    std::string rows;
    uint32_t page_rows = 0;
    NodeIdBytes first_id{}, last_id{};
    uint64_t first_ordinal = 0, last_ordinal = 0;
  };

  // Closes the open page: its decoded bytes are compressed on the CPU pool while the next
  // pages are assembled, and written out in page order (write_page), so the object holds the
  // bytes one thread writes. At most kPagesInFlight pages wait at a time.
  void close_page() {
    Property& p = *open_;
    if (p.page_rows == 0) return;
    const NodePropertyLimits& limits = w_.limits_;
    const uint64_t decoded_length = kPageHeadBytes + p.rows.size();
    if (decoded_length > limits.max_page_bytes) {
      throw StorageError::precondition(
          "node property page requires " + std::to_string(decoded_length) +
          " decoded bytes, above ZELKRA_NODE_PROPERTY_MAX_PAGE_BYTES=" +
          std::to_string(limits.max_page_bytes));
    }
    std::string decoded(kPageMagic);
    append_le(decoded, p.page_rows, 4);
    append_le(decoded, 0, 4);
    decoded += p.rows;
    p.rows.clear();
    p.rows.shrink_to_fit();
    if (p.page_count == UINT32_MAX)
      throw StorageError::invariant("node property page count exceeds u32");
    if (page_count_ == UINT32_MAX) {
      throw StorageError::invariant("total node property page count exceeds u32");
    }
    PageInFlight page;
    NodePropertyPageIndexEntry& e = page.entry;
    e.property_ordinal = p.ordinal;
    e.page_ordinal = p.page_count;
    e.first_node_id = p.first_id;
    e.last_node_id = p.last_id;
    e.first_ordinal = p.first_ordinal;
    e.last_ordinal = p.last_ordinal;
    e.decoded_length = decoded_length;
    e.row_count = p.page_rows;
    std::string prefix = node_property_page_digest_prefix(w_.parent_id_, p.ordinal, p.page_count);
    if (w_.page_pool_ != nullptr) {
      page.stored = w_.page_pool_->submit([decoded = std::move(decoded), prefix = std::move(prefix),
                                           compress = limits.compress_pages]() mutable {
        return encode_page(std::move(decoded), prefix, compress);
      });
    } else {
      std::promise<StoredPage> done;
      done.set_value(encode_page(std::move(decoded), prefix, limits.compress_pages));
      page.stored = core::TaskFuture<StoredPage>(nullptr, done.get_future());
    }
    in_flight_.push_back(std::move(page));
    if (shared_in_flight_ != nullptr) shared_in_flight_->fetch_add(1);
    ++p.page_count;
    ++page_count_;
    p.page_rows = 0;
    // A part writes its own oldest pages while too many pages of all parts wait.
    while (!in_flight_.empty() &&
           (in_flight_.size() > kPagesInFlight ||
            (shared_in_flight_ != nullptr && shared_in_flight_->load() > kPagesInFlight))) {
      write_page();
    }
  }

  // The stored form of one page and the checksums of its index entry.
  struct StoredPage {
    std::string bytes;
    uint8_t codec = 0;
    uint32_t crc = 0;
    uint64_t xxh3 = 0;
  };

  // Compresses with zstd (level 3) when that makes the page smaller. One context per thread:
  // a context reused from page to page gives the bytes a fresh one gives.
  static StoredPage encode_page(std::string decoded, const std::string& digest_prefix,
                                bool compress) {
    StoredPage out;
    if (compress) {
      struct ZstdFree {
        void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
      };
      thread_local std::unique_ptr<ZSTD_CCtx, ZstdFree> zstd;
      std::string z(ZSTD_compressBound(decoded.size()), '\0');
      if (!zstd) zstd.reset(ZSTD_createCCtx());
      if (!zstd) throw StorageError::invariant("node property page zstd context: out of memory");
      const size_t n =
          ZSTD_compressCCtx(zstd.get(), z.data(), z.size(), decoded.data(), decoded.size(), 3);
      if (ZSTD_isError(n)) {
        throw StorageError::invariant(std::string("node property page zstd finish failed: ") +
                                      ZSTD_getErrorName(n));
      }
      if (n < decoded.size()) {
        z.resize(n);
        out.bytes = std::move(z);
        out.codec = 1;
      }
    }
    if (out.codec == 0) out.bytes = std::move(decoded);
    out.crc = core::crc32(out.bytes);
    out.xxh3 = core::xxh3_64(digest_prefix + out.bytes);
    return out;
  }

  // Writes the oldest page in flight: its payload, then its index entry.
  void write_page() {
    PageInFlight page = std::move(in_flight_.front());
    in_flight_.pop_front();
    if (shared_in_flight_ != nullptr) shared_in_flight_->fetch_sub(1);
    StoredPage stored = page.stored.get();
    const NodePropertyLimits& limits = w_.limits_;
    if (stored.bytes.empty() || stored.bytes.size() > limits.max_page_bytes) {
      throw StorageError::precondition("node property encoded page requires " +
                                       std::to_string(stored.bytes.size()) + " bytes, above its " +
                                       std::to_string(limits.max_page_bytes) + "-byte ceiling");
    }
    NodePropertyPageIndexEntry& e = page.entry;
    e.payload_offset = payload_length_;
    e.stored_length = stored.bytes.size();
    e.codec = stored.codec;
    e.crc = stored.crc;
    e.xxh3 = stored.xxh3;
    payload_.write_all(stored.bytes);
    payload_length_ += stored.bytes.size();
    if (shared_in_flight_ != nullptr) {  // a part: append_part checksums the payload and index
      entries_.push_back(e);
      return;
    }
    payload_crc_ = core::crc32_update(payload_crc_, stored.bytes);
    payload_xxh3_.update(stored.bytes);
    write_entry(e);
  }

  // Appends one index entry of the open property.
  void write_entry(const NodePropertyPageIndexEntry& e) {
    std::string entry;
    e.encode(entry);
    index_->write_all(entry);
    Property& p = *open_;
    p.index_crc = core::crc32_update(p.index_crc, entry);
    p.index_xxh3.update(entry);
    index_crc_ = core::crc32_update(index_crc_, entry);
    index_xxh3_.update(entry);
    index_length_ += entry.size();
  }

  void finish_property() {
    close_property();
    write_catalog_entry();
  }

  // Closes the open property's last page and writes its pages.
  void close_property() {
    close_page();
    while (!in_flight_.empty()) write_page();
  }

  // The open property's catalog entry; closes the property.
  void write_catalog_entry() {
    Property& p = *open_;
    if (p.cell_count == 0 || p.page_count == 0) {
      throw StorageError::invariant("node property catalog cannot contain an empty property");
    }
    if (p.index_offset + kIndexEntryBytes * p.page_count != index_length_) {
      throw StorageError::invariant("node property catalog index span is not contiguous");
    }
    NodePropertyCatalogEntry c;
    c.name = p.name;
    c.ordinal = p.ordinal;
    c.index_offset = p.index_offset;
    c.page_count = p.page_count;
    c.index_crc = p.index_crc;
    c.index_xxh3 = p.index_xxh3.digest();
    c.cell_count = p.cell_count;
    c.min_node_id = core::value_or_invariant(p.min_id, "node property has no minimum NodeId");
    c.max_node_id = core::value_or_invariant(p.max_id, "node property has no maximum NodeId");
    c.min_ordinal = p.min_ordinal;
    c.max_ordinal = p.max_ordinal;
    std::string bytes;
    c.encode(bytes);
    if (catalog_length_ + bytes.size() > w_.limits_.max_catalog_bytes) {
      throw StorageError::precondition("node property catalog requires at least " +
                                       std::to_string(catalog_length_ + bytes.size()) +
                                       " bytes, above ZELKRA_NODE_PROPERTY_MAX_CATALOG_BYTES=" +
                                       std::to_string(w_.limits_.max_catalog_bytes));
    }
    catalog_->write_all(bytes);
    catalog_crc_ = core::crc32_update(catalog_crc_, bytes);
    catalog_xxh3_.update(bytes);
    catalog_length_ += bytes.size();
    open_.reset();
  }

  NodePropertyPagesWriter& w_;
  std::string window_;  // value spool bytes from window_start_
  uint64_t window_start_ = 0;
  struct PageInFlight {
    NodePropertyPageIndexEntry entry;  // all but what the stored bytes give
    core::TaskFuture<StoredPage> stored;
  };
  // Pages of the open property, in page order, whose stored bytes are not written yet.
  std::deque<PageInFlight> in_flight_;
  std::atomic<size_t>* shared_in_flight_ = nullptr;  // of all parts, when this is a part
  std::vector<NodePropertyPageIndexEntry> entries_;  // of a part, in page order
  std::optional<SpoolTempFile> catalog_, index_;     // of the whole object
  SpoolTempFile payload_;
  uint64_t catalog_length_ = 0, index_length_ = 0, payload_length_ = 0;
  uint32_t catalog_crc_ = 0, index_crc_ = 0, payload_crc_ = 0;
  core::Xxh3Stream catalog_xxh3_, index_xxh3_, payload_xxh3_;
  uint32_t property_count_ = 0, page_count_ = 0;
  std::optional<Property> open_;
};

void NodePropertyPagesWriter::stream_runs(std::vector<Run>& runs, NodePropertyAssembly& assembly) {
  visit_segments(runs, [&assembly](Run& run, const RunSegment& segment) {
    run.file.seek(segment.offset);
    for (uint64_t k = 0; k < segment.count; ++k) {
      const NodePropertyCell cell = read_scratch(run.file);
      if (cell.name != segment.name) {
        throw StorageError::invariant("node property run segment holds another property");
      }
      assembly.add(cell);
    }
  });
}

// Each property's pages are built by a part of its own on the page pool, properties side by
// side, and the parts are appended in name order. A part holds the pages and index entries the
// one-thread road writes for its property and appending moves only their payload offsets, so
// the object does not depend on how the parts ran; the first failing property fails the object,
// as on the one-thread road. The pages in flight of all parts stay near kPagesInFlight.
void NodePropertyPagesWriter::assemble_in_parts(std::vector<Run>& runs,
                                                NodePropertyAssembly& assembly) {
  struct Stretch {
    const Run* run;
    const RunSegment* segment;
  };
  std::vector<std::vector<Stretch>> stretches;  // of each property, names ascending
  visit_segments(runs, [&](Run& run, const RunSegment& segment) {
    if (stretches.empty() || stretches.back().front().segment->name != segment.name) {
      stretches.emplace_back();
    }
    stretches.back().push_back(Stretch{&run, &segment});
  });
  const size_t n = stretches.size();
  std::vector<std::optional<NodePropertyAssembly::Part>> parts(n);
  std::vector<std::exception_ptr> errors(n);
  std::atomic<size_t> next{0};
  std::atomic<size_t> first_failure{n};
  std::atomic<size_t> in_flight{0};
  const size_t workers = std::min(n, page_pool_->worker_count());
  core::run_side_by_side(*page_pool_, workers, 0, [&](size_t) {
    std::string buffer;
    for (size_t i = next++; i < n && i < first_failure.load(); i = next++) {
      try {
        if (i > UINT32_MAX) throw StorageError::invariant("node property count exceeds u32");
        NodePropertyAssembly part(*this, static_cast<uint32_t>(i), in_flight);
        for (const Stretch& s : stretches[i]) {
          StretchReader reader(s.run->file.fd(), s.segment->offset, s.segment->bytes, buffer);
          for (uint64_t k = 0; k < s.segment->count; ++k) {
            const NodePropertyCell cell = read_scratch(reader);
            if (cell.name != s.segment->name) {
              throw StorageError::invariant("node property run segment holds another property");
            }
            part.add(cell);
          }
        }
        parts[i] = std::move(part).take_part();
      } catch (...) {
        errors[i] = std::current_exception();
        size_t seen = first_failure.load();
        while (i < seen && !first_failure.compare_exchange_weak(seen, i)) {
        }
      }
    }
  });
  std::string chunk;
  for (size_t i = 0; i < n; ++i) {
    if (errors[i]) std::rethrow_exception(errors[i]);
    assembly.append_part(std::move(*parts[i]), chunk);
    parts[i].reset();
  }
}

NodePropertyPagesOutput NodePropertyPagesWriter::finish() && {
  spill_cells();
  if (!value_spool_) value_spool_ = SpoolTempFile::create(env_);
  value_spool_->sync();
  const size_t f = fan_in();
  std::vector<Run> runs;
  for (auto& level : run_levels_) {
    for (Run& r : level) runs.push_back(std::move(r));
  }
  run_levels_.clear();
  // Consecutive groups of the chronological list cover consecutive spills, as a run must.
  in_spill_order(runs);
  while (runs.size() > f) {
    std::vector<Run> next;
    for (size_t i = 0; i < runs.size(); i += f) {
      std::vector<Run> group;
      for (size_t j = i; j < std::min(runs.size(), i + f); ++j) group.push_back(std::move(runs[j]));
      next.push_back(merge_runs(std::move(group)));
    }
    runs = std::move(next);
  }
  NodePropertyAssembly assembly(*this);
  if (page_pool_ != nullptr) {
    assemble_in_parts(runs, assembly);
  } else {
    stream_runs(runs, assembly);
  }
  NodePropertyPagesOutput out = assembly.finish();
  out.peak_sort_bytes =
      std::max(sat_add(peak_retained_bytes_, kSortReserve), sat_mul(max_cell_bytes_, runs.size()));
  return out;
}

}  // namespace zelkra::storage::sst::pages
