/*
 * Turns settings into a RangeCacheConfig and compares the resulting fields, or the exact text of a
 * refusal, with worked values. Tests of the environment route describe it as a map, which read
 * passes to from_env; disk supplies a map with a complete disk tier that a test can override. The
 * validation table fills the struct by hand and calls validate directly. Refusals on both routes
 * go through error_of, so a row with an empty expected message means the settings must be
 * accepted.
 */
#include "zelkra/storage/cache/range_cache_config.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "zelkra/storage/cache/cache_budgets.h"
#include "zelkra/storage/cache/range_cache_error.h"

namespace zelkra::storage {
namespace {

using Env = std::map<std::string, std::string>;
using cache::kMiB;

std::optional<RangeCacheConfig> read(Env env, uint64_t ram = 64 * kMiB) {
  return RangeCacheConfig::from_env(core::env_from_map(std::move(env)), ram);
}

// The message of the configuration error, or "" when the settings are accepted.
std::string error_of(const std::function<void()>& fn) {
  // An exception of another type is not caught here and fails the calling test, so it cannot be
  // mistaken for acceptance.
  try {
    fn();
  } catch (const RangeCacheError& e) {
    // Both expectations are non-fatal, so the message is still returned and the caller's
    // comparison runs too. Since what() is checked here to be the prefix plus message(), the
    // tables spell out only the part after the prefix.
    EXPECT_EQ(e.kind(), RangeCacheError::Kind::Configuration);
    EXPECT_EQ(std::string(e.what()), "invalid immutable range cache configuration: " + e.message());
    return e.message();
  }
  return "";
}

Env disk(Env extra = {}) {
  Env env = {{"ZELKRA_NVME_CACHE_PATH", "/tmp/zelkra-cache"},
             {"ZELKRA_NVME_CACHE_MAX_BYTES", "1073741824"},
             {"ZELKRA_RANGE_CACHE_NAMESPACE", "prod+bucket"}};
  // Assignment through operator[] replaces a default of the same name, which lets a test shrink
  // the capacity; insert would keep the old value and ignore the override.
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}

TEST(RangeCacheConfig, Defaults) {
  const auto memory = read({});
  ASSERT_TRUE(memory);
  // A default name is filled in because validate refuses an empty namespace even without a disk
  // tier.
  EXPECT_EQ(memory->namespace_, "memory-only");
  EXPECT_FALSE(memory->nvme_path);
  EXPECT_EQ(memory->max_entry_bytes, 4 * kMiB);
  EXPECT_EQ(memory->page_bytes, 256 * 1024u);
  EXPECT_EQ(memory->block_bytes, 0u);
  EXPECT_EQ(memory->usable_memory(), 64 * kMiB);

  // The 4 MiB default entry would exceed a 1 MiB budget, which validate refuses for a memory-only
  // cache, so it is capped at the budget. The page is min(1 MiB, 256 KiB) and keeps its usual
  // size.
  const auto small = read({}, 1 * kMiB);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->max_entry_bytes, 1 * kMiB);
  EXPECT_EQ(small->page_bytes, 256 * 1024u);

  // Only path, capacity and namespace: the worked example.
  const auto with_disk = read(disk());
  ASSERT_TRUE(with_disk);
  EXPECT_EQ(*with_disk->nvme_path, "/tmp/zelkra-cache");
  EXPECT_EQ(with_disk->max_entry_bytes, 4 * kMiB);
  EXPECT_EQ(with_disk->block_bytes, 16 * kMiB);
  EXPECT_EQ(with_disk->write_buffer_bytes, 16 * kMiB);
  EXPECT_EQ(with_disk->write_buffer_reservation(), 32 * kMiB);
  // 1 GiB / 256 KiB is 4096 pages, and 4096 × 128 + 65536 = 589824. After the two 16 MiB buffers
  // and this index, 32964608 of the 67108864 bytes stay usable.
  EXPECT_EQ(with_disk->index_estimate(), 589824u);
  EXPECT_EQ(with_disk->usable_memory(), 64 * kMiB - 32 * kMiB - 589824);
}

// The default write buffer is a quarter of the RAM budget rounded down to 4096, so a RAM budget
// that is not a multiple of 16 KiB still gives a valid configuration.
TEST(RangeCacheConfig, DefaultWriteBufferIsAligned) {
  const uint64_t ram = 50'000'000;
  const auto c = read(disk({{"ZELKRA_NVME_CACHE_MAX_BYTES", "268435456"}}), ram);
  ASSERT_TRUE(c);
  // 12,500,000 is 3051 units of 4096 plus 3104 bytes, so the expected buffer is 12,496,896.
  // Without the rounding, validate would refuse it as unaligned.
  EXPECT_EQ(c->write_buffer_bytes, 12'500'000u - 12'500'000u % 4096);
}

// A RAM budget fitted from the total can be any number of bytes: the default page is rounded
// down to 4096, and a budget below one page leaves a memory-only process without a cache.
TEST(RangeCacheConfig, DefaultPageIsAligned) {
  struct Case {
    uint64_t ram;
    uint64_t page;  // 0: no cache
  };
  // 200,000 holds 48 whole units of 4096, which gives 196,608. At 262,145 the 256 KiB ceiling
  // decides instead. 8,191 and 4,095 lie one byte below two units and one unit: the first still
  // gives a page, the second rounds to 0 and yields no cache instead of an error.
  for (const Case c : {Case{200'000, 196'608}, Case{262'145, 256 * 1024}, Case{8'191, 4096},
                       Case{4'096, 4096}, Case{4'095, 0}, Case{1, 0}}) {
    const auto config = read({}, c.ram);
    if (c.page == 0) {
      EXPECT_FALSE(config) << c.ram;
      continue;
    }
    ASSERT_TRUE(config) << c.ram;
    EXPECT_EQ(config->page_bytes, c.page) << c.ram;
    EXPECT_LE(config->page_bytes, config->max_entry_bytes) << c.ram;
  }
  // A page given explicitly is still checked as given.
  EXPECT_EQ(error_of([] {
              // 5000 passes the minimum of 4096 but leaves a remainder of 904; unlike a default,
              // it is refused and not rounded.
              read({{"ZELKRA_RANGE_CACHE_PAGE_BYTES", "5000"}});
            }),
            "range cache page bytes must be aligned to 4096");
}

// A zero budget gives nullopt even with complete disk settings, not the error that validate raises
// for the same value. The path and capacity pairing is checked before that early result, so a
// capacity without a path still throws.
TEST(RangeCacheConfig, NoCacheWhenTheRamBudgetIsZero) {
  EXPECT_FALSE(read({}, 0));
  EXPECT_FALSE(read(disk(), 0));
  // Inconsistent disk settings are still reported.
  EXPECT_EQ(error_of([] {
              read({{"ZELKRA_NVME_CACHE_MAX_BYTES", "5"}}, 0);
            }),
            "ZELKRA_NVME_CACHE_MAX_BYTES requires ZELKRA_NVME_CACHE_PATH");
}

TEST(RangeCacheConfig, EnvironmentErrorsInReadingOrder) {
  struct Case {
    const char* name;
    Env env;
    const char* message;
  };
  // Rows with two faults fix which one is reported. The non-UTF-8 path also lacks a capacity, so
  // its encoding must be checked first. 18446744073709551616 is 2^64, one more than uint64_t can
  // hold. The namespace rows of 1024 and 1025 bytes mark an inclusive limit.
  const Case cases[] = {
      {"capacity without path",
       {{"ZELKRA_NVME_CACHE_MAX_BYTES", "4096"}},
       "ZELKRA_NVME_CACHE_MAX_BYTES requires ZELKRA_NVME_CACHE_PATH"},
      {"blank path counts as absent",
       {{"ZELKRA_NVME_CACHE_PATH", " \t"}, {"ZELKRA_NVME_CACHE_MAX_BYTES", "4096"}},
       "ZELKRA_NVME_CACHE_MAX_BYTES requires ZELKRA_NVME_CACHE_PATH"},
      {"path without capacity",
       {{"ZELKRA_NVME_CACHE_PATH", "/x"}},
       "ZELKRA_NVME_CACHE_PATH requires a non-zero ZELKRA_NVME_CACHE_MAX_BYTES"},
      {"path with zero capacity",
       {{"ZELKRA_NVME_CACHE_PATH", "/x"}, {"ZELKRA_NVME_CACHE_MAX_BYTES", "0"}},
       "ZELKRA_NVME_CACHE_PATH requires a non-zero ZELKRA_NVME_CACHE_MAX_BYTES"},
      {"non-UTF-8 path",
       {{"ZELKRA_NVME_CACHE_PATH", "/x\xff"}},
       "ZELKRA_NVME_CACHE_PATH is not valid UTF-8"},
      {"malformed entry size",
       {{"ZELKRA_RANGE_CACHE_MAX_ENTRY_BYTES", " 12abc"}},
       "ZELKRA_RANGE_CACHE_MAX_ENTRY_BYTES must be an exact byte count: invalid digit found in "
       "string"},
      {"lone plus",
       {{"ZELKRA_RANGE_CACHE_PAGE_BYTES", "+"}},
       "ZELKRA_RANGE_CACHE_PAGE_BYTES must be an exact byte count: invalid digit found in string"},
      {"overflow",
       {{"ZELKRA_RANGE_CACHE_PAGE_BYTES", "18446744073709551616"}},
       "ZELKRA_RANGE_CACHE_PAGE_BYTES must be an exact byte count: number too large to fit in "
       "target type"},
      {"max entry read before page size",
       {{"ZELKRA_RANGE_CACHE_MAX_ENTRY_BYTES", "x"}, {"ZELKRA_RANGE_CACHE_PAGE_BYTES", "y"}},
       "ZELKRA_RANGE_CACHE_MAX_ENTRY_BYTES must be an exact byte count: invalid digit found in "
       "string"},
      {"block variable ignored without a disk tier", {{"ZELKRA_NVME_CACHE_BLOCK_BYTES", "x"}}, ""},
      {"block read before write buffer",
       disk({{"ZELKRA_NVME_CACHE_BLOCK_BYTES", "-1"},
             {"ZELKRA_NVME_CACHE_WRITE_BUFFER_BYTES", "x"}}),
       "ZELKRA_NVME_CACHE_BLOCK_BYTES must be an exact byte count: invalid digit found in string"},
      {"namespace required with a disk tier",
       {{"ZELKRA_NVME_CACHE_PATH", "/x"}, {"ZELKRA_NVME_CACHE_MAX_BYTES", "1073741824"}},
       "ZELKRA_RANGE_CACHE_NAMESPACE is required with ZELKRA_NVME_CACHE_PATH; use a stable "
       "deployment+bucket identity"},
      {"unaligned page",
       {{"ZELKRA_RANGE_CACHE_PAGE_BYTES", "5000"}},
       "range cache page bytes must be aligned to 4096"},
      {"namespace of 1025 bytes",
       {{"ZELKRA_RANGE_CACHE_NAMESPACE", std::string(1025, 'n')}},
       "range cache namespace must be at most 1024 bytes"},
      {"namespace of 1024 bytes", {{"ZELKRA_RANGE_CACHE_NAMESPACE", std::string(1024, 'n')}}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { read(c.env); }), c.message) << c.name;
  }
}

TEST(RangeCacheConfig, ValidationChecksInOrder) {
  // Capacity, block size and write buffer keep their zero defaults, which validate demands when
  // there is no path.
  RangeCacheConfig memory;
  memory.namespace_ = "memory-only";
  memory.ram_budget_bytes = 64 * kMiB;
  memory.max_entry_bytes = 4 * kMiB;
  memory.page_bytes = 256 * 1024;

  // The entry, page and RAM values carry over from the memory-only base. Each disk field must then
  // be set, because its zero would be refused once a path is present.
  RangeCacheConfig with_disk = memory;
  with_disk.namespace_ = "ns";
  with_disk.nvme_path = "/x";
  with_disk.disk_capacity_bytes = 1ull << 30;
  with_disk.block_bytes = 16 * kMiB;
  with_disk.write_buffer_bytes = 16 * kMiB;

  struct Case {
    const char* name;
    const RangeCacheConfig& base;
    std::function<void(RangeCacheConfig&)> change;
    std::string message;
  };
  // The overflow rows reach exactly 2^64: 8 × 2^61 for the blocks, 2 × 2^63 for the buffers, and
  // 2^64 − 4096 plus the 4096 bytes of headroom. The last row reserves 2 × 32 MiB and adds 589824
  // for the index, 67698688 bytes in total.
  const Case cases[] = {
      {"valid memory-only", memory, [](auto&) {}, ""},
      {"valid with disk", with_disk, [](auto&) {}, ""},
      {"ram 0 first", memory,
       [](auto& c) {
         // Both values are invalid; the expected message shows that the RAM budget is checked
         // before the entry size.
         c.ram_budget_bytes = 0;
         c.max_entry_bytes = 0;
       },
       "range cache RAM budget must be non-zero"},
      {"max entry 0", memory,
       [](auto& c) {
         c.max_entry_bytes = 0;
         c.page_bytes = 1;
       },
       "range cache max entry bytes must be non-zero"},
      {"page small", memory, [](auto& c) { c.page_bytes = 4095; },
       "range cache page bytes must be at least 4096"},
      {"page unaligned", memory, [](auto& c) { c.page_bytes = 8191; },
       "range cache page bytes must be aligned to 4096"},
      {"page above max entry", memory, [](auto& c) { c.max_entry_bytes = 4096; },
       "range cache page size 262144 exceeds max entry 4096"},
      {"empty namespace", memory, [](auto& c) { c.namespace_.clear(); },
       "range cache namespace must not be empty"},
      {"memory-only with block", memory, [](auto& c) { c.block_bytes = 1; },
       "memory-only range cache must have zero disk capacity, block size, and write buffer"},
      {"memory-only max entry", memory, [](auto& c) { c.ram_budget_bytes = 4 * kMiB - 1; },
       "memory-only max entry 4194304 exceeds RAM budget 4194303"},
      {"empty path", with_disk, [](auto& c) { c.nvme_path = ""; },
       "NVMe cache path must not be empty"},
      {"small capacity", with_disk, [](auto& c) { c.disk_capacity_bytes = 4095; },
       "NVMe cache capacity must be at least 4096 bytes"},
      {"small block", with_disk, [](auto& c) { c.block_bytes = 4095; },
       "NVMe cache block size must be at least 4096 bytes"},
      {"block alignment overflow", with_disk, [](auto& c) { c.block_bytes = ~0ull; },
       "alignment calculation overflow"},
      {"block above 2^61", with_disk, [](auto& c) { c.block_bytes = 1ull << 61; },
       "NVMe block-size calculation overflow"},
      {"eight blocks of the aligned size", with_disk,
       [](auto& c) {
         // 20000 is rounded up to 20480, so eight blocks need 163840 bytes and the capacity stops
         // one byte short. Eight unrounded blocks would take only 160000 and fit, so the row
         // catches a check that skips the rounding.
         c.block_bytes = 20000;
         c.disk_capacity_bytes = 8 * 20480 - 1;
         c.max_entry_bytes = c.page_bytes = 4096;
       },
       "NVMe cache capacity 163839 must hold at least eight blocks (163840)"},
      {"max entry overflow", with_disk, [](auto& c) { c.max_entry_bytes = ~0ull - 4095; },
       "range cache max-entry calculation overflow"},
      {"headroom", with_disk, [](auto& c) { c.block_bytes = 4 * kMiB; },
       "max entry 4194304 plus serialization headroom exceeds NVMe block size 4194304"},
      {"headroom with aligned block", with_disk,
       [](auto& c) {
         // 16384 + 4096 = 20480 exceeds the raw block size but equals the aligned one, so the
         // entry just fits.
         c.block_bytes = 20000;
         c.max_entry_bytes = 16384;
         c.page_bytes = 4096;
         // With 4096-byte pages the index for 1 GiB grows to 262144 × 128 + 65536 = 33619968
         // bytes. Two buffers of 16 MiB on top would exceed the 64 MiB budget, so the row needs a
         // smaller buffer to be accepted.
         c.write_buffer_bytes = 4096;
       },
       ""},
      {"small write buffer", with_disk, [](auto& c) { c.write_buffer_bytes = 4095; },
       "NVMe write buffer must be at least 4096 bytes"},
      {"unaligned write buffer", with_disk, [](auto& c) { c.write_buffer_bytes = 5000; },
       "NVMe write buffer must be aligned to 4096"},
      {"reservation overflow", with_disk, [](auto& c) { c.write_buffer_bytes = 1ull << 63; },
       "NVMe cache RAM reservation overflows usize"},
      {"reservation not below the RAM budget", with_disk,
       [](auto& c) { c.write_buffer_bytes = 32 * kMiB; },
       "HybridCache's 2 NVMe write buffers reserve 67108864 bytes and its persistent index is "
       "estimated at 589824 bytes; their 67698688-byte total must be smaller than the "
       "range-cache RAM budget 67108864"},
  };
  for (const Case& c : cases) {
    // Several rows share one base, so each change is made on a copy and does not reach the next
    // row.
    RangeCacheConfig config = c.base;
    c.change(config);
    EXPECT_EQ(error_of([&] { config.validate(); }), c.message) << c.name;
  }
}

// A RAM budget of 20,000 bytes with a 1 GiB disk tier: the default write buffer becomes 4096
// (aligned), and the reservation check refuses the configuration.
TEST(RangeCacheConfig, TinyRamBudgetWithDiskIsRefusedByTheReservation) {
  // 20000 / 4 = 5000 rounds down to 4096, and two such buffers would fit; the index breaks the
  // budget, since its fixed 65536 bytes alone exceed 20,000.
  const std::string message = error_of([] { read(disk(), 20000); });
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // leaves the index figure open.
  EXPECT_EQ(message.rfind("HybridCache's 2 NVMe write buffers reserve 8192 bytes", 0), 0u)
      << message;
}

}  // namespace
}  // namespace zelkra::storage
