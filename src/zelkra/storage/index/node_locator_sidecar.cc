/*
 * Builds the two halves of a node table's side-car in step and joins them into one object ready
 * for upload. Each pushed row adds a record entry, its record bytes and then a locator entry
 * holding the row's ordinal. Finishing consumes the builder and lays the halves end to end, as
 * memory buffers for as long as possible and as spool files from the first spilled part on. The
 * result can be read back whole or moved into an upload description, which empties it.
 */
#include "zelkra/storage/index/node_locator_sidecar.h"

#include <fmt/format.h>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/storage/index/index_bytes.h"

namespace zelkra::storage {

namespace {

using core::StorageError;

using index_bytes::fail;

// 2 + 16 + 2 + 8 bytes. The size is declared to push_key before the entry is written, so it must
// equal what push appends.
constexpr size_t kLocatorEntryBytes = 28;
// 2 + 16 + 8 + 4 + 4 bytes, under the same rule.
constexpr size_t kRecordEntryBytes = 34;
constexpr uint16_t kLocatorNodeIdBytes = 16;

// The view borrows the id's own bytes, so the id must outlive it.
std::string_view key_of(const core::NodeId& id) {
  return {reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size()};
}

}  // namespace

// Members initialise in declaration order, so both halves copy env before env_ takes it by move;
// declaring env_ first would hand them a moved-from value.
NodeLocatorSidecarBuilder::NodeLocatorSidecarBuilder(core::EnvLookup env, uint64_t page_spill_bytes)
    : locator_(PagedIndexKind::NodeLocator, env, page_spill_bytes),
      records_(PagedIndexKind::NodeRecord, env, page_spill_bytes),
      env_(std::move(env)) {}

// The record half goes first, so that an out-of-order key or an oversized record fails before
// the locator moves; a failure part-way leaves the halves misaligned, which finish refuses.
void NodeLocatorSidecarBuilder::push(const core::NodeId& id, std::string_view record) {
  using namespace paged_index;
  if (!paged_index_kind_has_external_values(records_.kind())) {
    fail("inline paged index received an external value");
  }
  // The entry stores the length as a u32, and a record of exactly 2^32 bytes would be written as
  // length 0.
  if (record.size() >= (uint64_t{1} << 32)) fail("paged-index value exceeds 4 GiB");
  const std::string_view key = key_of(id);
  records_.push_key(key, kRecordEntryBytes);
  std::string& record_body = records_.leaf_body();
  append_u16(record_body, kLocatorNodeIdBytes);
  record_body.append(key);
  // Must be read before store_value: the region's length at this point is where this record will
  // start. Records of 9 and 10 bytes get offsets 0 and 9.
  append_u64(record_body, records_.value_region_length());
  append_u32(record_body, static_cast<uint32_t>(record.size()));
  append_u32(record_body, core::crc32(record));
  records_.store_value(record);

  if (paged_index_kind_has_external_values(locator_.kind())) {
    fail("external paged index received an inline value");
  }
  locator_.push_key(key, kLocatorEntryBytes);
  std::string& locator_body = locator_.leaf_body();
  append_u16(locator_body, kLocatorNodeIdBytes);
  locator_body.append(key);
  append_u16(locator_body, 8);
  // Written before the increment, so the first row has ordinal 0.
  append_u64(locator_body, rows_);
  if (rows_ == UINT64_MAX) fail("node locator exceeds u64 row ordinals");
  ++rows_;
}

NodeLocatorSidecar NodeLocatorSidecarBuilder::finish() && {
  // A push that failed between the halves shows up here, for example as 3 record entries against 2
  // locator entries.
  if (locator_.entry_count() != records_.entry_count() || locator_.entry_count() != rows_) {
    fail("node locator and exact-record builders are misaligned");
  }
  BuiltIndexParts locator = std::move(locator_).finish_parts();
  BuiltIndexParts records = std::move(records_).finish_spooled_parts();
  NodeLocatorSidecar out;
  uint64_t total = 0;
  auto add_bytes = [&](std::string bytes) {
    // An empty buffer adds no bytes, and parts must hold only non-empty ones.
    if (bytes.empty()) return;
    if (__builtin_add_overflow(total, uint64_t{bytes.size()}, &total)) {
      fail("node locator sidecar size exceeds u64");
    }
    if (out.files.empty()) {
      out.parts.push_back(std::move(bytes));
      return;
    }
    // After a spilled part, memory parts follow as files of their own: the body is the
    // in-memory prefix, then the files.
    SpoolTempFile file = SpoolTempFile::create(env_);
    file.write_all(bytes);
    file.sync();
    file.rewind();
    out.files.push_back(std::move(file));
  };
  auto add_file = [&](std::optional<SpoolTempFile>& file, uint64_t length) {
    if (!file) return;
    if (__builtin_add_overflow(total, length, &total)) {
      fail("node locator sidecar size exceeds u64");
    }
    out.files.push_back(std::move(*file));
  };
  // The locator goes first because readers find the record index at the locator's value region
  // offset. The record values come last, after both sets of pages.
  for (BuiltIndexParts* half : {&locator, &records}) {
    add_bytes(std::move(half->pages));
    add_file(half->page_file, half->pages_length);
    add_bytes(std::move(half->values));
  }
  add_file(records.value_file, records.value_region_length);
  out.value_region_length = records.value_region_length;
  out.total_length = total;
  out.entry_count = rows_;
  return out;
}

std::string NodeLocatorSidecar::read_object() {
  std::string bytes;
  bytes.reserve(total_length);
  for (const std::string& part : parts) bytes += part;
  for (SpoolTempFile& file : files) {
    bytes += file.read_at(0, file.file_length());
    file.rewind();
  }
  return bytes;
}

NodeLocatorSidecarUpload NodeLocatorSidecar::describe(const NamespacePaths& paths, uint32_t level,
                                                      const core::Uuid& table_id,
                                                      NodeLocatorSidecar sidecar) {
  std::string hex;
  // Two digits per byte keep leading zeros, so 0x0a gives "0a" and 16 bytes give 32 digits.
  for (const uint8_t b : table_id.bytes) hex += fmt::format("{:02x}", b);
  const std::string name = fmt::format("{}-{}.{}", hex, "nodes", kNodeLocatorSuffix);
  NodeLocatorSidecarUpload upload;
  upload.relative_key = paged_index::sst_object_key(level, name);
  upload.path = paths.join({"sst", fmt::format("level{}", level), name});
  upload.size_bytes = sidecar.total_length;
  upload.entry_count = sidecar.entry_count;
  upload.body.chunks = std::move(sidecar.parts);
  for (SpoolTempFile& file : sidecar.files) {
    upload.body.files.push_back(std::move(file).into_spool_file());
  }
  // Still valid after the moves above, which took only the parts and the files.
  upload.body.len = sidecar.total_length;
  return upload;
}

}  // namespace zelkra::storage
