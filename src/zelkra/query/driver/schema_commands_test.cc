// The schema commands over data: the uniqueness check of CREATE CONSTRAINT over committed and
// staged nodes, the inferred property types, refusals that change nothing, writes staged before
// a command, and the enforcement of a constraint a command made.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelkra/core/value/value.h"
#include "zelkra/query/driver/statement_driver.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/testing/test_expect_error.h"
#include "zelkra/storage/testing/test_node_ids.h"
#include "zelkra/storage/testing/test_store_fixtures.h"
#include "zelkra/storage/testing/writer_session_test_peer.h"
#include "zelkra/storage/writer/constraints/constraint_violation.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::query::driver {
namespace {

using core::Value;

// Runs each statement through the driver on a real writer session, then reads the result back from
// that session's manifest. The helpers look the schema up anew on every call, so a test sees the
// state left by its latest command.
class SchemaCommandsTest : public ::testing::Test {
 protected:
  // Only stages the node; a test that needs committed data calls commit_batch itself. Distinct ids
  // make distinct nodes, so two calls with equal properties give a duplicate instead of
  // overwriting one node.
  void Person(uint8_t id, core::PropertyMap properties) {
    session_->upsert_node("Person", storage::test_node_id(id, 0xd0),
                          {std::move(properties), 0, {}});
  }
  // The driver's failure text, or "" when the statement succeeded.
  std::string Run(const std::string& text) {
    // Only the failure alternative is read, so the rows of a successful statement are dropped.
    const StatementOutcome outcome = run_statement(text, *session_);
    const auto* failure = std::get_if<StatementFailure>(&outcome);
    return failure ? failure->message : "";
  }
  // The tests use the version to tell whether a command published: an unchanged number means it
  // did not.
  uint64_t Version() const { return session_->manifest().manifest.version; }
  const catalog::Schema& Schema() const { return session_->manifest().manifest.schema; }
  // Null stands for an undefined label as well as for an undefined property, so tests assert on
  // the pointer before they read through it.
  const catalog::PropertyDef* Property(const std::string& label, const std::string& name) const {
    const auto def = Schema().labels.find(label);
    if (def == Schema().labels.end()) return nullptr;
    for (const auto& p : def->second.properties) {
      if (p.name == name) return &p;
    }
    return nullptr;
  }

  // GoogleTest builds a new fixture object for each test, so each starts on an empty store of its
  // own.
  std::unique_ptr<storage::WriterSession> session_ = storage::WriterSession::open(
      storage::MakeHandle(std::make_shared<storage::InMemoryObjectStore>()));
};

constexpr const char* kUniqueEmail = "CREATE CONSTRAINT FOR (p:Person) REQUIRE p.email IS UNIQUE";

// Each row: the nodes there before (committed, or only staged), and the outcome of making
// email unique. A duplicate among staged writes counts as much as a committed one.
TEST_F(SchemaCommandsTest, ConstraintRefusesExistingDuplicates) {
  struct Case {
    const char* name;
    bool commit;
    std::vector<core::PropertyMap> nodes;
    std::string failure;
  };
  // This is the whole driver text: the prefix run_catalog_command adds, then the storage error,
  // with the value in its debug form.
  const std::string duplicate =
      "zelkra storage error: precondition failed: cannot create unique constraint on "
      "Person(email): duplicate (email=Str(\"a@x\")) already exists";
  const std::vector<Case> cases = {
      {"committed duplicate",
       true,
       {{{"email", Value::str("a@x")}}, {{"email", Value::str("a@x")}}},
       duplicate},
      {"staged duplicate",
       false,
       {{{"email", Value::str("a@x")}}, {{"email", Value::str("a@x")}}},
       duplicate},
      {"nulls and missing values never conflict",
       true,
       {{{"email", Value::null()}},
        {{"email", Value::null()}},
        {},
        {},
        {{"email", Value::str("a@x")}}},
       ""},
      {"equal debug forms only: 1 and 1.0 differ",
       true,
       {{{"email", Value::i64(1)}}, {{"email", Value::f64(1.0)}}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs a fresh store: ids restart at 1 for every row, and a constraint made by one
    // row would otherwise bind the nodes of the next.
    session_ = storage::WriterSession::open(
        storage::MakeHandle(std::make_shared<storage::InMemoryObjectStore>()));
    for (size_t i = 0; i < c.nodes.size(); ++i) Person(static_cast<uint8_t>(i + 1), c.nodes[i]);
    if (c.commit) {
      ASSERT_TRUE(session_->commit_batch());
    }
    // Read after the optional commit, so any later difference comes from the command alone.
    const uint64_t before = Version();
    EXPECT_EQ(Run(kUniqueEmail), c.failure);
    // Success publishes exactly one new version and a refusal none: a session at version 5 ends at
    // 6 or stays at 5.
    EXPECT_EQ(Version(), c.failure.empty() ? before + 1 : before);
    // Both sides are negative forms: the constraint list is empty exactly when a failure was
    // expected.
    EXPECT_EQ(Schema().constraints.empty(), !c.failure.empty());
  }
}

TEST_F(SchemaCommandsTest, CompositeDuplicateNamesEveryPair) {
  // The properties are given as first, last while the statement says last, first; the message must
  // follow the statement. Both nodes are only staged, so the check cannot rely on committed data.
  Person(1, {{"first", Value::str("Ann")}, {"last", Value::str("Lee")}});
  Person(2, {{"first", Value::str("Ann")}, {"last", Value::str("Lee")}});
  EXPECT_EQ(
      Run("CREATE CONSTRAINT FOR (p:Person) REQUIRE (p.last, p.first) IS UNIQUE"),
      "zelkra storage error: precondition failed: cannot create unique constraint on "
      "Person(last, first): duplicate (last=Str(\"Lee\"), first=Str(\"Ann\")) already exists");
}

// A property the label does not define takes the type of its first typed value, else Utf8.
TEST_F(SchemaCommandsTest, UndefinedPropertiesTakeTheirStoredType) {
  // The null of the first node carries no type, so the search has to go on to the second node,
  // whose 40 makes the property Int64.
  Person(1, {{"age", Value::null()}});
  Person(2, {{"age", Value::i64(40)}});
  ASSERT_TRUE(session_->commit_batch());
  ASSERT_EQ(Run("CREATE CONSTRAINT FOR (p:Person) REQUIRE p.age IS UNIQUE"), "");
  // No City node exists, which leaves nothing to infer from and exercises the Utf8 fallback.
  ASSERT_EQ(Run("CREATE CONSTRAINT FOR (c:City) REQUIRE c.name IS UNIQUE"), "");
  ASSERT_EQ(Run("CREATE INDEX FOR (p:Person) ON (p.age, p.nick)"), "");
  ASSERT_NE(Property("Person", "age"), nullptr);
  EXPECT_EQ(Property("Person", "age")->data_type.kind, catalog::DataType::Kind::Int64);
  EXPECT_TRUE(Property("Person", "age")->unique);
  ASSERT_NE(Property("City", "name"), nullptr);
  EXPECT_EQ(Property("City", "name")->data_type.kind, catalog::DataType::Kind::Utf8);
  ASSERT_NE(Property("Person", "nick"), nullptr);
  // An index over two properties is recorded as an index definition, so nick gets a definition but
  // neither single-property flag.
  EXPECT_FALSE(Property("Person", "nick")->unique || Property("Person", "nick")->indexed);
}

// What a command made is enforced by the staging checks, and writes staged before it stay
// staged and commit later against the new manifest.
TEST_F(SchemaCommandsTest, ConstraintBindsLaterWritesAndKeepsStagedOnes) {
  Person(1, {{"email", Value::str("a@x")}});
  ASSERT_EQ(Run(kUniqueEmail), "");
  // The command published a new manifest while this node was pending, and the batch must still
  // hold it.
  EXPECT_EQ(storage::test_peer(*session_).batch().pending.size(), 1u);
  // The refusal comes while staging, before any commit, so the second node never joins the batch.
  // That is why the receipt below counts one operation.
  EXPECT_THROW_MESSAGE(Person(2, {{"email", Value::str("a@x")}}), storage::ConstraintViolation,
                       "Person.email = Str(\"a@x\") already exists (unique constraint)");
  const auto receipt = session_->commit_batch();
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->op_count, 1u);
  EXPECT_EQ(session_->snapshot()->labels().scan(std::string("Person")).size(), 1u);
}

TEST_F(SchemaCommandsTest, NoOpStatementsPublishNothing) {
  // Makes the index and the constraint first, so that the IF NOT EXISTS statements below find
  // something that exists.
  ASSERT_EQ(Run("CREATE INDEX FOR (p:Person) ON (p.email)"), "");
  ASSERT_EQ(Run(kUniqueEmail), "");
  const uint64_t before = Version();
  // The statements reach their no-op in different ways: the object is already there, the object to
  // drop is absent, the command is only explained, or it only reads.
  for (const char* text :
       {"CREATE INDEX IF NOT EXISTS FOR (p:Person) ON (p.email)",
        "CREATE CONSTRAINT IF NOT EXISTS FOR (p:Person) REQUIRE p.email IS UNIQUE",
        "DROP VECTOR INDEX v IF EXISTS", "DROP INDEX t IF EXISTS",
        "EXPLAIN CREATE INDEX FOR (p:Person) ON (p.name)", "SHOW CONSTRAINTS"}) {
    SCOPED_TRACE(text);
    // The outcome is left unchecked because this test is about the version alone.
    run_statement(text, *session_);
    EXPECT_EQ(Version(), before);
  }
}

// Another writer claims the namespace: the command's publish fails, and the session keeps its
// manifest and schema.
TEST_F(SchemaCommandsTest, FailedPublishLeavesTheSessionAsItWas) {
  auto store = std::make_shared<storage::InMemoryObjectStore>();
  session_ = storage::WriterSession::open(storage::MakeHandle(store));
  // Opening a second writer on the same store takes the namespace over from session_, which still
  // holds its old manifest.
  const auto other = storage::WriterSession::open(storage::MakeHandle(store));
  const uint64_t before = Version();
  const std::string failure = Run("CREATE INDEX FOR (p:Person) ON (p.email)");
  // rfind with position 0 is a starts-with test; the rest of the message is left open.
  EXPECT_EQ(failure.rfind("zelkra storage error: ", 0), 0u) << failure;
  EXPECT_EQ(Version(), before);
  // The definition the command would have added must not remain in the session's schema after the
  // failed publish.
  EXPECT_EQ(Property("Person", "email"), nullptr);
}

TEST_F(SchemaCommandsTest, EmptyStatementsAreParseErrors) {
  // Whitespace and a lone comment must fail just as empty text does, down to the [0..0) span,
  // whatever the length of the input.
  for (const char* text : {"", "   ", "// only a comment"}) {
    const StatementOutcome outcome = run_statement(text, *session_);
    const auto* failure = std::get_if<StatementFailure>(&outcome);
    ASSERT_NE(failure, nullptr) << text;
    EXPECT_EQ(failure->exception_class, StatementFailure::Class::ValueError);
    EXPECT_EQ(failure->message, "Cypher parse error [UnexpectedEof]: query is empty at [0..0)");
  }
}

}  // namespace
}  // namespace zelkra::query::driver
