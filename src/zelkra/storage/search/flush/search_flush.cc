/*
 * Plans the search side of a node flush, feeds the flushed rows to the index builders and
 * assembles the outcome. flush_search_indexes puts the new schema on a copy of the committed
 * manifest, prepare_builds turns its indexes into builds, push_chunks pairs rows with their stored
 * before-images, and finish_search_flush_builds yields the outputs. The indexes share one
 * FlushPlan, whose removal set collects the barriers of replaced states. Failures tied to an index
 * stay in its build and end as notes, while broken invariants of the input or the catalog are
 * thrown and stop the flush.
 */
#include "zelkra/storage/search/flush/search_flush.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "zelkra/catalog/catalog_signature.h"
#include "zelkra/core/errors/error.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/storage/flush/sst_build_gate.h"
#include "zelkra/storage/object_store/store_call.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/search/flush/search_flush_builds.h"
#include "zelkra/storage/search/flush/search_flush_settings.h"
#include "zelkra/storage/search/flush/search_flush_support.h"
#include "zelkra/storage/search/lsm/catalog_validation.h"
#include "zelkra/storage/search/lsm/legacy_base.h"

namespace zelkra::storage::search_flush {
namespace {

using catalog::SearchIndexKind;
using catalog::SearchLsmState;
using core::StorageError;

// Identity failures (a changed definition, a nil generation, a vanished descriptor) only make
// an entry stale: the flush replaces it with a new generation.
constexpr uint8_t kStaleIdentity = 1;

// A payload of 1000 bytes weighs 1064. The sum saturates at UINT64_MAX, since a wrapped weight
// would look small and slip under the chunk budget.
uint64_t row_weight(const flush::FlushNodeRow& row) {
  if (!row.payload) return 64;
  const uint64_t len = row.payload.size();
  return len > UINT64_MAX - 64 ? UINT64_MAX : len + 64;
}

catalog::SstKind table_kind(SearchIndexKind kind) {
  return kind == SearchIndexKind::Vector ? catalog::SstKind::VectorGraph
                                         : catalog::SstKind::TextIndex;
}

// An unset and an empty variable both give nullopt, so an empty value is never taken as a path.
std::optional<std::filesystem::path> spool_dir(const core::EnvLookup& env) {
  std::optional<std::string> dir = env("ZELKRA_SPOOL_DIR");
  if (!dir || dir->empty()) return std::nullopt;
  return std::filesystem::path(*dir);
}

// What every index of one flush shares.
struct FlushPlan {
  const flush::SearchFlushInput& input;
  // The committed manifest under the flush's schema, without the node table now being written.
  // Like input it is held by reference, so both must outlive the plan.
  const catalog::Manifest& trial;
  // When false, no index of this flush builds on its committed entry, even if that entry's own
  // signature still matches.
  bool reuse = false;
  // Filled while the states are resolved and moved into the outcome at the end, so it must not be
  // read after that.
  catalog::SstIdSet removal;
  // Set when the settings could not be read. create_builder rethrows it, which puts the failure on
  // the indexes and lets the node tables flush.
  std::exception_ptr settings_failure;
  uint64_t max_segments = kDefaultMaxSegments;
  uint64_t builder_memory = 0;
};

// Assigns the build its event and opens the matching builder. With next_event_seq at 7 the build
// covers [7, 8); the state moves on to 8 only in register_index_build, so a failed build uses up
// no event.
void create_builder(SearchFlushBuild& build, const FlushPlan& plan) {
  if (plan.settings_failure) std::rethrow_exception(plan.settings_failure);
  const uint64_t s = build.state.next_event_seq;
  // At the maximum, s + 1 would wrap to 0 and put the end of the range below its start.
  if (s == UINT64_MAX) throw err_search_event_sequence_exhausted();
  build.start = s;
  build.end = s + 1;
  build.max_segments = plan.max_segments;
  build.segment_id = core::Uuid::new_v7();
  if (build.kind == SearchIndexKind::Vector) {
    vector_v6::VectorV6BuildLimits limits;
    limits.rows_per_page = 256;
    limits.compression_level = 3;
    limits.memory_budget = plan.builder_memory;
    limits.max_distinct_values = 4096;
    build.vector_builder = vector_v6::VectorV6ExternalBuilder::create(
        build.state, build.vector,
        vector_v6::VectorV6Generation{
            {{build.start, build.end}}, build.filter_properties, build.segment_id},
        limits, std::nullopt, plan.input.env);
    return;
  }
  TextV4ExternalLimits limits;
  limits.spool_dir = spool_dir(plan.input.env);
  limits.memory_budget_bytes = plan.builder_memory;
  build.text_builder = std::make_unique<text_v4::TextV4ExternalBuilder>(
      build.state,
      text_v4::TextV4Generation{
          {{build.start, build.end}}, build.filter_properties, build.segment_id},
      limits, true, std::nullopt);
}

// Settles the base state and the mode of one index but opens no builder, because the index
// descriptor is filled in by prepare_builds after the return.
SearchFlushBuild prepare(SearchIndexKind kind, const std::string& name, const std::string& label,
                         FlushPlan& plan) {
  SearchFlushBuild build;
  build.kind = kind;
  build.index_name = name;
  build.label = label;
  build.label_id = plan.trial.label_dict.id_of(label);
  build.filter_properties =
      catalog::search_lsm::native_filter_properties(plan.trial.schema.labels, label);
  try {
    build.state = resolve_search_flush_state(plan.trial, kind, name, plan.reuse, plan.removal,
                                             &plan.input.store);
  } catch (const StorageError& e) {
    // A legacy table that cannot be adopted fails this index only.
    build.fail(e.what());
    // Resolving again without a store skips the adoption, so the failed build still has a state
    // that the finish step can reset and reissue.
    build.state = resolve_search_flush_state(plan.trial, kind, name, plan.reuse, plan.removal);
    return build;
  }
  // A building generation takes no delta. If its generation id is already in the manifest, nothing
  // has to be written and the build is Keep. An id drawn during this flush is not in the manifest
  // yet, so Publish issues its first state object.
  if (build.state.status == catalog::SearchLsmStatus::Building) {
    bool committed = false;
    for (const SearchLsmState& s : plan.trial.search_lsm) {
      committed |=
          s.kind == kind && s.index_name == name && s.generation_id == build.state.generation_id;
    }
    build.mode = committed ? BuildMode::Keep : BuildMode::Publish;
  }
  build.classifier = search_flush_classifier_prefix(kind);
  return build;
}

std::vector<SearchFlushBuild> prepare_builds(FlushPlan& plan) {
  std::vector<SearchFlushBuild> builds;
  for (const catalog::VectorIndexDescriptor& v : plan.trial.vector_indexes) {
    builds.push_back(prepare(SearchIndexKind::Vector, v.name, v.label, plan));
    builds.back().vector = v;
  }
  for (const catalog::TextIndexDescriptor& t : plan.trial.text_indexes) {
    builds.push_back(prepare(SearchIndexKind::Text, t.name, t.label, plan));
    builds.back().text = t;
  }
  // Builders are opened in a second pass because the vector builder is created from build.vector,
  // which is set only after prepare returns.
  for (SearchFlushBuild& build : builds) {
    if (build.mode != BuildMode::Feed) continue;
    try {
      create_builder(build, plan);
    } catch (const Error& e) {
      build.fail(e.what());
    }
  }
  return builds;
}

// One profile event per before-image chunk read, named by what ended the chunk, with the
// chunk's rows as the event's amount.
void record_chunk(size_t count, bool last) {
  std::string_view event = "SearchFlush.before_image_chunk.byte_budget";
  // The row cap is tested first, so a final chunk of exactly 512 rows counts as row_cap and not as
  // last.
  if (count == kBeforeImageChunkRows) {
    event = "SearchFlush.before_image_chunk.row_cap";
  } else if (last) {
    event = "SearchFlush.before_image_chunk.last";
  }
  core::profile::record(event, count);
}

bool any_open(const std::vector<SearchFlushBuild>& builds) {
  for (const SearchFlushBuild& b : builds) {
    if (b.open()) return true;
  }
  return false;
}

// Steps 4: the before-images, chunk by chunk, into every builder.
void push_chunks(const flush::SearchFlushInput& input, uint64_t chunk_budget,
                 std::vector<SearchFlushBuild>& builds) {
  std::vector<size_t> chunks;
  try {
    chunks = before_image_chunks(input.nodes, chunk_budget);
  } catch (const StorageError& e) {
    // The chunks are common to all indexes, so one row above the budget fails every open build.
    // Returning instead of throwing keeps the node flush going.
    for (SearchFlushBuild& b : builds) {
      if (b.open()) b.fail(e.what());
    }
    return;
  }
  // Only what is stored in tables: the flushed memtable is the after side.
  Snapshot snapshot(input.manifest, std::make_shared<const MemtableMap>(), input.store);
  size_t first = 0;
  for (const size_t count : chunks) {
    // Builds can fail during a chunk, and once none is open further table reads would serve no
    // builder.
    if (!any_open(builds)) return;
    std::vector<core::NodeId> ids;
    ids.reserve(count);
    for (size_t i = first; i < first + count; ++i) ids.push_back(input.nodes[i].id);
    std::vector<std::optional<NodeRecord>> before = snapshot.nodes().batch_lookup("", ids);
    // Rows and before-images are paired by position below, so an answer of another length could
    // attach a record to the wrong node or read past the end.
    if (before.size() != ids.size()) {
      throw StorageError::invariant("search before-image batch returned the wrong cardinality");
    }
    record_chunk(count, first + count == input.nodes.size());
    std::vector<FlushNodeMutation> mutations;
    mutations.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      // A tombstone gets an empty after view, which push_search_flush_mutations takes as a
      // deletion. The before-image is moved out of the batch, so each entry is used once.
      const flush::FlushNodeRow& row = input.nodes[first + i];
      mutations.push_back(FlushNodeMutation{row.id, row.lsn,
                                            row.payload ? row.payload.view() : std::string_view(),
                                            std::move(before[i])});
    }
    // The table lookup above runs outside the gate; only the parsing and building of the chunk go
    // behind it.
    flush::run_behind_build_gate(
        [&] {
          push_search_flush_mutations(mutations, builds);
          return 0;
        },
        input.env);
    first += count;
  }
}

// The index's one legacy table, when it and a build record of the current definition cover
// every node table of the manifest.
const catalog::SstDescriptor* legacy_base(const catalog::Manifest& trial, SearchIndexKind kind,
                                          const std::string& name) {
  // Points into trial.ssts, so the returned pointer is valid only while that list is left
  // unchanged.
  const catalog::SstDescriptor* base = nullptr;
  size_t found = 0;
  uint64_t nodes_max_lsn = 0;
  for (const catalog::SstDescriptor& d : trial.ssts) {
    if (d.kind == catalog::SstKind::Nodes) nodes_max_lsn = std::max(nodes_max_lsn, d.max_lsn);
    if (d.kind != table_kind(kind) || d.scope != name || search::is_compat_barrier(d)) continue;
    base = &d;
    ++found;
  }
  // With node tables reaching LSNs 40 and 70, a base at 65 misses rows and is refused, while one
  // at 70 qualifies. Two candidates are refused as well, since nothing here tells which of them is
  // current.
  if (found != 1 || nodes_max_lsn == 0 || base->max_lsn < nodes_max_lsn) return nullptr;
  const std::vector<std::string> described =
      catalog::search_lsm::describe_search_indexes(trial, kind, name);
  // The table's LSN alone does not show which index definition it was built for. A record must
  // reach the same LSN and carry one of the signatures that describe the index now.
  for (const catalog::SearchIndexBuildState& b : trial.search_index_builds) {
    if (b.kind != table_kind(kind) || b.name != name || b.max_node_lsn < nodes_max_lsn) continue;
    if (std::find(described.begin(), described.end(), b.catalog_signature) != described.end()) {
      return base;
    }
  }
  return nullptr;
}

SearchLsmState adopt_legacy_base(const catalog::Manifest& trial, SearchIndexKind kind,
                                 const std::string& name, const catalog::SstDescriptor& base,
                                 const StoreHandle& store) {
  const std::string_view magic = kind == SearchIndexKind::Vector ? "ZELKVG05" : "ZELKFT03";
  // Both magics are eight bytes long, so a ranged read settles the format without fetching the
  // whole table.
  GetOptions head;
  head.range = ByteRange{0, 8};
  const std::string bytes =
      store_call([&] { return store.store->get(sst_object_path(store.paths, base), head); }).bytes;
  if (bytes != magic) {
    throw StorageError::precondition(fmt::format(
        "legacy search base {} of '{}' does not start with {}", base.id.to_string(), name, magic));
  }
  try {
    return search::register_barrier_and_legacy_base(trial, kind, name, base.id,
                                                    core::Uuid::new_v7(), core::Uuid::new_v7());
  } catch (const search::SearchLsmInvariantError& e) {
    throw StorageError::precondition(fmt::format("legacy search adoption failed: {}", e.what()));
  }
}

}  // namespace

std::vector<size_t> before_image_chunks(std::span<const flush::FlushNodeRow> rows,
                                        uint64_t budget) {
  std::vector<size_t> chunks;
  size_t i = 0;
  while (i < rows.size()) {
    const uint64_t head = row_weight(rows[i]);
    // The inner loop would take no row heavier than the budget, leaving n at 0 and i where it is,
    // so the outer loop would never end. Past this check every chunk holds at least one row.
    if (head > budget) {
      throw StorageError::precondition(fmt::format(
          "one node mutation requires {} bytes, above the {}-byte search before-image chunk "
          "budget",
          head, budget));
    }
    uint64_t sum = 0;
    size_t n = 0;
    while (i + n < rows.size() && n < kBeforeImageChunkRows) {
      const uint64_t w = row_weight(rows[i + n]);
      // Checked before the addition, because a wrapped sum would pass the budget test that
      // follows.
      if (sum > UINT64_MAX - w) throw err_search_lookup_chunk_overflow();
      // A sum equal to the budget still fits. With a budget of 1000 and weights 500, 500 and 164,
      // the first chunk takes two rows and the second takes one.
      if (sum + w > budget) break;
      sum += w;
      ++n;
    }
    chunks.push_back(n);
    i += n;
  }
  return chunks;
}

SearchLsmState resolve_search_flush_state(const catalog::Manifest& trial, SearchIndexKind kind,
                                          const std::string& name, bool reuse,
                                          catalog::SstIdSet& removal, const StoreHandle* store) {
  const std::optional<std::string> signature =
      catalog::search_lsm::catalog_signature_by_name(trial, kind, name);
  if (!signature) {
    throw StorageError::precondition(
        fmt::format("search catalog identity for '{}' is missing or ambiguous", name));
  }
  std::vector<const SearchLsmState*> entries;
  for (const SearchLsmState& s : trial.search_lsm) {
    if (s.kind == kind && s.index_name == name) entries.push_back(&s);
  }
  // Reuse needs exactly one entry, as duplicates leave open which one is current, and a signature
  // equal to that of the present definition.
  if (reuse && entries.size() == 1 && entries[0]->catalog_signature == *signature) {
    return *entries[0];
  }
  // None of these entries is built on, so the barriers of all of them, duplicates included, are
  // marked for removal before a replacement is chosen.
  for (const SearchLsmState* s : entries) {
    if (s->compat_barrier_sst_id) removal.insert(*s->compat_barrier_sst_id);
  }
  if (store) {
    if (const catalog::SstDescriptor* base = legacy_base(trial, kind, name)) {
      return adopt_legacy_base(trial, kind, name, *base, *store);
    }
  }
  bool stored = false;
  for (const catalog::SstDescriptor& d : trial.ssts) {
    // A new generation holds nothing of tables that already exist, so any of them makes it
    // Building and keeps it from taking deltas. In a manifest without them it starts Active, and
    // the first flush can feed it from the first row.
    stored |= d.kind == catalog::SstKind::Nodes || (d.kind == table_kind(kind) && d.scope == name);
  }
  SearchLsmState state;
  state.index_name = name;
  state.kind = kind;
  state.catalog_signature = *signature;
  state.generation_id = core::Uuid::new_v7();
  state.status = stored ? catalog::SearchLsmStatus::Building : catalog::SearchLsmStatus::Active;
  return state;
}

flush::SearchFlushOutcome flush_search_indexes(const flush::SearchFlushInput& input) {
  const catalog::SstDescriptor& nodes = input.node_table.descriptor;
  if (input.nodes.empty() || nodes.kind != catalog::SstKind::Nodes) {
    throw StorageError::invariant("search flush requires one non-empty Nodes SST");
  }
  if (input.nodes.size() != nodes.row_count) {
    throw StorageError::invariant("search flush Nodes descriptor/row count diverged");
  }
  const catalog::Manifest& current = input.manifest.manifest;
  const size_t n = current.vector_indexes.size() + current.text_indexes.size();
  if (n == 0) return {};

  // The node table being flushed is left out of trial on purpose of the state choice:
  // resolve_search_flush_state must see only what is already stored, or the first flush of an
  // empty manifest would find a node table and start its indexes as Building.
  catalog::Manifest trial = current;
  trial.schema = input.schema;
  FlushPlan plan{input, trial};
  uint64_t chunk_budget = 1;
  try {
    plan.max_segments = max_segments_from_env(input.env);
    const uint64_t memory = build_memory_from_env(input.env);
    // The memory is divided by the count of all indexes, including those that turn out to need no
    // builder.
    plan.builder_memory = per_builder_memory(memory, n);
    chunk_budget = before_image_chunk_budget(memory);
  } catch (const StorageError&) {
    plan.settings_failure = std::current_exception();
  }

  const auto committed = search::validate_catalog(current);
  // A stale identity can be mended by a new generation, so it passes here. Other validation errors
  // stop the flush before anything is built on the damaged state.
  if (committed && committed->code() != kStaleIdentity) {
    throw StorageError::invariant(fmt::format(
        "committed Search-LSM state is invalid before node flush: {}", committed->what()));
  }
  // The catalog has to validate both as committed and under the new schema. One stale entry
  // therefore turns reuse off for the whole flush, not just for its own index.
  plan.reuse = !committed && !search::validate_catalog(trial);

  std::vector<SearchFlushBuild> builds = prepare_builds(plan);
  if (any_open(builds)) push_chunks(input, chunk_budget, builds);
  IndexBuildOutputs outputs = flush::run_behind_build_gate(
      [&] { return finish_search_flush_builds(builds, nodes, input.store.paths); }, input.env);

  flush::SearchFlushOutcome outcome;
  // Two sources meet here: barriers of entries that were not reused, and the tables retired while
  // the builds were finished.
  outcome.retired = std::move(plan.removal);
  outcome.retired.insert(outputs.retired_sst_ids.begin(), outputs.retired_sst_ids.end());
  outcome.descriptors = std::move(outputs.descriptors);
  outcome.states = std::move(outputs.states);
  outcome.objects = std::move(outputs.uploads);
  for (const SearchFlushBuild& b : builds) {
    if (!b.failed()) continue;
    outcome.notes.push_back(fmt::format(
        "search index '{}' was not flushed and is building until compaction rebuilds it: {}",
        b.name(), *b.failure));
  }

  // The outcome is applied to a copy together with the new node table, so a state that does not
  // fit the resulting catalog is refused before the driver receives it.
  catalog::Manifest prepared = trial;
  prepared.ssts.push_back(nodes);
  prepared.remove_ssts(outcome.retired, outcome.descriptors, outcome.states);
  if (const auto invalid = search::validate_catalog(prepared)) {
    throw StorageError::invariant(
        fmt::format("prepared search flush is invalid: {}", invalid->what()));
  }
  return outcome;
}

flush::SearchFlushHook search_flush_hook() { return &flush_search_indexes; }

}  // namespace zelkra::storage::search_flush
