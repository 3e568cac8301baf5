#include "zelkra/query/exec/snapshot_reads/page_screen_predicates.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace zelkra::query::exec {

namespace {

using Op = plan::PropertyPredicate::Op;
using Integers = std::vector<std::pair<int64_t, int64_t>>;
using Texts = std::vector<storage::PageValueScreen::TextRange>;

// Intersections of two unions stop being worth their cost past this many ranges: the property
// is then left unbounded.
constexpr size_t kMostRanges = 4096;

const int64_t* integer_of(const catalog::StatScalar& v) {
  return v.type() == catalog::StatScalar::Type::Int64 ? &std::get<2>(v.value) : nullptr;
}

const std::string* text_of(const catalog::StatScalar& v) {
  return v.type() == catalog::StatScalar::Type::Utf8 ? &std::get<5>(v.value) : nullptr;
}

// The least text above every text that starts with `prefix`; none when every byte is 0xff.
std::optional<std::string> after_prefix(std::string prefix) {
  while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xff) prefix.pop_back();
  if (prefix.empty()) return std::nullopt;
  prefix.back() = static_cast<char>(static_cast<unsigned char>(prefix.back()) + 1);
  return prefix;
}

constexpr int64_t kLeast = std::numeric_limits<int64_t>::min();
constexpr int64_t kGreatest = std::numeric_limits<int64_t>::max();

// The integer nearest `f` towards the integers at or below it (`up`: at or above it), held
// within int64's range. NaN is never asked for.
int64_t integer_towards(double f, bool up) {
  const double whole = up ? std::ceil(f) : std::floor(f);
  // 2^63 is exactly representable; every double below it in magnitude converts exactly.
  if (whole >= 9223372036854775808.0) return kGreatest;
  if (whole < -9223372036854775808.0) return kLeast;
  return static_cast<int64_t>(whole);
}

// The integers a test of a float literal can pass, widened to whole bounds: a window that holds
// only integers outside them holds no passing value, and one that holds a float is kept anyway
// (RowWindowBound::may_hold_integer). None for NaN, which passes no comparison but bounds nothing
// here.
std::optional<Integers> float_integer_ranges(Op op, double f) {
  if (std::isnan(f)) return std::nullopt;
  switch (op) {
    case Op::Eq:
    case Op::In:
      return Integers{{integer_towards(f, false), integer_towards(f, true)}};
    case Op::Lt:
    case Op::Le:
      return Integers{{kLeast, integer_towards(f, false)}};
    case Op::Gt:
    case Op::Ge:
      return Integers{{integer_towards(f, true), kGreatest}};
    default:
      return std::nullopt;
  }
}

const double* float_of(const catalog::StatScalar& v) {
  return v.type() == catalog::StatScalar::Type::Float64 ? &std::get<4>(v.value) : nullptr;
}

std::optional<Integers> integer_ranges(const plan::PropertyPredicate& p) {
  if (p.op == Op::In) {
    Integers out;
    for (const catalog::StatScalar& v : p.values) {
      if (const double* f = float_of(v)) {
        std::optional<Integers> whole = float_integer_ranges(Op::In, *f);
        if (!whole) return std::nullopt;
        out.push_back(whole->front());
        continue;
      }
      const int64_t* i = integer_of(v);
      if (i == nullptr) return std::nullopt;
      out.emplace_back(*i, *i);
    }
    return out;
  }
  if (p.values.size() != 1) return std::nullopt;
  if (const double* f = float_of(p.values.front())) return float_integer_ranges(p.op, *f);
  const int64_t* i = integer_of(p.values.front());
  if (i == nullptr) return std::nullopt;
  switch (p.op) {
    case Op::Eq:
      return Integers{{*i, *i}};
    case Op::Lt:
      return *i == kLeast ? Integers{} : Integers{{kLeast, *i - 1}};
    case Op::Le:
      return Integers{{kLeast, *i}};
    case Op::Gt:
      return *i == kGreatest ? Integers{} : Integers{{*i + 1, kGreatest}};
    case Op::Ge:
      return Integers{{*i, kGreatest}};
    default:
      return std::nullopt;
  }
}

std::optional<Texts> text_ranges(const plan::PropertyPredicate& p) {
  if (p.op == Op::In) {
    Texts out;
    for (const catalog::StatScalar& v : p.values) {
      const std::string* s = text_of(v);
      if (s == nullptr) return std::nullopt;
      out.push_back({*s, *s});
    }
    return out;
  }
  if (p.values.size() != 1) return std::nullopt;
  const std::string* s = text_of(p.values.front());
  if (s == nullptr) return std::nullopt;
  switch (p.op) {
    case Op::Eq:
      return Texts{{*s, *s}};
    case Op::Lt:
    case Op::Le:
      return Texts{{std::nullopt, *s}};
    case Op::Gt:
    case Op::Ge:
      return Texts{{*s, std::nullopt}};
    case Op::StartsWith:
      return Texts{{*s, after_prefix(*s)}};
    default:
      return std::nullopt;
  }
}

Integers intersect(const Integers& a, const Integers& b) {
  Integers out;
  for (const auto& x : a) {
    for (const auto& y : b) {
      const int64_t least = std::max(x.first, y.first);
      const int64_t greatest = std::min(x.second, y.second);
      if (least <= greatest) out.emplace_back(least, greatest);
    }
  }
  return out;
}

Texts intersect(const Texts& a, const Texts& b) {
  Texts out;
  for (const auto& x : a) {
    for (const auto& y : b) {
      storage::PageValueScreen::TextRange r{x.least, x.greatest};
      if (y.least && (!r.least || *r.least < *y.least)) r.least = y.least;
      if (y.greatest && (!r.greatest || *y.greatest < *r.greatest)) r.greatest = y.greatest;
      if (!r.least || !r.greatest || *r.least <= *r.greatest) out.push_back(std::move(r));
    }
  }
  return out;
}

struct Bounds {
  std::optional<Integers> integers;
  std::optional<Texts> texts;
  // Some bound came from integer or text literals alone: such a property is screened before one
  // bounded only through floats, whose windows often hold floats and so are all kept.
  bool exact = false;
};

template <class Ranges>
void narrow(std::optional<Ranges>& held, Ranges ranges) {
  if (!held) {
    held = std::move(ranges);
  } else if (held->size() * ranges.size() <= kMostRanges) {
    held = intersect(*held, ranges);
  }
}

// Narrows each property's bounds by `p` (a conjunct) and notes the properties in first-bound
// order.
void collect(const plan::PropertyPredicate& p, std::map<std::string, Bounds>& bounds,
             std::vector<std::string>& order) {
  if (p.op == Op::And) {
    for (const plan::PropertyPredicate& term : p.terms) collect(term, bounds, order);
    return;
  }
  if (p.is_tree() || p.has_parameter() || (p.op == Op::In && p.values.size() > kMostRanges)) {
    return;
  }
  std::optional<Integers> integers = p.op == Op::StartsWith ? std::nullopt : integer_ranges(p);
  std::optional<Texts> texts = text_ranges(p);
  if (!integers && !texts) return;
  if (!bounds.contains(p.property)) order.push_back(p.property);
  Bounds& b = bounds[p.property];
  b.exact = b.exact || std::none_of(p.values.begin(), p.values.end(),
                                    [](const auto& v) { return float_of(v) != nullptr; });
  if (integers) narrow(b.integers, std::move(*integers));
  if (texts) narrow(b.texts, std::move(*texts));
}

}  // namespace

std::unique_ptr<storage::PageValueScreen> page_value_screen(
    const std::vector<plan::PropertyPredicate>& predicates) {
  std::map<std::string, Bounds> bounds;
  std::vector<std::string> order;
  for (const plan::PropertyPredicate& p : predicates) collect(p, bounds, order);
  std::stable_partition(order.begin(), order.end(),
                        [&](const std::string& property) { return bounds[property].exact; });
  for (const std::string& property : order) {
    Bounds& b = bounds[property];
    auto screen = std::make_unique<storage::PageValueScreen>();
    screen->property = property;
    if (b.integers) {
      screen->integers = std::move(*b.integers);
    } else if (b.texts) {
      screen->text = true;
      screen->texts = std::move(*b.texts);
    } else {
      continue;
    }
    return screen;
  }
  return nullptr;
}

}  // namespace zelkra::query::exec
