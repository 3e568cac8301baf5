// The refusals of CREATE, each with its exact text, on one namespace whose schema declares a
// NOT NULL property, unique and composite unique constraints and a vector index. Every refused
// statement leaves nothing staged or committed.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>

#include "zelkra/query/driver/statement_driver.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/testing/test_store_fixtures.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::query::driver {
namespace {

// Every test gets a fresh in-memory store holding exactly one Person and one Doc, which is the
// baseline the counts below start from.
class WriteConstraintMessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = storage::WriterSession::open(
        storage::MakeHandle(std::make_shared<storage::InMemoryObjectStore>()));
    run_ok("CREATE CONSTRAINT FOR (p:Person) REQUIRE p.email IS UNIQUE");
    run_ok("CREATE CONSTRAINT pair FOR (p:Person) REQUIRE (p.first, p.last) IS UNIQUE");
    run_ok("CREATE VECTOR INDEX emb ON :Doc(e) METRIC dot DIMENSION 3");
    // The schema is edited as a copy of the current one, taken after the three statements above,
    // so that what they put into it is carried along when the whole schema is published.
    catalog::Schema schema = session_->manifest().manifest.schema;
    catalog::PropertyDef title;
    title.name = "title";
    title.data_type.kind = catalog::DataType::Kind::Utf8;
    // The two refusals about Doc.title, missing and set to null, depend on this flag.
    title.nullable = false;
    schema.labels["Doc"] = catalog::LabelDef{"Doc", {title}};
    session_->publish_catalog_change(schema);
    // The email and the first and last pair of this node are what the duplicate cases collide
    // with.
    run_ok("CREATE (:Person {email: 'a@x', first: 'Ada', last: 'L'})");
    // The fixed _id lets a later CREATE name the same node and be refused.
    run_ok("CREATE (:Doc {title: 't', _id: '01890a5d-ac96-774b-bcce-b302099a8057'})");
  }

  // ASSERT_EQ returns from this function only, so a failing statement marks the test as failed but
  // the caller runs on. The message is read only when the assertion fails, that is, when failure
  // is not null.
  void run_ok(const std::string& statement) {
    const StatementOutcome outcome = run_statement(statement, *session_);
    const auto* failure = std::get_if<StatementFailure>(&outcome);
    ASSERT_EQ(failure, nullptr) << statement << ": " << failure->message;
  }

  // A statement that unexpectedly succeeds yields a text no refusal has, so the comparison fails
  // with a readable difference.
  std::string failure_text(const std::string& statement) {
    const StatementOutcome outcome = run_statement(statement, *session_);
    const auto* failure = std::get_if<StatementFailure>(&outcome);
    return failure ? failure->message : "(succeeded)";
  }

  // Meant for statements that succeed: std::get throws if the query failed, and at throws if the
  // row or column is absent. The label is pasted into the query text as is.
  int64_t count(const std::string& label) {
    const StatementOutcome outcome =
        run_statement("MATCH (n:" + label + ") RETURN count(n) AS c", *session_);
    return *std::get<StatementRows>(outcome).rows.at(0).at("c").get_if<int64_t>();
  }

  std::unique_ptr<storage::WriterSession> session_;
};

TEST_F(WriteConstraintMessagesTest, EachRefusalHasItsText) {
  struct Case {
    const char* statement;
    const char* message;  // after "Cypher execution error: "
  };
  // The ranges in some messages are offsets into the statement text: in the 'nope' case the quoted
  // string fills positions 31 to 36, hence [31..37). Rewording a statement before that point
  // shifts them.
  const Case cases[] = {
      {"CREATE (:Person {email: 'a@x'})",
       "constraint violation: Person.email = Str(\"a@x\") already exists (unique constraint)"},
      {"CREATE (:Person {first: 'Ada', last: 'L'})",
       "constraint violation: (first = Str(\"Ada\"), last = Str(\"L\")) already exists "
       "(composite unique constraint on Person)"},
      {"CREATE (:Doc {x: 1})",
       "constraint violation: Doc.title is declared NOT NULL but is missing (not-null "
       "constraint)"},
      {"CREATE (:Doc {title: null})",
       "constraint violation: Doc.title is declared NOT NULL but was set to null (not-null "
       "constraint)"},
      {"CREATE (:Doc {title: 't', e: 'abc'})",
       "constraint violation: Doc.e must be a numeric vector of dimension 3 for vector index "
       "`emb`, got a string (dimension constraint)"},
      {"CREATE (:Doc {title: 't', e: [1, 'a', 3]})",
       "constraint violation: Doc.e must be a numeric vector of dimension 3 for vector index "
       "`emb`, got a list holding a string (dimension constraint)"},
      {"CREATE (:Doc {title: 't', e: [1.0, 2.0]})",
       "constraint violation: Doc.e must be a numeric vector of dimension 3 for vector index "
       "`emb`, got a vector of dimension 2 (dimension constraint)"},
      {"CREATE (:Doc {title: 't', e: [1.0, 0.0 / 0.0, 3.0]})",
       "constraint violation: Doc.e must be a numeric vector of dimension 3 for vector index "
       "`emb`, got a component that is not finite as a 32-bit float (dimension constraint)"},
      // A finite float beyond the 32-bit range would be an infinite component of the vector.
      {"CREATE (:Doc {title: 't', e: [1.0, 1e39, 3.0]})",
       "constraint violation: Doc.e must be a numeric vector of dimension 3 for vector index "
       "`emb`, got a component that is not finite as a 32-bit float (dimension constraint)"},
      {"CREATE (:Doc {title: 'u', _id: '01890a5d-ac96-774b-bcce-b302099a8057'})",
       "constraint violation: CREATE with _id 01890a5d-ac96-774b-bcce-b302099a8057 conflicts "
       "with an existing node"},
      {"CREATE (:Doc {title: 'u', _id: 'nope'})",
       "EvalError: invalid NodeId `nope`: invalid character: found `n` at 1 at [31..37)"},
      {"CREATE (:Doc {title: 'u', _id: 7})",
       "EvalError: NodeId must be a UUID string or Node, got INTEGER at [31..32)"},
      {"CREATE (a:Doc {title: 'u'})-[:K {_id: 1}]->(:Doc {title: 'v'})",
       "runtime: _id is not valid on a relationship CREATE"},
      {"CREATE (a:Doc {title: 'u'}), (:Doc {title: 'v', ref: a})",
       "runtime: property value at `a` is NODE — only scalars, lists, and string-keyed maps "
       "are storable"},
      {"CREATE (a:Doc {title: 'u'}), (:Doc {title: 'v', ref: [1, {k: a}]})",
       "runtime: property value at `[1, {k: a}]` is NODE — only scalars, lists, and "
       "string-keyed maps are storable"},
      {"WITH 1 AS x CREATE (x)-[:K]->(:Doc {title: 'v'})",
       "runtime: CREATE/MERGE source/target `x` must be a Node, got INTEGER"},
  };
  // All cases share one session, so a refusal that left a node behind could change the outcome of
  // a later case as well as the counts below.
  for (const Case& c : cases) {
    EXPECT_EQ(failure_text(c.statement), std::string("Cypher execution error: ") + c.message)
        << c.statement;
  }
  // Several statements above create a valid Doc before the part that is refused, so the unchanged
  // counts also show that a statement is not applied in part.
  EXPECT_EQ(count("Person"), 1);
  EXPECT_EQ(count("Doc"), 1);
}

// Null is never a unique key, a composite constraint with a missing part is not tested, and
// an integer never collides with an equal float.
TEST_F(WriteConstraintMessagesTest, ValuesThatFormNoKeyNeverCollide) {
  // Two nulls under the unique email property are both accepted.
  run_ok("CREATE (:Person {email: null}), (:Person {email: null})");
  // Both nodes repeat the first name of the Person from SetUp, but without a last name they have
  // no pair to compare.
  run_ok("CREATE (:Person {first: 'Ada'}), (:Person {first: 'Ada'})");
  // The integer 1 and the float 1.0 count as different keys here, although they are numerically
  // equal.
  run_ok("CREATE (:Person {email: 1}), (:Person {email: 1.0})");
  // One Person from SetUp plus three statements of two nodes each makes 7.
  EXPECT_EQ(count("Person"), 7);
  // Within one statement the second node sees the first's key.
  EXPECT_EQ(failure_text("UNWIND [1, 2] AS i CREATE (:Person {email: 'same'})"),
            "Cypher execution error: constraint violation: Person.email = Str(\"same\") already "
            "exists (unique constraint)");
  // Still 7: the node for i = 1 had no conflict of its own, yet it goes with the refused
  // statement.
  EXPECT_EQ(count("Person"), 7);
}

TEST_F(WriteConstraintMessagesTest, NumericListsUnderAVectorIndexAreStoredAsVectors) {
  // The list mixes integers and a float on purpose and has the three elements that the index
  // dimension asks for.
  run_ok("CREATE (:Doc {title: 'v', e: [1, 2.5, 3]})");
  const StatementOutcome outcome =
      run_statement("MATCH (d:Doc {title: 'v'}) RETURN d.e AS e", *session_);
  // rows refers into outcome, which therefore has to stay alive until the last check.
  const auto& rows = std::get<StatementRows>(outcome).rows;
  ASSERT_EQ(rows.size(), 1u);
  // The value was written as a list, so the Vector kind shows that it was converted on the way in.
  EXPECT_EQ(rows[0].at("e").kind(), exec::RuntimeValue::Kind::Vector);
}

}  // namespace
}  // namespace zelkra::query::driver
