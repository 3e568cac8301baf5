/*
 * Keeps a per-thread pointer to the limits in force and turns cancellation or an expired deadline
 * into an exception; nested scopes save and restore the pointer like a stack.
 */
#include "zelkra/storage/record/query_limits.h"

#include "zelkra/core/errors/storage_error.h"

namespace zelkra::storage {
namespace {

thread_local const QueryLimits* installed = nullptr;

}  // namespace

void QueryLimits::check_cancel_and_deadline() const {
  if (cancelled()) throw core::StorageError::cancelled();
  if (deadline_passed()) throw core::StorageError::timeout();
}

const QueryLimits* installed_query_limits() { return installed; }

void check_query_limits(const QueryLimits* limits) {
  if (limits != nullptr) limits->check_cancel_and_deadline();
}

void check_installed_query_limits() { check_query_limits(installed); }

QueryLimitsScope::QueryLimitsScope(QueryLimits limits)
    : limits_(std::move(limits)), previous_(installed) {
  // Points into this scope, which is why it can be neither copied nor moved.
  installed = &limits_;
}

QueryLimitsScope::~QueryLimitsScope() { installed = previous_; }

}  // namespace zelkra::storage
