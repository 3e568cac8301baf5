#include "zelkra/core/hash/hashing.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

#include "zelkra/core/hash/crc32_clmul.h"

namespace zelkra::core {
namespace {

TEST(Hashing, StandardCheckValues) {
  // CRC-32 (IEEE) check value, and the published XXH3-64 / XXH64 values for short inputs;
  // they catch a wrong polynomial, variant or seed.
  EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(crc32(""), 0u);
  EXPECT_EQ(xxh3_64(""), 0x2D06800538D394C2ull);
  EXPECT_EQ(xxh64(""), 0xEF46DB3751D8E999ull);
  EXPECT_EQ(xxh64("", 2654435761u), 0xAC75FDA2929B17EFull);
  EXPECT_EQ(xxh64("abc"), 0x44BC2CF5AD770999ull);
}

TEST(Hashing, ContinuationsEqualOneShot) {
  std::string data(5000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + 7);
  const std::string_view all(data);
  for (size_t split : {0, 1, 8, 240, 4999, 5000}) {
    EXPECT_EQ(crc32_update(crc32(all.substr(0, split)), all.substr(split)), crc32(all)) << split;
    EXPECT_EQ(crc32_combine(crc32(all.substr(0, split)), crc32(all.substr(split)), 5000 - split),
              crc32(all))
        << split;
    Xxh3Stream stream;
    stream.update(all.substr(0, split));
    stream.update(all.substr(split));
    EXPECT_EQ(stream.digest(), xxh3_64(all)) << split;
  }
}

// The folding road against zlib's own routine, at every length around its thresholds and at
// unaligned starts, continuing from a random checksum.
TEST(Hashing, Crc32EqualsZlibAtEveryLengthAndOffset) {
  std::mt19937_64 rng(32);
  std::string data(5000, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  auto zlib_crc = [](uint32_t crc, std::string_view bytes) {
    return static_cast<uint32_t>(::crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()),
                                         static_cast<uInt>(bytes.size())));
  };
  for (size_t length = 0; length < 300; ++length) {
    for (size_t offset : {0, 1, 7, 8, 15}) {
      const std::string_view bytes = std::string_view(data).substr(offset, length);
      const auto start = static_cast<uint32_t>(rng());
      EXPECT_EQ(crc32_update(start, bytes), zlib_crc(start, bytes)) << length << " " << offset;
      EXPECT_EQ(crc32(bytes), zlib_crc(0, bytes)) << length << " " << offset;
    }
  }
  EXPECT_EQ(crc32(data), zlib_crc(0, data));
  if (crc32_clmul_available()) {
    EXPECT_EQ(crc32_clmul_update(0, reinterpret_cast<const unsigned char*>(data.data()), 4096),
              zlib_crc(0, std::string_view(data).substr(0, 4096)));
    // Every size it takes on its own, one lane below 64 bytes and four lanes from there.
    for (size_t length = 16; length <= 272; length += 16) {
      for (size_t offset : {0, 3, 16}) {
        const std::string_view bytes = std::string_view(data).substr(offset, length);
        const auto start = static_cast<uint32_t>(rng());
        EXPECT_EQ(crc32_clmul_update(start, reinterpret_cast<const unsigned char*>(bytes.data()),
                                     bytes.size()),
                  zlib_crc(start, bytes))
            << length << " " << offset;
      }
    }
  }
}

}  // namespace
}  // namespace zelkra::core
