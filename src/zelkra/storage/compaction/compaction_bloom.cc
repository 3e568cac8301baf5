/*
 * Checks an encoded bloom side-car and stores it next to the table it belongs to. The byte check
 * runs first and throws before any upload, so a refused body leaves no object in the store. The
 * sidecar writer builds the name and encodes the filter, then hands both to the storing function,
 * which checks, describes and uploads the same bytes.
 */
#include "zelkra/storage/compaction/compaction_bloom.h"

#include <fmt/format.h>

#include <span>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/flush/flush_build_output.h"
#include "zelkra/storage/flush/flush_upload.h"
#include "zelkra/storage/index/property/sidecar_object_names.h"
#include "zelkra/storage/object_store/hex_name.h"

namespace zelkra::storage::compaction {

void check_compaction_bloom(std::string_view relative_path, std::string_view bytes) {
  namespace nodes = sst::nodes;
  const auto corrupted = [&](std::string detail) {
    return core::StorageError::corrupted(std::string(relative_path), std::move(detail));
  };
  const size_t minimum = nodes::kBloomHeaderBytes + nodes::kBloomTrailerBytes;
  // The size test comes first because the reads below touch bytes 0 to 19 without further bounds
  // checks.
  if (bytes.size() < minimum) {
    throw corrupted(fmt::format("bloom body too small ({} bytes)", bytes.size()));
  }
  if (bytes.substr(0, 8) != std::string_view(nodes::kBloomMagic.data(), 8)) {
    throw corrupted("bloom magic mismatch");
  }
  const auto major = static_cast<uint8_t>(bytes[8]);
  if (major != nodes::kBloomFormatMajor) {
    throw corrupted(fmt::format("unsupported bloom format_major={}", major));
  }
  uint64_t blocks = 0;
  // The block count is little-endian in bytes 16 to 19, so the loop starts at the highest byte: 04
  // 01 00 00 gives 260.
  for (int i = 3; i >= 0; --i) blocks = (blocks << 8) | static_cast<uint8_t>(bytes[16 + i]);
  // With 32-byte blocks and a 36-byte minimum, 4 blocks must give exactly 164 bytes; a shorter or
  // longer body is refused.
  const uint64_t expected = nodes::kBloomBlockBytes * blocks + minimum;
  if (expected != bytes.size()) {
    throw corrupted(
        fmt::format("bloom size mismatch: header says {} bytes, got {}", expected, bytes.size()));
  }
}

catalog::BloomDescriptor store_compaction_bloom(const StoreHandle& store, uint32_t level,
                                                const std::string& name, std::string_view bytes) {
  std::string relative = flush::level_relative_path(level, name);
  // Must precede the next statement, which moves `relative` away.
  check_compaction_bloom(relative, bytes);
  catalog::BloomDescriptor d = flush::describe_bloom(std::move(relative), bytes);
  flush::upload_multipart(store, store.paths.sst_path(level, name), std::span(&bytes, 1));
  return d;
}

std::optional<catalog::BloomDescriptor> write_compaction_bloom_sidecar(
    const StoreHandle& store, const core::Uuid& id, std::string_view kind_name,
    const std::string& scope, uint32_t level,
    const std::optional<sst::nodes::BloomFilter>& filter) {
  if (!filter) return std::nullopt;
  const std::string name =
      fmt::format("{}-{}-{}.bloom", sst_id_hex(id), kind_name, object_name_segment(scope));
  return store_compaction_bloom(store, level, name, filter->encode());
}

}  // namespace zelkra::storage::compaction
