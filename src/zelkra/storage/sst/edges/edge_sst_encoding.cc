/*
 * Turns lists of partner ids into stored blocks and back, and reads the rows stored beside them.
 * Writing enters at encode_partner_block, which weighs the split form against the dense one and
 * hands over to the matching writer. Reading enters at append_partner_block, which tests the
 * degree against the caller's expectation, the ceiling and the bytes present, and only then lets
 * the tag pick a decoder and the output grow. A lookup of one id walks or bisects the block in
 * place and builds no list. No call leaves state for the next, and input that fails a check ends
 * in an exception.
 */
#include "zelkra/storage/sst/edges/edge_sst_encoding.h"

#include <fmt/format.h>

#include <algorithm>
#include <compare>
#include <cstring>
#include <type_traits>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/text/utf8_text.h"
#include "zelkra/storage/cache/cache_budgets.h"
#include "zelkra/storage/sst/edges/edge_sst_format.h"
#include "zelkra/storage/sst/edges/little_endian.h"

namespace zelkra::storage::sst::edges {
namespace {

using core::StorageError;

// The top half of an id as the split form reads it: bytes 0..7, little-endian.
uint64_t top_of(const NodeId& id) {
  uint64_t top = 0;
  // Built by shifts, so the value is the same on any host. Byte 0 is the least significant, which
  // means that ascending ids need not have ascending tops; the deltas rely on wrap-around for
  // that.
  for (int i = 0; i < 8; ++i) top |= static_cast<uint64_t>(id.bytes[i]) << (8 * i);
  return top;
}

NodeId load_id(std::string_view bytes, size_t pos) {
  NodeId id;
  std::memcpy(id.bytes.data(), bytes.data() + pos, 16);
  return id;
}

NodeId split_id(uint64_t top, std::string_view bytes, size_t bot_pos) {
  NodeId id;
  // Inverse of top_of: the low byte of `top` goes back to byte 0. The other 8 bytes are stored raw
  // and are copied as they are.
  for (int i = 0; i < 8; ++i) id.bytes[i] = static_cast<uint8_t>(top >> (8 * i));
  std::memcpy(id.bytes.data() + 8, bytes.data() + bot_pos, 8);
  return id;
}

[[noreturn]] void throw_ceiling(uint64_t degree, uint64_t ceiling) {
  // Both callers have already refused degrees of 2^60 and more, so degree * 16 cannot wrap in the
  // message.
  throw StorageError::invariant(
      fmt::format("decoded partner block requires {} bytes, above {}={}; use paged expansion",
                  degree * 16, kEdgeDecodeMaxBytesEnv, ceiling));
}

// One split partner at `pos`: its delta and the position of its 8 bot bytes. `bot_error()`
// gives the truncation text for this partner, made only when the bytes are short.
struct SplitStep {
  uint64_t delta;
  size_t bot_pos;
};
template <class BotError>
SplitStep read_split_step(std::string_view bytes, size_t pos, const BotError& bot_error) {
  // The delta is decoded before the bot bytes are measured, so a cut inside the varint gives the
  // varint's own text and a cut after it gives bot_error()'s.
  const DecodedVarint delta = decode_varint(bytes, pos);
  const auto bot_pos = core::checked_add(pos, delta.length);
  if (!bot_pos) throw StorageError::invariant("split partner cursor overflows usize");
  const auto bot_end = core::checked_add(*bot_pos, 8);
  if (!bot_end) throw StorageError::invariant("split partner bot64 end overflows usize");
  if (*bot_end > bytes.size()) throw StorageError::invariant(bot_error());
  return {delta.value, static_cast<size_t>(*bot_pos)};
}

[[noreturn]] void throw_varint_overflow(uint8_t top) {
  // Called for a tenth byte above 1. Its data bits are judged before its continuation bit, as in
  // decode_varint: 0x02 or 0x82 sets bits past 63, while 0x80 or 0x81 only asks for an eleventh
  // byte.
  if ((top & 0x7F) > 1) {
    throw StorageError::invariant("varint overflows u64: top byte sets bits beyond bit 63");
  }
  throw StorageError::invariant("varint overflows u64");
}

// The split payload of `degree` partners at `payload_start`, appended to `out`; the bytes it
// takes. The caller has checked that the bytes can hold `degree` partners of 9 bytes, so `out`
// grows by no more than they bound. A partner with at least 18 bytes left (a varint of at most
// 10 and its 8 bot bytes) is read without bounds checks; the last few take decode_varint's
// checked road and its truncation texts.
uint64_t append_split_block(std::string_view bytes, size_t payload_start, uint64_t degree,
                            std::vector<NodeId>& out) {
  static const std::string kFirstBot = "split block truncated: bot64[0]";
  static const std::string kLaterBot = "split block truncated: bot64[j]";
  const size_t first = out.size();
  // The list gets its full size at once, so `to` stays valid through the loop. If a later partner
  // throws, `out` keeps this size, and the caller has to drop everything from `first` on.
  out.resize(first + degree);
  NodeId* to = out.data() + first;
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t size = bytes.size();
  size_t pos = payload_start;  // never past `size`: each partner ends inside the bytes
  uint64_t top = 0;
  for (uint64_t j = 0; j < degree; ++j) {
    // `pos` never passes `size`, so the subtraction cannot wrap. A step here uses at most 10 + 8
    // bytes, exactly what was tested. A valid last partner of 9 bytes takes the other branch.
    if (size - pos >= 18) {
      uint64_t delta = 0;
      size_t k = 0;
      for (;; ++k) {
        const uint8_t byte = data[pos + k];
        // Nine bytes of 7 bits fill bits 0..62, so the tenth may add only bit 63 and must be 0 or
        // 1.
        if (k == 9) {
          if (byte > 1) throw_varint_overflow(byte);
          delta |= static_cast<uint64_t>(byte) << 63;
          break;
        }
        delta |= static_cast<uint64_t>(byte & 0x7F) << (7 * k);
        if ((byte & 0x80) == 0) break;
      }
      pos += k + 1;
      // Unsigned addition wraps modulo 2^64, which undoes the wrapped subtraction of the encoder
      // when a top is lower than the one before it.
      top += delta;
    } else {
      const SplitStep step =
          read_split_step(bytes, pos, [&] { return j == 0 ? kFirstBot : kLaterBot; });
      top += step.delta;
      pos = step.bot_pos;
    }
    // The same byte order as split_id, written straight into the list's own slot.
    for (int i = 0; i < 8; ++i) to[j].bytes[i] = static_cast<uint8_t>(top >> (8 * i));
    std::memcpy(to[j].bytes.data() + 8, data + pos, 8);
    pos += 8;
  }
  return pos - payload_start;
}

}  // namespace

DecodedVarint decode_varint(std::string_view bytes, size_t position) {
  uint64_t value = 0;
  for (size_t k = 0;; ++k) {
    // Compared by subtraction because position + k could wrap for a huge position. The first test
    // keeps the subtraction from going below zero, and a position at or past the end counts as
    // truncated.
    if (position >= bytes.size() || k >= bytes.size() - position) {
      throw StorageError::invariant("varint truncated: read past end of buffer");
    }
    const auto byte = static_cast<uint8_t>(bytes[position + k]);
    // The tenth byte holds bit 63 alone. Data bits are refused before a set continuation bit, and
    // append_split_block's unchecked loop must keep the same order to give the same texts.
    if (k == 9) {
      if ((byte & 0x7F) > 1) {
        throw StorageError::invariant("varint overflows u64: top byte sets bits beyond bit 63");
      }
      if ((byte & 0x80) != 0) throw StorageError::invariant("varint overflows u64");
      value |= static_cast<uint64_t>(byte) << 63;
      return {value, 10};
    }
    // A final byte of zero is accepted, so 0x80 0x00 decodes to 0 with length 2. Callers must
    // advance by the returned length and not by the length encode_varint would have produced.
    value |= static_cast<uint64_t>(byte & 0x7F) << (7 * k);
    if ((byte & 0x80) == 0) return {value, k + 1};
  }
}

void encode_varint(uint64_t value, std::string& out) {
  // Low 7 bits go first, with the high bit set while more follow: 300 becomes 0xAC 0x02. Zero
  // skips the loop and still writes one byte.
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

uint8_t offsets_row_width(uint8_t offsets_bits) {
  switch (offsets_bits) {
    case 24:
    case 32:
    case 40:
    case 48:
      // This is a code, not a byte count: 40 bits gives 2, while read_offsets_row wants the 5
      // bytes such a row takes.
      return static_cast<uint8_t>((offsets_bits - 24) / 8);
    default:
      throw StorageError::invariant(
          fmt::format("unsupported offsets_bits={}; expected one of 24/32/40/48", offsets_bits));
  }
}

uint64_t read_offsets_row(std::string_view offsets, uint64_t row, size_t width) {
  // If the product overflows, `end` stays empty as well, so the single test below covers both
  // steps and `*cursor` is valid in the later message. Row 1 of width 3 spans bytes 3..5 and needs
  // a length of at least 6.
  const auto cursor = core::checked_mul(row, width);
  const auto end = cursor ? core::checked_add(*cursor, width) : std::nullopt;
  if (!end) throw StorageError::invariant("offset read end overflows usize");
  if (*end > offsets.size()) {
    throw StorageError::invariant(fmt::format("offset read out of bounds: cursor={} need={} len={}",
                                              *cursor, width, offsets.size()));
  }
  return load_le(offsets, *cursor, width);
}

uint64_t decode_limit_from_env(const core::EnvLookup& env) {
  const std::optional<std::string> raw = env(kEdgeDecodeMaxBytesEnv);
  // Only an unset variable yields the default. One that is set but malformed throws, so a typing
  // error does not quietly bring back the default ceiling.
  if (!raw) return kDefaultEdgeDecodeMaxBytes;
  if (!core::is_valid_utf8(*raw)) {
    throw StorageError::invariant(fmt::format("{} is not valid UTF-8", kEdgeDecodeMaxBytesEnv));
  }
  const cache::ParsedU64 parsed = cache::parse_u64_decimal(core::trim_unicode_whitespace(*raw));
  if (!parsed.value) {
    throw StorageError::invariant(fmt::format("{} must be an exact positive byte count: {}",
                                              kEdgeDecodeMaxBytesEnv, parsed.reason));
  }
  // The floor is the size of one decoded partner, so a block of degree 1 fits under every accepted
  // ceiling.
  if (*parsed.value < kMinEdgeDecodeMaxBytes) {
    throw StorageError::invariant(
        fmt::format("{} must be at least {}", kEdgeDecodeMaxBytesEnv, kMinEdgeDecodeMaxBytes));
  }
  return *parsed.value;
}

void check_decode_budget(uint64_t degree, uint64_t block_length, const core::EnvLookup& env) {
  // Must come before the multiplication: 2^60 * 16 is 2^64, which would wrap to 0 and pass the
  // ceiling.
  if (degree >= k2Pow60)
    throw StorageError::invariant("decoded partner block size overflows usize");
  const uint64_t ceiling = decode_limit_from_env(env);
  if (degree * 16 > ceiling) throw_ceiling(degree, ceiling);
  const auto wire = core::checked_mul(degree, 18);
  if (!wire) throw StorageError::invariant("maximum partner block wire length overflows u64");
  // degree < 2^60, so 18 x degree + 11 fits.
  const uint64_t legal = *wire + 11;
  // A partner takes at most a 10-byte varint and 8 bot bytes, and the head at most a 10-byte
  // degree and the tag. Degree 1 may therefore take 18 + 11 = 29 bytes, and a dense block stays
  // below the same bound.
  if (block_length > legal) {
    throw edges_corrupted(
        fmt::format("partner block length {} exceeds legal maximum {} for degree {}", block_length,
                    legal, degree));
  }
}

DecodedPartnerBlock decode_partner_block(std::string_view partners, size_t block_offset,
                                         std::optional<uint64_t> expected_degree,
                                         uint64_t ceiling) {
  DecodedPartnerBlock block;
  // The list is local to this call, so when decoding throws the caller never sees a half-filled
  // one.
  block.bytes_used =
      append_partner_block(partners, block_offset, expected_degree, ceiling, block.partners);
  return block;
}

uint64_t append_partner_block(std::string_view partners, size_t block_offset,
                              std::optional<uint64_t> expected_degree, uint64_t ceiling,
                              std::vector<NodeId>& out) {
  const DecodedVarint degree = decode_varint(partners, block_offset);
  const auto tag_pos = core::checked_add(block_offset, degree.length);
  if (!tag_pos) throw StorageError::invariant("partner block cursor overflows usize");
  if (*tag_pos >= partners.size()) {
    throw StorageError::invariant("partner block truncated: missing tag");
  }
  // The expected degree comes from outside the block, so a mismatch shows that the two disagree
  // about this key; it is reported before the ceiling is considered.
  if (expected_degree && *expected_degree != degree.value) {
    throw StorageError::invariant(
        fmt::format("partner block degree {} disagrees with expected ordinal delta {}",
                    degree.value, *expected_degree));
  }
  if (degree.value >= k2Pow60) {
    throw StorageError::invariant("decoded partner block size overflows usize");
  }
  // Tested before the tag is read, and before `out` grows, so the limit holds for both forms
  // alike.
  if (degree.value * 16 > ceiling) throw_ceiling(degree.value, ceiling);
  const size_t payload = static_cast<size_t>(*tag_pos) + 1;
  // The tag lies inside the section, so `payload` is at most its size; a tag in the last byte
  // leaves 0 available, which suits only degree 0.
  const uint64_t available = payload <= partners.size() ? partners.size() - payload : 0;
  const auto tag = static_cast<uint8_t>(partners[*tag_pos]);
  uint64_t used = 0;
  if (tag == kSplitBlockTag) {
    // The smallest split partner is a 1-byte delta and 8 bot bytes. The product cannot wrap below
    // 2^60, and passing this test is what append_split_block needs before it resizes.
    if (degree.value * 9 > available) {
      throw StorageError::invariant(
          fmt::format("split block degree {} requires at least {} payload bytes, have {}",
                      degree.value, degree.value * 9, available));
    }
    used = append_split_block(partners, payload, degree.value, out);
  } else if (tag == kDenseBlockTag) {
    if (degree.value * 16 > available) {
      throw StorageError::invariant(fmt::format("dense block truncated: need {} bytes, have {}",
                                                degree.value * 16, available));
    }
    // The stored ids are the partners' 16 bytes as they are: one copy.
    static_assert(sizeof(NodeId) == 16 && std::is_trivially_copyable_v<NodeId>);
    // With no partners, data() of an empty vector may be null, and memcpy must not be given a null
    // pointer even for zero bytes.
    if (degree.value != 0) {
      const size_t first = out.size();
      out.resize(first + degree.value);
      std::memcpy(out.data() + first, partners.data() + payload, degree.value * 16);
    }
    used = degree.value * 16;
  } else {
    throw edges_corrupted(fmt::format("unknown partner block tag 0x{:02x}", tag));
  }
  // Counts from the degree varint, so block_offset plus this value is the first byte after the
  // block. Bytes beyond it are not looked at, and the order of the ids is not checked.
  return degree.length + 1 + used;
}

DecodedPartnerBlock decode_partner_block_within_limit(std::string_view partners,
                                                      size_t block_offset,
                                                      uint64_t expected_degree) {
  // The ceiling is read before the block is touched, so a malformed variable throws even when the
  // block itself is sound.
  return decode_partner_block(partners, block_offset, expected_degree, decode_limit_from_env());
}

DecodedPayload decode_dense_block(std::string_view bytes, size_t payload_start, uint64_t degree) {
  const auto size = core::checked_mul(degree, 16);
  const auto end = size ? core::checked_add(payload_start, *size) : std::nullopt;
  if (!end) throw StorageError::invariant("dense partner block end overflows usize");
  // Settled before the reserve below, so a corrupt degree fails here and does not ask for a huge
  // allocation. The start may lie past the end, hence the clamp to 0 for the message.
  if (*end > bytes.size()) {
    const uint64_t left = payload_start < bytes.size() ? bytes.size() - payload_start : 0;
    throw StorageError::invariant(
        fmt::format("dense block truncated: need {} bytes, have {}", *size, left));
  }
  DecodedPayload out;
  out.partners.reserve(degree);
  for (uint64_t j = 0; j < degree; ++j)
    out.partners.push_back(load_id(bytes, payload_start + 16 * j));
  out.bytes_used = *size;
  return out;
}

// Takes the bounds-checked step for each partner and does not first ask for 9 bytes per partner,
// so short input fails at the partner where the bytes run out. No ceiling applies; degree 0 gives
// an empty list and 0 bytes used.
DecodedPayload decode_split_block(std::string_view bytes, size_t payload_start, uint64_t degree) {
  static const std::string kFirstBot = "split block truncated: bot64[0]";
  static const std::string kLaterBot = "split block truncated: bot64[j]";
  DecodedPayload out;
  // Every split partner takes at least 9 bytes: never reserve beyond what the bytes can hold.
  const uint64_t left = payload_start < bytes.size() ? bytes.size() - payload_start : 0;
  out.partners.reserve(std::min(degree, left / 9));
  size_t pos = payload_start;
  uint64_t top = 0;
  for (uint64_t j = 0; j < degree; ++j) {
    const SplitStep step =
        read_split_step(bytes, pos, [&] { return j == 0 ? kFirstBot : kLaterBot; });
    top += step.delta;
    out.partners.push_back(split_id(top, bytes, step.bot_pos));
    pos = step.bot_pos + 8;
  }
  out.bytes_used = pos - payload_start;
  return out;
}

std::optional<uint64_t> find_partner_in_block(std::string_view block, const NodeId& partner) {
  const DecodedVarint degree = decode_varint(block, 0);
  if (degree.length >= block.size()) {
    throw StorageError::invariant("partner block truncated: missing tag");
  }
  const auto tag = static_cast<uint8_t>(block[degree.length]);
  const size_t payload = degree.length + 1;
  if (tag == kDenseBlockTag) {
    // Guards the multiplications by 16 below. The split branch needs no such guard, since it steps
    // partner by partner and stops with an error when the bytes end.
    if (degree.value >= k2Pow60) {
      throw StorageError::invariant("dense partner block size overflows usize");
    }
    const auto end = core::checked_add(payload, degree.value * 16);
    if (!end) throw StorageError::invariant("dense partner block end overflows usize");
    if (*end > block.size()) {
      throw StorageError::invariant(fmt::format("dense block truncated: need {} bytes, have {}",
                                                degree.value * 16, block.size() - payload));
    }
    // Cut to exactly this block's ids, so bytes behind them can neither match nor upset the length
    // check of the search.
    return search_fixed16(block.substr(payload, degree.value * 16), partner);
  }
  if (tag == kSplitBlockTag) {
    size_t pos = payload;
    uint64_t top = 0;
    for (uint64_t j = 0; j < degree.value; ++j) {
      // The text carries the real index here; the lambda formats it only when the bytes are short,
      // so the normal walk builds no string.
      const SplitStep step = read_split_step(
          block, pos, [j] { return fmt::format("split block truncated: bot64[{}]", j); });
      top += step.delta;
      const NodeId id = split_id(top, block, step.bot_pos);
      if (id == partner) return j;
      // Ids ascend, so the first one above `partner` ends the walk, and later bytes go unread. The
      // test needs the whole id: tops are little-endian numbers and do not follow id order.
      if (id > partner) return std::nullopt;
      pos = step.bot_pos + 8;
    }
    return std::nullopt;
  }
  throw edges_corrupted(fmt::format("unknown partner block tag 0x{:02x}", tag));
}

std::optional<uint64_t> search_fixed16(std::string_view bytes, const NodeId& id) {
  if (bytes.size() % 16 != 0) {
    throw StorageError::invariant(
        fmt::format("fixed-16 sequence length {} is not divisible by 16", bytes.size()));
  }
  // The answer, if there is one, lies in [lo, hi). With 3 records the first probe is 1; if it is
  // too small, lo becomes 2 and record 2 is next. Empty input skips the loop. The records must
  // ascend, which is not checked.
  uint64_t lo = 0;
  uint64_t hi = bytes.size() / 16;
  // Each probe compared as two big-endian words (NodeId's order), without a memcmp call: a batch
  // read searches the key array once per key it asks for.
  NodeId probe;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    // Copied out because a string_view promises no alignment for a NodeId.
    std::memcpy(probe.bytes.data(), bytes.data() + 16 * mid, 16);
    const std::strong_ordering order = probe <=> id;
    if (order == 0) return mid;
    if (order < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return std::nullopt;
}

uint64_t split_payload_size(std::span<const NodeId> partners) {
  uint64_t size = 0;
  uint64_t prev = 0;
  for (const NodeId& id : partners) {
    // Has to mirror encode_split_block, wrap-around included, or the choice between the forms
    // would rest on a wrong size.
    uint64_t delta = top_of(id) - prev;
    prev = top_of(id);
    // Counts 8 bot bytes and the first varint byte; the loop adds one for each further 7 bits. A
    // delta of 300 shifts once to 2, giving 10 bytes in all.
    size += 8 + 1;
    while (delta >= 0x80) {
      delta >>= 7;
      ++size;
    }
  }
  return size;
}

void encode_dense_block(std::span<const NodeId> partners, std::string& out) {
  encode_varint(partners.size(), out);
  out.push_back(static_cast<char>(kDenseBlockTag));
  for (const NodeId& id : partners) {
    out.append(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size());
  }
}

void encode_split_block(std::span<const NodeId> partners, std::string& out) {
  encode_varint(partners.size(), out);
  out.push_back(static_cast<char>(kSplitBlockTag));
  // Starting from 0 makes the first delta the whole first top, so a block decodes without its
  // neighbours.
  uint64_t prev = 0;
  for (const NodeId& id : partners) {
    // May wrap when the tops go down; the decoder's sum wraps back. Changing `prev` in any other
    // order would break that pairing.
    encode_varint(top_of(id) - prev, out);
    prev = top_of(id);
    out.append(reinterpret_cast<const char*>(id.bytes.data()) + 8, 8);
  }
}

void encode_partner_block(std::span<const NodeId> partners, uint64_t split_degree_limit,
                          std::string& out) {
  const uint64_t degree = partners.size();
  // The limit is tested first, which spares a wide key the sizing pass. The comparison is strict,
  // so a tie goes dense, as does an empty list (0 < 0 is false). Three ids sharing a top of 9
  // varint bytes need 17 + 9 + 9 = 35 bytes against 48, and are split.
  if (degree <= split_degree_limit && split_payload_size(partners) < degree * 16) {
    encode_split_block(partners, out);
  } else {
    encode_dense_block(partners, out);
  }
}

uint64_t read_edge_lsn(std::string_view per_edge_lsn, uint64_t row) {
  if (row >= k2Pow61) throw StorageError::invariant("per-edge LSN offset overflows usize");
  if (row * 8 + 8 > per_edge_lsn.size()) {
    throw edges_corrupted(
        fmt::format("per-edge LSN row {} exceeds section length {}", row, per_edge_lsn.size()));
  }
  // Rows are packed without a header, so row 1 is bytes 8..15.
  return load_le(per_edge_lsn, row * 8, 8);
}

bool read_tombstone(std::string_view tombstones, uint64_t row) {
  // The bound is in whole bytes: nine edges take 2 bytes, and rows 9..15 would pass and return
  // padding bits. Callers must keep `row` below the edge count themselves.
  if (row / 8 >= tombstones.size()) {
    throw edges_corrupted(
        fmt::format("per-edge tombstone row {} exceeds section length {}", row, tombstones.size()));
  }
  // Row 9 is bit 1 of byte 1. The cast keeps a byte of 0x80 or more from being sign-extended
  // before the shift.
  return ((static_cast<uint8_t>(tombstones[row / 8]) >> (row % 8)) & 1) != 0;
}

}  // namespace zelkra::storage::sst::edges
