// Prepare and install over a real writer session whose tables come from real flushes: what the
// session holds when install runs decides whether the prepared change is published or refused.
#include "zelkra/storage/compaction/compaction_steps.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/testing/node_sst_test_rows.h"
#include "zelkra/storage/testing/test_expect_error.h"
#include "zelkra/storage/testing/test_store_fixtures.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::storage::compaction {
namespace {

using core::StorageError;
namespace nt = sst::nodes::testing;

struct StepsNamespace {
  std::unique_ptr<WriterSession> session =
      WriterSession::open(MakeHandle(std::make_shared<InMemoryObjectStore>(), "steps"));

  void flush_nodes(uint64_t first, uint64_t nodes) {
    for (uint64_t i = first; i < first + nodes; ++i) {
      core::NodeWriteRecord record;
      record.properties["n"] = core::Value::i64(static_cast<int64_t>(i));
      session->upsert_node("A", nt::id_of(i), record);
    }
    session->flush(session->manifest().manifest.schema);
  }

  std::unique_ptr<PreparedTables> prepare() {
    const CompactionBasis basis{session->store(), session->manifest().manifest,
                                session->identity()};
    return prepare_compaction(PrepareRequest{basis, basis.manifest.schema, 8u << 20, 10});
  }

  std::set<std::string> table_ids() const {
    std::set<std::string> out;
    for (const catalog::SstDescriptor& d : session->manifest().manifest.ssts) {
      out.insert(d.id.to_string());
    }
    return out;
  }
};

TEST(CompactionSteps, InstallAgainstAMovedSession) {
  struct Case {
    const char* name;
    std::function<void(StepsNamespace&)> meanwhile;
    // Empty: install publishes. Otherwise the refusal's text, with {} for the first input's id.
    std::string refusal;
  };
  const Case cases[] = {
      {"nothing happened", [](StepsNamespace&) {}, ""},
      {"a commit and a flush", [](StepsNamespace& ns) { ns.flush_nodes(100, 4); }, ""},
      {"another pass replaced the inputs",
       [](StepsNamespace& ns) { install_prepared_compaction(*ns.prepare(), *ns.session); },
       "precondition failed: abandoning prepared compaction (basis v{basis}): input SST {id} is "
       "no longer referenced by manifest v{current}; the prepared bodies are left for the orphan "
       "sweep"},
      {"the schema changed",
       [](StepsNamespace& ns) {
         ns.session->publish_manifest_change([](catalog::Manifest& m) {
           m.schema.labels["Z"] = catalog::LabelDef{"Z", {}};
         });
       },
       "precondition failed: abandoning prepared compaction (basis v{basis}): schema changed in "
       "manifest v{current}; the prepared bodies are left for the orphan sweep"},
  };
  for (const Case& c : cases) {
    StepsNamespace ns;
    ns.flush_nodes(0, 5);
    ns.flush_nodes(3, 5);
    std::unique_ptr<PreparedTables> prepared = ns.prepare();
    ASSERT_EQ(prepared->removed_sst_ids.size(), 2u) << c.name;
    ASSERT_EQ(prepared->new_ssts.size(), 1u) << c.name;
    const std::string first_input = prepared->removed_sst_ids[0].to_string();
    c.meanwhile(ns);
    const std::set<std::string> before = ns.table_ids();
    const uint64_t version = ns.session->manifest().manifest.version;
    if (!c.refusal.empty()) {
      std::string text = c.refusal;
      const auto fill = [&](const std::string& key, const std::string& value) {
        text.replace(text.find(key), key.size(), value);
      };
      fill("{basis}", std::to_string(prepared->basis_version));
      if (text.find("{id}") != std::string::npos) fill("{id}", first_input);
      fill("{current}", std::to_string(version));
      EXPECT_THROW_MESSAGE(install_prepared_compaction(*prepared, *ns.session), StorageError, text);
      EXPECT_EQ(ns.session->manifest().manifest.version, version) << c.name;
      EXPECT_EQ(ns.table_ids(), before) << c.name;
      continue;
    }
    const InstallOutcome outcome = install_prepared_compaction(*prepared, *ns.session);
    EXPECT_EQ(outcome.manifest_version, version + 1) << c.name;
    EXPECT_EQ(outcome.source_ssts_removed, 2u) << c.name;
    EXPECT_EQ(outcome.new_ssts_written, 1u) << c.name;
    // The inputs leave, the output joins, and tables flushed meanwhile stay.
    std::set<std::string> expected = before;
    for (const core::Uuid& id : prepared->removed_sst_ids) expected.erase(id.to_string());
    expected.insert(prepared->new_ssts[0].id.to_string());
    EXPECT_EQ(ns.table_ids(), expected) << c.name;
    const catalog::SstDescriptor& out = prepared->new_ssts[0];
    EXPECT_EQ(out.row_count, 8u) << c.name;  // ids 0..7, the overlap merged
    EXPECT_EQ(out.level, 1u) << c.name;
  }
}

TEST(CompactionSteps, FencedBasisFailsBeforeAnyWork) {
  StepsNamespace ns;
  ns.flush_nodes(0, 2);
  ns.flush_nodes(1, 2);
  CompactionBasis basis{ns.session->store(), ns.session->manifest().manifest,
                        ns.session->identity()};
  basis.manifest.epoch = basis.identity.epoch + 1;
  EXPECT_THROW_MESSAGE(
      prepare_compaction(PrepareRequest{basis, basis.manifest.schema, 8u << 20, 10}), StorageError,
      fmt::format("writer fenced: local epoch {}, current epoch {}", basis.identity.epoch,
                  basis.manifest.epoch));
}

}  // namespace
}  // namespace zelkra::storage::compaction
