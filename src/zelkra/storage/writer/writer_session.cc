#include "zelkra/storage/writer/writer_session.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include "zelkra/core/codec/binary_codec.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/core/runtime/heap_trim.h"
#include "zelkra/core/runtime/thread_pool.h"
#include "zelkra/core/text/utf8_text.h"
#include "zelkra/storage/manifest/manifest_publish.h"
#include "zelkra/storage/memtable/memtable_index_inputs.h"
#include "zelkra/storage/memtable/memtable_snapshot_writer.h"
#include "zelkra/storage/object_store/store_call.h"
#include "zelkra/storage/read/state/committed_view.h"
#include "zelkra/storage/read/state/node_cache.h"
#include "zelkra/storage/read/state/snapshot_catalog.h"
#include "zelkra/storage/read_cache/adjacency_cache.h"
#include "zelkra/storage/read_cache/storage_caches.h"
#include "zelkra/storage/record/storable_record.h"
#include "zelkra/storage/writer/commit/staged_label_members.h"
#include "zelkra/storage/writer/constraints/constraint_violation.h"
#include "zelkra/storage/writer/constraints/unique_constraint_check.h"
#include "zelkra/storage/writer/constraints/vector_index_values.h"
#include "zelkra/storage/writer/node_payload_encoding.h"
#include "zelkra/storage/writer/search_catalog_reconcile.h"
#include "zelkra/storage/writer/sorted_run/sorted_run_merge.h"

namespace zelkra::storage {

namespace {

using core::StorageError;

constexpr uint32_t kPutVariant = 0;
constexpr uint32_t kTombstoneVariant = 1;

// Appends the WalEntry bytes of (key, payload, lsn) (wal_entry.h's layout) to `out`; the record
// JSON is copied only into these bytes.
void write_wal_entry(core::BinaryWriter& out, const MemKey& key, const SharedBytes& payload,
                     uint64_t lsn) {
  key.encode(out);
  if (payload) {
    out.variant(kPutVariant);
    out.bytes(payload.view());
  } else {
    out.variant(kTombstoneVariant);
  }
  out.u64(lsn);
}

// Room for one more element, growing geometrically.
template <class T>
void make_room(std::vector<T>& v) {
  if (v.size() == v.capacity()) v.reserve(std::max<size_t>(16, 2 * v.capacity()));
}

// Records a worker encodes at least in encode_run_ops; smaller calls are encoded one by one.
constexpr size_t kRunOpsPerShare = 4096;
// The bytes of a record beside its payload that a slice reserves for: frame, key and tags.
constexpr size_t kRunOpFrameEstimate = 96;

std::atomic<uint64_t> g_run_ops_in_slices{0};

std::string label_text(std::optional<std::string_view> label) {
  return label ? std::string(*label) : std::string();
}

// Makes `current` the manifest a commit staged on top of it and published, which differs in its
// header fields and label dictionary and lists one more WAL segment: the session's copy takes
// these changes instead of a copy of the whole manifest, whose WAL list grows by one per commit
// until a flush (comparing the two would cost as much on every commit).
void advance_manifest(LoadedManifest& current, const LoadedManifest& published) {
  catalog::Manifest& m = current.manifest;
  const catalog::Manifest& next = published.manifest;
  m.version = next.version;
  m.epoch = next.epoch;
  m.writer_id = next.writer_id;
  m.created_at = next.created_at;
  if (!(m.label_dict == next.label_dict)) m.label_dict = next.label_dict;
  m.wal_segments.push_back(next.wal_segments.back());
  current.pointer = published.pointer;
  current.etag = published.etag;
  current.object_version = published.object_version;
  current.sst_index = published.sst_index;
}

// A node property set to Null is stored as no property at all. Node tables keep Null and a
// missing property as the same null cell of a typed column, so keeping Null in the memtable
// would make a node read differently before and after its flush. Nulls nested in lists and
// maps are values and stay.
void drop_null_properties(core::PropertyMap& properties) {
  std::erase_if(properties, [](const auto& property) {
    return property.second.kind() == core::Value::Kind::Null;
  });
}

// The pool of the staged records: refilled when full (shared_bytes_pool.h) unless
// ZELKRA_PAYLOAD_POOL_REFILL is exactly "0", which keeps a full pool as it is. Read when a
// session opens.
SharedBytesPool staged_payload_pool() {
  const std::optional<std::string> value = core::process_env()("ZELKRA_PAYLOAD_POOL_REFILL");
  if (value && *value == "0") return SharedBytesPool();
  return SharedBytesPool(SharedBytesPool::Refill{});
}

}  // namespace

WriterSession::WriterSession(Recovered recovered)
    : store_(recovered.store),
      manifest_store_(std::move(recovered.store)),
      manifest_(std::move(recovered.manifest)),
      commit_state_{recovered.next_wal_seq, false, std::nullopt, {}},
      label_dict_(manifest_.manifest.label_dict),
      memtable_(std::move(recovered.memtable)),
      committed_views_(std::make_shared<CommittedViewCell>()),
      payload_pool_(staged_payload_pool()),
      identity_(recovered.identity),
      next_lsn_(recovered.next_lsn),
      committed_wal_seq_(recovered.next_wal_seq),
      snapshot_every_(recovered.snapshot_every) {
  // The recovered memtable's label members, so that label scans decode only their label's
  // entries from the start; a record whose labels cannot be read leaves them unknown (scans
  // then walk every entry) until the next flush.
  try {
    memtable_index_->set_label_members(
        std::make_shared<const MemtableLabelMembers>(MemtableLabelMembers::of_memtable(memtable_)));
  } catch (const StorageError&) {
    memtable_index_->set_label_members(nullptr);
  }
  publish_memtable_view();
}

namespace {

// Freeing millions of entries costs seconds; below this many the caller frees them.
constexpr size_t kReleaseInBackgroundAbove = 1 << 16;

// Drops `held` on a thread of its own (not the process-wide pool, which a forked process
// cannot use). What a reader still holds is freed by whichever owner lets go last.
template <class Held>
void release_in_background(std::shared_ptr<Held> held) {
  std::thread([held = std::move(held)]() mutable { held.reset(); }).detach();
}

}  // namespace

WriterSession::~WriterSession() {
  hints_->wait();
  if (memtable_.entry_count() + staged_.entry_count() <= kReleaseInBackgroundAbove) return;
  struct Released {
    MemtableMap memtable;
    MemtableView view;
    MemtableMap staged;
    WriteBatch batch;
    std::shared_ptr<MemtableIndex> memtable_index;
    std::shared_ptr<UniqueIndex> unique_index;
    std::shared_ptr<const CommittedView> committed_view;
  };
  // The published view shares the memtable: left in its cell, whichever of the cell's owner and
  // the thread below let go last would free the whole memtable, possibly on the caller's thread.
  // The session is going away with its client, so no read loads the emptied cell.
  std::shared_ptr<const CommittedView> committed_view = committed_views_->load();
  committed_views_->publish(nullptr);
  release_in_background(std::make_shared<Released>(Released{
      std::move(memtable_), std::move(memtable_view_), std::move(staged_), std::move(batch_),
      std::move(memtable_index_), std::move(unique_index_), std::move(committed_view)}));
}

void WriterSession::replace_flushed_memtable() {
  // Freed here, not on a thread of its own: the client goes on reading, and a thread freeing
  // millions of entries fills the allocator's bins that every read's allocations then sort
  // and consolidate under the same arena lock (lookups right after a flush of 5M edges cost
  // 3x their cost in a fresh client for as long as the free runs).
  memtable_ = MemtableMap{};
  evict_stale_caches();
  publish_memtable_view();  // the cell now holds the empty memtable's view
}

std::unique_ptr<WriterSession> WriterSession::open(const StoreHandle& store) {
  auto session = std::make_unique<WriterSession>(recovery::recover(store));
  session->attach_caches(StorageCaches::global(), NodeCache::global());
  session->attach_adjacency_cache(AdjacencyCache::shared());
  session->warm_node_counts();
  session->evict_stale_caches();
  // The decoded segments and the scratch of the memtable index's build are gone: hand their
  // pages back rather than keep the size of the peak.
  core::release_free_heap_pages();
  return session;
}

// ---- staging ----

uint64_t WriterSession::take_lsn() {
  const uint64_t lsn = next_lsn_;
  next_lsn_ = saturating_next(next_lsn_);
  return lsn;
}

void WriterSession::check_load_names(std::string_view label, std::string_view edge_type) {
  check_storable_name("label", label);
  check_storable_name("edge type", edge_type);
}

uint32_t WriterSession::intern_label(std::string_view name) {
  check_storable_name("label", name);
  return label_dict_.intern(name);
}

SharedBytes WriterSession::node_payload(const core::NodeWriteRecord& record) {
  storable_node_json(record, json_scratch_);
  if (!node_property_limits_) node_property_limits_ = sst::pages::NodePropertyLimits::from_env();
  check_flushable_node_properties(record.properties, *node_property_limits_);
  SharedBytes payload = payload_pool_.get(json_scratch_);
  // The buffer is kept for the next record unless one record made it large.
  constexpr size_t kKeptScratchBytes = size_t{1} << 20;
  if (json_scratch_.capacity() > kKeptScratchBytes) json_scratch_ = std::string();
  return payload;
}

uint64_t WriterSession::upsert_node(std::optional<std::string_view> label, core::NodeId id,
                                    const core::NodeWriteRecord& record) {
  if (label) {
    const std::string labels[] = {std::string(*label)};
    check_unique(labels, record.properties, id);
  }
  core::NodeWriteRecord staged = record;
  return stage_node_upsert(label, id, staged);
}

uint64_t WriterSession::stage_node_upsert(std::optional<std::string_view> label, core::NodeId id,
                                          core::NodeWriteRecord& record,
                                          EncodedNodePayload* encoded, bool into_run) {
  const uint64_t lsn = take_lsn();
  record.labels.clear();
  // A record encoded ahead had no Null property.
  if (encoded == nullptr || !encoded->encoded) drop_null_properties(record.properties);
  if (label) record.labels.push_back(intern_label(*label));
  SharedBytes json;
  if (encoded != nullptr && encoded->encoded && record.labels.size() == 1 &&
      record.labels[0] == encoded->label_id) {
    if (encoded->error) std::rethrow_exception(encoded->error);
    json = encoded->block ? std::move(encoded->block) : payload_pool_.get(encoded->short_json);
  } else {
    json = node_payload(record);
  }
  const std::string names[] = {label_text(label)};
  check_vector_index_values(manifest_.manifest.vector_indexes, std::span(names, label ? 1 : 0),
                            record.properties);
  if (into_run) {
    encode_run_op(MemKey::node(id), std::move(json), lsn);
  } else {
    encode_write_op(MemKey::node(id), std::move(json), lsn);
  }
  on_node_upsert_staged(id, std::span(names, label ? 1 : 0), record.properties);
  return lsn;
}

uint64_t WriterSession::upsert_node_with_labels(std::span<const std::string> labels,
                                                core::NodeId id,
                                                const core::NodeWriteRecord& record) {
  check_unique(labels, record.properties, id);
  const uint64_t lsn = take_lsn();
  core::NodeWriteRecord staged{record.properties, record.schema_version, {}};
  drop_null_properties(staged.properties);
  for (const std::string& label : labels) staged.labels.push_back(intern_label(label));
  std::sort(staged.labels.begin(), staged.labels.end());
  staged.labels.erase(std::unique(staged.labels.begin(), staged.labels.end()), staged.labels.end());
  SharedBytes json = node_payload(staged);
  check_vector_index_values(manifest_.manifest.vector_indexes, labels, staged.properties);
  encode_write_op(MemKey::node(id), std::move(json), lsn);
  std::vector<std::string> names;
  for (uint32_t label_id : staged.labels) {
    if (const std::string* name = label_dict_.name_of(label_id)) names.push_back(*name);
  }
  on_node_upsert_staged(id, names, staged.properties);
  return lsn;
}

uint64_t WriterSession::merge_nodes(std::string_view label, std::vector<NodeUpsertRow> rows) {
  return merge_nodes_in_place(label, rows);
}

std::vector<EncodedNodePayload> WriterSession::encode_rows(std::string_view label,
                                                           std::span<NodeUpsertRow> rows,
                                                           uint64_t schema_version) {
  if (!core::is_valid_utf8(label)) return {};
  const uint32_t label_id = label_dict_.id_of(label).value_or(
      static_cast<uint32_t>(std::min<size_t>(label_dict_.names().size(), UINT32_MAX)));
  return encode_node_payloads(rows, label_id, SharedBytesPool::kMaxPooledBytes, schema_version);
}

uint64_t WriterSession::merge_nodes_in_place(std::string_view label, std::span<NodeUpsertRow> rows,
                                             uint64_t schema_version) {
  const std::string labels[] = {std::string(label)};
  BatchUniqueValues in_batch(manifest_.manifest.schema, labels[0]);
  std::vector<EncodedNodePayload> encoded = encode_rows(label, rows, schema_version);
  // One record for the call, each row's properties lent to it while the row is staged.
  core::NodeWriteRecord record;
  record.schema_version = schema_version;
  for (size_t i = 0; i < rows.size(); ++i) {
    NodeUpsertRow& row = rows[i];
    check_unique(labels, row.properties, row.id);
    if (auto failure = in_batch.claim(row.id, row.properties)) {
      throw ConstraintViolation(std::move(*failure));
    }
    record.properties.swap(row.properties);
    stage_node_upsert(label, row.id, record, i < encoded.size() ? &encoded[i] : nullptr);
    record.properties.swap(row.properties);
  }
  return rows.size();
}

uint64_t WriterSession::upsert_edge(std::string_view edge_type, core::NodeId src, core::NodeId dst,
                                    const core::EdgeWriteRecord& record) {
  const uint64_t lsn = take_lsn();
  check_storable_name("edge type", edge_type);
  SharedBytes json = payload_pool_.get(storable_edge_json(record));
  encode_write_op(MemKey::edge(edge_type, src, dst), std::move(json), lsn);
  return lsn;
}

uint64_t WriterSession::merge_edges(std::string_view edge_type, std::vector<EdgeUpsertRow> rows,
                                    uint64_t schema_version) {
  EdgeTypeName name;
  // The overlay takes the rows through one transient batch, which updates the tree nodes the
  // call made in place instead of copying a path per row; it is installed on every exit.
  MemtableMap::Batch overlay(staged_);
  try {
    for (size_t i = 0; i < rows.size(); ++i) {
      // The first row takes its LSN before the name check, as upsert_edge does.
      const uint64_t lsn = take_lsn();
      if (i == 0) {
        check_storable_name("edge type", edge_type);
        name = EdgeTypeName::intern(edge_type);
      }
      EdgeUpsertRow& row = rows[i];
      SharedBytes json =
          payload_pool_.get(storable_edge_json({std::move(row.properties), schema_version}));
      encode_write_op(MemKey(MemKey::Edge{name, row.src, row.dst}), std::move(json), lsn, &overlay);
    }
  } catch (...) {
    overlay.finish();
    throw;
  }
  overlay.finish();
  return rows.size();
}

uint64_t WriterSession::tombstone_edge(std::string_view edge_type, core::NodeId src,
                                       core::NodeId dst) {
  const uint64_t lsn = take_lsn();
  check_storable_name("edge type", edge_type);
  encode_write_op(MemKey::edge(edge_type, src, dst), nullptr, lsn);
  return lsn;
}

uint64_t WriterSession::tombstone_node(core::NodeId id) {
  const uint64_t lsn = take_lsn();
  encode_write_op(MemKey::node(id), nullptr, lsn);
  on_node_tombstone_staged(id);
  return lsn;
}

std::optional<std::string> WriterSession::unique_violation(std::span<const std::string> labels,
                                                           const core::PropertyMap& properties,
                                                           core::NodeId writing) {
  const UniqueCheckScope scope{
      manifest_, store_, memtable_view_, staged_, label_dict_, has_staged_nodes_, *unique_index_};
  return enforce_unique_constraints(scope, labels, properties, writing);
}

void WriterSession::check_unique(std::span<const std::string> labels,
                                 const core::PropertyMap& properties, core::NodeId writing) {
  if (auto failure = unique_violation(labels, properties, writing)) {
    throw ConstraintViolation(std::move(*failure));
  }
}

void WriterSession::encode_write_op(MemKey key, SharedBytes payload, uint64_t lsn,
                                    MemtableMap::Batch* overlay) {
  // An op is staged wholly or not at all: the WAL record is appended first and taken back if the
  // overlay cannot take the entry; the op list has room reserved, so its push cannot fail.
  make_room(batch_.staged_ops);
  const wal::WalSegmentBuilder::Mark mark = batch_.pending.mark();
  batch_.pending.append(lsn,
                        [&](core::BinaryWriter& out) { write_wal_entry(out, key, payload, lsn); });
  try {
    if (overlay != nullptr) {
      overlay->insert(key, MemtableEntry{payload, lsn});
    } else {
      staged_.insert(key, MemtableEntry{payload, lsn});
    }
  } catch (...) {
    batch_.pending.rollback(mark);
    throw;
  }
  if (key.is_node()) has_staged_nodes_ = true;
  batch_.staged_ops.push_back(StagedOp{std::move(key), lsn, std::move(payload)});
}

void WriterSession::encode_run_op(MemKey key, SharedBytes payload, uint64_t lsn) {
  make_room(batch_.staged_ops);
  make_room(staged_run_);
  batch_.pending.append(lsn,
                        [&](core::BinaryWriter& out) { write_wal_entry(out, key, payload, lsn); });
  staged_run_.emplace_back(key, MemtableEntry{payload, lsn});
  if (key.is_node()) has_staged_nodes_ = true;
  batch_.staged_ops.push_back(StagedOp{std::move(key), lsn, std::move(payload)});
}

// Room for `more` elements, growing geometrically.
template <class T>
void make_room_for(std::vector<T>& v, size_t more) {
  if (v.capacity() - v.size() < more) v.reserve(std::max(v.size() + more, 2 * v.capacity()));
}

void WriterSession::encode_run_ops(std::span<MemKey> keys, std::span<SharedBytes> payloads,
                                   std::span<const uint64_t> lsns) {
  const size_t n = keys.size();
  core::ThreadPool& pool = core::cpu_pool();
  const size_t shares = std::clamp<size_t>(n / kRunOpsPerShare, 1, pool.worker_count() + 1);
  bool appended = false;
  if (shares > 1) {
    // Each record's bytes depend on that record alone, so the slices are encoded apart and
    // joined in order; a record the format refuses sends the call down the one-by-one road,
    // which stages the records before it and throws the builder's error.
    std::vector<wal::WalRecordSlice> slices(shares);
    const size_t per_share = (n + shares - 1) / shares;
    core::run_side_by_side(pool, shares, 0, [&](size_t s) {
      const size_t begin = std::min(n, s * per_share);
      const size_t end = std::min(n, begin + per_share);
      size_t bytes = 0;
      for (size_t i = begin; i < end; ++i) {
        bytes += kRunOpFrameEstimate + (payloads[i] ? payloads[i].view().size() : 0);
      }
      slices[s].reserve(bytes);
      for (size_t i = begin; i < end; ++i) {
        slices[s].add(lsns[i], [&](core::BinaryWriter& out) {
          write_wal_entry(out, keys[i], payloads[i], lsns[i]);
        });
      }
      slices[s].seal();
    });
    appended = batch_.pending.append_slices(slices);
  }
  if (!appended) {
    for (size_t i = 0; i < n; ++i)
      encode_run_op(std::move(keys[i]), std::move(payloads[i]), lsns[i]);
    return;
  }
  g_run_ops_in_slices.fetch_add(n, std::memory_order_relaxed);
  make_room_for(batch_.staged_ops, n);
  make_room_for(staged_run_, n);
  for (size_t i = 0; i < n; ++i) {
    staged_run_.emplace_back(keys[i], MemtableEntry{payloads[i], lsns[i]});
    if (keys[i].is_node()) has_staged_nodes_ = true;
    batch_.staged_ops.push_back(StagedOp{std::move(keys[i]), lsns[i], std::move(payloads[i])});
  }
}

uint64_t run_ops_staged_in_slices() { return g_run_ops_in_slices.load(std::memory_order_relaxed); }

// ---- commit ----

std::optional<CommitReceipt> WriterSession::commit_batch(const QueryLimits* limits) {
  if (commit_state_.poisoned) {
    throw StorageError::precondition(std::string(kPoisonedSessionText));
  }
  if (batch_.pending.empty()) return std::nullopt;
  fold_staged_run();

  const uint64_t last_lsn = batch_.pending.last_lsn();
  const uint64_t op_count = batch_.pending.size();
  const bool had_nodes = has_staged_nodes_;
  IndexInputs inputs = had_nodes ? prepare_index_inputs() : IndexInputs{};

  if (limits) limits->check_cancel_and_deadline();
  PublishedCommit published = CommitProtocol(store_, manifest_store_, identity_, manifest_,
                                             label_dict_, batch_, commit_state_, hints_.get())
                                  .publish();

  const uint64_t seq = published.wal_seq;
  const uint64_t version = published.manifest.manifest.version;
  apply_committed(std::move(published), std::move(inputs), had_nodes);
  return CommitReceipt{seq, last_lsn, op_count, version};
}

void WriterSession::apply_committed(PublishedCommit published, IndexInputs inputs, bool had_nodes) {
  const uint64_t seq = published.wal_seq;
  // The overlay holds each staged key's last entry, in key order: applying it gives the memtable
  // that applying the ops in staging order gives (estimate included), but walks the tree in key
  // order, and an empty memtable simply becomes the overlay.
  std::vector<StagedOp>().swap(batch_.staged_ops);
  if (memtable_.empty()) {
    memtable_ = std::move(staged_);
  } else if (staged_.entry_count() >= memtable_.entry_count() / kMergeRebuildRatio) {
    // A large batch (a bulk load) merges into a rebuilt memtable in one ordered pass.
    memtable_ = merge_sorted_entries(memtable_, staged_.begin(), staged_.end());
  } else {
    MemtableMap::Batch memtable_batch(memtable_);
    for (const auto& [key, entry] : staged_) memtable_batch.insert(key, entry);
    memtable_batch.finish();
  }
  staged_ = MemtableMap{};
  has_staged_nodes_ = false;
  batch_.pending.clear();
  commit_state_.next_wal_seq = saturating_next(seq);
  if (published.staged_successor && published.manifest.manifest.wal_segments.size() ==
                                        manifest_.manifest.wal_segments.size() + 1) {
    advance_manifest(manifest_, published.manifest);
  } else {
    manifest_ = published.manifest;
  }
  next_view_manifest_ = std::make_shared<const LoadedManifest>(std::move(published.manifest));
  committed_wal_seq_ = saturating_next(seq);
  if (had_nodes) apply_index_batch(std::move(inputs));
  publish_memtable_view();
  on_batch_committed();
  commits_since_snapshot_ = saturating_next(commits_since_snapshot_);
  if (snapshot_every_ != 0 && commits_since_snapshot_ >= snapshot_every_ &&
      write_memtable_snapshot()) {
    commits_since_snapshot_ = 0;
  }
}

// The snapshot only saves replay work at the next open; a failure to write it is dropped and
// the next commit tries again.
bool WriterSession::write_memtable_snapshot() const {
  try {
    const std::vector<catalog::WalSegmentDescriptor> segments =
        manifest_.manifest.wal_segments.to_vector();
    uint64_t covered_lsn = 0;
    for (const catalog::WalSegmentDescriptor& s : segments) {
      covered_lsn = std::max(covered_lsn, s.last_lsn);
    }
    const std::string bytes = recovery::encode_memtable_snapshot(memtable_, covered_lsn, segments);
    const ObjectPath key = store_.paths.memtable_snapshot_path();
    store_call([&] { store_.store->put(key, bytes, PutOptions{PutMode::overwrite()}); });
    return true;
  } catch (const StorageError&) {
    return false;
  }
}

// ---- staged reads, rollback, catalog changes ----

std::optional<StagedNode> WriterSession::lookup_staged_node(core::NodeId id) const {
  if (staged_.empty()) return std::nullopt;
  const MemtableEntry* entry = staged_.get(MemKey::node(id));
  if (!entry) return std::nullopt;
  if (entry->is_tombstone()) return StagedNode{StagedTombstone{}};
  core::NodeWriteRecord record = core::NodeWriteRecord::from_json(*entry->payload);
  StagedNodeRecord node{id, {}, std::move(record.properties), entry->lsn, record.schema_version};
  for (uint32_t label_id : record.labels) {
    const std::string* name = label_dict_.name_of(label_id);
    if (!name) {
      throw StorageError::invariant(
          fmt::format("staged node {} references unknown label id {}", id.to_string(), label_id));
    }
    node.labels.insert(*name);
  }
  return StagedNode{std::move(node)};
}

std::optional<StagedEdge> WriterSession::lookup_staged_edge(std::string_view edge_type,
                                                            core::NodeId src,
                                                            core::NodeId dst) const {
  if (staged_.empty()) return std::nullopt;
  const std::string name(edge_type);
  const MemtableEntry* entry = staged_.get(MemKey::edge_probe(name, src, dst));
  if (!entry) return std::nullopt;
  if (entry->is_tombstone()) return StagedEdge{StagedTombstone{}};
  core::EdgeWriteRecord record = core::EdgeWriteRecord::from_json(*entry->payload);
  return StagedEdge{
      StagedEdgeRecord{std::string(edge_type), src, dst, std::move(record.properties), entry->lsn}};
}

void WriterSession::discard_staged() {
  batch_.pending.clear();
  batch_.staged_ops.clear();  // keeps its capacity for the next batch
  staged_run_.clear();
  staged_ = MemtableMap{};
  has_staged_nodes_ = false;
  on_batch_discarded();
}

WriterSession::StagedMark WriterSession::staged_mark() const {
  // The mark's overlay would lack the run's entries that its op count covers.
  if (!staged_run_.empty())
    throw StorageError::invariant("staged mark taken before the staged run was folded");
  return {batch_.pending.mark(), batch_.staged_ops.size(), staged_, has_staged_nodes_};
}

void WriterSession::withdraw_staged_since(const StagedMark& mark) {
  if (batch_.staged_ops.size() <= mark.op_count) return;
  bool withdrew_nodes = false;
  for (size_t i = mark.op_count; i < batch_.staged_ops.size(); ++i) {
    withdrew_nodes = withdrew_nodes || batch_.staged_ops[i].key.is_node();
  }
  batch_.pending.rollback(mark.wal);
  batch_.staged_ops.resize(mark.op_count);
  staged_run_.clear();  // staged after every mark (staged_mark refuses an unfolded run)
  staged_ = mark.staged;
  has_staged_nodes_ = mark.has_staged_nodes;
  if (withdrew_nodes) unique_index_->clear();
}

void WriterSession::publish_memtable_view() {
  memtable_view_ = std::make_shared<const MemtableMap>(memtable_);
  publish_committed_view();
}

std::vector<std::string> WriterSession::edge_type_names() const {
  std::set<std::string> names;
  for (const auto& [name, def] : manifest_.manifest.schema.edge_types) names.insert(name);
  // Edge keys sort after every node key, so the walk starts at the first edge key.
  for (auto it = memtable_.lower_bound(MemKey::edge("", core::NodeId{}, core::NodeId{}));
       it != memtable_.end(); ++it) {
    names.emplace(it->first.as_edge()->edge_type);
  }
  for (const StagedOp& op : batch_.staged_ops) {
    if (const MemKey::Edge* e = op.key.as_edge()) names.emplace(e->edge_type);
  }
  for (const catalog::SstDescriptor& sst : manifest_.manifest.ssts) {
    if (sst.kind == catalog::SstKind::EdgesFwd || sst.kind == catalog::SstKind::EdgesInv) {
      names.insert(sst.scope);
    }
  }
  return {names.begin(), names.end()};
}

uint64_t WriterSession::l0_counts_by_scope() const {
  return storage::l0_counts_by_scope(manifest_.manifest);
}

void WriterSession::publish_catalog_change(catalog::Schema schema) {
  publish_manifest_change([&](catalog::Manifest& next) { next.schema = std::move(schema); });
}

void WriterSession::check_not_fenced() const {
  if (identity_.epoch < manifest_.manifest.epoch) {
    throw StorageError::fenced(identity_.epoch, manifest_.manifest.epoch);
  }
}

void WriterSession::publish_manifest_change(const std::function<void(catalog::Manifest&)>& edit) {
  catalog::Manifest next = manifest_.manifest;
  next.version = manifest_.manifest.version + 1;
  next.writer_id = identity_.writer_id;
  next.created_at = core::UtcTimestamp::now();
  edit(next);
  search_lsm::reconcile_catalog(next);
  manifest_ = manifest::publish(std::move(next), store_, identity_, manifest_, hints_.get());
  publish_memtable_view();
  on_catalog_changed();
  evict_stale_caches();
}

// ---- index hooks ----

void WriterSession::on_node_upsert_staged(core::NodeId id, std::span<const std::string> labels,
                                          const core::PropertyMap& properties) {
  unique_index_->apply_node_upsert(id, labels, properties);
}

void WriterSession::on_node_tombstone_staged(core::NodeId id) { unique_index_->release_node(id); }

WriterSession::IndexInputs WriterSession::prepare_index_inputs() {
  // The node entries of the overlay in key order, each with its committed memtable record; the
  // memtable entries found are kept for the prior labels, so each node is looked up once.
  std::vector<BatchNodeWrite> writes;
  std::vector<const MemtableEntry*> committed_entries;
  for (const auto& [key, entry] : staged_) {
    const MemKey::Node* node = key.as_node();
    if (node == nullptr) break;  // node keys sort before every edge key
    BatchNodeWrite write{node->id, std::nullopt, std::nullopt};
    const MemtableEntry* committed = memtable_.get(key);
    if (committed && committed->payload) write.committed = *committed->payload;
    if (entry.payload) write.staged = *entry.payload;
    writes.push_back(write);
    committed_entries.push_back(committed);
  }
  const std::vector<std::string>& names = label_dict_.names();
  IndexInputs inputs;
  // Every write's labels, or none: a batch without its members leaves them unknown. They are
  // read first (side by side for a large batch) so that the label changes take them too.
  inputs.label_members = staged_label_members(writes);
  inputs.label_changes = prepare_label_changes(
      *memtable_index_, writes, names,
      [&](std::span<const core::NodeId> ids) {
        const bool same = ids.size() == writes.size() &&
                          std::equal(ids.begin(), ids.end(), writes.begin(),
                                     [](const core::NodeId& id, const BatchNodeWrite& write) {
                                       return id == write.id;
                                     });
        return prior_node_labels(
            ids, same ? std::span(committed_entries) : std::span<const MemtableEntry* const>());
      },
      inputs.label_members ? &*inputs.label_members : nullptr);
  inputs.claimant_delta = prepare_claimant_delta(*memtable_index_, writes, names);
  return inputs;
}

std::vector<std::optional<std::vector<uint32_t>>> WriterSession::prior_node_labels(
    std::span<const core::NodeId> ids, std::span<const MemtableEntry* const> entries) const {
  // Reads the memtable. A node it does not hold is absent only while the manifest lists no node
  // table; otherwise its stored version is a table read, which only a snapshot can make, and
  // the counts are left to be computed afresh.
  bool has_node_tables = false;
  for (const auto& sst : manifest_.manifest.ssts) {
    has_node_tables = has_node_tables || sst.kind == catalog::SstKind::Nodes;
  }
  const bool looked_up = entries.size() == ids.size();
  std::vector<std::optional<std::vector<uint32_t>>> labels(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    const MemtableEntry* entry = looked_up ? entries[i] : memtable_.get(MemKey::node(ids[i]));
    if (entry == nullptr && has_node_tables) {
      throw StorageError::invariant("stored node versions need a snapshot read");
    }
    if (entry == nullptr || entry->is_tombstone()) continue;
    // Ids outside the dictionary are refused when the changes are assembled.
    labels[i] = core::NodeWriteRecord::labels_from_json(*entry->payload);
  }
  return labels;
}

void WriterSession::apply_index_batch(IndexInputs inputs) {
  memtable_index_->apply_batch(std::move(inputs.label_changes), std::move(inputs.claimant_delta),
                               std::move(inputs.label_members));
}

void WriterSession::on_batch_committed() { unique_index_->commit_pending(); }

void WriterSession::on_batch_discarded() { unique_index_->rollback_pending(); }

void WriterSession::on_catalog_changed() {
  memtable_index_->clear();
  unique_index_->clear();
}

}  // namespace zelkra::storage
