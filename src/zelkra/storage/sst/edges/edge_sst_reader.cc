/*
 * Opens an in-memory image of a sorted edge table, checks its structure once, and then serves
 * lookups and full walks from views into that image. Opening parses the header and footer, tests
 * section lengths, hashes section bodies, and sums the per-key degrees into cumulative_, which
 * ties a key's index to its rows in the per-edge sections. Point lookups go from key to index to
 * one partner block, while the walks decode the blocks in key order and carry a running row
 * number. Later methods lean on the checks made at open, so a new read path must either stay
 * within them or add its own.
 */
#include "zelkra/storage/sst/edges/edge_sst_reader.h"

#include <fmt/format.h>

#include <cstring>

#include "zelkra/core/hash/hashing.h"
#include "zelkra/storage/sst/edges/edge_page_checksums.h"
#include "zelkra/storage/sst/edges/edge_sst_binding.h"
#include "zelkra/storage/sst/edges/edge_sst_encoding.h"
#include "zelkra/storage/sst/edges/little_endian.h"

namespace zelkra::storage::sst::edges {
namespace {

using core::StorageError;
namespace kind = section_kind;

// The section rules of open (steps on the footer alone, before any body is read).
void check_section_rules(const EdgeSstHeader& header, const EdgeSstFooter& footer,
                         size_t row_width) {
  // The first loop discards its results and only insists that each section is present, so an
  // absent section is reported before any codec complaint. These sections are read in place at
  // computed byte positions, which is why they can't be compressed.
  const uint16_t topology[] = {kind::kKeyIds, kind::kOffsets, kind::kPartners, kind::kPerEdgeLsn};
  for (const uint16_t k : topology) footer.required_section(k);
  for (const uint16_t k : topology) {
    if (footer.required_section(k).codec != 0) {
      throw edges_corrupted(fmt::format("topology section kind 0x{:04x} must be uncompressed", k));
    }
  }
  const uint64_t key_count = footer.key_count;
  const uint64_t edge_count = footer.edge_count;

  // Must come before the multiplication below: from 2^60 keys on, key_count * 16 would wrap around
  // 64 bits and could match a short section.
  if (key_count >= k2Pow60) throw StorageError::invariant("key_ids length overflows u64");
  const uint64_t key_ids_len = footer.required_section(kind::kKeyIds).length;
  if (key_ids_len != key_count * 16) {
    throw edges_corrupted(
        fmt::format("key_ids length {} != key_count*16 ({})", key_ids_len, key_count * 16));
  }
  // key_count < 2^60 and row_width <= 6, so the product fits.
  const uint64_t offsets_expected = (key_count + 1) * row_width;
  // There is one row more than there are keys; the last one marks where the final partner block
  // ends. With 3 keys and 3-byte rows the section is (3 + 1) * 3 = 12 bytes.
  const uint64_t offsets_len = footer.required_section(kind::kOffsets).length;
  if (offsets_len != offsets_expected) {
    throw edges_corrupted(fmt::format("offsets length {} != (key_count+1)*{} ({})", offsets_len,
                                      row_width, offsets_expected));
  }
  // Same guard for the 8-byte LSNs: below 2^61 edges the product edge_count * 8 fits in 64 bits.
  if (edge_count >= k2Pow61) throw StorageError::invariant("per-edge LSN length overflows u64");
  const uint64_t lsn_len = footer.required_section(kind::kPerEdgeLsn).length;
  if (lsn_len != edge_count * 8) {
    throw edges_corrupted(
        fmt::format("per_edge_lsn length {} != edge_count*8 ({})", lsn_len, edge_count * 8));
  }
  // A key is stored only with at least one edge, so there can't be more keys than edges.
  if (key_count > edge_count) {
    throw edges_corrupted(fmt::format("key_count {} exceeds edge_count {}", key_count, edge_count));
  }

  // Optional below minor version 2 and mandatory from there on. When present it must be one 8-byte
  // value per key plus a closing one, whatever the version.
  const EdgeSectionEntry* ordinal = footer.optional_section(kind::kEdgeOrdinal);
  if (ordinal == nullptr && header.format_minor >= 2) {
    throw edges_corrupted("edge SST v1.2 is missing its edge ordinal section");
  }
  if (ordinal != nullptr) {
    if (ordinal->codec != 0) throw edges_corrupted("edge ordinal section must be uncompressed");
    if (ordinal->length != (key_count + 1) * 8) {
      throw edges_corrupted(fmt::format("edge ordinal length {} != (key_count+1)*8 ({})",
                                        ordinal->length, (key_count + 1) * 8));
    }
  }

  // Presence and flag must agree in both directions, because the read paths look at the header
  // flag alone before they fetch the section.
  const EdgeSectionEntry* tombstones = footer.optional_section(kind::kTombstones);
  if ((tombstones != nullptr) != header.has_tombstones()) {
    throw edges_corrupted("HAS_TOMBSTONES flag and tombstone section presence disagree");
  }
  if (tombstones != nullptr) {
    if (tombstones->codec != 0) throw edges_corrupted("tombstone section must be uncompressed");
    // One bit per edge, rounded up to whole bytes: 17 edges need 17 / 8 = 2 full bytes plus 1 for
    // the remaining bit, so 3.
    const uint64_t expected = edge_count / 8 + (edge_count % 8 != 0 ? 1 : 0);
    if (tombstones->length != expected) {
      throw edges_corrupted(fmt::format("tombstone length {} != ceil(edge_count/8) ({})",
                                        tombstones->length, expected));
    }
  }

  const EdgeSectionEntry* fence = footer.optional_section(kind::kFenceIndex);
  if (fence != nullptr && fence->codec != 0) {
    throw edges_corrupted("fence index must be uncompressed");
  }
}

// The page checksum directory is parsed to validate it, then dropped: this reader verifies
// whole sections instead.
void check_page_directory(std::string_view image, const EdgeSstHeader& header,
                          const EdgeSstFooter& footer) {
  // Fetched as a list rather than through optional_section so that a duplicate can be told apart
  // from a single directory and rejected.
  const auto directories = footer.sections_of_kind(kind::kPageChecksums);
  if (directories.size() > 1) {
    throw edges_corrupted("edge SST contains duplicate page checksum directories");
  }
  if (directories.empty()) {
    if (header.format_minor >= 2) {
      throw edges_corrupted("edge SST v1.2 is missing its page checksum directory");
    }
    return;
  }
  const EdgeSectionEntry& entry = *directories.front();
  if (entry.codec != 0 || !entry.name.empty()) {
    throw edges_corrupted("page checksum directory must be unnamed and uncompressed");
  }
  // The size limit is applied before parsing, so an oversized directory is refused without being
  // processed.
  if (entry.length > kPageChecksumDirectoryMaxBytes) {
    throw edges_corrupted(fmt::format("page checksum directory length {} exceeds limit {}",
                                      entry.length, kPageChecksumDirectoryMaxBytes));
  }
  PageChecksumDirectory::parse(raw_section_bytes(image, entry), footer.sections);
}

// Accepts an image without a binding, whatever its format version. If there is one, it must be the
// only one, and it is checked against the raw header bytes and the footer's section list. Its body
// can be read unhashed here because open_view has already verified it.
void check_identity_binding(std::string_view image, const EdgeSstFooter& footer) {
  const auto bindings = footer.sections_of_kind(kind::kIdentityBinding);
  if (bindings.size() > 1) throw edges_corrupted("edge SST contains duplicate identity bindings");
  if (bindings.empty()) return;
  const EdgeSectionEntry& entry = *bindings.front();
  if (entry.codec != 0 || !entry.name.empty()) {
    throw edges_corrupted("edge SST identity binding must be unnamed and uncompressed");
  }
  const EdgeSstBinding binding = EdgeSstBinding::parse(raw_section_bytes(image, entry));
  EdgeSstBinding::check(binding, image.substr(0, kEdgeHeaderSize), footer.sections, std::nullopt);
}

// Number of edges of one key, as the difference of two neighbouring running totals. With totals
// {0, 3, 5}, key 1 has 5 - 3 = 2 edges. The key must be below key_count, since entry key + 1 is
// read too.
uint64_t degree_between(const std::vector<uint64_t>& cumulative, uint64_t key) {
  const auto degree = core::checked_sub(cumulative[key + 1], cumulative[key]);
  if (!degree) throw StorageError::invariant("partner degree does not fit usize");
  return *degree;
}

}  // namespace

// Returns a view, not a copy, so the result is usable only while the image memory lives. The range
// is checked against the image but the content is not hashed.
std::string_view raw_section_bytes(std::string_view image, const EdgeSectionEntry& entry) {
  // The end is computed with an overflow check first; a wrapped sum would look small and slip
  // through the window test below.
  const auto end = core::checked_add(entry.offset, entry.length);
  if (!end) throw StorageError::invariant("section offset+length overflows u64");
  if (image.size() < kEdgeTrailerSize) {
    throw StorageError::invariant("edge body is shorter than its footer trailer");
  }
  // The size test above keeps this subtraction from wrapping. Sections must lie after the header
  // and before the trailer.
  const uint64_t window_end = image.size() - kEdgeTrailerSize;
  if (entry.offset < kEdgeHeaderSize || *end > window_end) {
    throw edges_corrupted(fmt::format("section '{}' [{}, {}) outside body window [{}, {})",
                                      entry.name, entry.offset, *end, kEdgeHeaderSize, window_end));
  }
  return image.substr(entry.offset, entry.length);
}

// Hashes the bytes as stored, so for a compressed section the checksum covers the compressed form.
std::string_view verified_section_bytes(std::string_view image, const EdgeSectionEntry& entry) {
  const std::string_view body = raw_section_bytes(image, entry);
  if (core::xxh3_64(body) != entry.checksum) {
    throw edges_corrupted(
        fmt::format("section '{}' (kind 0x{:04x}) xxhash mismatch", entry.name, entry.kind));
  }
  return body;
}

// The string is moved to the heap before the view is taken. A view of the parameter itself could
// dangle, since short strings keep their characters inside the object. Moving the shared pointer
// afterwards leaves the string where it is.
EdgeSstReader EdgeSstReader::open(std::string image_bytes) {
  auto image_ptr = std::make_shared<const std::string>(std::move(image_bytes));
  const std::string_view image = *image_ptr;
  return open_view(std::move(image_ptr), image);
}

// The caller must pass an owner that keeps the viewed memory alive and unchanged for as long as
// the reader uses it. Any failed check throws, so no half-validated reader is returned.
EdgeSstReader EdgeSstReader::open_view(std::shared_ptr<const void> owner, std::string_view image) {
  EdgeSstReader reader;
  reader.header_ = EdgeSstHeader::parse(image);
  const uint32_t footer_len = EdgeSstFooter::parse_trailer(image);
  // Keeps image.size() - footer_len from wrapping below. The footer is taken as the last
  // footer_len bytes of the image.
  if (image.size() < footer_len) {
    throw edges_corrupted(
        fmt::format("footer_len {} exceeds file size {}", footer_len, image.size()));
  }
  reader.footer_ = EdgeSstFooter::parse(image.size(), image.substr(image.size() - footer_len));
  const EdgeSstFooter& footer = reader.footer_;
  // Needed by the section rules, which derive the expected offsets length from the row width. A
  // width code of 2 stands for 5-byte rows, as check_topology adds 3.
  reader.width_code_ = offsets_row_width(footer.offsets_bits);
  check_section_rules(reader.header_, footer, reader.row_width());

  // Each section except property streams is hashed here once, which lets section_bytes hand those
  // out later without hashing again. Property streams are left until they are asked for. The
  // edges:: prefix is required, because the member functions of the same name hide the free ones.
  for (const EdgeSectionEntry& entry : footer.sections) {
    if (entry.kind != kind::kPropertyStream) edges::verified_section_bytes(image, entry);
  }
  check_page_directory(image, reader.header_, footer);
  check_identity_binding(image, footer);
  if (const EdgeSectionEntry* fence = footer.optional_section(kind::kFenceIndex)) {
    reader.fence_ = FenceIndex::parse(edges::raw_section_bytes(image, *fence));
  }
  // Runs after the length rules and the checksum loop, as it walks offsets and partner blocks on
  // the strength of both.
  reader.cumulative_ = check_topology(image, footer, reader.width_code_);
  // The member accessors read image_, which is set only now, so the steps above work on the local
  // view through the free functions.
  reader.owner_ = std::move(owner);
  reader.image_ = image;
  return reader;
}

// Builds the running edge totals by decoding just the degree at the head of each partner block,
// not the partners. Entry i is the row of key i's first edge in the per-edge sections, and the
// last entry is the total. Degrees 3 and 2 give {0, 3, 5}, which requires an edge_count of 5.
std::vector<uint64_t> EdgeSstReader::check_topology(std::string_view image,
                                                    const EdgeSstFooter& footer,
                                                    uint8_t width_code) {
  const uint64_t key_count = footer.key_count;
  if (key_count == UINT64_MAX) {
    throw StorageError::invariant("cumulative edge row count overflows usize");
  }
  // An empty table still gets its single closing total of 0, so the result holds key_count + 1
  // entries in this case too.
  if (key_count == 0) {
    if (footer.edge_count != 0) {
      throw edges_corrupted(
          fmt::format("edge SST claims key_count=0 but edge_count={}", footer.edge_count));
    }
    return {0};
  }
  // check_section_rules has already required both sections, so an absence here is reported as a
  // broken invariant and not as corrupt data.
  const EdgeSectionEntry* offsets_entry = footer.optional_section(kind::kOffsets);
  if (offsets_entry == nullptr) {
    throw StorageError::invariant("offsets section missing despite earlier check");
  }
  const EdgeSectionEntry* partners_entry = footer.optional_section(kind::kPartners);
  if (partners_entry == nullptr) {
    throw StorageError::invariant("partners section missing despite earlier check");
  }
  const std::string_view offsets = edges::raw_section_bytes(image, *offsets_entry);
  const std::string_view partners = edges::raw_section_bytes(image, *partners_entry);
  const size_t width = width_code + 3u;

  // Every key has an offsets row inside a section of the image, so this allocation is
  // bounded by the bytes present.
  std::vector<uint64_t> cumulative;
  cumulative.reserve(offsets.size() / width);
  cumulative.push_back(0);
  uint64_t sum = 0;
  for (uint64_t i = 0; i < key_count; ++i) {
    // An offset past the section is clamped to its end, so decoding never starts outside the view
    // and the cast to size_t loses nothing.
    const uint64_t at = read_offsets_row(offsets, i, width);
    const DecodedVarint degree =
        decode_varint(partners, at > partners.size() ? partners.size() : static_cast<size_t>(at));
    const auto next = core::checked_add(sum, degree.value);
    if (!next)
      throw StorageError::invariant("cumulative edge count overflows u64 while opening SST");
    sum = *next;
    cumulative.push_back(sum);
  }
  // This equality is what later allows a total to be used as a row number into the LSN and
  // tombstone sections, whose lengths were checked against edge_count.
  if (sum != footer.edge_count) {
    throw edges_corrupted(
        fmt::format("edge SST cumulative degrees ({}) disagree with footer.edge_count ({})", sum,
                    footer.edge_count));
  }
  return cumulative;
}

std::string_view EdgeSstReader::raw_section_bytes(const EdgeSectionEntry& entry) const {
  return edges::raw_section_bytes(image_, entry);
}

std::string_view EdgeSstReader::verified_section_bytes(const EdgeSectionEntry& entry) const {
  return edges::verified_section_bytes(image_, entry);
}

// Returns the first section of the kind in footer order. An empty name matches any section of that
// kind, and no match throws.
std::string_view EdgeSstReader::section_bytes(uint16_t section_kind, std::string_view name) const {
  for (const EdgeSectionEntry& entry : footer_.sections) {
    if (entry.kind != section_kind || (!name.empty() && entry.name != name)) continue;
    // Property streams were skipped at open, so they are hashed on each call; a caller that needs
    // one repeatedly should keep the view.
    return section_kind == kind::kPropertyStream ? verified_section_bytes(entry)
                                                 : raw_section_bytes(entry);
  }
  throw edges_corrupted(
      fmt::format("edge SST missing section kind=0x{:04x} name='{}'", section_kind, name));
}

// Finds the key's position in the sorted key table, or nothing if it isn't there. Both footer
// bounds are inclusive, and a key outside them is dismissed without touching the section.
std::optional<uint64_t> EdgeSstReader::key_ordinal(const NodeId& key) const {
  if (key < footer_.min_key || key > footer_.max_key) return std::nullopt;
  const std::string_view key_ids = section_bytes(kind::kKeyIds);
  KeyWindow window{0, footer_.key_count};
  // Without a usable fence index the whole key table is searched; with one, only the window it
  // yields.
  if (fence_ && !fence_->entries.empty()) {
    window = FenceIndex::search(fence_->entries, key, footer_.key_count);
  }
  if (window.start >= window.end) return std::nullopt;
  if (window.end >= k2Pow60) throw StorageError::invariant("key-id window end overflows usize");
  // Fence ordinals are offsets shifted right by 4, so start x 16 fits as well.
  const uint64_t from = window.start * 16;
  // Keys take 16 bytes each, so window [64, 128) covers bytes [1024, 2048).
  const uint64_t to = window.end * 16;
  if (to > key_ids.size()) {
    throw edges_corrupted(
        fmt::format("key-id window [{}, {}) exceeds section length {}", from, to, key_ids.size()));
  }
  // The hit counts from the start of the window, so the start is added back: a hit of 5 in a
  // window starting at 64 is key 69.
  const auto hit = search_fixed16(key_ids.substr(from, to - from), key);
  if (!hit) return std::nullopt;
  return window.start + *hit;
}

// Visits the keys in stored order with index, key, partners and tombstone flags. Both spans point
// into buffers reused for the next key, so a visitor must copy what it wants to keep. The flags
// are empty when the table has no tombstones, otherwise there is one per partner.
void EdgeSstReader::for_each_key_partners(const KeyPartnersVisitor& visit) const {
  const std::string_view key_ids = section_bytes(kind::kKeyIds);
  const std::string_view offsets = section_bytes(kind::kOffsets);
  const std::string_view partners = section_bytes(kind::kPartners);
  std::optional<std::string_view> tombstones;
  if (header_.has_tombstones()) tombstones = section_bytes(kind::kTombstones);

  // The decode ceiling in force, read once for the walk rather than once per key.
  const uint64_t ceiling = decode_limit_from_env();
  std::vector<uint8_t> flags;
  // One buffer for every key's block, so that the walk allocates only as its widest key grows.
  std::vector<NodeId> block;
  uint64_t ordinal = 0;
  NodeId key;
  for (uint64_t i = 0; i < footer_.key_count; ++i) {
    std::memcpy(key.bytes.data(), key_ids.data() + 16 * i, 16);
    block.clear();
    const uint64_t degree = append_key_partners(offsets, partners, i, ordinal, ceiling, block);
    flags.clear();
    if (tombstones) {
      for (uint64_t j = 0; j < degree; ++j)
        flags.push_back(read_tombstone(*tombstones, ordinal + j));
    }
    visit(i, key, std::span<const NodeId>(block.data(), degree), flags);
    // Advances by the full degree, deleted rows included, so that ordinal stays equal to
    // cumulative_[i] for the next key.
    ordinal += degree;
  }
}

// Appends key i's partners to out without clearing it, and returns how many there are. The ordinal
// must be the number of rows before this key; it can't exceed edge_count, so the remaining-rows
// subtraction doesn't wrap.
uint64_t EdgeSstReader::append_key_partners(std::string_view offsets, std::string_view partners,
                                            uint64_t i, uint64_t ordinal, uint64_t ceiling,
                                            std::vector<NodeId>& out) const {
  const uint64_t at = read_offsets_row(offsets, i, row_width());
  const uint64_t degree = degree_between(cumulative_, i);
  // Open checked the degrees against edge_count; a table that still decodes to more rows than
  // it declares is refused rather than read past its per-edge sections.
  if (degree > footer_.edge_count - ordinal) {
    throw edges_corrupted(
        fmt::format("partner blocks decode to more than edge_count {} edges", footer_.edge_count));
  }
  const size_t block_at = at > partners.size() ? partners.size() : static_cast<size_t>(at);
  append_partner_block(partners, block_at, degree, ceiling, out);
  return degree;
}

// Collects the live edges as flat lists in which offsets[k] to offsets[k + 1] delimit the partners
// of keys[k]. If A has 2 live rows, B none and C 1, the result is keys {A, C}, offsets {0, 2, 3}
// and 3 partners. Returns nothing at all if some key's partners aren't strictly ascending, which
// includes duplicates.
std::optional<KeyPartnerLists> EdgeSstReader::key_partner_lists() const {
  const std::string_view key_ids = section_bytes(kind::kKeyIds);
  const std::string_view offsets = section_bytes(kind::kOffsets);
  const std::string_view partners = section_bytes(kind::kPartners);
  std::optional<std::string_view> tombstones;
  if (header_.has_tombstones()) tombstones = section_bytes(kind::kTombstones);
  const uint64_t key_count = footer_.key_count;
  const uint64_t ceiling = decode_limit_from_env();

  // The lists are reserved at their exact sizes, counted first: the keys with a live row and the
  // live rows (open checked that the degrees sum to edge_count and that the tombstone section
  // holds a bit per row).
  uint64_t live_keys = 0;
  uint64_t live_rows = 0;
  for (uint64_t i = 0; i < key_count; ++i) {
    const uint64_t first = cumulative_[i];
    const uint64_t degree = degree_between(cumulative_, i);
    // Starts from the full degree and takes one off for each tombstoned row.
    uint64_t live = degree;
    if (tombstones) {
      for (uint64_t r = first; r < first + degree; ++r) live -= read_tombstone(*tombstones, r);
    }
    live_rows += live;
    live_keys += live != 0 ? 1 : 0;
  }
  KeyPartnerLists lists;
  lists.keys.reserve(live_keys);
  lists.offsets.reserve(live_keys + 1);
  lists.offsets.push_back(0);
  lists.partners.reserve(live_rows);
  // Without tombstones every block decodes straight into the partners; with them, into one
  // buffer whose live rows are then kept.
  std::vector<NodeId> block;
  std::vector<NodeId>& into = tombstones ? block : lists.partners;
  uint64_t ordinal = 0;
  for (uint64_t i = 0; i < key_count; ++i) {
    // Cleared only with tombstones; otherwise into is lists.partners itself, and clearing it would
    // drop the earlier keys' rows.
    if (tombstones) block.clear();
    const size_t from = into.size();
    const uint64_t degree = append_key_partners(offsets, partners, i, ordinal, ceiling, into);
    // Starts at from + 1 so that a key's first partner isn't compared with the previous key's last
    // one. The order is tested before deleted rows are filtered out, so they count as well.
    for (size_t j = from + 1; j < into.size(); ++j) {
      if (!(into[j - 1] < into[j])) return std::nullopt;
    }
    if (tombstones) {
      for (uint64_t j = 0; j < degree; ++j) {
        if (!read_tombstone(*tombstones, ordinal + j)) lists.partners.push_back(block[j]);
      }
    }
    // An unchanged partner count means the key had no live row, so neither the key nor an offset
    // is recorded for it.
    if (lists.partners.size() != lists.offsets.back()) {
      std::memcpy(lists.keys.emplace_back().bytes.data(), key_ids.data() + 16 * i, 16);
      lists.offsets.push_back(lists.partners.size());
    }
    ordinal += degree;
  }
  return lists;
}

// Flattens the table into one record per edge, in key order. Deleted edges are kept and marked,
// not left out.
std::vector<EdgeSstEdge> EdgeSstReader::decode_edges() const {
  const std::string_view lsns = section_bytes(kind::kPerEdgeLsn);
  std::vector<EdgeSstEdge> rows;
  // edge_count x 8 bytes of LSNs lie in the image (checked at open).
  rows.reserve(footer_.edge_count);
  for_each_key_partners([&](uint64_t i, const NodeId& key, std::span<const NodeId> partners,
                            std::span<const uint8_t> tombstones) {
    // The j-th partner of key i has its LSN at row cumulative_[i] + j.
    const uint64_t first = cumulative_[i];
    for (size_t j = 0; j < partners.size(); ++j) {
      rows.push_back(EdgeSstEdge{key, partners[j], read_edge_lsn(lsns, first + j),
                                 !tombstones.empty() && tombstones[j] != 0});
    }
  });
  return rows;
}

// Reads one key's edges without walking the others. An absent key gives nothing, while
// inconsistent block bounds throw.
std::optional<KeyEdgeRows> EdgeSstReader::edge_rows_of_key(const NodeId& key) const {
  const auto index = key_ordinal(key);
  if (!index) return std::nullopt;
  const std::string_view offsets = section_bytes(kind::kOffsets);
  const std::string_view partners = section_bytes(kind::kPartners);
  const uint64_t start = read_offsets_row(offsets, *index, row_width());
  // For the last key this reads the extra closing row of the offsets section, so no special case
  // is needed.
  const uint64_t end = read_offsets_row(offsets, *index + 1, row_width());
  if (start > end || end > partners.size()) {
    throw edges_corrupted(fmt::format("partner block bounds [{}, {}) exceed section length {}",
                                      start, end, partners.size()));
  }
  const uint64_t degree = degree_between(cumulative_, *index);
  DecodedPartnerBlock block =
      decode_partner_block_within_limit(partners, static_cast<size_t>(start), degree);
  // The block must end exactly where the next one begins: a block at 100 that uses 40 bytes needs
  // a next offset of 140.
  if (end != start + block.bytes_used) {
    throw edges_corrupted(
        fmt::format("partner block at offset {}: consumed {} bytes, expected {} per offsets "
                    "sentinel",
                    start, block.bytes_used, end - start));
  }
  KeyEdgeRows rows;
  rows.first_ordinal = cumulative_[*index];
  if (!core::checked_add(rows.first_ordinal, degree)) {
    throw StorageError::invariant("per-edge metadata range overflows usize");
  }
  const std::string_view lsns = section_bytes(kind::kPerEdgeLsn);
  std::optional<std::string_view> tombstones;
  if (header_.has_tombstones()) tombstones = section_bytes(kind::kTombstones);
  rows.lsns.reserve(degree);
  rows.tombstones.reserve(degree);
  for (uint64_t j = 0; j < degree; ++j) {
    rows.lsns.push_back(read_edge_lsn(lsns, rows.first_ordinal + j));
    // One flag is stored for each row even when the table has no tombstones, in which case they
    // are all false. The lists in the result therefore share the same index.
    rows.tombstones.push_back(tombstones && read_tombstone(*tombstones, rows.first_ordinal + j));
  }
  rows.partners = std::move(block.partners);
  return rows;
}

}  // namespace zelkra::storage::sst::edges
