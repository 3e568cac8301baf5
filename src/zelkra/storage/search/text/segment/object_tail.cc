/*
 * Writes the tail of an object and finds it again in the object's bytes. The writer appends footer
 * and trailer, syncs, and compares the position reached with the file's length. The reader works
 * back from the trailer and checks each field before it relies on it. What it returns is a view
 * into the caller's bytes, so those must outlive it.
 */
#include "zelkra/storage/search/text/segment/object_tail.h"

#include <fmt/format.h>

#include <array>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/storage/index/spool_temp_file.h"
#include "zelkra/storage/search/text/segment/segment_blocks.h"

namespace zelkra::storage::text_v4 {

using core::StorageError;

namespace {

// Reads a little-endian number from its highest byte down: 2c 01 gives 1, then 0x012c = 300. The
// cast to uint8_t stops bytes from 0x80 up from being sign-extended over the others.
uint64_t trailer_field(std::string_view bytes, size_t at, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes[at + i]);
  return v;
}

}  // namespace

uint64_t write_footer_and_trailer(SpoolTempFile& out, const search::text_v4::Footer& footer,
                                  uint64_t block_workspace) {
  const std::string bytes = search::text_v4::encode_footer(footer);
  // Tested before the first write, so a refused footer leaves the file as it was.
  if (bytes.size() > block_workspace) {
    throw StorageError::precondition(fmt::format(
        "text v4 footer requires {} bytes, above the configured footer workspace", bytes.size()));
  }
  std::array<char, kTrailerBytes> trailer{};
  for (size_t i = 0; i < kTrailerMagic.size(); ++i) trailer[i] = kTrailerMagic[i];
  const uint64_t length = bytes.size();
  const uint32_t crc = core::crc32(bytes);
  // Low byte first, at the offsets where footer_bytes reads the fields back.
  for (int i = 0; i < 8; ++i) trailer[8 + i] = static_cast<char>(length >> (8 * i));
  for (int i = 0; i < 4; ++i) trailer[16 + i] = static_cast<char>(crc >> (8 * i));
  const uint64_t start = out.position();
  out.write_all(bytes);
  out.write_all({trailer.data(), trailer.size()});
  out.sync();
  const uint64_t end = out.position();
  // The first test catches a position that did not move by footer plus trailer, the second a file
  // that does not end where the writing stopped.
  if (start + length + kTrailerBytes != end || out.file_length() != end) {
    throw StorageError::invariant("text v4 external artifact length changed");
  }
  return end;
}

std::string_view footer_bytes(std::string_view object) {
  // The later substr calls and subtractions rely on this minimum; without it they could wrap
  // around.
  if (object.size() < kMagic.size() + kTrailerBytes) {
    throw StorageError::invariant("text v4 body is too short");
  }
  if (object.substr(0, kMagic.size()) != kMagic) {
    throw StorageError::invariant("text v4 magic/trailer range probes are malformed");
  }
  const std::string_view trailer = object.substr(object.size() - kTrailerBytes);
  if (trailer.substr(0, kTrailerMagic.size()) != kTrailerMagic) {
    throw StorageError::invariant("text v4 trailer magic/length mismatch");
  }
  const uint64_t length = trailer_field(trailer, 8, 8);
  if (length == 0 || length > search::text_v4::kFooterMaxBytes) {
    throw StorageError::invariant("text v4 footer length is invalid");
  }
  // The footer may start right after the front magic but not inside it. The sum is written as a
  // subtraction so that a large length cannot overflow it.
  if (length > object.size() - kTrailerBytes - kMagic.size()) {
    throw StorageError::invariant("text v4 footer starts before object");
  }
  const std::string_view footer = object.substr(object.size() - kTrailerBytes - length, length);
  if (core::crc32(footer) != trailer_field(trailer, 16, 4)) {
    throw StorageError::invariant("text v4 footer checksum mismatch");
  }
  return footer;
}

}  // namespace zelkra::storage::text_v4
