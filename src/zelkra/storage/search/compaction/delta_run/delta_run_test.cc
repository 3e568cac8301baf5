// DeltaRuns over deltas that real flushes wrote: the merged segment against a brute-force merge
// of the sources' version tables, the payloads against the nodes, the term statistics against
// a recount; damaged sources; the outcome order of the producer and its builder.
#include <arrow/buffer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "zelkra/catalog/manifest.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/cache/range_source.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/object_store/object_store.h"
#include "zelkra/storage/search/compaction/delta_run/delta_run_pass.h"
#include "zelkra/storage/search/compaction/delta_run/delta_run_protocol.h"
#include "zelkra/storage/search/compaction/delta_run/prepared_output_checks.h"
#include "zelkra/storage/search/compaction/delta_run/text_delta_run.h"
#include "zelkra/storage/search/compaction/delta_run/vector_delta_run.h"
#include "zelkra/storage/search/compaction/search_compaction_fixture.h"
#include "zelkra/storage/search/compaction/search_compaction_plan.h"
#include "zelkra/storage/search/lsm/catalog_validation.h"
#include "zelkra/storage/search/lsm/segment_digests.h"
#include "zelkra/storage/search/lsm/version_table_reader.h"
#include "zelkra/storage/search/text/segment/payload.h"
#include "zelkra/storage/search/text/segment/read/dictionary_reader.h"
#include "zelkra/storage/search/text/segment/read/read_helpers.h"
#include "zelkra/storage/search/text/segment/segment_blocks.h"
#include "zelkra/storage/search/vector/delta/segment_reader.h"
#include "zelkra/storage/testing/node_sst_test_rows.h"
#include "zelkra/storage/testing/test_expect_error.h"
#include "zelkra/storage/testing/test_store_fixtures.h"
#include "zelkra/storage/text/tokenizer.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::storage::compaction {
namespace {

// A namespace whose full-text index "docs" (Doc.body) and vector index "emb" (Doc.embedding, 3
// dimensions, cosine) took eight delta segments each from eight real flushes of random upserts
// and deletes, with the model of the nodes after every flush.
struct DocModel {
  std::string body;
  std::optional<std::vector<float>> embedding;  // none: the node has no vector
};
using NodesModel = std::map<uint64_t, DocModel>;  // by node number; absent: deleted

// The session gives access to the store and the current manifest. manifest() and store() hand out
// references obtained through it, so they must not outlive the fixture, and a plan made after
// another flush can differ from one made before it.
struct FlushedSearchIndexes {
  std::unique_ptr<WriterSession> session;
  std::vector<NodesModel> after_flush;  // the model after flush 1, 2, ...

  // `flushes` flushes of `changes` random changes each over `nodes` node numbers, the bodies
  // drawn from `vocabulary` words.
  static FlushedSearchIndexes make(uint32_t seed, uint64_t vocabulary = 12, int changes = 40,
                                   int flushes = 8, uint64_t nodes = 150) {
    FlushedSearchIndexes f;
    f.session = WriterSession::open(MakeHandle(std::make_shared<InMemoryObjectStore>(), "dr"));
    // Both indexes must be in the manifest before the first flush; otherwise the early flushes
    // would have no index to write a delta for, and the tests rely on one segment per index and
    // flush.
    f.session->publish_manifest_change([](catalog::Manifest& m) {
      m.text_indexes.push_back({"docs", "Doc", {"body"}});
      m.vector_indexes.push_back(
          {"emb", "Doc", "embedding", 3, catalog::VectorMetric::Cosine, 16, 32, 1.2f, {}});
    });
    // A seed gives the same changes on every platform, because the standard fixes the mt19937
    // sequence and the code takes remainders instead of using a distribution.
    std::mt19937 rng(seed);
    NodesModel model;
    for (int flush = 0; flush < flushes; ++flush) {
      for (int c = 0; c < changes; ++c) {
        const uint64_t n = rng() % nodes;
        // The chance is drawn whether or not the node exists, so a deletion drawn for an absent
        // node becomes an upsert. By default 320 changes fall on 150 numbers, so nodes are
        // rewritten across flushes and the sources overlap, which gives the merge something to
        // reconcile.
        if (rng() % 10 < 3 && model.contains(n)) {
          f.session->tombstone_node(sst::nodes::testing::id_of(n));
          model.erase(n);
          continue;
        }
        DocModel doc;
        const int words = 1 + static_cast<int>(rng() % 5);
        for (int w = 0; w < words; ++w) {
          // The parentheses pick the separator before the number is appended, so draws of 3 and 7
          // give "w3 w7". A word may occur twice in one body, which is why token counts and
          // distinct terms are checked separately later.
          doc.body += (w ? " w" : "w") + std::to_string(rng() % vocabulary);
        }
        core::NodeWriteRecord record;
        record.properties["body"] = core::Value::str(doc.body);
        // About one upsert in ten carries no vector, so the text and vector indexes do not cover
        // the same nodes.
        if (rng() % 10 != 0) {
          // Braced initialisation evaluates the three draws from left to right, which keeps the
          // components reproducible. They are positive, the first between 0.1 and 2.08, so the
          // cosine metric is not given a zero vector.
          doc.embedding = std::vector<float>{0.1f + static_cast<float>(rng() % 100) / 50.0f,
                                             0.2f + static_cast<float>(rng() % 100) / 70.0f,
                                             0.3f + static_cast<float>(rng() % 100) / 90.0f};
          record.properties["embedding"] = core::Value::vec(*doc.embedding);
        }
        f.session->upsert_node("Doc", sst::nodes::testing::id_of(n), record);
        model[n] = doc;
      }
      f.session->flush(f.session->manifest().manifest.schema);
      // A copy per flush: after_flush[k] is the state left by deltas 0 to k.
      f.after_flush.push_back(model);
    }
    return f;
  }

  const catalog::Manifest& manifest() const { return session->manifest().manifest; }
  const StoreHandle& store() const { return session->store(); }

  // The DeltaRun plan of the index, as the planner makes it from the current manifest.
  PhysicalSearchLsmPlan plan(const std::string& index) const {
    // The plan is returned as a copy, so a test may damage its own plan without touching what the
    // next call yields.
    for (PhysicalSearchLsmPlan& p : plan_search_compaction(manifest(), SearchLsmSettings{})) {
      if (p.state.index_name == index) return p;
    }
    throw core::StorageError::invariant("no plan for " + index);
  }

  std::string object(const std::string& path) const {
    return store().store->get(store().paths.join({path})).bytes;
  }
  void replace_object(const std::string& path, const std::string& bytes) const {
    store().store->put(store().paths.join({path}), bytes);
  }
};

// Every record of an opened version table, in NodeId order.
inline std::vector<search::SearchVersionRecord> all_records(const search::SearchVersionTable& t) {
  std::vector<search::SearchVersionRecord> out;
  for (size_t p = 0; p < t.page_count(); ++p) {
    for (const auto& r : search::search_delta::read_version_page(t, p)) out.push_back(r);
  }
  return out;
}

using core::StorageError;
using search::SearchVersionRecord;

// The view borrows the buffer, so b must stay alive for as long as the view is read.
std::string_view view(const Bytes& b) {
  return std::string_view(reinterpret_cast<const char*>(b->data()), b->size());
}

// The source's version table, opened through the segment's own footer.
search::SearchVersionTable source_table(const FlushedSearchIndexes& f,
                                        const PhysicalSearchLsmPlan& plan, size_t i) {
  // i counts within the selection. Descriptors cover only the selected segments while the state
  // lists all of them, so with first_selected 2, source 0 is segment 2.
  const catalog::SstDescriptor& d = plan.descriptors[i];
  const catalog::SearchSegmentRef& s = plan.state.segments[plan.first_selected + i];
  auto source = delta_run::head_segment_object(d, f.store());
  if (plan.state.kind == catalog::SearchIndexKind::Text) {
    return verify_text_delta_source(source, d, plan.state, s).version_table;
  }
  const auto open =
      vector_v6::open_segment(source, d.size_bytes, plan.state, s, f.manifest().vector_indexes[0]);
  return search::search_delta::open_version_table(source, open->footer.binding.version_table);
}

// One winner per NodeId: the greatest LSN, the first source on a tie.
std::map<core::NodeId, SearchVersionRecord> brute_force_winners(const FlushedSearchIndexes& f,
                                                                const PhysicalSearchLsmPlan& plan) {
  // The map is ordered by NodeId, the order of the output table, so expect_version_table can walk
  // both side by side. All records are held in memory and no merge code is used, which keeps the
  // reference independent of the run under test.
  std::map<core::NodeId, SearchVersionRecord> winners;
  for (size_t i = 0; i < plan.descriptors.size(); ++i) {
    for (const SearchVersionRecord& r : all_records(source_table(f, plan, i))) {
      const auto it = winners.find(r.node_id);
      // The comparison is strict so that an equal LSN does not replace the earlier entry: with LSN
      // 7 in sources 0 and 2, the record of source 0 stays.
      if (it == winners.end() || r.lsn > it->second.lsn) winners[r.node_id] = r;
    }
  }
  return winners;
}

// The output object uploaded where its descriptor says, opened for ranged reads.
std::shared_ptr<RangeSource> upload(const FlushedSearchIndexes& f,
                                    const PreparedSearchLsmOutput& out) {
  // Opening through head_segment_object also compares the size in the output's descriptor with the
  // bytes really written, so a wrong descriptor fails here.
  f.replace_object(out.descriptor->path, out.file->read_at(0, out.object_length));
  return delta_run::head_segment_object(*out.descriptor, f.store());
}

uint64_t node_number(const core::NodeId& id) {
  // Undoes id_of by trying numbers. The bound must stay above the fixture's node count, 150 by
  // default, or valid ids would be reported as unknown.
  for (uint64_t n = 0; n < 1000; ++n) {
    if (sst::nodes::testing::id_of(n) == id) return n;
  }
  // Marks the test as failed but does not stop it; the 0 returned below is only a filler and may
  // cause further mismatches.
  ADD_FAILURE() << "unknown node";
  return 0;
}

// Both kinds of winner occur, so that both roads of the run are taken.
void expect_live_and_suppress(const std::map<core::NodeId, SearchVersionRecord>& winners) {
  size_t suppress = 0;
  for (const auto& [id, w] : winners) suppress += w.op == search::SearchVersionOp::Suppress;
  EXPECT_GT(suppress, 0u);
  EXPECT_GT(winners.size() - suppress, 0u);
}

// The output's records equal the winners, renumbered: live ordinals count 0, 1, ...
void expect_version_table(const std::vector<SearchVersionRecord>& output,
                          const std::map<core::NodeId, SearchVersionRecord>& winners) {
  // Must be fatal: the loop advances w once per output record, and with more records than winners
  // it would run past the end of the map.
  ASSERT_EQ(output.size(), winners.size());
  uint64_t ordinal = 0;
  auto w = winners.begin();
  for (const SearchVersionRecord& r : output) {
    EXPECT_EQ(r.node_id, w->first);
    EXPECT_EQ(r.op, w->second.op);
    EXPECT_EQ(r.lsn, w->second.lsn);
    EXPECT_EQ(r.payload_fingerprint, w->second.payload_fingerprint);
    // Only live records take a number. For live, suppress, live the expected ordinals are 0 and 1,
    // and the ordinal of the suppress record is not looked at.
    if (r.op == search::SearchVersionOp::Live) {
      EXPECT_EQ(r.payload_ordinal, ordinal++);
    }
    ++w;
  }
}

// The manifest that installing `out` would publish passes the catalog validation.
void expect_projection_validates(const FlushedSearchIndexes& f,
                                 const PreparedSearchLsmOutput& out) {
  catalog::Manifest m = f.manifest();
  // The run's own state serves as the captured one, so this is the case in which nothing changed
  // between planning and installing.
  const catalog::SearchLsmState projected = check_prepared_against_captured(m, out, out.plan.state);
  for (catalog::SearchLsmState& s : m.search_lsm) {
    if (s.kind == projected.kind && s.index_name == projected.index_name) s = projected;
  }
  // The states and the object list must change together: the merged sources leave by id and the
  // output enters, while objects of segments outside the selection stay. Otherwise the catalog
  // would list objects that its states no longer name.
  std::erase_if(m.ssts, [&](const catalog::SstDescriptor& d) {
    return std::any_of(out.plan.descriptors.begin(), out.plan.descriptors.end(),
                       [&](const catalog::SstDescriptor& selected) { return selected.id == d.id; });
  });
  m.ssts.push_back(*out.descriptor);
  const auto error = search::validate_catalog(m);
  EXPECT_FALSE(error.has_value()) << (error ? error->what() : "");
}

// A document counts once per term however often the term occurs: "w1 w1 w3" gives w1 and w3.
std::set<std::string> distinct_tokens(const std::string& body) {
  const auto tokens = text::tokenize(body);
  return {tokens.begin(), tokens.end()};
}

// The output is judged twice: by its own checks, and by uploading it and reading it back through
// the same readers that serve flushed segments.
TEST(DeltaRun, VectorRunOverFlushedDeltasEqualsABruteForceMerge) {
  for (const uint32_t seed : {1u, 2u, 3u}) {
    const FlushedSearchIndexes f = FlushedSearchIndexes::make(seed);
    const PhysicalSearchLsmPlan plan = f.plan("emb");
    ASSERT_EQ(plan.state.segments.size(), 8u);
    // Of eight segments the first two stay and six are merged. The later expectation of three
    // segments, two kept and one new, rests on this.
    ASSERT_EQ(plan.first_selected, 2u);
    const auto winners = brute_force_winners(f, plan);
    expect_live_and_suppress(winners);
    const PreparedSearchLsmOutput out = build_vector_delta_run(plan, f.store(), f.manifest());

    EXPECT_EQ(out.reconciled_winners, winners.size());
    EXPECT_EQ(out.segment->mutation_count, winners.size());
    // Compared with the sum over the sources, not with a recount of the winners: the merged delta
    // must change the index totals by as much as its sources did together.
    EXPECT_EQ(out.segment->stats, delta_run::sum_delta_run_statistics(plan));
    EXPECT_NO_THROW(check_prepared_outputs(out));
    const auto source = upload(f, out);
    const catalog::VectorIndexDescriptor& index = f.manifest().vector_indexes[0];
    const auto open =
        vector_v6::open_segment(source, out.object_length, plan.state, *out.segment, index);
    const auto table =
        search::search_delta::open_version_table(source, open->footer.binding.version_table);
    expect_version_table(all_records(table), winners);

    // Every live row is the node's current vector under the winner's fingerprint.
    const NodesModel& now = f.after_flush.back();
    uint64_t rows = 0;
    for (const search::VectorPageRef& page : open->footer.pages) {
      // Kept in a named variable because view only borrows the bytes, which must stay alive while
      // the page is decoded and its rows are walked.
      const Bytes stored = source->read_range(page.block.offset, vector_v6::block_end(page.block));
      for (const auto& row : vector_v6::decode_page(
               vector_v6::read_block(view(stored), page.block, "vector page"), page, 3)) {
        ++rows;
        // A row for a node without a winner makes at throw, which fails the test just as a wrong
        // fingerprint does.
        EXPECT_EQ(row.fingerprint, winners.at(row.node_id).payload_fingerprint);
        EXPECT_EQ(row.components, *now.at(node_number(row.node_id)).embedding);
      }
    }
    // The rows found in the pages must match the count recorded in the segment, so a live vector
    // that was dropped or written twice shows up here.
    EXPECT_EQ(rows, out.segment->live_payload_count);

    // The projection puts the merged delta where the six were.
    const catalog::SearchLsmState projected =
        check_prepared_against_captured(f.manifest(), out, plan.state);
    // Fatal because the next line reads index 2.
    ASSERT_EQ(projected.segments.size(), 3u);
    EXPECT_EQ(projected.segments[2], *out.segment);
    expect_projection_validates(f, out);
  }
}

// Three vocabulary sizes run through the same comparison. Documents are checked against the
// current bodies and terms against a recount from the model, so neither expectation is taken from
// the term statistics of the sources.
TEST(DeltaRun, TextRunOverFlushedDeltasEqualsABruteForceMergeAndARecount) {
  // Few words share terms between many documents; many words spread each source's dictionary
  // over several blocks and the merged terms over several batches.
  struct Case {
    uint32_t seed;
    uint64_t vocabulary;
    int changes;
  };
  for (const Case& c : {Case{4, 12, 40}, Case{5, 700, 60}, Case{6, 2000, 120}}) {
    const uint32_t seed = c.seed;
    const FlushedSearchIndexes f = FlushedSearchIndexes::make(seed, c.vocabulary, c.changes);
    const PhysicalSearchLsmPlan plan = f.plan("docs");
    ASSERT_EQ(plan.state.segments.size(), 8u);
    ASSERT_EQ(plan.first_selected, 2u);
    const auto winners = brute_force_winners(f, plan);
    expect_live_and_suppress(winners);
    const PreparedSearchLsmOutput out = build_text_delta_run(plan, f.store(), f.manifest());

    EXPECT_EQ(out.reconciled_winners, winners.size());
    EXPECT_EQ(out.segment->stats, delta_run::sum_delta_run_statistics(plan));
    EXPECT_NO_THROW(check_prepared_outputs(out));
    const auto source = upload(f, out);
    const TextDeltaSource merged =
        verify_text_delta_source(source, *out.descriptor, plan.state, *out.segment);
    expect_version_table(all_records(merged.version_table), winners);

    // Documents: the nodes' current bodies under the winners' fingerprints.
    const NodesModel& before = f.after_flush[1];  // what deltas 0 and 1 left
    const NodesModel& now = f.after_flush.back();
    const search::RegionRef& documents = merged.segment->footer.document_table;
    uint64_t tokens = 0;
    for (uint64_t i = 0; i < documents.count; ++i) {
      const ByteRange r = text_v4::check_document_ordinal(documents.offset, documents.count, i);
      const auto doc = text_v4::decode_document_record(view(source->read_range(r.start, r.end)));
      const std::string& body = now.at(node_number(doc.node_id)).body;
      EXPECT_EQ(doc.payload_fingerprint, winners.at(doc.node_id).payload_fingerprint);
      // The fingerprint is also computed afresh from the body, so a winner and a document that
      // agree on a wrong value would still be caught.
      EXPECT_EQ(doc.payload_fingerprint, text_v4::text_v4_reconciled_payload({body, {}}));
      // Repeated words count here, unlike in the recount of terms below.
      tokens += text::tokenize(body).size();
    }
    const auto* stats =
        std::get_if<catalog::TextIndexStats>(&out.descriptor->kind_specific.variant);
    ASSERT_NE(stats, nullptr);
    // The descriptor's figures describe the documents inside the object, whereas the segment's
    // statistics checked above are the net change to the index. Replacing a body of 4 words by one
    // of 5 adds 5 to the former and 1 to the latter.
    EXPECT_EQ(stats->total_len, tokens);
    EXPECT_EQ(stats->doc_count, documents.count);

    // Term statistics: per term, documents holding it now minus before, over the winners.
    std::map<std::string, int64_t> recount;
    // Nodes without a winner were not touched by the selected deltas and have no share in the
    // change. For a node going from "w1 w2" to "w2 w3", w1 gets -1, w2 gets 0 and w3 gets +1.
    for (const auto& [id, w] : winners) {
      const uint64_t n = node_number(id);
      // Asked of the model and not of the winner's op: a node that was created and deleted within
      // the selection is in neither state and adds nothing.
      if (before.contains(n)) {
        for (const auto& t : distinct_tokens(before.at(n).body)) --recount[t];
      }
      if (now.contains(n)) {
        for (const auto& t : distinct_tokens(now.at(n).body)) ++recount[t];
      }
    }
    // Terms whose changes cancel are dropped here and skipped when the dictionary is read, since a
    // stored zero and a missing term mean the same change.
    std::erase_if(recount, [](const auto& e) { return e.second == 0; });
    std::map<std::string, int64_t> stored;
    size_t terms = 0;  // zero sums included
    for (size_t b = 0; b < merged.segment->footer.dictionary.size(); ++b) {
      for (const auto& [term, delta] : text_v4::read_dictionary_terms(*merged.segment, b)) {
        // Counted before zeros are skipped, because a term that sums to zero still takes a place
        // in a batch and in the dictionary.
        ++terms;
        if (delta != 0) stored[term] = delta;
      }
    }
    EXPECT_EQ(stored, recount) << "seed " << seed;
    // Without these two bounds the large case could shrink below one batch or one block and the
    // comparison would pass without covering the boundaries.
    if (c.vocabulary == 2000) {  // more terms than one batch, dictionaries of several blocks
      EXPECT_GT(terms, kTermDeltaBatch);
      EXPECT_GT(merged.segment->footer.dictionary.size(), 1u);
    }
    expect_projection_validates(f, out);
  }
}

// Each case damages either the stored bytes or the plan's view of them, and both must surface as
// the same kind of error at the path of that source.
TEST(DeltaRun, ADamagedSourceFailsAsCorruptedAtItsPath) {
  const FlushedSearchIndexes f = FlushedSearchIndexes::make(7);
  struct Case {
    const char* name;
    const char* index;
    size_t source;  // in the selection
    // Damages the object's bytes or the plan's view of the source.
    std::function<void(std::string&, PhysicalSearchLsmPlan&, size_t)> damage;
  };
  // The byte cases flip a single bit and keep the length, so the HEAD comparison still passes and
  // the error has to come from reading the content.
  const Case cases[] = {
      {"vector payload byte", "emb", 3,
       [](std::string& bytes, PhysicalSearchLsmPlan&, size_t) { bytes[bytes.size() / 3] ^= 0x40; }},
      {"text payload byte", "docs", 0,
       [](std::string& bytes, PhysicalSearchLsmPlan&, size_t) { bytes[bytes.size() / 2] ^= 0x01; }},
      {"vector footer checksum", "emb", 1,
       [](std::string& bytes, PhysicalSearchLsmPlan&, size_t) { bytes[bytes.size() - 1] ^= 0x01; }},
      {"text content fingerprint", "docs", 5,
       [](std::string&, PhysicalSearchLsmPlan& plan, size_t k) {
         // The object stays intact here; only the fingerprint that the plan expects is changed, so
         // the mismatch must be found by comparing the content with the catalog.
         plan.state.segments[plan.first_selected + k].content_xxh3 ^= 1;
       }},
      {"vector content fingerprint", "emb", 2,
       [](std::string&, PhysicalSearchLsmPlan& plan, size_t k) {
         plan.state.segments[plan.first_selected + k].content_xxh3 ^= 1;
       }},
  };
  for (const Case& c : cases) {
    PhysicalSearchLsmPlan plan = f.plan(c.index);
    const std::string path = plan.descriptors[c.source].path;
    // Needed for the restore at the end of the loop, as the cases share one store.
    const std::string original = f.object(path);
    std::string bytes = original;
    c.damage(bytes, plan, c.source);
    // For the cases that change only the plan this writes the same bytes back.
    f.replace_object(path, bytes);
    try {
      if (plan.state.kind == catalog::SearchIndexKind::Text) {
        build_text_delta_run(plan, f.store(), f.manifest());
      } else {
        build_vector_delta_run(plan, f.store(), f.manifest());
      }
      ADD_FAILURE() << c.name << ": nothing thrown";
    } catch (const StorageError& e) {
      EXPECT_EQ(e.kind(), StorageError::Kind::Corrupted) << c.name << ": " << e.what();
      EXPECT_EQ(e.artefact_path(), path) << c.name;
      // The prefix shows that the error was found by a validator and then wrapped by
      // source_invalid, which keeps the inner text whole. The HEAD mismatch is also Corrupted but
      // does not carry this prefix.
      EXPECT_TRUE(std::string(e.detail()).starts_with("invariant violation: ")) << e.what();
    }
    // Several cases use the same index, so damage left behind could make a later case fail for the
    // wrong reason.
    f.replace_object(path, original);
  }
  // Undamaged again, both runs succeed.
  EXPECT_NO_THROW(build_text_delta_run(f.plan("docs"), f.store(), f.manifest()));
  // Shows that the failures above came from the damage and not from the fixture.
  EXPECT_NO_THROW(build_vector_delta_run(f.plan("emb"), f.store(), f.manifest()));
}

// Only the plan or the catalog copy is altered and the stored objects stay as flushed, so unlike
// the damage test nothing has to be restored.
TEST(DeltaRun, FaultsOfThePlanAndTheCatalogAreReportedWithTheirTexts) {
  const FlushedSearchIndexes f = FlushedSearchIndexes::make(9);
  struct Case {
    const char* name;
    const char* index;
    std::function<void(PhysicalSearchLsmPlan&, catalog::Manifest&)> change;
    std::string error;
  };
  const PhysicalSearchLsmPlan text = f.plan("docs");
  // The HEAD check reports the joined store key, while source_invalid reports the descriptor's own
  // path, so the expected text needs the joined form.
  const std::string head_path = f.store().paths.join({text.descriptors[1].path}).text();
  const Case cases[] = {
      {"two entries of one name", "docs",
       [](PhysicalSearchLsmPlan&, catalog::Manifest& m) {
         // The run needs exactly one entry of the index name; a second one is refused even though
         // it is identical.
         m.text_indexes.push_back(m.text_indexes[0]);
       },
       "precondition failed: text DeltaRun catalog entry is missing or ambiguous"},
      {"no entry", "emb",
       [](PhysicalSearchLsmPlan&, catalog::Manifest& m) { m.vector_indexes.clear(); },
       "precondition failed: vector DeltaRun catalog entry is missing or ambiguous"},
      {"a descriptor too few", "emb",
       [](PhysicalSearchLsmPlan& p, catalog::Manifest&) { p.descriptors.pop_back(); },
       "invariant violation: vector DeltaRun segment/descriptor cardinality differs"},
      {"a base among the sources", "docs",
       [](PhysicalSearchLsmPlan& p, catalog::Manifest&) {
         // The format is still right and only the role is wrong, yet the text speaks of a non-FT4
         // delta source, because check_source tests both with one condition.
         p.state.segments[p.first_selected].role = catalog::SearchSegmentRole::Base;
       },
       "invariant violation: text DeltaRun selected a non-FT4 delta source"},
      {"an object of another size", "docs",
       [](PhysicalSearchLsmPlan& p, catalog::Manifest&) { p.descriptors[1].size_bytes += 1; },
       "corrupted artefact at " + head_path +
           ": Search-LSM compaction source HEAD disagrees with descriptor (location=" + head_path +
           ", size=" + std::to_string(text.descriptors[1].size_bytes) +
           ", expected_size=" + std::to_string(text.descriptors[1].size_bytes + 1) + ")"},
      {"descriptor rows off the version tables", "emb",
       [](PhysicalSearchLsmPlan& p, catalog::Manifest&) { p.descriptors[4].row_count += 1; },
       "corrupted artefact at <search-delta-version-tables>: vector source version counts "
       "disagree with descriptors"},
  };
  for (const Case& c : cases) {
    // Fresh copies per case, so that one change does not reach the next case.
    PhysicalSearchLsmPlan plan = f.plan(c.index);
    catalog::Manifest manifest = f.manifest();
    c.change(plan, manifest);
    if (plan.state.kind == catalog::SearchIndexKind::Text) {
      EXPECT_THROW_MESSAGE(build_text_delta_run(plan, f.store(), manifest), StorageError, c.error)
          << c.name;
    } else {
      EXPECT_THROW_MESSAGE(build_vector_delta_run(plan, f.store(), manifest), StorageError, c.error)
          << c.name;
    }
  }
}

// Covers the sum, each of its refusals and the limits of the selection without building any
// segment.
TEST(DeltaRun, StatisticsOfTheSelectionSumAsDeltas) {
  const catalog::Manifest m = testing::text_index_with_deltas(8);
  PhysicalSearchLsmPlan plan = plan_search_compaction(m, SearchLsmSettings{}).at(0);
  ASSERT_EQ(plan.first_selected, 2u);
  EXPECT_EQ(delta_run::sum_delta_run_statistics(plan),
            (catalog::SearchSegmentStats{catalog::TextSegmentStats{
                catalog::SearchStatValue::delta(6), catalog::SearchStatValue::delta(60), 0}}));
  // Returns a reference into the plan it is given, so an assignment through it changes that plan.
  // It throws if the segment does not hold text statistics.
  const auto text_stats = [](PhysicalSearchLsmPlan& p, size_t i) -> catalog::TextSegmentStats& {
    return std::get<catalog::TextSegmentStats>(p.state.segments[i].stats.variant);
  };
  struct Case {
    const char* name;
    std::function<void(PhysicalSearchLsmPlan&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"an absolute count",
       [&](PhysicalSearchLsmPlan& p) {
         // Segment 3 lies inside the selection of 2 to 7; the same change before index 2 would go
         // unnoticed.
         text_stats(p, 3).doc_count = catalog::SearchStatValue::absolute(1);
       },
       "invariant violation: DeltaRun selected non-delta text statistics"},
      {"unknown statistics", [](PhysicalSearchLsmPlan& p) { p.state.segments[7].stats = {}; },
       "invariant violation: DeltaRun selected non-delta text statistics"},
      {"documents past the signed range",
       [&](PhysicalSearchLsmPlan& p) {
         // Segment 2 is summed first and brings the total to the maximum, so the positive counts
         // that follow push it over.
         text_stats(p, 2).doc_count = catalog::SearchStatValue::delta(INT64_MAX);
       },
       "invariant violation: DeltaRun text doc statistics overflow"},
      {"lengths past the signed range",
       [&](PhysicalSearchLsmPlan& p) {
         // The lower end of the range: the sum reaches INT64_MIN at segment 2 and the next -1
         // falls below it.
         text_stats(p, 2).total_len = catalog::SearchStatValue::delta(INT64_MIN);
         text_stats(p, 3).total_len = catalog::SearchStatValue::delta(-1);
       },
       "invariant violation: DeltaRun text length statistics overflow"},
      {"violations past the unsigned range",
       [&](PhysicalSearchLsmPlan& p) {
         // Violations are summed as unsigned, so their limit is UINT64_MAX and a single further
         // violation crosses it.
         text_stats(p, 2).term_df_violation_count = UINT64_MAX;
         text_stats(p, 3).term_df_violation_count = 1;
       },
       "invariant violation: DeltaRun text violations overflow"},
      {"vector statistics under a text state",
       [](PhysicalSearchLsmPlan& p) {
         // The state still says text, so the lookup of text statistics finds none and the segment
         // is refused in the same way as one with an absolute count.
         p.state.segments[6].stats.variant =
             catalog::VectorSegmentStats{catalog::SearchStatValue::delta(1)};
       },
       "invariant violation: DeltaRun selected non-delta text statistics"},
  };
  for (const Case& c : cases) {
    PhysicalSearchLsmPlan changed = plan;
    c.change(changed);
    EXPECT_THROW_MESSAGE(delta_run::sum_delta_run_statistics(changed), StorageError, c.error)
        << c.name;
  }
  // The segments before the selection do not count; an empty selection sums to zero.
  PhysicalSearchLsmPlan unselected = plan;
  // An absolute count would be refused if segment 0 were looked at, so the success below proves
  // that it is skipped.
  text_stats(unselected, 0).doc_count = catalog::SearchStatValue::absolute(1);
  // Equal to the number of segments, the largest start that selected_segments accepts; 9 would
  // throw.
  unselected.first_selected = 8;
  EXPECT_EQ(delta_run::sum_delta_run_statistics(unselected),
            (catalog::SearchSegmentStats{catalog::TextSegmentStats{
                catalog::SearchStatValue::delta(0), catalog::SearchStatValue::delta(0), 0}}));
}

// The damaged index is the first one run, so the good outcome of the second shows that the pass
// went on after a failure.
TEST(DeltaRun, AFailingRunFailsOnlyItsIndex) {
  const FlushedSearchIndexes f = FlushedSearchIndexes::make(10);
  const auto plans = plan_search_compaction(f.manifest(), SearchLsmSettings{});
  ASSERT_EQ(plans.size(), 2u);  // vector first, then text
  const std::string path = f.plan("emb").descriptors[2].path;
  std::string bytes = f.object(path);
  // Flipping the last byte breaks the footer checksum while the size stays right, which gives a
  // failure text that can be compared in full.
  bytes[bytes.size() - 1] ^= 0x01;
  f.replace_object(path, bytes);

  const std::vector<DeltaRunOutcome> outcomes = run_delta_runs(plans, f.store(), f.manifest());
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0].index_name, "emb");
  EXPECT_FALSE(outcomes[0].output.has_value());
  // The expected text has the source's path in front and the inner error behind it. An outcome
  // without a failure would compare unequal to any string.
  EXPECT_EQ(outcomes[0].failure, "corrupted artefact at " + path +
                                     ": invariant violation: vector v6 footer checksum mismatch");
  EXPECT_EQ(outcomes[1].index_name, "docs");
  EXPECT_EQ(outcomes[1].failure, std::nullopt);
  ASSERT_TRUE(outcomes[1].output.has_value());
  ASSERT_TRUE(outcomes[1].projected.has_value());
  // Two segments before the selection and the merged one.
  EXPECT_EQ(outcomes[1].projected->segments.size(), 3u);
}

// Sources, plans and winners agree with one another here; only the nodes in the manifest have
// moved on, so the error must come from comparing the rebuilt payload with the winner's
// fingerprint.
TEST(DeltaRun, ANodeThatDisagreesWithItsWinnerFailsTheRun) {
  // The captured manifest of a later flush: the winners' nodes changed after them.
  FlushedSearchIndexes f = FlushedSearchIndexes::make(8);
  // Both plans must be taken before the extra flush, which would otherwise add newer deltas to
  // them and make the changed node agree with its winner again.
  const PhysicalSearchLsmPlan text = f.plan("docs");
  const PhysicalSearchLsmPlan vector = f.plan("emb");
  const auto winners = brute_force_winners(f, vector);
  for (const auto& [id, w] : winners) {
    // A suppress winner has no payload to rebuild, so only a live one can disagree. Each upsert in
    // the fixture writes a body, so a node with a live vector has a live text record as well, and
    // one changed node serves both runs.
    if (w.op != search::SearchVersionOp::Live) continue;
    core::NodeWriteRecord record;
    record.properties["body"] = core::Value::str("changed words");
    record.properties["embedding"] = core::Value::vec({9.0f, 8.0f, 7.0f});
    f.session->upsert_node("Doc", id, record);
    break;
  }
  // From here on f.manifest() gives the newer state, and that is what the runs below receive.
  f.session->flush(f.manifest().schema);
  for (const PhysicalSearchLsmPlan* plan : {&text, &vector}) {
    try {
      if (plan == &text) {
        build_text_delta_run(*plan, f.store(), f.manifest());
      } else {
        build_vector_delta_run(*plan, f.store(), f.manifest());
      }
      ADD_FAILURE() << "nothing thrown";
    } catch (const StorageError& e) {
      // The sources are not at fault, so the error names the node snapshot and not a segment path.
      EXPECT_EQ(e.artefact_path(), "<captured-nodes-snapshot>") << e.what();
      EXPECT_NE(std::string(e.detail()).find("fingerprints to 0x"), std::string::npos) << e.what();
    }
  }
}

// The cases pair a producer with a builder and check which of their errors run_with_builder lets
// through.
TEST(DeltaRun, TheBuildersOwnFailureIsReportedBeforeTheProducersSymptom) {
  using Channel = core::BoundedChannel<int>;
  const auto stopped = [](Channel& channel) {
    // A hundred messages are far more than the one the channel holds, so after the builder has
    // ended a send is bound to fail and the producer reports the stop.
    for (int i = 0; i < 100; ++i) {
      if (!channel.send(i)) throw delta_run::builder_stopped(delta_run::DeltaRunKind::Text);
    }
  };
  // Takes one message before failing, so the producer has got under way when the receiving end
  // closes.
  const auto fails_first = [](Channel& channel) -> std::optional<int> {
    channel.receive();
    throw StorageError::invariant("text v4 reconciled live payload fingerprint disagrees");
  };
  const auto counts = [](Channel& channel) -> std::optional<int> {
    // Ends when the producer's side is closed and the channel is empty, so a result of 100 proves
    // that closing does not lose messages. The first message has the value 0 and must still be
    // counted.
    int n = 0;
    while (channel.receive()) ++n;
    return n;
  };
  struct Case {
    const char* name;
    std::function<void(Channel&)> produce;
    std::function<std::optional<int>(Channel&)> build;
    std::string error;  // empty: succeeds with 100
  };
  const Case cases[] = {
      {"builder fails first", stopped, fails_first,
       "invariant violation: text v4 reconciled live payload fingerprint disagrees"},
      {"producer fails on its own",
       [](Channel& channel) {
         // Here the builder fails too once it has received the 1, but the producer's error is not
         // the stop message, so it counts as a cause of its own and is the one reported.
         channel.send(1);
         throw StorageError::corrupted("<captured-nodes-snapshot>", "x");
       },
       fails_first, "corrupted artefact at <captured-nodes-snapshot>: x"},
      {"builder panics", stopped,
       [](Channel&) -> std::optional<int> { throw std::runtime_error("boom"); },
       "invariant violation: text DeltaRun builder panicked: boom"},
      {"both succeed", stopped, counts, ""},
  };
  for (const Case& c : cases) {
    try {
      const auto result =
          delta_run::run_with_builder<int, int>(delta_run::DeltaRunKind::Text, c.produce, c.build);
      // Reached only when nothing was thrown, so a case that expects an error fails here if the
      // call succeeds.
      EXPECT_EQ(c.error, "") << c.name;
      EXPECT_EQ(result, 100) << c.name;
    } catch (const StorageError& e) {
      EXPECT_EQ(e.what(), c.error) << c.name;
    }
  }
}

// Pins batch sizes at ordinary and extreme memory shares, including a floor of one.
TEST(DeltaRun, BatchLimitsFollowTheMemoryShare) {
  struct VectorCase {
    uint64_t share;
    uint32_t dim;
    uint64_t limit;
  };
  // With the same share, going from 768 to 65535 dimensions lowers the limit from 512 to 127. A
  // share of 65536 cannot hold much of a vector with 65535 components, yet the limit stays 1, as a
  // batch of none would make no progress.
  for (const VectorCase& c :
       {VectorCase{268'435'456, 768, 512}, VectorCase{268'435'456, 65'535, 127},
        VectorCase{65'536, 3, 15}, VectorCase{65'536, 65'535, 1}}) {
    EXPECT_EQ(vector_delta_run_batch_limit(c.share, c.dim), c.limit) << c.share << " " << c.dim;
  }
  struct TextCase {
    uint64_t share;
    uint64_t limit;
  };
  // The figures fit a share divided by 524288 and kept between 1 and 512: 1048576 gives 2, one
  // byte less than 524288 still gives 1, and 268435456 gives exactly 512, which the far larger
  // last share does not exceed.
  for (const TextCase& c : {TextCase{1'048'576, 2}, TextCase{524'287, 1},
                            TextCase{268'435'456, 512}, TextCase{1ull << 40, 512}}) {
    EXPECT_EQ(text_delta_run_batch_limit(c.share), c.limit) << c.share;
  }
}

}  // namespace
}  // namespace zelkra::storage::compaction
