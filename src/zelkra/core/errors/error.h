// Root of the error hierarchy. Every error the system raises is a subclass of zelkra::Error
// whose what() is the exact text the system defines for it.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace zelkra {

class Error : public std::exception {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  ~Error() override = default;
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const noexcept { return text_; }
  // The structured debug form (variant name and fields); by default the quoted text.
  virtual std::string debug() const;

 private:
  std::string text_;
};

}  // namespace zelkra
