// The artefact pass of a compaction over a store holding a text index's legacy table and stored
// state objects: which state each index carries after the pass, which barriers retire, which
// legacy tables cannot serve as a base.
#include "zelkra/storage/search/compaction/index_artifact_rebuild.h"

#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "zelkra/catalog/catalog_signature.h"
#include "zelkra/storage/flush/flush_upload.h"
#include "zelkra/storage/object_store/hex_name.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/search/lsm/catalog_validation.h"
#include "zelkra/storage/search/lsm/legacy_base.h"
#include "zelkra/storage/search/lsm/state_object.h"
#include "zelkra/storage/testing/test_store_fixtures.h"

namespace zelkra::storage::compaction {
namespace {

using catalog::SearchIndexKind;
using catalog::SearchLsmState;
using catalog::SstDescriptor;
using catalog::SstKind;

// An in-memory store and a manifest that agree with each other, so that a test breaks one thing at
// a time before calling rebuild.
struct ArtefactStore {
  StoreHandle store = MakeHandle(std::make_shared<InMemoryObjectStore>(), "ns");
  catalog::Manifest manifest;
  SstDescriptor legacy;

  // Text index "docs" over two node tables, served by a legacy table with a build record that
  // reaches the newest node table.
  ArtefactStore() {
    manifest.text_indexes = {{"docs", "Doc", {"body"}}};
    for (uint64_t i = 1; i <= 2; ++i) {
      SstDescriptor nodes;
      nodes.id = core::Uuid::new_v7();
      nodes.kind = SstKind::Nodes;
      nodes.scope = "Doc";
      // The two tables end at LSN 10 and 20, so a build record at 20 covers both and one at 5 does
      // not.
      nodes.max_lsn = 10 * i;
      manifest.ssts.push_back(nodes);
    }
    legacy.id = core::Uuid::new_v7();
    legacy.kind = SstKind::TextIndex;
    legacy.scope = "docs";
    legacy.level = 1;
    legacy.path = "sst/level1/legacy-text-index-docs.ft";
    // A later case changes only this count, to 9, so that it disagrees with the statistics below.
    legacy.row_count = 3;
    legacy.max_lsn = 20;
    legacy.kind_specific.variant = catalog::TextIndexStats{3, 5, 30};
    // The first eight bytes are the mark the pass expects of a text table. The remaining 19 are
    // filler, which makes the 27 bytes recorded as the size.
    put(legacy.path, "ZELKFT03rest of the segment");
    legacy.size_bytes = 8 + 19;
    manifest.ssts.push_back(legacy);
    manifest.search_index_builds.push_back(
        {SstKind::TextIndex, "docs",
         catalog::search_lsm::text_catalog_signature(manifest.text_indexes[0]), 20});
  }

  void put(const std::string& relative, std::string_view bytes) {
    flush::upload_multipart(store, store.paths.join({relative}), std::span(&bytes, 1));
  }

  // Stands for a pass that adds, removes and rebuilds nothing, so the projection equals the
  // manifest.
  IndexArtifactRebuild rebuild() const {
    return rebuild_index_artifacts(store, manifest, {}, {}, {}, {});
  }

  // A stored state object of a new generation on the legacy table, listed as a barrier.
  SstDescriptor listed_barrier() {
    // The same id goes into the state and its descriptor, because adoption refuses a state that
    // names another barrier.
    const core::Uuid id = core::Uuid::new_v7();
    const SearchLsmState state = search::register_barrier_and_legacy_base(
        manifest, SearchIndexKind::Text, "docs", legacy.id, core::Uuid::new_v7(), id);
    const std::string bytes = *search::encode_state(state).value;
    const std::string path = "sst/level1/" + id.to_string() + ".slb";
    put(path, bytes);
    SstDescriptor d = search::barrier_descriptor(state, id, 1, path, bytes.size());
    // Only the table list grows. The state is not added to search_lsm, so the index still counts
    // as having none and its visit goes on to the barriers.
    manifest.ssts.push_back(d);
    return d;
  }
};

std::string stored(const StoreHandle& store, const std::string& relative) {
  return store.store->get(store.paths.join({relative})).bytes;
}

// With no barrier listed there is nothing to adopt or retire, and the visit goes straight to the
// legacy table.
TEST(IndexArtifactRebuild, OpensAGenerationOnTheLegacyTable) {
  ArtefactStore s;
  const IndexArtifactRebuild out = s.rebuild();
  ASSERT_EQ(out.replacement_states.size(), 1u);
  EXPECT_TRUE(out.removed_barrier_ids.empty());
  EXPECT_TRUE(out.dropped_index_builds.empty());
  const ReplacementState& r = out.replacement_states[0];
  EXPECT_FALSE(r.descriptor_listed);
  EXPECT_TRUE(search::is_compat_barrier(r.descriptor));
  // State and descriptor have to name the same barrier, or a later pass could not adopt the stored
  // object.
  EXPECT_EQ(r.state.compat_barrier_sst_id, r.descriptor.id);
  EXPECT_EQ(r.state.segments.at(0).sst_id, s.legacy.id);
  // Two entries, as many as the fixture has node tables.
  EXPECT_EQ(r.state.coverage.size(), 2u);
  // Named after the barrier in the legacy table's level, and stored holding the state.
  EXPECT_EQ(r.descriptor.path,
            "sst/level1/" + sst_id_hex(r.descriptor.id) + "-text-index-docs.slb");
  EXPECT_EQ(search::check_state_object(r.state, stored(s.store, r.descriptor.path)), std::nullopt);
  // Installs the result by adding both the unlisted descriptor and the state. The validation
  // returns nothing when it accepts the catalog.
  catalog::Manifest with = s.manifest;
  with.ssts.push_back(r.descriptor);
  with.search_lsm.push_back(r.state);
  EXPECT_FALSE(search::validate_catalog(with));
}

// Adoption is expected only when the valid barrier is also the only one listed. The other cases
// must fall back to a new generation, even where one stored state is sound in itself.
TEST(IndexArtifactRebuild, AdoptsTheOneValidStoredState) {
  struct Case {
    const char* name;
    int valid_barriers;
    bool broken_barrier;  // a listed barrier whose object is not stored
    bool adopted;
  };
  const Case cases[] = {
      {"one valid barrier", 1, false, true},
      // Any other barrier of the index leaves the stored state's catalog invalid.
      {"one valid and one unreadable", 1, true, false},
      {"two valid barriers", 2, false, false},
      {"only an unreadable barrier", 0, true, false},
  };
  for (const Case& c : cases) {
    ArtefactStore s;
    std::vector<SstDescriptor> barriers;
    for (int i = 0; i < c.valid_barriers; ++i) barriers.push_back(s.listed_barrier());
    if (c.broken_barrier) {
      // A bare state is enough to make a descriptor that counts as a barrier of "docs". The size
      // of 400 is never compared, because reading the missing object fails first.
      SearchLsmState state;
      state.index_name = "docs";
      state.kind = SearchIndexKind::Text;
      barriers.push_back(search::barrier_descriptor(state, core::Uuid::new_v7(), 1,
                                                    "sst/level1/missing.slb", 400));
      s.manifest.ssts.push_back(barriers.back());
    }
    const IndexArtifactRebuild out = s.rebuild();
    ASSERT_EQ(out.replacement_states.size(), 1u) << c.name;
    const ReplacementState& r = out.replacement_states[0];
    if (c.adopted) {
      // Adopted as listed; the other barriers are left as they are.
      EXPECT_TRUE(r.descriptor_listed) << c.name;
      // The valid barrier is the first entry, as valid ones are added before the broken one.
      EXPECT_EQ(r.descriptor, barriers[0]) << c.name;
      EXPECT_TRUE(out.removed_barrier_ids.empty()) << c.name;
      continue;
    }
    // Every barrier retires and a new generation opens on the legacy table.
    EXPECT_FALSE(r.descriptor_listed) << c.name;
    std::vector<core::Uuid> ids;
    // The comparison depends on order: barriers retire in the order the manifest lists them, which
    // is the order they were added here.
    for (const SstDescriptor& b : barriers) ids.push_back(b.id);
    EXPECT_EQ(out.removed_barrier_ids, ids) << c.name;
    EXPECT_EQ(r.state.segments.at(0).sst_id, s.legacy.id) << c.name;
  }
}

// No case yields a state or retires a barrier; they differ in whether the build is reported as
// dropped. A build record that lags behind the node tables ends the visit before the object is
// read, so it is not dropped, whereas a table found to be unusable as a base is.
TEST(IndexArtifactRebuild, LeavesIndexesItCannotServe) {
  struct Case {
    const char* name;
    std::function<void(ArtefactStore&)> edit;
    bool dropped;
  };
  const Case cases[] = {
      {"an index with a state keeps it",
       [](ArtefactStore& s) {
         // The state's barrier is not listed as a table here; the entry in search_lsm alone is
         // enough to end the visit.
         s.manifest.search_lsm.push_back(search::register_barrier_and_legacy_base(
             s.manifest, SearchIndexKind::Text, "docs", s.legacy.id, core::Uuid::new_v7(),
             core::Uuid::new_v7()));
       },
       false},
      {"no declared index", [](ArtefactStore& s) { s.manifest.text_indexes.clear(); }, false},
      {"a legacy table behind the node tables",
       [](ArtefactStore& s) { s.manifest.search_index_builds[0].max_node_lsn = 5; }, false},
      {"a legacy table of another format",
       [](ArtefactStore& s) {
         // The table keeps its id and only its path moves to an object that begins with ZELKFT04.
         // The visit therefore gets as far as the format check, which wants ZELKFT03, and fails
         // there.
         s.put("sst/level1/other.ft", "ZELKFT04rest of the segment");
         for (SstDescriptor& d : s.manifest.ssts) {
           if (d.id == s.legacy.id) d.path = "sst/level1/other.ft";
         }
       },
       true},
      {"a legacy table whose statistics disagree",
       [](ArtefactStore& s) {
         // The leading bytes still match in this case, so the refusal comes from registering the
         // table as a base.
         for (SstDescriptor& d : s.manifest.ssts) {
           if (d.id == s.legacy.id) d.row_count = 9;
         }
       },
       true},
  };
  for (const Case& c : cases) {
    ArtefactStore s;
    c.edit(s);
    const IndexArtifactRebuild out = s.rebuild();
    EXPECT_TRUE(out.replacement_states.empty()) << c.name;
    EXPECT_TRUE(out.removed_barrier_ids.empty()) << c.name;
    const std::vector<IndexBuildKey> dropped =
        c.dropped ? std::vector<IndexBuildKey>{{SstKind::TextIndex, "docs"}}
                  : std::vector<IndexBuildKey>{};
    EXPECT_EQ(out.dropped_index_builds, dropped) << c.name;
  }
}

}  // namespace
}  // namespace zelkra::storage::compaction
