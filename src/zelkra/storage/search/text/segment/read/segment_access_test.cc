// Segment access over a memory store: state objects checked against the manifest, segment
// objects opened through one HEAD and a pinned range source, and version lookups of several
// segments answered in request order.
#include "zelkra/storage/search/lsm/segment_access.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/cache/pinned_object_range_source.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/record/query_limits.h"
#include "zelkra/storage/search/lsm/state_object.h"
#include "zelkra/storage/search/text/segment/read/segment_open.h"
#include "zelkra/storage/search/text/segment/read/segment_testing.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::storage::text_v4 {
namespace {

using core::StorageError;
using search::SearchObjectContext;

// Counts the batched reads that pass through to a source.
class CountingSource : public RangeSource {
 public:
  explicit CountingSource(std::shared_ptr<RangeSource> inner) : inner_(std::move(inner)) {}
  // Single reads pass through uncounted.
  Bytes read_range(uint64_t start, uint64_t end) override { return inner_->read_range(start, end); }
  std::vector<Bytes> read_ranges(std::span<const ByteRange> ranges) override {
    ++batched_reads;
    return inner_->read_ranges(ranges);
  }
  // Atomic, so the count holds even if reads arrive from several threads.
  std::atomic<uint64_t> batched_reads{0};

 private:
  std::shared_ptr<RangeSource> inner_;
};

// A built segment stored in a memory store, with the descriptor and context needed to fetch it.
// The descriptor repeats the segment's identifier, index name and size, so a test can change one
// field to make them disagree.
struct StoredIndex {
  std::shared_ptr<InMemoryObjectStore> store = std::make_shared<InMemoryObjectStore>();
  SearchObjectContext context;
  catalog::SstDescriptor segment_descriptor;
  testing::BuiltSegment built;

  explicit StoredIndex(testing::BuiltSegment segment) : built(std::move(segment)) {
    context.store = store;
    context.paths.namespace_ = "ns";
    segment_descriptor.id = built.segment.sst_id;
    segment_descriptor.kind = catalog::SstKind::TextIndex;
    segment_descriptor.scope = built.state.index_name;
    segment_descriptor.path = "sst/level0/segment.ft4";
    // The size must be that of the stored object, since a fetch with a different size finds
    // nothing.
    segment_descriptor.size_bytes = built.object.size();
    store->put(context.paths.join({segment_descriptor.path}), built.object);
  }
};

// Documents with an identifier and no tokens, for tests that need many version records. Document i
// gets number 2 * i + 2, so the numbers run 2, 4, 6 and the odd ones stay free.
std::vector<testing::CorpusDocument> documents_without_text(size_t count) {
  std::vector<testing::CorpusDocument> docs(count);
  for (size_t i = 0; i < count; ++i) docs[i].id = testing::corpus_node(2 * i + 2);
  return docs;
}

TEST(SearchSegmentAccess, OpensASegmentAndAnswersVersionLookupsInRequestOrder) {
  StoredIndex index(testing::build_segment(testing::random_corpus(41, 1500)));
  const auto source = search::fetch_search_object(index.context, index.segment_descriptor);
  ASSERT_TRUE(source);
  const auto segment = open_segment(source, source->size(), index.built.state, index.built.segment);
  const auto table =
      search::search_delta::open_version_table(source, segment->footer.binding.version_table);
  // 1500 records at 512 to a page fill two pages and leave 476 for a third.
  EXPECT_EQ(table.page_count(), 3u);

  // Present ids in a shuffled order with absent ones among them, split over several lookups
  // (more than run at once), each of which must come back in its own slots.
  std::vector<core::NodeId> present;
  for (const auto& d : testing::random_corpus(41, 1500)) present.push_back(d.id);
  // The sorted order is what lower_bound needs below, and the position of an id in it is also the
  // payload ordinal expected for it.
  std::sort(present.begin(), present.end());
  std::vector<core::NodeId> ids = present;
  // These numbers are not proven absent, so the callback looks each id up in `present` instead of
  // assuming it.
  for (uint64_t n = 0; n < 40; ++n) ids.push_back(testing::corpus_node(n * 7919 + 3));
  // The fixed seed gives the same order on each run with the same library.
  std::shuffle(ids.begin(), ids.end(), std::mt19937_64(5));
  std::vector<search::search_lsm_read::VersionLookup> lookups;
  const size_t per_lookup = 50;
  // 1540 ids make 31 lookups, the last one with 40. Each holds a span into `ids` and a pointer to
  // `table`, so both must stay unchanged while the lookups are in use.
  for (size_t at = 0; at < ids.size(); at += per_lookup) {
    lookups.push_back({&table, std::span<const core::NodeId>(ids).subspan(
                                   at, std::min(per_lookup, ids.size() - at))});
  }
  ASSERT_GT(lookups.size(), search::search_lsm_read::kVersionLookupsInFlight);
  size_t next = 0;
  // The callback gets the index of the lookup and one slot for each of its ids, in the order they
  // were asked, with an empty slot for an absent id.
  search::search_lsm_read::read_version_pages_ordered(lookups, [&](size_t i, auto slots) {
    EXPECT_EQ(i, next++) << "answers arrive in request order";
    ASSERT_EQ(slots.size(), lookups[i].ids.size());
    for (size_t k = 0; k < slots.size(); ++k) {
      const core::NodeId& id = lookups[i].ids[k];
      const auto it = std::lower_bound(present.begin(), present.end(), id);
      if (it != present.end() && *it == id) {
        ASSERT_TRUE(slots[k].has_value());
        EXPECT_EQ(slots[k]->node_id, id);
        EXPECT_EQ(slots[k]->payload_ordinal, static_cast<uint64_t>(it - present.begin()));
      } else {
        EXPECT_FALSE(slots[k].has_value());
      }
    }
  });
  EXPECT_EQ(next, lookups.size());

  // A failing lookup ends the run with its error; the answers before it were taken.
  search::SearchVersionTable broken = table;
  // The copied directory now claims one record more than the first page holds, which comes out
  // when that page is read.
  broken.directory[0].record_count += 1;
  lookups[3].table = &broken;
  // The smallest id lies in the first page, so the lookup is sure to read the page with the wrong
  // count.
  std::vector<core::NodeId> first_page_id = {present.front()};
  lookups[3].ids = first_page_id;
  next = 0;
  EXPECT_THROW(
      search::search_lsm_read::read_version_pages_ordered(lookups, [&](size_t, auto) { ++next; }),
      StorageError);
  // Lookups 0, 1 and 2 were delivered before the failing one at index 3, and nothing after it was.
  EXPECT_EQ(next, 3u);
}

TEST(SearchSegmentAccess, SixtyFivePagesTakeTwoBatchedReads) {
  // 65 * 512 + 1 documents fill 65 pages and put a single record into a 66th.
  StoredIndex index(testing::build_segment(documents_without_text(65 * 512 + 1)));
  const auto pinned = search::fetch_search_object(index.context, index.segment_descriptor);
  ASSERT_TRUE(pinned);
  auto counting = std::make_shared<CountingSource>(pinned);
  const auto segment =
      open_segment(counting, pinned->size(), index.built.state, index.built.segment);
  const auto table =
      search::search_delta::open_version_table(counting, segment->footer.binding.version_table);
  ASSERT_EQ(table.page_count(), 66u);
  std::vector<core::NodeId> one_per_page;
  // The first id of each of the first 65 pages: page 0 gives number 2, page 1 gives 2 * 512 + 2 =
  // 1026. The 66th page is not asked for.
  for (uint64_t p = 0; p < 65; ++p) one_per_page.push_back(testing::corpus_node(2 * (p * 512) + 2));
  // Reset here so that batched reads made while opening the segment and its table do not count.
  counting->batched_reads = 0;
  const auto slots = search::search_delta::read_version_pages(table, one_per_page);
  EXPECT_EQ(counting->batched_reads, 2u) << "64 pages, then 1";
  for (const auto& s : slots) EXPECT_TRUE(s.has_value());
  counting->batched_reads = 0;
  EXPECT_TRUE(search::search_delta::read_version_pages(table, {}).empty());
  EXPECT_EQ(counting->batched_reads, 0u) << "nothing asked, nothing read";
}

TEST(SearchSegmentAccess, MissingOrChangedObjectsAreAbsent) {
  StoredIndex index(testing::build_segment(testing::random_corpus(42, 10)));
  catalog::SstDescriptor resized = index.segment_descriptor;
  // One byte more than the stored object has, so the object is there but is not the one described.
  resized.size_bytes += 1;
  EXPECT_EQ(search::fetch_search_object(index.context, resized), nullptr);
  catalog::SstDescriptor elsewhere = index.segment_descriptor;
  elsewhere.path = "sst/level0/missing.ft4";
  EXPECT_EQ(search::fetch_search_object(index.context, elsewhere), nullptr);

  QueryLimits cancelled;
  // The flag is set before the fetch begins, so the cancellation must be noticed without any help
  // from timing.
  cancelled.cancel = std::make_shared<std::atomic<bool>>(true);
  // The context is a copy, so the shared one stays without limits. It points to `cancelled`, which
  // must outlive the call.
  SearchObjectContext context = index.context;
  context.limits = &cancelled;
  try {
    search::fetch_search_object(context, index.segment_descriptor);
    ADD_FAILURE() << "a cancelled query fetches nothing";
  } catch (const StorageError& e) {
    // Cancellation has to arrive as an error of its own kind and not as the null that stands for
    // an absent object.
    EXPECT_EQ(e.kind(), StorageError::Kind::Cancelled);
  }
}

TEST(SearchSegmentAccess, StateObjectsMustAgreeWithTheManifest) {
  StoredIndex index(testing::build_segment(testing::random_corpus(43, 10)));
  const catalog::SearchLsmState& entry = index.built.state;
  catalog::SstDescriptor state_descriptor;
  state_descriptor.id.bytes[0] = 0x51;
  state_descriptor.kind = catalog::SstKind::TextIndex;
  state_descriptor.scope = entry.index_name;
  state_descriptor.path = "sst/level0/state.slb";
  // Stores a state under the descriptor's path, replacing what was there, and updates the
  // descriptor's size. The manifest holds a copy of the descriptor, so it must be assigned again
  // after each call.
  const auto store_state = [&](const catalog::SearchLsmState& state) {
    const std::string object = *search::encode_state(state).value;
    state_descriptor.size_bytes = object.size();
    index.store->put(index.context.paths.join({state_descriptor.path}), object);
    return object;
  };
  catalog::Manifest manifest;
  manifest.ssts = {index.segment_descriptor, state_descriptor};
  store_state(entry);
  // The copy placed in the manifest above had no size yet. This one carries the size of the stored
  // object.
  manifest.ssts[1] = state_descriptor;
  // The unchanged manifest has to load first, or the refusals below would prove nothing.
  EXPECT_TRUE(
      search::search_lsm_read::load_state(index.context, manifest, entry, state_descriptor.id));

  struct Case {
    const char* name;
    std::function<void(catalog::Manifest&)> change;
  };
  // The state's descriptor is the second and last of the manifest, so the cases change index 1 or
  // remove the last element.
  const Case cases[] = {
      {"two descriptors with the identifier", [&](auto& m) { m.ssts.push_back(state_descriptor); }},
      {"no descriptor", [](auto& m) { m.ssts.pop_back(); }},
      {"descriptor of another index", [](auto& m) { m.ssts[1].scope = "other"; }},
      {"descriptor of another family",
       [](auto& m) { m.ssts[1].kind = catalog::SstKind::VectorGraph; }},
      {"size differs", [](auto& m) { m.ssts[1].size_bytes -= 1; }},
  };
  for (const Case& c : cases) {
    catalog::Manifest changed = manifest;
    c.change(changed);
    EXPECT_FALSE(
        search::search_lsm_read::load_state(index.context, changed, entry, state_descriptor.id))
        << c.name;
  }

  // A stored state of another generation: refused with the comparison's text, and absent.
  catalog::SearchLsmState other = entry;
  // One event further makes a state that is well formed but belongs to another generation than the
  // manifest entry.
  other.next_event_seq += 1;
  const std::string object = store_state(other);
  // The size is brought up to date, so the refusal comes from the content of the state and not
  // from its length.
  manifest.ssts[1] = state_descriptor;
  // The direct check names the reason, while load_state below only reports that there is no state
  // to use.
  EXPECT_EQ(search::check_state_object(entry, object),
            std::optional<std::string>("footer state does not match the manifest generation"));
  EXPECT_FALSE(
      search::search_lsm_read::load_state(index.context, manifest, entry, state_descriptor.id));
}

}  // namespace
}  // namespace zelkra::storage::text_v4
