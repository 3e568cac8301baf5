/*
 * Rebuilds search index bases from Nodes SSTs. One merge pass over the inputs feeds a job per
 * plan: each winning row is hashed into the job's digest and, if it has the label and a usable
 * payload, pushed into its text or vector builder. After the merge the jobs are finished one by
 * one; the built counts are compared with the counts kept while streaming, and the result is
 * described as a segment with its descriptor. A job that indexed nothing yields its digest as
 * proof instead of a file. Digests depend on the order of the calls, so plan fields come first and
 * winners follow in merge order.
 */
#include "zelkra/storage/compaction/base_rebuild.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "zelkra/catalog/catalog_signature.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/ids/uuid.h"
#include "zelkra/storage/index/index_build_settings.h"
#include "zelkra/storage/index/paged_index_format.h"
#include "zelkra/storage/index/property/sidecar_object_names.h"
#include "zelkra/storage/search/compaction/delta_run/delta_run_protocol.h"
#include "zelkra/storage/search/compaction/delta_run/index_build_budget.h"
#include "zelkra/storage/search/compaction/legacy/legacy_index_builds.h"
#include "zelkra/storage/search/lsm/legacy_base.h"
#include "zelkra/storage/search/lsm/segment_digests.h"
#include "zelkra/storage/search/lsm/state_object.h"
#include "zelkra/storage/search/text/segment/payload.h"
#include "zelkra/storage/search/vector/base/segment_build.h"

namespace zelkra::storage::compaction {
namespace {

using core::StorageError;

// Hashed before anything else to keep these digests apart from other uses of the same hash.
// Changing the text changes every winner digest.
constexpr std::string_view kWinnerDomain = "Zelkra/SearchLsmBaseWinner/v1";

// Bytes are taken lowest first by shifting, so the digest does not depend on the byte order of the
// machine: 0x0102 is hashed as 02 01 and six zeros.
void put_u64(core::Xxh3Stream& digest, uint64_t v) {
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(v >> (8 * i));
  digest.update(std::string_view(bytes, 8));
}

void put_byte(core::Xxh3Stream& digest, uint8_t v) {
  const char byte = static_cast<char>(v);
  digest.update(std::string_view(&byte, 1));
}

void put_node(core::Xxh3Stream& digest, const core::NodeId& node) {
  digest.update(std::string_view(reinterpret_cast<const char*>(node.bytes.data()), 16));
}

// Returns the one entry with this name and throws when there is none or more than one. The
// reference leads into entries, so the caller must copy it or keep the manifest alive; make_job
// copies.
template <class Descriptor>
const Descriptor& single_entry(const std::vector<Descriptor>& entries, const std::string& name,
                               const char* message) {
  const Descriptor* found = nullptr;
  size_t matches = 0;
  for (const Descriptor& d : entries) {
    if (d.name != name) continue;
    found = &d;
    ++matches;
  }
  if (matches != 1) throw StorageError::precondition(message);
  return *found;
}

// Sets up exactly one of the text and vector sides according to the plan's kind; later code tells
// the kind of a job by which of the two is filled. The plan is copied, since finishing a job moves
// it into the output.
std::unique_ptr<BaseBuildJob> make_job(const PhysicalSearchLsmPlan& plan,
                                       const catalog::Manifest& manifest, uint64_t share,
                                       const core::EnvLookup& env) {
  auto job = std::make_unique<BaseBuildJob>();
  job->plan = plan;
  const std::string& name = plan.state.index_name;
  std::string label;
  if (plan.state.kind == catalog::SearchIndexKind::Text) {
    job->text = single_entry(manifest.text_indexes, name,
                             "text Search-LSM compaction catalog entry is missing or ambiguous");
    label = job->text->label;
    job->filter_names =
        catalog::search_lsm::native_filter_properties(manifest.schema.labels, label);
    const core::Uuid build_id = core::Uuid::new_v7();
    TextV4ExternalLimits limits = IndexBuildSettings::from_env(256, 128, 3, env);
    // The environment supplies the other limits, but memory is set to this job's share because all
    // jobs build at the same time.
    limits.memory_budget_bytes = share;
    job->text_builder.emplace(
        plan.state, text_v4::TextV4Generation{plan.owned_event_ranges, job->filter_names, build_id},
        limits, false, std::nullopt);
  } else {
    job->vector =
        single_entry(manifest.vector_indexes, name,
                     "vector Search-LSM compaction catalog entry is missing or ambiguous");
    label = job->vector->label;
    job->filter_names =
        catalog::search_lsm::native_filter_properties(manifest.schema.labels, label);
    vector_v5::VectorV5BuildSettings settings = vector_v5_build_settings_from_env(env);
    settings.memory_budget = share;
    job->vector_builder.emplace(vector_v5::VectorV5ExternalBuilder::create(std::move(settings)));
  }
  job->label_id = manifest.label_dict.id_of(label);
  // The digest already holds the plan's fields here, so winners can be pushed straight away.
  job->digest = winner_digest(plan);
  return job;
}

const std::string& job_label(const BaseBuildJob& job) {
  return job.text ? job.text->label : job.vector->label;
}

void add_checked(uint64_t& counter, uint64_t amount, const char* message) {
  // Throws on overflow, because a wrapped counter could later agree with a wrong count from the
  // builder.
  if (__builtin_add_overflow(counter, amount, &counter)) throw StorageError::invariant(message);
}

// Offers one live winner to a job: indexed (pushed, fingerprint in the digest) or not.
void offer_winner(BaseBuildJob& job, const MaterializedNodeRow& row,
                  const std::string& input_label) {
  // The row must carry a record; the caller sends rows without one to the tombstone digest. Each
  // path below pushes exactly one digest entry, so the digest covers each live winner whether it
  // was indexed or not.
  const core::NodeWriteRecord& record = *row.record;
  const bool labelled =
      base_row_has_label(job.label_id, job_label(job), record.labels, input_label);
  if (!labelled) {
    winner_digest_push(*job.digest, row.node_id, row.lsn, std::nullopt);
    return;
  }
  if (job.text) {
    std::optional<text_v4::TextV4PayloadSource> source =
        text_v4::text_v4_payload_source_from_properties(job.text->properties, record.properties,
                                                        true, job.filter_names);
    // A labelled row without a usable payload is hashed like an unlabelled one and is left out of
    // the row count.
    if (!source) {
      winner_digest_push(*job.digest, row.node_id, row.lsn, std::nullopt);
      return;
    }
    // Tokenised once: the fingerprint feeds the digest, the token count the base's length, and
    // the builder takes the tokens as they are.
    text_v4::TextV4PreparedPayload payload = text_v4::prepare_text_v4_payload(std::move(*source));
    // The fingerprint and the token count have to be read before the payload is moved into the
    // builder below.
    winner_digest_push(*job.digest, row.node_id, row.lsn, payload.fingerprint);
    // These totals are what finish_text_base later compares with the finished segment.
    add_checked(job.rows, 1, "FT4 Search-LSM base row count overflows");
    add_checked(job.tokens, payload.payload.tokens.size(),
                "FT4 Search-LSM base token count overflows");
    job.text_builder->push(
        text_v4::TextV4PreparedMutation{std::nullopt, std::move(payload), row.node_id, row.lsn});
    return;
  }
  std::optional<text_v4::VectorV6PayloadSource> source =
      text_v4::vector_v6_payload_source_from_properties(*job.vector, job.filter_names, true,
                                                        record.properties);
  if (!source) {
    winner_digest_push(*job.digest, row.node_id, row.lsn, std::nullopt);
    return;
  }
  // The fingerprint covers the vector and its native filters, while the builder is given the
  // filters as a projected map of the row's properties.
  const uint64_t fingerprint =
      search::vector_v6_payload_fingerprint(source->components, source->native_filters);
  winner_digest_push(*job.digest, row.node_id, row.lsn, fingerprint);
  job.vector_builder->push(row.node_id, source->components,
                           project_filter_properties(record.properties, job.filter_names));
  ++job.rows;
}

// Used for the memory gauge only, where sticking at the maximum is better than wrapping to a small
// number.
uint64_t add_saturating(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

}  // namespace

// Starts a digest with the plan's identity: domain, kind, generation, name, signature, coverage
// and event ranges. It is returned unfinished for winners to be added. Any change to the fields,
// their order or their widths gives different digests for the same data.
std::unique_ptr<core::Xxh3Stream> winner_digest(const PhysicalSearchLsmPlan& plan) {
  auto digest = std::make_unique<core::Xxh3Stream>();
  const catalog::SearchLsmState& state = plan.state;
  digest->update(kWinnerDomain);
  put_byte(*digest, state.kind == catalog::SearchIndexKind::Text ? 1 : 0);
  digest->update(
      std::string_view(reinterpret_cast<const char*>(state.generation_id.bytes.data()), 16));
  digest->update(state.index_name);
  digest->update(state.catalog_signature);
  put_u64(*digest, plan.coverage_digest);
  for (const catalog::SearchEventRange& r : plan.owned_event_ranges) {
    put_u64(*digest, r.start);
    put_u64(*digest, r.end);
  }
  return digest;
}

// A live entry is the 16-byte node id, the 8-byte LSN, a 1 for live and a flag for a fingerprint,
// followed by its 8 bytes if there is one. The flag tells a 26-byte entry from a 34-byte one, so
// neighbouring entries cannot be confused.
void winner_digest_push(core::Xxh3Stream& digest, const core::NodeId& node, uint64_t lsn,
                        std::optional<uint64_t> fingerprint) {
  put_node(digest, node);
  put_u64(digest, lsn);
  put_byte(digest, 1);
  put_byte(digest, fingerprint ? 1 : 0);
  if (fingerprint) put_u64(digest, *fingerprint);
}

// Has the same 26-byte layout as a live entry without a fingerprint, but with 0 in the live byte,
// so a deleted node and an unindexed one hash differently.
void winner_digest_push_tombstone(core::Xxh3Stream& digest, const core::NodeId& node,
                                  uint64_t lsn) {
  put_node(digest, node);
  put_u64(digest, lsn);
  put_byte(digest, 0);
  put_byte(digest, 0);
}

bool base_row_has_label(std::optional<uint32_t> label_id, const std::string& label,
                        std::span<const uint32_t> row_labels, const std::string& input_label) {
  if (label_id && std::find(row_labels.begin(), row_labels.end(), *label_id) != row_labels.end()) {
    return true;
  }
  // The label of the input counts only for rows that list no labels themselves. A row that lists
  // others is refused even when its input label matches.
  return row_labels.empty() && input_label == label;
}

// Gives each name an entry, present or not. With names a, b and c and a row holding a = "x" and b
// = 3, the result is a = "x" with b and c Null.
std::map<std::string, core::Value> project_filter_properties(const core::PropertyMap& properties,
                                                             std::span<const std::string> names) {
  std::map<std::string, core::Value> out;
  for (const std::string& name : names) {
    const auto it = properties.find(name);
    // A base filters by Strings and Bools only; a value of another kind (a property with a
    // range index declared before its values were known) filters as Null, as in a legacy build.
    const bool fits = it != properties.end() && (it->second.kind() == core::Value::Kind::Str ||
                                                 it->second.kind() == core::Value::Kind::Bool);
    out.emplace(name, fits ? it->second : core::Value());
  }
  return out;
}

// Inputs must arrive on the channel in the order the merge activates them. The returned outputs
// may be fewer than the plans, so a caller should match them by the plan each one carries rather
// than by index.
std::vector<PreparedSearchLsmOutput> run_base_rebuilds(
    const std::vector<PhysicalSearchLsmPlan>& plans, const catalog::Manifest& manifest,
    const std::vector<BaseNodesInput>& inputs, BaseFetchChannel& fetch,
    const core::EnvLookup& env) {
  // Whatever ends the rebuild, the feeding side stops waiting on it.
  struct CloseReceive {
    BaseFetchChannel& channel;
    // Runs on a normal return and on an exception alike. Being declared first, the guard is
    // destroyed last, after the cursors and jobs below.
    ~CloseReceive() { channel.close_receive(); }
  } close_receive{fetch};
  const auto start = std::chrono::steady_clock::now();

  // The build budget is worked out for the number of plans, and each job is given the same share.
  const std::optional<uint64_t> share = index_build_memory_budget(plans.size(), env);
  if (!share) throw StorageError::invariant("Search-LSM compaction has no build memory share");
  std::vector<std::unique_ptr<BaseBuildJob>> jobs;
  for (const PhysicalSearchLsmPlan& plan : plans) {
    jobs.push_back(make_job(plan, manifest, *share, env));
  }

  std::vector<core::NodeId> min_keys;
  // Positions in min_keys, slots and inputs are the same index, and the callbacks below rely on
  // that.
  for (const BaseNodesInput& input : inputs) min_keys.push_back(input.min_key);
  // Sized once and never grown, because the first callback hands out references to the cursors
  // stored here.
  std::vector<std::optional<NodeMergeCursor>> slots(inputs.size());
  // Tracks the sizes of the open inputs as listed in inputs. With 100 and 50 open the peak is 150;
  // closing the first and opening one of 80 leaves 130 resident and the peak still at 150.
  uint64_t resident = 0;
  uint64_t peak = 0;
  static constexpr NodeMergeTexts kTexts{
      "manifest references an empty Nodes SST during Search-LSM compaction",
      "<search-lsm-compaction-input>", "Nodes SST first key disagrees with manifest min_key"};
  // The first callback opens the input at a position, the second takes one winning row, and the
  // third releases an input.
  run_node_merge(
      min_keys, kTexts,
      [&](size_t position) -> NodeMergeCursor& {
        std::optional<FetchedNodesInput> item = fetch.receive();
        if (!item) {
          throw StorageError::invariant(
              "Search-LSM base fetch stream ended before all planned Nodes SSTs arrived");
        }
        // Without this check the bytes of one SST would be paired with the min_key, path and label
        // of another.
        if (item->position != position) {
          throw StorageError::invariant(
              "Search-LSM base fetch delivery disagrees with activation order");
        }
        const BaseNodesInput& input = inputs[position];
        slots[position].emplace(NodeMergeCursor::open(
            input.properties, NodeMergeSource{std::move(item->bytes), input.min_key, input.path}));
        resident = add_saturating(resident, input.size_bytes);
        peak = std::max(peak, resident);
        slots[position]->activate();
        return *slots[position];
      },
      [&](size_t position, const NodeMergeCursor& cursor) {
        // Materialized once and shared by all jobs, which read it by const reference.
        const MaterializedNodeRow row = cursor.materialize();
        // A deleted node goes into each job's digest without a label test, and nothing is pushed
        // to a builder or counted.
        if (!row.record) {
          for (auto& job : jobs) winner_digest_push_tombstone(*job->digest, row.node_id, row.lsn);
          return;
        }
        const std::string& input_label = inputs[position].label;
        for (auto& job : jobs) offer_winner(*job, row, input_label);
      },
      [&](size_t position) {
        // Destroys the cursor as soon as its input is done, so memory follows the open inputs and
        // not the whole list.
        slots[position].reset();
        // The clamp keeps the gauge from wrapping below zero after an addition that saturated.
        resident -= std::min(resident, inputs[position].size_bytes);
      });

  std::vector<PreparedSearchLsmOutput> outputs = collect_base_outputs(std::move(jobs), start, env);
  // The inputs were shared, so each output reports the peak of the whole pass and not a part of
  // it.
  for (PreparedSearchLsmOutput& output : outputs) output.peak_active_input_bytes = peak;
  return outputs;
}

// The finish of the jobs: each builder's segment checked against the winners streamed into it,
// named, described and bound to its plan; an empty proof when a job indexed nothing.

namespace {

// Puts the segment id in front as 32 hex digits, so rebuilding the same index gives a new key
// instead of overwriting the old object.
std::string base_object_key(const core::Uuid& id, bool vector, const std::string& index_name) {
  return paged_index::sst_object_key(
      1, fmt::format("{:02x}-{}-{}.{}", fmt::join(id.bytes, ""),
                     vector ? "vector-graph" : "text-index", object_name_segment(index_name),
                     vector ? "vg" : "ft4"));
}

// The result for a job without indexed rows: no file or key is set, only the digest of what was
// seen. The plan is moved out, so the job must not be used afterwards.
PreparedSearchLsmOutput empty_base(BaseBuildJob& job, uint64_t elapsed_ms) {
  PreparedSearchLsmOutput out;
  const uint64_t digest = job.digest->digest();
  // A digest of 0 is stored as 1, so the proof is never zero.
  out.empty_proof = digest == 0 ? 1 : digest;
  out.elapsed_ms = elapsed_ms;
  out.plan = std::move(job.plan);
  return out;
}

// The highest LSN among the covered Nodes SSTs, or 0 when the coverage is empty.
uint64_t covered_max_lsn(const catalog::SearchLsmState& state) {
  uint64_t lsn = 0;
  for (const catalog::SearchCoverage& c : state.coverage) lsn = std::max(lsn, c.node_sst_max_lsn);
  return lsn;
}

// Returns nullopt only when rows were pushed but the build kept none of them. A job with no rows
// gives an empty proof instead.
std::optional<PreparedSearchLsmOutput> finish_vector_base(
    BaseBuildJob& job, std::chrono::steady_clock::time_point start, const core::EnvLookup& env) {
  const vector_v5::VectorV5BuildOptions options = VectorBuildSettings::from_env(env).options();
  // The builder is moved out because build_segment consumes it; the reset then leaves the job
  // without a moved-from builder.
  vector_v5::VectorV5ExternalBuilder builder = std::move(*job.vector_builder);
  job.vector_builder.reset();
  std::optional<vector_v5::VectorV5BuiltSegment> built =
      vector_v5::build_segment(std::move(builder), *job.vector, options);
  const uint64_t elapsed_ms = delta_run::elapsed_millis(start);
  if (!built) {
    if (job.rows == 0) return empty_base(job, elapsed_ms);
    return std::nullopt;  // the build dropped every row: this index keeps its segments
  }
  // A partial loss is an error, unlike a total one: with 10 rows pushed, 9 points built throws
  // here, while no segment at all has returned nullopt above.
  if (built->point_count != job.rows || built->stats.input_rows != job.rows) {
    throw StorageError::invariant("V5 Search-LSM base counts disagree with its winner stream");
  }
  const std::string& name = job.vector->name;
  const core::Uuid id = core::Uuid::new_v7();
  catalog::SstDescriptor d;
  d.id = id;
  d.scope = name;
  d.path = base_object_key(id, true, name);
  d.kind = catalog::SstKind::VectorGraph;
  d.level = 1;
  d.size_bytes = built->length;
  d.row_count = job.rows;
  d.min_key = built->min_node_id.bytes;
  d.max_key = built->max_node_id.bytes;
  // The vector builder is given no LSNs, so the range cannot come from the rows; it runs from 0 to
  // the highest LSN the plan's state covers.
  d.min_lsn = 0;
  d.max_lsn = covered_max_lsn(job.plan.state);
  d.created_at = core::UtcTimestamp::now();
  d.kind_specific.variant =
      catalog::VectorGraphStats{built->dimension, built->metric, built->point_count, built->r,
                                built->l_build,   built->alpha,  built->root};

  catalog::SearchSegmentRef segment;
  segment.sst_id = id;
  segment.role = catalog::SearchSegmentRole::Base;
  segment.format = catalog::SearchSegmentFormat::VectorV5Base;
  segment.payload = catalog::SearchSegmentPayload::Complete;
  segment.event_ranges = job.plan.owned_event_ranges;
  segment.min_lsn = d.min_lsn;
  segment.max_lsn = d.max_lsn;
  segment.mutation_count = job.rows;
  segment.live_payload_count = job.rows;
  segment.stats.variant =
      catalog::VectorSegmentStats{catalog::SearchStatValue::absolute(built->point_count)};
  // Derived from the descriptor, so it must come after the fields of d and the segment format are
  // set.
  segment.content_xxh3 =
      search::legacy_base_key(d, static_cast<uint8_t>(segment.format), job.filter_names);
  segment.complete_filter_properties = job.filter_names;

  PreparedSearchLsmOutput out;
  // Copied before d is moved into the output below.
  out.object_key = d.path;
  out.object_length = built->length;
  out.file = std::make_shared<SpoolTempFile>(std::move(built->file));
  out.segment = std::move(segment);
  out.descriptor = std::move(d);
  out.reconciled_winners = job.rows;
  out.elapsed_ms = elapsed_ms;
  out.plan = std::move(job.plan);
  return out;
}

// Finishes the text builder and checks its artifact before anything is returned. In contrast to
// the vector side, a missing artifact after rows were pushed is an error.
PreparedSearchLsmOutput finish_text_base(BaseBuildJob& job,
                                         std::chrono::steady_clock::time_point start) {
  std::optional<text_v4::TextV4Artifact> finished = std::move(*job.text_builder).finish();
  job.text_builder.reset();
  const uint64_t elapsed_ms = delta_run::elapsed_millis(start);
  if (!finished) {
    if (job.rows == 0) return empty_base(job, elapsed_ms);
    throw StorageError::invariant("FT4 Search-LSM builder lost non-empty winner input");
  }
  // The version table's counts (as the footer binds them) against the winners streamed and
  // against the segment reference returned beside them.
  const search::SearchVersionTableRef& table = finished->version_table;
  const catalog::SearchSegmentRef& segment = finished->segment;
  // Each pointer stays null when the stats have another type or hold another kind of value, and
  // the comparison below then fails without dereferencing it.
  const auto* stats = std::get_if<catalog::TextSegmentStats>(&segment.stats.variant);
  const auto* docs = stats ? std::get_if<uint64_t>(&stats->doc_count.value) : nullptr;
  const auto* length = stats ? std::get_if<uint64_t>(&stats->total_len.value) : nullptr;
  // A base holds live rows only, so the record and live counts must both equal the pushed rows,
  // with nothing suppressed. The segment must repeat the table's counts and LSN range, and the
  // file must be as long as the artifact says.
  const bool bound = table.record_count == job.rows && table.live_count == job.rows &&
                     table.suppress_count == 0 && segment.mutation_count == table.record_count &&
                     segment.live_payload_count == table.live_count &&
                     segment.suppress_count == table.suppress_count &&
                     segment.min_lsn == table.min_lsn && segment.max_lsn == table.max_lsn && docs &&
                     *docs == job.rows && length && *length == job.tokens &&
                     finished->file.file_length() == finished->object_length;
  if (!bound) {
    throw StorageError::invariant(
        "FT4 Search-LSM base footer/count binding disagrees with its winner stream");
  }
  const std::string& name = job.text->name;
  // The key uses the id the builder put in the segment; a new id here would leave the object name
  // and the reference apart.
  const std::string key = base_object_key(segment.sst_id, false, name);
  catalog::SstDescriptor d = search::search_segment_descriptor(
      segment, table, catalog::SstKind::TextIndex, 1, name, key, finished->object_length);
  d.kind_specific.variant = catalog::TextIndexStats{job.rows, 0, job.tokens};

  PreparedSearchLsmOutput out;
  out.object_key = key;
  out.object_length = finished->object_length;
  // Only the file is moved out of the artifact, so the segment reference used on the next line is
  // still intact.
  out.file = std::make_shared<SpoolTempFile>(std::move(finished->file));
  out.segment = segment;
  out.descriptor = std::move(d);
  out.reconciled_winners = job.rows;
  out.elapsed_ms = elapsed_ms;
  out.plan = std::move(job.plan);
  return out;
}

}  // namespace

// Spends the job: its builder is consumed, and its plan is moved into the output when there is
// one. Call it once per job, after the last winner has been offered.
std::optional<PreparedSearchLsmOutput> build_base(BaseBuildJob& job,
                                                  std::chrono::steady_clock::time_point start,
                                                  const core::EnvLookup& env) {
  if (job.vector) return finish_vector_base(job, start, env);
  return finish_text_base(job, start);
}

// Finishes the jobs in order, one at a time. They share one start time, so the elapsed time of a
// later output also includes the merge and the jobs finished before it.
std::vector<PreparedSearchLsmOutput> collect_base_outputs(
    std::vector<std::unique_ptr<BaseBuildJob>> jobs, std::chrono::steady_clock::time_point start,
    const core::EnvLookup& env) {
  std::vector<PreparedSearchLsmOutput> outputs;
  for (std::unique_ptr<BaseBuildJob>& job : jobs) {
    std::optional<PreparedSearchLsmOutput> out = build_base(*job, start, env);
    job.reset();  // its builder and spool files go now
    // A vector job whose build dropped all its rows adds nothing, and the remaining jobs still go
    // on.
    if (out) outputs.push_back(std::move(*out));
  }
  return outputs;
}

}  // namespace zelkra::storage::compaction
