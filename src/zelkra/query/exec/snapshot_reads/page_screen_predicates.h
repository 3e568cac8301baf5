// The page screen of a filtered scan (storage/read/labels/page_value_screen.h) from its
// predicates, which must all hold: the values of one property that can pass, as integer or text
// ranges, from a point (=), an IN list, comparisons (<, <=, >, >=, two of them a range) and a
// STARTS WITH, at the top or under AND. A float literal bounds the integers that can pass by
// whole bounds (a >= 2.5: integers from 3; windows that hold a float are kept whatever their
// integers). The first property bounded by integer or text literals is screened, else the first
// bounded through floats. A literal of another kind or any other test bounds nothing, so the
// screen never leaves out a row that could pass.
#pragma once

#include <memory>
#include <vector>

#include "zelkra/query/plan/logical_plan.h"
#include "zelkra/storage/read/labels/page_value_screen.h"

namespace zelkra::query::exec {

// None when no predicate bounds a property.
std::unique_ptr<storage::PageValueScreen> page_value_screen(
    const std::vector<plan::PropertyPredicate>& predicates);

}  // namespace zelkra::query::exec
