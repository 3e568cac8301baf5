// NodeReader: the node reads of one snapshot: one node by identifier through the node caches,
// many at once, and the label of a node. It holds the snapshot's state by
// reference and keeps nothing of its own, so making one costs nothing.
//
// Node lookups, single and batched, read the memtable view first, then every node table whose
// key range holds the identifier (storage/read/tables/node_lookup_tables.h), in manifest order.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/storage/read/state/node_cache.h"
#include "zelkra/storage/read/state/snapshot_state.h"
#include "zelkra/storage/record/node_record.h"

namespace zelkra::storage {

// A node version as stored: its NodeWriteRecord JSON text, not decoded.
struct NodeVersionText {
  core::NodeId id;
  uint64_t lsn = 0;
  std::shared_ptr<const std::string> text;
  // What labels that the label dictionary does not resolve fall back to: the scope of the table
  // the version was read from; none for a memtable version, whose unresolved labels are dropped.
  std::optional<std::string> fallback_label;
};

// NodeReader::lookup_text's answer: a decoded record (or its absence) as the node caches or a
// table road give it, or else the newest version's text.
struct NodeLookupText {
  SharedNodeEntry record;
  std::optional<NodeVersionText> text;
};

class NodeReader {
 public:
  explicit NodeReader(const SnapshotState& state) : state_(state) {}

  // One node by label and identifier through the level-1 and level-2 node caches, then
  // lookup_by_id; an empty label matches any node. Answers (absence included) are cached.
  // Throws StorageError.
  std::optional<NodeRecord> lookup(std::string_view label, core::NodeId id) const;
  // lookup handing out the record the caches hold, shared, instead of a copy; null when absent.
  SharedNodeEntry lookup_shared(std::string_view label, core::NodeId id) const;
  // lookup_shared for a caller that builds its own form of the node straight from the stored
  // text: on a miss of the level-2 node cache the newest version found in the memtable or in a
  // node-record index comes back as its text, undecoded, and is not cached (the label check is
  // then the caller's); a version that a table road decodes anyway comes back as a record, the
  // label checked. A key looked up this way lately is looked up by lookup_shared instead, which
  // keeps the node in the node caches for the lookups after. Only for a single-read snapshot
  // (lookup_shared otherwise). Throws StorageError.
  NodeLookupText lookup_text(std::string_view label, core::NodeId id) const;
  // The newest live version by identifier alone: the memtable entry, then every node table
  // whose key range holds `id` (node_lookup_tables.h), in manifest order; no node cache, no
  // label check. Throws StorageError.
  std::optional<NodeRecord> lookup_by_id(core::NodeId id) const;
  // One answer per identifier, in input order (duplicates get equal copies): the newest live
  // version carrying `label` (any label when empty), through the node caches, the memtable
  // view and the node tables (batch_lookup.cc). Runs in chunks of ZELKRA_BATCH_LOOKUP_CHUNK
  // identifiers (8192), one after another; answers, absence included, are cached in both node
  // caches. With `only` (names ascending, each once) an answer carries only the properties it
  // names, copied out of the cached record. Throws StorageError; nothing partial is returned.
  std::vector<std::optional<NodeRecord>> batch_lookup(
      std::string_view label, std::span<const core::NodeId> ids,
      const std::vector<std::string>* only = nullptr) const;
  // batch_lookup handing each found answer to `visit(position, record)` instead of copying it
  // out: the record is the one the node caches keep (or a table read found), valid during the
  // call alone. Positions come in no particular order; an absent node gets no call.
  void batch_visit(std::string_view label, std::span<const core::NodeId> ids,
                   const std::function<void(size_t, const NodeRecord&)>& visit) const;
  // The label of `node`: the caller's `known` map first, else the first label of the
  // snapshot's label names (snapshot_catalog.h) under which lookup finds it; none when no label
  // does.
  std::optional<std::string> resolve_label(core::NodeId node,
                                           const std::map<core::NodeId, std::string>& known) const;

 private:
  // lookup_by_id; with `keep_record_values` false, a record read from a node table's
  // node-record index leaves its stored bytes out of the index page cache (lookup_shared keeps
  // the decoded record in the node caches instead).
  std::optional<NodeRecord> newest_by_id(core::NodeId id, bool keep_record_values) const;
  // The newest live version of `id` among the memtable entry and every node table whose key
  // range holds it, in manifest order, as `Version`: from_memtable(entry) for a memtable version,
  // from_live_row(row, sst, text) for a table's live row (with `with_text`, `text` holds the
  // stored text of a version the node-record index left undecoded); none for a tombstone.
  template <class Version, class FromMemtable, class FromLiveRow>
  std::optional<Version> newest_version(core::NodeId id, bool keep_record_values, bool with_text,
                                        FromMemtable&& from_memtable,
                                        FromLiveRow&& from_live_row) const;
  // One chunk of batch_lookup.
  std::vector<std::optional<NodeRecord>> batch_lookup_chunk(
      std::string_view label, std::span<const core::NodeId> ids,
      const std::vector<std::string>* only) const;
  // One chunk of batch_visit: `visit(position, entry)` for each position of `ids` whose node
  // is found.
  void batch_visit_chunk(std::string_view label, std::span<const core::NodeId> ids,
                         const std::function<void(size_t, const SharedNodeEntry&)>& visit) const;

  const SnapshotState& state_;
};

}  // namespace zelkra::storage
