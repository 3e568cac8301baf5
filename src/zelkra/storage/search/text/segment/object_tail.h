// The end of a text v4 object: the footer bytes, then the 20-byte trailer
//
//   trailer  "ZFT4END!" | u64 footer length | u32 crc32(footer)
//
// written after the last block, and found again from the object's last 20 bytes.
#pragma once

#include <cstdint>
#include <string_view>

#include "zelkra/storage/search/lsm/segment_wire.h"

namespace zelkra::storage {
class SpoolTempFile;
}

namespace zelkra::storage::text_v4 {

// Appends the footer and trailer at `out`'s end and returns the object's length. A footer
// above the block workspace W is Precondition "text v4 footer requires {} bytes, above the
// configured footer workspace"; a file whose length then differs from the position reached is
// Invariant "text v4 external artifact length changed".
uint64_t write_footer_and_trailer(SpoolTempFile& out, const search::text_v4::Footer& footer,
                                  uint64_t block_workspace);

// The footer bytes of a whole object, checked in order: length, magic and trailer, trailer
// magic, footer length, footer placement, footer checksum.
std::string_view footer_bytes(std::string_view object);

}  // namespace zelkra::storage::text_v4
