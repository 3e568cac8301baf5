// The variable analysis of lowered queries: which names are read, counted only, named only by
// DELETE, and what that lets an Expand skip.
#include "zelkra/query/exec/plan_variables.h"

#include <gtest/gtest.h>

#include <optional>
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

// What an Expand's target must carry (none: the whole node), and whether a node passed on whole
// is bound light and read whole only for the rows returned.
TEST(PlanVariables, TargetProjectionsAndDeferredWholeNodes) {
  using Names = std::vector<std::string>;
  struct Case {
    const char* query;
    std::optional<Names> projection;  // of target b
    bool deferred;                    // b in deferred_whole
  };
  const Case cases[] = {
      {"MATCH (a)-->(b:P) WHERE b.r > 2 RETURN b.t, count(*)", Names{"r", "t"}, false},
      {"MATCH (a)-->(b) RETURN id(b), labels(b), elementId(b)", Names{}, false},
      {"MATCH (a)-->(b) RETURN b", std::nullopt, false},
      {"MATCH (a)-->(b) RETURN b ORDER BY b.k LIMIT 3", std::nullopt, true},
      {"MATCH (a)-->(b) WITH b, count(*) AS c ORDER BY c DESC LIMIT 3 RETURN b, c", std::nullopt,
       true},
      {"MATCH (a)-->(b) WITH b, count(*) AS c RETURN b, c", std::nullopt, false},
      {"MATCH (a)-->(b) RETURN b AS x LIMIT 3", std::nullopt, false},
      {"MATCH (a)-->(b) RETURN keys(b)", std::nullopt, false},
      {"MATCH (a)-->(b) RETURN properties(b).k", std::nullopt, false},
      {"MATCH (a)-->(b) RETURN [b][0].k", std::nullopt, false},
      {"MATCH (a)-->(b) WHERE a = b RETURN a.k", std::nullopt, false},
      {"MATCH (a)-->(b) RETURN collect(b) LIMIT 2", std::nullopt, false},
      // Patterns run as their own operators, from b's identity.
      {"MATCH (a)-->(b) WHERE (b)-->() RETURN b.k", Names{"k"}, false},
      {"MATCH (a)-->(b) RETURN b.k, [(b)-->(c) | c.k]", Names{"k"}, false},
      {"MATCH (a)-->(b) RETURN b.k, [(b)-->(c) | c]", Names{"k"}, false},
      {"MATCH (a)-->(b)-[*0..2]->(c) RETURN c.k", std::nullopt, false},
      {"MATCH (a)-->(b) RETURN b.k, count(b), count(DISTINCT b)", Names{"k"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const auto v = analyzed(c.query);
    EXPECT_EQ(v.target_projection("b", std::nullopt, false), c.projection);
    EXPECT_EQ(has(v.deferred_whole, "b"), c.deferred);
  }
  // A path or a bound target always needs the whole node.
  const auto v = analyzed("MATCH (a)-->(b) RETURN b.k");
  EXPECT_EQ(v.target_projection("b", std::string("p"), false), std::nullopt);
  EXPECT_EQ(v.target_projection("b", std::nullopt, true), std::nullopt);
}

TEST(PlanVariables, CarriedNodesReadByIdentityAlone) {
  struct Case {
    const char* query;
    bool identity;  // b in identity_only, bound as a stub by the hop that reaches it
  };
  const Case cases[] = {
      {"MATCH (a)-->(b) WITH DISTINCT b, a MATCH (a)-->(c) RETURN count(*)", true},
      {"MATCH (a)-->(b) WITH b, count(*) AS n MATCH (b)-->(c) RETURN c.k, n", true},
      {"MATCH (a)-->(b) WITH DISTINCT b, a RETURN count(DISTINCT b), min(id(b))", true},
      {"MATCH (a)-->(b) WITH DISTINCT b, a MATCH (a)-->(c)-->(b) RETURN count(*)", true},
      // read by a property, by labels(), by a label test, whole or returned
      {"MATCH (a)-->(b) WITH DISTINCT b, a MATCH (a)-->(c) RETURN max(b.k)", false},
      {"MATCH (a)-->(b) WITH DISTINCT b, a RETURN collect(labels(b))", false},
      {"MATCH (a)-->(b) WITH DISTINCT b, a WHERE b:User RETURN count(*)", false},
      {"MATCH (a)-->(b) WITH DISTINCT b, a MATCH (a)-->(c)-->(b:User) RETURN count(*)", false},
      {"MATCH (a)-->(b) WITH DISTINCT b, a RETURN collect(b)", false},
      {"MATCH (a)-->(b) WITH DISTINCT b, a RETURN b, count(*)", false},
      {"MATCH (a)-->(b) WITH DISTINCT b, a RETURN b LIMIT 2", false},
      {"MATCH (a)-->(b) WITH DISTINCT b, a MATCH p = (b)-->(c) RETURN count(p)", false},
      {"MATCH (a)-->(b) WITH DISTINCT b, a MATCH (b)-[*0..2]->(c) RETURN count(*)", false},
      {"MATCH (a)-->(b) WITH DISTINCT b, a CREATE (b)-[:T]->(:N)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const auto v = analyzed(c.query);
    EXPECT_EQ(has(v.identity_only, "b"), c.identity);
    EXPECT_EQ(v.target_can_be_stub("b", std::nullopt, std::nullopt, false), c.identity);
  }
}

}  // namespace
}  // namespace zelkra::query::optimize
