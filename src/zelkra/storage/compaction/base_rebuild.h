// The base rebuild of a compaction pass: every search index that the pass plans to rebuild
// (a BasePrefix plan) gets one new base from the current winners of all Nodes tables, all of
// them in one node merge. The prepare phase fetches the Nodes tables and sends them over a
// bounded channel in activation order; the rebuild opens each one when the merge reaches its
// min_key, offers every winner to every job (a text v4 or vector v5 base builder with its winner
// digest), then finishes each job into a prepared base: a segment with its descriptor and
// finished file, or, when the job indexed no winner, the digest as the proof of an empty base.
//
// The rebuild runs on a blocking thread and waits on the channel; the first error ends it, its
// jobs (spool files included) are dropped and the channel's receiving end is closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zelkra/catalog/manifest.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/core/ids/node_id.h"
#include "zelkra/core/runtime/bounded_channel.h"
#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/core/value/value.h"
#include "zelkra/storage/cache/byte_buffer.h"
#include "zelkra/storage/compaction/node_merge_cursor.h"
#include "zelkra/storage/search/compaction/delta_run/prepared_search_output.h"
#include "zelkra/storage/search/text/segment/external_builder.h"
#include "zelkra/storage/search/vector/base/external_builder.h"

namespace zelkra::storage::compaction {

// One Nodes table of the rebuild, by input position.
struct BaseNodesInput {
  std::vector<catalog::PropertyDef> properties;  // declared properties of its label
  std::string label;                             // the table's scope
  core::NodeId min_key;
  uint64_t size_bytes = 0;  // recorded size, for the peak of resident inputs
  std::string path = std::string(kCompactionInputPath);
};

// A fetched Nodes table and its input position.
struct FetchedNodesInput {
  size_t position = 0;
  Bytes bytes;
};
using BaseFetchChannel = core::BoundedChannel<FetchedNodesInput>;

// The work of one planned base.
struct BaseBuildJob {
  PhysicalSearchLsmPlan plan;
  std::optional<catalog::TextIndexDescriptor> text;
  std::optional<catalog::VectorIndexDescriptor> vector;
  std::optional<text_v4::TextV4ExternalBuilder> text_builder;
  std::optional<vector_v5::VectorV5ExternalBuilder> vector_builder;
  std::optional<uint32_t> label_id;
  std::vector<std::string> filter_names;
  std::unique_ptr<core::Xxh3Stream> digest;
  uint64_t rows = 0;    // winners pushed into the builder
  uint64_t tokens = 0;  // tokens of the text documents pushed
};

// The stream state begun over the plan's identity: domain, kind, generation, index name,
// catalog signature, coverage digest and owned event ranges.
std::unique_ptr<core::Xxh3Stream> winner_digest(const PhysicalSearchLsmPlan& plan);
// A live winner: node, lsn, 1, then 0, or 1 and the fingerprint when the job indexed it.
void winner_digest_push(core::Xxh3Stream& digest, const core::NodeId& node, uint64_t lsn,
                        std::optional<uint64_t> fingerprint);
// A tombstone winner: node, lsn, 0, 0.
void winner_digest_push_tombstone(core::Xxh3Stream& digest, const core::NodeId& node, uint64_t lsn);

// True when the label id is known and among the row's label ids, or when the row has no label
// ids and the table's label is the index label.
bool base_row_has_label(std::optional<uint32_t> label_id, const std::string& label,
                        std::span<const uint32_t> row_labels, const std::string& input_label);

// Each name with the node's value when it is a String or a Bool, else Null.
std::map<std::string, core::Value> project_filter_properties(const core::PropertyMap& properties,
                                                             std::span<const std::string> names);

// Finishes one job (its builder consumed) into its prepared base; none when a vector build dropped
// every pushed row. Throws the builders' errors and Invariant "V5 Search-LSM base counts disagree
// with its winner stream", "FT4 Search-LSM builder lost non-empty winner input", "FT4 Search-LSM
// base footer/count binding disagrees with its winner stream".
std::optional<PreparedSearchLsmOutput> build_base(BaseBuildJob& job,
                                                  std::chrono::steady_clock::time_point start,
                                                  const core::EnvLookup& env);

// build_base over the jobs in order; the first error drops every output built so far.
std::vector<PreparedSearchLsmOutput> collect_base_outputs(
    std::vector<std::unique_ptr<BaseBuildJob>> jobs, std::chrono::steady_clock::time_point start,
    const core::EnvLookup& env);

// Rebuilds the bases of `plans` (BasePrefix plans, in plan order) from `inputs`, received over
// `fetch`. One output per plan in plan order (unless a vector build dropped every row), each
// with the peak of resident input bytes. Throws the first error: Invariant "Search-LSM
// compaction has no build memory share", Precondition "text Search-LSM compaction catalog entry
// is missing or ambiguous" / "vector Search-LSM compaction catalog entry is missing or
// ambiguous", Invariant "Search-LSM base fetch stream ended before all planned Nodes SSTs
// arrived", "Search-LSM base fetch delivery disagrees with activation order", "manifest
// references an empty Nodes SST during Search-LSM compaction", Corrupted at
// "<search-lsm-compaction-input>" "Nodes SST first key disagrees with manifest min_key", the
// counters' overflow texts, or the error of a setting, cursor, builder or finish.
std::vector<PreparedSearchLsmOutput> run_base_rebuilds(
    const std::vector<PhysicalSearchLsmPlan>& plans, const catalog::Manifest& manifest,
    const std::vector<BaseNodesInput>& inputs, BaseFetchChannel& fetch,
    const core::EnvLookup& env = core::process_env());

}  // namespace zelkra::storage::compaction
