// The label membership index: build, open, page checks, the batch walk and membership.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/storage/index/label/label_index_builder.h"
#include "zelkra/storage/index/label/label_index_reader.h"
#include "zelkra/storage/testing/paged_index_test_sources.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::storage {
namespace {

using core::StorageError;
using testing_paged::CountingRangeSource;
using testing_paged::StringRangeSource;

// Writes n big-endian into bytes 8 to 15, so that comparing ids byte by byte gives the order of
// their numbers. For n = 258, byte 14 is 1 and byte 15 is 2, which sorts after n = 257. The tests
// rely on this when they list expected ids by counting upwards.
core::NodeId label_node(uint64_t n) {
  core::NodeId id;
  for (int i = 0; i < 8; ++i) id.bytes[8 + i] = static_cast<uint8_t>(n >> (56 - 8 * i));
  id.bytes[0] = 0xA0;  // above 0x7F: ids compare as unsigned bytes
  return id;
}

// A table id made of one repeated byte, so that two tables in a test differ by their fill alone
// and the hex form in a file name is easy to spell out.
core::Uuid binding_of(uint8_t fill) {
  core::Uuid id;
  id.bytes.fill(fill);
  return id;
}

// "graph" shows up as the first part of the built object's full path, but not in the path that the
// descriptor keeps.
const NamespacePaths kPaths{"", "graph"};

// Linux only, as it lists /proc/self/fd. The directory iterator holds a descriptor of its own
// while it runs, which is counted too, so a single result means little: compare two calls.
size_t open_descriptor_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

// One built index held in memory, with header, pages and footer in `bytes`. Copying it copies the
// bytes, so a test can damage the copy and still take intact pages from the original.
struct Index {
  std::string bytes;
  catalog::LabelIndexDescriptor descriptor;
  std::string path;
  core::Uuid binding;
};

// Builds from (label, node) postings in the given order through a small sort budget.
std::optional<Index> try_build(const std::vector<std::pair<uint32_t, uint64_t>>& postings,
                               const core::Uuid& binding, uint32_t level = 0) {
  // The order of `postings` does not matter, since the records are sorted before the pages are
  // written. Duplicates are not merged: the same label and node twice makes the build throw.
  ExternalPairSorter sorter(4096);
  for (const auto& [label, n] : postings) sorter.push(label, "", label_node(n));
  auto built = LabelIndexBuilder::build(std::move(sorter), kPaths, level, binding);
  // No result means that there was nothing to index; a bad record is reported by an exception
  // instead.
  if (!built) return std::nullopt;
  std::string bytes = testing_paged::file_bytes(built->file);
  EXPECT_EQ(bytes.size(), built->length);
  return Index{std::move(bytes), built->descriptor, built->path.text(), binding};
}

// For postings that must give an index. A missing one is recorded as a test failure and an empty
// Index is returned, because gtest's fatal assertions cannot be used in a function that returns a
// value.
Index build(const std::vector<std::pair<uint32_t, uint64_t>>& postings,
            const core::Uuid& binding = binding_of(0x5A)) {
  auto index = try_build(postings, binding);
  EXPECT_TRUE(index.has_value());
  return index ? std::move(*index) : Index{};
}

// Three labels over 1,000 nodes, pushed node by node as a flush would: node i carries label 0
// when i is even, label 1 when i is a multiple of 3, and label 7 always.
std::vector<std::pair<uint32_t, uint64_t>> three_labels() {
  std::vector<std::pair<uint32_t, uint64_t>> postings;
  // Labels are interleaved here, while the index keeps them together: sorted, label 0 takes
  // positions 0 to 499, label 1 takes 500 to 833 and label 7 takes 834 to 1833. At 170 postings to
  // a leaf, label 7 therefore starts in leaf 4, and leaves 3 and 5 each hold a single label. The
  // damage tests choose their pages by this layout, so a change here moves their targets.
  for (uint64_t i = 0; i < 1000; ++i) {
    if (i % 2 == 0) postings.emplace_back(0, i);
    if (i % 3 == 0) postings.emplace_back(1, i);
    postings.emplace_back(7, i);
  }
  return postings;
}

// The expected answer for three_labels, worked out without the index. It must be kept in step with
// the rules there; numbers from 1000 up and labels other than 0, 1 and 7 give false.
bool carries(uint32_t label, uint64_t i) {
  return i < 1000 && (label == 7 || (label == 0 && i % 2 == 0) || (label == 1 && i % 3 == 0));
}

// The source lives only for this call. The layout that comes back is used afterwards with other
// sources over the same bytes, and also with copies whose pages were changed after opening.
OpenedLabelIndex open_index(const Index& index) {
  StringRangeSource source(index.bytes);
  return LabelIndexReader::open(source, index.descriptor.per_label_counts, index.bytes.size(),
                                index.binding);
}

// Takes off the 64-byte header and the 72-byte footer: an object of 4232 bytes leaves 4096, which
// is one page.
uint32_t page_count(const Index& index) {
  return static_cast<uint32_t>((index.bytes.size() - 64 - 72) / 4096);
}

std::string page(const Index& index, uint32_t n) { return index.bytes.substr(64 + n * 4096, 4096); }

// `bytes` must be exactly 4096 long; any other length would shift the later pages and the footer.
// The page's CRC is left as it comes in, so call rebind afterwards when the CRC is not what the
// test is about.
void put_page(Index& index, uint32_t n, std::string_view bytes) {
  index.bytes.replace(64 + n * 4096, 4096, bytes);
}

// Rewrites page n's binding CRC after a deliberate change, so that only the change is wrong.
void rebind(Index& index, uint32_t n) {
  // The region CRC is taken from bytes 44 to 47 of the footer, copied with memcpy because that
  // address need not be aligned for a 32-bit read. It goes into the CRC of each page, together
  // with the page number and the table id. The footer itself can stay unchanged, because opening
  // an index reads no page.
  uint32_t region_crc;
  std::memcpy(&region_crc, index.bytes.data() + index.bytes.size() - 72 + 44, 4);
  std::string p = page(index, n);
  // The page's CRC sits in bytes 12 to 15 of its 16-byte header. Both n and index.binding must be
  // those that the reader will use, or the check fails for that reason instead.
  paged_index::store_u32(p.data() + 12, LabelIndexPage::bound_crc(p, n, index.binding, region_crc));
  put_page(index, n, p);
}

TEST(LabelIndexBuilder, OneLabelOneNodeIsOneLeafWithItsFooter) {
  const Index index = build({{3, 42}}, binding_of(0xAB));
  // 64 bytes of header, one page of 4096 and 72 bytes of footer.
  EXPECT_EQ(index.bytes.size(), 4232u);
  std::string hex;
  for (int i = 0; i < 16; ++i) hex += "ab";
  // The file name is the table id in lower-case hex, 32 characters for its 16 bytes.
  EXPECT_EQ(index.descriptor.path, "sst/level0/" + hex + "-nodes.labelidx.pidx");
  EXPECT_EQ(index.path, "graph/sst/level0/" + hex + "-nodes.labelidx.pidx");
  EXPECT_EQ(index.descriptor.size_bytes, 4232u);
  EXPECT_EQ(index.descriptor.label_count, 1u);
  EXPECT_EQ(index.descriptor.posting_count, 1u);
  EXPECT_EQ(index.descriptor.format, catalog::SidecarFormat::PagedV1);
  EXPECT_EQ(index.descriptor.per_label_counts, (PerLabelCounts{{3, 1}}));

  // With a single leaf there is no internal page, so leaf 0 is itself the root.
  const auto header = PagedIndexHeader::parse(index.bytes, PagedIndexKind::LabelMembership);
  EXPECT_EQ(header.root_page, 0u);
  EXPECT_EQ(header.page_count, 1u);
  // The footer starts at 64 + 4096 = 4160, and its region length is the same number, as it covers
  // header and pages but not the footer.
  const auto footer = LabelIndexFooter::parse(std::string_view(index.bytes).substr(4160));
  EXPECT_EQ(footer.region_length, 4160u);
  EXPECT_EQ(footer.binding, binding_of(0xAB));
  // This checksum ties the footer to the manifest's counts label by label, which a total alone
  // could not do.
  EXPECT_EQ(footer.counts_checksum, LabelIndexFooter::counts_crc({{3, 1}}));
  // The bound page no longer passes the plain paged-index check.
  EXPECT_THROW(PagedIndexPage::verify_checksum(page(index, 0), true), StorageError);

  const OpenedLabelIndex opened = open_index(index);
  EXPECT_EQ(opened.layout.page_count, 1u);
  EXPECT_EQ(opened.layout.entry_count, 1u);
  EXPECT_EQ(opened.counters.bytes_fetched, 136u);
  EXPECT_EQ(opened.counters.pages_fetched, 0u);
  // verify reports a mismatch by throwing, so returning normally is the whole check.
  LabelIndexPage::verify(page(index, 0), 0, opened.layout);
}

TEST(LabelIndexBuilder, AnEmptySorterMakesNoIndexAndBadRecordsFailTheBuild) {
  EXPECT_FALSE(try_build({}, binding_of(1)));
  // Level and name follow the caller's level.
  EXPECT_EQ(try_build({{0, 1}}, binding_of(1), 4)->descriptor.path.substr(0, 11), "sst/level4/");

  // A label posting has no property key, so a record that carries one must stop the build rather
  // than lose its key without notice.
  ExternalPairSorter keyed(4096);
  keyed.push(0, "name", label_node(1));
  EXPECT_THROW_MESSAGE(LabelIndexBuilder::build(std::move(keyed), kPaths, 0, binding_of(1)),
                       StorageError,
                       "invariant violation: label-index scratch record unexpectedly carries a "
                       "property key");
  // The failed build closes its spool files: none stays open.
  const size_t fds_before = open_descriptor_count();
  // Sorted, the keys are (1, 5), (2, 5), (2, 5). The order of input is fine, but the last two are
  // equal and so not strictly ascending.
  EXPECT_THROW_MESSAGE(try_build({{2, 5}, {1, 5}, {2, 5}}, binding_of(1)), StorageError,
                       "invariant violation: paged-index input keys must be strictly ascending");
  EXPECT_EQ(open_descriptor_count(), fds_before);
}

// A posting takes 24 bytes in a leaf: 2 for the key length, 20 for the label and node id, 2 for
// the length of the empty value. After the 16-byte page header, (4096 - 16) / 24 = 170 of them
// fill the page exactly.
TEST(LabelIndexBuilder, A171stPostingNeedsASecondLeafAndARoot) {
  std::vector<std::pair<uint32_t, uint64_t>> postings;
  for (uint64_t i = 0; i < 171; ++i) postings.emplace_back(9, i);
  const Index index = build(postings);
  const auto header = PagedIndexHeader::parse(index.bytes, PagedIndexKind::LabelMembership);
  EXPECT_EQ(header.leaf_count, 2u);
  EXPECT_EQ(header.page_count, 3u);
  // Leaves come first in the file, as pages 0 and 1, and the root that points at them follows as
  // page 2.
  EXPECT_EQ(header.root_page, 2u);
  EXPECT_EQ(index.bytes.size(), 64u + 3 * 4096 + 72);
}

TEST(LabelIndexReader, ThreeLabelsOverAThousandNodesOpenAndEveryPageVerifies) {
  const Index index = build(three_labels());
  EXPECT_EQ(index.descriptor.per_label_counts, (PerLabelCounts{{0, 500}, {1, 334}, {7, 1000}}));
  EXPECT_EQ(index.descriptor.posting_count, 1834u);
  const OpenedLabelIndex opened = open_index(index);
  EXPECT_EQ(opened.layout.leaf_count, 11u);  // ceil(1834 / 170)
  // This covers the root too, not just the leaves. Each page is verified under its own number,
  // which is part of its CRC.
  for (uint32_t n = 0; n < page_count(index); ++n) {
    LabelIndexPage::verify(page(index, n), n, opened.layout);
  }
  // The root has one entry for each leaf, so the tree has two levels, the number on which the read
  // counts of the membership test depend.
  const auto root = LabelIndexPage::load(page(index, opened.layout.root_page),
                                         opened.layout.root_page, opened.layout);
  EXPECT_EQ(root.size(), 11u);
}

TEST(LabelIndexReader, MembershipOf513IdsDescendsOncePerChunkAndMatchesTheLabels) {
  const Index index = build(three_labels());
  StringRangeSource inner(index.bytes);
  // The standard fixes the sequence of this generator, so a constant seed gives the same ids on
  // every run.
  std::mt19937_64 rng(513);
  std::vector<core::NodeId> ids;
  std::vector<uint64_t> numbers;
  for (int i = 0; i < 513; ++i) {
    numbers.push_back(rng() % 1100);  // some beyond the table, some repeated
    ids.push_back(label_node(numbers.back()));
  }
  // The last id is the only one in the second chunk. Making it equal to id 3 puts a duplicate on
  // both sides of the chunk boundary, and each must get its own flag.
  ids[512] = ids[3];
  numbers[512] = numbers[3];
  // Label 2 has no postings but lies between labels 1 and 7, so the descent still reaches leaves
  // and must find nothing there.
  for (const uint32_t label : {0u, 1u, 7u, 2u}) {
    CountingRangeSource source(inner);
    const LabelMembership result = LabelIndexReader::membership(
        source, index.bytes.size(), index.descriptor.per_label_counts, index.binding, label, ids);
    // Fatal on a mismatch, because the loop below indexes `present` by input position.
    ASSERT_EQ(result.present.size(), 513u);
    for (size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(result.present[i], carries(label, numbers[i])) << "label " << label << " id " << i;
    }
    // Open, then two levels for the chunk of 512 and two for the chunk of 1.
    EXPECT_EQ(source.batched_reads.load(), 5u) << label;
    EXPECT_EQ(source.single_reads.load(), 0u);
    EXPECT_EQ(result.counters.bytes_fetched, 136 + result.counters.pages_fetched * 4096);
  }
  // An empty id list still opens the index, and so still checks it against the manifest, but asks
  // for no page.
  CountingRangeSource source(inner);
  const LabelMembership none = LabelIndexReader::membership(
      source, index.bytes.size(), index.descriptor.per_label_counts, index.binding, 7, {});
  EXPECT_TRUE(none.present.empty());
  EXPECT_EQ(source.reads(), 1u);
  EXPECT_EQ(none.counters.bytes_fetched, 136u);
}

TEST(LabelIndexReader, BatchWalkReturns512IdsThenTheRestAfterTheCursor) {
  const Index index = build(three_labels());
  StringRangeSource source(index.bytes);
  OpenedLabelIndex opened = open_index(index);
  // Label 7 is the only one here with more than 512 postings. Labels 2 and 8 have none, one
  // between present labels and one past the last, and both give a single empty batch with no
  // cursor.
  const struct {
    uint32_t label;
    std::vector<size_t> batches;
  } cases[] = {{7, {512, 488}}, {0, {500}}, {1, {334}}, {2, {0}}, {8, {0}}};
  for (const auto& c : cases) {
    std::vector<core::NodeId> all;
    std::optional<core::NodeId> cursor;
    std::vector<size_t> sizes;
    // The limit of five batches in the loop condition turns a cursor that does not move forward
    // into a failed comparison instead of an endless test.
    do {
      const LabelScanBatch batch =
          LabelIndexReader::next_batch(source, opened.layout, c.label, cursor, opened.counters);
      sizes.push_back(batch.ids.size());
      if (batch.cursor) {
        // The cursor is exclusive: it names the last id already returned, and the next batch
        // starts after it.
        EXPECT_EQ(*batch.cursor, batch.ids.back());
      }
      all.insert(all.end(), batch.ids.begin(), batch.ids.end());
      cursor = batch.cursor;
    } while (cursor && sizes.size() < 5);
    EXPECT_EQ(sizes, c.batches) << c.label;
    std::vector<core::NodeId> expected;
    for (uint64_t i = 0; i < 1000; ++i) {
      if (carries(c.label, i)) expected.push_back(label_node(i));
    }
    EXPECT_EQ(all, expected) << c.label;
  }
  EXPECT_GT(opened.counters.leaf_entries, 0u);
}

// Every posting of a label, as the batch walk from no cursor and then from each cursor gives
// them.
std::vector<core::NodeId> batch_walk(RangeSource& source, const LabelIndexLayout& layout,
                                     uint32_t label) {
  // This walk serves as the reference for `postings`. Its counters are thrown away, and errors
  // from next_batch pass through to the caller, which the damage test relies on.
  std::vector<core::NodeId> all;
  std::optional<core::NodeId> cursor;
  LabelIndexReadCounters counters;
  do {
    const LabelScanBatch batch =
        LabelIndexReader::next_batch(source, layout, label, cursor, counters);
    all.insert(all.end(), batch.ids.begin(), batch.ids.end());
    cursor = batch.cursor;
  } while (cursor);
  return all;
}

TEST(LabelIndexReader, PostingsGiveTheBatchWalksIdsInRunsOfLeaves) {
  // Random postings of up to five labels over up to 40,000 nodes (hundreds of leaves).
  for (const uint64_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    std::mt19937_64 rng(seed);
    const uint64_t nodes = 1 + rng() % 40000;
    const uint32_t labels = 1 + static_cast<uint32_t>(rng() % 5);
    std::vector<std::pair<uint32_t, uint64_t>> postings;
    for (uint64_t i = 0; i < nodes; ++i) {
      for (uint32_t l = 0; l < labels; ++l) {
        // Label l * 3 lands on about one node in l + 2: half of them for label 0, a sixth for
        // label 12. The labels thus differ in length, and the steps of 3 leave unused ids between
        // them.
        if (rng() % (l + 2) == 0) postings.emplace_back(l * 3, i);
      }
    }
    // A seed with few nodes could produce no posting, and then there would be no index to test.
    if (postings.empty()) postings.emplace_back(0, 0);
    const Index index = build(postings);
    const OpenedLabelIndex opened = open_index(index);
    StringRangeSource inner(index.bytes);
    // Covers present labels, the gaps between them and ids past the last. With two labels it runs
    // from 0 to 6, of which 0 and 3 may have postings.
    for (uint32_t label = 0; label <= labels * 3; ++label) {
      uint64_t count = 0;
      // A label that is not in the manifest keeps a count of 0, and both walks must then return
      // nothing.
      for (const auto& [l, n] : index.descriptor.per_label_counts) {
        if (l == label) count = n;
      }
      const std::vector<core::NodeId> walked = batch_walk(inner, opened.layout, label);
      ASSERT_EQ(walked.size(), count) << seed << " " << label;
      CountingRangeSource source(inner);
      LabelIndexReadCounters counters;
      EXPECT_EQ(LabelIndexReader::postings(source, opened.layout, label, count, counters), walked)
          << seed << " " << label;
      // The descent's pages one by one, the leaves after the first in runs.
      const uint64_t leaves = count / 170 + 2;
      // A label can start in the middle of a leaf, which is why `leaves` adds 2 to the quotient.
      // For 20,000 postings that is 117 + 2 = 119 leaves, and 119 / 64 + 2 allows 3 requests,
      // where one request per leaf would be far above the bound.
      EXPECT_LE(source.exact_reads.load(), leaves / kPostingLeavesPerRead + 2) << seed;
      EXPECT_EQ(counters.bytes_fetched, counters.pages_fetched * 4096);
      // Fewer postings expected than the index holds: the walk stops once past them.
      if (count > 1000) {
        // More than 1000 postings spread over at least six leaves, so a walk that stops early is
        // clearly shorter than the full one. What it returns must be a true prefix: longer than
        // the 10 expected, with no id skipped.
        const std::vector<core::NodeId> short_walk =
            LabelIndexReader::postings(inner, opened.layout, label, 10, counters);
        EXPECT_GT(short_walk.size(), 10u);
        EXPECT_LT(short_walk.size(), count);
        EXPECT_TRUE(std::equal(short_walk.begin(), short_walk.end(), walked.begin()));
      }
    }
  }
}

TEST(LabelIndexReader, PostingsFailAsTheBatchWalkFailsOnDamage) {
  const Index intact = build(three_labels());
  // The layout comes from the intact index once. The damaged copies are walked with it, so each
  // error arises while reading pages, not while opening.
  const OpenedLabelIndex opened = open_index(intact);
  const uint32_t last_leaf = opened.layout.leaf_count - 1;
  // `damage` edits a copy of the intact index in place. The message must be the same from the
  // batch walk and from `postings`, so that callers can switch between them without seeing other
  // errors.
  struct Case {
    const char* name;
    uint32_t label;
    std::function<void(Index&)> damage;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a link that skips a leaf", 7,
       [](Index& index) {
         // Bytes 8 to 11 of a leaf hold the number of the next leaf. Leaf 5 should name 6; naming
         // 7 would silently drop the 170 postings of leaf 6.
         std::string leaf = page(index, 5);
         paged_index::store_u32(leaf.data() + 8, 7);
         put_page(index, 5, leaf);
         rebind(index, 5);
       },
       "invariant violation: label-index leaf chain is not contiguous"},
      {"a chain that ends early", 7,
       [](Index& index) {
         std::string leaf = page(index, 6);
         // Leaf 6 now claims to be the last one, although the layout has leaves up to 10. Without
         // the check, label 7 would just look shorter.
         paged_index::store_u32(leaf.data() + 8, kPagedIndexNoLink);
         put_page(index, 6, leaf);
         rebind(index, 6);
       },
       "invariant violation: label-index leaf chain ends before the final leaf"},
      {"swapped leaves", 7,
       [&](Index& index) {
         // Both pages are taken from `intact`, since the first put_page has already overwritten
         // leaf 3 in the copy. There is no rebind here: the contents are unchanged, and it is the
         // page number within the CRC that gives the swap away.
         put_page(index, 3, page(intact, 4));
         put_page(index, 4, page(intact, 3));
       },
       "invariant violation: label-index page/footer binding checksum mismatch"},
      {"an entry past its page", 7,
       [](Index& index) {
         std::string leaf = page(index, 4);
         // With 4000 stored here, decoding goes on after the 170 entries that fill the page, and
         // the next key length would have to be read at byte 4096, beyond its end.
         paged_index::store_u32(leaf.data() + 4, 4000);
         put_page(index, 4, leaf);
         rebind(index, 4);
       },
       "invariant violation: truncated paged-index u16"},
      {"a key of another width", 1,
       [](Index& index) {
         // Leaf 3 (within label 1's postings) is full: its last entry, at byte 4072, becomes
         // an 18-byte key with a 2-byte value in the same 24 bytes.
         std::string leaf = page(index, 3);
         // The entry must keep its 24 bytes or another check would fail first: 2 + 20 + 2 before,
         // 2 + 18 + 2 + 2 now. The new value length goes to bytes 4092 and 4093, right after the
         // shortened key.
         leaf[4072] = 18;
         leaf[4092] = 2;
         leaf[4093] = 0;
         put_page(index, 3, leaf);
         rebind(index, 3);
       },
       "invariant violation: label-index membership key has invalid width"},
  };
  for (const auto& c : cases) {
    Index index = intact;
    c.damage(index);
    StringRangeSource source(index.bytes);
    EXPECT_THROW_MESSAGE(batch_walk(source, opened.layout, c.label), StorageError, c.message)
        << c.name;
    LabelIndexReadCounters counters;
    EXPECT_THROW_MESSAGE(LabelIndexReader::postings(source, opened.layout, c.label, 1000, counters),
                         StorageError, c.message)
        << c.name;
  }
  StringRangeSource source(intact.bytes);
  QueryLimits limits;
  // The steady clock never runs backwards, so this deadline has been reached by the time the
  // reader looks at it.
  limits.deadline = std::chrono::steady_clock::now();
  LabelIndexReadCounters counters;
  EXPECT_THROW_MESSAGE(
      LabelIndexReader::postings(source, opened.layout, 7, 1000, counters, &limits), StorageError,
      "read query exceeded its deadline");
  // The same call without limits succeeds, which shows that the deadline alone caused the error.
  EXPECT_EQ(LabelIndexReader::postings(source, opened.layout, 7, 1000, counters).size(), 1000u);
  EXPECT_LT(last_leaf, opened.layout.page_count);
}

TEST(LabelIndexReader, MovedOrForeignPagesFailTheirBindingCheck) {
  const std::string mismatch =
      "invariant violation: label-index page/footer binding checksum mismatch";
  const Index original = build(three_labels());
  // Node 998 is the last one with label 0, at position 499 and thus in leaf 2, while 4 is in leaf
  // 0. Node 999 is odd and must come back false, so the intact index gives both answers.
  const std::vector<core::NodeId> ids = {label_node(4), label_node(998), label_node(999)};
  // Label 0's postings start in leaf 0.
  auto membership = [&](const Index& index) {
    StringRangeSource source(index.bytes);
    return LabelIndexReader::membership(source, index.bytes.size(),
                                        index.descriptor.per_label_counts, index.binding, 0, ids);
  };
  EXPECT_EQ(membership(original).present, (std::vector<bool>{true, true, false}));

  // Two pages of the same index trade places. Their contents and CRCs are as built, but each now
  // stands under the wrong page number.
  Index swapped = original;
  const uint32_t last_leaf = open_index(original).layout.leaf_count - 1;
  put_page(swapped, 0, page(original, last_leaf));
  put_page(swapped, last_leaf, page(original, 0));
  EXPECT_THROW_MESSAGE(membership(swapped), StorageError, mismatch);
  // Opening the swapped index succeeds, as header and footer are untouched; the damage is found
  // when the page itself is checked.
  EXPECT_THROW_MESSAGE(LabelIndexPage::verify(page(swapped, 0), 0, open_index(swapped).layout),
                       StorageError, mismatch);

  // Same postings under another table's id: byte-identical pages but for their CRCs.
  const Index other = build(three_labels(), binding_of(0x11));
  // This page keeps its number and its postings, so the table id is what makes its CRC fail.
  Index copied = original;
  put_page(copied, 0, page(other, 0));
  EXPECT_THROW_MESSAGE(membership(copied), StorageError, mismatch);
  StringRangeSource source(copied.bytes);
  OpenedLabelIndex opened = open_index(copied);
  EXPECT_THROW_MESSAGE(
      LabelIndexReader::next_batch(source, opened.layout, 0, std::nullopt, opened.counters),
      StorageError, mismatch);
}

TEST(LabelIndexReader, OpenRefusesObjectsThatDisagreeWithTheManifest) {
  const Index index = build(three_labels());
  const PerLabelCounts counts = index.descriptor.per_label_counts;
  const std::string disagrees =
      "invariant violation: label-index footer disagrees with header/manifest binding";
  const std::string unordered =
      "invariant violation: label-index per-label counts are not strictly ordered/non-zero";
  // `change` may alter the object, the manifest's counts, its size and the table id, in that order
  // of parameters. Each case breaks one agreement between them.
  struct Case {
    const char* name;
    std::function<void(std::string&, PerLabelCounts&, uint64_t&, core::Uuid&)> change;
    std::string message;
  };
  // Counts of 500, 334 and 999 add up to 1833, not 1834. Renaming label 7 to 8 leaves the sum
  // right, so that case depends on the checksum over the counts.
  const std::vector<Case> cases = {
      {"repeated label",
       [](auto&, auto& c, auto&, auto&) {
         c = {{3, 5}, {3, 2}};
       },
       unordered},
      {"zero count", [](auto&, auto& c, auto&, auto&) { c[1].second = 0; }, unordered},
      {"counts that do not add up", [](auto&, auto& c, auto&, auto&) { c[2].second = 999; },
       disagrees},
      {"another label id", [](auto&, auto& c, auto&, auto&) { c[2].first = 8; }, disagrees},
      {"a size beside the object",
       [](auto& b, auto&, auto& s, auto&) {
         // A page of zeros goes in before the footer, and the size is raised to match. Object and
         // manifest then agree on the length, but the footer still describes the shorter region.
         b.insert(b.size() - 72, std::string(4096, '\0'));
         s = b.size();
       },
       disagrees},
      {"another table", [](auto&, auto&, auto&, auto& id) { id.bytes[0] ^= 1; }, disagrees},
      {"shorter than a footer",
       [](auto& b, auto&, auto& s, auto&) {
         // One byte less than the 72 of a footer. The claimed size shrinks as well, so the length
         // check is reached with a size that is true of the object.
         s = 71;
         b.resize(71);
       },
       "invariant violation: label-index object is shorter than its footer"},
      {"footer checksum", [](auto& b, auto&, auto&, auto&) { b[b.size() - 72 + 25] ^= 1; },
       "invariant violation: label-index V2 footer checksum mismatch"},
      {"footer magic", [](auto& b, auto&, auto&, auto&) { b[b.size() - 72] = 'X'; },
       "invariant violation: invalid label-index V2 footer"},
      {"version-1 header",
       [](auto& b, auto&, auto&, auto&) { b.replace(0, 8, kPagedIndexMagicV1); },
       "invariant violation: paged-index V1 has no complete integrity envelope; use the "
       "authoritative fallback"},
  };
  for (const auto& c : cases) {
    // Fresh copies for each case, so that one change does not carry over into the next.
    std::string bytes = index.bytes;
    PerLabelCounts per_label = counts;
    uint64_t size = bytes.size();
    core::Uuid binding = index.binding;
    c.change(bytes, per_label, size, binding);
    StringRangeSource source(bytes);
    EXPECT_THROW_MESSAGE(LabelIndexReader::open(source, per_label, size, binding), StorageError,
                         c.message)
        << c.name;
  }
}

TEST(LabelIndexReader, BrokenLeafChainsAndExpiredDeadlinesStopTheWalk) {
  Index index = build(three_labels());
  // Opened before the damage; the layout also fits `intact` below, which has the same postings and
  // table id.
  const OpenedLabelIndex opened = open_index(index);
  // Leaf 5, within label 7's postings, links to leaf 7, skipping leaf 6; its CRC is rebound
  // so only the link is wrong.
  std::string leaf = page(index, 5);
  paged_index::store_u32(leaf.data() + 8, 7);
  put_page(index, 5, leaf);
  rebind(index, 5);
  StringRangeSource source(index.bytes);
  LabelIndexReadCounters counters;
  // The first batch already has to follow the altered link: label 7 has 16 postings in leaf 4 and
  // 170 in leaf 5, and these 186 are fewer than the 512 wanted.
  EXPECT_THROW_MESSAGE(
      LabelIndexReader::next_batch(source, opened.layout, 7, std::nullopt, counters), StorageError,
      "invariant violation: label-index leaf chain is not contiguous");

  const Index intact = build(three_labels());
  StringRangeSource intact_source(intact.bytes);
  QueryLimits limits;
  limits.deadline = std::chrono::steady_clock::now();
  EXPECT_THROW_MESSAGE(LabelIndexReader::next_batch(intact_source, opened.layout, 0, std::nullopt,
                                                    counters, &limits),
                       StorageError, "read query exceeded its deadline");
  const std::vector<core::NodeId> ids = {label_node(1)};
  EXPECT_THROW_MESSAGE(LabelIndexReader::membership(intact_source, intact.bytes.size(),
                                                    intact.descriptor.per_label_counts,
                                                    intact.binding, 0, ids, &limits),
                       StorageError, "read query exceeded its deadline");
}

TEST(LabelIndexReader, AChildLinkCycleFailsInsteadOfLooping) {
  Index index = build(three_labels());
  const OpenedLabelIndex opened = open_index(index);
  const uint32_t root = opened.layout.root_page;
  // Every child of the root points back at the root.
  std::string p = page(index, root);
  const auto entries = PagedIndexPage::decode_internal(p);
  // Entries start after the 16-byte page header, each with a 2-byte key length, the key and a
  // 4-byte child page number. With 20-byte keys the first child is at byte 16 + 2 + 20 = 38 and
  // the second at 64.
  size_t at = 16;
  for (const auto& e : entries) {
    at += 2 + e.key.size();
    paged_index::store_u32(p.data() + at, root);
    at += 4;
  }
  put_page(index, root, p);
  // With a valid CRC the altered root passes its page check, so the limit on the descent is what
  // has to stop the loop.
  rebind(index, root);
  StringRangeSource source(index.bytes);
  LabelIndexReadCounters counters;
  // A path through a tree cannot visit more pages than the index has, so the page count bounds the
  // descent. Here that is 12: eleven leaves and the root.
  const std::string text =
      "invariant violation: label-index descent does not reach a leaf within " +
      std::to_string(opened.layout.page_count) + " pages";
  EXPECT_THROW_MESSAGE(
      LabelIndexReader::next_batch(source, opened.layout, 7, std::nullopt, counters), StorageError,
      text);
  // membership has its own descent, level by level for a whole chunk, and needs the same limit
  // even for one id.
  const std::vector<core::NodeId> ids = {label_node(1)};
  EXPECT_THROW_MESSAGE(
      LabelIndexReader::membership(source, index.bytes.size(), index.descriptor.per_label_counts,
                                   index.binding, 7, ids),
      StorageError, text);
}

}  // namespace
}  // namespace zelkra::storage
