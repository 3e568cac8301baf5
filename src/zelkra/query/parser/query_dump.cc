/*
 * Turns a Query into text by walking its clauses in order and appending to one string. dump_query
 * writes the Explain line when asked, then gives the string to Dumper, whose query() passes each
 * clause through clause() to the dump() overload for its type. The overloads build their text with
 * the static helpers and hand it to line(), the one place in Dumper that appends to the output.
 * Foreach and CallSubquery re-enter clauses() and query() one level deeper, so nested clauses
 * follow their header line.
 */
#include "zelkra/query/parser/query_dump.h"

#include <fmt/format.h>

#include <string_view>

namespace zelkra::query::parser {
namespace {

class Dumper {
 public:
  // Keeps a reference, not a copy: the string must outlive the Dumper, and text already in it
  // stays in front of the dump.
  explicit Dumper(std::string& out) : out_(out) {}

  // The first branch lives in q.clauses and later ones in q.unions, so each separator line goes
  // before its own branch, at the same indent as the clauses.
  void query(const Query& q, int indent) {
    clauses(q.clauses, indent);
    for (const UnionPart& part : q.unions) {
      line(indent, part.all ? "UnionAll" : "Union");
      clauses(part.clauses, indent);
    }
  }

 private:
  // Two spaces per level: indent 1 gives 2, indent 2 gives 4. The indent must not be negative,
  // since the cast to size_t would turn it into a huge count.
  void line(int indent, std::string_view text) {
    out_.append(static_cast<size_t>(indent) * 2, ' ');
    out_ += text;
    out_ += '\n';
  }

  void clauses(const ClauseList& list, int indent) {
    for (const Clause& c : list) clause(c, indent);
  }

  // An empty box prints as "-", so callers may pass an expression that can be absent without
  // testing it first.
  static std::string text(const ExprBox& e) { return e ? e->to_text() : "-"; }

  // The separator depends on whether any text has been written so far, not on the item's position,
  // so `write` should return non-empty text: results "", "b" would join to "b" with no comma. An
  // empty list gives an empty string.
  template <typename List, typename Write>
  static std::string joined(const List& items, Write write) {
    std::string out;
    for (const auto& item : items) {
      if (!out.empty()) out += ", ";
      out += write(item);
    }
    return out;
  }

  // The plain form leaves everything to PathPattern::to_text. The shortest-path forms are
  // assembled here because the variable has to stand outside the call, as in p =
  // shortestPath(...).
  static std::string path(const PathPattern& p) {
    if (p.shortest == ShortestPathKind::None) return p.to_text();
    std::string out;
    if (p.variable) out += p.variable->to_text() + " = ";
    out += p.shortest == ShortestPathKind::Shortest ? "shortestPath(" : "allShortestPaths(";
    out += p.element.to_text() + ")";
    return out;
  }

  static std::string patterns(const std::vector<PathPattern>& list) {
    return joined(list, [](const PathPattern& p) { return path(p); });
  }

  static std::string names(const std::vector<Identifier>& list) {
    return "[" + joined(list, [](const Identifier& i) { return i.to_text(); }) + "]";
  }

  static std::string set_item(const SetClauseItem& item) {
    return std::visit(
        [](const auto& v) -> std::string {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, SetClauseItem::Property>) {
            return text(v.target.base) + "." + v.target.key.to_text() + " = " + text(v.value);
          } else if constexpr (std::is_same_v<V, SetClauseItem::Replace>) {
            return v.variable.to_text() + " = " + text(v.value);
          } else if constexpr (std::is_same_v<V, SetClauseItem::Merge>) {
            return v.variable.to_text() + " += " + text(v.value);
          } else {
            // The last branch takes whichever alternative is left and reads its variable and
            // labels; labels A and B on n give n:A:B. A new alternative without these two fields
            // would fail to compile here.
            std::string out = v.variable.to_text();
            for (const Identifier& l : v.labels) out += ":" + l.to_text();
            return out;
          }
        },
        item.item);
  }

  static std::string set_items(const std::vector<SetClauseItem>& items) {
    return joined(items, [](const SetClauseItem& i) { return set_item(i); });
  }

  // A template because Return and With are separate types that share the fields read here. With's
  // own WHERE is added by its dump() overload, after LIMIT.
  template <typename Projection>
  static std::string projection(std::string_view kind, const Projection& p) {
    std::string out(kind);
    if (p.distinct) out += " DISTINCT";
    out += " " + joined(p.items, [](const ProjectionItem& i) {
             return text(i.expr) + (i.alias ? " AS " + i.alias->to_text() : "");
           });
    if (!p.order_by.empty()) {
      out += " ORDER BY " + joined(p.order_by, [](const SortItem& s) {
               return text(s.expr) + (s.descending ? " DESC" : "");
             });
    }
    // Tests whether the box is filled, not the value of its expression, so SKIP 0 is still
    // written.
    if (p.skip) out += " SKIP " + text(p.skip);
    if (p.limit) out += " LIMIT " + text(p.limit);
    return out;
  }

  static std::string optional_name(const std::optional<Identifier>& name) {
    return name ? name->to_text() : "-";
  }

  // Overload resolution picks the dump() for the alternative held, so a new clause type needs its
  // own overload before this compiles.
  void clause(const Clause& c, int indent) {
    std::visit([&](const auto& v) { dump(v, indent); }, c.node);
  }

  void dump(const Clause::Match& v, int indent) {
    std::string out = (v.optional ? "OptionalMatch " : "Match ") + patterns(v.patterns);
    if (v.where_clause) out += " WHERE " + text(v.where_clause);
    line(indent, out);
  }
  void dump(const Clause::Return& v, int indent) { line(indent, projection("Return", v)); }
  void dump(const Clause::With& v, int indent) {
    std::string out = projection("With", v);
    if (v.where_clause) out += " WHERE " + text(v.where_clause);
    line(indent, out);
  }
  void dump(const Clause::Unwind& v, int indent) {
    line(indent, "Unwind " + text(v.expr) + " AS " + v.alias.to_text());
  }
  void dump(const Clause::Create& v, int indent) { line(indent, "Create " + patterns(v.patterns)); }
  void dump(const Clause::Merge& v, int indent) {
    std::string out = "Merge " + path(v.pattern);
    // Actions keep their stored order and each writes its own heading, so two ON MATCH actions in
    // a row stay two and are not merged.
    for (const MergeAction& a : v.actions) {
      out += a.on_create ? " ON CREATE SET " : " ON MATCH SET ";
      out += set_items(a.items);
    }
    line(indent, out);
  }
  void dump(const Clause::Set& v, int indent) { line(indent, "Set " + set_items(v.items)); }
  void dump(const Clause::Remove& v, int indent) {
    line(indent, "Remove " + joined(v.items, [](const RemoveClauseItem& item) {
                   if (const auto* p = std::get_if<RemoveClauseItem::Property>(&item.item)) {
                     return text(p->target) + "." + p->key.to_text();
                   }
                   // Reached only when the item is not a Property; std::get throws if it is not
                   // Labels either.
                   const auto& l = std::get<RemoveClauseItem::Labels>(item.item);
                   std::string out = l.variable.to_text();
                   for (const Identifier& label : l.labels) out += ":" + label.to_text();
                   return out;
                 }));
  }
  void dump(const Clause::Delete& v, int indent) {
    line(indent, std::string(v.detach ? "Delete DETACH " : "Delete ") +
                     joined(v.exprs, [](const ExprBox& e) { return text(e); }));
  }
  void dump(const Clause::CreateVectorIndex& v, int indent) {
    // Indexed by the metric's enum value, so the names must stay in the enumerators' order, and a
    // new metric needs its name added here.
    static constexpr std::string_view kMetrics[] = {"cosine", "dot", "euclidean"};
    // An absent option prints "-", which keeps it apart from one explicitly set to 0.
    const auto opt = [](const auto& o) { return o ? fmt::format("{}", *o) : std::string("-"); };
    // fmt writes the flags as true or false. Any quantization other than Int8 prints as "none".
    line(indent,
         fmt::format("CreateVectorIndex name={} label={} property={} metric={} dimension={} r={} "
                     "l_build={} alpha={} quantization={} if_not_exists={}",
                     v.name.to_text(), v.label.to_text(), v.property.to_text(),
                     kMetrics[static_cast<size_t>(v.metric)], v.dimension, opt(v.r), opt(v.l_build),
                     opt(v.alpha), v.quantization == VectorQuantization::Int8 ? "int8" : "none",
                     v.if_not_exists));
  }
  void dump(const Clause::CreateFulltextIndex& v, int indent) {
    line(indent,
         fmt::format("CreateFulltextIndex name={} label={} properties={} if_not_exists={}",
                     v.name.to_text(), v.label.to_text(), names(v.properties), v.if_not_exists));
  }
  void dump(const Clause::DropVectorIndex& v, int indent) {
    line(indent,
         fmt::format("DropVectorIndex name={} if_exists={}", v.name.to_text(), v.if_exists));
  }
  void dump(const Clause::DropIndex& v, int indent) {
    line(indent, fmt::format("DropIndex name={} if_exists={}", v.name.to_text(), v.if_exists));
  }
  void dump(const Clause::CreateConstraint& v, int indent) {
    // The name may be absent here, and then shows as name=-.
    line(indent, fmt::format("CreateConstraint name={} label={} properties={} if_not_exists={}",
                             optional_name(v.name), v.label.to_text(), names(v.properties),
                             v.if_not_exists));
  }
  void dump(const Clause::CreateIndex& v, int indent) {
    line(indent, fmt::format("CreateIndex name={} label={} properties={} if_not_exists={}",
                             optional_name(v.name), v.label.to_text(), names(v.properties),
                             v.if_not_exists));
  }
  void dump(const Clause::Show& v, int indent) {
    line(indent, v.kind == ShowKind::Indexes ? "Show kind=indexes" : "Show kind=constraints");
  }
  void dump(const Clause::Foreach& v, int indent) {
    line(indent, "Foreach " + v.variable.to_text() + " IN " + text(v.list));
    // The header line is written first and the body one level deeper; an empty body box leaves the
    // header alone.
    if (v.body) clauses(*v.body, indent + 1);
  }
  void dump(const Clause::CallSubquery& v, int indent) {
    line(indent, "CallSubquery");
    // Goes through query() rather than clauses(), so unions inside the subquery are written too,
    // at the deeper indent.
    if (v.query) query(*v.query, indent + 1);
  }
  void dump(const Clause::CallProcedure& v, int indent) {
    std::string out = "CallProcedure ";
    // The namespace and its dot appear only when set; the parentheses are written even without
    // arguments, as in name().
    if (v.namespace_name) out += *v.namespace_name + ".";
    out += v.name + "(" + joined(v.args, [](const ExprBox& e) { return text(e); }) + ")";
    if (!v.yield_items.empty()) {
      out += " YIELD " + joined(v.yield_items, [](const YieldItem& y) {
               return y.name.to_text() + (y.alias ? " AS " + y.alias->to_text() : "");
             });
    }
    line(indent, out);
  }

  std::string& out_;
};

}  // namespace

std::string dump_query(const Query& query) {
  std::string out;
  // Handled here and not in Dumper::query, which also runs for subqueries, so the Explain line can
  // only be the first. RAW and VERBOSE are looked at only when explain is set.
  if (query.explain) {
    out += "Explain";
    if (query.explain_raw) out += " RAW";
    if (query.explain_verbose) out += " VERBOSE";
    out += '\n';
  }
  Dumper(out).query(query, 0);
  return out;
}

}  // namespace zelkra::query::parser
