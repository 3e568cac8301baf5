/*
 * Merges several sorted edge tables into one, keeping for each key and partner pair the version
 * with the greatest Lsn. One cursor per input decodes the partner block of a single key at a time,
 * while Lsns, tombstone bits and property rows are found by an edge ordinal that runs across the
 * whole table. A heap holds at most one entry per input, the edge under its cursor. The merge loop
 * takes the top entry, pops that cursor, writes the edge or drops it, and puts the cursor's next
 * edge back. The adjacent-duplicate test relies on every input yielding its edges in key, then
 * partner order.
 */
#include "zelkra/storage/compaction/edge_merge.h"

#include <arrow/buffer.h>
#include <fmt/format.h>

#include <cstring>
#include <queue>
#include <utility>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/compaction/compaction_input.h"
#include "zelkra/storage/sst/edges/edge_property_pages.h"
#include "zelkra/storage/sst/edges/edge_sst_encoding.h"
#include "zelkra/storage/sst/edges/edge_sst_reader.h"

namespace zelkra::storage::compaction {
namespace {

using core::NodeId;
using core::StorageError;
namespace edges = sst::edges;
namespace kind = edges::section_kind;

// How often a cursor lets go of the pages of its input it has read through.
constexpr uint64_t kReleaseEveryEdges = 65536;

// One property stream of an input, read row by row in edge ordinal order.
class EdgeStreamReader {
 public:
  // The stream `name` of `reader`, or none when the table has none.
  static std::optional<EdgeStreamReader> open(const edges::EdgeSstReader& reader,
                                              const std::string& name) {
    const edges::EdgeSectionEntry* found = nullptr;
    for (const edges::EdgeSectionEntry& entry : reader.footer().sections) {
      if (entry.kind == kind::kPropertyStream && entry.name == name) {
        found = &entry;
        break;
      }
    }
    // An absent stream is not an error; the cursor gives a null text for each of its rows.
    if (found == nullptr) return std::nullopt;
    const uint64_t edge_count = reader.footer().edge_count;
    EdgeStreamReader stream;
    stream.name_ = name;
    stream.edge_count_ = edge_count;
    switch (found->codec) {
      case edges::kPropertyCodecPages:
      case edges::kPropertyCodecPagesZstd: {
        stream.body_ = reader.verified_section_bytes(*found);
        stream.compressed_ = found->codec == edges::kPropertyCodecPagesZstd;
        edges::PropertyPageDirectory directory = edges::PropertyPageDirectory::read_entries(
            stream.body_, stream.body_.size(), stream.body_.size());
        // Rows are matched to edges by position alone, so a differing count would attach texts to
        // the wrong edges.
        if (directory.row_count != edge_count) {
          throw edges::edges_corrupted(
              fmt::format("property stream {} row count {} != edge_count {}", name,
                          directory.row_count, edge_count));
        }
        stream.pages_ = std::move(directory.entries);
        break;
      }
      case edges::kPropertyCodecIpc:
      case edges::kPropertyCodecIpcZstd:
        // The older Arrow IPC forms are read whole: no writer makes them any more.
        stream.whole_ = reader.property_column(name);
        break;
      default:
        throw edges::edges_corrupted(
            fmt::format("unknown codec {} for property stream {}", found->codec, name));
    }
    return stream;
  }

  // The next row's text, copied out only when `wanted`.
  std::optional<std::string> next(bool wanted) {
    // The row counts as read even when its text is not wanted, which keeps the stream level with
    // the cursor's ordinal.
    const uint64_t row = row_++;
    if (whole_) {
      if (row >= whole_->size()) throw too_short(row);
      // Moving the text out is fine because row_ only grows, so no row is asked for twice.
      return wanted ? std::move((*whole_)[row]) : std::nullopt;
    }
    // A loop rather than a single step, so that pages with no rows are passed over. With a page of
    // first row 0 and 100 rows, row 99 stays on it and row 100 loads the next.
    while (!page_ || row >= page_first_ + page_->row_count()) {
      if (next_page_ >= pages_.size()) throw too_short(row);
      const edges::PropertyPageEntry& entry = pages_[next_page_];
      // Compares the length with what remains after the offset, as the sum of the two could wrap.
      // In a body of 1000 bytes, offset 900 leaves 100, so an encoded length of 200 is refused.
      if (entry.payload_offset > body_.size() ||
          entry.encoded_len > body_.size() - entry.payload_offset) {
        throw edges::edges_corrupted(fmt::format("property page {} is truncated", next_page_));
      }
      page_ = edges::CheckedPropertyPage::check(
          body_.substr(entry.payload_offset, entry.encoded_len), entry, compressed_);
      page_first_ = entry.first_row;
      ++next_page_;
    }
    // Reached only after the page holding this row was loaded and checked, so damage in a page
    // shows up even when none of its texts are wanted.
    if (!wanted) return std::nullopt;
    std::vector<edges::PropertyCell> cell = page_->rows(row - page_first_, row - page_first_ + 1);
    return cell.empty() ? std::nullopt : std::move(cell.front());
  }

  // After the input's last edge: no row may be left.
  void check_used_up() const {
    // For a paged stream open() already matched the directory's row count to edge_count_, so only
    // a stream read whole can have rows left over here.
    const uint64_t total = whole_ ? whole_->size() : (pages_.empty() ? 0 : edge_count_);
    if (row_ < total) {
      throw edges::edges_corrupted(fmt::format(
          "property stream {} carries more than edge_count {} rows", name_, edge_count_));
    }
  }

 private:
  // The zero-based row that could not be read equals the number of rows present: a stream of 5
  // rows fails at row 5 and reports a count of 5.
  StorageError too_short(uint64_t row) const {
    return edges::edges_corrupted(
        fmt::format("property stream {} row count {} != edge_count {}", name_, row, edge_count_));
  }

  std::string name_;
  uint64_t edge_count_ = 0;
  uint64_t row_ = 0;
  std::string_view body_;
  bool compressed_ = false;
  std::vector<edges::PropertyPageEntry> pages_;
  size_t next_page_ = 0;
  std::optional<edges::CheckedPropertyPage> page_;
  uint64_t page_first_ = 0;
  std::optional<std::vector<edges::PropertyCell>> whole_;
};

// The read position in one input.
class EdgeMergeCursor {
 public:
  EdgeMergeCursor(EdgeMergeSource source, const std::vector<std::string>& properties,
                  const core::EnvLookup& env)
      : bytes_(std::move(source.bytes)),
        path_(std::move(source.path)),
        reader_(edges::EdgeSstReader::open_view(
            bytes_, std::string_view(reinterpret_cast<const char*>(bytes_->data()),
                                     static_cast<size_t>(bytes_->size())))) {
    const edges::EdgeSstFooter& footer = reader_.footer();
    const uint8_t bits = footer.offsets_bits;
    if (bits != 24 && bits != 32 && bits != 40 && bits != 48) {
      throw StorageError::invariant(
          fmt::format("unsupported offsets_bits={}; expected one of 24/32/40/48", bits));
    }
    // Bytes per row of the offsets section: 24 bits give 3, 48 give 6.
    width_ = bits / 8;
    key_count_ = footer.key_count;
    edge_count_ = footer.edge_count;
    key_ids_ = reader_.section_bytes(kind::kKeyIds);
    offsets_ = reader_.section_bytes(kind::kOffsets);
    partners_ = reader_.section_bytes(kind::kPartners);
    lsns_ = reader_.section_bytes(kind::kPerEdgeLsn);
    // Without this section every edge of the input reads as live.
    if (const edges::EdgeSectionEntry* t = footer.optional_section(kind::kTombstones)) {
      tombstones_ = reader_.raw_section_bytes(*t);
    }
    // Each Lsn takes 8 bytes, and dividing avoids the overflow a product could have. For 100
    // edges, 799 bytes give 99 and are refused. Checked once here, the section covers every
    // ordinal below edge_count_.
    if (lsns_.size() / 8 < edge_count_) {
      throw edges::edges_corrupted(
          fmt::format("per_edge_lsn section is {} bytes for {} edges", lsns_.size(), edge_count_));
    }
    // One bit per edge, rounded up to whole bytes: 9 edges need 9 / 8 + 1 = 2 bytes.
    if (tombstones_ && tombstones_->size() < edge_count_ / 8 + (edge_count_ % 8 != 0)) {
      throw edges::edges_corrupted(
          fmt::format("per_edge_tombstones section is {} bytes for {} edges", tombstones_->size(),
                      edge_count_));
    }
    overflow_ = EdgeStreamReader::open(reader_, std::string(edges::kOverflowStreamName));
    // A slot is added for each name, even when the input lacks the stream, so index i means the
    // same property in streams_ and in the popped record.
    for (const std::string& name : properties) {
      streams_.push_back(EdgeStreamReader::open(reader_, name));
    }
    ceiling_ = edges::decode_limit_from_env(env);
    // Opening read the whole table to verify it; the merge reads it once more, front to back.
    release_input_pages(bytes_);
    // Puts the cursor on its first edge, so has_edge() can be asked straight after construction.
    load_key(0);
  }

  bool has_edge() const { return position_ < partners_of_key_.size(); }
  // key() keeps its value past the end, but partner() and lsn() may be called only while
  // has_edge() holds.
  const NodeId& key() const { return key_; }
  const NodeId& partner() const { return partners_of_key_[position_]; }
  uint64_t lsn() const { return edges::read_edge_lsn(lsns_, ordinal_); }
  const std::string& path() const { return path_; }

  // Takes the edge under the cursor into `out` (its texts only when `wanted`) and moves on.
  void pop(bool wanted, edges::EdgeSstRecord& out) {
    if (!has_edge()) throw StorageError::invariant("edge merge cursor popped past its end");
    out.key = key_;
    out.partner = partners_of_key_[position_];
    out.lsn = edges::read_edge_lsn(lsns_, ordinal_);
    out.tombstone = tombstones_ && edges::read_tombstone(*tombstones_, ordinal_);
    // Every stream must advance by exactly one row per edge, wanted or not; skipping one would
    // shift the texts of all later edges.
    out.overflow_json = overflow_ ? overflow_->next(wanted) : std::nullopt;
    out.properties.resize(streams_.size());
    for (size_t i = 0; i < streams_.size(); ++i) {
      out.properties[i] = streams_[i] ? streams_[i]->next(wanted) : std::nullopt;
    }
    // The caller reuses one record for all edges, so a payload left from an earlier one must be
    // cleared.
    out.edge_point_payload.reset();
    ++position_;
    // The ordinal has to move before load_key() runs, which compares it with edge_count_.
    if (++ordinal_ % kReleaseEveryEdges == 0) release_input_pages(bytes_);
    if (position_ < partners_of_key_.size()) return;
    load_key(key_index_ + 1);
    // No edge after loading the next key is taken as the end of the input, the point at which
    // leftover property rows can be detected.
    if (has_edge()) return;
    if (overflow_) overflow_->check_used_up();
    for (const auto& stream : streams_) {
      if (stream) stream->check_used_up();
    }
  }

 private:
  void load_key(uint64_t j) {
    key_index_ = j;
    position_ = 0;
    partners_of_key_.clear();
    if (j >= key_count_) {
      // By now ordinal_ counts all edges popped, so fewer than the footer promised means that
      // blocks are short.
      if (ordinal_ != edge_count_) {
        throw StorageError::corrupted(
            path_,
            fmt::format("partner blocks hold {} edges, edge_count is {}", ordinal_, edge_count_));
      }
      return;
    }
    std::memcpy(key_.bytes.data(), key_ids_.data() + 16 * j, 16);
    const uint64_t at = j * width_;
    // Row j must fit whole: with a width of 3, row 5 starts at byte 15 and needs a section of at
    // least 18 bytes.
    if (at > offsets_.size() || width_ > offsets_.size() - at) {
      throw StorageError::invariant(fmt::format(
          "offset read out of bounds: cursor={} need={} len={}", at, width_, offsets_.size()));
    }
    const uint64_t offset = edges::read_offsets_row(offsets_, j, width_);
    if (offset >= partners_.size()) {
      throw StorageError::corrupted(
          path_, fmt::format("partner block of key {} starts at {}, past the {}-byte partners "
                             "section",
                             j, offset, partners_.size()));
    }
    edges::DecodedPartnerBlock block =
        edges::decode_partner_block(partners_, static_cast<size_t>(offset), std::nullopt, ceiling_);
    // Keeps ordinal_ from ever passing edge_count_, the bound the Lsn and tombstone size checks
    // rest on. With 10 edges in all and 8 already popped, a block of 3 partners is refused.
    if (block.partners.size() > edge_count_ - ordinal_) {
      throw StorageError::corrupted(
          path_,
          fmt::format("partner blocks decode to more than edge_count {} edges", edge_count_));
    }
    partners_of_key_ = std::move(block.partners);
  }

  // Must stay declared before reader_, whose initialiser uses it; members are initialised in
  // declaration order.
  Bytes bytes_;
  std::string path_;
  edges::EdgeSstReader reader_;
  size_t width_ = 3;
  uint64_t key_count_ = 0;
  uint64_t edge_count_ = 0;
  uint64_t ceiling_ = 0;
  std::string_view key_ids_;
  std::string_view offsets_;
  std::string_view partners_;
  std::string_view lsns_;
  std::optional<std::string_view> tombstones_;
  std::optional<EdgeStreamReader> overflow_;
  std::vector<std::optional<EdgeStreamReader>> streams_;

  uint64_t key_index_ = 0;
  NodeId key_;
  std::vector<NodeId> partners_of_key_;
  // Index into partners_of_key_, back to 0 at each key, unlike ordinal_, which never restarts.
  size_t position_ = 0;
  uint64_t ordinal_ = 0;
};

// Key, then partner ascending; then the greater Lsn; then the lower input number.
struct EdgeHeapEntry {
  NodeId key;
  NodeId partner;
  uint64_t lsn = 0;
  size_t input = 0;
  // Used through std::greater, so the queue yields the smallest entry first. The Lsn test is
  // reversed: for one pair, Lsn 7 ranks as greater than Lsn 9, so 9 comes out first and 7 follows
  // as an older version.
  bool operator>(const EdgeHeapEntry& o) const {
    if (key != o.key) return key > o.key;
    if (partner != o.partner) return partner > o.partner;
    if (lsn != o.lsn) return lsn < o.lsn;
    return input > o.input;
  }
};

// Damage found by decoders that see only bytes names the input's object instead of "<edges>".
[[noreturn]] void rethrow_naming(const StorageError& e, const std::string& path) {
  // Errors of another kind, or ones that already name a real path, pass through unchanged.
  if (e.kind() == StorageError::Kind::Corrupted && e.artefact_path() == edges::kEdgesPath) {
    throw StorageError::corrupted(path, e.detail());
  }
  throw e;
}

}  // namespace

// The order returned here fixes the order of the cursor's streams, the record's properties and the
// writer's columns. Property streams in an input that are not declared are never opened, so they
// do not reach the output.
std::vector<std::string> declared_edge_property_names(
    const std::optional<catalog::EdgeTypeDef>& edge_type) {
  std::vector<std::string> names;
  if (edge_type) {
    for (const catalog::PropertyDef& p : edge_type->properties) names.push_back(p.name);
  }
  return names;
}

edges::EdgeSstSummary merge_edge_inputs(EdgeMergeRequest request) {
  const std::vector<std::string> properties = declared_edge_property_names(request.edge_type);
  std::vector<EdgeMergeCursor> inputs;
  inputs.reserve(request.sources.size());
  for (EdgeMergeSource& source : request.sources) {
    // Copied first because source is moved from before an error can be caught.
    const std::string path = source.path;
    try {
      inputs.emplace_back(std::move(source), properties, request.env);
    } catch (const StorageError& e) {
      rethrow_naming(e, path);
    }
  }
  request.sources.clear();

  edges::EdgeSstWriterOptions options;
  options.edge_type = request.scope;
  if (request.edge_type) {
    options.src_label = request.edge_type->src_label;
    options.dst_label = request.edge_type->dst_label;
  }
  options.property_names = properties;
  options.expected_keys = 0;  // sized at finish by the keys written
  options.inverse = request.inverse;
  options.bloom_bits_per_key = sst::nodes::kBloomBitsPerKey;
  edges::EdgeSstWriter writer(std::move(options), std::move(request.edge_point), request.env);

  std::priority_queue<EdgeHeapEntry, std::vector<EdgeHeapEntry>, std::greater<EdgeHeapEntry>> heap;
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i].has_edge()) {
      heap.push(EdgeHeapEntry{inputs[i].key(), inputs[i].partner(), inputs[i].lsn(), i});
    }
  }
  edges::EdgeSstRecord record;
  std::optional<std::pair<NodeId, NodeId>> previous;
  while (!heap.empty()) {
    // A copy, since the pop on the next line destroys the heap's own entry.
    const EdgeHeapEntry top = heap.top();
    heap.pop();
    EdgeMergeCursor& input = inputs[top.input];
    // The newest version of a pair leaves the heap first, so a repeat of the previous pair is an
    // older one.
    const bool older = previous && previous->first == top.key && previous->second == top.partner;
    try {
      // An older version is still popped to move its cursor on, but its texts are not copied out.
      input.pop(!older, record);
    } catch (const StorageError& e) {
      rethrow_naming(e, input.path());
    }
    // A tombstone stays in the output while deeper levels may still hold the edge it hides. At the
    // deepest level it goes too: for a tombstone at Lsn 9 and a live edge at Lsn 7, neither is
    // written.
    if (!older && !(record.tombstone && request.reaches_deepest_level)) writer.push_edge(record);
    // Set even when a tombstone was just dropped; otherwise the older live version behind it would
    // be written as if it were the newest.
    previous.emplace(top.key, top.partner);
    if (input.has_edge())
      heap.push(EdgeHeapEntry{input.key(), input.partner(), input.lsn(), top.input});
  }
  // Lets go of the cursors and their hold on the input bytes before the writer finishes.
  inputs.clear();
  return std::move(writer).finish();
}

}  // namespace zelkra::storage::compaction
