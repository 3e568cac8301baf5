// Open of a paged edge reader: header and tail, footer, section rules, page checksum directory,
// identity binding, key lookup structure and topology sentinels; and the whole-object reader.
#include <arrow/buffer.h>
#include <fmt/format.h>

#include <cstring>

#include "zelkra/core/ids/uuid.h"
#include "zelkra/storage/sst/edges/edge_sst_binding.h"
#include "zelkra/storage/sst/edges/edge_sst_encoding.h"
#include "zelkra/storage/sst/edges/little_endian.h"
#include "zelkra/storage/sst/edges/paged/paged_edge_checks.h"
#include "zelkra/storage/sst/edges/paged/paged_edge_reader.h"

namespace zelkra::storage::sst::edges {
namespace {

using core::StorageError;
namespace kind = section_kind;

// Goes through the whole table instead of stopping at the first match, so that a second section of
// the same kind is refused and not silently ignored. Null means that the kind is absent.
const EdgeSectionEntry* find_section(const EdgeSstFooter& footer, uint16_t section,
                                     const std::string& path) {
  const EdgeSectionEntry* found = nullptr;
  for (const EdgeSectionEntry& entry : footer.sections) {
    if (entry.kind != section) continue;
    if (found != nullptr) {
      throw StorageError::corrupted(
          path, fmt::format("edge SST contains duplicate section kind 0x{:04x}", section));
    }
    found = &entry;
  }
  return found;
}

// The returned reference points into `footer`, so it lasts only as long as that footer's section
// list is left unchanged.
const EdgeSectionEntry& find_required(const EdgeSstFooter& footer, uint16_t section,
                                      const std::string& path) {
  const EdgeSectionEntry* found = find_section(footer, section, path);
  if (found == nullptr) {
    throw StorageError::corrupted(
        path, fmt::format("edge SST missing mandatory section kind 0x{:04x}", section));
  }
  return *found;
}

}  // namespace

// A null buffer gives an empty view. The view borrows the bytes, so the buffer has to outlive it.
std::string_view bytes_view(const Bytes& bytes) {
  if (!bytes) return {};
  return {reinterpret_cast<const char*>(bytes->data()), static_cast<size_t>(bytes->size())};
}

// Carries over only the detail text, so the location the error had before is replaced and not
// repeated in front of the new one.
StorageError with_path_context(const StorageError& error, const std::string& path) {
  if (error.kind() == StorageError::Kind::Corrupted) {
    return StorageError::corrupted(path, error.detail());
  }
  return error;
}

// For "t/X-1.sst", with X standing for 32 hexadecimal digits, the result is X. For "t/X.sst" there
// is no dash to cut at, the name is 36 characters long, and the result is none.
std::optional<std::array<uint8_t, 16>> uuid_from_path(std::string_view path) {
  if (path.empty()) return std::nullopt;
  const size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dash = name.find('-');
  if (dash != std::string_view::npos) name = name.substr(0, dash);
  if (name.size() != 32) return std::nullopt;
  const auto uuid = core::Uuid::parse(name);
  if (!uuid) return std::nullopt;
  return uuid->bytes;
}

// The later initialisers read the members source_ and pages_, not the parameters, which have been
// moved from. Members are initialised in declaration order, so those two must stay declared ahead
// of the ones that use them. `source` must not be null.
PagedEdgeReader::PagedEdgeReader(std::shared_ptr<PinnedObjectRangeSource> source,
                                 std::shared_ptr<DecodedPageCache> pages)
    : source_(std::move(source)),
      path_(source_->location()),
      size_(source_->size()),
      counters_(std::make_shared<PagedEdgeIoCounters>()),
      pages_(std::move(pages)),
      object_id_(pages_ ? DecodedPageCache::next_object_id() : 0),
      memo_(pages_ ? std::make_unique<PagedPageMemo>(size_) : nullptr) {}

// Requires a reader with a page cache, since pages_ and memo_ are used without a test. A page
// found only in the cache is remembered, so that the next lookup can end at the memo.
std::shared_ptr<const void> PagedEdgeReader::cached_page(const DecodedPageKey& key) const {
  if (std::shared_ptr<const void> hit = memo_->find(key)) return hit;
  std::shared_ptr<const void> hit = pages_->get(key);
  if (hit) memo_->remember(key, hit);
  return hit;
}

// Has the same precondition as cached_page. Callers should pass only pages that have passed their
// checks, because a later hit is returned without checking again.
void PagedEdgeReader::keep_page(const DecodedPageKey& key, const std::shared_ptr<const void>& value,
                                uint64_t value_bytes) const {
  if (pages_->insert(key, value, value_bytes)) memo_->remember(key, value);
}

StorageError PagedEdgeReader::corrupted(std::string detail) const {
  return StorageError::corrupted(path_, std::move(detail));
}

// Works on footer_, so open may call it only once the footer is parsed. Each call scans the
// section table again.
const EdgeSectionEntry& PagedEdgeReader::required_section(uint16_t section) const {
  return find_required(footer_, section, path_);
}

const EdgeSectionEntry* PagedEdgeReader::optional_section(uint16_t section) const {
  return find_section(footer_, section, path_);
}

// Each step relies on the ones before it: the trailer gives the footer's length, the footer gives
// the sections, and the page checksum directory has to be installed before rows are read by page.
// A failure at any point throws, and the half-built reader is dropped.
std::shared_ptr<PagedEdgeReader> PagedEdgeReader::open(
    std::shared_ptr<PinnedObjectRangeSource> source, std::shared_ptr<DecodedPageCache> pages) {
  std::shared_ptr<PagedEdgeReader> reader(new PagedEdgeReader(std::move(source), std::move(pages)));
  PagedEdgeReader& r = *reader;
  const std::string& path = r.path_;
  const uint64_t size = r.size_;
  if (size < kPagedMinObjectBytes) {
    throw r.corrupted(fmt::format("edge SST too small: {} bytes", size));
  }
  // An object of 10000 bytes is read at [0, kEdgeHeaderSize) and [5904, 10000). One shorter than
  // the tail size is read from 0, so the two ranges overlap.
  const uint64_t tail_start = size < kPagedTailBytes ? 0 : size - kPagedTailBytes;
  const ByteRange first_reads[] = {{0, kEdgeHeaderSize}, {tail_start, size}};
  // The views taken from these buffers are used until the identity binding is checked, so
  // `fetched` has to stay alive that long.
  const std::vector<Bytes> fetched = r.read_object_ranges(first_reads);
  const std::string_view header_bytes = bytes_view(fetched[0]);
  const std::string_view tail = bytes_view(fetched[1]);

  r.header_ = in_path(path, [&] { return EdgeSstHeader::parse(header_bytes); });
  const uint64_t footer_len = in_path(path, [&] { return EdgeSstFooter::parse_trailer(tail); });
  // Must come before size - footer_len is computed, which would otherwise wrap around.
  if (footer_len > size) {
    throw r.corrupted(fmt::format("footer_len {} exceeds object size {}", footer_len, size));
  }
  // Bounds what a length field taken from the object can make the reader fetch and hold in memory.
  if (footer_len > kPagedMaxFooterBytes) {
    throw r.corrupted(
        fmt::format("footer_len {} exceeds defensive limit {}", footer_len, kPagedMaxFooterBytes));
  }
  // Declared outside the branch because footer_bytes may point into it while the footer is parsed.
  Bytes footer_buffer;
  std::string_view footer_bytes;
  // The footer is the last footer_len bytes of the object. If the tail already holds them, no
  // further read is issued; otherwise the footer is fetched whole.
  if (tail.size() >= footer_len) {
    footer_bytes = tail.substr(tail.size() - footer_len);
  } else {
    footer_buffer = r.read_object_range(size - footer_len, size);
    footer_bytes = bytes_view(footer_buffer);
  }
  r.footer_ = in_path(path, [&] { return EdgeSstFooter::parse(size, footer_bytes); });
  if (r.footer_.footer_start < kEdgeHeaderSize)
    throw r.corrupted("edge footer overlaps fixed header");
  // Has to be known before the section rules run, because the expected length of the offsets
  // section depends on it.
  r.width_code_ = in_path(path, [&] { return offsets_row_width(r.footer_.offsets_bits); });
  r.page_verified_ =
      check_sections(r.header_.flags, r.header_.format_minor, r.footer_, r.width_code_, path);

  if (r.page_verified_) {
    // The directory cannot vouch for itself, so it is read as a whole verified section and not
    // through the page checks it is about to provide.
    const Bytes directory = r.read_verified_section(r.required_section(kind::kPageChecksums));
    in_path(path, [&] {
      r.page_checks_.install(
          PageChecksumDirectory::parse(bytes_view(directory), r.footer_.sections));
    });
  }

  std::vector<const EdgeSectionEntry*> bindings;
  for (const EdgeSectionEntry& entry : r.footer_.sections) {
    if (entry.kind == kind::kIdentityBinding) bindings.push_back(&entry);
  }
  // A table without a binding is accepted, and one with two is refused, since they could disagree
  // about the object's identity.
  if (bindings.size() > 1) throw r.corrupted("edge SST contains duplicate identity bindings");
  if (bindings.size() == 1) {
    const EdgeSectionEntry& entry = *bindings.front();
    if (entry.codec != 0 || !entry.name.empty()) {
      throw r.corrupted("edge SST identity binding must be unnamed and uncompressed");
    }
    const Bytes body = r.read_verified_section(entry);
    // The binding is compared with the raw header bytes, the section table and the UUID in the
    // file name. That last argument is none when the name does not begin with a UUID.
    in_path(path, [&] {
      const EdgeSstBinding binding = EdgeSstBinding::parse(bytes_view(body));
      EdgeSstBinding::check(binding, header_bytes, r.footer_.sections, uuid_from_path(path));
    });
  }

  if (r.page_verified_) {
    r.open_key_structure();
    r.check_sentinels();
    // One flag per fence entry, all starting at zero. The array is sized from fence_, so it can be
    // made only after open_key_structure.
    if (r.pages_ && r.fence_) {
      r.checked_windows_ = std::make_unique<std::atomic<uint8_t>[]>(r.fence_->entries.size());
    }
  }
  return reader;
}

// Reads nothing from the object: it compares only the flags, the footer and the width code. The
// lengths proved here are what let later code find a row by multiplication alone.
bool PagedEdgeReader::check_sections(uint32_t flags, uint8_t format_minor,
                                     const EdgeSstFooter& footer, uint8_t width_code,
                                     const std::string& path) {
  auto fail = [&](std::string detail) { return StorageError::corrupted(path, std::move(detail)); };
  const uint16_t topology[] = {kind::kKeyIds, kind::kOffsets, kind::kPartners, kind::kPerEdgeLsn};
  // Rows of these sections are addressed directly by byte position, which works only when they are
  // stored uncompressed.
  for (const uint16_t k : topology) {
    const EdgeSectionEntry& entry = find_required(footer, k, path);
    if (entry.codec != 0) {
      throw fail(
          fmt::format("topology section kind 0x{:04x} uses unsupported codec {}", k, entry.codec));
    }
  }
  const uint64_t kc = footer.key_count;
  const uint64_t ec = footer.edge_count;
  // Bytes per offset row: width code 0 means 3 bytes, width code 1 means 4.
  const uint64_t w = width_code + 3u;
  // A key id takes 16 bytes, so 2^60 keys would make the product below wrap to 0 and let a wrong
  // length pass.
  if (kc >= k2Pow60) throw StorageError::invariant("key_ids length overflows u64");
  const uint64_t key_ids_len = find_required(footer, kind::kKeyIds, path).length;
  if (key_ids_len != kc * 16) {
    throw fail(fmt::format("key_ids length {} != key_count*16 ({})", key_ids_len, kc * 16));
  }
  const uint64_t offsets_len = find_required(footer, kind::kOffsets, path).length;
  // There is one row more than there are keys, so that the last key's block also has an end. Two
  // keys with 4-byte rows need 12 bytes.
  if (offsets_len != (kc + 1) * w) {
    throw fail(
        fmt::format("offsets length {} != (key_count+1)*{} ({})", offsets_len, w, (kc + 1) * w));
  }
  if (ec >= k2Pow61) throw StorageError::invariant("per-edge LSN length overflows u64");
  const uint64_t lsn_len = find_required(footer, kind::kPerEdgeLsn, path).length;
  if (lsn_len != ec * 8) {
    throw fail(fmt::format("per_edge_lsn length {} != edge_count*8 ({})", lsn_len, ec * 8));
  }
  // Each key in the table has at least one edge, so there can never be more keys than edges.
  if (ec < kc) throw fail(fmt::format("key_count {} exceeds edge_count {}", kc, ec));

  const EdgeSectionEntry* tombstones = find_section(footer, kind::kTombstones, path);
  // Compares two booleans, so the flag without the section fails just as the section without the
  // flag does.
  if ((tombstones != nullptr) != ((flags & kFlagHasTombstones) != 0)) {
    throw fail("HAS_TOMBSTONES flag and tombstone section presence disagree");
  }
  if (tombstones != nullptr) {
    if (tombstones->codec != 0) throw fail("tombstone section must be uncompressed");
    // Rounds up without adding 7 first, which could overflow: 17 edges give 2 + 1 = 3 bytes.
    const uint64_t expected = ec / 8 + (ec % 8 != 0 ? 1 : 0);
    if (tombstones->length != expected) {
      throw fail(fmt::format("tombstone length {} != ceil(edge_count/8) ({})", tombstones->length,
                             expected));
    }
  }
  const EdgeSectionEntry* fence = find_section(footer, kind::kFenceIndex, path);
  if (fence != nullptr && fence->codec != 0) throw fail("fence index must be uncompressed");
  const EdgeSectionEntry* ordinal = find_section(footer, kind::kEdgeOrdinal, path);
  if (ordinal != nullptr) {
    if (ordinal->codec != 0) throw fail("edge ordinal section must be uncompressed");
    if (ordinal->length != (kc + 1) * 8) {
      throw fail(fmt::format("edge ordinal length {} != (key_count+1)*8 ({})", ordinal->length,
                             (kc + 1) * 8));
    }
  }
  const EdgeSectionEntry* directory = find_section(footer, kind::kPageChecksums, path);
  if (directory != nullptr) {
    if (directory->codec != 0 || !directory->name.empty()) {
      throw fail("page checksum directory must be unnamed and uncompressed");
    }
    // Tested here because open reads the whole directory into memory straight afterwards.
    if (directory->length > kPageChecksumDirectoryMaxBytes) {
      throw fail(fmt::format("page checksum directory length {} exceeds limit {}",
                             directory->length, kPageChecksumDirectoryMaxBytes));
    }
  }
  // Older minors leave at this point, after all rules above have been applied. For them the
  // ordinal section and the page checksum directory are optional, but if present they must still
  // be well formed.
  if (format_minor < 2) return false;
  if (ordinal == nullptr) throw fail("edge SST v1.2 is missing its edge ordinal section");
  if (directory == nullptr) throw fail("edge SST v1.2 is missing its page checksum directory");
  return true;
}

// Sets at most one of fence_ and unfenced_keys_. A fence or key array above its size limit is no
// error: both members then stay empty and open goes on. An oversized fence returns at once and
// does not fall back to the key array.
void PagedEdgeReader::open_key_structure() {
  if (const EdgeSectionEntry* fence_entry = optional_section(kind::kFenceIndex)) {
    if (fence_entry->length > kPagedMaxFenceBytes) return;
    const Bytes body = read_verified_section(*fence_entry);
    FenceIndex fence = in_path(path_, [&] { return FenceIndex::parse(bytes_view(body)); });
    // Runs before the move below, so fence_ never holds an index that failed validation. It needs
    // the raw bytes as well, because the parsed entries do not keep the full stored offsets.
    validate_fence_index(fence, bytes_view(body), footer_.key_count, footer_.min_key, path_);
    fence_ = std::move(fence);
    return;
  }
  const EdgeSectionEntry& key_ids = required_section(kind::kKeyIds);
  if (key_ids.length > kPagedMaxUnfencedKeyBytes) return;
  Bytes keys = read_verified_section(key_ids);
  // Checked before it is kept, so later lookups can rely on the keys being sorted.
  check_unfenced_keys(footer_, bytes_view(keys), path_);
  unfenced_keys_ = std::move(keys);
}

// Fetches the first and last rows of the offsets and ordinals in one batch and, unless the table
// is empty, the first and last keys in another. These reads go through the page checks, so the
// directory must be installed first.
void PagedEdgeReader::check_sentinels() const {
  const uint64_t kc = footer_.key_count;
  const uint64_t ec = footer_.edge_count;
  const uint64_t w = width_code_ + 3u;
  const EdgeSectionEntry& offsets = required_section(kind::kOffsets);
  const EdgeSectionEntry& ordinals = required_section(kind::kEdgeOrdinal);
  const auto last_offset = core::checked_mul(kc, w);
  if (!last_offset) throw StorageError::invariant("last offset position overflows u64");
  if (kc >= k2Pow61) throw StorageError::invariant("last ordinal position overflows u64");
  // With 1000 keys and 4-byte offsets, the ranges are offset bytes [0, 4) and [4000, 4004) and
  // ordinal bytes [0, 8) and [8000, 8008).
  const SectionRange rows[] = {{&offsets, 0, w},
                               {&offsets, *last_offset, *last_offset + w},
                               {&ordinals, 0, 8},
                               {&ordinals, kc * 8, kc * 8 + 8}};
  const std::vector<Bytes> got = read_section_pages_many(rows);
  const EdgeSectionEntry& partners = required_section(kind::kPartners);
  // The first block has to start at byte 0 of the partners section and the last has to end at its
  // last byte, so no partner bytes lie outside the range of the keys.
  if (read_offset_row(bytes_view(got[0]), 0, width_code_) != 0 ||
      read_offset_row(bytes_view(got[1]), 0, width_code_) != partners.length) {
    throw corrupted("offset sentinels do not span the complete partners section");
  }
  if (read_u64_row(bytes_view(got[2])) != 0 || read_u64_row(bytes_view(got[3])) != ec) {
    throw corrupted("edge ordinal sentinels do not span footer.edge_count");
  }
  // In an empty table the first and last rows above are the same row, so those checks also force
  // the partners length and the edge count to 0. There are no key ids to compare, and kc - 1 would
  // wrap.
  if (kc == 0) return;
  const EdgeSectionEntry& key_ids = required_section(kind::kKeyIds);
  if (kc - 1 >= k2Pow60) throw StorageError::invariant("last key position overflows u64");
  const SectionRange keys[] = {{&key_ids, 0, 16}, {&key_ids, (kc - 1) * 16, kc * 16}};
  const std::vector<Bytes> ends = read_section_pages_many(keys);
  if (std::memcmp(ends[0]->data(), footer_.min_key.bytes.data(), 16) != 0 ||
      std::memcmp(ends[1]->data(), footer_.max_key.bytes.data(), 16) != 0) {
    throw corrupted("key_id sentinels disagree with footer min/max");
  }
}

// `section_bytes` has to be the buffer from which `fence` was parsed, as the stored offsets are
// read from it again.
void validate_fence_index(const FenceIndex& fence, std::string_view section_bytes,
                          uint64_t key_count, const NodeId& min_key, const std::string& path) {
  auto fail = [&](std::string detail) { return StorageError::corrupted(path, std::move(detail)); };
  const uint64_t n = fence.entries.size();
  if (key_count == 0) {
    if (n != 0) throw fail("empty SST has a non-empty fence index");
    return;
  }
  // The zero stride must be refused before the division below.
  if (fence.stride == 0 || n == 0)
    throw fail("non-empty fence index has zero stride or no entries");
  // One entry per started group of `stride` keys: 1000 keys with stride 64 give 15 full groups and
  // one of 40 keys, so 16 entries.
  const uint64_t expected_count = key_count / fence.stride + (key_count % fence.stride != 0);
  if (n != expected_count) {
    throw fail(
        fmt::format("fence entry count {} != ceil(key_count/stride) ({})", n, expected_count));
  }
  // The stored byte offset of entry i (parse keeps only offset >> 4).
  auto stored_offset = [&](uint64_t i) { return load_le(section_bytes, 8 + 24 * i + 16, 8); };
  if (stored_offset(0) != 0) {
    throw fail(fmt::format("fence entry {} offset {} != expected {}", 0, stored_offset(0), 0));
  }
  // Entry i stands for key row stride * i, and a key id takes 16 bytes: with stride 64, entry 2
  // must store offset 2048. Entry 0 was checked above, so each pass can compare with the key
  // before it.
  for (uint64_t i = 1; i < n; ++i) {
    const auto row = core::checked_mul(fence.stride, i);
    if (!row || *row >= k2Pow60) throw StorageError::invariant("fence offset overflows u64");
    const uint64_t expected = *row * 16;
    if (stored_offset(i) != expected) {
      throw fail(
          fmt::format("fence entry {} offset {} != expected {}", i, stored_offset(i), expected));
    }
    // Equal neighbours are refused as well, so a key falls into exactly one gap between fence
    // entries.
    if (!(fence.entries[i - 1].key < fence.entries[i].key)) {
      throw fail("fence keys are not strictly increasing");
    }
  }
  if (fence.entries[0].key != min_key)
    throw fail("first fence key disagrees with footer min_key_id");
}

// Tests the length first, since the comparisons after it read 16 bytes per key and rely on the
// whole array being there.
void PagedEdgeReader::check_unfenced_keys(const EdgeSstFooter& footer, std::string_view key_ids,
                                          const std::string& path) {
  const uint64_t kc = footer.key_count;
  if (kc >= k2Pow60) throw StorageError::invariant("unfenced key array length does not fit usize");
  if (key_ids.size() != kc * 16) {
    throw StorageError::corrupted(path, "unfenced key array has unexpected length");
  }
  if (kc == 0) return;
  // Writing the bound as i + 1 < kc leaves no pair to compare for a single key. memcmp orders the
  // ids as unsigned bytes, and >= 0 refuses duplicates along with descending keys.
  for (uint64_t i = 0; i + 1 < kc; ++i) {
    if (std::memcmp(key_ids.data() + 16 * i, key_ids.data() + 16 * (i + 1), 16) >= 0) {
      throw StorageError::corrupted(path, "key_ids are not strictly increasing");
    }
  }
  if (std::memcmp(key_ids.data(), footer.min_key.bytes.data(), 16) != 0 ||
      std::memcmp(key_ids.data() + 16 * (kc - 1), footer.max_key.bytes.data(), 16) != 0) {
    throw StorageError::corrupted(path, "key_ids endpoints disagree with footer min/max");
  }
}

// Looks at the slot, takes the load permit, looks again, and only then fetches. The mutexes are
// taken in the order load_mutex_, then full_mutex_, and any new code that holds both must keep to
// it.
std::shared_ptr<const EdgeSstReader> PagedEdgeReader::load_full() const {
  {
    std::lock_guard lock(full_mutex_);
    if (full_) return full_;
  }
  // Held until return. If the fetch or the open throws, the permit is released with full_ still
  // empty, so the next caller makes a new attempt.
  std::lock_guard permit(load_mutex_);
  {
    // A caller that waited for the permit usually finds the slot filled by now; without this
    // second look it would fetch the whole object again.
    std::lock_guard lock(full_mutex_);
    if (full_) return full_;
  }
  const Bytes image = read_object_range(0, size_);
  auto loaded = in_path(path_, [&] {
    return std::make_shared<const EdgeSstReader>(
        EdgeSstReader::open(std::string(bytes_view(image))));
  });
  // Taken only once the reader is complete, so other threads see either an empty slot or a
  // finished reader.
  std::lock_guard lock(full_mutex_);
  full_ = loaded;
  return full_;
}

}  // namespace zelkra::storage::sst::edges
