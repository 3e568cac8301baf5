/*
 * Pins the paged-index bytes and the exact error texts of their readers. The header and page tests
 * take encoded or zeroed bytes, change fields at their fixed offsets and expect one particular
 * message, so they fix the order of the checks as well as their presence. The compact-page tests
 * pack random pages and use decode_leaf and decode_internal as the reference: the compact view
 * must give the same entries, search positions and failures. Each random test owns a seeded
 * generator that the helpers draw from by reference, so an added or moved draw changes the pages
 * that follow. The last test works the offset arithmetic up to the edge of 64 bits.
 */
#include "zelkra/storage/index/paged_index_format.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <set>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/storage/index/spooled_paged_index_writer.h"
#include "zelkra/storage/testing/paged_index_test_sources.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::storage {
namespace {

using core::StorageError;

// Builds a consistent version-2 header: the last page is the root and the pages before it are
// leaves. With 3 pages that is root 2, leaf count 2 and value region offset 64 + 3 x 4096 = 12352.
// Pass at least 2 pages, since 1 would give a leaf count of 0, which parse rejects.
std::string header_bytes(PagedIndexKind kind = PagedIndexKind::NodeRecord, uint32_t pages = 3) {
  const auto h =
      PagedIndexHeader::encode(kind, pages - 1, pages, pages - 1, 500, 64 + uint64_t{pages} * 4096);
  return std::string(h.data(), h.size());
}

using testing_paged::put_u32;
// Copies the integer in host byte order, which matches the format only on a little-endian host.
void put_u64(std::string& b, size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); }
// Recomputes the header CRC after a deliberate change, skipping bytes 44..48 because they hold the
// CRC itself. Without this the parser would stop at the checksum and the later kind, page size and
// bounds checks would not be reached.
void reseal(std::string& b) {
  put_u32(b, 44, core::crc32_update(core::crc32(b.substr(0, 44)), b.substr(48, 16)));
}

TEST(PagedIndexHeader, RoundTripsAndNamesTheFirstFailingCheck) {
  const PagedIndexHeader h = PagedIndexHeader::parse(header_bytes(), PagedIndexKind::NodeRecord);
  EXPECT_EQ(h.root_page, 2u);
  EXPECT_EQ(h.page_count, 3u);
  EXPECT_EQ(h.leaf_count, 2u);
  EXPECT_EQ(h.entry_count, 500u);
  EXPECT_EQ(h.value_region_offset, 64u + 3 * 4096);
  EXPECT_TRUE(h.version2);

  // `damage` edits a fresh valid header in place, and `message` is the expected text without the
  // "invariant violation: " prefix that the loop adds.
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    std::string message;
  };
  // The rows follow the order of the checks. Length and magic come before the CRC, so those rows
  // need no reseal; the CRC rows leave the old checksum standing on purpose; the rest reseal to
  // get past it. The bounds rows sit just outside what 3 pages allow: leaf count 0 or 4, root 3
  // where 2 is the last page, and a value region at 16448 instead of 12352.
  const Case cases[] = {
      {"short", [](auto& b) { b.resize(63); }, "invalid paged-index header"},
      {"magic", [](auto& b) { b[0] = 'X'; }, "invalid paged-index header"},
      {"magic version 3", [](auto& b) { b[7] = '3'; }, "invalid paged-index header"},
      {"crc field", [](auto& b) { b[44] ^= 1; }, "paged-index header checksum mismatch"},
      {"reserved 9..12", [](auto& b) { b[10] ^= 1; }, "paged-index header checksum mismatch"},
      {"reserved 48..64", [](auto& b) { b[63] ^= 0x80; }, "paged-index header checksum mismatch"},
      {"entry count", [](auto& b) { b[30] ^= 1; }, "paged-index header checksum mismatch"},
      {"kind 0", [](auto& b) { b[8] = 0, reseal(b); }, "paged index has unknown kind 0"},
      {"kind 7", [](auto& b) { b[8] = 7, reseal(b); }, "paged index has unknown kind 7"},
      {"kind mismatch", [](auto& b) { b[8] = 2, reseal(b); },
       "paged-index kind mismatch: expected NodeRecord, got Equality"},
      {"page size", [](auto& b) { put_u32(b, 12, 8192), reseal(b); },
       "unsupported paged-index page size 8192"},
      {"leaf count 0", [](auto& b) { put_u32(b, 24, 0), reseal(b); },
       "invalid paged-index header bounds"},
      {"leaf count above pages", [](auto& b) { put_u32(b, 24, 4), reseal(b); },
       "invalid paged-index header bounds"},
      {"root = page count", [](auto& b) { put_u32(b, 16, 3), reseal(b); },
       "invalid paged-index header bounds"},
      {"value region one page off", [](auto& b) { put_u64(b, 36, 64 + 4 * 4096), reseal(b); },
       "invalid paged-index header bounds"},
  };
  for (const auto& c : cases) {
    std::string bytes = header_bytes();
    c.damage(bytes);
    EXPECT_THROW_MESSAGE(PagedIndexHeader::parse(bytes, PagedIndexKind::NodeRecord), StorageError,
                         "invariant violation: " + c.message)
        << c.name;
  }
}

TEST(PagedIndexHeader, VersionOneIgnoresItsCrcFieldButNoReaderTrustsIt) {
  std::string bytes = header_bytes(PagedIndexKind::Unique);
  // Byte 7 is the last digit of the magic, so this alone turns "ZELKPG02" into "ZELKPG01". Parsing
  // still succeeds with an arbitrary CRC field; the refusal comes from require_integrity_envelope,
  // which a reader has to call after parse.
  bytes[7] = '1';
  put_u32(bytes, 44, 0xDEADBEEF);
  const auto h = PagedIndexHeader::parse(bytes, PagedIndexKind::Unique);
  EXPECT_FALSE(h.version2);
  EXPECT_THROW_MESSAGE(
      paged_index::require_integrity_envelope(h.version2), StorageError,
      "invariant violation: paged-index V1 has no complete integrity envelope; use the "
      "authoritative fallback");
  // The same bytes as version 2 fail on the CRC.
  bytes[7] = '2';
  EXPECT_THROW_MESSAGE(PagedIndexHeader::parse(bytes, PagedIndexKind::Unique), StorageError,
                       "invariant violation: paged-index header checksum mismatch");
}

TEST(PagedIndexPage, ChecksumCoversThePageHeadOnlyInVersionTwo) {
  // One inline entry by hand: 2 bytes of key length, 3 of key, 2 of value length and 1 of value, 8
  // bytes in all.
  std::string body;
  paged_index::append_u16(body, 3);
  body += "abc";
  paged_index::append_u16(body, 1);
  body += "v";
  std::string page = PagedIndexPage::encode(kPagedIndexLeafPage, 1, 7, body);
  // verify_checksum returns nothing and throws on a mismatch, so reaching the next line is the
  // assertion.
  PagedIndexPage::verify_checksum(page, true);
  // Version 1 covers bytes 16.. only: change the head, recompute that CRC.
  std::string v1 = page;
  put_u32(v1, 12, core::crc32(v1.substr(16)));
  // Byte 9 lies in the link field (8..12), ahead of the range the version-1 CRC covers, so the
  // page still verifies. The same change to the version-2 page below must fail.
  v1[9] ^= 0x55;
  PagedIndexPage::verify_checksum(v1, false);
  page[9] ^= 0x55;
  EXPECT_THROW_MESSAGE(PagedIndexPage::verify_checksum(page, true), StorageError,
                       "invariant violation: paged-index page checksum mismatch");
  EXPECT_THROW_MESSAGE(PagedIndexPage::verify_checksum(page.substr(0, 4095), true), StorageError,
                       "invariant violation: short paged-index page");
  // One byte over the 4080-byte body: the limit is 4096 less the 16-byte page header.
  EXPECT_THROW_MESSAGE(PagedIndexPage::encode(0, 0, 0, std::string(4081, 'x')), StorageError,
                       "invariant violation: paged-index page overflow");
}

TEST(PagedIndexPage, DecodersStopAtThePageEndWithTheWidthThatRanOut) {
  EXPECT_TRUE(PagedIndexPage::decode_leaf(PagedIndexPage::encode(0, 0, kPagedIndexNoLink, {}),
                                          PagedIndexKind::Unique, true)
                  .empty());
  // An external entry whose key ends 14 bytes before the page end: room for the u64 offset
  // and the u32 length, not for the CRC. Version 1 has no CRC field, so it decodes there.
  std::string page(4096, '\0');
  // 4064 bytes, 0x0FE0. The key starts at 16 + 2 = 18 and ends at 4082; offset and length take 12
  // of the 14 bytes left, so a version-2 CRC finds only 2. The page's own CRC field stays zero, as
  // decoding does not verify it: that is a separate verify_checksum call.
  const size_t key_len = 4096 - 16 - 2 - 14;
  put_u32(page, 4, 1);
  page[16] = static_cast<char>(key_len & 0xFF);
  page[17] = static_cast<char>(key_len >> 8);
  const auto v1 = PagedIndexPage::decode_leaf(page, PagedIndexKind::Equality, false);
  ASSERT_EQ(v1.size(), 1u);
  EXPECT_EQ(v1[0].key.size(), key_len);
  EXPECT_FALSE(v1[0].value_crc);
  EXPECT_THROW_MESSAGE(PagedIndexPage::decode_leaf(page, PagedIndexKind::Equality, true),
                       StorageError, "invariant violation: truncated paged-index u32");

  struct Case {
    const char* name;
    uint32_t count;
    std::string tail;  // written at the start of the body; the rest is zero
    PagedIndexKind kind;
    const char* message;
  };
  std::string huge_key(2, '\0');
  huge_key[0] = huge_key[1] = static_cast<char>(0xFF);  // key length 65535
  // A zeroed body reads as inline entries with empty key and empty value, 4 bytes each. The huge
  // count therefore gets through 4080 / 4 = 1020 entries and fails on the next key length, hence
  // the u16 message. The second row reads its length in full and fails on the key bytes instead.
  const Case cases[] = {
      {"count beyond the page", 0xFFFFFFFF, "", PagedIndexKind::Unique,
       "truncated paged-index u16"},
      {"key past the end", 1, huge_key, PagedIndexKind::Unique, "truncated paged-index page"},
  };
  for (const auto& c : cases) {
    std::string p(4096, '\0');
    put_u32(p, 4, c.count);
    std::memcpy(p.data() + 16, c.tail.data(), c.tail.size());
    EXPECT_THROW_MESSAGE(PagedIndexPage::decode_leaf(p, c.kind, true), StorageError,
                         std::string("invariant violation: ") + c.message)
        << c.name;
  }
  // The entry count sits at 4..8 and only 3 bytes remain there. decode_leaf has no page-length
  // check of its own, so the message names the width that ran out.
  EXPECT_THROW_MESSAGE(PagedIndexPage::decode_leaf("1234567", PagedIndexKind::Unique, true),
                       StorageError, "invariant violation: truncated paged-index u32");
  // The two lengths fail at different checks. A key starts at 18, so 4088 bytes would end at 4106,
  // past the page; 4076 bytes end at 4094, which fits, and the child id is what runs out.
  std::string internal(4096, '\0');
  put_u32(internal, 4, 1);
  internal[16] = static_cast<char>(0xF8);  // key of 4088 bytes: ends 2 bytes before the child id
  internal[17] = 0x0F;
  EXPECT_THROW_MESSAGE(PagedIndexPage::decode_internal(internal), StorageError,
                       "invariant violation: truncated paged-index page");
  internal[16] = static_cast<char>(0xEC);  // 4076 bytes: 2 left for the 4-byte child id
  EXPECT_THROW_MESSAGE(PagedIndexPage::decode_internal(internal), StorageError,
                       "invariant violation: truncated paged-index u32");
}

// A leaf of `kind` packed with random entries over ascending `keys` until the page is full.
std::string random_leaf(std::mt19937_64& rng, PagedIndexKind kind, bool version2,
                        const std::vector<std::string>& keys) {
  // Offsets, lengths and CRCs of external entries are plain random numbers with no value region
  // behind them. That is enough for decoding, which reports these fields without following them.
  const bool external = paged_index_kind_has_external_values(kind);
  std::string body;
  uint32_t count = 0;
  for (const std::string& key : keys) {
    std::string entry;
    paged_index::append_u16(entry, static_cast<uint16_t>(key.size()));
    entry += key;
    if (external) {
      paged_index::append_u64(entry, rng());
      paged_index::append_u32(entry, static_cast<uint32_t>(rng()));
      if (version2) paged_index::append_u32(entry, static_cast<uint32_t>(rng()));
    } else {
      const size_t length = rng() % 24;
      paged_index::append_u16(entry, static_cast<uint16_t>(length));
      for (size_t i = 0; i < length; ++i) entry.push_back(static_cast<char>(rng()));
    }
    // Stops at the first entry that does not fit rather than trying shorter ones, so the page
    // holds a prefix of `keys` in their order and `count` matches the body exactly.
    if (body.size() + entry.size() > kPagedIndexPageBodySize) break;
    body += entry;
    ++count;
  }
  return PagedIndexPage::encode(kPagedIndexLeafPage, count, kPagedIndexNoLink, body);
}

// Packs the keys in the order given without sorting them, so a caller can make an unordered page.
// The 6 in the size check is the u16 key length plus the u32 child id.
std::string random_internal(std::mt19937_64& rng, const std::vector<std::string>& keys) {
  std::string body;
  uint32_t count = 0;
  for (const std::string& key : keys) {
    if (body.size() + 6 + key.size() > kPagedIndexPageBodySize) break;
    paged_index::append_u16(body, static_cast<uint16_t>(key.size()));
    body += key;
    paged_index::append_u32(body, static_cast<uint32_t>(rng()));
    ++count;
  }
  return PagedIndexPage::encode(kPagedIndexInternalPage, count, kPagedIndexNoLink, body);
}

// Distinct ascending keys over a small alphabet (with the lowest and highest byte), so that
// keys share prefixes and one may be a prefix of another.
std::vector<std::string> random_keys(std::mt19937_64& rng, size_t count, size_t max_length) {
  static constexpr char kAlphabet[] = {'\0', 'a', 'b', 'c', '\x7f', '\x80', '\xff'};
  std::set<std::string> keys;
  // Duplicates are dropped by the set, so `count` must not exceed the number of distinct keys or
  // the loop never ends. Seven letters and a maximum length of 3 give 1 + 7 + 49 + 343 = 400 keys,
  // the empty one included, which is exactly the most the tests ask for at that length.
  while (keys.size() < count) {
    std::string key(rng() % (max_length + 1), '\0');
    for (char& c : key) c = kAlphabet[rng() % sizeof(kAlphabet)];
    keys.insert(key);  // std::string orders as unsigned bytes, as the index does
  }
  return {keys.begin(), keys.end()};
}

// A leaf's entries as text, or the error its decoding threw.
std::string leaf_outcome(const std::function<std::vector<PagedIndexLeafEntry>()>& decode) {
  // Turning success and failure into one string lets a single comparison cover both. A missing CRC
  // prints as -1, which no 32-bit CRC widened to int64 can equal, so absent and zero stay
  // distinct.
  try {
    std::string out;
    for (const PagedIndexLeafEntry& e : decode()) {
      out += fmt::format("[{}|{}|{}|{}|{}|{}]", e.key, e.inline_value, e.value_offset,
                         e.value_length, e.value_crc ? int64_t{*e.value_crc} : -1, e.external);
    }
    return out;
  } catch (const StorageError& error) {
    return std::string("error: ") + error.what();
  }
}

std::vector<PagedIndexLeafEntry> compact_entries(const PagedIndexCompactPage& page) {
  std::vector<PagedIndexLeafEntry> out;
  for (size_t i = 0; i < page.size(); ++i) out.push_back(page.leaf_entry(i));
  return out;
}

TEST(PagedIndexCompactPage, FindsWhatDecodingAndBisectingFindOnRandomPages) {
  struct Case {
    PagedIndexKind kind;
    bool version2;
    size_t max_key_length;
  };
  const Case cases[] = {
      {PagedIndexKind::Unique, true, 12},         {PagedIndexKind::NodeLocator, true, 40},
      {PagedIndexKind::LabelMembership, true, 3}, {PagedIndexKind::Equality, true, 12},
      {PagedIndexKind::NodeRecord, true, 40},     {PagedIndexKind::EdgePoint, false, 12},
      {PagedIndexKind::Unique, false, 6},
  };
  std::mt19937_64 rng(70);
  const auto less = [](const PagedIndexLeafEntry& e, std::string_view k) {
    return paged_key_less(e.key, k);
  };
  for (const Case& c : cases) {
    for (int round = 0; round < 60; ++round) {
      const std::string name =
          fmt::format("{} v{} round {}", paged_index_kind_name(c.kind), c.version2 ? 2 : 1, round);
      // Every tenth round asks for 0 to 2 keys, so empty and nearly empty leaves turn up; the
      // others ask for 1 to 400, and random_leaf cuts off what does not fit.
      const size_t wanted = round % 10 == 0 ? rng() % 3 : 1 + rng() % 400;
      const std::string page =
          random_leaf(rng, c.kind, c.version2, random_keys(rng, wanted, c.max_key_length));
      const auto decoded = PagedIndexPage::decode_leaf(page, c.kind, c.version2);
      const auto compact = PagedIndexCompactPage::leaf(page, c.kind, c.version2);
      ASSERT_EQ(leaf_outcome([&] { return compact_entries(compact); }),
                leaf_outcome([&] { return decoded; }))
          << name;
      EXPECT_EQ(compact.held_bytes() >= compact.size() * 2, true) << name;

      // Probes: every key, keys around each (a byte more, a byte less), both ends and beyond.
      std::vector<std::string> probes = {"", std::string(50, '\xff')};
      // A key plus a zero byte is its immediate successor, so its lower bound is the entry right
      // after the key; a key less its last byte is a prefix and sorts before it. The 50 bytes of
      // 0xFF are longer than any generated key (at most 40), so that probe lands at size().
      for (const auto& e : decoded) {
        probes.emplace_back(e.key);
        probes.push_back(std::string(e.key) + '\0');
        if (!e.key.empty()) probes.emplace_back(e.key.substr(0, e.key.size() - 1));
      }
      for (const auto& probe : random_keys(rng, 20, c.max_key_length)) probes.push_back(probe);
      for (const std::string& probe : probes) {
        const size_t expected = static_cast<size_t>(
            std::lower_bound(decoded.begin(), decoded.end(), probe, less) - decoded.begin());
        ASSERT_EQ(compact.lower_bound(probe), expected) << name << " probe " << probe;
        // Within a window, as a descent searches from where the key before it ended.
        const size_t from = decoded.empty() ? 0 : rng() % (decoded.size() + 1);
        // Both ends may equal the size, and the window may be empty. With 10 entries and from = 4,
        // `to` falls in 4..10. A probe below the window must give `from`, and one above it must
        // give `to`, not its position in the whole page.
        const size_t to = from + rng() % (decoded.size() - from + 1);
        const size_t windowed = static_cast<size_t>(
            std::lower_bound(decoded.begin() + from, decoded.begin() + to, probe, less) -
            decoded.begin());
        ASSERT_EQ(compact.lower_bound(probe, from, to), windowed) << name << " probe " << probe;
      }
    }
  }

  // Internal pages: the same keys, the same children, the same order check.
  for (int round = 0; round < 40; ++round) {
    std::vector<std::string> keys = random_keys(rng, 1 + rng() % 300, 30);
    // Every fourth page is shuffled so that keys_ascend also meets unordered keys. A shuffle can
    // leave the order intact, certainly with one key, so the expected answer is computed from the
    // decoded page and not assumed.
    if (round % 4 == 3) std::shuffle(keys.begin(), keys.end(), rng);
    const std::string page = random_internal(rng, keys);
    const auto decoded = PagedIndexPage::decode_internal(page);
    const auto compact = PagedIndexCompactPage::internal(page);
    ASSERT_EQ(compact.size(), decoded.size()) << round;
    for (size_t i = 0; i < decoded.size(); ++i) {
      ASSERT_EQ(compact.key(i), decoded[i].key) << round;
      ASSERT_EQ(compact.child(i), decoded[i].child) << round;
    }
    EXPECT_EQ(compact.keys_ascend(), std::is_sorted(decoded.begin(), decoded.end(),
                                                    [](const auto& a, const auto& b) {
                                                      return paged_key_less(a.key, b.key);
                                                    }))
        << round;
  }
}

TEST(PagedIndexCompactPage, DamagedPagesFailAsDecodingFails) {
  struct Case {
    PagedIndexKind kind;
    bool version2;
  };
  const Case cases[] = {{PagedIndexKind::Unique, true},
                        {PagedIndexKind::Equality, true},
                        {PagedIndexKind::NodeRecord, false}};
  std::mt19937_64 rng(7070);
  for (const Case& c : cases) {
    for (int round = 0; round < 300; ++round) {
      std::string page =
          random_leaf(rng, c.kind, c.version2, random_keys(rng, 1 + rng() % 200, 20));
      const uint32_t count = paged_index::read_u32_at(page, 4);
      // Not every change makes a page undecodable: a slightly raised count may fit in the filler,
      // and a changed byte may only alter a key or value. Either way both decoders must agree, on
      // the entries or on the error. The default branch takes two rounds in four and spares the
      // 16-byte page header, so the count stays true there.
      switch (round % 4) {
        case 0:  // a count beyond the entries: zero filler parses until the page runs out
          put_u32(page, 4, count + 1 + static_cast<uint32_t>(rng() % 2000));
          break;
        case 1:  // a count no page can hold
          put_u32(page, 4, 0xFFFFFFFF - static_cast<uint32_t>(rng() % 4));
          break;
        default:  // random bytes of the body
          for (int flips = 1 + static_cast<int>(rng() % 4); flips > 0; --flips) {
            page[16 + rng() % (page.size() - 16)] = static_cast<char>(rng());
          }
          break;
      }
      const std::string name = fmt::format("{} round {}", paged_index_kind_name(c.kind), round);
      // The compact page is a temporary that ends with the lambda, but its entries view into
      // `page`, which outlives the comparison.
      std::string compact_outcome = leaf_outcome(
          [&] { return compact_entries(PagedIndexCompactPage::leaf(page, c.kind, c.version2)); });
      ASSERT_EQ(compact_outcome,
                leaf_outcome([&] { return PagedIndexPage::decode_leaf(page, c.kind, c.version2); }))
          << name;
    }
  }
  std::string internal(4096, '\0');
  put_u32(internal, 4, 1);
  internal[16] = static_cast<char>(0xEC);  // 4076 bytes: 2 left for the 4-byte child id
  internal[17] = 0x0F;
  EXPECT_THROW_MESSAGE(PagedIndexCompactPage::internal(internal), StorageError,
                       "invariant violation: truncated paged-index u32");
  // The compact view checks the page length first, where decode_leaf would read on until a field
  // ran out. Read as a leaf, these bytes hold a key ending at 4094, so the cut page would
  // otherwise fail on its value length, with another message.
  EXPECT_THROW_MESSAGE(
      PagedIndexCompactPage::leaf(internal.substr(0, 4095), PagedIndexKind::Unique, true),
      StorageError, "invariant violation: short paged-index page");
}

TEST(PagedIndexRanges, OffsetsAndTheirOverflows) {
  EXPECT_EQ(PagedIndexHeader::page_range(100, 0), (ByteRange{164, 4260}));
  EXPECT_EQ(PagedIndexHeader::page_range(0, 2), (ByteRange{64 + 8192, 64 + 12288}));
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* message;
  };
  // Several rows overflow by exactly one. UINT64_MAX - 63 + 64 is one too many for the header. For
  // the page end, the start UINT64_MAX - 4095 still fits and adding 4096 does not. For the value
  // end, the start is UINT64_MAX - 4 and the 5 bytes pass the limit. The u32 row has 3 of its 4
  // bytes.
  const Case cases[] = {
      {"header", [] { paged_index::header_range(UINT64_MAX - 63); },
       "paged-index header offset overflow"},
      {"page start", [] { PagedIndexHeader::page_range(UINT64_MAX - 100, 1); },
       "paged-index page offset overflow"},
      {"page end", [] { PagedIndexHeader::page_range(UINT64_MAX - 64 - 4095, 0); },
       "paged-index page end overflow"},
      {"values",
       [] {
         // Positional initialisation: entry count 0, then value region offset 4160, that of a
         // one-page index. Reordering the first members of PagedIndexHeader would change what this
         // row tests.
         paged_index::value_region_start(UINT64_MAX, PagedIndexHeader{0, 4160});
       },
       "paged-index values offset overflow"},
      {"value start", [] { paged_index::external_value_range(UINT64_MAX, 1, 0); },
       "paged-index external value offset overflow"},
      {"value end", [] { paged_index::external_value_range(UINT64_MAX - 5, 1, 5); },
       "paged-index external value end overflow"},
      {"u32 at", [] { paged_index::read_u32_at("abcde", 2); }, "truncated paged-index u32"},
  };
  for (const auto& c : cases) {
    EXPECT_THROW_MESSAGE(c.call(), StorageError, std::string("invariant violation: ") + c.message)
        << c.name;
  }
  EXPECT_EQ(paged_index::sst_object_key(3, "x.pidx"), "sst/level3/x.pidx");
}

}  // namespace
}  // namespace zelkra::storage
