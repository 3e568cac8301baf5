#include "zelkra/core/codec/binary_codec.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "zelkra/core/text/utf8_text.h"

namespace zelkra::core {
namespace {

constexpr size_t kReservationBytes = 1 << 20;
constexpr const char* kEndOfInput = "io error: unexpected end of file";
// A length prefix that runs past the input (strings and UUIDs): the input/output error of a
// short slice carries no text of its own.
constexpr const char* kShortSlice = "io error: ";

}  // namespace

void BinaryWriter::f32(float v) { u32(std::bit_cast<uint32_t>(v)); }
void BinaryWriter::f64(double v) { u64(std::bit_cast<uint64_t>(v)); }

void BinaryWriter::array16(const std::array<uint8_t, 16>& bytes) {
  out_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void BinaryReader::fail(std::string detail, size_t at) const {
  throw BinaryDecodeError(std::move(detail), at);
}

uint64_t BinaryReader::get_le(size_t width) {
  if (remaining() < width) fail(kEndOfInput, pos_);
  uint64_t v = 0;
  // Every decoder reads its fields here, a dictionary block's entries by the hundred: on a
  // little-endian host the common widths are one load each rather than a loop over bytes.
  if constexpr (std::endian::native == std::endian::little) {
    const char* at = input_.data() + pos_;
    switch (width) {
      case 8:
        std::memcpy(&v, at, 8);
        pos_ += 8;
        return v;
      case 4: {
        uint32_t word;
        std::memcpy(&word, at, 4);
        pos_ += 4;
        return word;
      }
      case 1:
        pos_ += 1;
        return static_cast<uint8_t>(*at);
      default:
        break;
    }
  }
  for (size_t i = 0; i < width; ++i)
    v |= uint64_t{static_cast<uint8_t>(input_[pos_ + i])} << (8 * i);
  pos_ += width;
  return v;
}

float BinaryReader::f32() { return std::bit_cast<float>(u32()); }
double BinaryReader::f64() { return std::bit_cast<double>(u64()); }

bool BinaryReader::boolean() {
  const size_t at = pos_;
  const uint8_t b = u8();
  if (b > 1) fail(fmt::format("invalid u8 while decoding bool, expected 0 or 1, found {}", b), at);
  return b == 1;
}

std::string_view BinaryReader::raw(size_t n) {
  if (remaining() < n) fail(kEndOfInput, pos_);
  const std::string_view out = input_.substr(pos_, n);
  pos_ += n;
  return out;
}

std::string_view BinaryReader::bytes() {
  const uint64_t length = u64();
  if (length > remaining()) fail(kEndOfInput, pos_);
  return raw(static_cast<size_t>(length));
}

std::string_view BinaryReader::string() {
  const uint64_t length = u64();
  if (length > remaining()) fail(kShortSlice, pos_);
  const size_t at = pos_;
  const std::string_view text = raw(static_cast<size_t>(length));
  if (const auto error = find_utf8_error(text)) {
    fail("string is not valid utf8: " + error->description(), at);
  }
  return text;
}

std::array<uint8_t, 16> BinaryReader::array16() {
  const std::string_view b = raw(16);
  std::array<uint8_t, 16> out;
  std::memcpy(out.data(), b.data(), 16);
  return out;
}

// The length is checked against the input before its value, so a short input reports the
// truncation and a complete one the wrong length.
std::array<uint8_t, 16> BinaryReader::uuid() {
  const size_t at = pos_;
  const uint64_t length = u64();
  if (length > remaining()) fail(kShortSlice, pos_);
  if (length != 16) {
    fail(fmt::format("UUID parsing failed: invalid length: expected 16 bytes, found {}", length),
         at);
  }
  return array16();
}

uint32_t BinaryReader::variant(uint32_t variant_count) {
  const size_t at = pos_;
  const uint32_t index = u32();
  if (index >= variant_count) {
    fail(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", index,
                     variant_count),
         at);
  }
  return index;
}

bool BinaryReader::option_tag() {
  const size_t at = pos_;
  const uint8_t tag = u8();
  if (tag > 1) fail(fmt::format("tag for enum is not valid, found {}", tag), at);
  return tag == 1;
}

void BinaryReader::expect_end() const {
  if (!at_end()) fail("Slice had bytes remaining after deserialization", pos_);
}

size_t BinaryReader::reservation(uint64_t count, size_t element_bytes) {
  const uint64_t cap = kReservationBytes / std::max<size_t>(element_bytes, 1);
  return static_cast<size_t>(std::min(count, cap));
}

}  // namespace zelkra::core
