#include "zelkra/storage/record/shared_bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "zelkra/storage/record/shared_bytes_pool.h"

namespace zelkra::storage {
namespace {

TEST(SharedBytes, HoldsItsBytesWhileAnyReferenceLives) {
  const std::string texts[] = {"", "{}", std::string("a\0b", 3), std::string(5000, 'x')};
  for (const std::string& text : texts) {
    SharedBytes copy;
    {
      std::string source = text;
      const SharedBytes first = SharedBytes::copy_of(source);
      source.assign(source.size(), '?');  // the block is a copy, not a view
      copy = first;
      EXPECT_TRUE(copy.same_block(first));
    }
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy.view(), text);
    EXPECT_EQ(copy.size(), text.size());
  }
  const SharedBytes tombstone = nullptr;
  EXPECT_FALSE(tombstone);
  EXPECT_TRUE(tombstone == nullptr);
  EXPECT_EQ(tombstone.view(), "");
}

TEST(SharedBytes, CountsReferencesAcrossThreads) {
  const SharedBytes origin = SharedBytes::copy_of("shared record");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([origin] {
      std::vector<SharedBytes> held;
      for (int i = 0; i < 10000; ++i) {
        held.push_back(origin);
        if (held.size() > 16) held.erase(held.begin());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(origin.view(), "shared record");
}

TEST(SharedBytesPool, SharesShortRecordsAndCopiesLongOnes) {
  SharedBytesPool pool;
  const std::string short_record = R"({"properties":{"since":2000},"schema_version":0})";
  const std::string long_record(SharedBytesPool::kMaxPooledBytes + 1, 'x');
  const SharedBytes a = pool.get(short_record);
  const SharedBytes b = pool.get(std::string(short_record));
  EXPECT_TRUE(a.same_block(b));
  EXPECT_EQ(b.view(), short_record);
  const SharedBytes c = pool.get(long_record);
  const SharedBytes d = pool.get(long_record);
  EXPECT_FALSE(c.same_block(d));
  EXPECT_EQ(d.view(), long_record);
  EXPECT_FALSE(pool.get("{}").same_block(a));
}

TEST(SharedBytesPool, StopsAddingWhenFullButStillAnswers) {
  SharedBytesPool pool;
  for (size_t i = 0; i < SharedBytesPool::kMaxEntries + 10; ++i) {
    ASSERT_EQ(pool.get(std::to_string(i)).view(), std::to_string(i));
  }
  EXPECT_EQ(pool.size(), SharedBytesPool::kMaxEntries);
  const std::string late = std::to_string(SharedBytesPool::kMaxEntries + 5);
  EXPECT_FALSE(pool.get(late).same_block(pool.get(late)));
  EXPECT_TRUE(pool.get("0").same_block(pool.get("0")));
}

}  // namespace
}  // namespace zelkra::storage
