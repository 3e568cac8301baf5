/*
 * Streams a property map into a spool file under a byte limit read from the environment. create()
 * writes a zero entry count, the push methods append entries in the order given, and finish() puts
 * the real count over the first eight bytes and hands the file over. Bytes are held to the limit
 * before they reach the file, and bytes_ counts them so that finish() can compare it with the
 * file's length.
 */
#include "zelkra/storage/index/property/legacy_property_map.h"

#include <fmt/format.h>

#include <string>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/text/utf8_text.h"
#include "zelkra/storage/index/property/sidecar_scratch.h"

namespace zelkra::storage {

namespace {

using core::StorageError;

constexpr const char* kLimitVariable = "ZELKRA_LEGACY_PROPERTY_INDEX_MAX_BYTES";
[[noreturn]] void over_limit(uint64_t required, uint64_t limit) {
  throw StorageError::precondition(fmt::format(
      "legacy property sidecar requires {} bytes, above {}={}", required, kLimitVariable, limit));
}

}  // namespace

std::optional<uint64_t> legacy_property_index_max_bytes(const core::EnvLookup& env) {
  const std::optional<std::string> text = env(kLimitVariable);
  if (!text) return UINT64_MAX;
  if (!core::is_valid_utf8(*text)) {
    throw StorageError::precondition(fmt::format("{} is not valid UTF-8", kLimitVariable));
  }
  uint64_t limit = 0;
  if (const auto reason = parse_setting_u64(*text, limit)) {
    throw StorageError::precondition(
        fmt::format("invalid {}={}: {}", kLimitVariable, *text, *reason));
  }
  // A returned limit is thus at least 1. One between 1 and 7 passes here and is refused by
  // create(), which needs 8 bytes for the count.
  if (limit == 0) return std::nullopt;
  return limit;
}

LegacyPropertyMapSpool LegacyPropertyMapSpool::create(uint64_t limit, const core::EnvLookup& env) {
  LegacyPropertyMapSpool spool(SpoolTempFile::create(env), limit);
  if (limit < kLegacyMapHeaderBytes) over_limit(kLegacyMapHeaderBytes, limit);
  write_legacy_u64(spool.to_file(), 0);  // the entry count, written over by finish()
  return spool;
}

void LegacyPropertyMapSpool::reserve(uint64_t n) {
  uint64_t after = 0;
  // The overflow test comes first because with no limit set limit_ is UINT64_MAX, which no sum can
  // exceed. With a limit of 100 and 90 bytes written, 10 more are accepted and 11 refused.
  if (__builtin_add_overflow(bytes_, n, &after)) {
    throw StorageError::invariant("legacy property map exceeds u64");
  }
  if (after > limit_) over_limit(after, limit_);
}

void LegacyPropertyMapSpool::write(std::string_view bytes) {
  reserve(bytes.size());
  file_.write_all(bytes);
  bytes_ += bytes.size();
}

void LegacyPropertyMapSpool::count_entry() {
  if (entries_ == UINT64_MAX) {
    throw StorageError::invariant("legacy property map entry count exceeds u64");
  }
  ++entries_;
}

void LegacyPropertyMapSpool::push_key(std::string_view key) { write_legacy_key(to_file(), key); }

void LegacyPropertyMapSpool::push_entry(std::string_view key, const core::NodeId& id) {
  write_legacy_unique_entry(to_file(), key, id);
  count_entry();
}

void LegacyPropertyMapSpool::write_posting_head(std::string_view key, uint64_t length) {
  if (length % kLegacyNodeIdBytes != 0) {
    throw StorageError::invariant("legacy equality posting is not NodeId-aligned");
  }
  // The format stores a count of ids, not bytes: a 48-byte posting is written as 3.
  write_legacy_equality_head(to_file(), key, length / kLegacyNodeIdBytes);
}

void LegacyPropertyMapSpool::push_posting(std::string_view key, std::string_view posting) {
  write_posting_head(key, posting.size());
  write(posting);
  count_entry();
}

void LegacyPropertyMapSpool::push_posting_file(std::string_view key, SpoolTempFile& scratch,
                                               uint64_t length) {
  write_posting_head(key, length);
  // The copy goes straight to file_ and bypasses write(), so the limit check and the addition to
  // bytes_ are done by hand here.
  reserve(length);
  if (!copy_scratch_bytes(scratch, file_, length)) {
    throw StorageError::invariant("legacy property posting scratch length changed");
  }
  bytes_ += length;
  count_entry();
}

LegacyPropertyMapSpool::Finished LegacyPropertyMapSpool::finish() && {
  std::string count;
  // The count is encoded into a string because to_file() would append it at the end and add it to
  // bytes_. Overwriting in place leaves the length unchanged.
  write_legacy_u64([&count](std::string_view bytes) { count.append(bytes); }, entries_);
  file_.write_at(0, count);
  if (file_.file_length() != bytes_) {
    throw StorageError::invariant("legacy property map spool length changed");
  }
  file_.sync();
  file_.rewind();
  return Finished{std::move(file_), bytes_};
}

}  // namespace zelkra::storage
