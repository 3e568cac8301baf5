/*
 * Pins the JSON form of the Search-LSM catalog: defaults, written key order, accepted alternative
 * spellings and exact error texts with their columns. The read_text, write_text and read_error
 * helpers run a codec chosen by the aliases below, so records, tagged variants and single
 * statistic values are tested by the same means. Refusals are kept in tables of input and message,
 * while accepted input is compared with structs built by hand. Each test builds its own values and
 * depends on no other test.
 */
#include "zelkra/catalog/search_lsm_catalog.h"

#include <gtest/gtest.h>

#include "zelkra/catalog/records/catalog_test_util.h"

namespace zelkra::catalog {
namespace {

using testing::read_error;
using testing::read_text;
using testing::write_text;
using State = JsonRecord<SearchLsmState>;
using Ref = JsonRecord<SearchSegmentRef>;
using Coverage = JsonRecord<SearchCoverage>;
using SegmentStats = JsonTagged<SearchSegmentStats>;
using Disposition = JsonTagged<CoverageDisposition>;

// Ties the kDefault marks in the field tables to the member initializers of the structs, for both
// the object and the array form of a record.
TEST(SearchLsmCatalog, EveryKeyDefaults) {
  const SearchLsmState empty;
  EXPECT_EQ(read_text<State>("{}"), empty);
  EXPECT_EQ(read_text<State>("[]"), empty);
  // The reads above compare with a default-constructed state and could still pass after an
  // initializer changed, so the enum defaults are pinned by name here.
  EXPECT_EQ(empty.kind, SearchIndexKind::Vector);
  EXPECT_EQ(empty.status, SearchLsmStatus::Building);
  // The full text is compared, so this fixes the key order, and that unset optionals are written
  // as null and empty lists as [], not left out.
  EXPECT_EQ(write_text<State>(empty),
            R"({"index_name":"","kind":"vector","catalog_signature":"",)"
            R"("generation_id":"00000000-0000-0000-0000-000000000000","status":"building",)"
            R"("next_event_seq":0,"base_frontier":null,"segments":[],)"
            R"("proven_empty_event_ranges":[],"coverage":[],"compat_barrier_sst_id":null,)"
            R"("equal_lsn_conflict_count":0})");
  const SearchSegmentRef ref = read_text<Ref>("{}");
  // Delta is the second enumerator, so a merely zeroed field would be Base; this shows that an
  // absent role takes the initializer of the struct.
  EXPECT_EQ(ref.role, SearchSegmentRole::Delta);
  EXPECT_EQ(ref.format, SearchSegmentFormat::Unknown);
  EXPECT_EQ(ref.payload, SearchSegmentPayload::Complete);
  // Index 0 is the Unknown alternative, the one a default-constructed std::variant holds.
  EXPECT_EQ(ref.stats.variant.index(), 0u);
  EXPECT_EQ(write_text<Ref>(ref),
            R"({"sst_id":"00000000-0000-0000-0000-000000000000","role":"delta",)"
            R"("format":"unknown","payload":"complete","event_ranges":[],"min_lsn":0,)"
            R"("max_lsn":0,"mutation_count":0,"live_payload_count":0,"suppress_count":0,)"
            R"("content_xxh3":0,"complete_filter_properties":[],"stats":{"kind":"unknown"},)"
            R"("equal_lsn_conflict_count":0})");
  EXPECT_EQ(read_text<Coverage>("{}"), SearchCoverage{});
  // A state of seven values takes the defaults of the last five.
  const SearchLsmState seven = read_text<State>(
      R"(["i","text","sig","6fa459ea-ee8a-3ca4-894e-db77e160355e",{"active":null},5,0])");
  EXPECT_EQ(seven.kind, SearchIndexKind::Text);
  EXPECT_EQ(seven.status, SearchLsmStatus::Active);
  // An empty optional never equals a number, so this also proves that the 0 in seventh place was
  // stored as a set value.
  EXPECT_EQ(seven.base_frontier, 0u);
  EXPECT_TRUE(seven.segments.empty());
  // For these two keys an explicit null means the same as absence. The next test shows that a list
  // such as event_ranges refuses null.
  EXPECT_EQ(read_text<State>(R"({"base_frontier":null,"compat_barrier_sst_id":null})"), empty);
}

TEST(SearchLsmCatalog, RefusesWhatDoesNotParse) {
  struct Case {
    // A pointer to the read_error instance of a codec lets one table mix states, segment
    // references and coverage records.
    std::string (*read)(std::string_view);
    const char* text;
    const char* message;
  };
  // Columns count from 1 and show where reading stopped. In the first case the second "segments"
  // key fills columns 29 to 38, so the duplicate is reported at its closing quote, before its
  // value is read. The array of thirteen numbers fails on its first element, which is no string,
  // and never reaches a length check.
  const Case cases[] = {
      {&read_error<State>, R"({"segments":[],"note":[[1]],"segments":[]})",
       "duplicate field `segments` at line 1 column 38"},
      {&read_error<State>, "[0,1,2,3,4,5,6,7,8,9,10,11,12]",
       "invalid type: integer `0`, expected a string at line 1 column 2"},
      {&read_error<State>, R"(["","vector","",null])",
       "invalid type: null, expected a formatted UUID string at line 1 column 20"},
      {&read_error<State>, R"({"status":"Active"})",
       "unknown variant `Active`, expected `building` or `active` at line 1 column 18"},
      {&read_error<State>, R"({"base_frontier":"7"})",
       "invalid type: string \"7\", expected u64 at line 1 column 20"},
      {&read_error<State>, R"({"compat_barrier_sst_id":""})",
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 0 at "
       "line 1 column 27"},
      {&read_error<State>, R"({"segments":[5]})",
       "invalid type: integer `5`, expected struct SearchSegmentRef at line 1 column 14"},
      {&read_error<State>, R"({"next_event_seq":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 20"},
      {&read_error<Ref>, R"({"format":"text_v3"})",
       "unknown variant `text_v3`, expected one of `unknown`, `vector_v5_base`, `vector_v6`, "
       "`text_v3_base`, `text_v4` at line 1 column 19"},
      {&read_error<Coverage>, R"({"disposition":null})",
       "invalid type: null, expected internally tagged enum CoverageDisposition at line 1 "
       "column 19"},
      {&read_error<Coverage>, R"({"event_ranges":null})",
       "invalid type: null, expected a sequence at line 1 column 20"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.read(c.text), c.message) << c.text;
  // An undeclared key with nested values is skipped.
  EXPECT_EQ(read_text<State>(R"({"note":[{"a":[1,[2]]}],"index_name":"i"})").index_name, "i");
}

// Plain, upper-case hyphenated, braced and URN spellings must all give the same identifier.
TEST(SearchLsmCatalog, ReadsEveryUuidTextForm) {
  const core::Uuid expected = testing::uuid("6fa459ea-ee8a-3ca4-894e-db77e160355e");
  for (const char* text :
       {"6fa459eaee8a3ca4894edb77e160355e", "6FA459EA-EE8A-3CA4-894E-DB77E160355E",
        "{6fa459ea-ee8a-3ca4-894e-db77e160355e}",
        "urn:uuid:6fa459ea-ee8a-3ca4-894e-db77e160355e"}) {
    const std::string json = std::string(R"({"generation_id":")") + text + "\"}";
    EXPECT_EQ(read_text<State>(json).generation_id, expected) << text;
  }
  // One digit short: the 31 digits fill columns 19 to 49, and the error is placed at the closing
  // quote in column 50.
  EXPECT_EQ(read_error<State>(R"({"generation_id":"6fa459eaee8a3ca4894edb77e160355"})"),
            "UUID parsing failed: invalid length: expected length 32 for simple format, found 31 "
            "at line 1 column 50");
}

TEST(SearchSegmentStats, ReadsTagAnywhereWithDefaultedMembers) {
  // A default SearchStatValue holds the first alternative of its variant, uint64_t 0, so both
  // counts default to absolute 0 and not to delta 0.
  const SearchSegmentStats text_defaults{TextSegmentStats{}};
  EXPECT_EQ(read_text<SegmentStats>(R"({"kind":"text"})"), text_defaults);
  EXPECT_EQ(read_text<SegmentStats>(R"(["text"])"), text_defaults);
  const SearchSegmentStats text{
      TextSegmentStats{SearchStatValue::delta(-3), SearchStatValue::absolute(120), 0}};
  const std::string written = write_text<SegmentStats>(text);
  EXPECT_EQ(written, R"({"kind":"text","doc_count":{"delta":-3},"total_len":{"absolute":120},)"
                     R"("term_df_violation_count":0})");
  EXPECT_EQ(read_text<SegmentStats>(written), text);
  // With the tag last, the members come before the variant is known, so they have to be kept until
  // "kind" is found.
  EXPECT_EQ(read_text<SegmentStats>(R"({"total_len":{"absolute":120},"doc_count":{"delta":-3},)"
                                    R"("kind":"text"})"),
            text);
  EXPECT_EQ(read_text<SegmentStats>(R"({"kind":"vector","live_count":{"delta":-3}})"),
            (SearchSegmentStats{VectorSegmentStats{SearchStatValue::delta(-3)}}));
  // The key doc_count belongs to the text variant. Under "vector" it is undeclared and skipped,
  // which leaves live_count at its default.
  EXPECT_EQ(read_text<SegmentStats>(R"({"kind":"vector","doc_count":{"absolute":4}})"),
            (SearchSegmentStats{VectorSegmentStats{}}));
  // A live_count of 5 is no valid statistic value, yet it passes because the unknown variant
  // declares no members and so never decodes it.
  EXPECT_EQ(read_text<SegmentStats>(R"({"kind":"unknown","live_count":5})"), SearchSegmentStats{});
  // Both ends of the ranges: the smallest int64_t as a delta and the largest uint64_t as an
  // absolute value must survive without a detour through floating point.
  EXPECT_EQ(read_text<SegmentStats>(R"({"kind":"text","doc_count":{"delta":-9223372036854775808},)"
                                    R"("total_len":{"absolute":18446744073709551615}})"),
            (SearchSegmentStats{TextSegmentStats{SearchStatValue::delta(INT64_MIN),
                                                 SearchStatValue::absolute(UINT64_MAX), 0}}));
  EXPECT_EQ(write_text<JsonSearchStatValue>(SearchStatValue::delta(INT64_MIN)),
            R"({"delta":-9223372036854775808})");
}

TEST(SearchSegmentStats, RefusesBadTagsAndStatValues) {
  struct Case {
    const char* text;
    const char* message;
  };
  // A bad or repeated tag is reported where it stands, but member errors carry the position of the
  // closing brace, since members are decoded after the whole object has been read. The repeated
  // "kind" stops at column 21, its own closing quote, while the repeated "doc_count" is reported
  // at column 69, the end of the text. In array form the reported length leaves out the tag, so
  // ["unknown",1] has length 1.
  const Case cases[] = {
      {R"({"kind":"Text"})",
       "unknown variant `Text`, expected one of `unknown`, `vector`, `text` at line 1 column 14"},
      {R"({"kind":{"text":null}})",
       "invalid type: map, expected variant identifier at line 1 column 8"},
      {R"({"live_count":{"absolute":1}})", "missing field `kind` at line 1 column 29"},
      {R"({"kind":"text","kind":"text"})", "duplicate field `kind` at line 1 column 21"},
      {R"(["unknown",1])", "invalid length 1, expected 0 elements in sequence at line 1 column 13"},
      {R"(["vector",{"absolute":1},2])",
       "invalid length 2, expected 1 element in sequence at line 1 column 27"},
      {R"({"kind":"text","doc_count":5})",
       "invalid type: integer `5`, expected string or map at line 1 column 29"},
      {R"({"kind":"text","doc_count":"absolute"})",
       "invalid type: unit variant, expected newtype variant at line 1 column 38"},
      {R"({"kind":"text","doc_count":{"absolute":1,"delta":2}})",
       "invalid value: map, expected map with a single key at line 1 column 52"},
      {R"({"kind":"text","doc_count":{}})",
       "invalid value: map, expected map with a single key at line 1 column 30"},
      {R"({"kind":"text","doc_count":{"absolute":-1}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 43"},
      {R"({"kind":"text","doc_count":{"absolute":1.0}})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 44"},
      {R"({"kind":"text","doc_count":{"delta":9223372036854775808}})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 57"},
      {R"({"kind":"text","doc_count":{"relative":1}})",
       "unknown variant `relative`, expected `absolute` or `delta` at line 1 column 42"},
      {R"({"kind":"text","doc_count":{"absolute":1},"doc_count":{"absolute":2}})",
       "duplicate field `doc_count` at line 1 column 69"},
      {"null",
       "invalid type: null, expected internally tagged enum SearchSegmentStats at line 1 "
       "column 4"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error<SegmentStats>(c.text), c.message) << c.text;
}

TEST(CoverageDisposition, ReadsUnitAndStructVariants) {
  // The segment variant has no members, so an extra key is skipped in object form; the array form
  // refuses surplus elements, as the cases below show.
  EXPECT_EQ(read_text<Disposition>(R"({"kind":"segment","extra":[1,2]})"),
            (CoverageDisposition{SegmentDisposition{}}));
  // 65535 is the largest uint16_t; the table below refuses 65536.
  const CoverageDisposition proven{ProvenEmptyDisposition{65535, 5}};
  EXPECT_EQ(read_text<Disposition>(
                R"({"kind":"proven_empty","classifier_version":65535,"before_after_digest":5})"),
            proven);
  EXPECT_EQ(read_text<Disposition>(R"(["proven_empty",65535,5])"), proven);
  EXPECT_EQ(write_text<Disposition>(proven),
            R"({"kind":"proven_empty","classifier_version":65535,"before_after_digest":5})");
  EXPECT_EQ(read_text<Disposition>(R"(["logical_rewrite",9])"),
            (CoverageDisposition{LogicalRewriteDisposition{9}}));
  // The digest key of another variant is ignored here, not taken as an error.
  EXPECT_EQ(read_text<Disposition>(
                R"({"kind":"logical_rewrite","input_coverage_digest":9,"before_after_digest":5})"),
            (CoverageDisposition{LogicalRewriteDisposition{9}}));
  EXPECT_EQ(write_text<Disposition>(CoverageDisposition{}), R"({"kind":"unknown"})");
  struct Case {
    const char* text;
    const char* message;
  };
  // Both members of proven_empty are required, so leaving out either one fails. Too few array
  // elements are reported with the name of the variant's shape, too many with the plain sequence
  // message.
  const Case cases[] = {
      {R"({"kind":"proven_empty","classifier_version":1})",
       "missing field `before_after_digest` at line 1 column 46"},
      {R"({"kind":"proven_empty","before_after_digest":5})",
       "missing field `classifier_version` at line 1 column 47"},
      {R"({"kind":"proven_empty","classifier_version":65536,"before_after_digest":5})",
       "invalid value: integer `65536`, expected u16 at line 1 column 74"},
      {R"(["proven_empty",1])",
       "invalid length 1, expected struct variant CoverageDisposition::ProvenEmpty with 2 "
       "elements at line 1 column 18"},
      {R"(["proven_empty",1,5,6])",
       "invalid length 3, expected 2 elements in sequence at line 1 column 22"},
      {R"(["logical_rewrite"])",
       "invalid length 0, expected struct variant CoverageDisposition::LogicalRewrite with 1 "
       "element at line 1 column 19"},
      {R"({"kind":"other"})",
       "unknown variant `other`, expected one of `unknown`, `segment`, `proven_empty`, "
       "`logical_rewrite` at line 1 column 15"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error<Disposition>(c.text), c.message) << c.text;
}

// Catalog equality is the defaulted member-wise comparison, so list order, the tag of a count and
// a set or unset optional each matter.
TEST(SearchLsmCatalog, EqualityIsElementByElementInOrder) {
  SearchSegmentRef ref;
  ref.complete_filter_properties = {"a", "b"};
  SearchLsmState a;
  a.segments = {ref};
  SearchLsmState b = a;
  EXPECT_EQ(a, b);
  b.segments[0].complete_filter_properties = {"b", "a"};
  EXPECT_NE(a, b);
  // b is reset to a before each new change, so that every inequality has a single cause.
  b = a;
  b.segments[0].stats.variant = TextSegmentStats{SearchStatValue::delta(0), {}, 0};
  SearchLsmState c = a;
  c.segments[0].stats.variant = TextSegmentStats{SearchStatValue::absolute(0), {}, 0};
  EXPECT_NE(b, c);  // a count compares by its tag as well as its number
  b = a;
  b.base_frontier = 0;
  // a has no base_frontier while b holds 0, and an empty optional differs from any set value.
  EXPECT_NE(a, b);
  // Ranges are written as they stand: {9, 9}, whose start equals its end, is neither dropped nor
  // merged.
  EXPECT_EQ(write_text<ListOf<JsonRecord<SearchEventRange>>>(
                std::vector<SearchEventRange>{{1, 5}, {9, 9}}),
            R"([{"start":1,"end":5},{"start":9,"end":9}])");
}

}  // namespace
}  // namespace zelkra::catalog
