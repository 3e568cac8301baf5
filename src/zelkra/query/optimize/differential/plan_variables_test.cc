// The variable analysis of lowered queries: which names are read, counted only, named only by
// DELETE, and what that lets an Expand skip.
#include "zelkra/query/exec/plan_variables.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelkra/query/lower/lower_query.h"
#include "zelkra/query/parser/parser.h"

namespace zelkra::query::optimize {
namespace {

exec::PlanVariables analyzed(const char* query) {
  return exec::analyze_plan_variables(lower::lower_query(parser::parse_statement(query), true));
}

bool has(const std::set<std::string>& set, const char* name) { return set.count(name) != 0; }

TEST(PlanVariables, ReferencesCountsAndExpandNeeds) {
  {
    const auto v = analyzed("MATCH (a:L)-[r]->(b) RETURN count(b)");
    EXPECT_TRUE(has(v.referenced, "b"));
    EXPECT_TRUE(has(v.count_only, "b"));
    EXPECT_TRUE(v.target_can_be_stub("b", std::nullopt, std::nullopt, false));
    EXPECT_EQ(v.relationship_mode("r", std::nullopt), 0);
    EXPECT_FALSE(v.writes_node_state);
  }
  {
    const auto v = analyzed("MATCH (a)-[r]->(b) RETURN count(id(b)), b.name");
    EXPECT_FALSE(has(v.count_only, "b"));
    EXPECT_FALSE(v.target_can_be_stub("b", std::nullopt, std::nullopt, false));
  }
  {
    const auto v = analyzed("MATCH (a)-[r]->(b) DELETE r");
    EXPECT_EQ(v.relationship_mode("r", std::nullopt), 2);
    EXPECT_FALSE(v.writes_node_state);
  }
  {
    const auto v = analyzed("MATCH (a)-[r]->(b) DETACH DELETE b");
    EXPECT_TRUE(v.writes_node_state);
    EXPECT_FALSE(v.target_can_be_stub("b", std::nullopt, std::nullopt, false));
  }
  {
    const auto v = analyzed("MATCH (a)-[r*0..3]->(b) RETURN b");
    EXPECT_TRUE(has(v.zero_hop_sources, "a"));
  }
  EXPECT_EQ(analyzed("MATCH p = (a)-[r]->(b) RETURN a").relationship_mode("r", "p"), 1);
  EXPECT_FALSE(analyzed("MATCH (a)-[r*1..2]->(b) RETURN a")
                   .target_can_be_stub("b", std::nullopt, 2u, false));
  EXPECT_FALSE(analyzed("MATCH (a), (b) CREATE (a)-[:T]->(b)").writes_node_state);
  EXPECT_TRUE(analyzed("CREATE (n:A)").writes_node_state);
  EXPECT_FALSE(analyzed("MATCH ()-[r]->() SET r.x = 1").writes_node_state);
  EXPECT_TRUE(analyzed("MATCH (n) SET n:A").writes_node_state);
  {
    const auto v = analyzed("WITH [1, 2] AS list RETURN [x IN list WHERE x > 1]");
    EXPECT_TRUE(has(v.referenced, "list"));
    EXPECT_TRUE(has(v.referenced, "x"));
  }
}

}  // namespace
}  // namespace zelkra::query::optimize
