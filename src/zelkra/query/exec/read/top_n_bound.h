// The bound a TopN over a scan's columns holds its first sort key to while the scan runs: once a
// part of the scan keeps its n best rows, the worst of them shows that no row whose first key sorts
// strictly after that one can be among the TopN's n best (that part alone has n rows before it).
// The scan's filter then drops such rows before their ids and labels are read, so that an
// `ORDER BY x LIMIT k` over a scan reads the fixed columns only of the row groups where a row can
// still enter (MATCH (a) WHERE a.score >= 1.1 AND a.score < 44.5 RETURN a.score ORDER BY a.score
// LIMIT 1 over 1M nodes, warm: 31 ms to 20; ORDER BY a.name, a.score LIMIT 100 over them, warm:
// 54 ms to 26, cold 210 to 150).
//
// The bound is a number (an integer within 2^53 or a float that is not NaN) or a text; a row is
// dropped only where its first key is of the bound's kind or Null and sorts strictly after it,
// so that every kind of value the TopN meets is still seen by it (a NaN or a kind without an order
// among the others still makes it decline), and ties are kept (they sort by id). Descending, where
// Null sorts first, the bound may be Null: every boolean, number within 2^53 (not NaN) and text
// sorts after it and is dropped, its kind noted for the TopN's check of one total order
// (MATCH (a:User) RETURN a.age ORDER BY a.age DESC LIMIT 25 over 600k nodes, a tenth of them
// without an age: all rows with an age were offered to the TopN, now none are).
//
// With one sort key, ties sort by id, and the parts of a scan follow id order (the batches of one
// part too): a row of the part whose kept rows set the bound, met after them, or of a later part,
// whose key equals the bound sorts after those n rows and is left out as well where the filter
// is told the batch's part (MATCH (a:User) RETURN a.city ORDER BY a.city DESC LIMIT 100 over
// 600k nodes of a few dozen cities: the ties of every later part reached the TopN with their ids
// read; the nulls of a descending TopN likewise).
//
// With several sort keys the bound holds the worst kept row's leading keys, each in its own
// direction, up to the first that is not a bound number, text or Null (an ascending Null too:
// every value sorts before it, and the rows that tie it go on to the next key). A row is left
// out where the first key at which it differs from the bound sorts after the bound's there, of
// the bound's kind or Null as above; where it ties every key of the TopN, as one key's ties.
// The first key runs first, alone (in a loop of its kind), so that only the rows that tie it
// read the later keys (ORDER BY a.city, a.name LIMIT 100 over nodes of a few dozen cities: every
// row of the bound's city reached the TopN with its id read).
//
// The later keys are on trial: once they were tested on kTrialRows rows that tie the first key
// and left out fewer than one in kPayingShare of them, the bound tests the first key alone for
// the rest of the scan (ORDER BY a.age, a.id DESC LIMIT 25: every later row sorts before the
// kept ones by its id, and testing it costs time and leaves none out).
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/query/exec/columnar/cell_predicates.h"
#include "zelkra/query/exec/label_columns.h"

namespace zelkra::query::exec {

class TopNBound {
 public:
  // The kinds of a key the bound left out that the TopN has not met itself: a Null bound
  // leaves out every value (bits of kDropped..., per key), which the TopN's check for one total
  // order then counts as met.
  static constexpr uint8_t kDroppedInts = 1;
  static constexpr uint8_t kDroppedFloats = 2;
  static constexpr uint8_t kDroppedTexts = 4;
  static constexpr uint8_t kDroppedBools = 8;
  // The most sort keys the bound holds (4 bits of dropped kinds each).
  static constexpr size_t kMostKeys = 16;
  // The rows tying the first key that the later keys are tested on before their share of rows
  // left out is judged, and the share (one in kPayingShare) below which they stop.
  static constexpr uint64_t kTrialRows = 4096;
  static constexpr uint64_t kPayingShare = 8;

  // `descending`: one direction per sort key of the TopN.
  // `typed`: narrow reads a first key of numbers, texts or booleans in Arrow buffers, or tagged
  // cells, in a loop of its kind instead of through the generic cell reader.
  // `ties`: the rows of a later part that tie every sort key of the bound are left out too.
  // `later_keys`: the bound holds the worst kept row's leading keys, not the first alone, and an
  // ascending Null among them.
  // `trial`: the later keys stop being tested once they leave out too few rows (kTrialRows).
  explicit TopNBound(std::vector<bool> descending, bool typed = true, bool ties = false,
                     bool later_keys = false, bool trial = false)
      : descending_(descending.at(0)),
        directions_(std::move(descending)),
        held_most_(later_keys ? std::min(directions_.size(), kMostKeys) : 1),
        typed_(typed),
        ties_(ties),
        later_keys_(later_keys),
        trial_(trial) {}

  // The sort keys of the worst row that part `part` keeps among its n best: the bound tightens
  // to them where they sort before the bound (or there is none yet), and equal ones from an
  // earlier part take that part for the bound's. The bound holds the leading keys that are a
  // bound number or text or a Null (descending, where Null sorts before every value, or with
  // later keys ascending, where it sorts after); with none, or keys of other kinds than the
  // bound's where they meet, the offer is ignored.
  void offer(std::span<const cells::Cell> worst, size_t part) {
    size_t held = 0;
    while (held < std::min(held_most_, worst.size()) && holdable(worst[held], held)) ++held;
    if (held == 0) return;
    const std::lock_guard lock(mutex_);
    if (!bound_.empty()) {
      int o = 0;
      for (size_t i = 0; i < std::min(held, bound_.size()) && o == 0; ++i) {
        const std::optional<int> order = key_against(worst[i], bound_[i], i);
        if (!order) return;
        o = *order;
      }
      // Equal where both hold keys: the one holding more is the tighter.
      if (o == 0) o = (held < bound_.size()) - (held > bound_.size());
      if (o > 0) return;
      if (o == 0) {
        bound_part_ = std::min(bound_part_, part);
        return;
      }
    }
    bound_part_ = part;
    bound_.assign(worst.begin(), worst.begin() + static_cast<std::ptrdiff_t>(held));
    texts_.resize(held);
    for (size_t i = 0; i < held; ++i) {
      texts_[i].assign(worst[i].s);
      bound_[i].s = texts_[i];
    }
  }

  // Narrows `selected` (positions in batch.rows) to the rows whose cells of the sort keys'
  // columns (`columns`, one per sort key) may still enter the TopN.
  void narrow(const LabelColumns& batch, std::span<const size_t> columns,
              std::vector<uint32_t>& selected) const {
    std::vector<cells::Cell> bound;
    std::vector<std::string> texts;  // the bound's own copy: another part may tighten it meanwhile
    bool ties = false;
    {
      const std::lock_guard lock(mutex_);
      bound = bound_;
      texts = texts_;
      ties =
          ties_ && bound.size() == directions_.size() && batch.part && *batch.part >= bound_part_;
    }
    if (bound.empty()) return;
    if (bound.size() > 1 && later_stopped_.load(std::memory_order_relaxed)) {
      // The first key alone, as without later keys: an ascending Null leaves out none.
      bound.resize(1);
      texts.resize(1);
      ties = ties && directions_.size() == 1;
      if (!descending_ && bound[0].kind == cells::CellKind::Null) return;
    }
    for (size_t i = 0; i < bound.size(); ++i) bound[i].s = texts[i];
    if (ties) left_ties_.store(true, std::memory_order_relaxed);
    const size_t before = selected.size();
    const bool ascending_null = !descending_ && bound[0].kind == cells::CellKind::Null;
    if (bound.size() == 1 && !ascending_null) {
      narrow_first(batch, batch.columns[columns[0]], bound[0], ties, selected);
    } else {
      // The first key alone leaves out the rows that sort strictly after it (an ascending Null
      // leaves out none); the rows that tie it are decided by the later keys.
      if (!ascending_null) {
        narrow_first(batch, batch.columns[columns[0]], bound[0], false, selected);
      }
      narrow_later(batch, columns, bound, ties, selected);
    }
    dropped_.fetch_add(before - selected.size(), std::memory_order_relaxed);
  }

  // How many rows narrow dropped.
  uint64_t dropped() const { return dropped_.load(); }
  // The kDropped... bits of the values of sort key `key` a Null bound dropped.
  uint8_t dropped_kinds(size_t key) const {
    return key < kMostKeys ? static_cast<uint8_t>((dropped_kinds_.load() >> (4 * key)) & 15) : 0;
  }
  // Whether narrow read a column in a loop of its kind.
  bool ran_typed() const { return ran_typed_.load(); }
  // Whether narrow left out the ties of a later part than the bound's.
  bool left_ties() const { return left_ties_.load(); }
  // Whether narrow left out a row that tied the bound's first key, by a later key.
  bool left_by_later_keys() const { return left_later_.load(); }
  // The rows tying the first key that the later keys were tested on before they stopped (0
  // where they did not stop).
  uint64_t later_stopped_after() const { return later_stopped_.load() ? later_tried_.load() : 0; }

 private:
  static constexpr int64_t kExact = int64_t{1} << 53;

  static bool usable(const cells::Cell& c) {
    if (c.kind == cells::CellKind::Int) return c.i <= kExact && c.i >= -kExact;
    if (c.kind == cells::CellKind::Text) return true;
    return c.kind == cells::CellKind::Float && !std::isnan(c.f);
  }

  // Whether the bound may hold `c` as its sort key `key`.
  bool holdable(const cells::Cell& c, size_t key) const {
    if (c.kind == cells::CellKind::Null) return directions_[key] || later_keys_;
    return usable(c);
  }

  static uint8_t kind_bit(const cells::Cell& c) {
    switch (c.kind) {
      case cells::CellKind::Int:
        return kDroppedInts;
      case cells::CellKind::Float:
        return kDroppedFloats;
      case cells::CellKind::Text:
        return kDroppedTexts;
      default:
        return kDroppedBools;
    }
  }

  // The order of a row's sort key `key`, `c`, against the bound's, `b` (a held key) in that
  // key's direction: two Nulls tie, a Null sorts after every value ascending and before it
  // descending, two values of one bound kind by value; none where the order is not known here
  // (other kinds, numbers past 2^53, NaN), and the row is kept.
  std::optional<int> key_against(const cells::Cell& c, const cells::Cell& b, size_t key) const {
    using cells::CellKind;
    const bool descending = directions_[key];
    if (c.kind == CellKind::Null || b.kind == CellKind::Null) {
      if (c.kind == b.kind) return 0;
      const int r = c.kind == CellKind::Null ? 1 : -1;
      if (r < 0 && c.kind != CellKind::Bool && !usable(c)) return std::nullopt;
      return descending ? -r : r;
    }
    if (c.kind != b.kind || !usable(c)) return std::nullopt;
    int r = 0;
    if (c.kind == CellKind::Int) {
      r = (c.i > b.i) - (c.i < b.i);
    } else if (c.kind == CellKind::Text) {
      const int o = c.s.compare(b.s);
      r = (o > 0) - (o < 0);
    } else {
      r = (c.f > b.f) - (c.f < b.f);
    }
    return descending ? -r : r;
  }

  // Leaves out the rows of `selected` that sort after the bound by its held keys, the first
  // unequal one deciding (or tie every key, with `ties`); a row whose order is not known at a
  // key before one decides is kept.
  void narrow_later(const LabelColumns& batch, std::span<const size_t> columns,
                    const std::vector<cells::Cell>& bound, bool ties,
                    std::vector<uint32_t>& selected) const {
    uint64_t kinds = 0;
    uint64_t tied = 0;  // rows tying the first key
    uint64_t left = 0;  // of them, left out (by a later key or tying every key)
    bool later = false;
    size_t out = 0;
    for (const uint32_t k : selected) {
      const int64_t row = batch.rows[k];
      bool drop = ties;
      bool row_tied = false;
      for (size_t i = 0; i < bound.size(); ++i) {
        const cells::Cell c = cells::cell_at(batch.columns[columns[i]], row);
        const std::optional<int> o = key_against(c, bound[i], i);
        if (o && *o == 0) {
          row_tied = true;
          continue;
        }
        drop = o && *o > 0;
        if (drop) {
          if (bound[i].kind == cells::CellKind::Null && c.kind != cells::CellKind::Null) {
            kinds |= uint64_t{kind_bit(c)} << (4 * i);
          }
          later = later || i > 0;
        }
        break;
      }
      tied += row_tied;
      if (!drop) {
        selected[out++] = k;
      } else {
        left += row_tied;
      }
    }
    selected.resize(out);
    if (kinds != 0) dropped_kinds_.fetch_or(kinds, std::memory_order_relaxed);
    if (later) left_later_.store(true, std::memory_order_relaxed);
    if (trial_ && bound.size() > 1) judge_later_keys(tied, left);
  }

  // Adds a batch's rows tested on the later keys, `tried`, and those left out, `left`, and
  // stops the later keys once kTrialRows were tested and fewer than one in kPayingShare left
  // out. Whether they stop never changes an answer, so parts side by side may race here.
  void judge_later_keys(uint64_t tried, uint64_t left) const {
    const uint64_t all = later_tried_.fetch_add(tried, std::memory_order_relaxed) + tried;
    const uint64_t all_left = later_left_.fetch_add(left, std::memory_order_relaxed) + left;
    if (all >= kTrialRows && all_left * kPayingShare < all) {
      later_stopped_.store(true, std::memory_order_relaxed);
    }
  }

  // Narrows `selected` by the first sort key alone, its cells `cells`, against `bound`, the
  // first held key.
  void narrow_first(const LabelColumns& batch, const ColumnCells& cells, const cells::Cell& bound,
                    bool ties, std::vector<uint32_t>& selected) const {
    if (typed_ && narrow_typed(batch, cells, bound, ties, selected)) return;
    uint8_t kinds = 0;
    size_t out = 0;
    for (const uint32_t k : selected) {
      const cells::Cell c = cells::cell_at(cells, batch.rows[k]);
      if (!dropped(c, bound, ties, kinds)) selected[out++] = k;
    }
    selected.resize(out);
    if (kinds != 0) dropped_kinds_.fetch_or(kinds, std::memory_order_relaxed);
  }

  // Whether a row whose first key is `c` sorts strictly after `bound` (or, with `ties`, equals
  // it) and is left out: a Null key ascending after any value bound, or with ties a Null bound;
  // any bool, number within 2^53 (not NaN) or text after a Null bound (its kind added to
  // `kinds`); else a key of the bound's kind after it.
  bool dropped(const cells::Cell& c, const cells::Cell& bound, bool ties, uint8_t& kinds) const {
    if (c.kind == cells::CellKind::Null) {
      return bound.kind != cells::CellKind::Null ? !descending_ : ties;
    }
    if (bound.kind == cells::CellKind::Null) {
      if (c.kind == cells::CellKind::Bool) {
        kinds |= kDroppedBools;
        return true;
      }
      if (!usable(c)) return false;
      kinds |= c.kind == cells::CellKind::Int
                   ? kDroppedInts
                   : (c.kind == cells::CellKind::Float ? kDroppedFloats : kDroppedTexts);
      return true;
    }
    return c.kind == bound.kind && usable(c) && order(c, bound) > (ties ? -1 : 0);
  }

  // Keeps the positions of `selected` whose cell is valid and `keep(at)` holds (`at` the cell's
  // index in the column's buffers), or invalid and `keep_null`.
  template <class Keep>
  static void keep_cells(const LabelColumns& batch, const ColumnCells& cells, bool keep_null,
                         std::vector<uint32_t>& selected, Keep keep) {
    size_t out = 0;
    const int64_t* rows = batch.rows.data();
    if (cells.validity == nullptr) {
      for (const uint32_t k : selected) {
        if (keep(cells.offset + rows[k])) selected[out++] = k;
      }
    } else {
      for (const uint32_t k : selected) {
        const int64_t at = cells.offset + rows[k];
        const bool kept = cells::bit_at(cells.validity, at) ? keep(at) : keep_null;
        if (kept) selected[out++] = k;
      }
    }
    selected.resize(out);
  }

  // Whether some cell of `selected` is valid.
  static bool any_valid(const LabelColumns& batch, const ColumnCells& cells,
                        const std::vector<uint32_t>& selected) {
    if (cells.validity == nullptr) return !selected.empty();
    return std::any_of(selected.begin(), selected.end(), [&](uint32_t k) {
      return cells::bit_at(cells.validity, cells.offset + batch.rows[k]);
    });
  }

  // narrow over a column of numbers, texts or booleans in Arrow buffers (kept cells among them),
  // of tagged cells, or of a property no row has, with the answers of `dropped`; false for a
  // column of decoded values.
  bool narrow_typed(const LabelColumns& batch, const ColumnCells& cells, const cells::Cell& bound,
                    bool ties, std::vector<uint32_t>& selected) const {
    using K = ColumnCells::Kind;
    using cells::CellKind;
    const bool null_bound = bound.kind == CellKind::Null;
    const bool keep_null = descending_ && !(null_bound && ties);
    uint8_t kinds = 0;
    // A Null bound: every valid cell of these kinds sorts after it, but for numbers past 2^53
    // and NaN, which the TopN must still meet.
    switch (cells.kind) {
      case K::Absent:
        if (!keep_null) selected.clear();
        break;
      case K::Int32:
      case K::Int64: {
        const bool wide = cells.kind == K::Int64;
        const auto value = [&](int64_t at) {
          return wide ? static_cast<const int64_t*>(cells.values)[at]
                      : int64_t{static_cast<const int32_t*>(cells.values)[at]};
        };
        if (null_bound) {
          if (any_valid(batch, cells, selected)) kinds |= kDroppedInts;
          keep_cells(batch, cells, true, selected, [&](int64_t at) {
            const int64_t v = value(at);
            return v > kExact || v < -kExact;
          });
        } else if (bound.kind == CellKind::Int) {
          // Within 2^53 the bound moves by one to leave its ties out.
          if (descending_) {
            const int64_t b = ties ? bound.i + 1 : bound.i;
            keep_cells(batch, cells, true, selected, [&](int64_t at) {
              const int64_t v = value(at);
              return v >= b || v < -kExact;
            });
          } else {
            const int64_t b = ties ? bound.i - 1 : bound.i;
            keep_cells(batch, cells, false, selected, [&](int64_t at) {
              const int64_t v = value(at);
              return v <= b || v > kExact;
            });
          }
        } else {
          keep_cells(batch, cells, keep_null, selected, [](int64_t) { return true; });
        }
        break;
      }
      case K::Float32:
      case K::Float64: {
        const bool wide = cells.kind == K::Float64;
        const auto value = [&](int64_t at) {
          return wide ? static_cast<const double*>(cells.values)[at]
                      : static_cast<double>(static_cast<const float*>(cells.values)[at]);
        };
        if (null_bound) {
          if (any_valid(batch, cells, selected)) kinds |= kDroppedFloats;
          keep_cells(batch, cells, true, selected,
                     [&](int64_t at) { return std::isnan(value(at)); });
        } else if (bound.kind == CellKind::Float) {
          // NaN compares false both ways and is kept.
          const double b = bound.f;
          if (descending_ && ties) {
            keep_cells(batch, cells, true, selected, [&](int64_t at) { return !(value(at) <= b); });
          } else if (descending_) {
            keep_cells(batch, cells, true, selected, [&](int64_t at) { return !(value(at) < b); });
          } else if (ties) {
            keep_cells(batch, cells, false, selected,
                       [&](int64_t at) { return !(value(at) >= b); });
          } else {
            keep_cells(batch, cells, false, selected, [&](int64_t at) { return !(value(at) > b); });
          }
        } else {
          keep_cells(batch, cells, keep_null, selected, [](int64_t) { return true; });
        }
        break;
      }
      case K::Utf8:
      case K::LargeUtf8: {
        const bool large = cells.kind == K::LargeUtf8;
        const auto text = [&](int64_t at) {
          if (large) {
            const auto* offsets = static_cast<const int64_t*>(cells.offsets);
            return std::string_view(cells.text + offsets[at],
                                    static_cast<size_t>(offsets[at + 1] - offsets[at]));
          }
          const auto* offsets = static_cast<const int32_t*>(cells.offsets);
          return std::string_view(cells.text + offsets[at],
                                  static_cast<size_t>(offsets[at + 1] - offsets[at]));
        };
        if (null_bound) {
          if (any_valid(batch, cells, selected)) kinds |= kDroppedTexts;
          keep_cells(batch, cells, true, selected, [](int64_t) { return false; });
        } else if (bound.kind == CellKind::Text) {
          const std::string_view b = bound.s;
          if (descending_) {
            keep_cells(batch, cells, true, selected,
                       [&](int64_t at) { return ties ? text(at) > b : text(at) >= b; });
          } else {
            keep_cells(batch, cells, false, selected,
                       [&](int64_t at) { return ties ? text(at) < b : text(at) <= b; });
          }
        } else {
          keep_cells(batch, cells, keep_null, selected, [](int64_t) { return true; });
        }
        break;
      }
      case K::Bool:
        if (null_bound && any_valid(batch, cells, selected)) kinds |= kDroppedBools;
        keep_cells(batch, cells, keep_null, selected, [&](int64_t) { return !null_bound; });
        break;
      case K::Tagged:
        narrow_tagged(batch, cells.tagged, bound, ties, kinds, selected);
        break;
      default:
        return false;
    }
    if (kinds != 0) dropped_kinds_.fetch_or(kinds, std::memory_order_relaxed);
    ran_typed_.store(true, std::memory_order_relaxed);
    return true;
  }

  // narrow over tagged cells: each cell's tag read in place, a value of another kind through
  // `dropped`.
  void narrow_tagged(const LabelColumns& batch, const core::TaggedCell* tagged,
                     const cells::Cell& bound, bool ties, uint8_t& kinds,
                     std::vector<uint32_t>& selected) const {
    using Tag = core::TaggedCell::Tag;
    using cells::CellKind;
    const bool null_bound = bound.kind == CellKind::Null;
    const bool keep_null = descending_ && !(null_bound && ties);
    const CellKind of = bound.kind;
    const int64_t* rows = batch.rows.data();
    size_t out = 0;
    for (const uint32_t k : selected) {
      const core::TaggedCell& t = tagged[rows[k]];
      bool drop = false;
      switch (t.tag) {
        case Tag::Null:
          drop = !keep_null;
          break;
        case Tag::Int:
          if (of == CellKind::Int) {
            drop = descending_ ? (t.i < bound.i || (ties && t.i == bound.i)) && t.i >= -kExact
                               : (t.i > bound.i || (ties && t.i == bound.i)) && t.i <= kExact;
          } else if (null_bound && t.i <= kExact && t.i >= -kExact) {
            kinds |= kDroppedInts;
            drop = true;
          }
          break;
        case Tag::Float:
          if (of == CellKind::Float) {
            // NaN is kept.
            drop = descending_ ? t.f < bound.f || (ties && t.f == bound.f)
                               : t.f > bound.f || (ties && t.f == bound.f);
          } else if (null_bound && !std::isnan(t.f)) {
            kinds |= kDroppedFloats;
            drop = true;
          }
          break;
        case Tag::Text:
          if (of == CellKind::Text) {
            const std::string_view text(t.text, t.length);
            drop = descending_ ? text < bound.s || (ties && text == bound.s)
                               : text > bound.s || (ties && text == bound.s);
          } else if (null_bound) {
            kinds |= kDroppedTexts;
            drop = true;
          }
          break;
        case Tag::Bool:
          if (null_bound) {
            kinds |= kDroppedBools;
            drop = true;
          }
          break;
        case Tag::Other:
          drop = dropped(cells::cell_of(*t.other), bound, ties, kinds);
          break;
      }
      if (!drop) selected[out++] = k;
    }
    selected.resize(out);
  }

  // The order of two usable cells of one kind in the TopN's direction.
  int order(const cells::Cell& a, const cells::Cell& b) const {
    int r = 0;
    if (a.kind == cells::CellKind::Int) {
      r = (a.i > b.i) - (a.i < b.i);
    } else if (a.kind == cells::CellKind::Text) {
      const int c = a.s.compare(b.s);
      r = (c > 0) - (c < 0);
    } else {
      r = (a.f > b.f) - (a.f < b.f);
    }
    return descending_ ? -r : r;
  }

  const bool descending_;  // the first key's direction
  const std::vector<bool> directions_;
  const size_t held_most_;  // the most leading keys the bound holds
  const bool typed_;
  const bool ties_;
  const bool later_keys_;
  const bool trial_;
  mutable std::mutex mutex_;
  std::vector<cells::Cell> bound_;  // the held keys; none before a part keeps n rows
  size_t bound_part_ = 0;           // the earliest part whose kept rows hold the bound
  std::vector<std::string> texts_;  // the held texts' bytes, which bound_[i].s views
  mutable std::atomic<uint64_t> dropped_{0};
  mutable std::atomic<uint64_t> dropped_kinds_{0};  // 4 bits per sort key
  mutable std::atomic<bool> ran_typed_{false};
  mutable std::atomic<bool> left_ties_{false};
  mutable std::atomic<bool> left_later_{false};
  mutable std::atomic<uint64_t> later_tried_{0};  // rows tested on the later keys
  mutable std::atomic<uint64_t> later_left_{0};   // and left out there
  mutable std::atomic<bool> later_stopped_{false};
};

}  // namespace zelkra::query::exec
