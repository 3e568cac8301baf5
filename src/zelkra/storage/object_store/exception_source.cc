/*
 * Describes a held exception by rethrowing it and catching it by type.
 */
#include "zelkra/storage/object_store/exception_source.h"

#include "zelkra/core/errors/debug_text.h"
#include "zelkra/core/errors/error.h"

namespace zelkra::storage {

std::string exception_text(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

std::string exception_debug(const std::exception_ptr& error) {
  // The pointer stays valid because `error` holds the exception. A null `error` falls through and
  // gives the quoted empty text.
  if (auto* e = exception_as<Error>(error)) return e->debug();
  return core::debug_quote(exception_text(error));
}

}  // namespace zelkra::storage
