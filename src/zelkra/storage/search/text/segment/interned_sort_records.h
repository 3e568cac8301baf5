// The in-memory records of a text v4 sort buffer, with their keys interned: each distinct key is
// held once and a record is a fixed 24-byte entry naming its key by number. Sorting ranks the
// distinct keys once, then places every record by a counting sort on (key rank, kind): no byte
// string is compared per record. Within one (key, kind) bucket the builder pushes records in
// their order already (ordinals and mutation ordinals only grow), so a bucket is only checked;
// a bucket that arrived out of order is sorted on its integer fields.
//
// The result is the order of SortRecord (sort_record.h); equal records are refused with
// Invariant "text v4 external sort contains duplicate records".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "zelkra/storage/search/text/segment/sort_record.h"

namespace zelkra::storage::text_v4 {

class InternedSortRecords {
 public:
  void add(const SortRecord& record);
  size_t size() const { return entries_.size(); }
  size_t capacity() const { return entries_.capacity(); }
  void reserve(size_t n) { entries_.reserve(n); }
  bool empty() const { return entries_.empty(); }

  // Puts the records in their total order; `for_each` then visits them in it.
  void sort();
  // Visits every record, in arrival order before `sort` and in sorted order after it. The
  // record passed is reused between calls.
  void for_each(const std::function<void(const SortRecord&)>& visit) const;
  // The records as SortRecords, in the order `for_each` visits them.
  std::vector<SortRecord> records() const;

  // The bytes these records occupy: entries, keys, the key table and the sorted order.
  uint64_t resident_bytes() const;
  // Drops every record and gives the memory back.
  void clear();

 private:
  // The fields that order records of one key, after the kind: value (ordinal, mutation ordinal,
  // or the delta with its sign bit flipped so that unsigned order is signed order), position,
  // document length, then a TermChange's sign (0 for -1, 1 for +1). Unused fields are 0.
  struct Entry {
    uint64_t value = 0;
    uint32_t key = 0;
    uint32_t position = 0;
    uint32_t document_length = 0;
    uint8_t kind = 0;
    uint8_t sign_up = 0;
  };
  static bool entry_less(const Entry& a, const Entry& b);
  static bool entry_equal(const Entry& a, const Entry& b);
  uint32_t intern(const std::string& key);
  void grow_table();
  void fill(SortRecord& out, const Entry& e) const;

  std::vector<Entry> entries_;
  std::vector<std::string> keys_;
  std::vector<uint64_t> key_hashes_;
  std::vector<uint32_t> table_;  // open addressing: 0 empty, else key number + 1
  bool sorted_ = false;
};

}  // namespace zelkra::storage::text_v4
