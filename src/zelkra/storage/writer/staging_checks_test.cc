// The checks that staging through the writer session runs itself: unique constraints with the
// written node excluded, the in-batch check of merge_nodes, and their order against the LSN and
// the storable-value checks. No caller runs a check of its own here.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/testing/test_expect_error.h"
#include "zelkra/storage/testing/test_node_ids.h"
#include "zelkra/storage/testing/test_schemas.h"
#include "zelkra/storage/testing/test_store_fixtures.h"
#include "zelkra/storage/testing/writer_session_test_peer.h"
#include "zelkra/storage/writer/constraints/constraint_violation.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::storage {
namespace {

using core::NodeId;
using core::PropertyMap;
using core::StorageError;
using core::Value;

PropertyMap Email(const char* email) { return {{"email", Value::str(email)}}; }

constexpr const char* kHeld = "Person.email = Str(\"a@x\") already exists (unique constraint)";
constexpr const char* kInBatch =
    "Person.email = Str(\"a@x\") appears on two ids in the same merge_nodes batch (unique "
    "constraint)";

class StagingChecksTest : public ::testing::Test {
 public:  // the table's stage functions reach the fixture through a reference
  void SetUp() override { test_peer(*session_).publish_catalog_change(unique_person_schema()); }

  void Upsert(uint8_t id, PropertyMap properties) {
    session_->upsert_node("Person", test_node_id(id, 0xc0), {std::move(properties), 0, {}});
  }
  uint64_t Merge(std::vector<NodeUpsertRow> rows) {
    return session_->merge_nodes("Person", std::move(rows));
  }
  size_t Staged() { return test_peer(*session_).batch().pending.size(); }

  std::shared_ptr<InMemoryObjectStore> memory_ = std::make_shared<InMemoryObjectStore>();
  std::unique_ptr<WriterSession> session_ = WriterSession::open(MakeHandle(memory_));
};

// Each row: what is there before (node 1 holds "a@x", staged or committed), one staging call,
// and what it leaves: the exact refusal, or none, and how many writes the call staged.
TEST_F(StagingChecksTest, EveryStagingPathRefusesWithTheExactText) {
  using Stage = std::function<void(StagingChecksTest&)>;
  struct Case {
    const char* name;
    bool committed_holder;  // node 1's "a@x" is committed (else only staged)
    Stage stage;
    std::optional<std::string> refusal;
    size_t staged_by_call;
  };
  const Case cases[] = {
      {"upsert, staged holder", false, [](auto& t) { t.Upsert(2, Email("a@x")); }, kHeld, 0},
      {"upsert, committed holder", true, [](auto& t) { t.Upsert(2, Email("a@x")); }, kHeld, 0},
      {"upsert of the holder itself", true, [](auto& t) { t.Upsert(1, Email("a@x")); },
       std::nullopt, 1},
      {"upsert of a free value", false, [](auto& t) { t.Upsert(2, Email("b@x")); }, std::nullopt,
       1},
      {"multi-label upsert", false,
       [](auto& t) {
         const std::vector<std::string> labels{"Other", "Person"};
         t.session_->upsert_node_with_labels(labels, test_node_id(2, 0xc0), {Email("a@x"), 0, {}});
       },
       kHeld, 0},
      {"composite", false,
       [](auto& t) {
         t.Upsert(3, {{"first", Value::str("Ann")}, {"last", Value::str("Lee")}});
         t.Upsert(4, {{"first", Value::str("Ann")}, {"last", Value::str("Lee")}});
       },
       "(last = Str(\"Lee\"), first = Str(\"Ann\")) already exists (composite unique constraint "
       "on Person)",
       1},
      {"merge, committed holder", true,
       [](auto& t) {
         t.Merge({{test_node_id(3, 0xc0), Email("c@x")}, {test_node_id(2, 0xc0), Email("a@x")}});
       },
       kHeld, 1},
      {"merge, earlier row holds it", false,
       [](auto& t) {
         t.Merge({{test_node_id(2, 0xc0), Email("b@x")}, {test_node_id(3, 0xc0), Email("b@x")}});
       },
       "Person.email = Str(\"b@x\") already exists (unique constraint)", 1},
      // The holder moves off "a@x" within the call: the store would allow node 2 to take it,
      // the in-batch check does not.
      {"merge, value given to two ids", false,
       [](auto& t) {
         t.Merge({{test_node_id(1, 0xc0), Email("a@x")},
                  {test_node_id(1, 0xc0), Email("z@x")},
                  {test_node_id(2, 0xc0), Email("a@x")}});
       },
       kInBatch, 2},
      {"merge, one id twice", false,
       [](auto& t) {
         t.Merge({{test_node_id(1, 0xc0), Email("a@x")}, {test_node_id(1, 0xc0), Email("a@x")}});
       },
       std::nullopt, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    memory_ = std::make_shared<InMemoryObjectStore>();
    session_ = WriterSession::open(MakeHandle(memory_));
    test_peer(*session_).publish_catalog_change(unique_person_schema());
    Upsert(1, Email("a@x"));
    if (c.committed_holder) {
      ASSERT_TRUE(session_->commit_batch());
    }
    const size_t before = Staged();
    if (c.refusal) {
      EXPECT_THROW_MESSAGE(c.stage(*this), ConstraintViolation, *c.refusal);
    } else {
      EXPECT_NO_THROW(c.stage(*this));
    }
    EXPECT_EQ(Staged() - before, c.staged_by_call);
  }
}

// A unique refusal comes before the LSN and the storable-value checks: it takes no LSN, even
// when the record could not be stored either. A record refused as unstorable has taken its LSN.
TEST_F(StagingChecksTest, UniqueRefusalTakesNoLsnAndComesFirst) {
  Upsert(1, Email("a@x"));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const uint64_t next = test_peer(*session_).next_lsn();
  EXPECT_THROW_MESSAGE(
      Merge({{test_node_id(2, 0xc0), {{"email", Value::str("a@x")}, {"score", Value::f64(nan)}}}}),
      ConstraintViolation, kHeld);
  EXPECT_EQ(test_peer(*session_).next_lsn(), next);

  EXPECT_THROW(
      Merge({{test_node_id(2, 0xc0), {{"email", Value::str("b@x")}, {"score", Value::f64(nan)}}}}),
      StorageError);
  EXPECT_EQ(test_peer(*session_).next_lsn(), next + 1);
  EXPECT_EQ(Staged(), 1u);
}

// Merged rows take consecutive LSNs in row order, claim their values for later calls, and a
// discard gives the claims back.
TEST_F(StagingChecksTest, MergeClaimsForLaterCallsUntilDiscarded) {
  EXPECT_EQ(Merge({{test_node_id(1, 0xc0), Email("a@x")}, {test_node_id(2, 0xc0), Email("b@x")}}),
            2u);
  const auto first =
      std::get<StagedNodeRecord>(*test_peer(*session_).lookup_staged_node(test_node_id(1, 0xc0)));
  const auto second =
      std::get<StagedNodeRecord>(*test_peer(*session_).lookup_staged_node(test_node_id(2, 0xc0)));
  EXPECT_EQ(second.lsn, first.lsn + 1);
  EXPECT_EQ(second.labels, (std::set<std::string>{"Person"}));
  EXPECT_THROW_MESSAGE(Upsert(3, Email("a@x")), ConstraintViolation, kHeld);
  test_peer(*session_).discard_staged();
  EXPECT_NO_THROW(Upsert(3, Email("a@x")));
}

}  // namespace
}  // namespace zelkra::storage
