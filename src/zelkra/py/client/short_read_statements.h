// The statement texts whose last run on a client was a short read: a read statement (it never
// took the writer mutex) that ended within kShortRun. Such a statement runs again on the
// calling thread with the interpreter lock released, instead of on the call worker that keeps
// the main thread free to handle signals: handing a job to another thread and back costs two
// thread wake-ups, which on a busy machine take longer than a point read itself. A signal
// that arrives meanwhile is handled as soon as the short run ends. A run that turns out long
// or writes removes the text, so its next run is interruptible again.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

namespace zelkra::py {

class ShortReadStatements {
 public:
  static constexpr std::chrono::microseconds kShortRun{2000};
  // Texts kept at most; beyond them the set starts afresh. Longer texts are never kept.
  static constexpr size_t kMaxTexts = 256;
  static constexpr size_t kMaxTextBytes = 4096;

  bool contains(std::string_view text) const;
  // Records how the run of `text` went.
  void record(std::string_view text, bool read_only, std::chrono::nanoseconds took);

 private:
  // Looked up by string_view, so a call copies no text.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };

  mutable std::mutex mu_;
  std::unordered_set<std::string, TextHash, std::equal_to<>> texts_;
};

}  // namespace zelkra::py
