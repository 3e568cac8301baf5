// OrdinalFilter: the row ordinals of one segment a query may score: every row (unrestricted), a
// strictly ascending list (sparse) or a bitmap of ceil(rows / 64) × 8 bytes, ordinal o at bit
// o % 8 of byte o / 8 (dense). A decoded dense filter posting is its block's raw bytes as is.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelkra::storage::vector_v6 {

class OrdinalFilter {
 public:
  enum class Form { Unrestricted, Sparse, Dense };

  static OrdinalFilter unrestricted() { return OrdinalFilter(Form::Unrestricted, {}, {}); }
  static OrdinalFilter sparse(std::vector<uint64_t> ordinals) {
    return OrdinalFilter(Form::Sparse, std::move(ordinals), {});
  }
  static OrdinalFilter dense(std::string bitmap) {
    return OrdinalFilter(Form::Dense, {}, std::move(bitmap));
  }

  Form form() const { return form_; }
  const std::vector<uint64_t>& ordinals() const { return ordinals_; }
  const std::string& bitmap() const { return bitmap_; }

  // Unrestricted holds every ordinal; dense tests the bit (an ordinal past the bitmap is not
  // held); sparse bisects.
  bool contains(uint64_t ordinal) const;
  // The ordinals held, ascending (not for an unrestricted filter).
  std::vector<uint64_t> to_list() const;

  // Two lists merge and stay sparse while shorter than ceil(rows / 64), else become a bitmap;
  // two bitmaps of equal length are OR-ed (Invariant "vector v6 dense query filter lengths
  // diverged"); a list is set into a bitmap ("vector v6 filter ordinal leaves vector rows",
  // "vector v6 filter ordinal leaves bitmap"). Unrestricted absorbs.
  static OrdinalFilter union_of(const OrdinalFilter& a, const OrdinalFilter& b, uint64_t rows);
  // Two lists intersect; two bitmaps are AND-ed and become a list when 8 × the bits set is
  // below the bitmap length; a list and a bitmap keep the listed ordinals whose bit is set.
  // Unrestricted is neutral.
  static OrdinalFilter intersect(const OrdinalFilter& a, const OrdinalFilter& b, uint64_t rows);

 private:
  OrdinalFilter(Form form, std::vector<uint64_t> ordinals, std::string bitmap)
      : form_(form), ordinals_(std::move(ordinals)), bitmap_(std::move(bitmap)) {}

  Form form_;
  std::vector<uint64_t> ordinals_;
  std::string bitmap_;
};

}  // namespace zelkra::storage::vector_v6
