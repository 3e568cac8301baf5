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
  d.xxhash3_64 = core::load_le(body, body.size() - sst::nodes::kBloomTrailerBytes, 8);
  d.path = std::move(relative_path);
  return d;
}

}  // namespace zelkra::storage::flush
