// Helpers for errors that keep another error as their cause in a std::exception_ptr, so that
// the cause keeps its dynamic type and can be inspected (source_as<E>) after it was caught.
#pragma once

#include <exception>
#include <string>

namespace zelkra::storage {

// The cause as E, or null when it is absent or of another type. The pointer stays valid as
// long as the exception_ptr is held.
template <class E>
const E* exception_as(const std::exception_ptr& error) noexcept {
  if (!error) return nullptr;
  try {
    std::rethrow_exception(error);
  } catch (const E& e) {
    return &e;
  } catch (...) {
    return nullptr;
  }
}

// The text of any exception: what() for a std::exception, a fixed text otherwise.
std::string exception_text(const std::exception_ptr& error);
// The debug form: Error::debug() for the system's errors, the quoted text otherwise.
std::string exception_debug(const std::exception_ptr& error);

}  // namespace zelkra::storage
