// A lower bound on the size of any one-block zstd frame of a short payload, from the payload's
// bytes alone, so that an exact node record whose zstd form can never save a quarter of the
// payload is stored raw without compressing it first. The bytes stored are the same either way:
// a record is skipped only when every frame the format allows is too large.
//
// The bound takes the frame apart as the format lays it out: a frame header of at least 6
// bytes and a block header of 3, then the literals and the sequences. Every byte the sequences
// cannot copy (no window of three bytes around it occurs earlier in the payload) is a literal.
// Literals cost their own bytes when stored raw; Huffman-coded, at least their order-0 entropy,
// plus a tree description that names a weight for every symbol below the largest literal,
// FSE-coded at no fewer bits a weight than the smallest state step of the best table allows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zelkra::storage::sst::nodes {

// Longer payloads are always compressed (the bound's tables are sized for this).
inline constexpr size_t kGainBoundMaxBytes = 1024;

// The bound, with the table of the 3-byte windows it has seen, kept from payload to payload
// (cleared once every 255 of them). Used by one thread at a time.
class ZstdGainBound {
 public:
  // True when no zstd frame of `payload` (at most kGainBoundMaxBytes, compressed in one block
  // as zstd does for payloads this short) is at most three quarters of the payload's size.
  // False when the bound cannot tell.
  bool frame_cannot_save_a_quarter(std::string_view payload);

 private:
  // Adds `window` (24 bits) to the payload's windows; true when it was there already.
  bool seen_before(uint32_t window);

  static constexpr int kSlotsLog = 11;
  static constexpr uint32_t kSlots = uint32_t{1} << kSlotsLog;  // twice a payload's windows
  static_assert(kSlots >= 2 * kGainBoundMaxBytes);
  // Open addressing over the windows seen: a window and the payload's generation (top byte).
  std::array<uint32_t, kSlots> slots_{};
  uint8_t generation_ = 0;
};

}  // namespace zelkra::storage::sst::nodes
