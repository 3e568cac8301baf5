/*
 * Builds paged indexes from in-memory maps, looks up batches of keys in them through
 * PagedIndexReader and compares the answers with what the maps hold. Counting wrappers around the
 * range sources check what each lookup costs, and a reshape hook on them spoils the buffers
 * returned. The damage tests edit the object's bytes by offset and then recompute the checksum
 * where a later check is the one to be reached. Those offsets assume a 64-byte header followed by
 * 4096-byte pages, so a change of format must be carried into the helpers here as well.
 */
#include "zelkra/storage/index/paged_index_reader.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <map>
#include <random>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/storage/cache/decoded_page_cache.h"
#include "zelkra/storage/cache/immutable_range_cache.h"
#include "zelkra/storage/cache/pinned_object_range_source.h"
#include "zelkra/storage/index/node_locator_sidecar.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/testing/paged_index_test_sources.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::storage {
namespace {

using core::NodeId;
using core::StorageError;
using testing_paged::CountingRangeSource;
using testing_paged::object_bytes;
using testing_paged::StringRangeSource;

// Both length bounds are inclusive, and max_len must not be below min_len: one less would make the
// modulus zero. Bytes take all 256 values, so keys may contain NUL and bytes above 0x7F.
std::string random_bytes(std::mt19937_64& rng, size_t min_len, size_t max_len) {
  std::string s(min_len + rng() % (max_len - min_len + 1), '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// The tree's levels: from the root down the first children to a leaf.
uint32_t tree_levels(std::string_view object, uint64_t base, PagedIndexKind kind) {
  // The header is parsed from the index's own start, while page_range takes the base and yields
  // offsets in the whole object. That lets an index lying inside another object be measured too.
  const auto h = PagedIndexHeader::parse(object.substr(base), kind);
  uint32_t page = h.root_page, levels = 1;
  for (;;) {
    const auto range = PagedIndexHeader::page_range(base, page);
    const std::string_view bytes = object.substr(range.start, 4096);
    if (bytes[0] == kPagedIndexLeafPage) return levels;
    // Following only the leftmost child measures the whole tree as long as all leaves lie equally
    // deep. The loop has no bound, so it is meant for undamaged objects only.
    page = PagedIndexPage::decode_internal(bytes).front().child;
    ++levels;
  }
}

// The map hands the writer its keys ascending and without duplicates. Kinds with external values
// must go through push_external, the others through push.
std::string build_spooled(PagedIndexKind kind, const std::map<std::string, std::string>& entries) {
  SpooledPagedIndexWriter writer(kind);
  for (const auto& [key, value] : entries) {
    if (paged_index_kind_has_external_values(kind)) {
      writer.push_external(key, value);
    } else {
      writer.push(key, value);
    }
  }
  SpooledPagedIndex index = std::move(writer).finish();
  return object_bytes(index);
}

// A batch of `n` wanted keys: present keys, absent ones and duplicates, shuffled.
std::vector<std::string> wanted_batch(const std::map<std::string, std::string>& entries,
                                      std::mt19937_64& rng, size_t n,
                                      const std::function<std::string()>& absent) {
  // The keys are copied into a vector because a map cannot be indexed by a random number. The
  // entries must not be empty, since the size serves as a modulus below.
  std::vector<std::string> all;
  for (const auto& [key, value] : entries) all.push_back(key);
  std::vector<std::string> batch;
  while (batch.size() < n) {
    // Rolls 0 to 5 take a present key, 6 and 7 repeat one already in the batch, and 8 and 9 make
    // an absent one. A first roll of 6 or 7 has nothing to repeat and falls through to absent().
    const uint64_t roll = rng() % 10;
    if (roll < 6) {
      batch.push_back(all[rng() % all.size()]);
    } else if (roll < 8 && !batch.empty()) {
      batch.push_back(batch[rng() % batch.size()]);  // a duplicate
    } else {
      batch.push_back(absent());
    }
  }
  std::shuffle(batch.begin(), batch.end(), rng);
  return batch;
}

// Expected answers come from the map and not from how the batch was made, so a random "absent" key
// that happens to exist is still judged rightly. Duplicates in the batch collapse on insertion.
std::map<std::string, std::string> oracle(const std::map<std::string, std::string>& entries,
                                          const std::vector<std::string>& batch) {
  std::map<std::string, std::string> expected;
  for (const auto& key : batch) {
    if (auto it = entries.find(key); it != entries.end()) expected.insert(*it);
  }
  return expected;
}

// Each call builds its own store and range cache, so a new source starts cold and its counters are
// not mixed with another's. The 64 KiB cache pages are what the byte comparison in the
// cached-lookup test relies on.
std::shared_ptr<PinnedObjectRangeSource> cached_source(std::string bytes) {
  RangeCacheConfig config;
  config.namespace_ = "paged-index-test";
  config.ram_budget_bytes = 64ull << 20;
  config.max_entry_bytes = 1ull << 20;
  config.page_bytes = 65536;
  auto store = std::make_shared<InMemoryObjectStore>();
  const ObjectPath path = ObjectPath::from_text("ns/sst/level0/object");
  store->put(path, bytes);
  return PinnedObjectRangeSource::open_with_cache(store, store->head(path),
                                                  ImmutableRangeCache::build(config));
}

// Runs the same 10000-key batch over three indexes of 200000 entries and checks both the answers
// and the number of reads. The count must depend on the depth of the tree alone.
TEST(PagedIndexReader, BatchedLookupsCostOneReadPerLevelPlusHeaderAndValues) {
  std::mt19937_64 rng(20261214);
  constexpr size_t kEntries = 200000;

  // The node side-car: random NodeIds, sorted, with random exact records.
  std::map<std::string, std::string> records;
  while (records.size() < kEntries) records.emplace(random_bytes(rng, 16, 16), "");
  std::map<std::string, std::string> ordinals;
  NodeLocatorSidecarBuilder builder;
  // Counts rows in ascending key order; its 8 bytes, in the machine's own byte order, are the
  // value expected from the locator index for that key.
  uint64_t row = 0;
  // Walking the map gives the builder its ids in ascending byte order. Records are filled in here,
  // and lengths from 0 to 200 bring in empty ones.
  for (auto& [key, record] : records) {
    record = random_bytes(rng, 0, 200);
    NodeId id;
    std::memcpy(id.bytes.data(), key.data(), 16);
    builder.push(id, record);
    ordinals.emplace(key, std::string(reinterpret_cast<const char*>(&row), 8));
    ++row;
  }
  NodeLocatorSidecar sidecar = std::move(builder).finish();
  const std::string nloc = sidecar.read_object();
  // The record index begins where the locator index's value region starts, within the same object.
  // Looking it up with this base covers a target whose base_offset is not zero.
  const uint64_t record_base =
      PagedIndexHeader::parse(nloc, PagedIndexKind::NodeLocator).value_region_offset;

  // The equality index: random text keys with postings of 1 to 4 NodeIds.
  std::map<std::string, std::string> postings;
  // Looping on the map's size rather than a counter makes up for random keys that collide.
  while (postings.size() < kEntries) {
    postings.emplace(random_bytes(rng, 4, 40), random_bytes(rng, 16, 16) + "");
  }
  for (auto& [key, value] : postings) {
    // Adds 0 to 3 further ids of 16 bytes, so a posting is 16 to 64 bytes long and always a
    // multiple of 16.
    for (uint64_t extra = rng() % 4; extra > 0; --extra) value += random_bytes(rng, 16, 16);
  }
  const std::string equality = build_spooled(PagedIndexKind::Equality, postings);

  struct Case {
    const char* name;
    const std::string* object;
    uint64_t base;
    PagedIndexKind kind;
    const std::map<std::string, std::string>* entries;
    size_t absent_length;
  };
  const Case cases[] = {
      {"node locator", &nloc, 0, PagedIndexKind::NodeLocator, &ordinals, 16},
      {"node records", &nloc, record_base, PagedIndexKind::NodeRecord, &records, 16},
      {"equality", &equality, 0, PagedIndexKind::Equality, &postings, 20},
  };
  for (const auto& c : cases) {
    const uint32_t levels = tree_levels(*c.object, c.base, c.kind);
    // Guards the test itself: with a shallower tree the read counts below would say little about
    // the cost per level.
    EXPECT_GE(levels, 3u) << c.name;
    const auto batch = wanted_batch(*c.entries, rng, 10000, [&] {
      return random_bytes(rng, c.absent_length, c.absent_length);
    });
    // The source is shared by both passes, so the second finds its bytes in the range cache. The
    // counter sits above that cache and is made afresh for each pass, hence the same counts are
    // expected of both.
    auto pinned = cached_source(*c.object);
    for (const char* pass : {"cold", "cached"}) {
      CountingRangeSource counting(*pinned);
      const PagedIndexLookup got =
          PagedIndexReader::lookup_many(counting, batch, {"object", c.base, c.kind});
      EXPECT_EQ(got.entries, oracle(*c.entries, batch)) << c.name << " " << pass;
      EXPECT_EQ(got.entry_count, kEntries) << c.name;
      EXPECT_EQ(counting.single_reads.load(), 1u) << c.name;
      // A tree of three levels gives four batched reads, three for pages and one for the values;
      // the header was the single read counted above.
      EXPECT_EQ(counting.batched_reads.load(), levels + 1) << c.name << " " << pass;
    }
  }
}

// Random keys of every length (prefixes of each other included) against a map: the lookup
// answers exactly what the map holds, for inline and external kinds.
TEST(PagedIndexReader, MatchesABruteForceMapOnRandomIndexes) {
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    std::mt19937_64 rng(seed);
    // Odd seeds build a Unique index with inline values, even ones an EdgePoint index with
    // external values.
    const PagedIndexKind kind = seed % 2 ? PagedIndexKind::Unique : PagedIndexKind::EdgePoint;
    std::map<std::string, std::string> entries;
    const size_t count = 1 + rng() % 20000;
    while (entries.size() < count) {
      std::string key = random_bytes(rng, 0, seed * 40);
      // About every fifth non-empty key also enters its own first half, so that one key is a
      // prefix of another. This must come before the next statement, which moves the key away.
      if (!key.empty() && rng() % 5 == 0) entries.emplace(key.substr(0, key.size() / 2), "p");
      // Seed 6 is even and so external: its values of up to 9000 bytes are longer than a 4096-byte
      // page.
      entries.emplace(std::move(key), random_bytes(rng, 0, seed == 6 ? 9000 : 30));
    }
    if (kind == PagedIndexKind::Unique) {
      std::erase_if(entries, [](const auto& e) { return e.first.size() + e.second.size() > 4076; });
    }
    StringRangeSource source(build_spooled(kind, entries));
    const auto batch = wanted_batch(entries, rng, 3000, [&] { return random_bytes(rng, 0, 50); });
    const PagedIndexLookup got = PagedIndexReader::lookup_many(source, batch, {"random", 0, kind});
    EXPECT_EQ(got.entries, oracle(entries, batch)) << "seed " << seed;
  }
}

// Lookups that keep their pages in a DecodedPageCache answer like plain ones, with a budget that
// holds the object and with one so small that it evicts all the time; a repeated batch then
// reads nothing, and a cold one reads its pages exactly rather than the range cache's pages.
TEST(PagedIndexReader, CachedLookupsMatchPlainOnesAndReadOnlyWhatTheyLack) {
  std::mt19937_64 rng(20261215);
  std::map<std::string, std::string> postings;
  while (postings.size() < 30000) {
    std::string value = random_bytes(rng, 16, 16);
    for (uint64_t extra = rng() % 5; extra > 0; --extra) value += random_bytes(rng, 16, 16);
    postings.emplace(random_bytes(rng, 3, 40), std::move(value));
  }
  std::map<std::string, std::string> unique;
  while (unique.size() < 30000) unique.emplace(random_bytes(rng, 1, 60), random_bytes(rng, 16, 16));
  struct Case {
    const char* name;
    PagedIndexKind kind;
    const std::map<std::string, std::string>* entries;
  };
  const Case cases[] = {{"equality", PagedIndexKind::Equality, &postings},
                        {"unique", PagedIndexKind::Unique, &unique}};
  for (const Case& c : cases) {
    const std::string object = build_spooled(c.kind, *c.entries);
    // The large budget is 64 MiB; the small one is less than five raw pages of 4096 bytes, so
    // entries keep being pushed out during the rounds.
    for (const uint64_t budget : {uint64_t{64} << 20, uint64_t{20000}}) {
      DecodedPageCache pages(budget);
      // The target holds only a pointer to this object, which therefore has to live through every
      // lookup below. A new id goes with each new cache.
      const PagedIndexPageCache cache{&pages, DecodedPageCache::next_object_id()};
      // Plain and kept lookups get separate sources, or the pages one of them pulled into the
      // range cache would lower the store bytes counted for the other.
      auto plain_source = cached_source(object);
      auto kept_source = cached_source(object);
      for (int round = 0; round < 6; ++round) {
        // The first round asks for just 5 keys, so that few pages are needed while everything is
        // still cold; later rounds ask for 1 to 300.
        const size_t wanted = round == 0 ? 5 : 1 + rng() % 300;
        const auto batch =
            wanted_batch(*c.entries, rng, wanted, [&] { return random_bytes(rng, 0, 9); });
        // Every second round shortens the postings, which whole cached values must serve too.
        const std::optional<uint64_t> limit =
            round % 2 ? std::optional<uint64_t>(16) : std::nullopt;
        for (const char* pass : {"first", "again"}) {
          const PagedIndexLookup plain =
              PagedIndexReader::lookup_many(*plain_source, batch, {"object", 0, c.kind}, limit);
          CountingRangeSource counting(*kept_source);
          const PagedIndexLookup kept =
              PagedIndexReader::lookup_many(counting, batch, {"object", 0, c.kind, &cache}, limit);
          EXPECT_EQ(kept.entries, plain.entries) << c.name << " " << budget << " " << pass;
          EXPECT_EQ(kept.entry_count, plain.entry_count) << c.name;
          // Zero holds even for the very first lookup, which has to fetch pages: with a cache in
          // the target they are asked for through the exact call, not the batched one.
          EXPECT_EQ(counting.batched_reads.load(), 0u) << c.name << " " << pass;
          // (A shortened value is not kept, so a limited lookup reads its values again.)
          if (budget > 1000000 && !limit && std::string_view(pass) == "again") {
            // The total includes the header read, so header, pages and values must all have been
            // kept from the first pass. The small budget is left out because it may have evicted
            // them in between.
            EXPECT_EQ(counting.reads(), 0u) << c.name << " round " << round;
          }
        }
        if (round == 0) {
          // A few cold keys read a few 4 KiB pages exactly, where a plain lookup pulls whole
          // 64 KiB range cache pages around them.
          const uint64_t plain_bytes = plain_source->counters().store_bytes.load();
          // The store counters add up over the source's life, so they are compared in round 0,
          // before larger batches blur the difference. One 4 KiB page is a sixteenth of a 64 KiB
          // cache page, which leaves room for the factor of 4.
          const uint64_t kept_bytes = kept_source->counters().store_bytes.load();
          EXPECT_LT(kept_bytes * 4, plain_bytes) << c.name << " " << budget;
        }
      }
      EXPECT_LE(pages.usage(), pages.capacity()) << c.name;
    }
  }
}

// A small external index of three leaves, for damage tests.
std::string small_index(int count = 600) {
  std::map<std::string, std::string> entries;
  for (int i = 0; i < count; ++i) {
    // Starting at 1000 keeps the numbers at four digits, so byte order equals numeric order for up
    // to 9000 entries. Value lengths cycle through 16, 32 and 48 bytes: key1000 has 16, key1599
    // has 48.
    entries.emplace("key" + std::to_string(1000 + i), std::string(16 * (1 + i % 3), 'a' + i % 26));
  }
  return build_spooled(PagedIndexKind::Equality, entries);
}

using testing_paged::put_u32;
// Recomputes the header's CRC-32 over its 64 bytes except the four at offset 44 that hold it. A
// changed field then passes the checksum and meets the check meant for it.
void reseal_header(std::string& b) {
  put_u32(b, 44, core::crc32_update(core::crc32(b.substr(0, 44)), b.substr(48, 16)));
}
// The page's checksum sits at its offset 12 and covers the 12 bytes before it and the 4080 after
// it. Offsets assume an index that starts at the object's first byte.
void reseal_page(std::string& b, uint32_t page) {
  char* p = b.data() + 64 + uint64_t{page} * 4096;
  put_u32(b, 64 + uint64_t{page} * 4096 + 12,
          core::crc32_update(core::crc32({p, 12}), {p + 16, 4096 - 16}));
}

// Checks which fault is reported as well as that one is: cases without a reseal expect a checksum
// message, resealed ones the check that follows it.
TEST(PagedIndexReader, ByteFlipsGiveTheirExactMessages) {
  const std::string good = small_index();
  const auto h = PagedIndexHeader::parse(good, PagedIndexKind::Equality);
  // First, middle and last key of the index. key1000 leads the lookup through page 0, which the
  // two leaf cases damage.
  const std::vector<std::string> keys{"key1000", "key1300", "key1599"};
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    const char* message;
  };
  // The V1 case is not resealed and still expects the version message, so the version has to be
  // looked at before the header checksum.
  const Case cases[] = {
      {"header entry count", [](auto& b) { b[29] ^= 1; }, "paged-index header checksum mismatch"},
      {"header reserved", [](auto& b) { b[50] ^= 1; }, "paged-index header checksum mismatch"},
      {"V1 magic", [](auto& b) { b[7] = '1'; },
       "paged-index V1 has no complete integrity envelope; use the authoritative fallback"},
      {"kind", [](auto& b) { b[8] = 4, reseal_header(b); },
       "paged-index kind mismatch: expected Equality, got EdgePoint"},
      {"unknown kind", [](auto& b) { b[8] = 9, reseal_header(b); },
       "paged index has unknown kind 9"},
      {"root page", [&](auto& b) { b[64 + h.root_page * 4096 + 20] ^= 1; },
       "paged-index page checksum mismatch"},
      {"leaf page head", [](auto& b) { b[64 + 5] ^= 1; }, "paged-index page checksum mismatch"},
      {"leaf page body", [](auto& b) { b[64 + 2000] ^= 1; }, "paged-index page checksum mismatch"},
      {"page type", [&](auto& b) { b[64 + h.root_page * 4096] = 7, reseal_page(b, h.root_page); },
       "invalid paged-index page kind 7"},
      {"value region", [&](auto& b) { b[h.value_region_offset] ^= 1; },
       "paged-index external-value checksum mismatch"},
      {"empty internal page",
       [&](auto& b) { put_u32(b, 64 + h.root_page * 4096 + 4, 0), reseal_page(b, h.root_page); },
       "empty paged-index internal page"},
  };
  for (const auto& c : cases) {
    std::string bytes = good;
    c.damage(bytes);
    StringRangeSource source(bytes);
    EXPECT_THROW_MESSAGE(
        PagedIndexReader::lookup_many(source, keys, {"idx", 0, PagedIndexKind::Equality}),
        StorageError, std::string("invariant violation: ") + c.message)
        << c.name;
  }
}

TEST(PagedIndexReader, CyclicOrOutOfRangeChildLinksFailFast) {
  const std::string good = small_index();
  const auto h = PagedIndexHeader::parse(good, PagedIndexKind::Equality);
  // With a single internal page, the root's first link leads straight to a leaf, and key1000, the
  // smallest key, follows that link.
  ASSERT_EQ(h.page_count, h.leaf_count + 1);  // one root over the leaves
  const size_t root = 64 + uint64_t{h.root_page} * 4096;
  // The root's first entry: u16 key length, key, u32 child.
  uint16_t key_len;
  std::memcpy(&key_len, good.data() + root + 16, 2);
  const size_t first_child = root + 16 + 2 + key_len;
  const std::vector<std::string> keys{"key1000"};

  // The root names itself: each level reads it again.
  std::string cyclic = good;
  // The root's own number is below the page count, so the range check lets it pass and only the
  // bound on levels can stop the descent.
  put_u32(cyclic, first_child, h.root_page);
  reseal_page(cyclic, h.root_page);
  StringRangeSource cyclic_source(cyclic);
  CountingRangeSource counting(cyclic_source);
  // Three leaves allow 1 + bit_width(2) = 3 levels, which is below the four pages and so is the
  // bound.
  const uint32_t bound = std::min<uint32_t>(h.page_count, 1 + std::bit_width(h.leaf_count - 1u));
  EXPECT_THROW_MESSAGE(
      PagedIndexReader::lookup_many(counting, keys, {"sst/level0/a.pidx", 0, h.kind}), StorageError,
      fmt::format("invariant violation: paged-index descent of sst/level0/a.pidx does not reach "
                  "the leaves within {} levels",
                  bound));
  EXPECT_EQ(counting.batched_reads.load(), bound);

  // A header that claims 2^32 - 1 pages cannot stretch the descent past 33 levels.
  std::string huge = cyclic;
  // For 2^32 - 1 leaves the bound is 1 + bit_width(2^32 - 2) = 33. The value offset is computed in
  // 64 bits, as that many pages of 4096 bytes overflow 32.
  const auto header =
      PagedIndexHeader::encode(PagedIndexKind::Equality, h.root_page, 0xFFFFFFFF, 0xFFFFFFFF,
                               h.entry_count, 64 + uint64_t{0xFFFFFFFF} * 4096);
  std::memcpy(huge.data(), header.data(), 64);
  StringRangeSource huge_source(huge);
  CountingRangeSource huge_counting(huge_source);
  EXPECT_THROW(PagedIndexReader::lookup_many(huge_counting, keys, {"big", 0, h.kind}),
               StorageError);
  EXPECT_EQ(huge_counting.batched_reads.load(), 33u);

  std::string beyond = good;
  // Pages are numbered from 0, so the page count itself is the smallest number that must be
  // refused.
  put_u32(beyond, first_child, h.page_count);
  reseal_page(beyond, h.root_page);
  StringRangeSource beyond_source(beyond);
  EXPECT_THROW_MESSAGE(
      PagedIndexReader::lookup_many(beyond_source, keys, {"sst/level0/a.pidx", 0, h.kind}),
      StorageError,
      fmt::format("invariant violation: paged-index child page {} of sst/level0/a.pidx is not "
                  "below the page count {}",
                  h.page_count, h.page_count));
}

// Separators of 2034 bytes leave two entries per internal page: the deepest tree a writer
// makes over its leaves still fits the descent bound.
TEST(PagedIndexReader, TheDeepestTreeOfItsLeafCountIsWithinTheBound) {
  // From 3 on, each count is one more than a power of two, where a tree with two children per page
  // gains a level: 17 leaves need 9, 5, 3, 2 and 1 pages above them, six levels in all.
  for (const int leaves : {2, 3, 5, 9, 17}) {
    std::map<std::string, std::string> entries;
    for (int i = 0; i < leaves; ++i) {
      // Key and value make 4076 bytes, so two entries cannot share a 4096-byte page and each gets
      // its own leaf. Keys differ only in their last byte, which keeps the separators at full
      // length.
      entries.emplace(std::string(2033, 'k') + static_cast<char>('a' + i), std::string(2042, 'v'));
    }
    const std::string object = build_spooled(PagedIndexKind::Unique, entries);
    const auto h = PagedIndexHeader::parse(object, PagedIndexKind::Unique);
    ASSERT_EQ(h.leaf_count, static_cast<uint32_t>(leaves));
    EXPECT_EQ(tree_levels(object, 0, PagedIndexKind::Unique), 1 + std::bit_width(h.leaf_count - 1u))
        << leaves;
    StringRangeSource source(object);
    std::vector<std::string> keys;
    for (const auto& [key, value] : entries) keys.push_back(key);
    EXPECT_EQ(
        PagedIndexReader::lookup_many(source, keys, {"deep", 0, PagedIndexKind::Unique}).entries,
        entries)
        << leaves;
  }
}

// Covers the smallest trees, where the root is itself a leaf, and follows the statistics to the
// exact byte.
TEST(PagedIndexReader, SmallBatchesAndSingleLeaves) {
  std::map<std::string, std::string> entries{{"a", "1"}, {"b", ""}, {"c", "333"}};
  StringRangeSource source(build_spooled(PagedIndexKind::EdgePoint, entries));
  CountingRangeSource counting(source);
  const PagedIndexTarget target{"edges", 0, PagedIndexKind::EdgePoint};

  // No keys: the header only.
  PagedIndexLookup got = PagedIndexReader::lookup_many(counting, {}, target);
  EXPECT_TRUE(got.entries.empty());
  EXPECT_EQ(got.entry_count, 3u);
  EXPECT_EQ(counting.reads(), 1u);
  EXPECT_EQ(got.stats.bytes_read, 64u);

  // The same key three times, an empty value and absent keys around the present ones: one
  // page, and one value read holding only the non-empty value.
  const std::vector<std::string> keys{"c", "b", "c", "c", "", "bb", "d", "a"};
  got = PagedIndexReader::lookup_many(counting, keys, target);
  EXPECT_EQ(got.entries, (std::map<std::string, std::string>{{"a", "1"}, {"b", ""}, {"c", "333"}}));
  EXPECT_EQ(got.stats.pages_read, 1u);
  // The leaf's three entries are decoded once for the whole batch, not once for each of the eight
  // wanted keys.
  EXPECT_EQ(got.stats.leaf_entries_decoded, 3u);
  // Header, one page, and the 1 + 3 bytes of "1" and "333"; the empty value of "b" adds nothing.
  EXPECT_EQ(got.stats.bytes_read, 64u + 4096 + 4);
  EXPECT_EQ(got.stats.external_value_bytes, 4u);

  // A value limit shortens values and skips their checksums.
  got = PagedIndexReader::lookup_many(source, keys, target, 2);
  EXPECT_EQ(got.entries.at("c"), "33");
  EXPECT_TRUE(got.stats.value_truncated);
  // This figure counts full lengths, so it stays at 4 although the limit of 2 leaves only 1 + 2
  // bytes to read.
  EXPECT_EQ(got.stats.external_value_bytes, 4u);

  // A version-1 object is refused even for an empty batch.
  StringRangeSource v1(source.bytes());
  v1.bytes()[7] = '1';
  EXPECT_THROW_MESSAGE(
      PagedIndexReader::lookup_many(v1, {}, target), StorageError,
      "invariant violation: paged-index V1 has no complete integrity envelope; use the "
      "authoritative fallback");
}

// Batched reads come in a fixed order for this index: the root, the two leaves, then the two
// values. The hooks below pick their target by that order or by the number of buffers.
TEST(PagedIndexReader, ChecksTheRangeSourcesAnswersAndTheQueryLimits) {
  // Two keys whose leaves and values lie too far apart to be read as one range.
  StringRangeSource source(small_index(3000));
  const PagedIndexTarget target{"idx", 0, PagedIndexKind::Equality};
  const std::vector<std::string> keys{"key1000", "key3999"};
  {
    CountingRangeSource dropping(source);
    dropping.reshape = [](std::vector<Bytes>& buffers) {
      if (buffers.size() == 2) buffers.pop_back();
    };
    // The root level is one page; the leaf level is two.
    EXPECT_THROW_MESSAGE(PagedIndexReader::lookup_many(dropping, keys, target), StorageError,
                         "invariant violation: paged range source returned 1 pages for 2 ranges");
  }
  {
    CountingRangeSource extra(source);
    int calls = 0;
    extra.reshape = [&](std::vector<Bytes>& buffers) {
      // The third batched read is the one for values, so the surplus buffer is reported as a value
      // and not as a page.
      if (++calls == 3) buffers.push_back(buffers.front());
    };
    EXPECT_THROW_MESSAGE(PagedIndexReader::lookup_many(extra, keys, target), StorageError,
                         "invariant violation: paged range source returned 3 values for 2 ranges");
  }
  {
    CountingRangeSource cut(source);
    int calls = 0;
    cut.reshape = [&](std::vector<Bytes>& buffers) {
      // With a limit of 8, the 16-byte value of key1000 is asked for as 8 bytes. A shortened value
      // has no checksum to compare, so its length is what gives the cut away.
      if (++calls == 3) buffers[0] = arrow::SliceBuffer(buffers[0], 0, 5);
    };
    EXPECT_THROW_MESSAGE(
        PagedIndexReader::lookup_many(cut, keys, target, 8), StorageError,
        "invariant violation: paged range source returned 5 bytes for a value of 8 bytes");
  }
  {
    CountingRangeSource shortening(source);
    shortening.reshape = [](std::vector<Bytes>& buffers) {
      // The first batched answer is the root page, hence the page number in the message; the
      // header is a single read and does not pass through this hook.
      buffers[0] = arrow::Buffer::FromString("short");
    };
    const auto h = PagedIndexHeader::parse(source.bytes(), PagedIndexKind::Equality);
    EXPECT_THROW_MESSAGE(
        PagedIndexReader::lookup_many(shortening, keys, target), StorageError,
        fmt::format("invariant violation: short paged-index page {}", h.root_page));
  }
  QueryLimits cancelled;
  // The flag is set before the lookup begins, so the check at its start already finds it.
  cancelled.cancel = std::make_shared<std::atomic<bool>>(true);
  EXPECT_THROW(
      {
        try {
          PagedIndexReader::lookup_many(source, keys, target, std::nullopt, &cancelled);
        } catch (const StorageError& e) {
          EXPECT_EQ(e.kind(), StorageError::Kind::Cancelled);
          // Rethrowing lets EXPECT_THROW see the error after its kind was checked; a lookup that
          // returned normally would fail there.
          throw;
        }
      },
      StorageError);
  QueryLimits expired;
  // The steady clock never runs backwards, so this deadline has been reached by the time the
  // lookup first looks at it.
  expired.deadline = std::chrono::steady_clock::now();
  try {
    PagedIndexReader::lookup_many(source, keys, target, std::nullopt, &expired);
    // Without this line a lookup that returned normally would skip the catch block and the test
    // would pass unnoticed.
    ADD_FAILURE() << "a passed deadline was ignored";
  } catch (const StorageError& e) {
    EXPECT_EQ(e.kind(), StorageError::Kind::Timeout);
  }
}

}  // namespace
}  // namespace zelkra::storage
