/*
 * Builds, writes and reads back the per-page checksums of a table's sections, and holds the one
 * directory that a reader's threads share. The writing side computes the directory from the
 * object's bytes and then encodes it; the reading side parses it against the section table, record
 * by record in table order. Parsing hashes no page data, so comparing a page with its checksum is
 * left to the caller. The parsed directory is then installed once and handed out as shared,
 * immutable state.
 */
#include "zelkra/storage/sst/edges/edge_page_checksums.h"

#include <fmt/format.h>

#include <limits>

#include "zelkra/core/hash/hashing.h"
#include "zelkra/storage/sst/edges/little_endian.h"

namespace zelkra::storage::sst::edges {
namespace {

constexpr size_t kDirectoryHeaderSize = 16;
constexpr size_t kRecordHeadSize = 20;

// Rounds up without adding page_size - 1 to the length, which could wrap near 2^64. A length of
// 65537 with 65536-byte pages gives 1 + 1 = 2, and a length of 0 gives no pages.
uint64_t page_count_for(uint64_t length, uint32_t page_size) {
  return length / page_size + (length % page_size != 0 ? 1 : 0);
}

// The end of [offset, offset + length), printed as 2^64 - 1 when it would overflow.
uint64_t saturating_end(uint64_t offset, uint64_t length) {
  return core::checked_add(offset, length).value_or(std::numeric_limits<uint64_t>::max());
}

// size & (size - 1) clears the lowest set bit, so it is 0 for 4096 but not for 3000. Zero would
// pass that test too; the lower bound excludes it, and parse later divides by this value.
bool valid_page_size(uint32_t size) {
  return size >= kMinChecksumPageSize && size <= kMaxChecksumPageSize && (size & (size - 1)) == 0;
}

}  // namespace

PageChecksumDirectory PageChecksumDirectory::parse(std::string_view bytes,
                                                   const std::vector<EdgeSectionEntry>& table) {
  if (bytes.size() > kPageChecksumDirectoryMaxBytes) {
    throw edges_corrupted(fmt::format("page checksum directory length {} exceeds limit {}",
                                      bytes.size(), kPageChecksumDirectoryMaxBytes));
  }
  if (bytes.size() < kDirectoryHeaderSize) {
    throw edges_corrupted("page checksum directory header truncated");
  }
  if (bytes.substr(0, 8) != std::string_view(kPageChecksumMagic.data(), 8)) {
    throw edges_corrupted("page checksum directory magic mismatch");
  }
  PageChecksumDirectory directory;
  directory.page_size = static_cast<uint32_t>(load_le(bytes, 8, 4));
  if (!valid_page_size(directory.page_size)) {
    throw edges_corrupted(
        fmt::format("edge checksum page size {} must be a power of two in [{}, {}]",
                    directory.page_size, kMinChecksumPageSize, kMaxChecksumPageSize));
  }
  // These point into the caller's table and keep its order, because a record names no section kind
  // and is matched to its section by position alone.
  std::vector<const EdgeSectionEntry*> covered;
  for (const EdgeSectionEntry& entry : table) {
    if (entry.kind != section_kind::kPageChecksums) covered.push_back(&entry);
  }
  const uint64_t section_count = load_le(bytes, 12, 4);
  if (section_count != covered.size()) {
    throw edges_corrupted(
        fmt::format("page checksum directory covers {} sections, footer requires {}", section_count,
                    covered.size()));
  }
  // A lower bound checked before the reserve: two sections need at least 16 + 2 x 20 = 56 bytes.
  // It ignores the checksums that follow each head, so the loop still has to check every record.
  if (bytes.size() < kDirectoryHeaderSize + kRecordHeadSize * section_count) {
    throw edges_corrupted("page checksum directory cannot contain its declared section records");
  }
  directory.sections.reserve(section_count);
  size_t pos = kDirectoryHeaderSize;
  for (const EdgeSectionEntry* entry : covered) {
    // pos moves only after a check that enough bytes remain, so it never passes the end and this
    // subtraction cannot wrap.
    if (bytes.size() - pos < kRecordHeadSize) {
      throw edges_corrupted("page checksum section record truncated");
    }
    SectionPageChecksums record;
    record.offset = load_le(bytes, pos, 8);
    record.length = load_le(bytes, pos + 8, 8);
    const uint64_t page_count = load_le(bytes, pos + 16, 4);
    if (record.offset != entry->offset || record.length != entry->length) {
      throw edges_corrupted(fmt::format(
          "page checksum target [{}, {}) does not match footer section kind 0x{:04x} [{}, {})",
          record.offset, saturating_end(record.offset, record.length), entry->kind, entry->offset,
          saturating_end(entry->offset, entry->length)));
    }
    // The length has just been matched with the footer, so the expected count rests on the footer
    // and not on the directory's own claim.
    const uint64_t expected = page_count_for(record.length, directory.page_size);
    if (page_count != expected) {
      throw edges_corrupted(
          fmt::format("page checksum count {} for section kind 0x{:04x} != ceil({}/{}) ({})",
                      page_count, entry->kind, record.length, directory.page_size, expected));
    }
    pos += kRecordHeadSize;
    // page_count is a u32, so 8 x page_count cannot overflow.
    if (bytes.size() - pos < 8 * page_count) {
      throw edges_corrupted("page checksum values truncated");
    }
    record.pages.reserve(page_count);
    for (uint64_t p = 0; p < page_count; ++p)
      record.pages.push_back(load_le(bytes, pos + 8 * p, 8));
    pos += 8 * page_count;
    directory.sections.push_back(std::move(record));
  }
  if (pos != bytes.size()) {
    throw edges_corrupted(
        fmt::format("page checksum directory has {} trailing bytes", bytes.size() - pos));
  }
  return directory;
}

PageChecksumDirectory PageChecksumDirectory::compute(std::string_view object,
                                                     const std::vector<EdgeSectionEntry>& table,
                                                     uint32_t page_size) {
  PageChecksumDirectory directory;
  directory.page_size = page_size;
  for (const EdgeSectionEntry& entry : table) {
    if (entry.kind == section_kind::kPageChecksums) continue;
    SectionPageChecksums record{entry.offset, entry.length, {}};
    // Each entry must lie inside `object`: substr throws for an offset past the end and shortens a
    // range that runs over it.
    const std::string_view body = object.substr(entry.offset, entry.length);
    // The last page may be short and is hashed at its real length, without padding. page_size is
    // used as given and must not be 0, or the loop would not advance.
    for (uint64_t at = 0; at < body.size(); at += page_size) {
      record.pages.push_back(core::xxh3_64(body.substr(at, page_size)));
    }
    directory.sections.push_back(std::move(record));
  }
  return directory;
}

// Field order and widths must match the fixed positions parse reads: page size at byte 8, section
// count at 12, first record at 16.
void PageChecksumDirectory::encode(std::string& out) const {
  out.append(kPageChecksumMagic.data(), kPageChecksumMagic.size());
  append_le(out, page_size, 4);
  append_le(out, sections.size(), 4);
  for (const SectionPageChecksums& record : sections) {
    append_le(out, record.offset, 8);
    append_le(out, record.length, 8);
    append_le(out, record.pages.size(), 4);
    for (const uint64_t checksum : record.pages) append_le(out, checksum, 8);
  }
}

void EdgePageChecks::install(PageChecksumDirectory directory) {
  // Allocated before the lock is taken, so the mutex is held only for the null check and the
  // pointer move.
  auto handle = std::make_shared<const PageChecksumDirectory>(std::move(directory));
  const std::lock_guard lock(mutex_);
  if (directory_ != nullptr) {
    throw core::StorageError::invariant("edge page checksum directory installed twice");
  }
  directory_ = std::move(handle);
}

// Returns null until a directory is installed. The copy made under the lock shares ownership, so a
// caller can go on using the directory without holding the mutex.
std::shared_ptr<const PageChecksumDirectory> EdgePageChecks::get() const {
  const std::lock_guard lock(mutex_);
  return directory_;
}

}  // namespace zelkra::storage::sst::edges
