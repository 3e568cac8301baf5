/*
 * Opens the property pages object of a node table and answers projections from it with range
 * reads. Opening verifies header, footer and catalog once and keeps the layout and catalog in
 * memory. A lookup then goes from a name to its catalog entry, to that property's page index, to
 * runs of payload pages, and through verified_page and walk_page_rows to single rows. Checksums
 * are tested before the bytes they cover are interpreted, each taken from a part verified earlier.
 * Both read paths add to counters shared by the whole object, from which the per-call statistics
 * are derived.
 */
#include "zelkra/storage/sst/pages/node_property_pages.h"

#include <arrow/buffer.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>

#include "zelkra/core/hash/hashing.h"
#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/core/runtime/statement_env.h"
#include "zelkra/storage/object_store/shortcut_fallback.h"
#include "zelkra/storage/sst/pages/little_endian.h"
#include "zelkra/storage/sst/pages/node_property_value.h"

namespace zelkra::storage::sst::pages {

using core::StorageError;

namespace {

// Borrows the buffer without copying, so the Bytes must outlive the view. A null buffer becomes an
// empty view, which the later size and checksum tests then judge.
std::string_view view(const Bytes& b) {
  return b ? std::string_view(reinterpret_cast<const char*>(b->data()),
                              static_cast<size_t>(b->size()))
           : std::string_view();
}

// Adds offsets and counts taken from stored data. A sum beyond u64 is reported as corruption
// instead of wrapping to a small value that could pass a range check.
uint64_t add_or_corrupted(uint64_t a, uint64_t b, const char* what) {
  auto r = core::checked_add(a, b);
  if (!r) throw_node_property_corrupted(what);
  return *r;
}

}  // namespace

// Decides from the descriptor alone, with no read. The pages object carries the same id as its
// node table, and its node count must equal the table's row count. The size test guarantees room
// for a header and a footer.
bool NodePropertyPages::descriptor_usable(const catalog::SstDescriptor& sst) {
  if (!sst.node_locator || !sst.node_locator->property_pages) return false;
  const auto& d = *sst.node_locator->property_pages;
  return d.format_version == 1 && sst.kind == catalog::SstKind::Nodes && d.id == sst.id &&
         d.parent_sst_id == sst.id && d.node_count == sst.row_count &&
         d.size_bytes >= kEmptyObjectBytes;
}

// Returns null when the caller has to use the node table, and throws only errors that
// is_shortcut_fallback does not accept. The limits are read inside the try, so a failure there is
// judged by the same test.
std::shared_ptr<const NodePropertyPages> NodePropertyPages::open(
    const catalog::SstDescriptor& sst, std::shared_ptr<RangeSource> source,
    const core::EnvLookup& env) {
  if (!descriptor_usable(sst)) return nullptr;
  const auto& d = *sst.node_locator->property_pages;
  std::shared_ptr<const NodePropertyPages> pages;
  try {
    const NodePropertyLimits limits = NodePropertyLimits::from_env(env);
    pages = open_object(std::move(source), d.size_bytes, sst.id.bytes, limits);
  } catch (const StorageError& e) {
    if (!is_shortcut_fallback(e)) throw;
    return nullptr;  // a damaged, missing or foreign object: the node table answers instead
  }
  const NodePropertyPagesLayout& l = pages->layout_;
  // An object can be intact and still not be the one the descriptor describes. The counts and the
  // content digest, which covers the header and the section digests, tie the two together. Bit 0
  // of the flags must also be set.
  if (l.parent_id != d.id.bytes || l.node_count != d.node_count || l.cell_count != d.cell_count ||
      l.property_count != d.property_count || l.page_count != d.page_count ||
      l.content_xxh3() != d.content_xxh3 || (l.flags & 1) == 0) {
    return nullptr;
  }
  return pages;
}

// Opens an object of known length without a descriptor; problems surface as exceptions, not as
// null. The steps run from the fixed-size header outwards, so an offset is used for reading only
// after the layout has been checked against the object length and the limits.
std::shared_ptr<const NodePropertyPages> NodePropertyPages::open_object(
    std::shared_ptr<RangeSource> source, uint64_t length, const NodeIdBytes& parent_id,
    const NodePropertyLimits& limits) {
  limits.validate();
  if (length < kEmptyObjectBytes) {
    throw_node_property_corrupted("node property object has " + std::to_string(length) +
                                  " bytes, below " + std::to_string(kEmptyObjectBytes));
  }
  std::shared_ptr<NodePropertyPages> pages(new NodePropertyPages());
  pages->source_ = std::move(source);
  pages->limits_ = limits;
  // Must stay alive until the footer check, because `header` points into it and its raw bytes are
  // compared there.
  const Bytes header_bytes = pages->read(0, kHeaderBytes);
  const std::string_view header = view(header_bytes);
  ParsedNodePropertyHeader parsed = parse_node_property_header(header);
  if (parsed.layout.parent_id != parent_id) {
    throw_node_property_corrupted("node property UUID " +
                                  node_property_uuid_text(parsed.layout.parent_id) +
                                  " does not match expected " + node_property_uuid_text(parent_id));
  }
  const NodePropertyPagesLayout& l = parsed.layout;
  // Has to precede the reads below: they take their offsets from this layout, and the catalog
  // length is held to its configured ceiling here before a buffer is requested for it.
  check_node_property_sections(l, length, limits);
  // The temporary buffer lives until the end of the whole statement, so the view passed to parse
  // stays valid while the footer is read.
  NodePropertyPagesFooter::parse(view(pages->read(l.footer_offset, length)))
      .check_binding(l, header, parsed.header_crc, length);
  Bytes catalog_bytes;
  if (l.catalog_length != 0) {
    const uint64_t end = add_or_corrupted(l.catalog_offset, l.catalog_length,
                                          "node property catalog range overflows");
    catalog_bytes = pages->read(l.catalog_offset, end);
  }
  const std::string_view catalog = view(catalog_bytes);
  // Runs for an empty catalog too: no read is made then, but the stored checksums must still match
  // those of zero bytes.
  if (core::crc32(catalog) != l.catalog_crc || core::xxh3_64(catalog) != l.catalog_xxh3) {
    throw_node_property_corrupted("node property catalog checksum mismatch");
  }
  pages->catalog_ = parse_node_property_catalog(catalog, l, limits.max_name_bytes);
  // The layout is stored after the last check, and the object is handed out only once it is
  // complete.
  pages->layout_ = l;
  pages->header_crc_ = parsed.header_crc;
  return pages;
}

// Estimates the size of the object as 256 plus, for each catalog entry, 112 and the name length.
// Properties "age" and "name" give 256 + 115 + 116 = 487. The sum saturates at UINT64_MAX instead
// of wrapping.
uint64_t NodePropertyPages::weight() const {
  uint64_t w = 256;
  for (const auto& e : catalog_) {
    const uint64_t add = 112 + e.name.size();
    if (w >= UINT64_MAX - 256 - add) return UINT64_MAX;
    w += add;
  }
  return w;
}

Bytes NodePropertyPages::read(uint64_t start, uint64_t end) const {
  Bytes b = source_->read_range(start, end);
  // Counted after the read returns, so a read that throws leaves the counters alone. A null buffer
  // counts as one read of zero bytes.
  reads_.fetch_add(1);
  bytes_.fetch_add(b ? static_cast<uint64_t>(b->size()) : 0);
  return b;
}

// The binary search relies on the strictly ascending names that the catalog parser enforces. Null
// means the object has no such property. The pointer refers into catalog_ and is valid as long as
// this object.
const NodePropertyCatalogEntry* NodePropertyPages::find(std::string_view name) const {
  auto it = std::lower_bound(catalog_.begin(), catalog_.end(), name,
                             [](const NodePropertyCatalogEntry& e, std::string_view n) {
                               return std::string_view(e.name) < n;
                             });
  if (it == catalog_.end() || it->name != name) return nullptr;
  return &*it;
}

// Rejects oversized requests before any read. These are errors of the caller, hence preconditions
// rather than corruption. Names are counted before duplicates are removed, so a repeated name
// counts twice.
void NodePropertyPages::check_projection(uint64_t rows,
                                         const std::vector<std::string>& names) const {
  if (rows > limits_.max_query_rows) {
    throw StorageError::precondition("node property batch has " + std::to_string(rows) +
                                     " rows, above ZELKRA_NODE_PROPERTY_MAX_QUERY_ROWS=" +
                                     std::to_string(limits_.max_query_rows));
  }
  if (names.size() > limits_.max_properties) {
    throw StorageError::precondition("node property projection has " +
                                     std::to_string(names.size()) + " names, above " +
                                     std::to_string(limits_.max_properties));
  }
  for (const std::string& n : names) {
    if (n.empty() || n.size() > limits_.max_name_bytes) {
      throw StorageError::precondition("node property projection name has invalid " +
                                       std::to_string(n.size()) + "-byte length");
    }
  }
}

// Loads the complete page index of one property and returns it checked, in page order. After it
// returns, the list is known to be non-empty, contiguous in the payload, ascending in id and
// consistent with the catalog entry.
std::vector<NodePropertyPageIndexEntry> NodePropertyPages::page_index_range(
    const NodePropertyCatalogEntry& c) const {
  // A u32 count times 100 fits in u64. With the default ceiling of 16 MiB a property may have up
  // to 167772 pages; beyond that the request is refused before reading.
  const uint64_t bytes = static_cast<uint64_t>(c.page_count) * kIndexEntryBytes;
  if (bytes > limits_.max_index_query_bytes) {
    throw StorageError::precondition("property '" + c.name + "' needs " + std::to_string(bytes) +
                                     " page-index bytes, above "
                                     "ZELKRA_NODE_PROPERTY_MAX_INDEX_QUERY_BYTES=" +
                                     std::to_string(limits_.max_index_query_bytes));
  }
  // Offsets in the catalog are relative to the index section, so the range is first held to that
  // section and then moved to its absolute position.
  const uint64_t rel_end =
      add_or_corrupted(c.index_offset, bytes, "node property page-index range overflows");
  if (rel_end > layout_.index_length) {
    throw_node_property_corrupted("node property page-index range exceeds index section");
  }
  const uint64_t start = add_or_corrupted(layout_.index_offset, c.index_offset,
                                          "node property absolute index offset overflows");
  const Bytes raw = read(start, start + bytes);
  const std::string_view b = view(raw);
  // The expected checksums come from the catalog, which was itself verified on opening.
  if (core::crc32(b) != c.index_crc || core::xxh3_64(b) != c.index_xxh3) {
    throw_node_property_corrupted("node property page index for '" + c.name + "' failed checksum");
  }
  std::vector<NodePropertyPageIndexEntry> out;
  uint64_t rows = 0;
  for (uint64_t i = 0; i * kIndexEntryBytes < b.size(); ++i) {
    NodePropertyPageIndexEntry e =
        NodePropertyPageIndexEntry::check_flags(b.substr(i * kIndexEntryBytes, kIndexEntryBytes));
    // Passing the previous entry lets the check compare neighbours; the first page has none. The
    // pointer into `out` is used before push_back can move the elements.
    check_node_property_page_ranges(e, c.ordinal, i, out.empty() ? nullptr : &out.back(),
                                    layout_.payload_length, limits_.max_page_bytes);
    rows = add_or_corrupted(rows, e.row_count, "node property indexed row count exceeds u64");
    out.push_back(e);
  }
  if (rows != c.cell_count) {
    throw_node_property_corrupted("node property '" + c.name + "' index has " +
                                  std::to_string(rows) + " rows, catalog says " +
                                  std::to_string(c.cell_count));
  }
  // Must come before the comparison below, since front and back need at least one element.
  if (out.empty()) throw_node_property_corrupted("node property catalog has no indexed page");
  // Pages ascend, so the first and last page hold the property's smallest and largest id and
  // ordinal.
  if (out.front().first_node_id != c.min_node_id || out.back().last_node_id != c.max_node_id ||
      out.front().first_ordinal != c.min_ordinal || out.back().last_ordinal != c.max_ordinal) {
    throw_node_property_corrupted("node property '" + c.name +
                                  "' catalog range disagrees with its pages");
  }
  return out;
}

// Splits pages into runs that are fetched together, keeping their order. A run ends when it has
// kMaxRangesInFlight pages or when the next page would lift its stored bytes above max_page_bytes.
// With a 65 MiB ceiling and room in the count, pages of 30, 30 and 10 MiB give the runs 30 + 30
// and 10. A page above the ceiling still gets a run of its own.
std::vector<std::vector<NodePropertyPageIndexEntry>> NodePropertyPages::batch_runs(
    const std::vector<NodePropertyPageIndexEntry>& entries) const {
  std::vector<std::vector<NodePropertyPageIndexEntry>> runs;
  uint64_t sum = 0;
  for (const auto& e : entries) {
    // Saturates, so a sum past u64 reads as very large and not as a small one that would fit.
    const uint64_t next = e.stored_length > UINT64_MAX - sum ? UINT64_MAX : sum + e.stored_length;
    if (runs.empty() || runs.back().size() >= kMaxRangesInFlight || next > limits_.max_page_bytes) {
      runs.emplace_back();
      sum = e.stored_length;
    } else {
      sum = next;
    }
    runs.back().push_back(e);
  }
  return runs;
}

// Fetches one run with a single read_ranges call. Callers pair result k with entry k of the run,
// so the order must be kept. Sizes and checksums are left to verified_page.
std::vector<Bytes> NodePropertyPages::fetch_payload(
    const std::vector<NodePropertyPageIndexEntry>& run) const {
  std::vector<ByteRange> ranges;
  for (const auto& e : run) {
    const uint64_t start = add_or_corrupted(layout_.payload_offset, e.payload_offset,
                                            "node property absolute payload offset overflows");
    const uint64_t end =
        add_or_corrupted(start, e.stored_length, "node property payload range overflows");
    ranges.push_back(ByteRange{start, end});
  }
  std::vector<Bytes> out = source_->read_ranges(ranges);
  for (const Bytes& b : out) {
    reads_.fetch_add(1);
    bytes_.fetch_add(b ? static_cast<uint64_t>(b->size()) : 0);
  }
  return out;
}

// The larger buffers are on by default; only the exact text "0" turns them off.
bool page_buffer_at_target_road() {
  const char* text = core::env_value("ZELKRA_PAGE_BUFFER_AT_TARGET");
  return text == nullptr || std::string_view(text) != "0";
}

// Rounds a small buffer up to the page target so that later pages fit without a new allocation.
// For 300000 bytes and a 1 MiB target the result is 1048576; with an 8 MiB target it stays 300000,
// as it does when the switch is off.
uint64_t page_buffer_capacity(uint64_t bytes, uint64_t target) {
  // A target past what the readers keep between pages buys no reuse.
  constexpr uint64_t kLargestRoomBytes = uint64_t{4} << 20;
  if (bytes >= target || target > kLargestRoomBytes || !page_buffer_at_target_road()) {
    return bytes;
  }
  return target;
}

namespace {

// The most scratch memory decode_page leaves with a thread. It matches kLargestRoomBytes: were it
// smaller, a buffer rounded up to the target could be dropped after each page and bring no reuse.
inline constexpr uint64_t kKeptPageBufferBytes = uint64_t{4} << 20;

// The zstd decompression context of the calling thread, made on first use and reset before
// each page: pages are small, so a context per page would cost more than decoding it.
ZSTD_DCtx* thread_decompression_context() {
  struct Context {
    ZSTD_DCtx* context = nullptr;
    // Runs when the thread ends; zstd accepts a null context here.
    ~Context() { ZSTD_freeDCtx(context); }
  };
  thread_local Context held;
  if (held.context == nullptr) held.context = ZSTD_createDCtx();
  if (held.context == nullptr) {
    throw_node_property_corrupted("node property zstd page init failed: out of memory");
  }
  // Discards what an earlier page left behind when it failed or stopped at its limit, while the
  // context keeps its memory and parameters.
  ZSTD_DCtx_reset(held.context, ZSTD_reset_session_only);
  return held.context;
}

// Decompresses one zstd stream into `out`, reading at most `limit` bytes of output; returns the
// output length. The buffer starts at `first` bytes (at least `room`, see
// page_buffer_capacity) unless already larger and grows by doubling.
uint64_t decompress_page(std::string_view payload, uint64_t limit, uint64_t first, uint64_t room,
                         NodePropertyPageCells& out) {
  ZSTD_DCtx* context = thread_decompression_context();
  // A buffer kept from an earlier page is reused if it is large enough, so its capacity may exceed
  // this page's limit.
  if (out.capacity < std::min(first, limit)) {
    out.capacity = page_buffer_capacity(std::max<uint64_t>(std::min(first, limit), 1), room);
    out.buffer.reset(new char[out.capacity]);
    core::profile::record(kPageBufferAllocatedEvent, 0);
  }
  ZSTD_inBuffer in{payload.data(), payload.size(), 0};
  uint64_t produced = 0;
  // Holds the latest result of zstd: 0 once a frame is complete and flushed, otherwise a non-zero
  // hint that more is to come.
  size_t last = 1;
  while (produced < limit) {
    if (produced == out.capacity) {
      // Doubles, but stops at the limit. With limit 2500001 the capacity goes from 1048576 to
      // 2097152 and then to 2500001. Comparing with half the limit also keeps the doubling from
      // overflowing.
      const uint64_t grown = out.capacity > limit / 2 ? limit : out.capacity * 2;
      std::unique_ptr<char[]> larger(new char[grown]);
      std::memcpy(larger.get(), out.buffer.get(), produced);
      out.buffer = std::move(larger);
      out.capacity = grown;
      core::profile::record(kPageBufferAllocatedEvent, 0);
    }
    // Output continues at `produced`. The size is capped by the limit because a reused buffer can
    // be larger than this page may become.
    ZSTD_outBuffer chunk{out.buffer.get(), static_cast<size_t>(std::min(out.capacity, limit)),
                         static_cast<size_t>(produced)};
    last = ZSTD_decompressStream(context, &chunk, &in);
    if (ZSTD_isError(last)) {
      throw_node_property_corrupted(std::string("node property zstd page decode failed: ") +
                                    ZSTD_getErrorName(last));
    }
    const bool progressed = chunk.pos != produced;
    produced = chunk.pos;
    // Stops at the end of the first frame, or when the input is used up and a call adds no output;
    // without the second test a cut-off frame would keep the loop turning.
    if (last == 0 || (!progressed && in.pos == in.size)) break;
  }
  // An unfinished frame below the limit is truncated input. If the limit was reached instead, the
  // page is too long, and the caller finds that by comparing lengths.
  if (last != 0 && produced < limit) {
    throw_node_property_corrupted("node property zstd page decode failed: truncated zstd frame");
  }
  return produced;
}

// The checks of one payload in the documented order, then its page bytes: the payload itself
// (codec 0) or its decompression in `buffer`.
std::string_view verified_page(const NodePropertyPageIndexEntry& e, std::string_view payload,
                               const NodeIdBytes& parent, const NodePropertyLimits& limits,
                               NodePropertyPageCells& buffer) {
  // Size and CRC go first as the cheaper tests. The xxh3 also covers parent id, property and page
  // number, so an undamaged page that belongs to another place is refused as well. Nothing is
  // decompressed until these pass.
  bool intact = payload.size() == e.stored_length && core::crc32(payload) == e.crc;
  if (intact) {
    core::Xxh3Stream digest;
    digest.update(node_property_page_digest_prefix(parent, e.property_ordinal, e.page_ordinal));
    digest.update(payload);
    intact = digest.digest() == e.xxh3;
  }
  if (!intact) throw_node_property_corrupted("node property payload page checksum mismatch");
  std::string_view page;
  if (e.codec == 1) {
    // One byte more than expected is allowed so that an overlong page shows itself: for a decoded
    // length of 5000 the limit is 5001, and a longer page returns 5001, which does not match.
    const uint64_t limit = e.decoded_length == UINT64_MAX ? UINT64_MAX : e.decoded_length + 1;
    // The first allocation is based on at most the page target, even if the index announces more;
    // the buffer grows further only as output really arrives.
    const uint64_t length =
        decompress_page(payload, limit, std::min(limits.page_target_bytes, e.decoded_length),
                        limits.page_target_bytes, buffer);
    if (length != e.decoded_length) {
      throw_node_property_corrupted("node property page decoded to " + std::to_string(length) +
                                    " bytes, expected " + std::to_string(e.decoded_length));
    }
    page = std::string_view(buffer.buffer.get(), length);
  } else if (e.codec == 0) {
    // A raw page is returned as a view of the payload, a compressed one as a view of the buffer.
    // The caller has to keep both alive while it uses the result.
    page = payload;
  } else {
    throw_node_property_corrupted("node property page codec is unknown");
  }
  // The size test stands first because the magic and the reserved word at byte 12 need a full
  // 16-byte head. For a raw page this is also where its length is compared with the index.
  if (page.size() < kPageHeadBytes || page.size() != e.decoded_length ||
      page.substr(0, 8) != kPageMagic || load_le(page, 12, 4) != 0) {
    throw_node_property_corrupted("node property decoded page header is invalid");
  }
  return page;
}

// Whether id `a` sorts before `b` (big-endian), as two words rather than a byte compare: the walk
// compares every row with the one before.
bool id_before(const NodeIdBytes& a, const NodeIdBytes& b) {
  uint64_t words[4];
  std::memcpy(&words[0], a.data(), 8);
  std::memcpy(&words[1], a.data() + 8, 8);
  std::memcpy(&words[2], b.data(), 8);
  std::memcpy(&words[3], b.data() + 8, 8);
  // On a little-endian machine the first id byte loads as the lowest one, so the words are swapped
  // to compare like bytes. Ids starting 00 FF and 01 00 would load as 65280 and 1 and sort the
  // wrong way round without it.
  for (uint64_t& w : words) w = __builtin_bswap64(w);
  return words[0] != words[2] ? words[0] < words[2] : words[1] < words[3];
}

// Walks the rows of a verified page with their checks in order, handing each row to
// `visit(id, ordinal, state, value bytes)` before the next row is read.
template <class Visit>
void walk_page_rows(const NodePropertyPageIndexEntry& e, std::string_view page,
                    const NodePropertyLimits& limits, Visit&& visit) {
  const uint64_t rows = load_le(page, 8, 4);
  if (rows != e.row_count) {
    throw_node_property_corrupted("node property decoded page row count disagrees with index");
  }
  if (rows == 0)
    throw_node_property_corrupted("node property page boundary or trailing-byte mismatch");
  uint64_t cursor = kPageHeadBytes;
  NodeIdBytes first_id{}, prev_id{};
  uint64_t first_ordinal = 0, prev_ordinal = 0;
  for (uint64_t i = 0; i < rows; ++i) {
    // At the top of the loop the cursor stands on the start of a row head.
    const uint64_t head_end =
        add_or_corrupted(cursor, kRowHeadBytes, "node property page row cursor overflows");
    if (head_end > page.size())
      throw_node_property_corrupted("node property page row is truncated");
    NodeIdBytes id;
    std::memcpy(id.data(), page.data() + cursor, 16);
    const uint64_t ordinal = load_le(page, cursor + 16, 8);
    const uint8_t state = static_cast<uint8_t>(page[cursor + 24]);
    // In the row head the id takes bytes 0 to 15, the ordinal 16 to 23, the state 24, zeros 25 to
    // 27 and the value length 28 to 31.
    if (state > 1 || load_le(page, cursor + 25, 3) != 0) {
      throw_node_property_corrupted("node property page row flags are invalid");
    }
    const uint64_t length = load_le(page, cursor + 28, 4);
    if (length > limits.max_value_bytes || (state == 0 && length != 0)) {
      throw_node_property_corrupted("node property page row value length/state is invalid");
    }
    // Subtracting cannot underflow, since head_end was just shown to lie within the page.
    if (length > page.size() - head_end) {
      throw_node_property_corrupted("node property page value is truncated");
    }
    // Ids and ordinals must both rise strictly, which also rules out a repeated node within one
    // page.
    if (i > 0 && (!id_before(prev_id, id) || !(prev_ordinal < ordinal))) {
      throw_node_property_corrupted("node property page rows are not strictly sorted");
    }
    if (i == 0) {
      first_id = id;
      first_ordinal = ordinal;
    }
    prev_id = id;
    prev_ordinal = ordinal;
    // A later row or the final boundary check can still throw, so what the visitor has gathered
    // counts only after the walk returns.
    visit(id, ordinal, state, page.substr(head_end, length));
    cursor = head_end + length;
  }
  // The rows must fill the page exactly: one row with a 5-byte value needs 16 + 32 + 5 = 53 bytes.
  // The ends must also agree with the index, because read_rows picks pages by those ids.
  if (cursor != page.size() || first_id != e.first_node_id || first_ordinal != e.first_ordinal ||
      prev_id != e.last_node_id || prev_ordinal != e.last_ordinal) {
    throw_node_property_corrupted("node property page boundary or trailing-byte mismatch");
  }
}

}  // namespace

// Decodes one page into rows that own their values, optionally keeping just the ids in `filter`. A
// null filter keeps every row.
std::vector<NodePropertyRow> NodePropertyPages::decode_page(
    const NodePropertyPageIndexEntry& e, std::string_view payload,
    const std::set<NodeIdBytes>* filter) const {
  thread_local NodePropertyPageCells scratch;
  // The rows are decoded into values of their own, so the buffer is free again on return; a
  // thread keeps no more than a few ordinary pages of it.
  struct Release {
    NodePropertyPageCells& held;
    // As a destructor this also runs when a check throws, so a damaged large page does not leave
    // its buffer with the thread.
    ~Release() {
      if (held.capacity > kKeptPageBufferBytes) {
        held.buffer.reset();
        held.capacity = 0;
      }
    }
  } release{scratch};
  const std::string_view page = verified_page(e, payload, layout_.parent_id, limits_, scratch);
  std::vector<NodePropertyRow> out;
  walk_page_rows(
      e, page, limits_,
      [&](const NodeIdBytes& id, uint64_t ordinal, uint8_t state, std::string_view value) {
        // A skipped row has already passed the row checks; what is saved is the decoding of its
        // value.
        if (filter != nullptr && filter->count(id) == 0) return;
        NodePropertyRow row{id, ordinal, std::nullopt};
        // A Null row is returned with an empty value, which keeps it distinct from a node that has
        // no row at all.
        if (state == 1) row.value = decode_node_property_cell(value, limits_);
        out.push_back(std::move(row));
      });
  return out;
}

void NodePropertyPages::decode_page_cells(const NodePropertyPageIndexEntry& e,
                                          std::string_view payload,
                                          NodePropertyPageCells& out) const {
  out.cells.clear();
  const std::string_view page = verified_page(e, payload, layout_.parent_id, limits_, out);
  out.cells.reserve(e.row_count);
  walk_page_rows(
      e, page, limits_,
      [&](const NodeIdBytes& id, uint64_t ordinal, uint8_t state, std::string_view value) {
        out.cells.push_back(NodePropertyPageCells::Cell{id, ordinal, state == 1, value});
      });
}

// Verifies a page and hands its cells to the callback without storing them in `out`, which only
// lends its buffer. The returned page can be walked again through walk_verified_page_with, as long
// as `out` and the payload stay unchanged.
std::string_view NodePropertyPages::visit_page_cells_with(const NodePropertyPageIndexEntry& e,
                                                          std::string_view payload,
                                                          NodePropertyPageCells& out,
                                                          CellVisit visit, void* context) const {
  out.cells.clear();
  const std::string_view page = verified_page(e, payload, layout_.parent_id, limits_, out);
  walk_verified_page_with(e, page, visit, context);
  return page;
}

// Expects the page that visit_page_cells_with returned for the same entry. The row checks run
// again, but checksums and decompression are not repeated.
void NodePropertyPages::walk_verified_page_with(const NodePropertyPageIndexEntry& e,
                                                std::string_view page, CellVisit visit,
                                                void* context) const {
  walk_page_rows(
      e, page, limits_,
      [&](const NodeIdBytes& id, uint64_t ordinal, uint8_t state, std::string_view value) {
        visit(context, NodePropertyPageCells::Cell{id, ordinal, state == 1, value});
      });
}

// Returns one node per requested id, in request order and with duplicates kept. A slot stays
// Missing when the property is not in the catalog or the node has no row for it. An empty list of
// ids or names causes no read.
NodePropertyRows NodePropertyPages::read_rows(const std::vector<core::NodeId>& ids,
                                              const std::vector<std::string>& names) const {
  check_projection(ids.size(), names);
  const uint64_t reads0 = range_reads(), bytes0 = range_bytes();
  // Removing repeated names matters beyond saving reads: a property read twice would find its
  // slots filled and be mistaken for duplicate rows.
  const std::set<std::string> name_set(names.begin(), names.end());
  NodePropertyRows result;
  result.nodes.reserve(ids.size());
  for (const core::NodeId& id : ids) {
    ProjectedNode node;
    node.node_id = id;
    for (const std::string& n : name_set) node.slots.emplace(n, ProjectionSlot{});
    result.nodes.push_back(std::move(node));
  }
  if (!ids.empty() && !name_set.empty()) {
    // Maps an id to all its places in the request: for ids A, B, A, the entry for A is 0 and 2, so
    // one stored row fills both.
    std::map<NodeIdBytes, std::vector<size_t>> positions;
    for (size_t i = 0; i < ids.size(); ++i) positions[ids[i].bytes].push_back(i);
    std::set<NodeIdBytes> wanted;
    for (const auto& [id, _] : positions) wanted.insert(id);
    for (const std::string& name : name_set) {
      const NodePropertyCatalogEntry* c = find(name);
      if (c == nullptr) continue;
      std::vector<NodePropertyPageIndexEntry> selected;
      for (const auto& e : page_index_range(*c)) {
        // Takes the smallest wanted id not below the page's first id; the page is needed if that
        // id is not past its last. With ids 3 and 9 wanted, a page from 4 to 8 is skipped and one
        // from 8 to 12 is read.
        auto it = wanted.lower_bound(e.first_node_id);
        if (it != wanted.end() && !(e.last_node_id < *it)) selected.push_back(e);
      }
      for (const auto& run : batch_runs(selected)) {
        const std::vector<Bytes> payloads = fetch_payload(run);
        for (size_t k = 0; k < run.size(); ++k) {
          ++result.stats.pages;
          auto sum = core::checked_add(result.stats.page_bytes, run[k].stored_length);
          if (!sum) throw StorageError::invariant("node property probe bytes exceed u64");
          result.stats.page_bytes = *sum;
          for (NodePropertyRow& row : decode_page(run[k], view(payloads[k]), &wanted)) {
            auto pos = positions.find(row.node_id);
            if (pos == positions.end()) {
              throw StorageError::invariant("node property page returned an unrequested NodeId");
            }
            for (size_t p : pos->second) {
              ProjectedNode& node = result.nodes[p];
              // A node has one ordinal whichever property it is read from. The first row sets it,
              // and rows of other properties must agree.
              if (!node.ordinal) {
                node.ordinal = row.ordinal;
              } else if (*node.ordinal != row.ordinal) {
                throw_node_property_corrupted(
                    "node property ordinal differs across projected properties");
              }
              auto slot = node.slots.find(name);
              if (slot == node.slots.end()) {
                throw StorageError::invariant("node property projection slot disappeared");
              }
              // Rows within a page are strictly sorted, so a filled slot here means that a second
              // page of the property holds the same id.
              if (slot->second.state != ProjectionSlot::State::Missing) {
                throw_node_property_corrupted(
                    "node property page contains duplicate NodeId/property rows");
              }
              if (row.value) {
                slot->second.state = ProjectionSlot::State::Value;
                slot->second.value = *row.value;
              } else {
                slot->second.state = ProjectionSlot::State::Null;
              }
            }
          }
        }
      }
    }
  }
  // The counters run for the life of the object, so the figures are their growth since the start
  // of the call.
  result.stats.range_reads = range_reads() - reads0;
  result.stats.range_bytes = range_bytes() - bytes0;
  return result;
}

// Reads and decodes every page of the named properties and drops the rows, so that checksums, row
// order and values are all exercised. Names not in the catalog are skipped. The row count passed
// to check_projection is 0 because no ids are requested.
PageReadStats NodePropertyPages::scrub_projection(const std::vector<std::string>& names) const {
  check_projection(0, names);
  PageReadStats stats;
  const uint64_t reads0 = range_reads(), bytes0 = range_bytes();
  const std::set<std::string> name_set(names.begin(), names.end());
  for (const std::string& name : name_set) {
    const NodePropertyCatalogEntry* c = find(name);
    if (c == nullptr) continue;
    for (const auto& run : batch_runs(page_index_range(*c))) {
      const std::vector<Bytes> payloads = fetch_payload(run);
      for (size_t k = 0; k < run.size(); ++k) {
        // Without a filter each indexed row must come back, so a smaller result means that rows
        // were lost in decoding.
        if (decode_page(run[k], view(payloads[k]), nullptr).size() != run[k].row_count) {
          throw_node_property_corrupted("node property projection scrub did not decode every row");
        }
        if (stats.pages == UINT64_MAX) {
          throw_node_property_corrupted("node property scrub page count overflows");
        }
        ++stats.pages;
        stats.page_bytes = add_or_corrupted(stats.page_bytes, run[k].stored_length,
                                            "node property scrub bytes overflow");
      }
    }
  }
  stats.range_reads = range_reads() - reads0;
  stats.range_bytes = range_bytes() - bytes0;
  return stats;
}

}  // namespace zelkra::storage::sst::pages
