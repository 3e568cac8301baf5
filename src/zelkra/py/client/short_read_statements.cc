/*
 * Remembers, under one mutex, the statement texts whose last recorded run was read-only and took
 * at most kShortRun; a slower or writing run removes its text again.
 */
#include "zelkra/py/client/short_read_statements.h"

namespace zelkra::py {

bool ShortReadStatements::contains(std::string_view text) const {
  if (text.size() > kMaxTextBytes) return false;
  std::lock_guard lock(mu_);
  return texts_.contains(text);
}

void ShortReadStatements::record(std::string_view text, bool read_only,
                                 std::chrono::nanoseconds took) {
  if (text.size() > kMaxTextBytes) return;
  const bool short_read = read_only && took <= kShortRun;
  std::lock_guard lock(mu_);
  const auto found = texts_.find(text);
  if (!short_read) {
    if (found != texts_.end()) texts_.erase(found);
    return;
  }
  if (found != texts_.end()) return;
  // A full set is emptied whole, so the new text becomes its only entry.
  if (texts_.size() >= kMaxTexts) texts_.clear();
  texts_.emplace(text);
}

}  // namespace zelkra::py
