// One sort record of a text v4 build: a key (a term, or a native-filter sort key) and a kind
// with its fields. Runs, merges and the final stream are in the total order below: keys
// byte-wise (a proper prefix first), then kind (NativeFilter < TermChange < TermStatDelta <
// Occurrence), then the kind's fields (TermChange: mutation, then sign with -1 first;
// TermStatDelta: signed delta; Occurrence: ordinal, position, document length).
#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace zelkra::storage::text_v4 {

struct SortRecord {
  enum class Kind : uint8_t { NativeFilter = 0, TermChange = 1, TermStatDelta = 2, Occurrence = 3 };

  std::string key;
  Kind kind = Kind::Occurrence;
  uint64_t ordinal = 0;   // NativeFilter, Occurrence: live document ordinal
  uint64_t mutation = 0;  // TermChange: mutation ordinal
  int8_t sign = 1;        // TermChange: +1 or -1
  int64_t delta = 0;      // TermStatDelta
  uint32_t position = 0;  // Occurrence
  uint32_t document_length = 0;

  static SortRecord native_filter(std::string key, uint64_t ordinal) {
    SortRecord r{std::move(key), Kind::NativeFilter};
    r.ordinal = ordinal;
    return r;
  }
  static SortRecord term_change(std::string key, uint64_t mutation, int8_t sign) {
    SortRecord r{std::move(key), Kind::TermChange};
    r.mutation = mutation;
    r.sign = sign;
    return r;
  }
  static SortRecord term_stat_delta(std::string key, int64_t delta) {
    SortRecord r{std::move(key), Kind::TermStatDelta};
    r.delta = delta;
    return r;
  }
  static SortRecord occurrence(std::string key, uint64_t ordinal, uint32_t position,
                               uint32_t document_length) {
    SortRecord r{std::move(key), Kind::Occurrence};
    r.ordinal = ordinal;
    r.position = position;
    r.document_length = document_length;
    return r;
  }

  // The order of two records of one key: kind, then the kind's own fields.
  static std::strong_ordering order_within_key(const SortRecord& a, const SortRecord& b) {
    if (a.kind != b.kind) return a.kind <=> b.kind;
    switch (a.kind) {
      case Kind::NativeFilter:
        return a.ordinal <=> b.ordinal;
      case Kind::TermChange:
        if (a.mutation != b.mutation) return a.mutation <=> b.mutation;
        return a.sign <=> b.sign;
      case Kind::TermStatDelta:
        return a.delta <=> b.delta;
      case Kind::Occurrence:
        if (a.ordinal != b.ordinal) return a.ordinal <=> b.ordinal;
        if (a.position != b.position) return a.position <=> b.position;
        return a.document_length <=> b.document_length;
    }
    return std::strong_ordering::equal;
  }

  friend std::strong_ordering operator<=>(const SortRecord& a, const SortRecord& b) {
    if (auto c = a.key.compare(b.key); c != 0)
      return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    return order_within_key(a, b);
  }
  // Duplicates compare equal on the key, the kind and its own fields only.
  friend bool operator==(const SortRecord& a, const SortRecord& b) {
    return (a <=> b) == std::strong_ordering::equal;
  }
};

}  // namespace zelkra::storage::text_v4
