/*
 * Builds property streams and single pages by hand, reads them back, then damages them. Helpers
 * put one page behind a header and a directory entry, and read a stream directory first, then page
 * by page through the entries. The fault tests compare error texts, so they pin which check fires
 * first. A randomised test holds two row indexers to the same result, and the last test compares a
 * checked page with the rows it was encoded from.
 */
#include "zelkra/storage/sst/edges/edge_property_pages.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <functional>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/storage/sst/edges/little_endian.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::storage::sst::edges {
namespace {

using core::StorageError;

std::string page_corrupted(std::string_view detail) {
  return "corrupted artefact at <edges>: " + std::string(detail);
}

// A stream of one raw page holding `page` (a decoded page) declared as `rows` rows.
std::string one_page_stream(const std::string& page, uint32_t rows) {
  std::string out;
  encode_property_page_header(1, rows, out);
  // The payload starts at 32 + 44 = 76, right behind the single entry. `rows` goes into header and
  // entry unchecked, so it can disagree with the count inside `page`.
  PropertyPageEntry entry{
      0,           rows,        kPropertyPageHeaderSize + kPropertyPageEntrySize,
      page.size(), page.size(), core::xxh3_64(page)};
  entry.encode(out);
  out += page;
  return out;
}

std::vector<PropertyCell> read_stream(const std::string& stream, bool compressed) {
  const PropertyPageDirectory directory =
      PropertyPageDirectory::read_entries(stream, stream.size(), stream.size());
  std::vector<PropertyCell> rows;
  for (const PropertyPageEntry& e : directory.entries) {
    for (auto& cell : EdgePropertyPage::decode(
             std::string_view(stream).substr(e.payload_offset, e.encoded_len), e, compressed)) {
      rows.push_back(std::move(cell));
    }
  }
  return rows;
}

TEST(EdgePropertyPages, RoundTripsRawAndCompressedPages) {
  // No value and empty text must stay distinct: the first is a single tag 0 byte, the second is
  // tag 1 and a zero length. The page takes 4 + 6 + 1 + 5 + 15 = 31 bytes.
  const std::vector<PropertyCell> rows = {std::string("1"), std::nullopt, std::string(""),
                                          std::string("{\"a\":\"\xC3\xA9\"}")};
  std::string page;
  EdgePropertyPage::encode_rows(rows, page);
  EXPECT_EQ(read_stream(one_page_stream(page, 4), false), rows);

  std::string zipped(ZSTD_compressBound(page.size()), '\0');
  zipped.resize(ZSTD_compress(zipped.data(), zipped.size(), page.data(), page.size(), 3));
  std::string stream;
  encode_property_page_header(1, 4, stream);
  // The checksum covers the compressed bytes, so a reader can verify a page before decompressing
  // it.
  PropertyPageEntry{0, 4, 76, zipped.size(), page.size(), core::xxh3_64(zipped)}.encode(stream);
  stream += zipped;
  EXPECT_EQ(read_stream(stream, true), rows);

  // Any row range of a page is the same slice of the whole page's rows.
  const PropertyPageEntry entry{0, 4, 76, zipped.size(), page.size(), core::xxh3_64(zipped)};
  for (uint64_t from = 0; from <= rows.size(); ++from) {
    for (uint64_t to = from; to <= rows.size(); ++to) {
      const std::vector<PropertyCell> want(rows.begin() + from, rows.begin() + to);
      EXPECT_EQ(EdgePropertyPage::decode_rows(zipped, entry, true, from, to), want)
          << from << ".." << to;
    }
  }
}

TEST(EdgePropertyPages, DirectoryChecksNameTheFirstFault) {
  std::string page;
  EdgePropertyPage::encode_rows({std::string("x"), std::nullopt}, page);
  // The page is 4 + 6 + 1 = 11 bytes, so the good stream ends at 76 + 11 = 87, the number the
  // trailing-bytes case expects.
  const std::string good = one_page_stream(page, 2);
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    std::string message;
  };
  // Overwritten fields are addressed by offset: below 32 in the header, and 32 plus the offset in
  // the entry after that, such as 32 + 12 for payload_offset. Nine pages would need a directory
  // ending at 32 + 9 x 44 = 428 in an 87-byte section, and an encoded_len of 1000 would end the
  // page at 1076.
  const Case cases[] = {
      {"short header", [](std::string& s) { s.resize(31); }, "edge property-page header truncated"},
      {"magic", [](std::string& s) { s[0] = 'X'; }, "edge property-page magic mismatch"},
      {"version", [](std::string& s) { s[8] = 2; }, "unsupported edge property-page version 2"},
      {"flags", [](std::string& s) { s[10] = 1; }, "edge property-page flags are non-zero"},
      {"entry size", [](std::string& s) { s[24] = 45; },
       "edge property-page entry length 45 != 44"},
      {"reserved", [](std::string& s) { s[28] = 1; },
       "edge property-page reserved bytes are non-zero"},
      {"directory beyond section", [](std::string& s) { store_le(s, 12, 9, 4); },
       "edge property-page directory exceeds its section"},
      {"zero rows", [](std::string& s) { store_le(s, 32 + 8, 0, 4); },
       "edge property page has zero rows"},
      {"first row", [](std::string& s) { store_le(s, 32, 1, 8); },
       "edge property pages do not cover rows contiguously"},
      {"payload offset", [](std::string& s) { store_le(s, 32 + 12, 77, 8); },
       "edge property page payloads are not contiguous"},
      {"decoded length", [](std::string& s) { store_le(s, 32 + 28, (64u << 20) + 1, 8); },
       "edge property page decoded length 67108865 exceeds 67108864"},
      {"page past section", [](std::string& s) { store_le(s, 32 + 20, 1000, 8); },
       "edge property page exceeds its section"},
      {"row count", [](std::string& s) { store_le(s, 16, 3, 8); },
       "edge property pages cover 2 rows, header declares 3"},
      {"trailing section bytes", [](std::string& s) { s += 'z'; },
       "edge property pages end at 87, section length is 88"},
  };
  for (const Case& c : cases) {
    std::string bytes = good;
    c.damage(bytes);
    EXPECT_THROW_MESSAGE(PropertyPageDirectory::read_entries(bytes, bytes.size(), bytes.size()),
                         StorageError, page_corrupted(c.message))
        << c.name;
  }
}

TEST(EdgePropertyPages, DirectorySizeLimitAdmitsExactly64MiB) {
  std::string header;
  // The limit counts the entries without the 32-byte header: 1525201 x 44 = 67108844 fits under
  // 67108864, although directory_end is 67108876. One more entry gives 67108888 and is refused.
  // The huge section length keeps the check against the section from firing first.
  encode_property_page_header(1525201, 0, header);
  EXPECT_EQ(PropertyPageDirectory::parse(header, 32, 1ull << 40).directory_end,
            32u + 44u * 1525201u);
  header.clear();
  encode_property_page_header(1525202, 0, header);
  EXPECT_THROW_MESSAGE(
      PropertyPageDirectory::parse(header, 32, 1ull << 40), StorageError,
      page_corrupted("edge property-page directory requires 67108888 bytes, above 67108864"));
}

TEST(EdgePropertyPages, PageDecodeNamesTheFirstFault) {
  // Takes the count apart from the row bytes so that the two can disagree. Row literals with NUL
  // bytes need an explicit length, since the string would otherwise end at the first NUL.
  const auto page_of = [](uint32_t count, std::string rows) {
    std::string page;
    append_le(page, count, 4);
    return page + rows;
  };
  struct Case {
    const char* name;
    std::string page;
    uint32_t rows;
    std::string message;
  };
  // In the last case the second value is c, C3, '('. C3 opens a two-byte sequence that '(' cannot
  // continue, so the fault is at index 1, counted from the start of that value and not of the
  // page.
  const Case cases[] = {
      {"short row header", std::string("\x01\x00", 2), 1,
       "edge property page row header truncated"},
      {"count", page_of(2, std::string("\0", 1)), 1, "edge property page row count mismatch"},
      {"missing row", page_of(3, std::string("\0\0", 2)), 3, "edge property row tag truncated"},
      {"extra row", page_of(2, std::string("\0\0\0", 3)), 2,
       "edge property page has trailing bytes"},
      {"tag", page_of(1, "\x02"), 1, "edge property row has unknown tag 2"},
      {"length", page_of(1, std::string("\x01\x05\x00", 3)), 1,
       "edge property row length truncated"},
      {"value",
       page_of(1, std::string("\x01\x05\x00\x00\x00"
                              "ab",
                              7)),
       1, "edge property row value truncated"},
      {"utf-8", page_of(1, std::string("\x01\x01\x00\x00\x00\xFF", 6)), 1,
       "edge property row is not utf-8: invalid utf-8 sequence of 1 bytes from index 0"},
      // A page whose other bytes are ASCII is still checked value by value.
      {"utf-8 after ascii",
       page_of(2, std::string("\x01\x02\x00\x00\x00"
                              "ab"
                              "\x01\x03\x00\x00\x00"
                              "c\xC3(",
                              15)),
       2, "edge property row is not utf-8: invalid utf-8 sequence of 1 bytes from index 1"},
  };
  for (const Case& c : cases) {
    // Lengths and checksum are taken from the damaged page itself, so those checks pass and
    // decoding reaches the fault in the rows.
    const PropertyPageEntry entry{
        0, c.rows, 76, c.page.size(), c.page.size(), core::xxh3_64(c.page)};
    EXPECT_THROW_MESSAGE(EdgePropertyPage::decode(c.page, entry, false), StorageError,
                         page_corrupted(c.message))
        << c.name;
    // A fault outside the rows asked for is found as well: the whole page is checked.
    EXPECT_THROW_MESSAGE(EdgePropertyPage::decode_rows(c.page, entry, false, 0, 0), StorageError,
                         page_corrupted(c.message))
        << c.name;
  }
  // Stored-byte checks come before anything is decoded.
  std::string page = page_of(1, std::string("\0", 1));
  // The entry describes the page before its tag byte is changed. The page is no zstd frame either,
  // so the checksum error below shows that the checksum is compared before decompression.
  PropertyPageEntry entry{0, 1, 76, page.size(), page.size(), core::xxh3_64(page)};
  page[4] = 1;
  EXPECT_THROW_MESSAGE(EdgePropertyPage::decode(page, entry, true), StorageError,
                       page_corrupted("edge property page checksum mismatch"));
  // Length and checksum are both wrong here; the length is reported, so it is compared first.
  EXPECT_THROW_MESSAGE(EdgePropertyPage::decode(page + "x", entry, false), StorageError,
                       page_corrupted("edge property page encoded length mismatch"));
  // With the checksum renewed for the changed page, decoding gets as far as the zstd decoder.
  entry.checksum = core::xxh3_64(page);
  try {  // the decoder's own text follows the prefix
    EdgePropertyPage::decode(page, entry, true);
    ADD_FAILURE() << "a page that is no zstd frame decoded";
  } catch (const StorageError& e) {
    EXPECT_EQ(std::string(e.what()).rfind(page_corrupted("edge property page zstd decode: "), 0),
              0u);
  }
  // A frame stating another decoded size is refused before anything is allocated for it.
  const std::string plain = page_of(1, std::string("\0", 1));
  std::string zipped(ZSTD_compressBound(plain.size()), '\0');
  zipped.resize(ZSTD_compress(zipped.data(), zipped.size(), plain.data(), plain.size(), 3));
  // ZSTD_compress records the content size in the frame, here 5 bytes, while the entry states
  // 1048576. Stored length and checksum are right, so only the sizes conflict.
  const PropertyPageEntry claims_more{0, 1, 76, zipped.size(), 1 << 20, core::xxh3_64(zipped)};
  EXPECT_THROW_MESSAGE(EdgePropertyPage::decode(zipped, claims_more, true), StorageError,
                       page_corrupted("edge property page decoded length mismatch"));
  // The raw page is 5 bytes long. Its tag 1 has no length behind it, so the message also shows
  // that the sizes are compared before the rows are walked.
  entry.decoded_len = 6;
  EXPECT_THROW_MESSAGE(EdgePropertyPage::decode(page, entry, false), StorageError,
                       page_corrupted("raw edge property page length mismatch"));
}

// The row index of `page` by `index`, or the text of the error it threw.
std::variant<std::vector<PropertyRowSpan>, std::string> row_index_of(
    decltype(&index_property_page_rows) index, const std::string& page, uint32_t rows, bool ascii) {
  // `page` must hold at least its 4-byte row count, or the subtraction wraps. Each row takes at
  // least one byte, so the smaller number is enough room even when `rows` is overstated.
  std::vector<PropertyRowSpan> spans(std::min<size_t>(rows, page.size() - 4));
  try {
    index(page, rows, ascii, spans.data());
  } catch (const StorageError& e) {
    return std::string(e.what());
  }
  return spans;
}

TEST(EdgePropertyPages, RowIndexAgreesWithTheFieldByFieldIndex) {
  std::mt19937_64 rng(0x5eed);
  const auto below = [&](uint64_t n) { return static_cast<uint64_t>(rng() % n); };
  // Values of every kind a page holds: none, empty, ASCII, beyond ASCII, long, not UTF-8.
  const std::vector<PropertyCell> values = {std::nullopt,
                                            std::string(""),
                                            std::string("{\"since\":2011}"),
                                            std::string("z\xC3\xBCrich \xE6\x9D\xB1\xE4\xBA\xAC"),
                                            std::string(300, 'x'),
                                            std::string("ab\xC3("),
                                            std::string("\xFF")};
  size_t faults = 0;
  size_t indexed = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    std::vector<PropertyCell> rows(below(1100));
    const bool mixed = below(2) == 0;
    // The first four values are valid UTF-8, so an unmixed page fails only through the damage
    // below; a mixed one can also hold the two invalid values.
    for (PropertyCell& cell : rows) cell = values[below(mixed ? values.size() : 4)];
    std::string page;
    EdgePropertyPage::encode_rows(rows, page);
    uint32_t declared = static_cast<uint32_t>(rows.size());
    // Damage some pages: each kind of framing fault at a random place.
    switch (below(8)) {
      case 0:
        // Keeps the 4-byte row count that row_index_of relies on: for a 10-byte page, below(7)
        // gives 0 to 6 and a new size of 4 to 10.
        page.resize(4 + below(page.size() - 3));
        break;
      case 1:
        if (page.size() > 4) page[4 + below(page.size() - 4)] = static_cast<char>(below(256));
        break;
      case 2:
        page.append(1 + below(3), '\0');
        break;
      case 3:
        declared += 1 + static_cast<uint32_t>(below(3));
        break;
      case 4:
        if (declared > 0) declared -= 1;
        break;
      default:
        break;
    }
    // Both settings run on the same page, even one with non-ASCII bytes: with `ascii` set neither
    // index checks values for UTF-8, and the two must still agree.
    for (const bool ascii : {false, true}) {
      const auto fast = row_index_of(&index_property_page_rows, page, declared, ascii);
      const auto plain = row_index_of(&index_property_page_rows_by_field, page, declared, ascii);
      ASSERT_EQ(fast, plain) << "trial " << trial << " ascii " << ascii;
      (std::holds_alternative<std::string>(fast) ? faults : indexed) += 1;
    }
  }
  // Both outcomes are met often.
  EXPECT_GT(faults, 1000u);
  EXPECT_GT(indexed, 1000u);
}

TEST(EdgePropertyPages, CheckedPageCellsAreTheDecodedRows) {
  std::mt19937_64 rng(7);
  std::vector<PropertyCell> rows;
  for (int i = 0; i < 1024; ++i) {
    if (rng() % 5 == 0) {
      rows.emplace_back();
    } else {
      rows.emplace_back(std::string(rng() % 40, static_cast<char>('a' + rng() % 26)) +
                        (rng() % 3 == 0 ? "\xC3\xA9" : ""));
    }
  }
  std::string page;
  EdgePropertyPage::encode_rows(rows, page);
  const PropertyPageEntry entry{0, 1024, 76, page.size(), page.size(), core::xxh3_64(page)};
  const CheckedPropertyPage checked = CheckedPropertyPage::check(page, entry, false);
  ASSERT_EQ(checked.row_count(), 1024u);
  for (uint32_t r = 0; r < 1024; ++r) {
    const std::optional<std::string_view> cell = checked.cell(r);
    // Fatal, because reading *rows[r] below is valid only when both sides agree that there is a
    // value.
    ASSERT_EQ(cell.has_value(), rows[r].has_value()) << r;
    if (cell) {
      EXPECT_EQ(*cell, *rows[r]) << r;
    }
  }
  // The end lies past the page, so the range is clamped to 1024 and gives 24 rows.
  EXPECT_EQ(checked.rows(1000, 2000), std::vector<PropertyCell>(rows.begin() + 1000, rows.end()));
}

}  // namespace
}  // namespace zelkra::storage::sst::edges
