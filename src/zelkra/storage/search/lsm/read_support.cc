/*
 * Keeps sets of row ordinals as a list or a bitmap, ranks scored candidates, adds up live counts
 * from segment statistics and converts filter values. unite and intersect take their operands by
 * value, let by_forms pick the case and reuse an operand's storage where they can. A list must be
 * ascending, since lookups and merges rely on it; in a bitmap, bit r stands for ordinal r. Broken
 * sets and scores throw StorageError, while totals and filters that cannot be derived come back as
 * nullopt.
 */
#include "zelkra/storage/search/lsm/read_support.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <iterator>
#include <limits>

namespace zelkra::storage::search {

using core::StorageError;

namespace {

// Rounds up without computing rows + 63, which would wrap near the u64 maximum: 64 rows need 1
// word, 65 need 2 and 0 need none.
uint64_t bitmap_words(uint64_t rows) { return rows / 64 + (rows % 64 != 0); }

bool bitmap_has(const std::string& bitmap, uint64_t r) {
  // Bits count from the lowest of each byte: ordinal 10 is bit 2 of byte 1. Ordinals past the end
  // read as absent.
  return r / 8 < bitmap.size() && (static_cast<uint8_t>(bitmap[r / 8]) >> (r % 8) & 1) != 0;
}

void bitmap_set(std::string& bitmap, uint64_t r, uint64_t rows, const OrdinalFilterErrors& errors) {
  // Neither check covers the other: bitmaps built here are padded to whole words, so with 65 rows
  // ordinal 70 fits the 16 bytes but is no row, while a bitmap handed in may be shorter than its
  // rows need.
  if (r >= rows) throw StorageError::invariant(std::string(errors.ordinal_leaves_rows));
  if (r / 8 >= bitmap.size()) {
    throw StorageError::invariant(std::string(errors.ordinal_leaves_bitmap));
  }
  bitmap[r / 8] = static_cast<char>(static_cast<uint8_t>(bitmap[r / 8]) | (1u << (r % 8)));
}

// The AND of two bitmaps of one length into `x`; the list of its set bits when 8 x their count
// is below the bitmap's length.
OrdinalFilter and_bitmaps(OrdinalFilter::Dense& x, const OrdinalFilter::Dense& y, uint64_t rows,
                          const OrdinalFilterErrors& errors) {
  uint64_t set = 0;
  for (size_t i = 0; i < x.bitmap.size(); ++i) {
    x.bitmap[i] = static_cast<char>(x.bitmap[i] & y.bitmap[i]);
    set += static_cast<uint64_t>(std::popcount(static_cast<uint8_t>(x.bitmap[i])));
  }
  // A list costs 8 bytes a member, so it is used only when smaller: for a 16-byte bitmap, 1 member
  // becomes a list and 2 stay a bitmap.
  if (8 * set >= x.bitmap.size()) return OrdinalFilter{std::move(x)};
  std::vector<uint64_t> ordinals;
  ordinals.reserve(set);
  for (uint64_t r = 0; r / 8 < x.bitmap.size(); ++r) {
    if (!bitmap_has(x.bitmap, r)) continue;
    if (r >= rows) {
      // Ordinals ascend, so all that follow are past the rows too. An empty error text means such
      // bits are dropped; otherwise they are an error.
      if (errors.bits_past_rows.empty()) break;
      throw StorageError::invariant(std::string(errors.bits_past_rows));
    }
    ordinals.push_back(r);
  }
  return OrdinalFilter::sparse(std::move(ordinals));
}

// Runs the case of a binary operation by the forms of `a` and `b`: two lists, a list and a
// bitmap (either way round), or two bitmaps, which must be of one length.
template <class Lists, class Mixed, class Bitmaps>
OrdinalFilter by_forms(OrdinalFilter& a, OrdinalFilter& b, const OrdinalFilterErrors& errors,
                       Lists lists, Mixed mixed, Bitmaps bitmaps) {
  auto* sa = std::get_if<OrdinalFilter::Sparse>(&a.form);
  auto* sb = std::get_if<OrdinalFilter::Sparse>(&b.form);
  if (sa && sb) return lists(sa->ordinals, sb->ordinals);
  if (sa || sb) {
    // The list goes first whichever side it came from, which works because union and intersection
    // do not depend on operand order.
    return mixed(*(sa ? sa : sb), std::get<OrdinalFilter::Dense>(sa ? b.form : a.form));
  }
  auto& da = std::get<OrdinalFilter::Dense>(a.form);
  const auto& db = std::get<OrdinalFilter::Dense>(b.form);
  // The handlers index the second bitmap by the first one's length, so the two must agree.
  if (da.bitmap.size() != db.bitmap.size()) {
    throw StorageError::invariant(std::string(errors.lengths_diverged));
  }
  return bitmaps(da, db);
}

// Adds a signed change to a running u64 total; false when it leaves the range.
bool add_signed(uint64_t& total, int64_t change) {
  // On overflow the builtin still stores the wrapped sum in `total`, so a caller must discard it
  // after false.
  if (change >= 0) return !__builtin_add_overflow(total, static_cast<uint64_t>(change), &total);
  // Negating INT64_MIN directly would overflow; adding 1 before and after the negation yields
  // 2^63.
  const uint64_t magnitude = static_cast<uint64_t>(-(change + 1)) + 1;
  if (magnitude > total) return false;
  total -= magnitude;
  return true;
}

}  // namespace

bool OrdinalFilter::contains(uint64_t ordinal) const {
  if (const auto* d = std::get_if<Dense>(&form)) return bitmap_has(d->bitmap, ordinal);
  const auto& list = std::get<Sparse>(form).ordinals;
  return std::binary_search(list.begin(), list.end(), ordinal);
}

uint64_t OrdinalFilter::bytes() const {
  if (const auto* d = std::get_if<Dense>(&form)) return d->bitmap.size();
  const uint64_t members = std::get<Sparse>(form).ordinals.size();
  // Saturates at the u64 maximum instead of wrapping to a small size.
  return members > std::numeric_limits<uint64_t>::max() / 8 ? std::numeric_limits<uint64_t>::max()
                                                            : 8 * members;
}

std::vector<uint64_t> OrdinalFilter::to_list() const {
  if (const auto* s = std::get_if<Sparse>(&form)) return s->ordinals;
  const std::string& bitmap = std::get<Dense>(form).bitmap;
  std::vector<uint64_t> out;
  for (uint64_t r = 0; r / 8 < bitmap.size(); ++r) {
    if (bitmap_has(bitmap, r)) out.push_back(r);
  }
  return out;
}

OrdinalFilter OrdinalFilter::smaller_form(std::vector<uint64_t> ordinals, uint64_t rows,
                                          const OrdinalFilterErrors& errors) {
  // Weighs 8 bytes per ordinal against 8 bytes per bitmap word, a tie going to the bitmap: 200
  // rows take 4 words, so 3 ordinals stay a list and 4 become a bitmap.
  if (ordinals.size() < bitmap_words(rows)) return sparse(std::move(ordinals));
  std::string bitmap(bitmap_words(rows) * 8, '\0');
  for (const uint64_t r : ordinals) bitmap_set(bitmap, r, rows, errors);
  return dense(std::move(bitmap));
}

OrdinalFilter OrdinalFilter::unite(OrdinalFilter a, OrdinalFilter b, uint64_t rows,
                                   const OrdinalFilterErrors& errors) {
  return by_forms(
      a, b, errors,
      [&](const std::vector<uint64_t>& x, const std::vector<uint64_t>& y) {
        std::vector<uint64_t> merged;
        merged.reserve(x.size() + y.size());
        std::set_union(x.begin(), x.end(), y.begin(), y.end(), std::back_inserter(merged));
        return smaller_form(std::move(merged), rows, errors);
      },
      [&](Sparse& list, Dense& bitmap) {
        // A union only adds members, so the bitmap is filled in place and stays a bitmap.
        for (const uint64_t r : list.ordinals) bitmap_set(bitmap.bitmap, r, rows, errors);
        return OrdinalFilter{std::move(bitmap)};
      },
      [](Dense& x, const Dense& y) {
        for (size_t i = 0; i < x.bitmap.size(); ++i) {
          x.bitmap[i] = static_cast<char>(x.bitmap[i] | y.bitmap[i]);
        }
        return OrdinalFilter{std::move(x)};
      });
}

OrdinalFilter OrdinalFilter::intersect(OrdinalFilter a, OrdinalFilter b, uint64_t rows,
                                       const OrdinalFilterErrors& errors) {
  return by_forms(
      a, b, errors,
      [](const std::vector<uint64_t>& x, const std::vector<uint64_t>& y) {
        std::vector<uint64_t> common;
        std::set_intersection(x.begin(), x.end(), y.begin(), y.end(), std::back_inserter(common));
        return sparse(std::move(common));
      },
      [](Sparse& list, const Dense& bitmap) {
        // Ordinals beyond the bitmap's end read as absent and are removed.
        std::erase_if(list.ordinals, [&](uint64_t r) { return !bitmap_has(bitmap.bitmap, r); });
        return OrdinalFilter{std::move(list)};
      },
      [&](Dense& x, const Dense& y) { return and_bitmaps(x, y, rows, errors); });
}

std::vector<std::pair<uint32_t, double>> rank_scored_ordinals(
    std::vector<std::pair<double, uint32_t>> scored) {
  // Must run before the sort: a NaN would break the strict ordering that stable_sort requires.
  for (const auto& [score, ordinal] : scored) {
    if (!std::isfinite(score))
      throw StorageError::invariant("search candidate score is not finite");
  }
  // Highest score first, the lower ordinal winning a tie: (0.5, 7), (0.9, 3), (0.5, 2) come out as
  // ordinals 3, 2, 7.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second < b.second;
  });
  std::vector<std::pair<uint32_t, double>> out;
  out.reserve(scored.size());
  for (const auto& [score, ordinal] : scored) out.emplace_back(ordinal, score);
  return out;
}

// Replays the segments in order: a base must state absolute totals and restarts the sum, other
// roles must state signed changes. A base of 4 documents and length 40, then -1 and -10, gives 3
// and 30. No segments give 0 and 0.
std::optional<std::pair<uint64_t, uint64_t>> text_live_totals(
    const std::vector<catalog::SearchSegmentRef>& segments) {
  uint64_t documents = 0, length = 0;
  for (const catalog::SearchSegmentRef& s : segments) {
    const auto* text = std::get_if<catalog::TextSegmentStats>(&s.stats.variant);
    if (!text || text->term_df_violation_count != 0) return std::nullopt;
    const auto* doc_abs = std::get_if<uint64_t>(&text->doc_count.value);
    const auto* len_abs = std::get_if<uint64_t>(&text->total_len.value);
    if (s.role == catalog::SearchSegmentRole::Base) {
      if (!doc_abs || !len_abs) return std::nullopt;
      documents = *doc_abs;
      length = *len_abs;
    } else {
      if (doc_abs || len_abs) return std::nullopt;
      if (!add_signed(documents, std::get<int64_t>(text->doc_count.value)) ||
          !add_signed(length, std::get<int64_t>(text->total_len.value))) {
        return std::nullopt;
      }
    }
    // Tested after each segment, not just at the end: -4 documents and -30 length on 4 and 40
    // would leave length 10 without a document.
    if (documents == 0 && length != 0) return std::nullopt;
  }
  return std::pair{documents, length};
}

// The same replay for vectors. Unlike in live_statistics, an absolute count outside a base is not
// a reset but makes the result nullopt.
std::optional<uint64_t> vector_live_count(const std::vector<catalog::SearchSegmentRef>& segments) {
  uint64_t live = 0;
  for (const catalog::SearchSegmentRef& s : segments) {
    const auto* vector = std::get_if<catalog::VectorSegmentStats>(&s.stats.variant);
    if (!vector) return std::nullopt;
    const auto* absolute = std::get_if<uint64_t>(&vector->live_count.value);
    if (s.role == catalog::SearchSegmentRole::Base) {
      if (!absolute) return std::nullopt;
      live = *absolute;
    } else if (absolute || !add_signed(live, std::get<int64_t>(vector->live_count.value))) {
      return std::nullopt;
    }
  }
  return live;
}

// All or nothing: one value that cannot be converted gives nullopt for the whole filter, never a
// filter with a value left out. Properties keep their input order, and one without values stays
// with an empty list.
std::optional<std::vector<std::pair<std::string, std::vector<FilterValue>>>>
native_filter_from_values(const std::vector<std::pair<std::string, std::vector<core::Value>>>& in) {
  std::vector<std::pair<std::string, std::vector<FilterValue>>> out;
  out.reserve(in.size());
  for (const auto& [property, values] : in) {
    std::vector<FilterValue> converted;
    converted.reserve(values.size());
    for (const core::Value& v : values) {
      const auto& data = v.data();
      switch (v.kind()) {
        case core::Value::Kind::Bool:
          converted.push_back(FilterValue::boolean(std::get<bool>(data)));
          break;
        case core::Value::Kind::I64:
          converted.push_back(FilterValue::i64(std::get<int64_t>(data)));
          break;
        case core::Value::Kind::F64: {
          const double d = std::get<double>(data);
          if (!std::isfinite(d)) return std::nullopt;
          converted.push_back(FilterValue::f64(d));
          break;
        }
        case core::Value::Kind::Str:
          converted.push_back(FilterValue::str(std::get<std::string>(data)));
          break;
        case core::Value::Kind::Bytes: {
          const auto& b = std::get<std::vector<uint8_t>>(data);
          converted.push_back(FilterValue::byte_string(std::string(b.begin(), b.end())));
          break;
        }
        case core::Value::Kind::Date:
          converted.push_back(FilterValue::date(std::get<core::Date>(data).days));
          break;
        case core::Value::Kind::DateTime:
          converted.push_back(FilterValue::date_time(std::get<core::DateTime>(data).micros));
          break;
        default:
          return std::nullopt;
      }
    }
    std::stable_sort(converted.begin(), converted.end());
    // unique drops only equal neighbours, hence the sort before it: 3, 1, 3 becomes 1, 3.
    converted.erase(std::unique(converted.begin(), converted.end()), converted.end());
    out.emplace_back(property, std::move(converted));
  }
  return out;
}

// Built and returned, not thrown: the caller has to write the throw.
StorageError err_text_v4_sparse_mask_ordinal_overflow() {
  return StorageError::invariant("text v4 sparse mask ordinal overflows");
}

StorageError err_vector_v5_block_range_overflow() {
  return StorageError::invariant("vector v5 block range overflows u64");
}

}  // namespace zelkra::storage::search
