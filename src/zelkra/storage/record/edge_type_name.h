// EdgeTypeName: the edge type of a memtable key in 8 bytes. Stored keys refer to one interned
// copy of each name, kept for the life of the process (a namespace has few edge types), so
// millions of edge keys share it instead of carrying a string each.
//
// A probe (a key built only to search a map) borrows the caller's string instead, so a read
// of an unknown type interns nothing; it must not outlive that string. Comparison is by the
// name's bytes (unsigned), so interned and borrowed names of the same text are equal.
#pragma once

#include <compare>
#include <cstddef>
#include <string>
#include <string_view>

namespace zelkra::storage {

class EdgeTypeName {
 public:
  // The empty name.
  EdgeTypeName() noexcept;

  // The process-wide copy of `name`, made on first use. Thread-safe.
  static EdgeTypeName intern(std::string_view name);
  // Refers to `name` itself, which must outlive every use of the result.
  static EdgeTypeName borrow(const std::string& name) noexcept { return EdgeTypeName(&name); }
  // No edge type: a marker that MemKey keeps in the edge type slot of a node key. It reads as
  // the empty name; only is_none tells it apart.
  static EdgeTypeName none() noexcept { return EdgeTypeName(&kNone); }
  bool is_none() const noexcept { return name_ == &kNone; }

  std::string_view view() const noexcept { return *name_; }
  const std::string& str() const noexcept { return *name_; }
  operator std::string_view() const noexcept { return *name_; }    // NOLINT: reads as text
  operator const std::string&() const noexcept { return *name_; }  // NOLINT: and as a string
  size_t size() const noexcept { return name_->size(); }
  bool empty() const noexcept { return name_->empty(); }

  friend bool operator==(const EdgeTypeName& a, const EdgeTypeName& b) noexcept {
    return a.name_ == b.name_ || *a.name_ == *b.name_;
  }
  friend std::strong_ordering operator<=>(const EdgeTypeName& a, const EdgeTypeName& b) noexcept {
    if (a.name_ == b.name_) return std::strong_ordering::equal;
    return a.view() <=> b.view();
  }
  friend bool operator==(const EdgeTypeName& a, std::string_view b) noexcept {
    return a.view() == b;
  }

 private:
  explicit EdgeTypeName(const std::string* name) noexcept : name_(name) {}

  static const std::string kNone;

  const std::string* name_;
};

}  // namespace zelkra::storage
