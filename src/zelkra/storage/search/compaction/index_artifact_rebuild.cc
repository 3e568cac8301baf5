/*
 * Settles which Search-LSM state each declared index carries after a compaction pass, and uploads
 * a state object where a new generation is needed. It works on a copy of the manifest with the
 * pass's changes applied, visiting vector indexes first and then text indexes. A visit keeps an
 * existing state, else adopts a sole stored one, else tries to open a generation on a single
 * legacy table. Retired barriers are also erased from the shared copy, so later steps and visits
 * no longer see them. The decisions are gathered in one result, and the basis manifest itself
 * stays unchanged.
 */
#include "zelkra/storage/search/compaction/index_artifact_rebuild.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>

#include "zelkra/core/errors/error.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/flush/flush_build_output.h"
#include "zelkra/storage/flush/flush_upload.h"
#include "zelkra/storage/index/property/sidecar_object_names.h"
#include "zelkra/storage/object_store/hex_name.h"
#include "zelkra/storage/search/compaction/index_artifacts.h"
#include "zelkra/storage/search/lsm/catalog_validation.h"
#include "zelkra/storage/search/lsm/legacy_base.h"
#include "zelkra/storage/search/lsm/state_object.h"

namespace zelkra::storage::compaction {
namespace {

using catalog::SearchIndexKind;
using catalog::SearchLsmState;
using catalog::SstDescriptor;

// Barriers and legacy tables of an index share this kind, so the kind alone does not tell them
// apart.
catalog::SstKind table_kind(SearchIndexKind kind) {
  return kind == SearchIndexKind::Vector ? catalog::SstKind::VectorGraph
                                         : catalog::SstKind::TextIndex;
}

// The manifest as it will look once the pass is installed, before its Search-LSM changes.
catalog::Manifest projection(const catalog::Manifest& basis,
                             const std::vector<SstDescriptor>& new_ssts,
                             const std::vector<core::Uuid>& removed_sst_ids,
                             const std::vector<catalog::SearchIndexBuildState>& builds,
                             const std::vector<RebuiltIndex>& rebuilt) {
  catalog::Manifest p = basis;
  const std::set<core::Uuid> removed(removed_sst_ids.begin(), removed_sst_ids.end());
  // Removal runs before the new tables are added, so a new table stays even if its id is among the
  // removed ones.
  std::erase_if(p.ssts, [&](const SstDescriptor& d) { return removed.contains(d.id); });
  p.ssts.insert(p.ssts.end(), new_ssts.begin(), new_ssts.end());
  // A kind and name keep one build record: the pass's record displaces the old one, and a later
  // entry in `builds` displaces an earlier one.
  for (const catalog::SearchIndexBuildState& b : builds) {
    std::erase_if(p.search_index_builds, [&](const catalog::SearchIndexBuildState& e) {
      return e.kind == b.kind && e.name == b.name;
    });
    p.search_index_builds.push_back(b);
  }
  // A rebuilt index loses its old state here; otherwise its visit would find that state and stop
  // at once.
  std::erase_if(p.search_lsm, [&](const SearchLsmState& s) {
    return std::find(rebuilt.begin(), rebuilt.end(),
                     RebuiltIndex{s.kind == SearchIndexKind::Text, s.index_name}) != rebuilt.end();
  });
  return p;
}

// The store key of a table's object: its path below the namespace.
ObjectPath object_key(const StoreHandle& store, const SstDescriptor& table) {
  return ObjectPath::from_text(fmt::format("{}/{}", store.paths.join().text(), table.path));
}

// The state stored in `barrier`'s object when it is a valid state of the index that the
// projection's catalog accepts; none on any failure, reading included.
std::optional<SearchLsmState> adoptable_state(const StoreHandle& store,
                                              const catalog::Manifest& projected,
                                              SearchIndexKind kind, const std::string& name,
                                              const SstDescriptor& barrier) {
  std::string object;
  try {
    object = store.store->get(object_key(store, barrier)).bytes;
  } catch (const Error&) {
    return std::nullopt;  // an unreadable candidate only drops out
  }
  if (object.size() != barrier.size_bytes) return std::nullopt;
  search::StateResult<SearchLsmState> decoded = search::decode_state(object);
  if (!decoded.ok()) return std::nullopt;
  SearchLsmState& state = *decoded.value;
  // The state must name this index and this very barrier, so a valid object copied from another
  // barrier is refused.
  if (state.kind != kind || state.index_name != name || state.compat_barrier_sst_id != barrier.id) {
    return std::nullopt;
  }
  // Both this check and validate_catalog return a value when they object and nothing when they
  // accept.
  if (search::check_state_object(state, object)) return std::nullopt;
  // The trial is a copy, so a refused state leaves no trace in the projection. It still lists
  // every barrier of the index, because barriers are retired only after all candidates have been
  // tried.
  catalog::Manifest trial = projected;
  trial.search_lsm.push_back(state);
  if (search::validate_catalog(trial)) return std::nullopt;
  // `state` is a reference into `decoded`, so without the move it would be copied.
  return std::move(state);
}

// The first 8 bytes of a table's object; none when the read fails.
std::optional<std::string> leading_bytes(const StoreHandle& store, const SstDescriptor& table) {
  try {
    GetOptions options;
    options.range = ByteRange{0, 8};
    return store.store->get(object_key(store, table), options).bytes;
  } catch (const Error&) {
    return std::nullopt;
  }
}

// Shared by all visits of one pass. The projection shrinks as barriers retire and `out` grows,
// while the covering LSN is fixed before the first visit.
struct IndexVisit {
  const StoreHandle& store;
  catalog::Manifest& projected;
  uint64_t covering_lsn;
  IndexArtifactRebuild& out;
};

void visit_index(IndexVisit& v, SearchIndexKind kind, const std::string& name) {
  catalog::Manifest& p = v.projected;
  const bool has_state = std::any_of(p.search_lsm.begin(), p.search_lsm.end(), [&](const auto& s) {
    return s.kind == kind && s.index_name == name;
  });
  if (has_state) return;
  // These are copies because the loop that retires barriers erases them from p.ssts while walking
  // this list.
  std::vector<SstDescriptor> barriers;
  for (const SstDescriptor& d : p.ssts) {
    if (d.kind == table_kind(kind) && d.scope == name && search::is_compat_barrier(d)) {
      barriers.push_back(d);
    }
  }
  // Holds the last candidate that passed and is used only when it was the only one. With two
  // survivors nothing decides between them, so neither is taken.
  std::optional<ReplacementState> adopted;
  size_t survivors = 0;
  for (const SstDescriptor& barrier : barriers) {
    if (std::optional<SearchLsmState> state = adoptable_state(v.store, p, kind, name, barrier)) {
      ++survivors;
      adopted = ReplacementState{std::move(*state), barrier, true};
    }
  }
  if (survivors == 1) {
    v.out.replacement_states.push_back(std::move(*adopted));
    return;
  }
  // Barriers must go before the legacy tables are counted, or each would count as one. Their ids
  // are reported even when no new generation follows.
  for (const SstDescriptor& barrier : barriers) {
    std::erase_if(p.ssts, [&](const SstDescriptor& d) { return d.id == barrier.id; });
    v.out.removed_barrier_ids.push_back(barrier.id);
  }

  const SstDescriptor* legacy = nullptr;
  size_t tables = 0;
  for (const SstDescriptor& d : p.ssts) {
    if (d.kind != table_kind(kind) || d.scope != name) continue;
    // Points into p.ssts, which must not change while `legacy` is in use.
    legacy = &d;
    ++tables;
  }
  // The count also guards the dereference below, since `legacy` is null when no table matched. An
  // index that fails here gets no state, and its build is not dropped.
  if (!find_index_sst(p, kind, name, v.covering_lsn) || tables != 1) return;
  const std::optional<std::string> magic = leading_bytes(v.store, *legacy);
  // A failed read says nothing about the format, so the build is not reported as dropped.
  if (!magic) return;
  if (*magic != (kind == SearchIndexKind::Vector ? "ZELKVG05" : "ZELKFT03")) {
    v.out.dropped_index_builds.emplace_back(table_kind(kind), name);
    return;
  }
  const core::Uuid generation_id = core::Uuid::new_v7();
  const core::Uuid barrier_id = core::Uuid::new_v7();
  SearchLsmState state;
  // A table the registration refuses, for instance because its row count disagrees with its
  // statistics, only costs the index its build.
  try {
    state = search::register_barrier_and_legacy_base(p, kind, name, legacy->id, generation_id,
                                                     barrier_id);
  } catch (const search::SearchLsmInvariantError&) {
    v.out.dropped_index_builds.emplace_back(table_kind(kind), name);
    return;
  }
  search::StateResult<std::string> encoded = search::encode_state(state);
  // Unlike the cases above, a state that cannot be encoded ends the whole pass with an error.
  if (!encoded.ok()) {
    throw core::StorageError::invariant(fmt::format("barrier encode failed: {}", encoded.error));
  }
  const std::string file = fmt::format(
      "{}-{}-{}.slb", sst_id_hex(barrier_id),
      kind == SearchIndexKind::Vector ? "vector-graph" : "text-index", object_name_segment(name));
  const std::string_view chunk = *encoded.value;
  // The upload comes before the result is recorded, so a returned state has its object stored; an
  // upload error leaves the function. `chunk` views the encoded string, which must live until the
  // size is taken below.
  flush::upload_multipart(v.store, v.store.paths.sst_path(legacy->level, file),
                          std::span(&chunk, 1));
  SstDescriptor descriptor =
      search::barrier_descriptor(state, barrier_id, legacy->level,
                                 flush::level_relative_path(legacy->level, file), chunk.size());
  // The flag is false because this barrier is not yet among the manifest's tables, unlike an
  // adopted one. The state is moved only now, after the descriptor has been derived from it.
  v.out.replacement_states.push_back(
      ReplacementState{std::move(state), std::move(descriptor), false});
}

}  // namespace

IndexArtifactRebuild rebuild_index_artifacts(
    const StoreHandle& store, const catalog::Manifest& basis,
    const std::vector<SstDescriptor>& new_ssts, const std::vector<core::Uuid>& removed_sst_ids,
    const std::vector<catalog::SearchIndexBuildState>& legacy_index_builds,
    const std::vector<RebuiltIndex>& rebuilt_legacy_indexes) {
  catalog::Manifest projected =
      projection(basis, new_ssts, removed_sst_ids, legacy_index_builds, rebuilt_legacy_indexes);
  IndexArtifactRebuild out;
  // The LSN is taken from the projection rather than the basis, so node tables added or removed by
  // the pass count.
  IndexVisit visit{store, projected, nodes_covering_lsn(projected), out};
  std::vector<std::string> vectors;
  std::vector<std::string> texts;
  for (const catalog::VectorIndexDescriptor& d : projected.vector_indexes)
    vectors.push_back(d.name);
  for (const catalog::TextIndexDescriptor& d : projected.text_indexes) texts.push_back(d.name);
  for (const std::string& name : vectors) visit_index(visit, SearchIndexKind::Vector, name);
  for (const std::string& name : texts) visit_index(visit, SearchIndexKind::Text, name);
  return out;
}

}  // namespace zelkra::storage::compaction
