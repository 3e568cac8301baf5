// The staged-aware batched lookup by text value and the seeding of the unique index: answers
// corrected by the statement's staged writes, the same answers as the read-your-writes
// snapshot gives one text at a time, and seeds that a rollback undoes.
#include "zelkra/storage/writer/staged_property_lookup.h"

#include <gtest/gtest.h>

#include <random>

#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/read/properties/property_text_lookup.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/testing/test_node_ids.h"
#include "zelkra/storage/testing/test_schemas.h"
#include "zelkra/storage/testing/test_store_fixtures.h"
#include "zelkra/storage/testing/writer_session_test_peer.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::storage {
namespace {

using core::NodeId;
using core::Value;

NodeId staged_lookup_node(uint8_t n) { return test_node_id(n, 0x58); }

core::NodeWriteRecord staged_lookup_record(std::string_view property, std::string text) {
  return {{{std::string(property), Value::str(std::move(text))}}, 0, {}};
}

// The answered ids, "-" for none.
std::vector<std::string> staged_lookup_ids(const std::vector<std::optional<NodeRecord>>& answers) {
  std::vector<std::string> out;
  for (const auto& answer : answers) out.push_back(answer ? answer->id.to_string() : "-");
  return out;
}

class StagedPropertyLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = WriterSession::open(MakeHandle(std::make_shared<InMemoryObjectStore>()));
    session_->publish_catalog_change(unique_person_schema());
  }

  void put(uint8_t n, std::string_view property, std::string text) {
    put(n, staged_lookup_record(property, std::move(text)));
  }
  void put(uint8_t n, const core::NodeWriteRecord& record) {
    const std::string labels[] = {"Person"};
    session_->upsert_node_with_labels(labels, staged_lookup_node(n), record);
  }

  std::vector<std::string> lookup(const std::string& property,
                                  const std::vector<std::string>& values) {
    return staged_lookup_ids(session_->batch_lookup_nodes_by_property("Person", property, values));
  }

  // The holders of `email` = text in the unique index; none when it cannot tell.
  std::optional<std::vector<NodeId>> indexed(const std::string& text) {
    const std::string names[] = {"email"};
    const Value value = Value::str(text);
    const Value* parts[] = {&value};
    return test_peer(*session_).unique_index()->lookup("Person", names, *unique_tuple_key(parts));
  }

  std::string id(uint8_t n) { return staged_lookup_node(n).to_string(); }

  // Commits, then empties the unique index (a catalog change does), which the unique checks of
  // the writes have warmed with complete states.
  void commit_and_forget_index() {
    session_->commit_batch();
    session_->publish_catalog_change(unique_person_schema());
  }

  std::unique_ptr<WriterSession> session_;
};

TEST_F(StagedPropertyLookupTest, StagedWritesCorrectTheCommittedAnswer) {
  put(1, "name", "a");  // changed to b below
  put(2, "name", "x");  // deleted below
  put(3, "name", "y");
  session_->commit_batch();
  put(1, "name", "b");
  session_->tombstone_node(staged_lookup_node(2));
  put(4, "name", "c");  // only staged
  put(5, "name", "d");
  put(6, "name", "d");  // the later LSN answers d
  EXPECT_EQ(lookup("name", {"a", "b", "x", "c", "d", "y", "y", "z"}),
            (std::vector<std::string>{"-", id(1), "-", id(4), id(6), id(3), id(3), "-"}));
  // The same answers as the read-your-writes snapshot gives.
  const auto staged = session_->snapshot_with_staged();
  for (const char* text : {"a", "b", "x", "c", "d", "y", "z"}) {
    const auto one = staged->properties().lookup_node_by_property("Person", "name", text);
    EXPECT_EQ(staged_lookup_ids({one}), lookup("name", {text})) << text;
  }
  EXPECT_GT(session_->staged_entries_visited(), 0u);
}

TEST_F(StagedPropertyLookupTest, AnotherCommittedHolderAnswersWhenTheWinnerMovesAway) {
  put(1, "name", "a");
  put(2, "name", "a");  // the committed winner (later LSN)
  session_->commit_batch();
  put(2, "name", "b");
  EXPECT_EQ(lookup("name", {"a", "b"}), (std::vector<std::string>{id(1), id(2)}));
}

TEST_F(StagedPropertyLookupTest, SeedsTheUniqueIndexOnlyForUniqueKeys) {
  put(1, {{{"email", Value::str("e1")}, {"name", Value::str("n1")}}, 0, {}});
  commit_and_forget_index();
  EXPECT_EQ(lookup("email", {"e1", "e2"}), (std::vector<std::string>{id(1), "-"}));
  EXPECT_EQ(indexed("e1"), std::vector<NodeId>{staged_lookup_node(1)});
  EXPECT_EQ(indexed("e2"), std::vector<NodeId>{});
  EXPECT_EQ(indexed("e3"), std::nullopt);  // not looked up: left to the warm-up
  // A property that is not unique may have several holders: a winner would mislead the
  // transactional lookups that read the index, so nothing is seeded.
  lookup("name", {"n1"});
  const bool seeded = test_peer(*session_).unique_index()->with_state([](UniqueIndexState& state) {
    return state.constraints.contains({"Person", {"name"}});
  });
  EXPECT_FALSE(seeded);
  // The seeded keys answer the unique check without a scan.
  EXPECT_EQ(session_->unique_violation(std::vector<std::string>{"Person"},
                                       {{"email", Value::str("e1")}}, staged_lookup_node(9)),
            "Person.email = Str(\"e1\") already exists (unique constraint)");
}

TEST_F(StagedPropertyLookupTest, SeedsMadeWhileStagedAreUndoneByADiscard) {
  put(1, "email", "e1");
  put(2, "email", "e2");
  commit_and_forget_index();
  lookup("email", {"e1"});  // seeded with nothing staged: kept
  // A staged write that warms no Person key.
  session_->upsert_node("Other", staged_lookup_node(7), {{}, 0, {}});
  EXPECT_EQ(lookup("email", {"e2", "e3"}), (std::vector<std::string>{id(2), "-"}));
  EXPECT_EQ(indexed("e2"), std::vector<NodeId>{staged_lookup_node(2)});
  EXPECT_EQ(indexed("e3"), std::vector<NodeId>{});
  test_peer(*session_).discard_staged();
  EXPECT_EQ(indexed("e1"), std::vector<NodeId>{staged_lookup_node(1)});
  EXPECT_EQ(indexed("e2"), std::nullopt);
  EXPECT_EQ(indexed("e3"), std::nullopt);
  // A state first made while writes are staged goes with them.
  session_->publish_catalog_change(unique_person_schema());
  session_->upsert_node("Other", staged_lookup_node(7), {{}, 0, {}});
  lookup("email", {"e1"});
  EXPECT_EQ(indexed("e1"), std::vector<NodeId>{staged_lookup_node(1)});
  test_peer(*session_).discard_staged();
  EXPECT_EQ(indexed("e1"), std::nullopt);
}

TEST_F(StagedPropertyLookupTest, AgreesWithTheReadYourWritesSnapshotOnRandomWrites) {
  std::mt19937 random(120);
  const std::vector<std::string> texts = {"a", "b", "c", "d", "e"};
  const auto text = [&] { return texts[random() % texts.size()]; };
  for (int trial = 0; trial < 6; ++trial) {
    SetUp();
    // Committed nodes sharing few texts, the first ones flushed into a table.
    for (uint8_t n = 1; n <= 30; ++n) {
      put(n, "name", text());
      if (n == 15) {
        session_->commit_batch();
        session_->flush(session_->manifest().manifest.schema);
      }
    }
    session_->commit_batch();
    // Staged: values changed, nodes deleted, nodes created, some under another label.
    for (int i = 0; i < 25; ++i) {
      const auto n = static_cast<uint8_t>(1 + random() % 40);
      switch (random() % 4) {
        case 0:
          session_->tombstone_node(staged_lookup_node(n));
          break;
        case 1:
          session_->upsert_node("Other", staged_lookup_node(n),
                                staged_lookup_record("name", text()));
          break;
        default:
          put(n, "name", text());
      }
    }
    const std::vector<std::string> asked = {"a", "b", "c", "d", "e", "a", "z"};
    const auto staged = session_->snapshot_with_staged();
    std::vector<std::string> expected;
    for (const std::string& value : asked) {
      expected.push_back(
          staged_lookup_ids({staged->properties().lookup_node_by_property("Person", "name", value)})
              .front());
    }
    EXPECT_EQ(lookup("name", asked), expected) << trial;
  }
}

TEST(UniqueIndexSeeding, KnownKeysAndCompleteStatesStay) {
  UniqueIndex index;
  const std::string values[] = {"a", "b", "a"};
  NodeRecord one;
  one.id = staged_lookup_node(1);
  NodeRecord two;
  two.id = staged_lookup_node(2);
  const std::vector<std::optional<NodeRecord>> first = {one, std::nullopt, one};
  index.seed_lookup_results(false, "L", "k", values, first);
  // Known keys keep what the index knows: a is held by 1, b released.
  const std::vector<std::optional<NodeRecord>> second = {two, two, two};
  index.seed_lookup_results(false, "L", "k", values, second);
  const std::string names[] = {"k"};
  const auto holders = [&](const char* text) {
    const Value value = Value::str(text);
    const Value* parts[] = {&value};
    return index.lookup("L", names, *unique_tuple_key(parts));
  };
  EXPECT_EQ(holders("a"), std::vector<NodeId>{staged_lookup_node(1)});
  EXPECT_EQ(holders("b"), std::vector<NodeId>{});
  // A complete state is never seeded.
  NodeRecord with_key = one;
  with_key.properties = {{"k", Value::str("a")}};
  index.install_warmed("L", {"k"}, std::span(&with_key, 1), false);
  index.seed_lookup_results(false, "L", "k", std::span(values, 1), std::span(second.data(), 1));
  EXPECT_EQ(holders("a"), std::vector<NodeId>{staged_lookup_node(1)});
}

}  // namespace
}  // namespace zelkra::storage
