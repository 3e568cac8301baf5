/*
 * Converts the binding record to and from its bytes and recomputes its hashes to verify an object.
 * A writer calls compute, sets the UUID and then encodes; a reader parses and then calls check,
 * which runs compute again. Parsing tests only length and magic, so parsed fields prove nothing
 * until check has passed.
 */
#include "zelkra/storage/sst/edges/edge_sst_binding.h"

#include <fmt/format.h>

#include <cstring>

#include "zelkra/core/hash/hashing.h"
#include "zelkra/storage/sst/edges/little_endian.h"

namespace zelkra::storage::sst::edges {

EdgeSstBinding EdgeSstBinding::parse(std::string_view bytes) {
  if (bytes.size() != kBindingSize) {
    throw edges_corrupted(
        fmt::format("edge SST binding length {} != {}", bytes.size(), kBindingSize));
  }
  if (bytes.substr(0, 8) != std::string_view(kBindingMagic.data(), kBindingMagic.size())) {
    throw edges_corrupted("edge SST binding magic mismatch");
  }
  EdgeSstBinding binding;
  std::memcpy(binding.uuid.data(), bytes.data() + 8, 16);
  binding.header_checksum = load_le(bytes, 24, 8);
  binding.section_root = load_le(bytes, 32, 8);
  return binding;
}

void EdgeSstBinding::encode(std::string& out) const {
  out.append(kBindingMagic.data(), kBindingMagic.size());
  out.append(reinterpret_cast<const char*>(uuid.data()), uuid.size());
  append_le(out, header_checksum, 8);
  append_le(out, section_root, 8);
}

EdgeSstBinding EdgeSstBinding::compute(std::string_view header_bytes,
                                       const std::vector<EdgeSectionEntry>& table) {
  core::Xxh3Stream root;
  std::string wire;
  for (const EdgeSectionEntry& entry : table) {
    // The binding's own entry carries a checksum of the bytes that hold this root, so hashing it
    // would be circular.
    if (entry.kind == section_kind::kPageChecksums ||
        entry.kind == section_kind::kIdentityBinding) {
      continue;
    }
    // The buffer is reused, so it is emptied to hash each entry once. The stream hash equals one
    // hash over all wire forms joined, which makes table order matter.
    wire.clear();
    encode_section_entry(entry, wire);
    root.update(wire);
  }
  EdgeSstBinding binding;
  binding.header_checksum = core::xxh3_64(header_bytes);
  binding.section_root = root.digest();
  return binding;
}

void EdgeSstBinding::check(const EdgeSstBinding& binding, std::string_view header_bytes,
                           const std::vector<EdgeSectionEntry>& table,
                           const std::optional<std::array<uint8_t, 16>>& expected_uuid) {
  // compute leaves the UUID zero, so the fields are compared one by one, not with ==.
  const EdgeSstBinding computed = compute(header_bytes, table);
  if (binding.header_checksum != computed.header_checksum) {
    throw edges_corrupted("edge SST binding header checksum mismatch");
  }
  if (binding.section_root != computed.section_root) {
    throw edges_corrupted("edge SST binding section-root mismatch");
  }
  // Neither hash covers the UUID, so without an expected one it goes unchecked.
  if (expected_uuid && *expected_uuid != binding.uuid) {
    throw edges_corrupted("edge SST binding UUID does not match immutable object path");
  }
}

}  // namespace zelkra::storage::sst::edges
