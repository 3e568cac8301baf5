// EdgeSstWriter::finish: lays the spooled sections out behind the header and completes the
// object with its identity binding, page checksum directory and footer.
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "zelkra/core/errors/io_error.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/core/runtime/saturating_arithmetic.h"
#include "zelkra/storage/sst/edges/edge_page_checksums.h"
#include "zelkra/storage/sst/edges/edge_sst_binding.h"
#include "zelkra/storage/sst/edges/little_endian.h"
#include "zelkra/storage/sst/edges/writer/edge_sst_writer.h"

namespace zelkra::storage::sst::edges {
namespace {

using core::StorageError;
namespace kind = section_kind;

using core::kU64Max;
// Partner offsets are stored in at most 6 bytes, which is 48 bits.
constexpr uint64_t kMaxPartnersBytes = 1ull << 48;

// A section whose content is complete but whose place in the object is not yet known;
// SectionLayout turns it into a directory entry and a part file.
struct PendingSection {
  uint16_t kind = 0;
  std::string name;
  uint8_t codec = 0;
  EdgeSpool body;
};

// The page checksums and whole checksum of a sealed section read back from its file.
SpoolChecksums reread_section_checksums(int fd, uint64_t length) {
  SpoolChecksums sums;
  core::Xxh3Stream whole;
  std::string page(kEdgeChecksumPageSize, '\0');
  for (uint64_t done = 0; done < length;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(length - done, page.size()));
    // Relies on the descriptor standing at the start of the file, as seal() leaves it.
    read_fd_exact(fd, page.data(), n);
    const std::string_view bytes(page.data(), n);
    sums.pages.push_back(core::xxh3_64(bytes));
    whole.update(bytes);
    done += n;
  }
  // The same descriptor is handed on as a part of the object, so it must stand at its start again.
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    throw StorageError::io(core::IoError::from_errno_after("edge spool seek", errno));
  }
  sums.whole = whole.digest();
  return sums;
}

// Lays sections out one after the other from offset 64, checksumming each in 64 KiB pages: with
// the checksums its spool took while written, else by reading it back.
class SectionLayout {
 public:
  // Seals the section, takes its checksums, records it at the current offset and appends its file
  // to `parts`. Entries, checksums and parts grow together, so calls must come in the order in
  // which the sections lie in the object.
  void add(PendingSection section, std::vector<UniqueFd>& parts) {
    const uint64_t length = section.body.length();
    UniqueFd fd = section.body.seal();
    const bool tallied = section.body.checksums_pages();
    // The tally is complete only once seal() has flushed the buffer, so this must come after it.
    SpoolChecksums sums =
        tallied ? section.body.page_checksums() : reread_section_checksums(fd.get(), length);
    if (!tallied) ++read_back_;
    core::profile::record(
        tallied ? "EdgeSstWriter.checksums_while_written" : "EdgeSstWriter.checksums_read_back", 0);
    SectionPageChecksums pages;
    pages.offset = offset_;
    pages.length = length;
    pages.pages = std::move(sums.pages);
    if (pages.pages.size() > std::numeric_limits<uint32_t>::max()) {
      throw StorageError::invariant("edge section page count exceeds u32");
    }
    EdgeSectionEntry entry;
    entry.kind = section.kind;
    entry.offset = offset_;
    entry.length = length;
    entry.codec = section.codec;
    entry.checksum = sums.whole;
    entry.name = std::move(section.name);
    // Compared by subtraction, since the sum could wrap; the section kind only chooses the
    // message.
    if (offset_ > kU64Max - length) {
      throw StorageError::invariant(
          section.kind == kind::kIdentityBinding ? "edge SST binding end exceeds u64"
          : section.kind == kind::kPageChecksums ? "edge SST page-directory end exceeds u64"
                                                 : "edge SST section offsets exceed u64");
    }
    // Sections follow each other without padding: a first section of 100 bytes at offset 64 puts
    // the next one at 164.
    offset_ += length;
    entries_.push_back(std::move(entry));
    checksums_.push_back(std::move(pages));
    parts.push_back(std::move(fd));
  }

  uint64_t offset() const { return offset_; }
  uint32_t read_back() const { return read_back_; }
  const std::vector<EdgeSectionEntry>& entries() const { return entries_; }
  const std::vector<SectionPageChecksums>& checksums() const { return checksums_; }

 private:
  uint64_t offset_ = kEdgeHeaderSize;
  uint32_t read_back_ = 0;
  std::vector<EdgeSectionEntry> entries_;
  std::vector<SectionPageChecksums> checksums_;
};

// A page size of 0 leaves the spool without a tally; a section made that way is read back by
// SectionLayout.
EdgeSpool spool_of(std::string_view bytes, uint32_t checksum_page_size) {
  EdgeSpool spool;
  if (checksum_page_size != 0) spool.checksum_pages(checksum_page_size);
  spool.write_all(bytes);
  return spool;
}

}  // namespace

nodes::BloomFilter EdgeSstWriter::bloom_of_key_ids() {
  // An empty table still asks for a filter for one key, never for zero.
  nodes::BloomFilter bloom(std::max<uint64_t>(keys_, 1), options_.bloom_bits_per_key);
  const auto insert_all = [&](std::string_view ids) {
    NodeId id;
    for (size_t at = 0; at + 16 <= ids.size(); at += 16) {
      std::memcpy(id.bytes.data(), ids.data() + at, 16);
      bloom.insert(id);
    }
  };
  // Ids that never left the buffer are read from memory, which spares a small table the file that
  // rewind() would make here.
  if (key_ids_.all_buffered()) {
    insert_all(key_ids_.buffered());
    return bloom;
  }
  key_ids_.rewind();
  std::string chunk;
  for (uint64_t left = key_ids_.length(); left > 0;) {
    // 65536 bytes is a multiple of the 16-byte id, so no id is split between two chunks.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, 16 * 4096));
    chunk.resize(n);
    key_ids_.read_exact(chunk.data(), n);
    insert_all(chunk);
    left -= n;
  }
  return bloom;
}

// Picks the narrowest row that can hold every offset up to and including the section's length,
// which is itself stored as the last offset. Hence the strict comparisons: 16777215 bytes fit rows
// of 3 bytes, 16777216 need 4.
uint8_t edge_offsets_row_width(uint64_t partners_bytes) {
  if (partners_bytes >= kMaxPartnersBytes) {
    throw StorageError::invariant(fmt::format(
        "edge partner section requires {} bytes; format v1 supports <2^48", partners_bytes));
  }
  if (partners_bytes < (1ull << 24)) return 3;
  if (partners_bytes < (1ull << 32)) return 4;
  if (partners_bytes < (1ull << 40)) return 5;
  return 6;
}

// Closes the open spools, lays out the data sections, then adds the identity binding, the checksum
// directory and the footer, each of which depends on what was laid out before it. The spools are
// moved from on the way, so a writer can be finished only once.
EdgeSstSummary EdgeSstWriter::finish() && {
  finish_key();
  // The closing offset: a key's partners end where the next row starts, so keys_ keys need keys_ +
  // 1 rows, the number read back below.
  raw_offsets_.write_u64(partner_blocks_.length());
  if (!ordinal_zero_written_) {
    edge_ordinals_.write_u64(0);
    ordinal_zero_written_ = true;
  }
  // Tombstone bits are gathered into bytes; a last byte that is only partly filled still waits in
  // memory and would be lost without this.
  if (tombstone_bits_ != 0) {
    const char byte = static_cast<char>(tombstone_byte_);
    tombstone_bits_spool_.write_all(std::string_view(&byte, 1));
    tombstone_byte_ = 0;
    tombstone_bits_ = 0;
  }
  // The width and the filter need the partner and key spools, which are moved into their sections
  // further down.
  const uint8_t width = edge_offsets_row_width(partner_blocks_.length());
  if (!bloom_) bloom_ = bloom_of_key_ids();

  // keys_ + 1 would wrap to 0 below and write no offsets.
  if (keys_ == kU64Max) throw StorageError::invariant("edge offset row count exceeds u64");
  EdgeSpool offsets;
  if (section_checksum_page_ != 0) offsets.checksum_pages(section_checksum_page_);
  raw_offsets_.rewind();
  {
    // The raw rows are read back 8,192 at a time and narrowed to the row width.
    std::string rows;
    std::string raw;
    for (uint64_t left = keys_ + 1; left > 0;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, 8192));
      raw.resize(8 * n);
      raw_offsets_.read_exact(raw.data(), raw.size());
      // With a width of 3, an offset of 70000 (0x011170) becomes the bytes 70 11 01.
      for (size_t i = 0; i < n; ++i) append_le(rows, load_le(raw, 8 * i, 8), width);
      offsets.write_all(rows);
      rows.clear();
      left -= n;
    }
  }
  // Closes the raw offsets' file now, so its disk space is free before the rest is written.
  raw_offsets_ = EdgeSpool();

  std::vector<PendingSection> sections;
  sections.push_back({kind::kKeyIds, "", 0, std::move(key_ids_)});
  sections.push_back({kind::kOffsets, "", 0, std::move(offsets)});
  sections.push_back({kind::kEdgeOrdinal, "", 0, std::move(edge_ordinals_)});
  sections.push_back({kind::kPartners, "", 0, std::move(partner_blocks_)});
  sections.push_back({kind::kPerEdgeLsn, "", 0, std::move(lsns_)});
  if (tombstones_ > 0) {
    sections.push_back({kind::kTombstones, "", 0, std::move(tombstone_bits_spool_)});
  }
  // The fence starts with its stride and entry count. The count is known only now, so the entries
  // were collected in a spool of their own and are copied in behind these 8 bytes. The stride is
  // at least 1.
  if (keys_ > options_.fence_min_keys) {
    EdgeSpool fence;
    if (section_checksum_page_ != 0) fence.checksum_pages(section_checksum_page_);
    std::string head;
    append_le(head, std::max<uint32_t>(options_.fence_stride, 1), 4);
    append_le(head, fence_entries_, 4);
    fence.write_all(head);
    fence.copy_from(fence_, fence_.length());
    sections.push_back({kind::kFenceIndex, "", 0, std::move(fence)});
  }
  fence_ = EdgeSpool();
  bool has_properties = false;
  // The overflow stream first, then the declared columns in schema order.
  std::vector<PropertyColumnBuilder*> order;
  // The overflow column is the last of columns_: with p0, p1 and overflow the order becomes
  // overflow, p0, p1.
  order.push_back(&columns_.back());
  for (size_t i = 0; i + 1 < columns_.size(); ++i) order.push_back(&columns_[i]);
  for (PropertyColumnBuilder* column : order) {
    // Copied first, because finish() consumes the column.
    std::string name = column->name();
    std::optional<FinishedPropertyStream> stream =
        std::move(*column).finish(section_checksum_page_);
    // A column that yields no stream gets no section, and if none does the properties flag stays
    // unset.
    if (!stream) continue;
    has_properties = true;
    sections.push_back(
        {kind::kPropertyStream, std::move(name), stream->codec, std::move(stream->body)});
  }
  columns_.clear();

  uint32_t flags = 0;
  if (has_properties) flags |= kFlagHasProperties;
  if (tombstones_ > 0) flags |= kFlagHasTombstones;
  if (has_hub_keys_) flags |= kFlagHasHubKeys;
  if (options_.inverse) flags |= kFlagInverse;
  EdgeSstSummary summary;
  // The header must be encoded before the binding, which is computed over its bytes.
  EdgeSstHeader::make(options_.edge_type, options_.src_label, options_.dst_label, flags)
      .encode(summary.header);

  SectionLayout layout;
  for (PendingSection& section : sections) layout.add(std::move(section), summary.parts);
  sections.clear();

  // Computed over the entries laid out so far, so it covers the data sections but neither itself
  // nor the checksum directory.
  EdgeSstBinding binding = EdgeSstBinding::compute(summary.header, layout.entries());
  binding.uuid = uuid_.bytes;
  std::string binding_bytes;
  binding.encode(binding_bytes);
  layout.add({kind::kIdentityBinding, "", 0, spool_of(binding_bytes, section_checksum_page_)},
             summary.parts);

  if (layout.checksums().size() > std::numeric_limits<uint32_t>::max()) {
    throw StorageError::invariant("edge checksum section count exceeds u32");
  }
  // 16 bytes, then 20 per section and 8 per page checksum: two sections of 1 and 3 pages give 16 +
  // 40 + 32 = 88. Summed up front so that the limit is checked before anything is encoded.
  uint64_t directory_length = 16;
  for (const SectionPageChecksums& pages : layout.checksums()) {
    directory_length += 20 + 8 * pages.pages.size();
  }
  if (directory_length > kPageChecksumDirectoryMaxBytes) {
    throw StorageError::invariant(
        fmt::format("page checksum directory requires {} bytes, above limit {}", directory_length,
                    kPageChecksumDirectoryMaxBytes));
  }
  PageChecksumDirectory directory;
  directory.page_size = kEdgeChecksumPageSize;
  // Taken before the directory is added as a section, so it lists the binding's checksums but not
  // its own.
  directory.sections = layout.checksums();
  std::string directory_bytes;
  directory.encode(directory_bytes);
  if (directory_bytes.size() != directory_length) {
    throw StorageError::invariant(fmt::format("edge checksum directory wrote {} bytes, expected {}",
                                              directory_bytes.size(), directory_length));
  }
  layout.add({kind::kPageChecksums, "", 0, spool_of(directory_bytes, section_checksum_page_)},
             summary.parts);

  EdgeSstFooter footer;
  // Taken after the last add(), so unlike the binding and the directory the footer lists all the
  // sections.
  footer.sections = layout.entries();
  footer.key_count = keys_;
  footer.edge_count = edges_;
  footer.offsets_bits = static_cast<uint8_t>(8 * width);
  // A table without keys stores default ids here, and 0 as its smallest LSN.
  footer.min_key = first_key_.value_or(NodeId{});
  footer.max_key = last_key_.value_or(NodeId{});
  footer.min_lsn = edges_ == 0 ? 0 : min_lsn_;
  footer.max_lsn = max_lsn_;
  footer.schema_version_min = options_.schema_version;
  footer.schema_version_max = options_.schema_version;
  std::string footer_bytes;
  footer.encode(footer_bytes);
  if (layout.offset() > kU64Max - footer_bytes.size()) {
    throw StorageError::invariant("edge SST body length exceeds u64");
  }
  // The footer is not a section: it gets no entry and no page checksums, and its file is the last
  // part.
  EdgeSpool footer_spool = spool_of(footer_bytes, 0);
  summary.parts.push_back(footer_spool.seal());

  // The offset began at the header's size, so this counts the header, the sections and the footer.
  summary.length = layout.offset() + footer_bytes.size();
  summary.sections_read_back = layout.read_back();
  summary.uuid = uuid_;
  summary.key_count = keys_;
  summary.edge_count = edges_;
  summary.tombstone_count = tombstones_;
  summary.min_key = footer.min_key;
  summary.max_key = footer.max_key;
  summary.min_lsn = footer.min_lsn;
  summary.max_lsn = footer.max_lsn;
  summary.degree_histogram = histogram_;
  summary.schema_version_min = options_.schema_version;
  summary.schema_version_max = options_.schema_version;
  summary.inverse = options_.inverse;
  // Smaller objects leave the summary without a filter, though one was built.
  if (summary.length >= kEdgeBloomMinObjectBytes) summary.bloom = std::move(*bloom_);

  if (edge_point_) {
    const EdgePointSink::Finished finished = edge_point_->finish();
    // A limit of 0 means no limit.
    if (max_sidecar_bytes_ != 0 && finished.length > max_sidecar_bytes_) {
      // Dropped like an estimate over the limit: the table stands without its side-car.
      edge_point_report_.dropped =
          fmt::format("final edge point sidecar exceeds ZELKRA_EDGE_POINT_MAX_SST_BYTES={}",
                      max_sidecar_bytes_);
    } else {
      // Each edge must be either in the side-car or counted as skipped: 90 entries and 10 skipped
      // make 100 edges.
      if (finished.entry_count != edge_point_entries_ ||
          edge_point_entries_ + edge_point_report_.skipped_entries != edges_) {
        throw StorageError::invariant("edge point sidecar entry count disagrees with edge SST");
      }
      summary.edge_point = std::move(edge_point_);
      summary.edge_point_info = finished;
    }
  }
  // Moved last, because the checks above still read its skipped count and may set its reason for
  // dropping the side-car.
  summary.edge_point_report = std::move(edge_point_report_);
  return summary;
}

}  // namespace zelkra::storage::sst::edges
