/*
 * Writes plan operators, and the patterns, updates, predicates and aggregates inside them, as
 * readable text appended to a caller's string. operator_text visits the plan node with
 * OperatorText, whose overload for that node type writes the operator's own fields but not its
 * input operators; walking the tree is left to the caller. The overloads share small list helpers
 * built on join, call the public text functions for nested parts, and let expressions write
 * themselves through fmt. Optional parts bring their own leading space, so leaving one out leaves
 * no gap.
 */
#include "zelkra/query/plan/explain_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace zelkra::query::plan::explain {
namespace {

using LP = LogicalPlan;
using catalog::StatScalar;

// Puts the separator before each item but the first, so an empty list adds nothing and no
// separator trails. The write callback gets only the item: it must append to the same string that
// is passed as out, or separators and items end up apart.
template <typename List, typename Write>
void join(std::string& out, const List& items, std::string_view separator, Write write) {
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += separator;
    first = false;
    write(item);
  }
}

void names(std::string& out, const std::vector<std::string>& list, std::string_view separator) {
  join(out, list, separator, [&](const std::string& s) { out += s; });
}

void exprs(std::string& out, const std::vector<Expr>& list) {
  join(out, list, ", ", [&](const Expr& e) { e.fmt(out); });
}

// An empty label stands for any label. Callers may pass a view of a temporary from value_or(""),
// so the view must not be kept past the call.
void label_or_star(std::string& out, std::string_view label) {
  out += label.empty() ? std::string_view("*") : label;
}

// Serves both projection items and group keys; the alias comes first, so n.city named c reads as
// c= followed by the expression.
void named_items(std::string& out, const std::vector<ProjectItem>& items) {
  join(out, items, ", ", [&](const ProjectItem& item) {
    out += item.alias;
    out += '=';
    item.expr.fmt(out);
  });
}

// Kept as a template so that a float is formatted as a float: 0.1f gives 0.1, where widening it to
// double first would give 0.10000000149011612.
template <typename F>
void append_float(std::string& out, F v) {
  // NaN and the infinities are spelled out before to_chars is reached, which keeps their text
  // fixed and drops any sign on NaN.
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  // Shortest round-trip digits in positional notation: 2.5, 3, 0.0001, 1e20 as
  // 100000000000000000000.
  char buf[400];
  // The buffer holds any finite double in fixed notation: the largest has 309 digits before the
  // point, and the longest tiny negative value takes 327 characters. That is why the error code is
  // not consulted.
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  out.append(buf, res.ptr);
}

// Rust-like debug form of an optional label: None, or Some("...") with `"` and `\` escaped.
void debug_label(std::string& out, const std::optional<std::string>& label) {
  if (!label) {
    out += "None";
    return;
  }
  out += "Some(\"";
  // The loop variable is unsigned so that UTF-8 bytes from 0x80 up do not turn negative, pass the
  // c < 0x20 test and get escaped; they are copied through unchanged.
  for (unsigned char c : *label) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[12];
      std::snprintf(buf, sizeof(buf), "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += "\")";
}

// Entries and spread are independent: either, both or neither may be written. With neither,
// nothing is added, so a bare node stays (n:Person) with no empty braces.
void properties_text(std::string& out, const PropertyMap& props) {
  if (!props.entries.empty()) {
    out += " {";
    join(out, props.entries, ", ", [&](const PropertyEntry& e) {
      out += e.key;
      out += ": ";
      e.value.fmt(out);
    });
    out += '}';
  }
  if (props.spread) {
    out += " spread=";
    props.spread->fmt(out);
  }
}

// Writes the closing bracket but not the opening one: callers must already have written "on=[".
// Without keys the result is "on=[]", and the residual condition follows outside the brackets.
void join_keys(std::string& out, const std::vector<JoinKey>& keys,
               const std::optional<Expr>& residual) {
  join(out, keys, ", ", [&](const JoinKey& k) {
    out += '(';
    k.left.fmt(out);
    out += ", ";
    k.right.fmt(out);
    out += ')';
  });
  out += ']';
  if (residual) {
    out += " residual=(";
    residual->fmt(out);
    out += ')';
  }
}

// The key carries its own leading space and equals sign. A literal equal to hidden writes nothing,
// so with key " skip=" and hidden 0, a count of 5 gives " skip=5", 0 gives nothing and a parameter
// n gives " skip=$n". A parameter is shown whatever its value may turn out to be.
void count_text(std::string& out, const CountValue& count, std::string_view key, uint64_t hidden) {
  if (const std::string* name = count.as_parameter()) {
    out += key;
    out += '$';
    out += *name;
  } else if (*count.as_literal() != hidden) {
    // Dereferencing here relies on a count that is not a parameter being a literal.
    out += key;
    out += std::to_string(*count.as_literal());
  }
}

// A plan that breaks the index invariant shows "?" instead of reading past the list.
std::string_view var_name(const LP::MultiwayJoin& m, size_t i) {
  return i < m.vars.size() ? std::string_view(m.vars[i].name) : std::string_view("?");
}

void multiway_text(std::string& out, const LP::MultiwayJoin& m) {
  out += "MultiwayJoin vars=[";
  // The ordering holds positions in vars, so the variables are listed in join order rather than in
  // the order they are stored.
  join(out, m.ordering, ", ", [&](size_t i) {
    if (i >= m.vars.size()) {
      out += '?';
      return;
    }
    const MultiwayVar& v = m.vars[i];
    out += v.name;
    if (v.label) {
      out += ':';
      out += *v.label;
    }
  });
  out += "] edges=[";
  // Edge ends index vars directly, not the ordering, so the order printed above has no effect on
  // which names appear here.
  join(out, m.edges, ", ", [&](const MultiwayEdge& e) {
    out += var_name(m, e.from_idx);
    out += "-[:";
    names(out, e.edge_types, "|");
    out += ']';
    out += direction_text(e.direction);
    out += '-';
    out += var_name(m, e.to_idx);
  });
  out += ']';
}

// A property removal reads n.age and a label removal n:Person:Admin. The else branch takes
// whatever is not a property as labels; std::get would throw if another alternative were ever
// added.
void remove_items(std::string& out, const std::vector<RemoveItem>& items) {
  join(out, items, ", ", [&](const RemoveItem& item) {
    if (const auto* p = std::get_if<RemoveItem::Property>(&item.item)) {
      out += p->variable;
      out += '.';
      out += p->property;
    } else {
      const auto& l = std::get<RemoveItem::Labels>(item.item);
      out += l.variable;
      for (const std::string& label : l.labels) out += ':' + label;
    }
  });
}

// Visitor with an overload per operator and no catch-all, so adding an operator to the plan
// variant without adding its text here fails to compile. It holds a reference to the output string
// and is meant to live only for one visit.
struct OperatorText {
  std::string& out;

  void operator()(const LP::NodeScan& s) {
    out += "NodeScan label=";
    label_or_star(out, s.label.value_or(""));
    out += " alias=" + s.variable;
    // An absent projection and an empty one differ: the first writes nothing, the second "
    // projection=[]".
    if (s.projection) {
      out += " projection=[";
      names(out, *s.projection, ", ");
      out += ']';
    }
    if (!s.predicates.empty()) {
      out += " predicates=[";
      // A predicate stores only the property name, so the scan's variable is passed along to print
      // n.age rather than a bare age.
      join(out, s.predicates, ", ",
           [&](const PropertyPredicate& p) { predicate_text(s.variable, p, out); });
      out += ']';
    }
  }
  void operator()(const LP::NodeById& n) {
    out += "NodeById label=";
    label_or_star(out, n.label.value_or(""));
    out += " alias=" + n.variable + " id=";
    n.id.fmt(out);
  }
  void operator()(const LP::NodeByPropertyValue& n) {
    out += "NodeByPropertyValue label=";
    label_or_star(out, n.label);
    out += " alias=" + n.variable + " " + n.property + "=";
    n.value.fmt(out);
  }
  void operator()(const LP::NodeByPropertyTuple& n) {
    out += "NodeByPropertyTuple label=";
    label_or_star(out, n.label);
    out += " alias=" + n.variable + " (";
    // Pairs up only as far as both lists reach, so three properties with two values print two
    // pairs instead of reading past the end.
    const size_t count = std::min(n.properties.size(), n.values.size());
    for (size_t i = 0; i < count; ++i) {
      if (i > 0) out += ", ";
      out += n.properties[i] + "=";
      n.values[i].fmt(out);
    }
    out += ')';
  }
  void operator()(const LP::Expand& e) {
    out += e.optional ? "OptionalExpand " : "Expand ";
    out += "source=" + e.source;
    if (e.edge_types) {
      out += " edge_type=";
      names(out, *e.edge_types, "|");
    }
    out += " dir=";
    out += direction_text(e.direction);
    if (e.rel_variable) out += " rel=" + *e.rel_variable;
    out += " target=" + e.target;
    // Equal bounds collapse into one number: 2 to 2 prints length=2, while 1 to 3 prints
    // length=1..3. Without a variable length the part is left out.
    if (e.var_length) {
      out += " length=" + std::to_string(e.var_length->min);
      if (e.var_length->min != e.var_length->max) {
        out += ".." + std::to_string(e.var_length->max);
      }
    }
  }
  void operator()(const LP::Filter& f) {
    out += "Filter (";
    f.predicate.fmt(out);
    out += ')';
  }
  void operator()(const LP::Project& p) {
    out += p.distinct ? "ProjectDistinct [" : "Project [";
    named_items(out, p.items);
    out += ']';
    // The marker shows that the input's bindings stay visible next to the projected items;
    // dropping them is the unmarked case.
    if (!p.drop_input_bindings) out += " (keep)";
  }
  void operator()(const LP::DiscardResult&) { out += "DiscardResult"; }
  void operator()(const LP::Aggregate& a) {
    out += "Aggregate";
    if (!a.group_keys.empty()) {
      out += " group=[";
      named_items(out, a.group_keys);
      out += ']';
    }
    out += " aggs=[";
    join(out, a.aggregates, ", ", [&](const AggregateItem& item) {
      out += item.alias + "=";
      aggregate_call_text(item.call, out);
    });
    out += ']';
  }
  // Sorting and limiting share this operator, so keys may be empty: a plain limit of 10 prints
  // "TopN limit=10".
  void operator()(const LP::TopN& t) {
    out += "TopN";
    if (!t.keys.empty()) {
      out += " keys=[";
      join(out, t.keys, ", ", [&](const SortKey& k) {
        k.expr.fmt(out);
        out += k.descending ? " DESC" : " ASC";
      });
      out += ']';
    }
    count_text(out, t.skip, " skip=", 0);
    // kNoLimit is the hidden value, so an operator that only sorts or skips does not print the
    // sentinel as a huge number.
    count_text(out, t.limit, " limit=", CountValue::kNoLimit);
  }
  void operator()(const LP::Distinct&) { out += "Distinct"; }
  void operator()(const LP::Union& u) { out += u.all ? "UnionAll" : "Union"; }
  void operator()(const LP::Unwind& u) {
    out += "Unwind list=";
    u.list.fmt(out);
    out += " alias=" + u.alias;
  }
  void operator()(const LP::Empty&) { out += "Empty"; }
  void operator()(const LP::CrossProduct&) { out += "CrossProduct"; }
  void operator()(const LP::HashJoin& j) {
    out += "HashJoin on=[";
    join_keys(out, j.keys, j.residual);
  }
  void operator()(const LP::HashSemiJoin& j) {
    // Semi and anti joins differ only in this prefix, which also opens the bracket that join_keys
    // closes.
    out += j.anti ? "AntiHashSemiJoin on=[" : "HashSemiJoin on=[";
    join_keys(out, j.keys, j.residual);
  }
  void operator()(const LP::Argument& a) {
    out += "Argument";
    if (!a.variables.empty()) {
      out += " bindings=[";
      names(out, a.variables, ", ");
      out += ']';
    }
  }
  void operator()(const LP::SemiApply& s) { out += s.anti ? "AntiSemiApply" : "SemiApply"; }
  void operator()(const LP::Apply&) { out += "Apply"; }
  void operator()(const LP::PatternList& p) {
    out += "PatternList alias=" + p.alias + " projection=";
    p.projection.fmt(out);
  }
  void operator()(const LP::Create& c) {
    out += "Create [";
    join(out, c.parts, ", ", [&](const CreatePatternPart& p) { pattern_text(p, out); });
    out += ']';
  }
  void operator()(const LP::Merge& m) {
    out += "Merge [";
    join(out, m.parts, ", ", [&](const CreatePatternPart& p) { pattern_text(p, out); });
    out += ']';
    // The two branches are printed only when they have items, matches first; set_item_text
    // supplies the brackets around each list.
    if (!m.on_match.empty()) {
      out += " ON MATCH ";
      set_item_text(m.on_match, out);
    }
    if (!m.on_create.empty()) {
      out += " ON CREATE ";
      set_item_text(m.on_create, out);
    }
  }
  void operator()(const LP::Set& s) {
    out += "Set ";
    set_item_text(s.items, out);
  }
  void operator()(const LP::Remove& r) {
    out += "Remove [";
    remove_items(out, r.items);
    out += ']';
  }
  void operator()(const LP::Delete& d) {
    out += d.detach ? "DetachDelete [" : "Delete [";
    exprs(out, d.expressions);
    out += ']';
  }
  void operator()(const LP::Foreach& f) {
    out += "Foreach " + f.variable + " IN ";
    f.list.fmt(out);
  }
  void operator()(const LP::MultiwayJoin& m) { multiway_text(out, m); }
  // Edge types are joined with | and labels with :, as in a pattern. The source and target parts
  // and the scan side appear only when set, so the shortest form is the types and the alias.
  void operator()(const LP::EdgeTypeCount& c) {
    out += "EdgeTypeCount types=[";
    names(out, c.edge_types, "|");
    out += ']';
    if (!c.source_labels.empty()) {
      out += " src=[";
      names(out, c.source_labels, ":");
      out += ']';
    }
    if (!c.target_labels.empty()) {
      out += " dst=[";
      names(out, c.target_labels, ":");
      out += ']';
    }
    if (c.scans_targets) out += " scan=dst";
    out += " => " + c.alias;
  }
  void operator()(const LP::VectorSearch& v) {
    out += "VectorSearch label=";
    // Uses the debug form, so an absent label prints None and not the star that the node operators
    // use.
    debug_label(out, v.label);
    out += " prop=" + v.property + " k=";
    // A k that is not a literal prints as ?, without the parameter name that count_text would
    // show.
    if (const uint64_t* k = v.k.as_literal()) {
      out += std::to_string(*k);
    } else {
      out += '?';
    }
    out += " metric=";
    out += metric_text(v.metric);
    out += " => " + v.alias + " (score=" + v.score_alias + ")";
  }
  void operator()(const LP::CallProcedure& c) {
    out += "CallProcedure " + c.namespace_name.value_or("") + "." + c.name + "(";
    exprs(out, c.arguments);
    out += ')';
    if (!c.yields.empty()) {
      out += " YIELD ";
      join(out, c.yields, ", ", [&](const YieldColumn& y) { out += y.alias; });
    }
    if (c.node_projection) {
      out += " projection=[";
      names(out, *c.node_projection, ", ");
      out += ']';
    }
  }
};

}  // namespace

// Undirected leaves the switch for the shared return at the end, so the function returns on every
// path. Having no default lets the compiler warn when a new direction is not handled.
std::string_view direction_text(Direction direction) {
  switch (direction) {
    case Direction::Right:
      return "->";
    case Direction::Left:
      return "<-";
    case Direction::Undirected:
      break;
  }
  return "--";
}

std::string_view metric_text(VectorMetric metric) {
  switch (metric) {
    case VectorMetric::Cosine:
      return "cosine_similarity";
    case VectorMetric::Dot:
      return "dot_product";
    case VectorMetric::Euclidean:
      break;
  }
  return "euclidean_distance";
}

// Appends without clearing or ending the line, so a caller can write indentation first and add its
// own suffix or newline after.
void operator_text(const LogicalPlan& plan, std::string& out) {
  std::visit(OperatorText{out}, plan.node);
}

std::string operator_text(const LogicalPlan& plan) {
  std::string out;
  operator_text(plan, out);
  return out;
}

// Writes one part, either a node with labels and properties or a relationship. A relationship's
// ends are printed by variable alone, without labels or properties.
void pattern_text(const CreatePatternPart& part, std::string& out) {
  if (const auto* node = std::get_if<CreatePatternPart::Node>(&part.part)) {
    out += '(' + node->variable;
    for (const std::string& label : node->labels) out += ':' + label;
    properties_text(out, node->properties);
    out += ')';
    return;
  }
  const auto& rel = std::get<CreatePatternPart::Relationship>(part.part);
  out += '(' + rel.left + ')';
  // The arrow head is split between the two brackets: KNOWS from a to b gives (a)-[:KNOWS]->(b)
  // for Right, (a)<-[:KNOWS]-(b) for Left and (a)-[:KNOWS]-(b) for Undirected. The left name stays
  // on the left in all three.
  out += rel.direction == Direction::Left ? "<-[" : "-[";
  if (rel.variable) out += *rel.variable;
  out += ':' + rel.edge_type;
  properties_text(out, rel.properties);
  out += rel.direction == Direction::Right ? "]->" : "]-";
  out += '(' + rel.right + ')';
}

void set_item_text(const std::vector<SetItem>& items, std::string& out) {
  out += '[';
  join(out, items, ", ", [&](const SetItem& item) {
    // The variable is common to all alternatives and is written first. The last branch takes
    // anything that is not a property, replace or merge item, so a new alternative would need
    // either a labels member or a branch of its own.
    std::visit(
        [&](const auto& i) {
          using T = std::decay_t<decltype(i)>;
          out += i.variable;
          if constexpr (std::is_same_v<T, SetItem::Property>) {
            out += '.' + i.property + " = ";
            i.value.fmt(out);
          } else if constexpr (std::is_same_v<T, SetItem::Replace>) {
            out += " = ";
            i.value.fmt(out);
          } else if constexpr (std::is_same_v<T, SetItem::Merge>) {
            out += " += ";
            i.value.fmt(out);
          } else {
            for (const std::string& label : i.labels) out += ':' + label;
          }
        },
        item.item);
  });
  out += ']';
}

// Reads the variant by position, so the numbers 0 to 9 must stay in step with the order of its
// alternatives; std::get throws if type() and the stored alternative disagree.
void literal_text(const StatScalar& value, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (value.type()) {
    case StatScalar::Type::Bool:
      out += std::get<0>(value.value) ? "true" : "false";
      break;
    case StatScalar::Type::Int32:
      out += std::to_string(std::get<1>(value.value));
      break;
    case StatScalar::Type::Int64:
      out += std::to_string(std::get<2>(value.value));
      break;
    case StatScalar::Type::Float32:
      append_float(out, std::get<3>(value.value));
      break;
    case StatScalar::Type::Float64:
      append_float(out, std::get<4>(value.value));
      break;
    case StatScalar::Type::Utf8:
      out += '"' + std::get<5>(value.value) + '"';
      break;
    case StatScalar::Type::LargeUtf8:
      out += '"' + std::get<6>(value.value) + '"';
      break;
    case StatScalar::Type::Binary:
      out += "0x";
      // Two digits per byte, high half first, so 0x0a and 0xff give 0x0aff. An empty value is just
      // 0x.
      for (uint8_t b : std::get<7>(value.value)) {
        out += kHex[b >> 4];
        out += kHex[b & 0xf];
      }
      break;
    case StatScalar::Type::Date32:
      // Dates and timestamps show the stored integer as it is, with no conversion to a calendar
      // form.
      out += "date(" + std::to_string(std::get<8>(value.value)) + ")";
      break;
    case StatScalar::Type::TimestampMicrosUtc:
      out += "timestamp(" + std::to_string(std::get<9>(value.value)) + ")";
      break;
  }
}

// Recurses through NOT and the AND, OR and XOR trees down to single-property tests, passing the
// same variable all the way. A tree of two terms can read (n.age >= 30 AND NOT (n.age = 40)).
void predicate_text(std::string_view variable, const PropertyPredicate& predicate,
                    std::string& out) {
  using Op = PropertyPredicate::Op;
  // NOT has to be handled before the tree branch, which takes any operator other than And and Or
  // as XOR.
  if (predicate.op == Op::Not) {
    out += "NOT (";
    if (!predicate.terms.empty()) predicate_text(variable, predicate.terms.front(), out);
    out += ')';
    return;
  }
  if (predicate.is_tree()) {
    const std::string_view word = predicate.op == Op::And  ? " AND "
                                  : predicate.op == Op::Or ? " OR "
                                                           : " XOR ";
    // Trees are parenthesized even at the top level, so the grouping of nested terms is clear
    // without knowing operator precedence.
    out += '(';
    join(out, predicate.terms, word,
         [&](const PropertyPredicate& t) { predicate_text(variable, t, out); });
    out += ')';
    return;
  }
  out += variable;
  out += '.';
  out += predicate.property;
  // The operator text carries its own spaces. A parameter wins over a stored value, and a stored
  // value over null, so one operand at most is printed.
  auto compare = [&](std::string_view op) {
    out += op;
    // A comparison holds one value (a Null or a parameter stands for it); a malformed empty
    // list writes none.
    if (!predicate.parameter.empty()) {
      out += '$';
      out += predicate.parameter;
    } else if (!predicate.values.empty()) {
      literal_text(predicate.values.front(), out);
    } else if (predicate.has_null) {
      out += "null";
    }
  };
  switch (predicate.op) {
    case Op::Eq:
      return compare(" = ");
    case Op::Lt:
      return compare(" < ");
    case Op::Le:
      return compare(" <= ");
    case Op::Gt:
      return compare(" > ");
    case Op::Ge:
      return compare(" >= ");
    case Op::IsNull:
      out += " IS NULL";
      return;
    case Op::IsNotNull:
      out += " IS NOT NULL";
      return;
    case Op::In:
      // A parameter stands for the whole list, so it is written without brackets and the stored
      // values are not looked at.
      if (!predicate.parameter.empty()) {
        out += " IN $" + predicate.parameter;
        return;
      }
      out += " IN [";
      join(out, predicate.values, ", ", [&](const StatScalar& v) { literal_text(v, out); });
      // Null is kept as a flag apart from the values, so it is printed last: values 1 and 2 with
      // the flag give [1, 2, null], and the flag alone gives [null].
      if (predicate.has_null) out += predicate.values.empty() ? "null" : ", null";
      out += ']';
      return;
    case Op::StartsWith:
      return compare(" STARTS WITH ");
    case Op::EndsWith:
      return compare(" ENDS WITH ");
    case Op::Contains:
      return compare(" CONTAINS ");
    default:
      return;
  }
}

void aggregate_call_text(const AggregateCall& call, std::string& out) {
  // Shared by the calls that take one argument; min and max pass false because DISTINCT cannot
  // change their result.
  auto unary = [&](std::string_view name, const Expr& argument, bool distinct) {
    out += name;
    out += distinct ? "(DISTINCT " : "(";
    argument.fmt(out);
    out += ')';
  };
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, AggregateCall::Count>) {
          out += c.distinct ? "count(DISTINCT " : "count(";
          // A count without an argument counts rows and prints as count(*).
          if (c.argument) {
            c.argument->fmt(out);
          } else {
            out += '*';
          }
          out += ')';
        } else if constexpr (std::is_same_v<T, AggregateCall::Sum>) {
          unary("sum", c.argument, c.distinct);
        } else if constexpr (std::is_same_v<T, AggregateCall::Avg>) {
          unary("avg", c.argument, c.distinct);
        } else if constexpr (std::is_same_v<T, AggregateCall::Min>) {
          unary("min", c.argument, false);
        } else if constexpr (std::is_same_v<T, AggregateCall::Max>) {
          unary("max", c.argument, false);
        } else if constexpr (std::is_same_v<T, AggregateCall::Collect>) {
          unary("collect", c.argument, c.distinct);
        } else if constexpr (std::is_same_v<T, AggregateCall::StDev>) {
          unary(c.population ? "stdevp" : "stdev", c.argument, c.distinct);
        } else {
          // The last branch takes whatever alternative is left and needs its continuous and
          // percentile members. It has two arguments, so it cannot go through unary.
          out += c.continuous ? "percentileCont(" : "percentileDisc(";
          c.argument.fmt(out);
          out += ", ";
          c.percentile.fmt(out);
          out += ')';
        }
      },
      call.call);
}

}  // namespace zelkra::query::plan::explain
