// The unique-constraint check of node writes: single-property and composite constraints, the
// node being written excluded, warm-up from committed rows after a reopen.
#include "zelkra/storage/writer/constraints/unique_constraint_check.h"

#include <gtest/gtest.h>

#include <cmath>

#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/testing/memtable_index_test_util.h"
#include "zelkra/storage/testing/test_schemas.h"
#include "zelkra/storage/testing/test_store_fixtures.h"
#include "zelkra/storage/testing/writer_session_test_peer.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::storage {
namespace {

using core::Value;
using index_test::node;

// Each test starts with a session on an empty in-memory store and a schema in which Person has a
// unique `email` and a composite constraint over `last` and `first`. Nodes are staged through the
// session, and the check is then asked directly about a write that is never made.
class UniqueConstraintCheckTest : public ::testing::Test {
 protected:
  void SetUp() override { test_peer(*session).publish_catalog_change(unique_person_schema()); }

  // `writing` is the number of the node the write is for; passing the holder's own number tests
  // that a node does not conflict with itself.
  std::optional<std::string> check(std::vector<std::string> labels, core::PropertyMap properties,
                                   int writing) {
    return test_peer(*session).unique_violation(labels, properties, node(writing));
  }
  // Goes through the normal upsert, which runs the unique check too, so the staged values must
  // still be free. Nothing is committed here.
  void stage(int id, core::PropertyMap properties) {
    session->upsert_node("Person", node(id), {std::move(properties), 0, {}});
  }

  // Declared before `session`, whose initializer uses it. Holding the store here lets a test drop
  // the session and open another on the same data.
  std::shared_ptr<InMemoryObjectStore> memory = std::make_shared<InMemoryObjectStore>();
  std::unique_ptr<WriterSession> session = WriterSession::open(MakeHandle(memory));
};

TEST_F(UniqueConstraintCheckTest, AnswersTheFirstViolation) {
  stage(1, {{"email", Value::str("a@x")},
            {"name", Value::str("Ann")},
            {"first", Value::str("Ann")},
            {"last", Value::str("Lee")}});
  const std::string email = "Person.email = Str(\"a@x\") already exists (unique constraint)";
  // `last` comes before `first` because the message follows the constraint's property order, not
  // the order in which the record was written.
  const std::string full =
      "(last = Str(\"Lee\"), first = Str(\"Ann\")) already exists (composite unique constraint "
      "on Person)";
  struct Case {
    const char* name;
    std::vector<std::string> labels;
    core::PropertyMap properties;
    int writing;
    std::optional<std::string> expected;
  };
  // Node 1 holds every value, so a case passes only through its own difference: another value, a
  // property that is not unique, an undefined label, or node 1 as the writer. In "among other
  // labels", Other has no definition and is skipped, and the first Person already answers. "single
  // first" breaks both rules, and the email message wins because single properties are checked
  // before composites.
  const Case cases[] = {
      {"same email", {"Person"}, {{"email", Value::str("a@x")}}, 2, email},
      {"among other labels",
       {"Other", "Person", "Person"},
       {{"email", Value::str("a@x")}},
       2,
       email},
      {"the holder itself", {"Person"}, {{"email", Value::str("a@x")}}, 1, std::nullopt},
      {"other email", {"Person"}, {{"email", Value::str("b@x")}}, 2, std::nullopt},
      {"not unique", {"Person"}, {{"name", Value::str("Ann")}}, 2, std::nullopt},
      {"label without schema", {"Other"}, {{"email", Value::str("a@x")}}, 2, std::nullopt},
      {"null forms no key", {"Person"}, {{"email", Value::null()}}, 2, std::nullopt},
      {"int is not the str", {"Person"}, {{"email", Value::i64(1)}}, 2, std::nullopt},
      {"composite",
       {"Person"},
       {{"first", Value::str("Ann")}, {"last", Value::str("Lee")}},
       2,
       full},
      {"composite partly", {"Person"}, {{"first", Value::str("Ann")}}, 2, std::nullopt},
      {"single first",
       {"Person"},
       {{"email", Value::str("a@x")}, {"first", Value::str("Ann")}, {"last", Value::str("Lee")}},
       2,
       email},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check(c.labels, c.properties, c.writing), c.expected) << c.name;
  }
  // The check stages nothing.
  EXPECT_EQ(test_peer(*session).batch().staged_ops.size(), 1u);
}

TEST_F(UniqueConstraintCheckTest, WarmsUpFromCommittedRowsAfterReopen) {
  stage(1, {{"email", Value::str("a@x")}});
  session->commit_batch();
  // The old session goes first, and its index with it, so the new session can know a@x only from
  // what was committed. The schema is not published again either: it has to come back with the
  // stored data.
  session.reset();
  session = WriterSession::open(MakeHandle(memory));
  // This first check has to build the email state from a scan; the next one asks for the same
  // value as its holder, node 1, and must pass.
  EXPECT_TRUE(check({"Person"}, {{"email", Value::str("a@x")}}, 2).has_value());
  EXPECT_FALSE(check({"Person"}, {{"email", Value::str("a@x")}}, 1).has_value());
  // A staged tombstone frees the value.
  session->tombstone_node(node(1));
  // The tombstone is only staged, so the state warmed above must follow it without a commit.
  EXPECT_FALSE(check({"Person"}, {{"email", Value::str("a@x")}}, 2).has_value());
}

// Person is listed twice and around Other to show that a repeated label neither makes the node
// conflict with itself nor appears twice in the staged record, whose labels are a set.
TEST_F(UniqueConstraintCheckTest, MultiLabelUpsertClaimsUnderEveryLabel) {
  const std::vector<std::string> labels{"Person", "Other", "Person"};
  session->upsert_node_with_labels(labels, node(1), {{{"email", Value::str("a@x")}}, 0, {}});
  EXPECT_TRUE(check({"Person"}, {{"email", Value::str("a@x")}}, 2).has_value());
  const auto staged = std::get<StagedNodeRecord>(*test_peer(*session).lookup_staged_node(node(1)));
  EXPECT_EQ(staged.labels, (std::set<std::string>{"Other", "Person"}));
}

// Values that form no index key are compared by structure with the label's nodes; Null is
// never a key and a NaN (which no stored node holds) equals nothing.
TEST_F(UniqueConstraintCheckTest, KeylessValuesAreComparedByStructure) {
  const Value list = Value::list({Value::i64(1), Value::str("a")});
  // Nodes 1, 2 and 4 give the cases something to collide with. Node 2 really stores a Null email,
  // so the "null" case shows that two nodes may both have one. Node 4 mixes a vector with a plain
  // string, so one keyless part is enough to put the whole composite on the structural path.
  stage(1, {{"email", list}});
  stage(2, {{"email", Value::null()}});
  stage(4, {{"first", Value::vec({1.0f, 2.0f})}, {"last", Value::str("Lee")}});
  const std::string held_list =
      "Person.email = List([I64(1), Str(\"a\")]) already exists (unique constraint)";
  struct Case {
    const char* name;
    core::PropertyMap properties;
    int writing;
    std::optional<std::string> expected;
  };
  // Equality includes the type of each element: a list starting with F64(1) differs from the
  // stored one starting with I64(1). The last two cases share `last` = "Lee" and differ only in
  // the vector, where [1, 2] matches node 4 and [1, 3] does not.
  const Case cases[] = {
      {"equal list", {{"email", list}}, 5, held_list},
      {"the holder itself", {{"email", list}}, 1, std::nullopt},
      {"int is not the float",
       {{"email", Value::list({Value::f64(1), Value::str("a")})}},
       5,
       std::nullopt},
      {"null", {{"email", Value::null()}}, 5, std::nullopt},
      {"nan", {{"email", Value::f64(std::nan(""))}}, 5, std::nullopt},
      {"composite with a vector",
       {{"first", Value::vec({1.0f, 2.0f})}, {"last", Value::str("Lee")}},
       5,
       "(last = Str(\"Lee\"), first = Vec([1.0, 2.0])) already exists (composite unique "
       "constraint on Person)"},
      {"composite other vector",
       {{"first", Value::vec({1.0f, 3.0f})}, {"last", Value::str("Lee")}},
       5,
       std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check({"Person"}, c.properties, c.writing), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace zelkra::storage
