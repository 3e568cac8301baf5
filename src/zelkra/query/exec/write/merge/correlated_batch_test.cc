// The chunked SET and MERGE over an UNWIND of a list parameter, on hand-built plans against a
// writer session: the chunk size setting, the shapes they decline (having written nothing),
// the counters, and rows of one key across chunks seeing what earlier rows staged.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "zelkra/query/exec/write/correlated_batch_shape.h"
#include "zelkra/query/exec/write/correlated_set.h"
#include "zelkra/query/exec/write/merge/batch_merge.h"
#include "zelkra/query/plan/query_errors.h"
#include "zelkra/query/testing/test_runtime_values.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/testing/test_node_ids.h"
#include "zelkra/storage/testing/test_schemas.h"
#include "zelkra/storage/testing/test_store_fixtures.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::query::exec::write {
namespace {

using LP = plan::LogicalPlan;
using plan::SetItem;
using testing::parse_expression;

// Passes the setting as a map instead of the process environment. Values that do not parse as a
// positive number, including one too large to parse, fall back to 128, while a readable value
// above 1024 is cut to 1024.
TEST(CorrelatedWriteChunkRows, ReadsTheSettingWithItsBounds) {
  const struct {
    const char* value;  // nullptr: unset
    uint64_t rows;
  } cases[] = {
      {nullptr, 128},
      {"0", 128},
      {"-5", 128},
      {"+64", 64},
      {"64", 64},
      {"1024", 1024},
      {"5000", 1024},
      {"12a", 128},
      {"", 128},
      {"+", 128},
      {"-", 128},
      {" 64", 128},
      {"99999999999999999999", 128},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> env;
    // An unset variable is left out of the map, which keeps it a separate case from the empty
    // string.
    if (c.value != nullptr) env["ZELKRA_CORRELATED_WRITE_CHUNK_ROWS"] = c.value;
    EXPECT_EQ(correlated_write_chunk_rows(core::env_from_map(env)), c.rows)
        << (c.value ? c.value : "(unset)");
  }
}

// Builds the item `variable.property = value`. The value is parsed as expression text, so "row.v"
// reads the element and "'b'" is a string literal.
SetItem assign(std::string variable, std::string property, std::string_view value) {
  return {SetItem::Property{std::move(variable), std::move(property), parse_expression(value)}};
}

// The UNWIND sits directly on an empty plan and binds each element to row, the shape that the
// chunked paths accept.
plan::PlanBox unwind_rows(std::string_view list = "$rows") {
  return plan::box(LP::Unwind{plan::box(LP::Empty{}), parse_expression(list), "row"});
}

// MATCH (n:Person {email: <key>}) over UNWIND $rows AS row.
LP match_plan(std::string_view key = "row.k", bool non_unique = false) {
  return LP{LP::NodeByPropertyValue{unwind_rows(), "Person", "n", "email", parse_expression(key),
                                    non_unique}};
}

// The defaults give (n:<labels> {email: row.k}), which is batchable for Person; each declining
// case changes one argument or adds a property.
std::vector<plan::CreatePatternPart> merge_pattern(std::vector<std::string> labels,
                                                   std::string key = "email",
                                                   std::string_view value = "row.k") {
  plan::CreatePatternPart::Node node{"n", std::move(labels), {}};
  node.properties.entries.push_back({std::move(key), parse_expression(value)});
  return {{std::move(node)}};
}

// A null key pointer leaves k out of the map, so row.k has no value for that element.
RuntimeValue element(const char* key, int64_t v) {
  RuntimeValue::Map map;
  if (key != nullptr) map["k"] = RuntimeValue::string(key);
  map["v"] = RuntimeValue::integer(v);
  return RuntimeValue::map(std::move(map));
}

// Each test gets its own session, parameters and counters. Staged writes and counters build up
// over the calls within a test, so a test that makes a second run clears them itself.
class CorrelatedBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = storage::WriterSession::open(
        storage::MakeHandle(std::make_shared<storage::InMemoryObjectStore>()));
    // This schema declares Person.email unique, which the MERGE cases depend on.
    session_->publish_catalog_change(storage::unique_person_schema());
  }
  // setenv changes the whole process, so a chunk size left behind would reach later tests.
  void TearDown() override { unsetenv("ZELKRA_CORRELATED_WRITE_CHUNK_ROWS"); }

  // Commits at once, so the node counts as stored and not as staged; a staged one would make the
  // code under test decline.
  void store(uint8_t n, const char* email, int64_t v) {
    const std::string labels[] = {"Person"};
    session_->upsert_node_with_labels(
        labels, storage::test_node_id(n, 0x58),
        {{{"email", core::Value::str(email)}, {"v", core::Value::i64(v)}}, 0, {}});
    session_->commit_batch();
  }

  void rows(RuntimeValue::List list) { params_["rows"] = RuntimeValue::list(std::move(list)); }

  bool set(const std::vector<SetItem>& items, const LP& input) {
    return correlated_set_chunks(items, input, {*session_, params_, stats_});
  }
  bool merge(const std::vector<plan::CreatePatternPart>& parts,
             const std::vector<SetItem>& on_match, const std::vector<SetItem>& on_create,
             const std::vector<SetItem>& trailing, const LP& input) {
    return batch_merge_lookup(parts, on_match, on_create, trailing, input,
                              {*session_, params_, stats_});
  }

  // email=v (and c when set) of every Person in the statement's view, by email.
  std::map<std::string, std::string> people() {
    // Each property is written as name=value with a space after it, which is why the expected
    // texts end in a space. Every Person read here must hold a String email, since the pointer is
    // dereferenced unchecked.
    std::map<std::string, std::string> out;
    for (const storage::NodeRecord& node :
         session_->snapshot_with_staged()->labels().scan("Person")) {
      std::string text;
      for (const auto& [name, value] : node.properties) {
        if (name != "email") text += name + "=" + value.debug() + " ";
      }
      out[*node.properties.at("email").get_if<std::string>()] = text;
    }
    return out;
  }

  std::unique_ptr<storage::WriterSession> session_;
  Params params_;
  WriteStats stats_;
};

// Each case breaks one condition of the accepted shape and must leave nothing staged, so the
// per-row path could still run the whole statement.
TEST_F(CorrelatedBatchTest, SetDeclinesWhatItCannotRunAndWritesNothing) {
  store(1, "a", 0);
  rows({element("a", 1)});
  const std::vector<SetItem> items = {assign("n", "v", "row.v")};
  const LP matched = match_plan();
  // The input is a pointer to one of the plans declared around it, so those plans must stay alive
  // through the loop.
  struct Case {
    const char* name;
    std::vector<SetItem> items;
    const LP* input;
    RuntimeValue list;
  };
  const LP multi = match_plan("row.k", true);
  const LP other_key = match_plan("$k");
  const LP not_unwind{LP::NodeByPropertyValue{plan::box(LP::Empty{}), "Person", "n", "email",
                                              parse_expression("'a'"), false}};
  const Case cases[] = {
      {"no items", {}, &matched, params_["rows"]},
      {"the key itself", {assign("n", "email", "'b'")}, &matched, params_["rows"]},
      {"another variable", {assign("m", "v", "1")}, &matched, params_["rows"]},
      {"a map merge",
       {{SetItem::Merge{"n", parse_expression("{v: 1}")}}},
       &matched,
       params_["rows"]},
      {"labels", {{SetItem::Labels{"n", {"Q"}}}}, &matched, params_["rows"]},
      {"an all-matches lookup", items, &multi, params_["rows"]},
      {"a key not read off the element", items, &other_key, params_["rows"]},
      {"no UNWIND", items, &not_unwind, params_["rows"]},
      {"an integer key", items, &matched,
       RuntimeValue::list({element("a", 1),
                           [] {
                             // The integer key comes second, after a usable one: declining with
                             // nothing staged shows that the keys are all checked before the first
                             // write.
                             RuntimeValue::Map m;
                             m["k"] = RuntimeValue::integer(7);
                             return RuntimeValue::map(m);
                           }()})},
      {"not a list", items, &matched, RuntimeValue::string("a")},
  };
  for (const Case& c : cases) {
    // The cases copied the original list when the array was built, so replacing the parameter here
    // does not disturb the later ones.
    params_["rows"] = c.list;
    EXPECT_FALSE(set(c.items, *c.input)) << c.name;
    EXPECT_FALSE(session_->has_staged_nodes()) << c.name;
  }
  params_.erase("rows");
  EXPECT_FALSE(set(items, matched)) << "no parameter";
  // Something staged already: the statement's own writes need the per-row path.
  rows({element("a", 1)});
  store(2, "b", 0);
  // Not committed, unlike store, so this node stays staged and the otherwise accepted statement is
  // declined.
  session_->upsert_node("Person", storage::test_node_id(3, 0x58), {{}, 0, {}});
  EXPECT_FALSE(set(items, matched));
}

TEST_F(CorrelatedBatchTest, SetRunsInChunksAndLaterRowsSeeEarlierOnes) {
  store(1, "a", 0);
  store(2, "b", 0);
  setenv("ZELKRA_CORRELATED_WRITE_CHUNK_ROWS", "2", 1);
  // a twice in chunk 1, again in chunk 2; a null key and a key nobody holds are skipped.
  rows({element("a", 1), element("a", 2), element("a", 3), element(nullptr, 4), element("z", 5),
        element("b", 6)});
  // The first item adds to the stored value, so the sum shows whether each row saw the one before:
  // a goes 0+1=1, 1+2=3, 3+3=6, and b goes 0+6=6. The second keeps just the last row's value, 3
  // for a.
  const std::vector<SetItem> items = {assign("n", "v", "n.v + row.v"), assign("n", "c", "row.v")};
  ASSERT_TRUE(set(items, match_plan()));
  EXPECT_EQ(people(), (std::map<std::string, std::string>{{"a", "c=I64(3) v=I64(6) "},
                                                          {"b", "c=I64(6) v=I64(6) "}}));
  // Six elements in chunks of two make three chunks.
  EXPECT_EQ(stats_.batch_lookups, 3u);
  EXPECT_EQ(stats_.max_chunk_rows, 2u);
  // The first chunk holds a twice and both rows count, so this is a number of matched rows, not of
  // distinct nodes.
  EXPECT_EQ(stats_.max_chunk_matches, 2u);
  EXPECT_EQ(stats_.overlay_hits, 1u);  // chunk 2's a
  // Four rows find a node, three for a and one for b, and each sets two properties.
  EXPECT_EQ(stats_.properties_set, 8u);
  // An empty list is handled with no lookup.
  stats_ = {};
  // Without this the nodes staged by the first run would make the second call decline.
  session_->discard_staged();
  rows({});
  EXPECT_TRUE(set(items, match_plan()));
  EXPECT_EQ(stats_.batch_lookups, 0u);
}

// The trailing items passed to each call are batchable themselves, so the refusal comes from the
// pattern or the ON CREATE items of the case.
TEST_F(CorrelatedBatchTest, MergeDeclinesWhatItCannotRunAndWritesNothing) {
  rows({element("a", 1)});
  const LP input = LP{LP::Unwind{plan::box(LP::Empty{}), parse_expression("$rows"), "row"}};
  const std::vector<SetItem> none;
  const std::vector<SetItem> items = {assign("n", "v", "row.v")};
  struct Case {
    const char* name;
    std::vector<plan::CreatePatternPart> parts;
    std::vector<SetItem> on_create;
  };
  auto two_properties = merge_pattern({"Person"});
  // Adds a second property beside the unique email; a batchable pattern has exactly one.
  std::get<plan::CreatePatternPart::Node>(two_properties[0].part)
      .properties.entries.push_back({"name", parse_expression("'x'")});
  const Case cases[] = {
      {"a key not declared unique", merge_pattern({"Person"}, "name"), none},
      {"a label without the declaration", merge_pattern({"Other"}), none},
      {"no label", merge_pattern({}), none},
      {"_id", merge_pattern({"Person"}, "_id"), none},
      {"two properties", two_properties, none},
      {"a key not read off the element", merge_pattern({"Person"}, "email", "'a'"), none},
      {"ON CREATE SET of the key", merge_pattern({"Person"}), {assign("n", "email", "'b'")}},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(merge(c.parts, none, c.on_create, items, input)) << c.name;
    EXPECT_FALSE(session_->has_staged_nodes()) << c.name;
  }
  // The first key is usable and the second is missing. Where the chunked SET skips such an
  // element, MERGE declines the whole list.
  rows({element("a", 1), element(nullptr, 2)});
  EXPECT_FALSE(merge(merge_pattern({"Person"}), none, none, items, input)) << "a null key";
  EXPECT_FALSE(session_->has_staged_nodes());
}

// Chunks of two split the rows into b1 b2, then a3 c4, then b5.
TEST_F(CorrelatedBatchTest, MergeCreatesEachKeyOnceAndMatchesItAfterwards) {
  store(1, "a", 0);
  setenv("ZELKRA_CORRELATED_WRITE_CHUNK_ROWS", "2", 1);
  // b is created in chunk 1 and matched in chunks 1 and 3 through the overlay; a is stored.
  rows({element("b", 1), element("b", 2), element("a", 3), element("c", 4), element("b", 5)});
  const LP input = LP{LP::Unwind{plan::box(LP::Empty{}), parse_expression("$rows"), "row"}};
  // Each list writes its own property, so the result shows which branch ran: c for a create, m for
  // a match, v for both. For b, the first row sets c=1, the later two set m to 2 and then 5, and v
  // ends at 5.
  const std::vector<SetItem> on_match = {assign("n", "m", "row.v")};
  const std::vector<SetItem> on_create = {assign("n", "c", "row.v")};
  const std::vector<SetItem> trailing = {assign("n", "v", "row.v")};
  ASSERT_TRUE(merge(merge_pattern({"Person"}), on_match, on_create, trailing, input));
  EXPECT_EQ(people(), (std::map<std::string, std::string>{{"a", "m=I64(3) v=I64(3) "},
                                                          {"b", "c=I64(1) m=I64(5) v=I64(5) "},
                                                          {"c", "c=I64(4) v=I64(4) "}}));
  // Only b and c are new; a was stored before.
  EXPECT_EQ(stats_.nodes_created, 2u);
  EXPECT_EQ(stats_.batch_lookups, 2u);  // chunk 3 holds only b, which the overlay answers
  // The hits are b's second and third rows. The second was looked up with its chunk, but the
  // overlay already held b when its turn came.
  EXPECT_EQ(stats_.overlay_hits, 2u);
  // A stored node lacking another pattern label does not match: CREATE refuses the key.
  session_->discard_staged();
  rows({element("a", 1)});
  try {
    // Empty item lists count as batchable, so the call gets past the shape checks. The lookup
    // through Person finds a, the missing Extra label rules it out as a match, and CREATE runs
    // into the unique key.
    merge(merge_pattern({"Person", "Extra"}), {}, {}, {}, input);
    FAIL() << "merged";
  } catch (const plan::ExecError& e) {
    EXPECT_EQ(std::string(e.what()),
              "constraint violation: Person.email = Str(\"a\") already exists (unique "
              "constraint)");
  }
}

}  // namespace
}  // namespace zelkra::query::exec::write
