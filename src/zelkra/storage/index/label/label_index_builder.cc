/*
 * Turns a sorted stream of (label, node id) records into a finished index file and the descriptor
 * that goes with it. The order of work is fixed: records go to the paged writer while postings are
 * counted per label, the total is checked against the writer's entry count, the page CRCs are
 * rewritten, and the footer comes last because it holds the region CRC that the rewrite returns.
 * The counts themselves travel in the descriptor; the file carries their checksum.
 */
#include "zelkra/storage/index/label/label_index_builder.h"

#include <fmt/format.h>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/storage/index/index_bytes.h"
#include "zelkra/storage/index/spooled_paged_index_writer.h"

namespace zelkra::storage {

namespace {

using core::StorageError;

using index_bytes::fail;

using index_bytes::id_bytes;

uint64_t checked_add(uint64_t a, uint64_t b, const char* message) {
  uint64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) fail(message);
  return sum;
}

}  // namespace

// Works in two passes: the region CRC is part of each page's new CRC, so it must be complete
// before the first write. It also covers the old CRC bytes of the pages, so a second call on the
// same file would start from different bytes.
uint32_t LabelIndexBuilder::bind_pages(SpoolTempFile& file, uint64_t region_length,
                                       const core::Uuid& binding) {
  // Guards the unsigned subtraction below, which would wrap for a shorter region.
  if (region_length < kPagedIndexHeaderSize) fail("label page region is shorter than its header");
  const uint64_t pages_bytes = region_length - kPagedIndexHeaderSize;
  if (pages_bytes == 0 || pages_bytes % kPagedIndexPageSize != 0) {
    fail("label page region is not page aligned");
  }
  const uint64_t page_count = pages_bytes / kPagedIndexPageSize;
  uint32_t region_crc = 0;
  for (uint64_t i = 0; i < page_count; ++i) {
    const std::string page =
        file.read_at(kPagedIndexHeaderSize + i * kPagedIndexPageSize, kPagedIndexPageSize);
    region_crc = core::crc32_update(region_crc, page);
  }
  for (uint64_t i = 0; i < page_count; ++i) {
    const uint64_t offset = kPagedIndexHeaderSize + i * kPagedIndexPageSize;
    std::string page = file.read_at(offset, kPagedIndexPageSize);
    // Bytes 12..16 are the ones replaced. bound_crc leaves them out, so the reader can recompute
    // the value from the page as stored.
    paged_index::store_u32(page.data() + 12,
                           LabelIndexPage::bound_crc(page, i, binding, region_crc));
    file.write_at(offset, page);
  }
  return region_crc;
}

std::optional<BuiltLabelIndex> LabelIndexBuilder::build(ExternalPairSorter sorter,
                                                        const NamespacePaths& paths, uint32_t level,
                                                        const core::Uuid& binding,
                                                        core::EnvLookup env) {
  SortedPairs records = std::move(sorter).finish();
  SpooledPagedIndexWriter writer(PagedIndexKind::LabelMembership, std::move(env));
  std::optional<ScratchPairRecord> record = records.next();
  if (!record) return std::nullopt;

  // Counting relies on equal labels being adjacent: labels 3, 3, 7 give (3, 2) when the 7 arrives
  // and (7, 1) after the loop.
  PerLabelCounts counts;
  uint32_t label = record->tag;
  uint64_t running = 0;
  for (; record; record = records.next()) {
    if (!record->key.empty())
      fail("label-index scratch record unexpectedly carries a property key");
    writer.push(label_index_key(record->tag, id_bytes(record->id)), {});
    if (record->tag != label) {
      counts.emplace_back(label, running);
      label = record->tag;
      running = 0;
    }
    running = checked_add(running, 1, "per-label posting count exceeds u64");
  }
  // The last label has no successor to close its count.
  counts.emplace_back(label, running);

  SpooledPagedIndex index = std::move(writer).finish();
  if (index.value_region_length != 0) {
    fail("label membership index unexpectedly has external values");
  }
  uint64_t postings = 0;
  for (const auto& entry : counts) {
    postings = checked_add(postings, entry.second, "label posting count exceeds u64");
  }
  // The reader requires the footer's posting count to equal the header's entry count, so a
  // mismatch must stop the build here.
  if (postings != index.entry_count) {
    fail("label membership tree disagrees with per-label posting counts");
  }

  SpoolTempFile& file = index.page_file;
  const std::string header_bytes = file.read_at(0, kPagedIndexHeaderSize);
  const PagedIndexHeader header =
      PagedIndexHeader::parse(header_bytes, PagedIndexKind::LabelMembership);
  paged_index::require_integrity_envelope(header.version2);

  const uint64_t region_length = index.page_region_length;
  LabelIndexFooter footer;
  footer.region_crc = bind_pages(file, region_length, binding);
  footer.region_length = region_length;
  footer.posting_count = postings;
  footer.label_count = counts.size();
  footer.header_crc = paged_index::read_u32_at(header_bytes, 44);
  // The checksum and both uses of counts.size() must come before counts is moved into the
  // descriptor.
  footer.counts_checksum = LabelIndexFooter::counts_crc(counts);
  footer.binding = binding;
  file.write_at(index.total_length, footer.encode());
  file.sync();
  file.rewind();

  const uint64_t size =
      checked_add(index.total_length, kLabelIndexFooterBytes, "label sidecar size exceeds u64");
  const std::string name = label_index_file_name(binding);
  catalog::LabelIndexDescriptor descriptor;
  descriptor.path = paged_index::sst_object_key(level, name);
  descriptor.size_bytes = size;
  descriptor.label_count = counts.size();
  descriptor.posting_count = postings;
  descriptor.format = catalog::SidecarFormat::PagedV1;
  descriptor.per_label_counts = std::move(counts);
  BuiltLabelIndex built{std::move(descriptor), paths.sst_path(level, name), std::move(file), size};
  return built;
}

}  // namespace zelkra::storage
