/*
 * Feeds record runs through the postings writer and the dictionary writer into one object, then
 * checks the result by decoding it. build() is the shared path: records go in order into the
 * writer, finish() completes the term spool, and the dictionary blocks land after the postings.
 * The large test starts from a random index and expects to read the same index back; the smaller
 * ones use handmade runs with known df values or a broken rule.
 */
#include "zelkra/storage/search/text/segment/postings_region_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/index/spool_temp_file.h"
#include "zelkra/storage/search/text/segment/dictionary_blocks.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::storage::text_v4 {
namespace {

using core::StorageError;
using Record = SortRecord;

// term -> ordinal -> (document length, positions): the postings an index must hold.
using InvertedIndex =
    std::map<std::string, std::map<uint64_t, std::pair<uint32_t, std::vector<uint32_t>>>>;

// Random documents over a Zipf-like vocabulary with CJK terms among them; a few have no token.
InvertedIndex random_index(uint64_t seed, int documents, std::vector<Record>& records) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> vocabulary;
  for (int i = 0; i < 300; ++i) {
    vocabulary.push_back(i % 7 == 0 ? "\xe6\xbc\xa2" + std::to_string(i) : "w" + std::to_string(i));
  }
  std::vector<double> weights;
  // Term i has weight 1 / (1 + i), so the first is drawn about twice as often as the second. Its
  // long posting list is what spreads over several blocks.
  for (size_t i = 0; i < vocabulary.size(); ++i) weights.push_back(1.0 / (1.0 + i));
  std::discrete_distribution<size_t> zipf(weights.begin(), weights.end());
  InvertedIndex index;
  for (int doc = 0; doc < documents; ++doc) {
    // Lengths run from 0 to 59; a document of length 0 adds no record and does not appear in the
    // index.
    const uint32_t length = static_cast<uint32_t>(rng() % 60);
    for (uint32_t pos = 0; pos < length; ++pos) {
      const std::string& term = vocabulary[zipf(rng)];
      index[term][doc].first = length;
      // pos only grows, so each list is already in the increasing order the writer demands.
      index[term][doc].second.push_back(pos);
      records.push_back(Record::occurrence(term, doc, pos, length));
    }
  }
  // Records were made document by document, but the writer needs them grouped by term. One token
  // per position means no two are equal, so the sorted run is strictly increasing.
  std::sort(records.begin(), records.end());
  return index;
}

struct Built {
  std::string object;
  PostingsRegionResult region;
  DictionaryBlocksResult dictionary;
};

Built build(const std::vector<Record>& records, PostingsRegionSettings settings,
            uint64_t dictionary_block_terms) {
  SpoolTempFile out = SpoolTempFile::create();
  SpoolTempFile terms = SpoolTempFile::create();
  // Eight bytes ahead of the postings show that block offsets count from the start of the object,
  // not from the start of the region.
  out.write_all("ZELKFT04");
  PostingsRegionWriter writer(out, terms, settings);
  for (const Record& r : records) writer.consume(r);
  Built built;
  // finish() has to come before the dictionary pass: it writes the last term's record, rewinds the
  // spool and yields the term count passed on below.
  built.region = writer.finish();
  built.dictionary =
      write_dictionary_blocks(out, terms, built.region.term_count, dictionary_block_terms,
                              settings.zstd_level, settings.block_workspace, 1 << 20);
  built.object = out.read_at(0, out.file_length());
  return built;
}

TEST(TextV4PostingsRegion, DecodesToTheInMemoryInvertedIndex) {
  std::vector<Record> records;
  const InvertedIndex index = random_index(11, 700, records);
  struct Limits {
    uint64_t block_docs;
    uint64_t workspace;
    uint64_t dictionary_terms;
  };
  // The sets press on different limits. A limit of 1 gives every posting its own block, and a
  // 4096-byte workspace closes blocks before 256 documents are reached: the smallest charge is 40
  // + 16 = 56 bytes, so at most 73 fit.
  for (const Limits l : {Limits{256, 1 << 20, 128}, Limits{1, 1 << 20, 1}, Limits{5, 65536, 3},
                         Limits{256, 4096, 128}}) {
    PostingsRegionSettings settings;
    settings.posting_block_docs = l.block_docs;
    settings.block_workspace = l.workspace;
    const Built built = build(records, settings, l.dictionary_terms);
    EXPECT_EQ(built.region.region_start, 8u);

    InvertedIndex decoded;
    PostingsRegionHasher hasher;
    // Tracks where the next block must begin, so a gap or overlap between blocks shows up at the
    // first wrong one.
    uint64_t next_offset = built.region.region_start;
    uint64_t blocks = 0;
    for (const auto& sparse : built.dictionary.sparse_dictionary) {
      const auto raw = read_block(built.object, sparse.block, "dictionary block");
      for (const TermDirectoryEntry& entry : decode_dictionary_block(raw)) {
        EXPECT_EQ(entry.df, static_cast<int64_t>(entry.live_df)) << "base df equals live df";
        uint64_t live = 0;
        for (const PostingBlockRef& ref : entry.posting_blocks) {
          EXPECT_EQ(ref.block.offset, next_offset) << "blocks follow each other in term order";
          next_offset += ref.block.stored_len;
          // The references come from the decoded dictionary, so an equal digest at the end shows
          // that they went through the term spool unchanged and in write order.
          hasher.add(ref);
          ++blocks;
          const auto postings =
              decode_posting_block(read_block(built.object, ref.block, "posting block"));
          ASSERT_EQ(postings.size(), ref.posting_count);
          // Only an upper bound, since the workspace may close a block earlier.
          EXPECT_LE(postings.size(), l.block_docs);
          EXPECT_EQ(postings.front().ordinal, ref.first_ordinal);
          EXPECT_EQ(postings.back().ordinal, ref.last_ordinal);
          uint32_t max_tf = 0, min_length = UINT32_MAX;
          for (const Posting& p : postings) {
            max_tf = std::max<uint32_t>(max_tf, p.positions.size());
            min_length = std::min(min_length, p.document_length);
            decoded[entry.term][p.ordinal] = {p.document_length, p.positions};
          }
          EXPECT_EQ(ref.max_term_frequency, max_tf) << "block maxima are the true maxima";
          EXPECT_EQ(ref.min_document_length, min_length);
          live += ref.posting_count;
        }
        EXPECT_EQ(entry.live_df, live);
      }
    }
    EXPECT_EQ(decoded, index) << l.block_docs << "/" << l.workspace;
    // The dictionary must begin right where the last posting block ends; without a dictionary, the
    // object ends there.
    EXPECT_EQ(next_offset, built.dictionary.sparse_dictionary.empty()
                               ? built.object.size()
                               : built.dictionary.sparse_dictionary.front().block.offset);
    EXPECT_EQ(blocks, built.region.posting_block_count);
    EXPECT_EQ(hasher.digest(), built.region.region_digest) << "region digest recomputes";
  }
}

TEST(TextV4PostingsRegion, DfOnlyTermsAndEmptyRuns) {
  // A DeltaRun: "gone" lost two documents and kept none; "same" lost one and gained one (its
  // addition is its posting); "new" gained one. Derived df = removals + live postings.
  PostingsRegionSettings settings;
  // The two removals for gone differ in their second argument; identical records would be refused
  // as duplicates.
  const Built built = build({Record::term_change("gone", 0, -1), Record::term_change("gone", 1, -1),
                             Record::occurrence("new", 1, 0, 2), Record::term_change("same", 2, -1),
                             Record::occurrence("same", 0, 1, 2)},
                            settings, 128);
  ASSERT_EQ(built.dictionary.sparse_dictionary.size(), 1u);
  const auto entries = decode_dictionary_block(
      read_block(built.object, built.dictionary.sparse_dictionary[0].block, "dictionary block"));
  ASSERT_EQ(entries.size(), 3u);
  // Nothing is live, but the -2 still has to reach the dictionary, so the entry stays with no
  // blocks.
  EXPECT_EQ(entries[0], (TermDirectoryEntry{"gone", -2, 0, {}}));
  EXPECT_EQ(entries[1].df, 1) << "an addition is its posting";
  EXPECT_EQ(entries[1].live_df, 1u);
  EXPECT_EQ(entries[2].df, 0) << "one removal and one posting";
  EXPECT_EQ(entries[2].live_df, 1u);

  // A reconciled run whose term nets to df 0 with no postings leaves no entry.
  PostingsRegionSettings reconciled;
  reconciled.reconciled = true;
  // With live df 0 and 2 mutations the feasible range is [-2, 0], so the -2 below sits on its
  // lower bound.
  reconciled.mutation_count = 2;
  const Built netted = build(
      {Record::term_stat_delta("gone", -2), Record::term_stat_delta("same", 0)}, reconciled, 128);
  ASSERT_EQ(netted.dictionary.sparse_dictionary.size(), 1u);
  const auto netted_entries = decode_dictionary_block(
      read_block(netted.object, netted.dictionary.sparse_dictionary[0].block, "dictionary block"));
  ASSERT_EQ(netted_entries.size(), 1u) << "a term with df 0 and no postings leaves no entry";
  EXPECT_EQ(netted_entries[0], (TermDirectoryEntry{"gone", -2, 0, {}}));
  // Without occurrences no posting block is written, so the region spans no bytes.
  EXPECT_EQ(netted.region.region_end, netted.region.region_start);

  const Built empty = build({}, settings, 128);
  EXPECT_EQ(empty.region.posting_block_count, 0u);
  // With no block reference added, the digest is the hash of the domain alone.
  EXPECT_EQ(empty.region.region_digest, core::nonzero_xxh3_64(kPostingsRegionDomain));
  EXPECT_TRUE(empty.dictionary.sparse_dictionary.empty());
}

TEST(TextV4PostingsRegion, ReconciledDfMustBeAuthenticatedAndFeasible) {
  PostingsRegionSettings settings;
  settings.reconciled = true;
  settings.mutation_count = 2;
  // Appends two one-token documents for t, giving a live df of 2 after whatever df record the
  // caller supplies.
  const auto occurrences = [](std::vector<Record> head) {
    head.push_back(Record::occurrence("t", 0, 0, 1));
    head.push_back(Record::occurrence("t", 1, 0, 1));
    return head;
  };
  // live df 2 and 2 mutations: feasible df lies in [0, 2].
  for (int64_t df : {0, 2}) {
    EXPECT_NO_THROW(build(occurrences({Record::term_stat_delta("t", df)}), settings, 128)) << df;
  }
  // The first case has no df record; the others lie one step above and one step below the range.
  const std::pair<std::vector<Record>, const char*> cases[] = {
      {occurrences({}),
       "precondition failed: text v4 reconciled postings for term t have no authenticated df"},
      {occurrences({Record::term_stat_delta("t", 3)}),
       "precondition failed: text v4 reconciled df 3 for term t leaves feasible [0, 2] bounds"},
      {occurrences({Record::term_stat_delta("t", -1)}),
       "precondition failed: text v4 reconciled df -1 for term t leaves feasible [0, 2] bounds"},
  };
  for (const auto& [records, message] : cases) {
    EXPECT_THROW_MESSAGE(build(records, settings, 128), StorageError, message);
  }
}

TEST(TextV4PostingsRegion, RefusesRunsThatBreakTheStreamRules) {
  const std::string filter_key = std::string(kFilterKeyPrefix) + "p";
  struct Case {
    const char* name;
    bool reconciled;
    std::vector<Record> records;
    // Begins with the kind of error, so a case also tells an invariant from a precondition.
    const char* message;
  };
  // A case must pass the checks that run before its own. The late filter record uses key 02 after
  // 01, so the order test succeeds and the keyspace test is the one that throws. The position
  // beyond the document is found only when the block is flushed, during finish().
  const Case cases[] = {
      {"out of order",
       false,
       {Record::occurrence("b", 0, 0, 1), Record::occurrence("a", 0, 0, 1)},
       "invariant violation: final text v4 run is not strictly sorted"},
      {"duplicate",
       false,
       {Record::occurrence("a", 0, 0, 1), Record::occurrence("a", 0, 0, 1)},
       "invariant violation: final text v4 run is not strictly sorted"},
      {"filter record after a term",
       false,
       {Record::occurrence("\x01", 0, 0, 1), Record::native_filter("\x02", 0)},
       "invariant violation: text v4 filter record appears outside the filter keyspace"},
      {"term in the filter keyspace",
       false,
       {Record::occurrence(filter_key, 0, 0, 1)},
       "invariant violation: text v4 term collides with the reserved filter keyspace"},
      {"derived df in reconciled run",
       true,
       {Record::term_change("a", 0, 1)},
       "invariant violation: text v4 reconciled run contains derived df events"},
      {"addition in a derived run",
       false,
       {Record::term_change("a", 0, 1), Record::occurrence("a", 0, 0, 1)},
       "invariant violation: text v4 derived run carries an addition its postings imply"},
      {"explicit df in derived run",
       false,
       {Record::term_stat_delta("a", 1)},
       "invariant violation: text v4 derived run contains explicit reconciled df"},
      {"document lengths differ",
       false,
       {Record::occurrence("a", 0, 0, 2), Record::occurrence("a", 0, 1, 3)},
       "invariant violation: text v4 occurrence document metadata is inconsistent"},
      {"position beyond the document",
       false,
       {Record::occurrence("a", 0, 5, 2)},
       "invariant violation: text v4 posting block input is inconsistent"},
  };
  for (const Case& c : cases) {
    PostingsRegionSettings settings;
    settings.reconciled = c.reconciled;
    settings.mutation_count = 1;
    EXPECT_THROW_MESSAGE(build(c.records, settings, 128), StorageError, c.message) << c.name;
  }

  // One document whose postings alone pass W fails before any block is written.
  std::vector<Record> long_posting;
  // Length 2000 keeps every position inside the document, so only the workspace rule can fail. It
  // throws at the 1015th position, when 4 * 1014 + 44 = 4100 passes 4096.
  for (uint32_t p = 0; p < 1100; ++p) long_posting.push_back(Record::occurrence("a", 0, p, 2000));
  PostingsRegionSettings settings;
  EXPECT_THROW_MESSAGE(
      build(long_posting, settings, 128), StorageError,
      "precondition failed: one text v4 posting exceeds the 4096-byte block workspace");
}

}  // namespace
}  // namespace zelkra::storage::text_v4
