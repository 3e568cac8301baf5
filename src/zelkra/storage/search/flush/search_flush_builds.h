// The two build steps of a search flush, each run behind the SST build gate:
//
//   push_search_flush_mutations  every node mutation of one before-image chunk into every
//                                build: the payloads before and after, the classifier entry,
//                                the builder push
//   finish_search_flush_builds   each builder finished into a delta segment, or, when it
//                                recorded nothing, the build's events proven empty by the
//                                classifier digest; each state reissued with the node table's
//                                coverage
//
// Only active generations take deltas. A building generation is left as it is (a new one is
// published once, without coverage): coverage of some node tables only would hold back every
// compaction that rewrites them, and compaction is what rebuilds a building index; until then
// its queries take the exact road.
//
// A failure belongs to its index: the build keeps the cause, drops its builder and takes no
// further mutation, and finishing resets the index to an empty building generation (its
// segments retired), so the node and edge tables and the other indexes still flush and later
// flushes leave it alone: the failure is reported once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelkra/catalog/manifest.h"
#include "zelkra/catalog/search_lsm_catalog.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/core/ids/node_id.h"
#include "zelkra/storage/object_store/namespace_paths.h"
#include "zelkra/storage/record/node_record.h"
#include "zelkra/storage/search/flush/index_build_outputs.h"
#include "zelkra/storage/search/text/segment/external_builder.h"
#include "zelkra/storage/search/vector/delta/external_builder.h"

namespace zelkra::storage::search_flush {

struct FlushNodeMutation {
  core::NodeId node_id;
  uint64_t lsn = 0;
  std::string_view after;            // the NodeWriteRecord JSON; empty for a tombstone
  std::optional<NodeRecord> before;  // the stored version, if any
};

enum class BuildMode : uint8_t {
  Feed,     // an active generation: one delta or a proof of no change
  Keep,     // a committed building generation: untouched
  Publish,  // a new building generation: published without coverage
};

struct SearchFlushBuild {
  BuildMode mode = BuildMode::Feed;
  catalog::SearchIndexKind kind = catalog::SearchIndexKind::Vector;
  std::string index_name;
  std::string label;
  std::optional<uint32_t> label_id;  // none: no after-image carries the label
  std::vector<std::string> filter_properties;
  catalog::VectorIndexDescriptor vector;  // a vector index's definition
  catalog::TextIndexDescriptor text;      // a text index's definition
  std::optional<vector_v6::VectorV6ExternalBuilder> vector_builder;
  std::unique_ptr<text_v4::TextV4ExternalBuilder> text_builder;  // it does not move
  core::Uuid segment_id;  // of the delta segment this build may produce
  std::unique_ptr<core::Xxh3Stream> classifier;
  uint64_t live_token_total = 0;
  catalog::SearchLsmState state;
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t max_segments = 0;
  std::optional<std::string> failure;  // why this index could not be flushed

  const std::string& name() const { return index_name; }
  bool failed() const { return failure.has_value(); }
  bool open() const { return mode == BuildMode::Feed && !failed(); }
  void fail(std::string cause);  // keeps the first cause and drops the builder
};

// The builds' failures are recorded in them; nothing is thrown for one index.
void push_search_flush_mutations(std::vector<FlushNodeMutation>& mutations,
                                 std::vector<SearchFlushBuild>& builds);

// `nodes` is the new node table. Throws StorageError only for faults that no index owns.
IndexBuildOutputs finish_search_flush_builds(std::vector<SearchFlushBuild>& builds,
                                             const catalog::SstDescriptor& nodes,
                                             const NamespacePaths& paths);

}  // namespace zelkra::storage::search_flush
