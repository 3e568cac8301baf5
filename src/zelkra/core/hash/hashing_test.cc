#include "zelkra/core/hash/hashing.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace zelkra::core
