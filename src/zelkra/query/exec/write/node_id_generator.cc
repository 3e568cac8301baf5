#include "zelkra/query/exec/write/node_id_generator.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <utility>

namespace zelkra::query::exec::write {
namespace {

// The counter bits of a version-7 UUID, least significant first: 62 random bits (byte 8 below
// the variant, bytes 9..15), 12 random bits (byte 6 below the version, byte 7), then the
// 48-bit millisecond timestamp (bytes 0..5).
constexpr std::array<std::pair<int, uint8_t>, 16> kCounterBytes{{{15, 0xFF},
                                                                 {14, 0xFF},
                                                                 {13, 0xFF},
                                                                 {12, 0xFF},
                                                                 {11, 0xFF},
                                                                 {10, 0xFF},
                                                                 {9, 0xFF},
                                                                 {8, 0x3F},
                                                                 {7, 0xFF},
                                                                 {6, 0x0F},
                                                                 {5, 0xFF},
                                                                 {4, 0xFF},
                                                                 {3, 0xFF},
                                                                 {2, 0xFF},
                                                                 {1, 0xFF},
                                                                 {0, 0xFF}}};

}  // namespace

core::Uuid next_v7_after(const core::Uuid& uuid) {
  core::Uuid next = uuid;
  for (const auto& [index, mask] : kCounterBytes) {
    uint8_t& byte = next.bytes[static_cast<size_t>(index)];
    const uint8_t field = byte & mask;
    if (field != mask) {
      byte = static_cast<uint8_t>((byte & ~mask) | (field + 1));
      return next;
    }
    byte = static_cast<uint8_t>(byte & ~mask);  // carry into the next field
  }
  return next;  // every bit was one: wraps, which a clock before the year 10889 never reaches
}

core::NodeId new_node_id() {
  static std::mutex mutex;
  static core::Uuid last;
  core::Uuid next = core::Uuid::new_v7();
  {
    const std::lock_guard lock(mutex);
    if (!(last < next)) next = next_v7_after(last);
    last = next;
  }
  return core::NodeId::from_uuid(next);
}

}  // namespace zelkra::query::exec::write
