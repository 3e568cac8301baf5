/*
 * Renders a plan to one text, cuts it into lines and, for the optimised plan, appends the route
 * and column scan lines. RAW takes a separate path that lowers the query again and ignores the
 * optimised plan and the tables. The snapshot overload only obtains the tables and then calls the
 * other one.
 */
#include "zelkra/query/explain/explain.h"

#include "zelkra/query/explain/route_tables.h"
#include "zelkra/query/lower/lower_query.h"
#include "zelkra/query/optimize/cost/explain_verbose.h"
#include "zelkra/query/plan/column_scan_shape.h"
#include "zelkra/query/plan/plan_tree_text.h"
#include "zelkra/query/plan/query_errors.h"

namespace zelkra::query::explain {
namespace {

std::string plan_text(const plan::LogicalPlan& plan, bool verbose,
                      const optimize::PlannerStats& stats) {
  if (verbose) return optimize::explain::render(plan, stats);
  std::string out;
  plan::explain::render_plain(plan, 0, out);
  return out;
}

}  // namespace

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    // With no newline left, `end` is npos and substr takes the whole rest.
    std::string_view line = text.substr(0, end);
    // Only a "\r" directly before a found newline is dropped: "a\r\nb\r" gives "a" and "b\r".
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::vector<std::string> explain(const parser::Query& query, const plan::LogicalPlan& optimized,
                                 const plan::explain::RouteTables& tables,
                                 const optimize::PlannerStats& stats) {
  if (query.explain_raw) {
    // The lowered plan is not kept by the driver, so RAW lowers the query again, as the driver
    // did (write-only queries wrapped), and discards the plan afterwards.
    try {
      const plan::LogicalPlan lowered = lower::lower_query(query, true);
      return split_lines(plan_text(lowered, query.explain_verbose, stats));
    } catch (const plan::LowerError& e) {
      return {std::string("explain error: ") + e.what()};
    }
  }
  std::vector<std::string> lines = split_lines(plan_text(optimized, query.explain_verbose, stats));
  // Appended after the cut, so the tree's lines come first and keep their positions.
  plan::explain::route_lines(optimized, tables, lines);
  plan::column_scan_lines(optimized, lines);
  return lines;
}

std::vector<std::string> explain(const parser::Query& query, const plan::LogicalPlan& optimized,
                                 const storage::Snapshot& snapshot,
                                 const optimize::PlannerStats& stats) {
  // RAW output has no route lines, so the snapshot is not read for tables that would go unused.
  if (query.explain_raw) return explain(query, optimized, plan::explain::RouteTables{}, stats);
  return explain(query, optimized, route_tables(snapshot), stats);
}

}  // namespace zelkra::query::explain
