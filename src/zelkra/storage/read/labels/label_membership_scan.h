// The label-membership road of a labelled scan: over the disjoint run of node tables (nothing in
// the memtable view), the ids of the label's nodes come from each table's label index
// ("{id}-nodes.labelidx.pidx", storage/index/label/label_index_reader.h), 512 at a time, and
// exactly those nodes are fetched by batch lookup, checked to carry the label, filtered by the
// predicates and trimmed to the projection.
//
// The road either answers the whole scan or declines (none), and the scan then merges the
// tables itself. It declines whenever something it relies on is absent or disagrees: a table
// that may hold the label without a paged label index or with inconsistent label statistics, a
// label missing from a table's counts, an index that is missing, changed, damaged or foreign
// (is_shortcut_fallback), more or fewer ids than the counts promise, a cursor that does not
// advance, a looked-up node that is absent or lacks the label, and a projection over tables whose
// properties live in node property pages (the merge reads those cheaper). Cancellation,
// time-outs, other store errors and every error of the batch lookup fail it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/storage/record/node_record.h"
#include "zelkra/storage/sst/nodes/read/property_predicate.h"

namespace zelkra::storage {

class SnapshotState;

inline constexpr size_t kLabelMembershipBatchIds = 512;

// `ssts`: LabelScanReader::disjoint_tables (ascending key ranges). `limit`: return as soon as this
// many records passed the predicates. Records in ascending id order. Throws StorageError,
// "label candidate count overflows" among them.
std::optional<std::vector<NodeRecord>> label_membership_scan(
    const SnapshotState& snapshot, std::string_view label, std::span<const size_t> ssts,
    std::span<const sst::predicates::PropertyPredicate> predicates,
    const std::optional<std::vector<std::string>>& projection,
    std::optional<uint64_t> limit = std::nullopt);

// The endpoint screens of an expansion's targets, answered from the label side-cars alone over
// the same disjoint run of tables (`ssts`): one flag per identifier, in input order, or none when
// the side-cars cannot answer (a table without a usable paged label index or with inconsistent
// label statistics, an index that is missing, changed, damaged or foreign, an answer of the
// wrong size); the caller then looks the nodes up. Cancellation, time-outs and other store
// errors fail them. Each counts its answers and fallbacks in the profile registry
// ("Snapshot::batch_endpoint_membership.answer" / ".fallback", the same under
// "Snapshot::batch_endpoint_existence"), and every index read under "LabelIndexReader::membership".
//
// Membership: whether each node carries every label of `labels` (non-empty). An identifier that
// no table's key range holds is false; a label the dictionary lacks makes every flag false
// without a read.
//
// With `label_members`, a table whose ids to screen are many for its count of a label screens them
// against the label's live nodes read whole from its index (one leaf walk instead of a descent per
// 512 ids), kept in the decoded row-group cache for the screens after it
// (kReadLabelMembersEvent), or against those an earlier screen kept (kKeptLabelMembersEvent).
// Screens each too few for that are summed per table and label, and read the members whole once
// the sum is as many (kDemandLabelMembersEvent).
std::optional<std::vector<bool>> batch_endpoint_membership(const SnapshotState& snapshot,
                                                           std::span<const size_t> ssts,
                                                           std::span<const std::string> labels,
                                                           std::span<const core::NodeId> ids,
                                                           bool label_members = false);

inline constexpr std::string_view kReadLabelMembersEvent = "Snapshot::label_members.read";
inline constexpr std::string_view kKeptLabelMembersEvent = "Snapshot::label_members.kept";
// Counted when the screens of a label in a table, each too few for a whole read, have summed to
// one (the members are then read, kKeptLabelMembersEvent after).
inline constexpr std::string_view kDemandLabelMembersEvent = "Snapshot::label_members.demand";
// Counted with the number of ids a screen looked up because the memtable holds them.
inline constexpr std::string_view kOverlayLabelMembersEvent = "Snapshot::label_members.overlay";

// ZELKRA_LABEL_MEMBERS: exactly "0" screens expansion targets by label (or for existence) as
// before: by descents of the label side-cars when the memtable holds no node, else by whole
// lookups.
bool label_members_enabled();

// Membership (as batch_endpoint_membership with `label_members`; existence as
// batch_endpoint_existence with it when `labels` is empty) over `ssts`, the disjoint run of
// tables whatever the memtable holds (LabelScanReader::disjoint_table_run): the ids of which the
// memtable or the staged overlay holds an entry are looked up whole, the rest lie in their table
// alone and are screened by its label side-car.
std::optional<std::vector<bool>> endpoint_membership_over_memtable(
    const SnapshotState& snapshot, std::span<const size_t> ssts,
    std::span<const std::string> labels, std::span<const core::NodeId> ids);
// Existence: whether each node is live. The postings of every label of its table name the
// labelled ones; a node without labels has none, so the ids no posting names are looked up. An
// identifier that no table's key range holds, or a table listing more than eight labels,
// declines.
// With `label_members`, each label's postings are screened as membership screens them.
std::optional<std::vector<bool>> batch_endpoint_existence(const SnapshotState& snapshot,
                                                          std::span<const size_t> ssts,
                                                          std::span<const core::NodeId> ids,
                                                          bool label_members = false);

}  // namespace zelkra::storage
