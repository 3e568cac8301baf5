// The legacy index builds of an authoritative Nodes compaction: while the merge of the one label
// writes its winners, each winner is also fed to one vector v5 base builder per vector index and
// one text v3 builder per text index of the basis that lacks a current artefact, so the legacy
// artefacts are rebuilt from the same winner stream without a second pass over the rows.
//
// A build belongs to its index: a failure (its setup, a refused push) is kept as that build's
// cause and drops its builder, and the merge goes on for the table and the other indexes. The
// pass reports the cause and leaves that index's artefacts and build record as they were.
//
// Settings, read from the environment at every call:
//   ZELKRA_INDEX_BUILD_MEMORY_BYTES   the pass's build budget, divided evenly between the builds
//                                     (default 256 MiB; each share at least 65536 bytes)
//   ZELKRA_INDEX_BUILD_SPOOL_DIR, ZELKRA_COMPACTION_SPOOL_DIR, ZELKRA_SPOOL_DIR
//                                     the spool directory (first set and non-empty, else the
//                                     system temporary directory)
//   ZELKRA_VECTOR_PAGE_ROWS, ZELKRA_VECTOR_BRANCH_FACTOR, ZELKRA_VECTOR_PAGE_ZSTD_LEVEL
//                                     the vector base's page rows (512), branch factor (8) and
//                                     page zstd level (3); a value that does not parse is the
//                                     default, a value out of range fails the vector build
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelkra/catalog/manifest.h"
#include "zelkra/core/ids/node_id.h"
#include "zelkra/core/json/write_records.h"
#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/storage/search/compaction/delta_run/index_build_budget.h"
#include "zelkra/storage/search/text/table/external_builder.h"
#include "zelkra/storage/search/vector/base/external_builder.h"

namespace zelkra::storage::compaction {

// The page layout of a vector base build. Never fails.
struct VectorBuildSettings {
  uint64_t page_rows = 512;
  uint64_t branch_factor = 8;
  int32_t page_zstd_level = 3;

  static VectorBuildSettings from_env(const core::EnvLookup& env = core::process_env());
  vector_v5::VectorV5BuildOptions options() const;
};

// One index's build: its builder while it is healthy, or the cause of its failure.
struct LegacyVectorIndexBuild {
  catalog::VectorIndexDescriptor index;
  std::vector<std::string> filter_properties;  // with their declared types, below
  std::vector<catalog::DataType> filter_types;
  std::optional<uint32_t> label_id;
  std::optional<vector_v5::VectorV5ExternalBuilder> builder;
  std::optional<std::string> failure;
  uint64_t min_lsn = 0;  // smallest version pushed; 0 before the first push
};

struct LegacyTextIndexBuild {
  catalog::TextIndexDescriptor index;
  std::optional<uint32_t> label_id;
  std::optional<text_v3::TextV3ExternalBuilder> builder;
  std::optional<std::string> failure;
  uint64_t min_lsn = 0;
};

class LegacyIndexBuilds {
 public:
  // One build per vector index and per text index of `basis` that lacks a current artefact, in
  // declaration order, for the Nodes group of `scope`. An index with a current artefact keeps it
  // (and its Search-LSM generation) untouched. Never throws for one index: a setup error becomes
  // its failure.
  static LegacyIndexBuilds make(const catalog::Manifest& basis, const std::string& scope,
                                const core::EnvLookup& env = core::process_env());

  // Offers one written winner to every healthy build: vector builds first, then text builds.
  // A refused push fails that build only.
  void feed(const core::NodeId& id, uint64_t lsn, const core::NodeWriteRecord& record);

  std::vector<LegacyVectorIndexBuild>& vectors() { return vectors_; }
  std::vector<LegacyTextIndexBuild>& texts() { return texts_; }

 private:
  std::string scope_;
  std::vector<LegacyVectorIndexBuild> vectors_;
  std::vector<LegacyTextIndexBuild> texts_;
};

// Whether a winner belongs to the index of `label` (`label_id` its dictionary id): its labels
// hold that id, or it has no labels and the group's scope is the index's label.
bool winner_in_index(const core::NodeWriteRecord& record, const std::optional<uint32_t>& label_id,
                     const std::string& index_label, const std::string& scope);

// Pushes the winner's vector with its filter values. A filter value of another kind than its
// declared column (a value that came from the overflow) is pushed as Null. Throws the builder's
// refusal.
void feed_vector_v5_row(LegacyVectorIndexBuild& build, const core::NodeId& id,
                        const core::NodeWriteRecord& record, const std::string& scope);

// Pushes the winner's document: its string-valued text properties joined by one space, cut by
// the full-text tokenizer. Winners without any such string are skipped. Throws the builder's
// refusal (which poisons it).
void push_streaming(LegacyTextIndexBuild& build, const core::NodeId& id,
                    const core::NodeWriteRecord& record, const std::string& scope);

}  // namespace zelkra::storage::compaction
