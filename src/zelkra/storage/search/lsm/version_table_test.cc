/*
 * Writes version tables, serves them from range sources and checks that what is read back equals
 * the records written. The refusal tests mostly change one thing at a time and compare the exact
 * error text, which shows which check fired. Because a check stops at the first broken rule, a
 * case aimed at a later rule first repairs what the earlier ones look at, for instance by
 * recomputing a CRC or adjusting a length. Counting sources show how many reads an open, a lookup
 * or a scrub makes, and lookups that use only kept pages are compared with the lookup that reads.
 */
#include <arrow/buffer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>

#include "zelkra/core/codec/little_endian.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/storage/cache/decoded_page_cache.h"
#include "zelkra/storage/index/spool_temp_file.h"
#include "zelkra/storage/search/lsm/version_table_testing.h"
#include "zelkra/storage/testing/paged_index_test_sources.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::storage::search {
namespace {

using core::NodeId;
using core::StorageError;
using testing_paged::CountingRangeSource;
using testing_versions::error_text;
using testing_versions::node;
using testing_versions::ObjectRangeSource;
using testing_versions::random_records;
using testing_versions::store_table;

// The prefix error_text shows for invariant errors. Precondition errors start differently, so
// comparing it checks the kind of error as well as its message.
const std::string kInv = "invariant violation: ";

TEST(SearchVersionTable, RoundTripsThroughARangeSource) {
  std::mt19937_64 rng(41);
  // The counts sit on the page edges: one record, a full page, one record over, two full pages,
  // and a longer table whose last page is part-filled.
  for (const size_t count : {1, 512, 513, 1024, 10'000}) {
    const auto records = random_records(count, rng);
    auto stored = store_table(records);
    // Rounds up: 512 records give 1 page, 513 give 2 and 10,000 give 20.
    const uint64_t pages = (count + 511) / 512;
    EXPECT_EQ(stored.ref.page_count, pages) << count;
    // For 513 records this is 160 + 24624 + 160 = 24944.
    EXPECT_EQ(stored.ref.table_length, 160 + 48 * count + 80 * pages) << count;
    // The extra 8 bytes are the segment magic in front of the table, which is also why the header
    // is cut out at 8 below.
    EXPECT_EQ(stored.bytes().size(), 8 + stored.ref.table_length) << count;
    // The content checksum covers the records region alone, neither the header nor the directory.
    EXPECT_EQ(stored.ref.content_checksum,
              core::nonzero_xxh3_64(std::string_view(stored.bytes()).substr(8 + 160, 48 * count)));
    const auto header = search_delta::parse_version_table_header(stored.bytes().substr(8, 160));
    EXPECT_EQ(search_delta::reference_from_header(header, 8), stored.ref);

    const auto table = search_delta::open_version_table(stored.source, stored.ref);
    search_delta::scrub_version_table(table);
    std::vector<NodeId> ids;
    for (const auto& r : records) {
      ids.push_back(r.node_id);
      // The neighbour just above a written id. Except after a page's last record, it falls inside
      // that page's key range, so the miss has to be settled by searching the page and not by the
      // directory.
      NodeId absent = r.node_id;
      absent.bytes[15] |= 1;  // odd: never written
      ids.push_back(absent);
    }
    // Two more misses, expected at the low and high ends of the table.
    ids.push_back(node(0, 0));
    ids.push_back(node(~0ull, ~0ull));
    const auto found = search_delta::read_version_pages(table, ids);
    ASSERT_EQ(found.size(), ids.size());
    // Written ids sit at the even positions of `ids` and their absent neighbours at the odd ones.
    for (size_t i = 0; i < records.size(); ++i) {
      ASSERT_TRUE(found[2 * i]) << count << " record " << i;
      EXPECT_EQ(*found[2 * i], records[i]);
      EXPECT_FALSE(found[2 * i + 1]) << count << " absent " << i;
    }
    EXPECT_FALSE(found[found.size() - 2]);
    EXPECT_FALSE(found.back());

    // Requests in random order, some repeated, answer like a map of the written records.
    std::map<NodeId, SearchVersionRecord> oracle;
    for (const auto& r : records) oracle.emplace(r.node_id, r);
    std::vector<NodeId> shuffled = ids;
    // Drawing ids again makes several requests share one record, and each repeat has to get its
    // own answer.
    for (size_t i = 0; i < 200; ++i) shuffled.push_back(ids[rng() % ids.size()]);
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    const auto answers = search_delta::read_version_pages(table, shuffled);
    for (size_t i = 0; i < shuffled.size(); ++i) {
      const auto it = oracle.find(shuffled[i]);
      // Asserted first, because `it` may be end() and is dereferenced below when there is an
      // answer.
      ASSERT_EQ(answers[i].has_value(), it != oracle.end()) << count << " request " << i;
      if (answers[i]) {
        EXPECT_EQ(*answers[i], it->second);
      }
    }
  }
}

TEST(SearchVersionTable, LookupsAndScrubsBatchTheirPageReads) {
  std::vector<SearchVersionRecord> records;
  // 33,287 records make 65 full pages and a last one of 7. That is more than one lookup batch of
  // 64 and more than two scrub batches of 32.
  for (uint64_t i = 0; i < 65 * 512 + 7; ++i) {
    // Even numbers from 2 up leave room for absent ids: 0 before the table and the odd ones
    // between records.
    records.push_back(SearchVersionRecord::live(node(0, 2 * i + 2), 5, i, 9));
  }
  auto stored = store_table(records);
  CountingRangeSource counting(*stored.source);
  // A shared_ptr with no owner: it points at `counting` on the stack and does not delete it, so
  // `counting` has to outlive the table.
  auto shared = std::shared_ptr<RangeSource>(std::shared_ptr<RangeSource>{}, &counting);
  const auto table = search_delta::open_version_table(shared, stored.ref);
  EXPECT_EQ(counting.single_reads, 2u);  // header, directory
  EXPECT_EQ(table.page_count(), 66u);

  struct Case {
    const char* name;
    std::vector<NodeId> ids;
    uint64_t batched_reads;
    bool present;
  };
  std::vector<NodeId> one_per_page, one_page, misses;
  // 65 ids on 65 pages pass the batch size by one, hence two batched reads. The 65 ids on a single
  // page below need one read, because a page is read once however many ids want it.
  for (uint64_t p = 0; p < 65; ++p) one_per_page.push_back(records[p * 512 + 3].node_id);
  for (uint64_t i = 0; i < 65; ++i) one_page.push_back(records[512 + i].node_id);
  // Page 0 ends with 2 × 511 + 2 = 1024 and page 1 starts with 1026, so 1025 lies in no page's
  // range. Like the other two ids it is answered from the directory, without a read.
  misses = {node(0, 0), node(0, 2 * 512 + 1), node(1, 0)};  // before, between pages, after
  const Case cases[] = {
      {"65 pages", one_per_page, 2, true},
      {"one page", one_page, 1, true},
      {"misses", misses, 0, false},
  };
  for (const auto& c : cases) {
    counting.batched_reads = 0;
    const auto found = search_delta::read_version_pages(table, c.ids);
    EXPECT_EQ(counting.batched_reads, c.batched_reads) << c.name;
    for (size_t i = 0; i < c.ids.size(); ++i) {
      EXPECT_EQ(found[i].has_value(), c.present) << c.name;
    }
  }
  counting.batched_reads = 0;
  counting.single_reads = 0;
  search_delta::scrub_version_table(table);
  EXPECT_EQ(counting.batched_reads, 3u);  // 32, 32, 2 pages
  EXPECT_EQ(counting.single_reads, 0u);

  // Drops the last buffer of each batched answer, so fewer come back than were asked for. Lookup
  // and scrub share the batch reader but pass it different texts, and both are checked.
  counting.reshape = [](std::vector<Bytes>& pages) { pages.pop_back(); };
  EXPECT_EQ(error_text([&] { search_delta::read_version_pages(table, one_per_page); }),
            kInv + "search version range source returned the wrong page count");
  EXPECT_EQ(error_text([&] { search_delta::scrub_version_table(table); }),
            kInv + "search version range source returned the wrong scrub page count");
  counting.reshape = nullptr;
  // Pages run from 0 to 65, so 66 is the first number outside.
  EXPECT_EQ(error_text([&] { search_delta::read_version_page(table, 66); }),
            "precondition failed: search version page 66 is outside page count 66");
}

// Lookups answered from kept pages alone answer as the reading lookup does, read nothing, and
// give up (reading nothing either) when a page they need is not kept.
TEST(SearchVersionTable, KeptPageLookupsAnswerAsReadsOrGiveUp) {
  std::mt19937_64 rng(43);
  // Six pages, the last with 100 records.
  const auto records = random_records(5 * 512 + 100, rng);
  auto stored = store_table(records);
  CountingRangeSource counting(*stored.source);
  auto shared = std::shared_ptr<RangeSource>(std::shared_ptr<RangeSource>{}, &counting);
  auto table = search_delta::open_version_table(shared, stored.ref);
  EXPECT_FALSE(search_delta::read_kept_version_pages(table, {&records[0].node_id, 1}))
      << "a table without a page cache keeps nothing";
  // Set by hand because open_version_table leaves the cache null. The object id is part of each
  // page's key, so it is set together with the cache before any lookup.
  table.page_cache = std::make_shared<DecodedPageCache>(64ull << 20);
  table.page_object = DecodedPageCache::next_object_id();

  // Requests on pages 0 and 2 (present, absent, repeated), then one more on page 4.
  std::vector<NodeId> ids;
  for (const size_t page : {0, 2}) {
    // Forty ids from each of two pages make 80, above kFewKeptIds, so read_kept_version_pages
    // takes its sorting path and not the one for a few ids.
    for (size_t i = 0; i < 40; ++i) {
      NodeId id = records[page * 512 + rng() % 512].node_id;
      if (i % 3 == 0) id.bytes[15] |= 1;  // odd: never written
      ids.push_back(id);
    }
  }
  std::shuffle(ids.begin(), ids.end(), rng);
  std::vector<NodeId> wider = ids;
  // One id on a page that no lookup here has read. It has to turn the whole answer into none,
  // though the other ids could be answered.
  wider.push_back(records[4 * 512 + 1].node_id);
  const uint64_t cold = counting.reads();
  // The cache is still empty, so the lookup gives up, and the unchanged count shows that it did
  // not fall back to reading.
  EXPECT_FALSE(search_delta::read_kept_version_pages(table, ids));
  EXPECT_EQ(counting.reads(), cold);
  // Also fills the cache with pages 0 and 2, which the lookups below depend on.
  const auto read = search_delta::read_version_pages(table, ids);
  const uint64_t warm = counting.reads();
  const auto kept = search_delta::read_kept_version_pages(table, ids);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, read);
  EXPECT_EQ(counting.reads(), warm);
  EXPECT_FALSE(search_delta::read_kept_version_pages(table, wider));
  EXPECT_EQ(counting.reads(), warm);
  // No ids need no pages, so the answer is an empty list and not none.
  EXPECT_EQ(search_delta::read_kept_version_pages(table, {}),
            std::optional<std::vector<std::optional<SearchVersionRecord>>>(
                std::vector<std::optional<SearchVersionRecord>>{}));
}

// A lookup of a few ids answers as the reading lookup does whether it holds the pages it got or
// asks the cache for every id: ids sharing a page (present, absent, repeated, in any order), ids
// of pages one each, and a page not kept, which gives up either way.
TEST(SearchVersionTable, FewKeptLookupsAnswerAlikeHoldingTheirPages) {
  std::mt19937_64 rng(44);
  // Pages 0 to 4, the last with 30 records.
  const auto records = random_records(4 * 512 + 30, rng);
  auto stored = store_table(records);
  auto table = search_delta::open_version_table(stored.source, stored.ref);
  table.page_cache = std::make_shared<DecodedPageCache>(64ull << 20);
  table.page_object = DecodedPageCache::next_object_id();
  std::vector<NodeId> shared, spread;
  // As many ids as the small lookup accepts, alternating between pages 0 and 1 as they are drawn.
  // Positions 0, 8 and 12 get absent ids, and positions 4, 9 and 14 repeat the id before them.
  for (size_t i = 0; i < search_delta::kFewKeptIds; ++i) {
    NodeId id = records[(i % 2) * 512 + rng() % 512].node_id;
    if (i % 4 == 0) id.bytes[15] |= 1;  // odd: never written
    shared.push_back(i % 5 == 4 ? shared[i - 1] : id);
  }
  std::shuffle(shared.begin(), shared.end(), rng);
  // One id on each of pages 0 to 3, so a held page is not used a second time.
  for (size_t page = 0; page < 4; ++page) spread.push_back(records[page * 512 + 7].node_id);
  std::vector<NodeId> all_pages = spread;
  all_pages.push_back(records[4 * 512 + 1].node_id);  // page 4 is never read below
  for (const std::vector<NodeId>* ids : {&shared, &spread}) {
    const auto read = search_delta::read_version_pages(table, *ids);  // keeps their pages
    for (const bool hold : {true, false}) {
      std::vector<std::optional<SearchVersionRecord>> out(ids->size());
      ASSERT_TRUE(search_delta::read_few_kept_version_records(table, *ids, out, hold)) << hold;
      EXPECT_EQ(out, read) << hold;
    }
  }
  // The first four ids find their pages and the fifth does not, so false comes back after part of
  // `out` was written. Only the return value is checked, since `out` is unspecified then.
  for (const bool hold : {true, false}) {
    std::vector<std::optional<SearchVersionRecord>> out(all_pages.size());
    EXPECT_FALSE(search_delta::read_few_kept_version_records(table, all_pages, out, hold)) << hold;
  }
}

// A byte changed in each region is caught by that region's check, with its exact text.
TEST(SearchVersionTable, DamageIsNamedByItsRegion) {
  std::mt19937_64 rng(7);
  const auto records = random_records(1500, rng);
  const auto good = store_table(records);
  // 1500 records end at 168 + 72000 = 72168, where the directory starts.
  const uint64_t dir_at = 8 + 160 + 48 * 1500;
  struct Case {
    const char* name;
    uint64_t at;          // byte flipped (absolute)
    bool fails_open;      // else the scrub and the lookups fail
    std::string message;  // without the invariant prefix
  };
  // The magic is checked before the CRC and so has its own text; the other header bytes, the CRC
  // field included, end in the checksum error. Offset dir_at + 85 is in the second directory
  // entry. In the last page the changed byte is one of a record's zero bytes, yet the page CRC
  // comes before the record rules, so both page cases expect the same text.
  const Case cases[] = {
      {"header magic", 8, true, "search version table header magic/length mismatch"},
      {"header count", 8 + 30, true, "search version table header checksum mismatch"},
      {"header reserved", 8 + 150, true, "search version table header checksum mismatch"},
      {"header crc", 8 + 145, true, "search version table header checksum mismatch"},
      {"directory", dir_at + 85, true, "search version directory checksum mismatch"},
      {"page 0 record", 8 + 160 + 20, false, "search version page length/checksum mismatch"},
      {"last page record", dir_at - 3, false, "search version page length/checksum mismatch"},
  };
  for (const auto& c : cases) {
    auto stored = good;
    // The copy still shares the source of `good`, so it gets a new one, which keeps one case's
    // damage out of the next.
    stored.source = std::make_shared<ObjectRangeSource>(good.source->bytes());
    stored.bytes()[c.at] ^= 0x40;
    if (c.fails_open) {
      EXPECT_EQ(error_text([&] { search_delta::open_version_table(stored.source, stored.ref); }),
                kInv + c.message)
          << c.name;
      continue;
    }
    // Opening reads no records, so it succeeds although a page is damaged.
    const auto table = search_delta::open_version_table(stored.source, stored.ref);
    EXPECT_EQ(error_text([&] { search_delta::scrub_version_table(table); }), kInv + c.message)
        << c.name;
    // Picks a record on the damaged page: record 0 on page 0, or record 1499 on page 2. A lookup
    // on another page would not read the changed byte and so would not fail.
    const NodeId id = records[c.at < dir_at - 48 * 300 ? 0 : 1499].node_id;
    EXPECT_EQ(error_text([&] {
                search_delta::read_version_pages(table, {&id, 1});
              }),
              kInv + c.message)
        << c.name;
  }

  // A short header read names the region, its length and the expected one.
  struct Truncating : ObjectRangeSource {
    using ObjectRangeSource::ObjectRangeSource;
    // Clamps the end to the object's size, which gives a short answer for the reader's own length
    // check to report.
    Bytes read_range(uint64_t start, uint64_t end) override {
      return ObjectRangeSource::read_range(start, std::min<uint64_t>(end, bytes().size()));
    }
  };
  // 108 bytes hold the segment magic and 100 header bytes: the open asks for 8 to 168 and gets 8
  // to 108.
  auto short_source = std::make_shared<Truncating>(good.source->bytes().substr(0, 108));
  EXPECT_EQ(error_text([&] { search_delta::open_version_table(short_source, good.ref); }),
            kInv + "search version header range returned 100 bytes, expected 160");
}

TEST(SearchVersionTable, OpenRefusesAReferenceTheHeaderDoesNotDescribe) {
  std::mt19937_64 rng(3);
  auto records = random_records(1000, rng);
  const auto stored = store_table(records);
  const auto& ref = stored.ref;
  struct Case {
    const char* field;
    std::function<void(SearchVersionTableRef&)> change;
    std::string message;
  };
  const std::string disagree =
      kInv + "search version header disagrees with its outer footer reference";
  // Apart from the first two, each change keeps the reference consistent with itself, so the
  // comparison with the header is what refuses it. With offset 0 the header read starts on the
  // segment's own magic, and a length off by one fails before any read.
  const Case cases[] = {
      {"table_offset", [](auto& r) { r.table_offset = 0; },
       kInv + "search version table header magic/length mismatch"},
      {"table_length", [](auto& r) { r.table_length += 1; },
       kInv + "search version table reference has inconsistent byte length"},
      {"record_count",
       [](auto& r) {
         // 1001 records still need 2 pages, so only the length has to follow, by one record of 48
         // bytes.
         r.record_count += 1;
         r.live_count += 1;
         r.table_length += 48;
       },
       disagree},
      {"live_count",
       [](auto& r) {
         // Moving one record between live and suppress, here and in the next case, keeps the sum
         // equal to record_count.
         r.live_count -= 1;
         r.suppress_count += 1;
       },
       disagree},
      {"suppress_count",
       [](auto& r) {
         r.suppress_count -= 1;
         r.live_count += 1;
       },
       disagree},
      {"page_count",
       [](auto& r) {
         // 1030 records pass the 1024 that two pages hold, so a third page and its 80-byte entry
         // are added too.
         r.record_count += 30;
         r.live_count += 30;
         r.page_count += 1;
         r.table_length += 30 * 48 + 80;
       },
       disagree},
      {"first_node_id", [](auto& r) { r.first_node_id.bytes[15] ^= 1; }, disagree},
      {"last_node_id", [](auto& r) { r.last_node_id.bytes[15] ^= 1; }, disagree},
      {"min_lsn", [](auto& r) { r.min_lsn = r.min_lsn == 1 ? 2 : 1; }, disagree},
      {"max_lsn", [](auto& r) { r.max_lsn += 1; }, disagree},
      {"content_checksum", [](auto& r) { r.content_checksum ^= 4; }, disagree},
  };
  for (const auto& c : cases) {
    SearchVersionTableRef changed = ref;
    c.change(changed);
    // Shows as well that `ne` sees a change in each single field of the reference.
    EXPECT_TRUE(changed.ne(ref)) << c.field;
    EXPECT_EQ(error_text([&] { search_delta::open_version_table(stored.source, changed); }),
              c.message)
        << c.field;
  }
  EXPECT_FALSE(ref.ne(ref));

  // A table reaching past 2^64 is refused before any read (the reference check comes first,
  // so its header range cannot overflow on its own).
  SearchVersionTableRef far = ref;
  // An offset of 2^64 − 101 leaves too little room for a table of more than 48,000 bytes.
  far.table_offset = ~uint64_t{0} - 100;
  EXPECT_EQ(error_text([&] { search_delta::open_version_table(stored.source, far); }),
            kInv + "search version table object range overflows u64");
}

TEST(SearchVersionTable, WriterRefusals) {
  // The order cases rely on a sorting before b.
  const NodeId a = node(0, 10), b = node(0, 20);
  struct Case {
    const char* name;
    std::vector<SearchVersionRecord> pushes;  // the last one is refused
    std::string message;
  };
  // "lsn zero before order" breaks both rules at once and expects the LSN text, which fixes the
  // order of the two checks. An equal id is refused even with another operation and a higher LSN,
  // since a table holds one record per node.
  const Case cases[] = {
      {"lsn zero",
       {SearchVersionRecord::live(a, 0, 0, 1)},
       "search version record uses reserved LSN zero"},
      {"lsn zero before order",
       {SearchVersionRecord::live(b, 3, 0, 1), SearchVersionRecord::live(a, 0, 1, 1)},
       "search version record uses reserved LSN zero"},
      {"live sentinel",
       {SearchVersionRecord::live(a, 3, kSuppressOrdinal, 1)},
       "search version live ordinal uses the suppress sentinel"},
      {"equal id",
       {SearchVersionRecord::live(a, 3, 0, 1), SearchVersionRecord::suppress(a, 4)},
       "search version records are not strictly sorted by NodeId"},
      {"smaller id",
       {SearchVersionRecord::live(b, 3, 0, 1), SearchVersionRecord::live(a, 4, 1, 1)},
       "search version records are not strictly sorted by NodeId"},
  };
  for (const auto& c : cases) {
    auto writer = SearchVersionWriter::open(SpoolTempFile::create());
    // Each push before the last has to be accepted, or the case would stop before the push it is
    // about.
    for (size_t i = 0; i + 1 < c.pushes.size(); ++i) {
      search_delta::push_version_record(writer, c.pushes[i]);
    }
    EXPECT_EQ(error_text([&] { search_delta::push_version_record(writer, c.pushes.back()); }),
              kInv + c.message)
        << c.name;
  }
  EXPECT_EQ(error_text([&] {
              search_delta::write_version_table(SearchVersionWriter::open(SpoolTempFile::create()));
            }),
            kInv + "empty search delta must use ProvenEmpty coverage, not a version table");

  // Opened after a magic: the placeholder follows it and the table starts there.
  SpoolTempFile file = SpoolTempFile::create();
  file.write_all("ZELKFT04");
  auto writer = SearchVersionWriter::open(std::move(file));
  EXPECT_EQ(writer.table_start(), 8u);
  SearchVersionRecord odd = SearchVersionRecord::suppress(a, 9);
  odd.payload_ordinal = 1234;  // a suppress record stores the sentinel whatever it is given
  search_delta::push_version_record(writer, odd);
  auto written = search_delta::write_version_table(std::move(writer));
  EXPECT_EQ(written.ref.table_offset, 8u);
  // 160 header bytes, one 48-byte record and one 80-byte directory entry.
  EXPECT_EQ(written.ref.table_length, 288u);
  EXPECT_EQ(written.file.position(), 8u + 288u);
  const std::string bytes = testing_versions::spool_bytes(written.file);
  const std::string record = bytes.substr(8 + 160, 48);
  // Bytes 32 to 39 are the ordinal, all ones in place of 1234, and byte 40 is the operation code
  // 2.
  EXPECT_EQ(record.substr(32, 9), std::string(8, '\xff') + '\x02');
  // Bytes 24 to 31 are the fingerprint, which suppress(a, 9) left at its default.
  EXPECT_EQ(core::load_le(record, 24, 8), kSuppressFingerprint);
}

TEST(SearchVersionTable, HeaderChecksumCoversAllOfItsBytes) {
  const auto stored = store_table({SearchVersionRecord::live(node(1, 2), 7, 0, 3)});
  std::string header = stored.source->bytes().substr(8, 160);
  const uint32_t stored_crc = static_cast<uint32_t>(core::load_le(header, 144, 4));
  // Rules out two near misses: a CRC over the first 144 bytes alone, and one over all 160 with the
  // stored CRC still in place.
  EXPECT_NE(stored_crc, core::crc32(std::string_view(header).substr(0, 144)));
  EXPECT_NE(stored_crc, core::crc32(header));
  struct Case {
    const char* name;
    size_t at;
    std::string message;
  };
  // The table has one record, so flipping the low bit of the count makes it 0 and breaks the
  // statistics rule. Byte 17 is the second byte of the page size, which turns 512 into 768. Byte
  // 155 lies in the zero tail behind the CRC.
  const Case cases[] = {
      {"format version", 8, "search version table header format is unsupported"},
      {"records per page", 17, "search version table header format is unsupported"},
      {"reserved after crc", 155, "search version table header format is unsupported"},
      {"records offset", 56, "search version table header format is unsupported"},
      {"directory digest zero", 136, "search version table header bounds are inconsistent"},
      {"record count", 24, "search version table reference has inconsistent statistics"},
  };
  for (const auto& c : cases) {
    std::string damaged = header;
    if (c.at == 136) {
      // Only a digest of exactly 0 is refused here, so the whole field is cleared; a merely wrong
      // one cannot be noticed without the directory's bytes.
      core::store_le(damaged, 136, 0, 8);
    } else {
      damaged[c.at] ^= 0x01;
    }
    // Recompute the CRC so that the check behind it is reached.
    core::store_le(damaged, 144, 0, 4);
    // Has to be computed while the CRC's own four bytes are zero, or it would not match what the
    // parser computes.
    const uint32_t crc = core::crc32(damaged);
    core::store_le(damaged, 144, crc, 4);
    EXPECT_EQ(error_text([&] { search_delta::parse_version_table_header(damaged); }),
              kInv + c.message)
        << c.name;
  }
}

// Each record rule of a page, reached by giving the damaged page a matching CRC.
TEST(SearchVersionPage, DecodeNamesTheBrokenRule) {
  std::vector<SearchVersionRecord> records;
  // Ids 10 to 60 with LSNs 5 to 10. Records 2 and 5 are suppress records, which gives the 4 live
  // and 2 suppress of the entry below.
  for (uint64_t i = 0; i < 6; ++i) {
    records.push_back(i % 3 == 2 ? SearchVersionRecord::suppress(node(0, 10 * i + 10), 5 + i)
                                 : SearchVersionRecord::live(node(0, 10 * i + 10), 5 + i, i, 7));
  }
  std::string page;
  for (const auto& r : records) search_delta::append_version_record(page, r);
  SearchVersionDirectoryEntry entry{node(0, 10), node(0, 60), 0, 6, 4, 2, 0, 5, 10};
  // The entry starts with a page_crc of 0, filled in now that the page bytes exist.
  entry.page_crc = core::crc32(page);
  EXPECT_EQ(search_delta::decode_version_page(page, entry), records);

  const std::string inv = "invariant violation: search version ";
  struct Case {
    const char* name;
    std::function<void(std::string&, SearchVersionDirectoryEntry&)> damage;
    std::string message;
  };
  const auto at = [](size_t record, size_t offset) { return record * 48 + offset; };
  // Clearing byte 15 of record 4 turns id 50 into 0, below the 40 of record 3. The last three
  // cases leave the bytes alone and change the entry, so the records pass by themselves and the
  // comparison with the entry fails.
  const Case cases[] = {
      {"short", [](auto& p, auto&) { p.resize(p.size() - 48); },
       inv + "page length/checksum mismatch"},
      {"reserved byte", [&](auto& p, auto&) { p[at(1, 45)] = 1; },
       inv + "record reserved bytes are non-zero"},
      {"unknown tag", [&](auto& p, auto&) { p[at(1, 40)] = 3; },
       inv + "record has unknown operation tag 3"},
      {"tag zero", [&](auto& p, auto&) { p[at(1, 40)] = 0; },
       inv + "record has unknown operation tag 0"},
      {"live with sentinel", [&](auto& p, auto&) { core::store_le(p, at(0, 32), ~0ull, 8); },
       inv + "live record uses suppress sentinel"},
      {"suppress with ordinal", [&](auto& p, auto&) { core::store_le(p, at(2, 32), 4, 8); },
       inv + "suppress record has a payload ordinal"},
      {"lsn zero", [&](auto& p, auto&) { core::store_le(p, at(3, 16), 0, 8); },
       inv + "record uses reserved LSN zero"},
      {"unsorted", [&](auto& p, auto&) { p[at(4, 15)] = 0; },
       inv + "page records are not strictly sorted"},
      {"entry live count", [](auto&, auto& e) { e.live_count = 3; },
       inv + "page disagrees with its sparse directory entry"},
      {"entry max lsn", [](auto&, auto& e) { e.max_lsn = 11; },
       inv + "page disagrees with its sparse directory entry"},
      {"entry last node", [](auto&, auto& e) { e.last_node_id = node(0, 61); },
       inv + "page disagrees with its sparse directory entry"},
  };
  for (const auto& c : cases) {
    std::string damaged = page;
    SearchVersionDirectoryEntry e = entry;
    c.damage(damaged, e);
    // "short" keeps the old CRC because length and CRC share one message; the other cases need a
    // matching CRC to get past that check.
    if (std::string(c.name) != "short") e.page_crc = core::crc32(damaged);
    EXPECT_EQ(error_text([&] { search_delta::decode_version_page(damaged, e); }), c.message)
        << c.name;
  }
}

// Each rule of the directory, reached by giving the damaged directory to the decoder directly.
TEST(SearchVersionDirectory, DecodeNamesTheBrokenRule) {
  std::vector<SearchVersionRecord> records;
  // 1200 records fill pages of 512, 512 and 176, with LSNs cycling through 1 to 50.
  for (uint64_t i = 0; i < 1200; ++i) {
    records.push_back(SearchVersionRecord::live(node(0, 2 * i + 2), 1 + i % 50, i, 3));
  }
  auto stored = testing_versions::store_table(records);
  const auto header = search_delta::parse_version_table_header(stored.bytes().substr(8, 160));
  // Runs to the end of the object, since the directory is the table's last region: three entries,
  // 240 bytes.
  const std::string good = stored.bytes().substr(8 + header.directory_offset);
  ASSERT_EQ(search_delta::decode_directory(good, header).size(), 3u);

  const std::string inv = "invariant violation: search version directory ";
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    std::string message;
  };
  // Offsets written as 80 + n fall in the second entry. It should start at record 512, so 513
  // leaves a gap; giving it the first entry's last id as its own first makes the pages overlap;
  // and one suppress record on top of 512 live ones exceeds its 512 records.
  const Case cases[] = {
      {"ragged length", [](auto& d) { d.pop_back(); }, inv + "entry count is inconsistent"},
      {"one entry short", [](auto& d) { d.resize(160); }, inv + "entry count is inconsistent"},
      {"reserved byte", [](auto& d) { d[80 + 75] = 1; }, inv + "entry is malformed"},
      {"record count zero", [](auto& d) { core::store_le(d, 80 + 40, 0, 4); },
       inv + "is not a valid ordered partition"},
      {"first record gap", [](auto& d) { core::store_le(d, 80 + 32, 513, 8); },
       inv + "is not a valid ordered partition"},
      {"pages overlap", [](auto& d) { d.replace(80, 16, d.substr(16, 16)); },
       inv + "is not a valid ordered partition"},
      {"min lsn zero", [](auto& d) { core::store_le(d, 80 + 56, 0, 8); },
       inv + "is not a valid ordered partition"},
      {"counts do not add up", [](auto& d) { core::store_le(d, 80 + 48, 1, 4); },
       inv + "is not a valid ordered partition"},
      {"header total",
       [](auto& d) {
         // 175 live of 175 is a valid entry by itself, so the totals are what fails: 512 + 512 +
         // 175 = 1199, where the header says 1200.
         core::store_le(d, 160 + 40, 175, 4);  // last page: 175 records, live 175
         core::store_le(d, 160 + 44, 175, 4);
       },
       inv + "disagrees with header statistics"},
  };
  for (const auto& c : cases) {
    std::string damaged = good;
    c.damage(damaged);
    EXPECT_EQ(error_text([&] { search_delta::decode_directory(damaged, header); }), c.message)
        << c.name;
  }
}

TEST(SearchVersionTableRef, ConsistencyRules) {
  SearchVersionTableRef good;
  good.table_offset = 8;
  // 500 live and 13 suppress records, one more than a page holds, so two pages are needed.
  good.record_count = 513;
  good.live_count = 500;
  good.suppress_count = 13;
  good.page_count = 2;
  good.table_length = 160 + 48 * 513 + 80 * 2;
  good.first_node_id = node(0, 1);
  good.last_node_id = node(0, 9);
  good.min_lsn = 2;
  good.max_lsn = 8;
  good.content_checksum = 5;
  EXPECT_EQ(search_delta::check_table_reference(good), 8 + good.table_length);

  const std::string inv = "invariant violation: search version ";
  struct Case {
    const char* name;
    std::function<void(SearchVersionTableRef&)> change;
    std::string message;
  };
  // The expected texts also fix the order of the rules: statistics, page count, byte length, then
  // the range in the object. In "counts overflow" the sum of 2^64 − 1 and 13 does not fit in 64
  // bits and has to be refused, not wrapped.
  const Case cases[] = {
      {"no records", [](auto& r) { r.record_count = r.live_count = r.suppress_count = 0; },
       inv + "table reference has inconsistent statistics"},
      {"ids reversed", [](auto& r) { std::swap(r.first_node_id, r.last_node_id); },
       inv + "table reference has inconsistent statistics"},
      {"lsn zero", [](auto& r) { r.min_lsn = 0; },
       inv + "table reference has inconsistent statistics"},
      {"checksum zero", [](auto& r) { r.content_checksum = 0; },
       inv + "table reference has inconsistent statistics"},
      {"counts overflow", [](auto& r) { r.live_count = ~0ull; },
       inv + "table reference has inconsistent statistics"},
      {"page count overflows",
       [](auto& r) {
         // 2^64 − 101 lies within 511 of the limit, so rounding it up to whole pages by adding 511
         // does not fit.
         r.record_count = ~0ull - 100;
         r.live_count = r.record_count;
         r.suppress_count = 0;
       },
       inv + "page count overflows"},
      {"beyond the directory bound",
       [](auto& r) {
         // page_count stays at 2, which does not match either; the expected text shows that the
         // directory bound is checked first.
         r.record_count = kVersionMaxRecords + 1;
         r.live_count = r.record_count;
         r.suppress_count = 0;
       },
       inv + "table exceeds the bounded sparse directory"},
      {"page count", [](auto& r) { r.page_count = 1; },
       inv + "table reference has inconsistent page count"},
      {"byte length", [](auto& r) { r.table_length -= 1; },
       inv + "table reference has inconsistent byte length"},
      {"object range", [](auto& r) { r.table_offset = ~0ull - 10; },
       inv + "table object range overflows u64"},
  };
  for (const auto& c : cases) {
    SearchVersionTableRef r = good;
    c.change(r);
    EXPECT_EQ(error_text([&] { search_delta::check_table_reference(r); }), c.message) << c.name;
  }
  // The largest table the directory bound admits passes.
  SearchVersionTableRef largest = good;
  // 64 MiB / 80 rounds down to 838,860 entries, which index 429,496,320 records. One record more
  // is refused above.
  largest.record_count = largest.live_count = kVersionMaxRecords;
  largest.suppress_count = 0;
  largest.page_count = static_cast<uint32_t>(kVersionMaxPages);
  largest.table_length = 160 + 48 * kVersionMaxRecords + 80 * kVersionMaxPages;
  EXPECT_NO_THROW(search_delta::check_table_reference(largest));
}

TEST(SearchVersionPage, RangesStayInsideTheirTable) {
  // A one-record table of 288 bytes at offset 8: its records start at 8 + 160 = 168 and the single
  // one ends at 216.
  EXPECT_EQ(search_delta::check_page_range(8, 288, 0, 1), (ByteRange{168, 216}));
  const std::string inv = "invariant violation: search version ";
  struct Case {
    uint64_t offset, length, first_record;
    uint32_t count;
    std::string message;
  };
  // 2^60 × 48 is already beyond 2^64. The second first_record times 48 still fits, but not once
  // 168 is added. Three records would end at 312, past the table's end at 296, and a page of no
  // records is refused with the same text.
  const Case cases[] = {
      {8, 288, 1ull << 60, 1, inv + "page offset overflows"},
      {8, 288, (~0ull - 100) / 48, 1, inv + "page start overflows"},
      {8, 288, 0, 3, inv + "page range leaves the containing table"},
      {8, 288, 0, 0, inv + "page range leaves the containing table"},
      {~0ull - 10, 288, 0, 1, inv + "table end overflows"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text([&] {
                search_delta::check_page_range(c.offset, c.length, c.first_record, c.count);
              }),
              c.message)
        << c.first_record << " " << c.count;
  }
  // The ranges 2 to 8 and 10 to 20 leave 1, 9 and 21 outside: before, between and after the pages.
  // Ids 2 and 20 show that both ends belong to their page.
  const std::vector<SearchVersionDirectoryEntry> entries{
      {node(0, 2), node(0, 8), 0, 4, 4, 0, 0, 1, 1},
      {node(0, 10), node(0, 20), 4, 3, 3, 0, 0, 1, 1}};
  EXPECT_EQ(search_delta::find_directory_entry(entries, node(0, 1)), std::nullopt);
  EXPECT_EQ(search_delta::find_directory_entry(entries, node(0, 2)), 0u);
  EXPECT_EQ(search_delta::find_directory_entry(entries, node(0, 9)), std::nullopt);
  EXPECT_EQ(search_delta::find_directory_entry(entries, node(0, 20)), 1u);
  EXPECT_EQ(search_delta::find_directory_entry(entries, node(0, 21)), std::nullopt);
}

}  // namespace
}  // namespace zelkra::storage::search
