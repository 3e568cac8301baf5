/*
 * Helpers that name flush objects and fill in their descriptors. Descriptors get a path relative
 * to the namespace, while the object itself gets the full path from NamespacePaths; both are built
 * from the same level and name, so they must change together.
 */
#include "zelkra/storage/flush/flush_build_output.h"

#include <fmt/format.h>

#include "zelkra/core/codec/little_endian.h"
#include "zelkra/storage/sst/nodes/sketch/bloom_filter.h"

namespace zelkra::storage::flush {

std::string level0_relative_path(std::string_view name) {
  std::string path = "sst/level0/";
  path.append(name);
  return path;
}

// Level 0 gives the same text as level0_relative_path: 0 and "a.npp" make "sst/level0/a.npp".
std::string level_relative_path(uint32_t level, std::string_view name) {
  return fmt::format("sst/level{}/{}", level, name);
}

catalog::BloomDescriptor describe_bloom(std::string relative_path, std::string_view body) {
  // parse() checks magic, format, size and trailer; the fields come from the same bytes.
  const sst::nodes::BloomFilter filter = sst::nodes::BloomFilter::parse(relative_path, body);
  catalog::BloomDescriptor d;
  d.size_bytes = static_cast<uint32_t>(body.size());
  d.key_count = filter.key_count();
  d.bits_per_key = filter.bits_per_key();
  d.block_count = filter.block_count();
  // The checksum is the little-endian 8 bytes at the start of the trailer. parse() has to run
  // first, because with a body shorter than the trailer the unsigned subtraction would wrap.
  d.xxhash3_64 = core::load_le(body, body.size() - sst::nodes::kBloomTrailerBytes, 8);
  d.path = std::move(relative_path);
  return d;
}

// Keeps the order of `files`, which is the byte order of the object; `length` is taken as given
// and not checked against them.
SpooledObject spooled_body(std::vector<SpoolTempFile> files, uint64_t length) {
  SpooledObject body;
  for (SpoolTempFile& file : files) body.files.push_back(std::move(file).into_spool_file());
  body.len = length;
  return body;
}

FlushObject node_property_pages_object(const NamespacePaths& paths, uint32_t level,
                                       const core::Uuid& table_id, const core::Uuid& name_id,
                                       sst::pages::NodePropertyPagesOutput out,
                                       catalog::NodePropertyPagesDescriptor& descriptor) {
  constexpr uint16_t kPropertyPagesFormatVersion = 1;
  // Only the object name uses `name_id`; the descriptor's id and parent are both the table's id.
  const std::string name = fmt::format("{}-nodes.npp", sst_id_hex(name_id));
  descriptor.id = table_id;
  descriptor.parent_sst_id = table_id;
  descriptor.path = level_relative_path(level, name);
  descriptor.size_bytes = out.size_bytes;
  descriptor.format_version = kPropertyPagesFormatVersion;
  descriptor.node_count = out.node_count;
  descriptor.cell_count = out.cell_count;
  descriptor.property_count = out.property_count;
  descriptor.page_count = out.page_count;
  descriptor.content_xxh3 = out.content_xxh3;
  return FlushObject{paths.sst_path(level, name),
                     spooled_body(std::move(out.files), out.object_length)};
}

}  // namespace zelkra::storage::flush
