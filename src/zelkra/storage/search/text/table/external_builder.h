// TextV3ExternalBuilder: builds one text v3 segment from documents pushed in strictly ascending
// NodeId order inside a fixed logical memory budget. Every token becomes an occurrence; the
// occurrence buffer is sorted and spilled to an occurrence run before a push would pass the
// budget, runs merge pairwise like the carries of a base-2 counter, and finish streams the final
// run into posting blocks and term records, cuts the term records into dictionary blocks and
// writes footer and trailer. Everything that grows with the data lives in anonymous spool files,
// which vanish when closed, so a failed or dropped build leaves nothing behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/storage/index/spool_temp_file.h"
#include "zelkra/storage/search/text/table/occurrence_run.h"

namespace zelkra::storage::text_v3 {

inline constexpr const char* kMemoryBudgetEnv = "ZELKRA_INDEX_BUILD_MEMORY_BYTES";

struct TextV3BuildStats {
  uint32_t document_count = 0;
  uint64_t term_count = 0;
  uint64_t total_tokens = 0;
  core::NodeId min_node_id;
  core::NodeId max_node_id;
  uint64_t memory_budget = 0;
  uint64_t peak_accounted_bytes = 0;
  uint64_t runs_spilled = 0;
  uint64_t merges = 0;
  uint64_t spool_bytes = 0;
};

// A finished segment: the file positioned at 0 (the caller's; deleted when closed).
struct TextV3Object {
  SpoolTempFile file;
  uint64_t length = 0;
  TextV3BuildStats stats;
};

class TextV3ExternalBuilder {
 public:
  // `memory_budget` must be positive; `spool_dir` none is the system temporary directory.
  TextV3ExternalBuilder(uint64_t memory_budget, std::optional<std::filesystem::path> spool_dir);

  // Pushes one document: its record, then every token at positions 0, 1, ... A document without
  // tokens is still a document. Ids must ascend strictly ("text external builder requires
  // strictly ascending NodeIds"); any failure poisons the builder.
  void push_tokens(const core::NodeId& id, std::span<const std::string> tokens);
  // The same for the tokens of `text` as the full-text tokenizer cuts them, streamed: a counting
  // pass writes the document record, a second pass hands the tokens over one at a time, so
  // only the text and one token are held.
  void push_text(const core::NodeId& id, std::string_view text);

  // Buffers one token of the document being pushed; `position` advances on success.
  void push_document(std::string_view term, uint32_t ordinal, uint64_t& position,
                     uint32_t document_length);
  // Sorts the buffer and writes it as a run, cascading it through the run levels.
  void spill_occurrences();
  // The segment, or none when no document was pushed. Consumes the builder.
  std::optional<TextV3Object> finish() &&;

  bool poisoned() const { return poisoned_; }
  void poison() { poisoned_ = true; }
  uint64_t accounted_bytes() const { return accounted_bytes_; }
  // Which run levels hold a run (level j holds the merge of 2^j spills).
  std::vector<bool> occupied_levels() const;
  const TextV3BuildStats& stats() const { return stats_; }

 private:
  void cascade(OccurrenceRun run);
  // The checks before a document of `count` tokens and the record that opens it.
  void begin_document(const core::NodeId& id, uint64_t count);
  // Counts the document in once all its tokens were buffered.
  void end_document(const core::NodeId& id, uint64_t count, uint64_t emitted);

  uint64_t memory_budget_;
  std::optional<std::filesystem::path> spool_dir_;
  std::vector<TextOccurrence> occurrences_;
  uint64_t term_bytes_ = 0;
  uint64_t accounted_bytes_ = 0;
  SpoolTempFile output_;
  std::optional<core::NodeId> last_node_id_;
  bool poisoned_ = false;
  std::vector<std::optional<OccurrenceRun>> run_levels_;
  TextV3BuildStats stats_;
};

// The blocking task of a legacy artefact rebuild: finishes `builder` into its segment, or none
// when it holds no document.
inline std::optional<TextV3Object> finish_text_v3_external_build(TextV3ExternalBuilder builder) {
  return std::move(builder).finish();
}

}  // namespace zelkra::storage::text_v3
