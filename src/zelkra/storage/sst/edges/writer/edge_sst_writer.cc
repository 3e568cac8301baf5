/*
 * Takes edges one at a time in key, then partner order and spools them as the sections of an edge
 * table. push_edge checks a record against the previous one, offers it to the side-car of a
 * forward table, and appends its partner to the bucket of the open key and its LSN, tombstone bit
 * and property cells to per-edge spools. A change of key makes finish_key turn the bucket into one
 * partner block and write the key's offset, id, ordinal and fence rows. The newest key therefore
 * stays open until finish_key runs once more. Offsets and ordinals are taken from running totals,
 * so the order of steps within both methods matters.
 */
#include "zelkra/storage/sst/edges/writer/edge_sst_writer.h"

#include <fmt/format.h>

#include <bit>
#include <limits>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/json/tagged_json.h"
#include "zelkra/core/runtime/saturating_arithmetic.h"
#include "zelkra/storage/sst/edges/edge_sst_encoding.h"
#include "zelkra/storage/sst/edges/little_endian.h"

namespace zelkra::storage::sst::edges {
namespace {

using core::StorageError;

using core::kU64Max;
// Partners read per round when a spilled bucket is split: 4096 ids of 16 bytes, a chunk of 65536
// bytes.
constexpr size_t kBucketReadPartners = 4096;

// Compares before adding, so the sum cannot wrap: kU64Max - 1 plus 2 gives kU64Max, not 0.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }

// Must read the id's first 8 bytes just as write_partner_block does, because push_edge prices the
// steps that block will hold.
uint64_t top_of(const NodeId& id) {
  std::string_view bytes(reinterpret_cast<const char*>(id.bytes.data()), 8);
  return load_le(bytes, 0, 8);
}

// Seven value bits go in a byte: 0 and 127 take one byte, 128 takes two, the largest u64 takes
// ten. It prices a varint without encoding it.
uint64_t leb128_length(uint64_t value) {
  uint64_t length = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++length;
  }
  return length;
}

// The view borrows the id's own bytes, so the id must outlive it.
std::string_view id_bytes(const NodeId& id) {
  return std::string_view(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size());
}

}  // namespace

EdgeSstWriter::EdgeSstWriter(EdgeSstWriterOptions options,
                             std::unique_ptr<EdgePointSink> edge_point, const core::EnvLookup& env)
    : options_(std::move(options)),
      split_limit_(options_.split_degree_limit.value_or(kDefaultSplitDegreeLimit)),
      uuid_(options_.uuid ? *options_.uuid : core::Uuid::new_v7()) {
  if (options_.expected_keys != 0)
    bloom_.emplace(options_.expected_keys, options_.bloom_bits_per_key);
  columns_.reserve(options_.property_names.size() + 1);
  for (const std::string& name : options_.property_names) {
    columns_.emplace_back(name, options_.compress_property_pages);
  }
  // The overflow column goes last, so columns_[i] lines up with property_names[i] and
  // columns_.back() is the overflow.
  columns_.emplace_back(std::string(kOverflowStreamName), options_.compress_property_pages);
  // For both limits, add_edge_point takes 0 as no limit.
  max_entry_bytes_ = edge_point_limit(env, kEdgePointMaxEntryBytesEnv);
  max_sidecar_bytes_ = edge_point_limit(env, kEdgePointMaxSstBytesEnv);
  const std::optional<std::string> while_writing = env(kEdgeChecksumsWhileWritingEnv);
  if (!while_writing || *while_writing != "0") {
    section_checksum_page_ = kEdgeChecksumPageSize;
    // Set up before the first byte is spooled. raw_offsets_ is not in the list because it holds
    // 8-byte rows, while the table's rows are 3 to 6 bytes wide.
    for (EdgeSpool* section :
         {&partner_blocks_, &edge_ordinals_, &key_ids_, &lsns_, &tombstone_bits_spool_}) {
      section->checksum_pages(section_checksum_page_);
    }
  }
  if (!options_.inverse) {
    edge_point_ = std::move(edge_point);
    // The estimate starts at the side-car's base size, so the size limit covers more than the
    // entries.
    edge_point_estimate_ = kEdgePointSidecarBaseBytes;
  }
}

void EdgeSstWriter::push_edge(const EdgeSstRecord& record) {
  if (record.properties.size() != options_.property_names.size()) {
    throw StorageError::invariant(fmt::format(
        "edge SST record carries {} declared properties; writer expects {} (edge_type {})",
        record.properties.size(), options_.property_names.size(), options_.edge_type));
  }
  // Order first: the side-car of a forward table relies on it, and a skipped side-car entry
  // must not let an edge out of order through.
  if (current_key_) {
    if (record.key < *current_key_) {
      throw StorageError::invariant("edge SST records must be sorted by key_id ascending");
    }
    if (record.key == *current_key_ && !(*last_partner_ < record.partner)) {
      throw StorageError::invariant(
          "edge SST partners within a key must be sorted ascending and unique");
    }
  }
  if (!options_.inverse) add_edge_point(record);
  // finish_key must come before current_key_ and edges_ change: it writes the old key's id and
  // uses edges_ as the end of that key's edges. For the first edge no key is open and it returns
  // at once.
  if (!current_key_ || record.key != *current_key_) {
    finish_key();
    current_key_ = record.key;
    if (bloom_) bloom_->insert(record.key);
  }

  bucket_.write_all(id_bytes(record.partner));
  const uint64_t top = top_of(record.partner);
  // Cost of this partner in a split block: the varint of the step plus 8 stored bytes. The
  // subtraction wraps when the value goes down, which can cost 10 + 8 = 18 bytes against 16 in a
  // dense block.
  const uint64_t step = 8 + leb128_length(top - previous_top_);
  if (split_cost_ > kU64Max - step)
    throw StorageError::invariant("edge partner split cost exceeds u64");
  split_cost_ += step;
  previous_top_ = top;
  if (degree_ == kU64Max) throw StorageError::invariant("edge degree exceeds u64");
  ++degree_;
  last_partner_ = record.partner;

  lsns_.write_u64(record.lsn);
  if (record.tombstone) {
    // Bits fill from the lowest up, one per edge whether live or deleted, so the third edge of a
    // byte sets 0x04.
    tombstone_byte_ |= static_cast<uint8_t>(1u << tombstone_bits_);
    ++tombstones_;
  }
  // A byte is spooled at each eighth edge; up to seven later bits wait in tombstone_byte_.
  if (++tombstone_bits_ == 8) {
    const char byte = static_cast<char>(tombstone_byte_);
    tombstone_bits_spool_.write_all(std::string_view(&byte, 1));
    tombstone_byte_ = 0;
    tombstone_bits_ = 0;
  }
  min_lsn_ = std::min(min_lsn_, record.lsn);
  max_lsn_ = std::max(max_lsn_, record.lsn);
  ++edges_;

  // Each column gets one push per edge, empty or not, so cell n of a column belongs to edge n.
  columns_.back().push(record.overflow_json ? std::optional<std::string_view>(*record.overflow_json)
                                            : std::nullopt);
  for (size_t i = 0; i < record.properties.size(); ++i) {
    const auto& value = record.properties[i];
    columns_[i].push(value ? std::optional<std::string_view>(*value) : std::nullopt);
  }
}

// Fills the payload from the first source that applies: nothing for a tombstone, the caller's
// bytes as handed in, or a map decoded from the columns. Text that fails to decode on the last
// road fails the push instead of skipping the entry.
void EdgeSstWriter::edge_point_payload(const EdgeSstRecord& record, std::string& payload) const {
  payload.clear();
  if (record.tombstone) return;
  if (record.edge_point_payload) {
    payload.assign(*record.edge_point_payload);
    return;
  }
  core::PropertyMap map;
  if (record.overflow_json) {
    try {
      map = core::value_json::properties_from_json(*record.overflow_json);
    } catch (const core::JsonError& e) {
      throw StorageError::invariant(fmt::format("edge overflow decode: {}", e.what()));
    }
  }
  for (size_t i = 0; i < record.properties.size(); ++i) {
    if (!record.properties[i]) continue;
    try {
      // Declared values go in after the overflow map, so a declared property replaces an overflow
      // one of the same name.
      map.insert_or_assign(options_.property_names[i],
                           core::value_json::value_from_json(*record.properties[i]));
    } catch (const core::JsonError& e) {
      throw StorageError::invariant(fmt::format("edge declared property '{}' decode: {}",
                                                options_.property_names[i], e.what()));
    }
  }
  core::json::serialize_property_map(map, payload);
}

void EdgeSstWriter::skip_edge_point(std::string message) {
  ++edge_point_report_.skipped_entries;
  if (!edge_point_report_.first_skip) edge_point_report_.first_skip = std::move(message);
}

// Tests the entry limit twice: on the raw text sizes, which spares decoding an oversized record,
// then on the encoded size. The side-car total is tested last and grows by accepted entries alone.
void EdgeSstWriter::add_edge_point(const EdgeSstRecord& record) {
  if (edge_point_report_.dropped) return;
  if (!record.tombstone && max_entry_bytes_ != 0) {
    uint64_t estimate = record.overflow_json ? record.overflow_json->size() : 0;
    for (size_t i = 0; i < record.properties.size(); ++i) {
      estimate = saturating_add(estimate, options_.property_names[i].size());
      if (record.properties[i]) estimate = saturating_add(estimate, record.properties[i]->size());
    }
    estimate = saturating_add(estimate, kEdgePointEntryOverhead);
    if (estimate > max_entry_bytes_) {
      skip_edge_point(
          fmt::format("edge point record exceeds ZELKRA_EDGE_POINT_MAX_ENTRY_BYTES={} for {}",
                      max_entry_bytes_, options_.edge_type));
      return;
    }
  }
  edge_point_payload(record, point_payload_);
  // Applies even when no entry limit is set.
  if (point_payload_.size() >= (1ull << 32)) {
    skip_edge_point("edge-point property payload exceeds 4 GiB");
    return;
  }
  scratch_.clear();
  encode_edge_point(record.lsn, record.tombstone, point_payload_, scratch_);
  const uint64_t charged = saturating_add(scratch_.size(), kEdgePointEntryOverhead);
  if (max_entry_bytes_ != 0 && charged > max_entry_bytes_) {
    skip_edge_point(
        fmt::format("encoded edge point record exceeds ZELKRA_EDGE_POINT_MAX_ENTRY_BYTES={} for {}",
                    max_entry_bytes_, options_.edge_type));
    return;
  }
  const uint64_t estimate = saturating_add(edge_point_estimate_, charged);
  if (max_sidecar_bytes_ != 0 && estimate > max_sidecar_bytes_) {
    // Releasing the sink gives up the entries already pushed, and the reason kept here makes later
    // calls return at once.
    edge_point_report_.dropped =
        fmt::format("edge point sidecar exceeds ZELKRA_EDGE_POINT_MAX_SST_BYTES={} for {}",
                    max_sidecar_bytes_, options_.edge_type);
    edge_point_.reset();
    return;
  }
  // Key then partner, 32 bytes; the order check in push_edge makes these keys arrive ascending.
  point_key_.assign(id_bytes(record.key));
  point_key_.append(id_bytes(record.partner));
  if (edge_point_) edge_point_->push(point_key_, scratch_);
  ++edge_point_entries_;
  edge_point_estimate_ = estimate;
}

void EdgeSstWriter::write_partner_block(uint64_t degree, bool split) {
  std::string block;
  encode_varint(degree, block);
  block.push_back(static_cast<char>(split ? kSplitBlockTag : kDenseBlockTag));
  partner_blocks_.write_all(block);
  if (!split) {
    if (bucket_.all_buffered()) {
      partner_blocks_.write_all(bucket_.buffered());
    } else {
      partner_blocks_.copy_from(bucket_, bucket_.length());
    }
    return;
  }
  // Split: per partner the varint of the step between the ids' first 8 bytes (little-endian,
  // mod 2^64) and the last 8 bytes as stored.
  std::string chunk;
  std::string out;
  // Lives outside the lambda so the steps run on across chunks. First-half values 42, 42, 50 are
  // written as 42, 0, 8.
  uint64_t previous = 0;
  const auto encode = [&](std::string_view ids) {
    out.clear();
    for (size_t at = 0; at < ids.size(); at += 16) {
      const uint64_t top = load_le(ids, at, 8);
      encode_varint(top - previous, out);
      out.append(ids.substr(at + 8, 8));
      previous = top;
    }
    partner_blocks_.write_all(out);
  };
  if (bucket_.all_buffered()) {
    encode(bucket_.buffered());
    return;
  }
  bucket_.rewind();
  uint64_t left = degree;
  while (left > 0) {
    // 9000 partners are read as 4096, 4096 and 808.
    const uint64_t n = std::min<uint64_t>(left, kBucketReadPartners);
    chunk.resize(n * 16);
    bucket_.read_exact(chunk.data(), chunk.size());
    encode(chunk);
    left -= n;
  }
}

// Does nothing without an open key or with no partners since the last call, so a repeated call
// adds no rows.
void EdgeSstWriter::finish_key() {
  if (!current_key_ || degree_ == 0) return;
  const uint64_t d = degree_;
  // At 2^60 partners the 16-byte ids would reach 2^64 bytes; the bound also keeps 16 * d below
  // from overflowing.
  if (d >= (1ull << 60)) throw StorageError::invariant("dense edge bucket length exceeds u64");
  // Taken before the block is written, so the row holds the block's start.
  raw_offsets_.write_u64(partner_blocks_.length());
  // Split needs a degree within the limit and a strictly smaller size. Two partners with
  // first-half value 42 cost 9 + 9 = 18 bytes against 32, so they are split; a tie stays dense.
  const bool split = d <= split_limit_ && split_cost_ < 16 * d;
  if (!bucket_.all_buffered() && !bucket_.has_file()) {
    throw StorageError::invariant("edge partner bucket spool disappeared");
  }
  write_partner_block(d, split);

  // The hub mark follows the degree alone; a small key stored dense for its size is not a hub.
  if (d > split_limit_) has_hub_keys_ = true;
  histogram_.max_degree = std::max(histogram_.max_degree, d);
  histogram_.sum_degree = saturating_add(histogram_.sum_degree, d);
  // The index is the floor of log2: degree 1 goes to 0, 1024 and 1025 to 10. The check at the top
  // rules out d = 0, which would give -1.
  uint32_t& bucket = histogram_.counts[63 - std::countl_zero(d)];
  if (bucket != std::numeric_limits<uint32_t>::max()) ++bucket;

  key_ids_.write_all(id_bytes(*current_key_));
  const uint64_t stride = std::max<uint32_t>(options_.fence_stride, 1);
  // keys_ is still this key's ordinal here. With stride 4, nine keys give entries at ordinals 0, 4
  // and 8, with byte positions 0, 64 and 128 in the key ids.
  if (keys_ % stride == 0) {
    if (fence_entries_ == std::numeric_limits<uint32_t>::max()) {
      throw StorageError::invariant("edge fence entry count exceeds u32");
    }
    fence_.write_all(id_bytes(*current_key_));
    fence_.write_u64(keys_ >= (1ull << 60) ? kU64Max : keys_ * 16);
    ++fence_entries_;
  }
  ++keys_;
  // The leading zero gives one row more than there are keys: degrees 1, 2, 3 give 0, 1, 3, 6, and
  // key k owns the edges from row k up to row k + 1.
  if (!ordinal_zero_written_) {
    edge_ordinals_.write_u64(0);
    ordinal_zero_written_ = true;
  }
  edge_ordinals_.write_u64(edges_);
  if (!first_key_) first_key_ = *current_key_;
  last_key_ = *current_key_;

  bucket_.reset();
  // Back to 0 because each split block counts its first step from 0; a value left over would
  // misprice the next key.
  previous_top_ = 0;
  last_partner_.reset();
  degree_ = 0;
  split_cost_ = 0;
}

}  // namespace zelkra::storage::sst::edges
