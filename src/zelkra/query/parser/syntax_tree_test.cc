/*
 * Checks that syntax trees copy, compare, print and free correctly, for small trees and for
 * nesting 100000 levels deep. sample_tree builds one expression with fixed spans, and the first
 * test alters a single field of a copy at a time to prove that equality sees it. The deep tests
 * build their trees in loops inside run_on_small_stack, so that recursion per level would crash
 * them. Each sets a flag at the end of its body, which the test reads after the thread has been
 * joined.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <functional>
#include <string>

#include "zelkra/query/parser/clause.h"
#include "zelkra/query/parser/expr.h"
#include "zelkra/query/testing/test_expr_builders.h"

namespace zelkra::query::parser {
namespace {

using namespace testing;  // NOLINT

Span sp(uint64_t start, uint64_t end) { return Span{start, end}; }

// A tree that reaches every kind of record that holds a span: property access, map entries,
// case branches, function names, comprehensions and patterns with property maps.
ExprBox sample_tree() {
  Expr::Case c{var("k", sp(60, 61)), {}, str_lit("z", sp(90, 93))};
  c.branches.push_back(CaseBranch{int_lit(1, sp(67, 68)), str_lit("a", sp(74, 77)), sp(67, 77)});
  NodePattern a =
      node("a", {"P"}, false,
           props_map({entry(id("x", sp(102, 103)), int_lit(5, sp(105, 106)))}, sp(101, 107)),
           sp(97, 108));
  a.variable->span = sp(98, 99);
  PatternElement pattern = element(std::move(a), {}, sp(97, 108));
  // Tests reach these items by index: 0 property, 1 call, 2 comprehension, 3 case, 4 pattern, 5
  // float. Add new ones at the end and adjust the size check of 6 in the copy test.
  std::vector<ExprBox> items;
  items.push_back(prop(var("n", sp(0, 1)), id("name", sp(2, 6)), sp(0, 6)));
  items.push_back(
      call({"count"}, {box(Expr::CountStar{}, sp(14, 15))}, true, sp(8, 16), sp(8, 13)));
  items.push_back(box(
      Expr::ListComprehension{
          id("x", sp(19, 20)), var("l", sp(24, 25)),
          binary(BinaryOp::Gt, var("x", sp(32, 33)), int_lit(1, sp(36, 37)), sp(32, 37)),
          binary(BinaryOp::Mul, var("x", sp(40, 41)), int_lit(2, sp(44, 45)), sp(40, 45))},
      sp(18, 46)));
  items.push_back(box(std::move(c), sp(55, 97)));
  items.push_back(box(Expr::PatternPredicate{std::move(pattern)}, sp(97, 108)));
  items.push_back(float_lit(1e20, sp(110, 114)));
  return list(std::move(items), sp(0, 120));
}

// Dereferences the result of as() unchecked, so the root must be a list, as sample_tree's is.
Expr::List& items_of(ExprBox& e) { return *e->as<Expr::List>(); }

TEST(SyntaxTree, CopyIsEqualAndAnyChangedSpanMakesItUnequal) {
  const ExprBox source = sample_tree();
  ExprBox copy = source;
  ASSERT_EQ(copy, source);
  ASSERT_NE(copy.get(), source.get());
  EXPECT_EQ(copy->to_text(), source->to_text());

  // Each change must write a value that differs from the one in sample_tree, or the check below
  // fails for the wrong reason: the root span ends at 120 there and at 121 here.
  const std::pair<const char*, std::function<void(ExprBox&)>> changes[] = {
      {"root span", [](ExprBox& e) { e->span.end = 121; }},
      {"property access record span",
       [](ExprBox& e) { items_of(e).items[0]->as<Expr::Property>()->span.start = 1; }},
      {"property key span",
       [](ExprBox& e) { items_of(e).items[0]->as<Expr::Property>()->key.span.end = 7; }},
      {"function name span",
       [](ExprBox& e) { items_of(e).items[1]->as<Expr::FunctionCall>()->name_span.end = 14; }},
      {"count star span",
       [](ExprBox& e) { items_of(e).items[1]->as<Expr::FunctionCall>()->args[0]->span.end = 16; }},
      {"comprehension variable span",
       [](ExprBox& e) {
         items_of(e).items[2]->as<Expr::ListComprehension>()->variable.span.start = 18;
       }},
      {"deep literal span",
       [](ExprBox& e) {
         auto* lc = items_of(e).items[2]->as<Expr::ListComprehension>();
         lc->projection->as<Expr::Binary>()->rhs->span.start = 43;
       }},
      {"case branch span",
       [](ExprBox& e) { items_of(e).items[3]->as<Expr::Case>()->branches[0].span.end = 78; }},
      {"pattern map entry value span",
       [](ExprBox& e) {
         auto* pp = items_of(e).items[4]->as<Expr::PatternPredicate>();
         std::get<PatternProperties::Map>(pp->pattern.start.properties->value)
             .entries[0]
             .value->span.end = 107;
       }},
      {"pattern variable span",
       [](ExprBox& e) {
         items_of(e).items[4]->as<Expr::PatternPredicate>()->pattern.start.variable->span.end = 100;
       }},
      {"quoted flag",
       [](ExprBox& e) { items_of(e).items[0]->as<Expr::Property>()->key.quoted = true; }},
      {"float value",
       [](ExprBox& e) { std::get<double>(items_of(e).items[5]->as<Literal>()->value) = 1e21; }},
  };
  for (const auto& [name, change] : changes) {
    // A fresh copy for every change, so that one difference cannot hide that another went
    // unnoticed.
    ExprBox changed = source;
    change(changed);
    EXPECT_NE(changed, source) << name;
  }
  // The copy is independent of its source.
  items_of(copy).items.clear();
  // The const_cast is only there to call items_of; the source is read, not changed.
  EXPECT_EQ(items_of(const_cast<ExprBox&>(source)).items.size(), 6u);
}

TEST(SyntaxTree, FloatsCompareAsIeeeNumbers) {
  const ExprBox nan = float_lit(std::nan(""));
  // Both sides are the same box, so this also rules out a shortcut in == that treats equal
  // pointers as equal trees.
  EXPECT_NE(nan, nan);
  EXPECT_NE(*nan, *nan);
  const ExprBox one = float_lit(1.5);
  EXPECT_EQ(one, one);
  EXPECT_EQ(float_lit(0.0), float_lit(-0.0));
  EXPECT_NE(int_lit(1), float_lit(1.0));  // different literal kinds
  // The NaN sits one level down, so its inequality has to carry up to the whole list.
  const ExprBox nested = list({int_lit(1), float_lit(std::nan(""))});
  EXPECT_NE(nested, nested);
}

TEST(SyntaxTree, EmptyBoxesAreEqualOnlyToEmptyBoxes) {
  EXPECT_EQ(ExprBox(), ExprBox());
  EXPECT_NE(ExprBox(), var("x"));
  EXPECT_NE(var("x"), ExprBox());
  ExprBox copy = ExprBox();
  EXPECT_FALSE(copy);
}

TEST(SyntaxTree, MovingAChildIntoItsParentKeepsTheChild) {
  ExprBox e = unary(UnaryOp::Neg, binary(BinaryOp::Add, int_lit(1), int_lit(2)));
  // The box moved from lives inside the node that e is about to free. The assignment has to detach
  // the child first, or it would be destroyed with its parent.
  e = std::move(e->as<Expr::Unary>()->operand);
  EXPECT_EQ(e->to_text(), "(1 + 2)");
  ExprBox other = var("x");
  e = other;  // copy assignment
  EXPECT_EQ(e, other);
}

// Runs `body` on a thread with a small stack, where recursion as deep as the trees below would
// overflow it.
void run_on_small_stack(const std::function<void()>& body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer pthread_create needs. `body`
  // travels as its address, which stays valid because this function joins the thread before
  // returning.
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // A failed ASSERT leaves only this helper, not the calling test, and `body` then never runs. The
  // callers' `done` flag makes that visible.
  ASSERT_EQ(pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&body)),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// A 256 KiB stack leaves under 3 bytes for each of 100000 levels, so even one small frame per
// level cannot fit.
constexpr int kDepth = 100000;

TEST(SyntaxTree, DeepExpressionsCopyComparePrintAndFreeWithoutRecursion) {
  bool done = false;
  run_on_small_stack([&] {
    // -(-(...-(x)...)): a unary chain built by hand.
    ExprBox chain = var("x");
    // Moving the chain into its new parent keeps each step cheap; copying it would duplicate the
    // whole chain every round.
    for (int i = 0; i < kDepth; ++i) chain = unary(UnaryOp::Neg, std::move(chain), sp(0, 1));
    ExprBox copy = chain;
    EXPECT_EQ(copy, chain);
    Expr* innermost = copy.get();
    while (auto* u = innermost->as<Expr::Unary>()) innermost = u->operand.get();
    // The only difference is at the very bottom, so the comparison has to get through all levels
    // to find it.
    innermost->span = sp(5, 6);
    EXPECT_NE(copy, chain);
    const std::string text = chain->to_text();
    std::string expected;
    for (int i = 0; i < kDepth; ++i) expected += "-(";
    expected += "x";
    expected.append(kDepth, ')');
    EXPECT_EQ(text, expected);

    // [[[...[1]...]]]: nesting through lists of boxes; and f(f(...)) through call arguments.
    ExprBox lists = int_lit(1);
    ExprBox calls = int_lit(1);
    for (int i = 0; i < kDepth; ++i) {
      // Filled with push_back because the elements of an initializer list are const and could only
      // be copied.
      std::vector<ExprBox> items;
      items.push_back(std::move(lists));
      lists = list(std::move(items));
      std::vector<ExprBox> args;
      args.push_back(std::move(calls));
      calls = call({"f"}, std::move(args));
    }
    EXPECT_EQ(ExprBox(lists), lists);
    // Each level adds "[" and "]" around the single "1": 2 * 100000 + 1 = 200001 characters.
    EXPECT_EQ(lists->to_text().size(), 2u * kDepth + 1);
    EXPECT_EQ(ExprBox(calls), calls);
    // Each level adds "f(" and ")", three characters, giving 300001 with the "1".
    EXPECT_EQ(calls->to_text().size(), 3u * kDepth + 1);

    // exists((n {a: exists((n {a: ...}))})): nesting through pattern property maps.
    ExprBox patterns = int_lit(0);
    for (int i = 0; i < kDepth; ++i) {
      std::vector<MapEntry> entries;
      entries.push_back(entry(id("a"), std::move(patterns)));
      patterns = box(
          Expr::PatternPredicate{element(node("n", {}, false, props_map(std::move(entries))))}, {});
    }
    ExprBox patterns_copy = patterns;
    EXPECT_EQ(patterns_copy, patterns);
    // The first 14 characters are one level's opening and the next 7 start the level inside it.
    EXPECT_EQ(patterns->to_text().substr(0, 21), "exists((n {a: exists(");
    done = true;
  });  // everything is freed on the small stack too
  EXPECT_TRUE(done);
}

TEST(SyntaxTree, DeepClauseNestingCopiesComparesAndFreesWithoutRecursion) {
  bool done = false;
  run_on_small_stack([&] {
    // FOREACH (x IN l | FOREACH (x IN l | ...)) and CALL { CALL { ... } } by hand.
    Clause inner{Clause::Unwind{var("l"), id("x"), sp(0, 1)}};
    Clause foreach = inner;
    Clause subquery = inner;
    for (int i = 0; i < kDepth; ++i) {
      ClauseList body;
      body.push_back(std::move(foreach));
      foreach
        = Clause{Clause::Foreach{id("x"), var("l"), make_box(std::move(body)), sp(0, 1)}};
      Query q;
      q.clauses.push_back(std::move(subquery));
      subquery = Clause{Clause::CallSubquery{make_box(std::move(q)), sp(0, 1)}};
    }
    Clause foreach_copy = foreach;
    EXPECT_EQ(foreach_copy, foreach);
    Clause subquery_copy = subquery;
    EXPECT_EQ(subquery_copy, subquery);
    // Each query built above holds exactly one clause, so following clauses[0] leads down to the
    // Unwind at the bottom.
    Clause* deepest = &subquery_copy;
    while (auto* call = deepest->as<Clause::CallSubquery>()) deepest = &call->query->clauses[0];
    deepest->as<Clause::Unwind>()->alias.name = "y";
    EXPECT_NE(subquery_copy, subquery);

    // FOREACH (x IN l | CALL { FOREACH (x IN l | CALL { ... }) }): the two box types alternate.
    Clause mixed = inner;
    for (int i = 0; i < kDepth; ++i) {
      // Round 0 wraps the Unwind in a Foreach and round 99999 ends with a CallSubquery. A box's
      // next box of the same type is two levels down, met while the first one's walk is still
      // running, so it is queued instead of recursed into.
      if (i % 2 == 0) {
        ClauseList body;
        body.push_back(std::move(mixed));
        mixed = Clause{Clause::Foreach{id("x"), var("l"), make_box(std::move(body)), sp(0, 1)}};
      } else {
        Query q;
        q.clauses.push_back(std::move(mixed));
        mixed = Clause{Clause::CallSubquery{make_box(std::move(q)), sp(0, 1)}};
      }
    }
    Clause mixed_copy = mixed;
    EXPECT_EQ(mixed_copy, mixed);
    done = true;
  });
  // The trees are freed after `done` is set, as the body returns, so an overflow while freeing
  // shows up as a crash and not through this check.
  EXPECT_TRUE(done);
}

TEST(SyntaxTree, ClausesExposeKindAndSpan) {
  const Clause match{MatchClause{{PathPattern{element(node("n")), {}, {}, sp(6, 9)}},
                                 binary(BinaryOp::Gt, prop(var("n"), "x"), int_lit(1)),
                                 true,
                                 sp(0, 30)}};
  EXPECT_EQ(match.kind(), ClauseKind::Match);
  EXPECT_EQ(match.span(), sp(0, 30));
  EXPECT_TRUE(match.as<Clause::Match>()->optional);
  const Clause show{Clause::Show{ShowKind::Constraints, sp(0, 16)}};
  EXPECT_EQ(show.kind(), ClauseKind::Show);
  EXPECT_EQ(show.span(), sp(0, 16));
  // Pins the numbers themselves: an enumerator inserted or moved ahead of either kind shifts its
  // value and fails here.
  EXPECT_EQ(static_cast<int>(ClauseKind::CallProcedure), 18);
  EXPECT_EQ(static_cast<int>(ExprKind::CountStar), 21);
  EXPECT_EQ(box(Expr::CountStar{}, {})->kind(), ExprKind::CountStar);
}

}  // namespace
}  // namespace zelkra::query::parser
