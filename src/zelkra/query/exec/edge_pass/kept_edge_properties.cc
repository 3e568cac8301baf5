/*
 * Lays edges out as runs of targets under ascending sources, and packs each property column as
 * offsets from its least cell. Edges must be added in ascending (source, target) order with one
 * push per column for each edge, so that a row number indexes the targets and the columns alike.
 * finish() then closes the last run and narrows the cells, and the lookups need it, since they
 * read starts[i + 1]. A lookup searches the sources first and then the targets of one run.
 */
#include "zelkra/query/exec/edge_pass/kept_edge_properties.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

namespace zelkra::query::exec {
namespace {

// `offset` in `width` bytes at `out`, and back: as an integer of that width, so that the bytes
// read back are those written on any host.
template <typename T>
void store_as(uint8_t* out, uint64_t offset) {
  const auto narrow = static_cast<T>(offset);
  std::memcpy(out, &narrow, sizeof narrow);
}

template <typename T>
uint64_t load_as(const uint8_t* in) {
  T narrow;
  std::memcpy(&narrow, in, sizeof narrow);
  return narrow;
}

void store(uint8_t* out, size_t width, uint64_t offset) {
  switch (width) {
    case 1:
      return store_as<uint8_t>(out, offset);
    case 2:
      return store_as<uint16_t>(out, offset);
    case 4:
      return store_as<uint32_t>(out, offset);
    default:
      return store_as<uint64_t>(out, offset);
  }
}

uint64_t load(const uint8_t* in, size_t width) {
  switch (width) {
    case 1:
      return load_as<uint8_t>(in);
    case 2:
      return load_as<uint16_t>(in);
    case 4:
      return load_as<uint32_t>(in);
    default:
      return load_as<uint64_t>(in);
  }
}

}  // namespace

// Splits a value into a tag and a 64-bit cell. A null keeps cell 0, which counts in the spread: a
// null among years 2000 to 2025 makes the range 0 to 2025 and the width two bytes.
void KeptEdgeProperties::Column::push(RuntimeValue value) {
  Tag tag = kAbsent;
  int64_t cell = 0;
  if (value.is_null()) {
  } else if (const int64_t* i = value.get_if<int64_t>()) {
    tag = kInteger;
    cell = *i;
  } else if (const double* d = value.get_if<double>()) {
    tag = kFloat;
    // The spread of floats is that of their bit patterns, not of their numbers: 1.0 and 2.0 lie
    // 2^52 apart and need eight bytes.
    cell = std::bit_cast<int64_t>(*d);
  } else {
    tag = kOther;
    cell = static_cast<int64_t>(others_.size());
    others_.push_back(std::move(value));
  }
  if (wide_.empty()) {
    uniform_ = tag;
  } else if (!mixed_ && tag != uniform_) {
    // The first differing tag gives the earlier rows theirs. wide_ does not hold the current row
    // yet, so after 3, 4 a null fills two kInteger tags and then appends its own.
    mixed_ = true;
    tags_.assign(wide_.size(), uniform_);
  }
  if (mixed_) tags_.push_back(tag);
  wide_.push_back(cell);
}

void KeptEdgeProperties::Column::finish() {
  // With no rows there is no least or greatest cell to dereference; cell() then answers through
  // its wide_ branch.
  if (wide_.empty()) return;
  const auto [low, high] = std::minmax_element(wide_.begin(), wide_.end());
  // The spread as unsigned: the difference of any two int64 fits in 64 unsigned bits.
  const uint64_t spread = static_cast<uint64_t>(*high) - static_cast<uint64_t>(*low);
  // Cells -128 and 127 have a spread of 255 and take one byte each; -128 and 128 have 256 and take
  // two.
  width_ = spread <= 0xFF ? 1 : spread <= 0xFFFF ? 2 : spread <= 0xFFFFFFFF ? 4 : 8;
  base_ = *low;
  narrow_.resize(wide_.size() * width_);
  uint8_t* out = narrow_.data();
  for (const int64_t cell : wide_) {
    const uint64_t offset = static_cast<uint64_t>(cell) - static_cast<uint64_t>(base_);
    store(out, width_, offset);
    out += width_;
  }
  // Swapping with an empty vector gives the memory back, where clear() would keep the capacity.
  std::vector<int64_t>().swap(wide_);
  tags_.shrink_to_fit();
}

int64_t KeptEdgeProperties::Column::cell(size_t row) const {
  if (narrow_.empty()) return row < wide_.size() ? wide_[row] : 0;
  const uint64_t offset = load(narrow_.data() + row * width_, width_);
  // Unsigned addition wraps, undoing the subtraction made in finish() even where the offset
  // exceeds the int64 range.
  return static_cast<int64_t>(static_cast<uint64_t>(base_) + offset);
}

RuntimeValue KeptEdgeProperties::Column::at(size_t row) const {
  switch (tag(row)) {
    case kInteger:
      return RuntimeValue::integer(cell(row));
    case kFloat:
      return RuntimeValue::floating(std::bit_cast<double>(cell(row)));
    case kOther:
      return others_[static_cast<size_t>(cell(row))];
    default:
      return RuntimeValue::null();
  }
}

uint64_t KeptEdgeProperties::Column::memory_bytes() const {
  uint64_t bytes = tags_.capacity() + wide_.capacity() * sizeof(int64_t) + narrow_.capacity() +
                   others_.capacity() * sizeof(RuntimeValue);
  for (const RuntimeValue& v : others_) {
    if (const std::string* text = v.get_if<std::string>()) bytes += text->capacity();
  }
  return bytes;
}

void KeptEdgeProperties::add(const core::NodeId& src, const core::NodeId& dst) {
  // A run opens when the source differs from the last one. A source that came back later would
  // open a second run, and the binary searches rely on one run per source.
  if (sources.empty() || sources.back() != src) {
    sources.push_back(src);
    starts.push_back(targets.size());
  }
  targets.push_back(dst);
}

void KeptEdgeProperties::finish() {
  // The closing start ends the last run: two sources with 2 and 3 edges turn {0, 2} into {0, 2,
  // 5}.
  starts.push_back(targets.size());
  sources.shrink_to_fit();
  starts.shrink_to_fit();
  targets.shrink_to_fit();
  for (Column& column : columns) column.finish();
}

std::pair<size_t, size_t> KeptEdgeProperties::rows_of(const core::NodeId& src) const {
  const auto it = std::lower_bound(sources.begin(), sources.end(), src);
  if (it == sources.end() || *it != src) return {0, 0};
  const auto i = static_cast<size_t>(it - sources.begin());
  return {starts[i], starts[i + 1]};
}

std::optional<size_t> KeptEdgeProperties::row_of(const core::NodeId& src,
                                                 const core::NodeId& dst) const {
  const auto [first, last] = rows_of(src);
  const auto begin = targets.begin() + static_cast<ptrdiff_t>(first);
  const auto end = targets.begin() + static_cast<ptrdiff_t>(last);
  const auto it = std::lower_bound(begin, end, dst);
  // The end is tested first, because it may be the first target of the next run or lie past the
  // last target.
  if (it == end || *it != dst) return std::nullopt;
  return static_cast<size_t>(it - targets.begin());
}

std::optional<size_t> KeptEdgeProperties::row_of_ascending(Cursor& at, const core::NodeId& src,
                                                           const core::NodeId& dst) const {
  const size_t n = sources.size();
  // When this source is not below src the cursor stays, so further targets of one source cost no
  // source search.
  size_t i = at.source;
  // Every source before the cursor is below every end asked before, so below src too.
  if (i < n && sources[i] < src) {
    size_t low = i + 1;
    size_t probe = i + 1;
    // From a cursor at 10 the probes are 11, 12, 14 and 18. If the source at 14 is below src and
    // the one at 18 is not, the search covers rows 15 to 17 of the sources and answers 18 when
    // none of them fits.
    for (size_t step = 1; probe < n && sources[probe] < src; step <<= 1) {
      low = probe + 1;
      probe += step;
    }
    const auto first = sources.begin() + static_cast<ptrdiff_t>(low);
    const auto last = sources.begin() + static_cast<ptrdiff_t>(std::min(probe, n));
    i = static_cast<size_t>(std::lower_bound(first, last, src) - sources.begin());
    at.source = i;
  }
  if (i == n || sources[i] != src) return std::nullopt;
  // The cursor keeps no place among the targets: the whole run is searched each time, so asking
  // the same pair again works.
  const auto begin = targets.begin() + static_cast<ptrdiff_t>(starts[i]);
  const auto end = targets.begin() + static_cast<ptrdiff_t>(starts[i + 1]);
  const auto it = std::lower_bound(begin, end, dst);
  if (it == end || *it != dst) return std::nullopt;
  return static_cast<size_t>(it - targets.begin());
}

uint64_t KeptEdgeProperties::memory_bytes() const {
  uint64_t bytes = sizeof(*this) + sources.capacity() * sizeof(core::NodeId) +
                   starts.capacity() * sizeof(uint64_t) + targets.capacity() * sizeof(core::NodeId);
  for (const Column& c : columns) bytes += c.memory_bytes();
  return bytes;
}

}  // namespace zelkra::query::exec
