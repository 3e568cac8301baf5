/*
 * Membership tests, listing, union and intersection over the three forms of a row filter. Each set
 * operation settles unrestricted operands first, then handles two lists, two bitmaps, and finally
 * one of each. Results move between list and bitmap according to which takes less room at 8 bytes
 * per listed ordinal. The code relies on lists being strictly ascending, and on bitmaps combined
 * with each other having equal length.
 */
#include "zelkra/storage/search/vector/delta/ordinal_filter.h"

#include <algorithm>
#include <bit>
#include <iterator>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/search/vector/delta/filter_postings.h"

namespace zelkra::storage::vector_v6 {

using core::StorageError;

namespace {

// The size test comes first and short-circuits, so an ordinal past the end reads as unset instead
// of out of bounds. Ordinal 13 is bit 5 of byte 1.
bool bit_set(const std::string& bitmap, uint64_t ordinal) {
  return ordinal / 8 < bitmap.size() &&
         (static_cast<uint8_t>(bitmap[ordinal / 8]) >> (ordinal % 8) & 1) != 0;
}

// Takes the bitmap by value, so a caller can pass another filter's bitmap and that filter stays
// unchanged.
std::string bitmap_from_list(const std::vector<uint64_t>& ordinals, uint64_t rows,
                             std::string bitmap) {
  for (const uint64_t o : ordinals) {
    // Bitmap length alone cannot catch this: 65 rows occupy 16 bytes, where ordinal 70 would fit
    // although no such row exists.
    if (o >= rows) throw StorageError::invariant("vector v6 filter ordinal leaves vector rows");
    // Guards the write below when the bitmap passed in is shorter than rows calls for.
    if (o / 8 >= bitmap.size()) {
      throw StorageError::invariant("vector v6 filter ordinal leaves bitmap");
    }
    bitmap[o / 8] = static_cast<char>(static_cast<uint8_t>(bitmap[o / 8]) | (1u << (o % 8)));
  }
  return bitmap;
}

// The callers loop over the length of one bitmap while indexing the other, so unequal lengths
// would read past the shorter one.
void check_lengths(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) {
    throw StorageError::invariant("vector v6 dense query filter lengths diverged");
  }
}

}  // namespace

bool OrdinalFilter::contains(uint64_t ordinal) const {
  switch (form_) {
    case Form::Unrestricted:
      return true;
    case Form::Dense:
      return bit_set(bitmap_, ordinal);
    case Form::Sparse:
      // Bisecting needs ascending ordinals; sparse() neither sorts nor checks them, so whoever
      // builds the list must keep the order.
      return std::binary_search(ordinals_.begin(), ordinals_.end(), ordinal);
  }
  return false;
}

std::vector<uint64_t> OrdinalFilter::to_list() const {
  if (form_ == Form::Sparse) return ordinals_;
  std::vector<uint64_t> out;
  // An unrestricted filter has an empty bitmap and would yield an empty list here, so callers have
  // to look at form() first.
  for (uint64_t o = 0; o < uint64_t{bitmap_.size()} * 8; ++o) {
    if (bit_set(bitmap_, o)) out.push_back(o);
  }
  return out;
}

OrdinalFilter OrdinalFilter::union_of(const OrdinalFilter& a, const OrdinalFilter& b,
                                      uint64_t rows) {
  if (a.form_ == Form::Unrestricted || b.form_ == Form::Unrestricted) return unrestricted();
  if (a.form_ == Form::Sparse && b.form_ == Form::Sparse) {
    std::vector<uint64_t> merged;
    merged.reserve(a.ordinals_.size() + b.ordinals_.size());
    std::set_union(a.ordinals_.begin(), a.ordinals_.end(), b.ordinals_.begin(), b.ordinals_.end(),
                   std::back_inserter(merged));
    // The limit is the bitmap's length in 8-byte words. With 1,000 rows that is 16: a list of 15
    // ordinals stays sparse, while 16 would already fill the bitmap's 128 bytes.
    if (merged.size() < rows / 64 + (rows % 64 != 0)) return sparse(std::move(merged));
    return dense(bitmap_from_list(merged, rows, std::string(bitmap_bytes(rows), '\0')));
  }
  if (a.form_ == Form::Dense && b.form_ == Form::Dense) {
    check_lengths(a.bitmap_, b.bitmap_);
    std::string out = a.bitmap_;
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(out[i] | b.bitmap_[i]);
    return dense(std::move(out));
  }
  // One operand is dense and the other sparse by now. The union holds at least the bitmap's bits,
  // so it stays dense.
  const OrdinalFilter& bitmap = a.form_ == Form::Dense ? a : b;
  const OrdinalFilter& list = a.form_ == Form::Dense ? b : a;
  return dense(bitmap_from_list(list.ordinals_, rows, bitmap.bitmap_));
}

OrdinalFilter OrdinalFilter::intersect(const OrdinalFilter& a, const OrdinalFilter& b,
                                       uint64_t /*rows*/) {
  if (a.form_ == Form::Unrestricted) return b;
  if (b.form_ == Form::Unrestricted) return a;
  if (a.form_ == Form::Sparse && b.form_ == Form::Sparse) {
    std::vector<uint64_t> out;
    std::set_intersection(a.ordinals_.begin(), a.ordinals_.end(), b.ordinals_.begin(),
                          b.ordinals_.end(), std::back_inserter(out));
    return sparse(std::move(out));
  }
  if (a.form_ == Form::Dense && b.form_ == Form::Dense) {
    check_lengths(a.bitmap_, b.bitmap_);
    std::string out = a.bitmap_;
    uint64_t bits = 0;
    for (size_t i = 0; i < out.size(); ++i) {
      out[i] = static_cast<char>(out[i] & b.bitmap_[i]);
      bits += std::popcount(static_cast<uint8_t>(out[i]));
    }
    // The same break-even as in union_of: in a 128-byte bitmap 15 set bits make 120 bytes as a
    // list and convert, 16 do not.
    if (bits * 8 < out.size()) return sparse(dense(std::move(out)).to_list());
    return dense(std::move(out));
  }
  const OrdinalFilter& bitmap = a.form_ == Form::Dense ? a : b;
  const OrdinalFilter& list = a.form_ == Form::Dense ? b : a;
  std::vector<uint64_t> out;
  // Walking the list keeps the result ascending. A listed ordinal past the bitmap drops out here,
  // whereas union_of throws for it.
  for (const uint64_t o : list.ordinals_) {
    if (bit_set(bitmap.bitmap_, o)) out.push_back(o);
  }
  return sparse(std::move(out));
}

}  // namespace zelkra::storage::vector_v6
