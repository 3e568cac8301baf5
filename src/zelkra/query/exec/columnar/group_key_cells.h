// The key cells of a table of groups, kept flat (one fixed-size entry per key of each group, the
// texts' bytes in one buffer), so that finding a row's group compares the row's cells with the
// candidate's keys in place: no pointer to a group's own vector of values, no value read back
// per probe. Two cells are one key as their group_key texts are equal: the same kind and
// payload, 0.0 with -0.0 (other float bits apart); a value of another kind (a list, a map) is
// kept as a reference to its value for the caller to compare.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "zelkra/query/exec/columnar/cell_predicates.h"

namespace zelkra::query::exec::columnar {

class GroupKeyCells {
 public:
  // `width`: the keys of a group.
  explicit GroupKeyCells(size_t width) : width_(width) {}

  // Appends the keys of a new group (`cells.size()` == width).
  void add(std::span<const cells::Cell> cells) {
    for (const cells::Cell& c : cells) {
      Entry e;
      e.kind = c.kind;
      switch (c.kind) {
        case cells::CellKind::Bool:
          e.payload = c.b ? 1 : 0;
          break;
        case cells::CellKind::Int:
          e.payload = static_cast<uint64_t>(c.i);
          break;
        case cells::CellKind::Float:
          e.payload = float_payload(c.f);
          break;
        case cells::CellKind::Text:
          e.payload = text_.size();
          e.length = c.s.size();
          text_.append(c.s);
          break;
        default:
          break;
      }
      entries_.push_back(e);
    }
  }

  // Whether key `k` of group `g` and `c` are one key; `other(c)` decides when either is of a
  // kind kept by reference (CellKind::Other).
  template <class Other>
  bool same(size_t g, size_t k, const cells::Cell& c, Other&& other) const {
    const Entry& e = entries_[g * width_ + k];
    if (e.kind != c.kind) return false;
    switch (c.kind) {
      case cells::CellKind::Null:
        return true;
      case cells::CellKind::Bool:
        return e.payload == (c.b ? 1u : 0u);
      case cells::CellKind::Int:
        return e.payload == static_cast<uint64_t>(c.i);
      case cells::CellKind::Float:
        return e.payload == float_payload(c.f);
      case cells::CellKind::Text:
        return e.length == c.s.size() &&
               (e.length == 0 || std::memcmp(text_.data() + e.payload, c.s.data(), e.length) == 0);
      default:
        return other(c);
    }
  }

  // Starts loading the keys of group `g`.
  void prefetch(size_t g) const { __builtin_prefetch(entries_.data() + g * width_); }

 private:
  struct Entry {
    cells::CellKind kind = cells::CellKind::Null;
    uint64_t length = 0;   // Text: the byte length
    uint64_t payload = 0;  // Bool 0 / 1, Int and Float bits, Text: the offset of the bytes
  };

  static uint64_t float_payload(double f) {
    return f == 0 ? uint64_t{0} : std::bit_cast<uint64_t>(f);
  }

  size_t width_;
  std::vector<Entry> entries_;
  std::string text_;
};

}  // namespace zelkra::query::exec::columnar
