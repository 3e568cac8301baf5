// The compact binary encoding of footers, WAL payloads, snapshots and wire bindings.
// Everything little-endian; no field names, tags or alignment gaps:
//
//   item                  bytes
//   u8 u16 u32 u64        1, 2, 4, 8 bytes
//   i32 i64               4, 8 bytes, two's complement
//   f32 f64               4, 8 bytes, IEEE 754 bit patterns
//   boolean               1 byte: 0 false, 1 true (anything else is refused)
//   structure             its fields in declaration order, back to back
//   enumeration           u32 variant index (0-based), then that variant's fields
//   option                1 tag byte: 0 absent, 1 present followed by the value
//   byte string           u64 length, then the bytes
//   string                u64 length, then that many bytes of UTF-8
//   sequence              u64 element count, then the elements
//   16-byte array         16 raw bytes, no length
//   UUID                  u64 length (exactly 16), then the 16 bytes
//
// These encodings are stored on disk: never change their meaning.
//
// The reader treats its input as untrusted: every read is bounds-checked, byte strings come
// back as views of the input, and a declared count never sizes an allocation beyond what
// `reservation` allows, so a corrupt length ends in an error rather than a huge allocation.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "zelkra/core/errors/error.h"

namespace zelkra::core {

// A decoding failure; what() is the detail text that callers quote after their own section
// name (e.g. "text v4 footer decode failed: {}"). offset() is where the failing item began.
class BinaryDecodeError : public Error {
 public:
  BinaryDecodeError(std::string detail, size_t offset)
      : Error(std::move(detail)), offset_(offset) {}
  size_t offset() const noexcept { return offset_; }

 private:
  size_t offset_;
};

class BinaryWriter {
 public:
  BinaryWriter() = default;
  // Continues after the bytes already in `prefix`.
  explicit BinaryWriter(std::string prefix) : out_(std::move(prefix)) {}

  void reserve(size_t bytes) { out_.reserve(out_.size() + bytes); }

  void u8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u16(uint16_t v) { put_le(v, 2); }
  void u32(uint32_t v) { put_le(v, 4); }
  void u64(uint64_t v) { put_le(v, 8); }
  void i32(int32_t v) { put_le(static_cast<uint32_t>(v), 4); }
  void i64(int64_t v) { put_le(static_cast<uint64_t>(v), 8); }
  void f32(float v);
  void f64(double v);
  void boolean(bool v) { u8(v ? 1 : 0); }
  void raw(std::string_view bytes) { out_.append(bytes); }
  void bytes(std::string_view bytes) {
    u64(bytes.size());
    raw(bytes);
  }
  void string(std::string_view text) { bytes(text); }
  void count(uint64_t n) { u64(n); }
  void variant(uint32_t index) { u32(index); }
  void option_tag(bool present) { u8(present ? 1 : 0); }
  void array16(const std::array<uint8_t, 16>& bytes);
  void uuid(const std::array<uint8_t, 16>& bytes) {
    u64(16);
    array16(bytes);
  }

  size_t size() const { return out_.size(); }
  const std::string& data() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void put_le(uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out_.push_back(static_cast<char>(v >> (8 * i)));
  }
  std::string out_;
};

class BinaryReader {
 public:
  explicit BinaryReader(std::string_view input) : input_(input) {}

  size_t position() const { return pos_; }
  size_t remaining() const { return input_.size() - pos_; }
  bool at_end() const { return pos_ == input_.size(); }

  uint8_t u8() { return static_cast<uint8_t>(get_le(1)); }
  uint16_t u16() { return static_cast<uint16_t>(get_le(2)); }
  uint32_t u32() { return static_cast<uint32_t>(get_le(4)); }
  uint64_t u64() { return get_le(8); }
  int32_t i32() { return static_cast<int32_t>(static_cast<uint32_t>(get_le(4))); }
  int64_t i64() { return static_cast<int64_t>(get_le(8)); }
  float f32();
  double f64();
  bool boolean();
  // `n` bytes without a length prefix (magics, fixed arrays), as a view of the input.
  std::string_view raw(size_t n);
  // A byte string, as a view of the input.
  std::string_view bytes();
  // A string, checked to be UTF-8, as a view of the input.
  std::string_view string();
  std::array<uint8_t, 16> array16();
  std::array<uint8_t, 16> uuid();
  // A sequence's element count; read the elements after it.
  uint64_t count() { return u64(); }
  // An enumeration's variant index, refused unless below `variant_count`.
  uint32_t variant(uint32_t variant_count);
  // An option's tag: true when a value follows.
  bool option_tag();
  // Refuses bytes left after the last item.
  void expect_end() const;

  // How many elements of `element_bytes` decoded bytes each to reserve for a declared count:
  // the count, but never more than fit in 1 MiB. Reading the elements then fails at the end
  // of the input long before a corrupt count could exhaust memory.
  static size_t reservation(uint64_t count, size_t element_bytes);

  // A sequence: its count, then each element as `read_one(*this)` reads it, into a vector
  // reserved as `reservation` allows for elements of `element_bytes` decoded bytes.
  template <typename ReadOne>
  auto sequence(size_t element_bytes, ReadOne read_one) {
    std::vector<std::invoke_result_t<ReadOne&, BinaryReader&>> out;
    const uint64_t n = count();
    out.reserve(reservation(n, element_bytes));
    for (uint64_t i = 0; i < n; ++i) out.push_back(read_one(*this));
    return out;
  }

 private:
  uint64_t get_le(size_t width);
  [[noreturn]] void fail(std::string detail, size_t at) const;

  std::string_view input_;
  size_t pos_ = 0;
};

}  // namespace zelkra::core
