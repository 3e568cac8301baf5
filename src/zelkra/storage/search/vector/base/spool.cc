/*
 * Stores rows in a spool file as checksummed frames and reads them back in the same order. The
 * file begins with a magic and the dimension; each row then follows as a 4-byte payload length,
 * the payload and the payload's CRC. Writing goes from create_spool through encode_spool_payload
 * to write_spool_row. Reading has to begin with rewind_spool, which checks the header and leaves
 * the file at the first row, and goes on with read_spool_row until it returns nullopt. Numbers are
 * little-endian.
 */
#include "zelkra/storage/search/vector/base/spool.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "zelkra/core/codec/little_endian.h"
#include "zelkra/core/errors/io_error.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/core/text/utf8_text.h"
#include "zelkra/storage/search/vector/base/invariant_error.h"

namespace zelkra::storage::vector_v5 {

namespace {

using core::StorageError;

// The text of a read that found the end of the file before it was filled.
constexpr std::string_view kShortRead = "failed to fill whole buffer";

// Reads exactly n bytes; returns the error text of a short read or a failed read, else empty.
std::string read_exact(SpoolFile& spool, char* out, size_t n) {
  try {
    // A count below n is taken as the end of the file, without another attempt.
    if (spool.read_some(out, n) != n) return std::string(kShortRead);
  } catch (const StorageError& e) {
    const auto* io = e.cause_as<core::IoError>();
    return io != nullptr ? io->what() : e.what();
  }
  return {};
}

// Reads the fields of one payload in order, naming the field a failure concerns.
class PayloadCursor {
 public:
  explicit PayloadCursor(std::string_view payload) : payload_(payload) {}

  std::string_view take(uint64_t n, const char* field) {
    uint64_t end;
    // Without this check a huge n could wrap to a small `end` and pass the bounds test below.
    if (__builtin_add_overflow(pos_, n, &end)) {
      invariant(fmt::format("vector v5 spool {} offset overflows", field));
    }
    if (end > payload_.size()) invariant(fmt::format("vector v5 spool {} is truncated", field));
    std::string_view out = payload_.substr(pos_, n);
    pos_ = end;
    return out;
  }
  uint32_t u32(const char* field) {
    return static_cast<uint32_t>(core::load_le(take(4, field), 0, 4));
  }
  bool at_end() const { return pos_ == payload_.size(); }

 private:
  std::string_view payload_;
  uint64_t pos_ = 0;
};

std::string utf8_field(std::string_view bytes, const char* what) {
  if (auto error = core::find_utf8_error(bytes)) {
    invariant(fmt::format("vector v5 spool {} is not UTF-8: {}", what, error->description()));
  }
  return std::string(bytes);
}

}  // namespace

// Counts the decoded vector, the payload that stays in the row, and the filter strings with 48
// bytes of overhead for each pair. Two components and the filter colour = s:red have a 47-byte
// payload, so 8 + 47 + (6 + 5 + 48) = 114. Sums saturate, so an enormous row looks too large
// instead of wrapping to a small figure.
uint64_t row_working_estimate(const VectorV5SpoolRow& row) {
  uint64_t total = saturating_add(saturating_mul(4, row.vector.size()), row.payload.size());
  for (const auto& [property, value] : row.filters) {
    total = saturating_add(total, saturating_add(property.size(), value.size() + 48));
  }
  return total;
}

std::string encode_spool_payload(const core::NodeId& id, std::span<const float> vector,
                                 std::span<const std::pair<std::string, std::string>> filters) {
  // The 20 bytes are the 16-byte id and the 4-byte filter count; the 8 for each filter are its two
  // length fields. read_spool_row uses the same 20 in its minimum length, so the two must change
  // together.
  size_t length = 20 + 4 * vector.size();
  for (const auto& [p, v] : filters) length += 8 + p.size() + v.size();
  std::string out;
  out.reserve(length);
  out.append(reinterpret_cast<const char*>(id.bytes.data()), 16);
  // Stores the bit pattern, so a component comes back exactly as it was written.
  for (float x : vector) core::append_le(out, std::bit_cast<uint32_t>(x), 4);
  core::append_le(out, filters.size(), 4);
  for (const auto& [p, v] : filters) {
    core::append_le(out, p.size(), 4);
    out.append(p);
    core::append_le(out, v.size(), 4);
    out.append(v);
  }
  return out;
}

SpoolFile create_spool(const std::filesystem::path& dir, uint64_t dimension) {
  SpoolFile spool = create_vector_v5_spool_file(dir);
  std::string header(kSpoolMagic);
  // The header keeps the dimension in four bytes, and rewind_spool compares it with the full
  // value.
  if (dimension > UINT32_MAX) invariant("vector v5 spool dimension exceeds u32");
  core::append_le(header, dimension, 4);
  // A failed header write drops (and so removes) the new file with the error.
  spool.write_all(header);
  spool.flush();
  return spool;
}

void write_spool_row(SpoolFile& spool, std::string_view payload) {
  // The length field has four bytes; a longer payload could not be framed.
  if (payload.size() > UINT32_MAX) invariant("vector v5 spool row exceeds u32 bytes");
  std::string frame;
  frame.reserve(payload.size() + 8);
  core::append_le(frame, payload.size(), 4);
  frame.append(payload);
  // The checksum covers the payload but not the length, which read_spool_row checks against its
  // own bounds.
  core::append_le(frame, core::crc32(payload), 4);
  spool.write_all(frame);
}

void rewind_spool(SpoolFile& spool, uint64_t dimension) {
  spool.rewind();
  char header[kSpoolHeaderBytes];
  if (std::string error = read_exact(spool, header, sizeof header); !error.empty()) {
    invariant(fmt::format("vector v5 spool header is truncated: {}", error));
  }
  if (std::string_view(header, 8) != kSpoolMagic) invariant("vector v5 spool magic mismatch");
  // The dimension follows the eight bytes of the magic.
  const uint64_t stored = core::load_le(std::string_view(header, sizeof header), 8, 4);
  if (stored != dimension) {
    invariant(fmt::format("vector v5 spool dimension {} != expected {}", stored, dimension));
  }
}

std::optional<VectorV5SpoolRow> read_spool_row(SpoolFile& spool, uint64_t dimension,
                                               uint64_t limit) {
  char length_bytes[4];
  // Read directly because the count matters: no bytes at all is the normal end after a whole row,
  // while one to three bytes are a row cut short.
  const size_t got = spool.read_some(length_bytes, 4);
  if (got == 0) return std::nullopt;
  if (got < 4) invariant(fmt::format("vector v5 spool row length is truncated ({}/4 bytes)", got));
  const uint64_t length = core::load_le(std::string_view(length_bytes, 4), 0, 4);
  const uint64_t minimum = 20 + 4 * dimension;
  // Checked before the payload is allocated, so a damaged length cannot ask for more than the
  // limit. The 8 are the frame's length and CRC: a 47-byte payload needs a limit of at least 55.
  // The sum cannot overflow, as the length came from four bytes.
  if (length < minimum || length + 8 > limit) {
    invariant(
        fmt::format("vector v5 spool row length {} is invalid for dim {}", length, dimension));
  }
  VectorV5SpoolRow row;
  row.payload.resize(length);
  if (std::string error = read_exact(spool, row.payload.data(), length); !error.empty()) {
    invariant(fmt::format("vector v5 spool row payload is truncated: {}", error));
  }
  char crc_bytes[4];
  if (std::string error = read_exact(spool, crc_bytes, 4); !error.empty()) {
    invariant(fmt::format("vector v5 spool CRC is truncated: {}", error));
  }
  if (core::load_le(std::string_view(crc_bytes, 4), 0, 4) != core::crc32(row.payload)) {
    invariant("vector v5 spool row checksum mismatch");
  }

  // The cursor reads from row.payload, so the payload must stay untouched until parsing is done.
  // The fields are taken in the order encode_spool_payload writes them.
  PayloadCursor cursor(row.payload);
  std::string_view id = cursor.take(16, "node id");
  if (id.size() != 16) invariant("vector v5 spool node id is invalid");
  std::memcpy(row.node_id.bytes.data(), id.data(), 16);
  row.vector.resize(dimension);
  for (uint64_t i = 0; i < dimension; ++i) {
    std::string_view bytes = cursor.take(4, "vector component");
    if (bytes.size() != 4) invariant("vector v5 spool component is invalid");
    const float x = std::bit_cast<float>(static_cast<uint32_t>(core::load_le(bytes, 0, 4)));
    // A matching checksum only shows that the bytes are those written; NaN and infinity are
    // refused separately.
    if (!std::isfinite(x)) invariant("vector v5 spool contains a non-finite component");
    row.vector[i] = x;
  }
  const uint32_t count = cursor.u32("filter count");
  // Bounded before it sizes the reserve below.
  if (count > kMaxRowFilters) invariant("vector v5 spool filter count is invalid");
  row.filters.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t p = cursor.u32("filter property length");
    if (p > kMaxFilterFieldBytes) invariant("vector v5 spool filter property is oversized");
    std::string property = utf8_field(cursor.take(p, "filter property"), "filter property");
    const uint32_t v = cursor.u32("filter value length");
    if (v > kMaxFilterFieldBytes) invariant("vector v5 spool filter value is oversized");
    std::string value = utf8_field(cursor.take(v, "filter value"), "filter value");
    row.filters.emplace_back(std::move(property), std::move(value));
  }
  // The fields must use up the payload exactly, so a row with a filter count that is too low is
  // refused rather than losing filters.
  if (!cursor.at_end()) invariant("vector v5 spool row has trailing bytes");
  return row;
}

}  // namespace zelkra::storage::vector_v5
