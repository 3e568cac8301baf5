// The read side of text v4 segments over whole objects built from a corpus: open and
// validation, block verification and decoding, filter postings, and the damage each check
// names.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <tuple>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/search/lsm/version_table_reader.h"
#include "zelkra/storage/search/text/segment/block_verification.h"
#include "zelkra/storage/search/text/segment/read/dictionary_reader.h"
#include "zelkra/storage/search/text/segment/read/segment_open.h"
#include "zelkra/storage/search/text/segment/read/segment_testing.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::storage::text_v4 {
namespace {

using core::StorageError;
using testing::BuiltSegment;
using testing::CountingRangeSource;

// Hands back the message of a StorageError so that a table of cases can compare it as a string.
// When nothing is thrown the placeholder text makes the comparison fail readably, and an exception
// of another type passes through to the test framework.
std::string error_of(const std::function<void()>& run) {
  try {
    run();
  } catch (const StorageError& e) {
    return e.what();
  }
  return "nothing thrown";
}

std::string fetch(RangeSource& source, const BlockRef& block) {
  const Bytes bytes = source.read_range(block.offset, block_end(block));
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

std::shared_ptr<TextV4Segment> open_built(const BuiltSegment& built,
                                          std::shared_ptr<RangeSource> source = {}) {
  if (!source) source = std::make_shared<CountingRangeSource>(built.object);
  // A separate budget for each segment keeps these tests off the process-wide one that
  // open_segment falls back to.
  return open_segment(source, built.object.size(), built.state, built.segment,
                      std::make_shared<DictionaryCacheBudget>(1 << 30));
}

// Every term's postings and every filter posting of an opened segment, read through the
// segment's source the way a query reads them.
struct ReadBack {
  testing::CorpusPostings postings;
  std::map<std::string, std::map<search::FilterValue, std::set<uint64_t>>> filters;
};

// Follows the references outward from the footer: dictionary entry, term, posting block, then the
// filter values. Each posting block passes verify_block before it is decoded, and the sequence
// settles which error a damaged segment reports, since the first throw ends the whole read.
ReadBack read_everything(const TextV4Segment& segment) {
  ReadBack out;
  for (const auto& entry : segment.footer.dictionary) {
    for (const TermDirectoryEntry& term : *read_dictionary_block(segment, entry)) {
      for (const PostingBlockRef& ref : term.posting_blocks) {
        const std::string raw =
            verify_block(fetch(*segment.source, ref.block), ref.block, "posting block");
        for (const Posting& p : decode_posting_block(raw, ref)) {
          out.postings[term.term][p.ordinal] = p.positions;
        }
      }
    }
  }
  const uint64_t documents = segment.footer.document_table.count;
  for (const auto& property : segment.footer.filters) {
    validate_filter_directory(property, documents);
    out.filters[property.property];  // a property without values is still listed
    for (const auto& value : property.values) {
      std::string raw =
          verify_block(fetch(*segment.source, value.block), value.block, "filter posting block");
      auto& members = out.filters[property.property][value.value];
      for (const uint64_t o :
           decode_filter_posting(std::move(raw), value.cardinality, value.posting_kind, documents)
               .to_list()) {
        members.insert(o);
      }
    }
  }
  return out;
}

TEST(TextV4SegmentRead, OpensAndReadsBackTheCorpus) {
  struct Case {
    uint64_t seed;
    size_t documents;
    uint64_t block_docs;
    uint64_t dictionary_terms;
  };
  // The second case sets both sizes to 1 and so splits the segment most finely, the third makes
  // them large, and the fourth has a single document.
  for (const Case c :
       {Case{1, 300, 4, 8}, Case{2, 90, 1, 1}, Case{3, 700, 256, 64}, Case{4, 1, 4, 8}}) {
    const auto corpus = testing::random_corpus(c.seed, c.documents);
    const BuiltSegment built =
        testing::build_segment(corpus, {c.block_docs, c.dictionary_terms, {"colour", "rank"}});
    auto source = std::make_shared<CountingRangeSource>(built.object);
    const auto segment = open_built(built, source);
    // Both counts are taken before read_everything and the version table, which go through the
    // same source and would add to them.
    EXPECT_EQ(source->batched_reads, 1u) << "magic and trailer in one batched probe";
    EXPECT_EQ(source->single_reads, 1u) << "then the footer alone";
    EXPECT_EQ(segment->footer, built.footer);
    EXPECT_EQ(segment->footer_offset, built.footer_offset);

    const ReadBack read = read_everything(*segment);
    EXPECT_EQ(read.postings, built.postings) << "seed " << c.seed;
    // The filter oracle: the corpus's own values, by document ordinal.
    std::vector<testing::CorpusDocument> sorted = corpus;
    // Document ordinals follow ascending ids, so after sorting a copy of the corpus the index i is
    // the ordinal the segment should report.
    std::sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.id < b.id; });
    std::map<std::string, std::map<search::FilterValue, std::set<uint64_t>>> expected;
    for (size_t i = 0; i < sorted.size(); ++i) {
      for (const auto& [name, value] : sorted[i].filters) expected[name][value].insert(i);
    }
    for (const char* name : {"colour", "rank"}) expected[name];  // empty properties stay listed
    EXPECT_EQ(read.filters, expected) << "seed " << c.seed;

    // The version table the footer names opens and answers for the corpus's nodes.
    const auto table =
        search::search_delta::open_version_table(source, segment->footer.binding.version_table);
    std::vector<core::NodeId> ids;
    for (const auto& d : sorted) ids.push_back(d.id);
    const auto slots = search::search_delta::read_version_pages(table, ids);
    for (size_t i = 0; i < ids.size(); ++i) {
      // A fatal check, because the next line dereferences the optional. The ids are asked for in
      // sorted order, so slot i has to carry ordinal i.
      ASSERT_TRUE(slots[i].has_value());
      EXPECT_EQ(slots[i]->payload_ordinal, i);
    }
  }
}

TEST(TextV4SegmentRead, SegmentsWithoutTermsOrFiltersAreValid) {
  // No document has a token: the postings region is empty and the dictionary too.
  std::vector<testing::CorpusDocument> silent(3);
  for (size_t i = 0; i < silent.size(); ++i) silent[i].id = testing::corpus_node(i + 1);
  const BuiltSegment built = testing::build_segment(silent);
  EXPECT_TRUE(built.footer.dictionary.empty());
  EXPECT_EQ(built.footer.postings_region.length, 0u);
  // With an empty postings region and no dictionary the layout walk has nothing to step over
  // there, and opening still has to find its position matching the footer's offset.
  const auto segment = open_built(built);
  EXPECT_TRUE(read_everything(*segment).postings.empty());
}

// Each region of a valid object damaged by one flipped byte, and the error of the read that
// meets it first.
TEST(TextV4SegmentRead, AByteFlipInEachRegionNamesThatRegion) {
  const BuiltSegment built =
      testing::build_segment(testing::random_corpus(5, 200), {4, 8, {"colour", "rank"}});
  const auto& f = built.footer;
  const uint64_t footer_length = built.object.size() - 20 - built.footer_offset;
  struct Case {
    const char* region;
    uint64_t offset;
    std::string message;
  };
  // The offsets pick one byte per region: 3 is the K of the opening magic, 8 + 20 is byte 20 of
  // the version table, and the object's size minus 18 is byte 2 of the trailer, inside its magic.
  // The last byte of the object belongs to the stored CRC, so there the footer itself is intact
  // but no longer matches, and the footer checksum error appears.
  const Case cases[] = {
      {"magic", 3, "invariant violation: text v4 magic/trailer range probes are malformed"},
      {"version table header", 8 + 20,
       "invariant violation: search version table header checksum mismatch"},
      {"version table directory", 8 + f.binding.version_table.table_length - 1,
       "invariant violation: search version directory checksum mismatch"},
      {"posting block", f.postings_region.offset + 1,
       "invariant violation: text v4 posting block compressed checksum mismatch"},
      {"dictionary block", f.dictionary.front().block.offset,
       "invariant violation: text v4 dictionary block compressed checksum mismatch"},
      {"filter posting block", f.filters.front().values.front().block.offset,
       "invariant violation: text v4 filter posting block compressed checksum mismatch"},
      {"footer", built.footer_offset + footer_length / 2,
       "invariant violation: text v4 footer checksum mismatch"},
      {"trailer magic", built.object.size() - 18,
       "invariant violation: text v4 trailer magic/length mismatch"},
      {"trailer checksum", built.object.size() - 1,
       "invariant violation: text v4 footer checksum mismatch"},
  };
  for (const Case& c : cases) {
    std::string damaged = built.object;
    // XOR with a non-zero mask changes the byte whatever its value, which overwriting it with a
    // constant would not ensure.
    damaged[c.offset] ^= 0x10;
    auto source = std::make_shared<CountingRangeSource>(damaged);
    // open_segment reads just the ends and the footer, so damage in the version table shows up in
    // the second step and damage in a block in the third. An earlier step that threw would hide
    // the later ones.
    const std::string got = error_of([&] {
      const auto segment = open_segment(source, damaged.size(), built.state, built.segment);
      search::search_delta::scrub_version_table(
          search::search_delta::open_version_table(source, segment->footer.binding.version_table));
      read_everything(*segment);
    });
    EXPECT_EQ(got, c.message) << c.region;
  }
  // The document table's records are checked where they are read.
  std::string damaged = built.object;
  // The damaged record is decoded directly from the bytes, with no segment opened, so the error
  // can only come from decode_document_record. Byte 36 lies in the last four bytes of the 40-byte
  // record.
  damaged[f.document_table.offset + 36] = 1;
  EXPECT_THROW_MESSAGE(
      decode_document_record(std::string_view(damaged).substr(f.document_table.offset, 40)),
      StorageError, "invariant violation: text v4 document record is malformed");
}

TEST(TextV4SegmentRead, OpenChecksTheObjectEnds) {
  const BuiltSegment built = testing::build_segment(testing::random_corpus(6, 20));
  const auto open_bytes = [&](const std::string& bytes) {
    return error_of([&] {
      open_segment(std::make_shared<CountingRangeSource>(bytes), bytes.size(), built.state,
                   built.segment);
    });
  };
  // Builds the shortest object that passes the length test: 8 bytes of opening magic and a 20-byte
  // trailer, with nothing between them and a stored CRC of 0.
  const auto with_trailer = [](uint64_t footer_length) {
    std::string bytes = "ZELKFT04";
    bytes += "ZFT4END!";
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>(footer_length >> (8 * i)));
    bytes += std::string(4, '\0');
    return bytes;
  };
  // Dropping one byte leaves 27, one short of the minimum of 8 + 20.
  EXPECT_EQ(open_bytes(with_trailer(0).substr(1)),
            "invariant violation: text v4 body is too short");
  EXPECT_EQ(open_bytes(with_trailer(0)), "invariant violation: text v4 footer length is invalid");
  // The two lengths straddle the limit of 2^27 bytes. One byte above it is refused as invalid,
  // while the limit itself gets past that check and fails on the next, as just 8 bytes precede the
  // trailer.
  EXPECT_EQ(open_bytes(with_trailer(134'217'729)),
            "invariant violation: text v4 footer length is invalid");
  EXPECT_EQ(open_bytes(with_trailer(134'217'728)),
            "invariant violation: text v4 footer starts before object");
  // A length of 1 puts the footer at offset 7, so the final 4 of the magic is taken as the footer,
  // and its CRC is not 0.
  EXPECT_EQ(open_bytes(with_trailer(1)), "invariant violation: text v4 footer checksum mismatch");

  // The reference that the catalog holds must be the one the footer binds.
  catalog::SearchSegmentRef other = built.segment;
  // The lineage check meets the altered reference before the digests are compared, so its message
  // is the expected one.
  other.content_xxh3 ^= 1;
  EXPECT_THROW_MESSAGE(open_segment(std::make_shared<CountingRangeSource>(built.object),
                                    built.object.size(), built.state, other),
                       StorageError,
                       "invariant violation: search segment wire footer disagrees with manifest "
                       "lineage");
  catalog::SearchLsmState vector_state = built.state;
  // The kind is tested ahead of the lineage, which is why this state yields the unsupported-kind
  // message.
  vector_state.kind = catalog::SearchIndexKind::Vector;
  EXPECT_THROW_MESSAGE(open_segment(std::make_shared<CountingRangeSource>(built.object),
                                    built.object.size(), vector_state, built.segment),
                       StorageError,
                       "invariant violation: text v4 footer version/generation kind is "
                       "unsupported");
}

// The footer rules, each broken on a decoded footer of a valid segment.
TEST(TextV4SegmentRead, FooterValidationNamesTheBrokenRule) {
  const BuiltSegment built =
      testing::build_segment(testing::random_corpus(7, 120), {4, 4, {"colour", "rank"}});
  // Fatal, because some of the cases index the second dictionary entry.
  ASSERT_GE(built.footer.dictionary.size(), 2u);
  struct Case {
    const char* name;
    // The second argument is the footer's offset, so a case can also move the end of the object's
    // payload.
    std::function<void(Footer&, uint64_t&)> damage;
    const char* message;
  };
  // Each change leaves the checks ahead of its target satisfied, so the message names that rule.
  // For example, `length = at` puts the postings' end at offset + at, past the footer, without
  // overflowing, and renaming the second filter to "a" sorts it before "colour".
  const Case layout_cases[] = {
      {"version table overflows",
       [](Footer& f, auto&) { f.binding.version_table.table_offset = UINT64_MAX; },
       "text v4 version range overflows"},
      {"document table elsewhere", [](Footer& f, auto&) { f.document_table.offset += 1; },
       "text v4 document table reference is inconsistent"},
      {"document count overflows", [](Footer& f, auto&) { f.document_table.count = 1ull << 62; },
       "text v4 document table length overflows"},
      {"document digest zero", [](Footer& f, auto&) { f.document_table.checksum = 0; },
       "text v4 document table reference is inconsistent"},
      {"postings elsewhere", [](Footer& f, auto&) { f.postings_region.offset -= 1; },
       "text v4 postings region reference is inconsistent"},
      {"postings region overflows", [](Footer& f, auto&) { f.postings_region.length = UINT64_MAX; },
       "text v4 postings region overflows"},
      {"postings past footer", [](Footer& f, auto& at) { f.postings_region.length = at; },
       "text v4 postings region overlaps footer"},
      {"dictionary reordered",
       [](Footer& f, auto&) { std::swap(f.dictionary[0].first_term, f.dictionary[1].first_term); },
       "text v4 sparse dictionary is not strictly ordered"},
      {"dictionary zero terms", [](Footer& f, auto&) { f.dictionary[0].term_count = 0; },
       "text v4 sparse dictionary is not strictly ordered"},
      {"dictionary gap", [](Footer& f, auto&) { f.dictionary[1].block.offset += 1; },
       "text v4 dictionary block ranges are not contiguous"},
      {"dictionary block overflows",
       [](Footer& f, auto&) { f.dictionary[0].block.offset = UINT64_MAX; },
       "text v4 block range overflows"},
      {"dictionary wire limit", [](Footer& f, auto&) { f.dictionary[0].block.xxh3 = 0; },
       "text v4 block reference exceeds wire limits"},
      {"filters out of name order", [](Footer& f, auto&) { f.filters[1].property = "a"; },
       "text v4 filter directory is not strictly ordered"},
      {"filter count differs", [](Footer& f, auto&) { f.filters[0].row_count += 1; },
       "text v4 filter directory is inconsistent"},
      {"filter values reordered",
       [](Footer& f, auto&) { std::swap(f.filters[0].values[0], f.filters[0].values[1]); },
       "text v4 filter directory is inconsistent"},
      {"filter cardinality zero", [](Footer& f, auto&) { f.filters[1].values[0].cardinality = 0; },
       "text v4 filter cardinality is inconsistent"},
      {"dense length", [](Footer& f, auto&) { f.filters[0].values[0].block.raw_len += 8; },
       "text v4 dense filter posting length is inconsistent"},
      {"sparse length",
       [](Footer& f, auto&) {
         // One byte more than a sparse posting may have: a cardinality of 5 gives 51, whose
         // quotient 5 equals the cardinality and whose remainder 1 breaks the rule.
         auto& v = f.filters[1].values[0];
         v.block.raw_len = static_cast<uint32_t>(10 * v.cardinality + 1);
       },
       "text v4 sparse filter posting length is inconsistent"},
      {"filter gap", [](Footer& f, auto&) { f.filters[1].values[0].block.offset += 1; },
       "text v4 filter posting block ranges are not contiguous"},
      {"blocks stop short of the footer", [](Footer&, auto& at) { at += 1; },
       "text v4 payload blocks do not end at footer"},
  };
  // The cases above rely on these facts: filters[0] has to be dense for the extra 8 bytes to break
  // the dense rule, and filters[1] sparse for the tenfold limit to apply. A corpus that no longer
  // gives this shape stops the test here.
  ASSERT_EQ(built.footer.filters[0].property, "colour");
  ASSERT_EQ(built.footer.filters[0].values[0].posting_kind, search::PostingKind::Dense);
  ASSERT_EQ(built.footer.filters[1].values[0].posting_kind, search::PostingKind::Sparse);
  // The undamaged footer has to pass, or a case could fail for a reason other than its own change.
  EXPECT_NO_THROW(validate_layout(built.footer, built.footer_offset));
  for (const Case& c : layout_cases) {
    Footer footer = built.footer;
    uint64_t at = built.footer_offset;
    c.damage(footer, at);
    // validate_layout is called directly because validate_footer compares the content digest
    // first, and a changed dictionary or filter entry would fail there.
    EXPECT_EQ(error_of([&] { validate_layout(footer, at); }),
              std::string("invariant violation: ") + c.message)
        << c.name;
  }

  // Statistics against the catalog reference (the binding carries the reference, so both
  // change together).
  struct StatCase {
    const char* name;
    std::function<void(Footer&, catalog::SearchSegmentRef&, catalog::SearchLsmState&)> damage;
    const char* message;
  };
  // These cases alter the footer alone. The lineage still matches, as the binding's segment
  // reference is left as it was, and adding 1 to the total length is caught by the closing
  // comparison, where both the digest and the expected statistics differ.
  const StatCase stat_cases[] = {
      {"version table not at 8",
       [](Footer& f, auto&, auto&) { f.binding.version_table.table_offset = 16; },
       "text v4 version table does not immediately follow magic"},
      {"negative base count", [](Footer& f, auto&, auto&) { f.base_doc_count = -1; },
       "text v4 base document count is negative or exceeds u64"},
      {"negative base length", [](Footer& f, auto&, auto&) { f.base_total_len = -1; },
       "text v4 base total length is negative or exceeds u64"},
      {"digest differs", [](Footer& f, auto&, auto&) { f.base_total_len += 1; },
       "text v4 footer disagrees with segment statistics/content"},
      {"format version", [](Footer& f, auto&, auto&) { f.footer_version = 2; },
       "text v4 footer version/generation kind is unsupported"},
  };
  for (const StatCase& c : stat_cases) {
    Footer footer = built.footer;
    catalog::SearchSegmentRef segment = built.segment;
    catalog::SearchLsmState state = built.state;
    c.damage(footer, segment, state);
    EXPECT_EQ(error_of([&] { validate_footer(footer, built.footer_offset, state, segment); }),
              std::string("invariant violation: ") + c.message)
        << c.name;
  }
}

// A DeltaRun's counts are signed changes: negative ones pass where a base's would fail.
TEST(TextV4SegmentRead, DeltaCountsAreSignedChanges) {
  const BuiltSegment built = testing::build_segment(testing::random_corpus(8, 30));
  // The footer and its catalog reference restated for a segment of `role` with the counts.
  const auto restate = [&](catalog::SearchSegmentRole role, int64_t documents, int64_t length) {
    Footer footer = built.footer;
    footer.base_doc_count = documents;
    footer.base_total_len = length;
    catalog::SearchSegmentRef segment = built.segment;
    segment.role = role;
    // The counts are part of the digest, so it is computed again; the old one would make the
    // reference disagree with the footer.
    segment.content_xxh3 =
        content_digest(footer.binding.version_table, documents, length, footer.document_table,
                       footer.postings_region, footer.dictionary, footer.filters);
    // For a base the statistics stay as built, because the negative count is refused before they
    // are compared.
    if (role == catalog::SearchSegmentRole::Delta) {
      segment.stats.variant = catalog::TextSegmentStats{catalog::SearchStatValue::delta(documents),
                                                        catalog::SearchStatValue::delta(length), 0};
    }
    catalog::SearchLsmState state = built.state;
    // check_footer_lineage receives the binding, the state and the reference, so the restated
    // reference goes into all three.
    state.segments = {segment};
    footer.binding.segment = segment;
    return std::tuple{footer, segment, state};
  };
  {
    // A delta may lower the totals though it holds document records itself: its count of -3 is not
    // compared with the size of its document table.
    const auto [footer, segment, state] = restate(catalog::SearchSegmentRole::Delta, -3, -70);
    EXPECT_NO_THROW(validate_footer(footer, built.footer_offset, state, segment));
  }
  {
    // Both numbers are negative, and the count is tested before the length, so the message names
    // the count.
    const auto [footer, segment, state] = restate(catalog::SearchSegmentRole::Base, -3, -70);
    EXPECT_THROW_MESSAGE(validate_footer(footer, built.footer_offset, state, segment), StorageError,
                         "invariant violation: text v4 base document count is negative or "
                         "exceeds u64");
  }
}

}  // namespace
}  // namespace zelkra::storage::text_v4
