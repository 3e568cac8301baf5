/*
 * Takes the text of one Cypher statement to its rows or its failure. A plan cache, when the caller
 * supplies one, is asked first; otherwise the text is parsed, and a lone schema clause runs as a
 * command while any other query is lowered, optimised and executed. Reads, SHOW and EXPLAIN work
 * on a committed view, whereas writes and catalog changes go through the session access, which
 * runs them under the writer mutex. A plan belongs to one manifest version, so it is always looked
 * up or made against the manifest it will run on.
 */
#include "zelkra/query/driver/statement_driver.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/core/runtime/statement_env.h"
#include "zelkra/query/driver/plan_execution.h"
#include "zelkra/query/driver/schema_commands.h"
#include "zelkra/query/driver/search_index_commands.h"
#include "zelkra/query/driver/statement_plan_cache.h"
#include "zelkra/query/exec/show_schema.h"
#include "zelkra/query/explain/explain.h"
#include "zelkra/query/lower/lower_query.h"
#include "zelkra/query/optimize/optimize_plan.h"
#include "zelkra/query/optimize/stats/planner_stats.h"
#include "zelkra/query/optimize/stats/planner_stats_cache.h"
#include "zelkra/query/parser/lexer.h"
#include "zelkra/query/parser/parse_diagnostic.h"
#include "zelkra/query/parser/parser.h"
#include "zelkra/query/plan/query_errors.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/read/state/committed_view.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::query::driver {
namespace {

using parser::Clause;

// Used for statements refused for what they say: parse errors and lowering errors, including those
// the optimiser raises.
StatementFailure value_error(std::string message) {
  return {StatementFailure::Class::ValueError, std::move(message)};
}

// Used for a storage error raised by a schema command, whose text was valid but could not be
// carried out.
StatementFailure runtime_error(std::string message) {
  return {StatementFailure::Class::RuntimeError, std::move(message)};
}

// The first `;` outside braces: the end of the one statement a call accepts.
std::optional<parser::Span> first_statement_end(const std::vector<parser::Token>& tokens) {
  // A semicolon between braces lies at depth 1 or more and is passed over; only one at depth 0
  // ends the statement.
  int64_t depth = 0;
  for (const parser::Token& token : tokens) {
    if (token.kind == parser::TokenKind::LBrace) ++depth;
    if (token.kind == parser::TokenKind::RBrace) --depth;
    if (token.kind == parser::TokenKind::Semicolon && depth == 0) return token.span;
  }
  return std::nullopt;
}

// Parses the one statement of `text`. The parser reads past a `;` (it skips separators), but a
// call takes exactly one statement: a `;` is a leftover token, unless the parse already failed
// before reaching it.
parser::Query parse_one_statement(std::string_view text) {
  const std::optional<parser::Span> end = first_statement_end(parser::tokenize(text));
  // Dereferences end, so it may be called only after end was found to be set.
  const auto leftover = [&] {
    return parser::ParseError({"expected end of input, found `;`", std::nullopt, *end,
                               parser::ParseErrorKind::UnexpectedToken});
  };
  parser::Query query;
  try {
    query = parser::parse_statement(text);
  } catch (const parser::ParseError& e) {
    // An error that starts at or after the end of the semicolon belongs to the text behind it, so
    // the semicolon is reported instead. In "RETURN 1; FOO" it spans [8..9) and FOO starts at 10,
    // so the leftover error wins; an error at 3 would be passed on unchanged.
    if (end && e.diagnostic().span.start >= end->end) throw leftover();
    throw;
  }
  // Applies even when nothing follows, so "RETURN 1;" is refused too.
  if (end) throw leftover();
  return query;
}

// Whether `query` is one schema clause alone, which runs as a command instead of being planned.
// Under EXPLAIN, in a UNION or next to other clauses a schema clause is lowered like any other.
const Clause* schema_command(const parser::Query& query) {
  if (query.explain || !query.unions.empty() || query.clauses.size() != 1) return nullptr;
  // The result points into the query, which must outlive its use.
  const Clause& clause = query.clauses.front();
  switch (clause.kind()) {
    case parser::ClauseKind::CreateVectorIndex:
    case parser::ClauseKind::CreateFulltextIndex:
    case parser::ClauseKind::DropVectorIndex:
    case parser::ClauseKind::DropIndex:
    case parser::ClauseKind::CreateConstraint:
    case parser::ClauseKind::CreateIndex:
    case parser::ClauseKind::Show:
      return &clause;
    default:
      return nullptr;
  }
}

// Needs only a manifest, so SHOW can be answered without the writer mutex.
StatementRows show_schema(const Clause::Show& show, const catalog::Manifest& manifest) {
  return {exec::schema::show_columns(), show.kind == parser::ShowKind::Indexes
                                            ? exec::schema::show_indexes(manifest)
                                            : exec::schema::show_constraints(manifest)};
}

// A schema command that changes the catalog; runs with the writer mutex held.
StatementOutcome run_catalog_command(const Clause& clause, storage::WriterSession& session) {
  try {
    // The branches must keep up with the kinds schema_command lets through, apart from SHOW: a
    // kind without a branch would fall to the end and report success with nothing done.
    if (const auto* vector = clause.as<Clause::CreateVectorIndex>()) {
      create_vector_index(session, *vector);
    } else if (const auto* text = clause.as<Clause::CreateFulltextIndex>()) {
      create_text_index(session, *text);
    } else if (const auto* drop_vector = clause.as<Clause::DropVectorIndex>()) {
      drop_vector_index(session, *drop_vector);
    } else if (const auto* drop_text = clause.as<Clause::DropIndex>()) {
      drop_text_index(session, *drop_text);
    } else if (const auto* constraint = clause.as<Clause::CreateConstraint>()) {
      create_unique_constraint(session, *constraint);
    } else if (const auto* index = clause.as<Clause::CreateIndex>()) {
      create_index(session, *index);
    }
  } catch (const core::StorageError& e) {
    // Only storage errors become a failure outcome here; other exceptions pass on to the caller.
    return runtime_error(std::string("zelkra storage error: ") + e.what());
  }
  // Success is an empty result, with neither columns nor rows.
  return StatementRows{};
}

std::variant<plan::LogicalPlan, StatementFailure> optimize_statement(
    plan::LogicalPlan lowered, const optimize::PlannerStats& stats) {
  try {
    // The optimiser can still reject a plan that lowering accepted, so its LowerError gets the
    // same prefix and class as one from lowering.
    return optimize::optimize_plan(std::move(lowered), stats);
  } catch (const plan::LowerError& e) {
    return value_error(std::string("Cypher lower error: ") + e.what());
  }
}

// The planner statistics of `manifest`: the namespace's cached build of its version when the
// caller hands a cache over, else a build for this statement alone.
std::shared_ptr<const optimize::PlannerStats> planner_stats_of(const catalog::Manifest& manifest,
                                                               const StatementContext& context) {
  if (context.planner_stats) return context.planner_stats->get(manifest);
  return std::make_shared<const optimize::PlannerStats>(optimize::build_planner_stats(manifest));
}

// EXPLAIN of any query, on the committed view `view`.
StatementOutcome explain_query(const parser::Query& query, plan::LogicalPlan lowered,
                               const storage::CommittedView& view,
                               const StatementContext& context) {
  // Keeps the statistics alive for the reference taken below, which is used until the last line
  // has been made.
  const std::shared_ptr<const optimize::PlannerStats> held =
      planner_stats_of(view.manifest->manifest, context);
  const optimize::PlannerStats& stats = *held;
  auto optimized = optimize_statement(std::move(lowered), stats);
  if (auto* failure = std::get_if<StatementFailure>(&optimized)) return std::move(*failure);
  const plan::LogicalPlan& plan = std::get<plan::LogicalPlan>(optimized);
  // Taken from the same view whose manifest gave the statistics, so the explanation describes one
  // version throughout.
  const std::unique_ptr<storage::Snapshot> snapshot = storage::Snapshot::of(view);
  StatementRows result{{"plan"}, {}};
  for (std::string& line : explain::explain(query, plan, *snapshot, stats)) {
    // Each line of the explanation becomes a row of its own in the single column "plan".
    result.rows.push_back({{"plan", exec::RuntimeValue::string(std::move(line))}});
  }
  return result;
}

using PlannedStatement = std::variant<std::shared_ptr<const CachedStatementPlan>, StatementFailure>;

// The optimised plan of `text` (lowered to `lowered`) against `manifest`, kept in the context's
// plan cache when it has one.
PlannedStatement plan_statement(std::string_view text, plan::LogicalPlan lowered,
                                const catalog::Manifest& manifest,
                                const StatementContext& context) {
  // Recorded only when a plan is made, so the profile shows no such entry for a statement answered
  // from the cache.
  core::profile::record("StatementDriver::plan", 0);
  // Read before optimising and stored in the entry next to the manifest version, as a record of
  // the conditions the plan was made under.
  const bool multiway = StatementPlanCache::multiway_switches_on();
  const std::shared_ptr<const optimize::PlannerStats> stats = planner_stats_of(manifest, context);
  auto optimized = optimize_statement(std::move(lowered), *stats);
  if (auto* failure = std::get_if<StatementFailure>(&optimized)) return std::move(*failure);
  CachedStatementPlan made{std::move(std::get<plan::LogicalPlan>(optimized)), manifest.version,
                           multiway};
  // Has to read made.plan, since the optimiser's result was moved from just above. The analysis is
  // kept with the plan, so a cached statement does not repeat it.
  made.variables = exec::analyze_plan_variables(made.plan);
  auto planned = std::make_shared<const CachedStatementPlan>(std::move(made));
  // Only plans that passed the optimiser are stored. This happens before execution, so a statement
  // that fails while running still leaves its plan behind.
  if (context.plans) context.plans->insert(text, planned);
  return planned;
}

// A query with writes; runs with the writer mutex held.
StatementOutcome run_write_query(std::string_view text, plan::LogicalPlan lowered,
                                 storage::WriterSession& session, const StatementContext& context) {
  // Plans against the session's own manifest and not a published view, because the write will run
  // on that state and the mutex keeps other writers out meanwhile.
  PlannedStatement planned =
      plan_statement(text, std::move(lowered), session.manifest().manifest, context);
  if (auto* failure = std::get_if<StatementFailure>(&planned)) return std::move(*failure);
  // planned owns a share of the plan, so plan and variables stay valid during execution even if
  // the cache lets the entry go.
  return execute_statement_plan(std::get<0>(planned)->plan, session, context,
                                &std::get<0>(planned)->variables);
}

// The session a caller holds alone: its writer mutex is already the caller's.
class HeldSession final : public SessionAccess {
 public:
  explicit HeldSession(storage::WriterSession& session) : session_(session) {}
  std::shared_ptr<const storage::CommittedView> committed_view() const override {
    return session_.committed_views()->load();
  }
  bool with_session(const std::function<void(storage::WriterSession&)>& work) const override {
    // There is no lock to wait for, so the work runs at once and the answer is always true.
    work(session_);
    return true;
  }

 private:
  // Not owned: the session must outlive this object. Being a reference, it can be handed out as
  // mutable from the const with_session.
  storage::WriterSession& session_;
};

// `run(session)` under the writer mutex; none when the statement was cancelled while waiting.
template <class Run>
std::optional<StatementOutcome> with_writer(const SessionAccess& access, Run&& run) {
  std::optional<StatementOutcome> outcome;
  // The callback fills outcome before with_session returns; a false result means the wait was
  // given up, and outcome must not be used.
  if (!access.with_session([&](storage::WriterSession& session) { outcome = run(session); })) {
    return std::nullopt;
  }
  return outcome;
}

}  // namespace

std::optional<StatementOutcome> run_statement(std::string_view text, const SessionAccess& access,
                                              const StatementContext& context) {
  // The statement's switches are read from one copy of the environment taken now.
  const core::StatementEnvScope switches;
  // Comes before parsing because a hit spares the statement parsing, lowering and optimising.
  if (context.plans) {
    const std::shared_ptr<const storage::CommittedView> view = access.committed_view();
    const std::shared_ptr<const CachedStatementPlan> hit =
        context.plans->find(text, view->manifest->manifest.version);
    // The plan was found for this view's version and runs on this same view; loading another one
    // here could pair it with a newer manifest.
    if (hit && !hit->plan.contains_write()) {
      return execute_read_statement_plan(hit->plan, *view, context, &hit->variables);
    }
    if (hit) {
      // The writer's manifest may be newer than the published view: it decides under the mutex.
      std::optional<StatementOutcome> outcome;
      if (!access.with_session([&](storage::WriterSession& session) {
            // Looks again with the version the writer really has. If the view was at 7 and the
            // writer is at 8, the plan for 7 is not used, outcome stays empty and the statement
            // goes through the full path below.
            const auto held = context.plans->find(text, session.manifest().manifest.version);
            if (held) {
              outcome = execute_statement_plan(held->plan, session, context, &held->variables);
            }
          })) {
        // The work did not run, so this ends the statement rather than starting a second wait.
        return std::nullopt;
      }
      if (outcome) return outcome;
    }
  }
  parser::Query query;
  try {
    query = parse_one_statement(text);
  } catch (const parser::ParseError& e) {
    // The parse error's own text already begins with "Cypher parse error", so no prefix is added.
    return value_error(e.what());
  }
  if (const Clause* command = schema_command(query)) {
    if (const auto* show = command->as<Clause::Show>()) {
      return show_schema(*show, access.committed_view()->manifest->manifest);
    }
    // The command points into query, which is still alive because with_writer returns only after
    // the work is done or given up.
    return with_writer(access, [&](storage::WriterSession& session) {
      return run_catalog_command(*command, session);
    });
  }
  std::optional<plan::LogicalPlan> lowered;
  try {
    // Lowering needs no manifest, so it is done once for all three routes below and before the
    // writer mutex is taken.
    lowered = lower::lower_query(query, true);
  } catch (const plan::LowerError& e) {
    return value_error(std::string("Cypher lower error: ") + e.what());
  }
  // Must come before the test for writes: EXPLAIN of a writing query then changes nothing and does
  // not wait for the writer.
  if (query.explain) {
    const std::shared_ptr<const storage::CommittedView> view = access.committed_view();
    return explain_query(query, std::move(*lowered), *view, context);
  }
  if (!lowered->contains_write()) {
    // One view serves both planning and execution, so a commit made in between cannot separate the
    // plan from the data it reads.
    const std::shared_ptr<const storage::CommittedView> view = access.committed_view();
    PlannedStatement planned =
        plan_statement(text, std::move(*lowered), view->manifest->manifest, context);
    if (auto* failure = std::get_if<StatementFailure>(&planned)) return std::move(*failure);
    return execute_read_statement_plan(std::get<0>(planned)->plan, *view, context,
                                       &std::get<0>(planned)->variables);
  }
  return with_writer(access, [&](storage::WriterSession& session) {
    // The lowered plan is moved out, so this work can run only once. Optimising waits until the
    // mutex is held because it depends on the writer's manifest.
    return run_write_query(text, std::move(*lowered), session, context);
  });
}

StatementOutcome run_statement(std::string_view text, storage::WriterSession& session,
                               const StatementContext& context) {
  // The dereference relies on HeldSession, whose with_session never reports a cancelled wait. The
  // temporary lives until the full expression ends, which covers the whole run.
  return *run_statement(text, HeldSession(session), context);
}

}  // namespace zelkra::query::driver
