/*
 * Turns a key-grouped stream of filter records into one posting per property and value, then
 * copies the postings into the object as compressed blocks. Each posting grows in memory as varint
 * gaps or a bitmap and goes to a spool file when its key ends, leaving a small record behind.
 * Properties that exceed a limit are dropped whole, so a property that remains is complete.
 * Records must be added first, then the keyspace closed, then the spool ended, which hands its
 * result to the writing step. That step checks every posting against its record again before
 * writing it.
 */
#include "zelkra/storage/search/text/segment/filter_accumulator.h"

#include <algorithm>
#include <bit>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/storage/search/text/segment/filter_section.h"
#include "zelkra/storage/search/text/segment/segment_blocks.h"

namespace zelkra::storage::text_v4 {

using core::StorageError;
using search::FilterValue;
using search::PostingKind;

namespace {

// Reports broken internal rules as invariant errors; postings or directories too large for their
// limits throw a precondition error instead.
[[noreturn]] void filter_fail(std::string message) {
  throw StorageError::invariant(std::move(message));
}

// Counts only the variable payload of strings and byte values. Other kinds add 0, as the fixed
// amounts added by the callers cover them.
uint64_t value_bytes(const FilterValue& value) {
  return value.kind == FilterValue::Kind::Str || value.kind == FilterValue::Kind::Bytes
             ? value.bytes.size()
             : 0;
}

bool has_filter_prefix(std::string_view key) {
  return key.size() >= kFilterKeyPrefix.size() &&
         key.substr(0, kFilterKeyPrefix.size()) == kFilterKeyPrefix;
}

}  // namespace

FilterAccumulator::FilterAccumulator(SpoolTempFile spool, FilterLimits limits)
    : spool_(std::move(spool)), limits_(limits) {}

// Both callbacks capture this, so the accumulator must stay in place and alive for as long as the
// intake is used.
FilterIntake FilterAccumulator::intake() {
  return FilterIntake{[this](const SortRecord& record) { add(record); },
                      [this]() { close_keyspace(); }};
}

// Records with equal keys must arrive together and with rising ordinals, since a change of key is
// what ends a posting.
void FilterAccumulator::add(const SortRecord& record) {
  const std::string& key = record.key;
  if (keyspace_closed_ || !has_filter_prefix(key)) {
    filter_fail("text v4 filter record appears outside the filter keyspace");
  }
  // This clears key_, so the new key takes the else branch below. It may also drop the current
  // property, in which case further keys of that property find skipping_ already set.
  if (key_ && *key_ != key) finish_posting();
  if (key_) {
    if (!posting_ && !skipping_) filter_fail("text v4 filter accumulator is absent");
  } else {
    DecodedFilterKey decoded = decode_filter_sort_key(key);
    if (current_property_ != decoded.property) {
      // A run groups the records of one property, as its keys begin with the name.
      const auto seen = [&](const std::string& name) { return name == decoded.property; };
      // Dropped properties are searched as well, or one that came back later would be kept with
      // only part of its values. The run a, b, a fails on the second a.
      if (std::any_of(kept_.begin(), kept_.end(),
                      [&](const KeptProperty& p) { return seen(p.name); }) ||
          std::any_of(left_out_.begin(), left_out_.end(), seen)) {
        filter_fail("text v4 filter records of one property are not contiguous");
      }
      current_property_ = decoded.property;
      skipping_ = false;
      // A property owns the records from this index up to the next property's first record, or up
      // to the end for the last one; leave_out relies on that.
      kept_.push_back(KeptProperty{decoded.property, records_.size()});
    }
    key_ = key;
    property_ = std::move(decoded.property);
    value_ = std::move(decoded.value);
    if (!skipping_) posting_ = OpenPosting{};
  }
  // Records of a dropped property return here, before their ordinals are checked.
  if (skipping_) return;
  OpenPosting& posting = *posting_;
  const uint64_t o = record.ordinal;
  if (o >= limits_.document_count || (posting.last_ordinal && o <= *posting.last_ordinal)) {
    filter_fail("text v4 filter ordinals are not strictly increasing");
  }
  const uint64_t dense = dense_filter_bytes(limits_.document_count);
  const uint64_t w = limits_.block_workspace;
  if (posting.encoding == PostingKind::Dense) {
    if (o / 8 >= posting.bytes.size()) filter_fail("text v4 filter ordinal leaves bitmap");
    set_filter_ordinal_bit(posting.bytes, o, limits_.document_count);
  } else {
    std::string varint;
    // The first ordinal is stored whole and later ones as gaps, so 3, 7, 9 become 3, 4, 2.
    append_sparse_varint(varint, posting.last_ordinal ? o - *posting.last_ordinal : o);
    const uint64_t size = posting.bytes.size() + varint.size();
    // The posting stays sparse only while strictly smaller than the bitmap. With a 16-byte bitmap
    // and a larger workspace, 15 bytes of varints stay sparse and the 16th byte triggers the
    // conversion.
    if (size < dense && size <= w) {
      posting.bytes += varint;
    } else if (dense > w) {
      // The posting fits neither form within the block workspace.
      leave_out_current();
      // Dropping the property has reset posting_, so the reference posting must not be touched
      // after this point.
      return;
    } else {
      // The new ordinal is neither in the varints nor in the cardinality yet, so the conversion
      // covers the earlier ones and the next line adds this one.
      convert_to_dense(posting, dense);
      set_filter_ordinal_bit(posting.bytes, o, limits_.document_count);
    }
  }
  if (posting.cardinality == UINT64_MAX) filter_fail("text v4 filter cardinality overflows");
  ++posting.cardinality;
  posting.last_ordinal = o;
  // Tracks the peak size, and is not lowered when the property is dropped later.
  largest_posting_ = std::max<uint64_t>(largest_posting_, posting.bytes.size());
}

// Removes the property's records and moves later ranges down. With properties starting at 0, 3 and
// 5, dropping the second erases records 3 and 4, and the third then starts at 3. The spooled bytes
// stay in the file, so the offsets of other records remain valid.
void FilterAccumulator::leave_out(size_t i) {
  KeptProperty& property = kept_[i];
  const size_t first = property.first_record;
  const size_t end = i + 1 < kept_.size() ? kept_[i + 1].first_record : records_.size();
  records_.erase(records_.begin() + static_cast<ptrdiff_t>(first),
                 records_.begin() + static_cast<ptrdiff_t>(end));
  for (size_t j = i + 1; j < kept_.size(); ++j) kept_[j].first_record -= end - first;
  resident_estimate_ -= std::min(resident_estimate_, property.charge);
  // The input may still deliver records of this property, so they have to be skipped until the
  // name changes.
  if (property.name == current_property_) {
    skipping_ = true;
    posting_.reset();
  }
  // The name is moved out only after the comparison above, and the erase comes last because
  // property refers into kept_.
  left_out_.push_back(std::move(property.name));
  kept_.erase(kept_.begin() + static_cast<ptrdiff_t>(i));
}

// Does nothing when the current property has already been dropped, as the last kept one then has
// another name.
void FilterAccumulator::leave_out_current() {
  if (!kept_.empty() && kept_.back().name == current_property_) leave_out(kept_.size() - 1);
}

void FilterAccumulator::convert_to_dense(OpenPosting& posting, uint64_t dense_bytes) {
  // Built apart from posting.bytes, which is still being read as varints until the loop ends.
  std::string bitmap(dense_bytes, '\0');
  size_t position = 0;
  uint64_t ordinal = 0;
  for (uint64_t i = 0; i < posting.cardinality; ++i) {
    const uint64_t v = read_sparse_varint(posting.bytes, position);
    if (i == 0) {
      ordinal = v;
    } else {
      if (v == 0) filter_fail("text v4 sparse filter ordinals are duplicated");
      if (__builtin_add_overflow(ordinal, v, &ordinal)) {
        filter_fail("text v4 filter ordinal overflows");
      }
    }
    set_filter_ordinal_bit(bitmap, ordinal, limits_.document_count);
  }
  if (position != posting.bytes.size()) {
    filter_fail("text v4 sparse filter accumulator has trailing bytes");
  }
  posting.bytes = std::move(bitmap);
  posting.encoding = PostingKind::Dense;
}

// No further key arrives to end the last posting, so it is finished here; any later add fails.
void FilterAccumulator::close_keyspace() {
  finish_posting();
  keyspace_closed_ = true;
}

void FilterAccumulator::finish_posting() {
  // Without an open posting there are two valid cases: a skipped key, which is just cleared, and
  // no key at all, as with an empty stream. A partly set state is an error.
  if (!posting_) {
    if (skipping_) {
      key_.reset();
      property_.reset();
      value_.reset();
      return;
    }
    if (!key_ && !property_ && !value_) return;
    filter_fail("text v4 filter assembler state is incomplete");
  }
  // The open state is moved out and cleared first, so the next key starts fresh even if this
  // property is dropped below.
  OpenPosting posting = std::move(*posting_);
  posting_.reset();
  if (!property_) filter_fail("text v4 filter property is absent");
  if (!value_) filter_fail("text v4 filter value is absent");
  std::string property = std::move(*property_);
  FilterValue value = std::move(*value_);
  property_.reset();
  value_.reset();
  key_.reset();
  if (posting.cardinality == 0 || posting.bytes.empty()) {
    filter_fail("text v4 filter posting is empty");
  }
  if (posting.bytes.size() > limits_.block_workspace) {
    throw StorageError::precondition("one text v4 filter posting exceeds its block workspace");
  }
  spool_.write_all(posting.bytes);
  // The offset is the length before this posting, which makes offsets a running sum of the sizes
  // written.
  const uint64_t offset = spool_length_;
  if (__builtin_add_overflow(spool_length_, uint64_t{posting.bytes.size()}, &spool_length_)) {
    filter_fail("text v4 filter spool length overflows");
  }
  if (posting.bytes.size() > UINT32_MAX) {
    throw StorageError::precondition("text v4 filter posting exceeds u32");
  }
  const uint32_t crc = core::crc32(posting.bytes);
  if (kept_.empty() || kept_.back().name != property) {
    filter_fail("text v4 filter property is not the current one");
  }
  uint64_t charge = 0;
  // A property name of 6 bytes with a 10-byte string value costs 88 + 6 + 10 = 104; a value that
  // is neither string nor bytes costs 94.
  for (const uint64_t amount : {uint64_t{88}, uint64_t{property.size()}, value_bytes(value)}) {
    charge = saturating_add(charge, amount);
  }
  KeptProperty& current = kept_.back();
  ++current.values;
  current.charge = saturating_add(current.charge, charge);
  current.value_bytes = saturating_add(current.value_bytes, value_bytes(value));
  resident_estimate_ = saturating_add(resident_estimate_, charge);
  records_.push_back(FilterSpoolRecord{std::move(property), std::move(value), posting.cardinality,
                                       offset, static_cast<uint32_t>(posting.bytes.size()), crc,
                                       posting.encoding});
  // Checked after the record is pushed, so that the record lies in the range being erased. With a
  // cap of 1000, the value numbered 1001 drops the property. The reference current may be dead
  // from here on.
  if (current.values > limits_.distinct_value_cap) leave_out_current();
  // Drops the costliest property first, the earlier one on a tie. With a budget of 1000 and
  // charges of 500, 400 and 300, dropping the 500 leaves 700 and ends the loop.
  while (resident_estimate_ > limits_.resident_budget && !kept_.empty()) {
    size_t largest = 0;
    for (size_t i = 1; i < kept_.size(); ++i) {
      if (kept_[i].charge > kept_[largest].charge) largest = i;
    }
    leave_out(largest);
  }
}

// Moves the file and the records out, so the accumulator is spent afterwards. An open posting is
// not flushed here, so close_keyspace must have run.
FilterSpool FilterAccumulator::end_spool(std::span<const std::string> advertised) && {
  spool_.sync();
  if (spool_.file_length() != spool_length_) filter_fail("text v4 filter spool length changed");
  spool_.rewind();

  // The output directory of the kept properties, charged as write_filter_postings charges it.
  std::vector<std::string> properties;
  std::vector<uint64_t> costs;
  uint64_t total = 0;
  for (const std::string& name : advertised) {
    if (std::find(left_out_.begin(), left_out_.end(), name) != left_out_.end()) continue;
    // An advertised property without records still takes a directory entry and so has a cost. A
    // 6-byte name with 3 values totalling 20 bytes costs 56 + 6 + 20 + 240 = 322.
    uint64_t cost = saturating_add(56, name.size());
    for (const KeptProperty& p : kept_) {
      if (p.name != name) continue;
      cost = saturating_add(
          cost,
          saturating_add(p.value_bytes, p.values > UINT64_MAX / 80 ? UINT64_MAX : p.values * 80));
    }
    properties.push_back(name);
    costs.push_back(cost);
    total = saturating_add(total, cost);
  }
  // Trimming here avoids the exception write_filter_postings throws for an oversized directory,
  // provided the resident budget is no larger than the one used there.
  while (total > limits_.resident_budget && !properties.empty()) {
    const size_t largest =
        static_cast<size_t>(std::max_element(costs.begin(), costs.end()) - costs.begin());
    for (size_t i = 0; i < kept_.size(); ++i) {
      if (kept_[i].name == properties[largest]) {
        leave_out(i);
        break;
      }
    }
    // A property without records is not in kept_, so leave_out never saw it and its name has to be
    // added here.
    if (std::find(left_out_.begin(), left_out_.end(), properties[largest]) == left_out_.end()) {
      left_out_.push_back(properties[largest]);
    }
    total -= std::min(total, costs[largest]);
    // properties and costs share their indexes, so both lose the same element.
    properties.erase(properties.begin() + static_cast<ptrdiff_t>(largest));
    costs.erase(costs.begin() + static_cast<ptrdiff_t>(largest));
  }

  // Sorting has to wait until nothing more is dropped, because leave_out needs the arrival order.
  // It also puts duplicates side by side for the check below.
  std::sort(records_.begin(), records_.end(),
            [](const FilterSpoolRecord& a, const FilterSpoolRecord& b) {
              if (a.property != b.property) return a.property < b.property;
              return a.value < b.value;
            });
  for (size_t i = 1; i < records_.size(); ++i) {
    if (records_[i - 1].property == records_[i].property &&
        records_[i - 1].value == records_[i].value) {
      filter_fail("text v4 filter spool contains duplicate property/value postings");
    }
  }
  const uint64_t left_out = left_out_.size();
  return FilterSpool{std::move(records_), std::move(spool_),     spool_length_, resident_estimate_,
                     largest_posting_,    std::move(properties), left_out};
}

namespace {

// Checks one spooled posting against its record before it is copied into the object.
void verify_spooled_posting(const FilterSpoolRecord& record, std::string_view bytes,
                            uint64_t document_count) {
  if (core::crc32(bytes) != record.crc32) filter_fail("text v4 filter spool checksum mismatch");
  if (record.cardinality == 0 || record.cardinality > document_count) {
    filter_fail("text v4 filter spool cardinality is invalid");
  }
  if (record.encoding == PostingKind::Dense) {
    if (bytes.size() != dense_filter_bytes(document_count)) {
      filter_fail("text v4 dense filter spool length is invalid");
    }
    uint64_t bits = 0;
    for (size_t word = 0; word < bytes.size() / 8; ++word) {
      uint64_t v = 0;
      for (int i = 0; i < 8; ++i)
        v |= uint64_t{static_cast<uint8_t>(bytes[word * 8 + i])} << (8 * i);
      // Only the last word can hold spare bits. With 70 documents, 70 % 64 is 6, so bits 6 and up
      // of the second word must be zero; with a multiple of 64 there are none to check.
      if (word == bytes.size() / 8 - 1 && document_count % 64 != 0 &&
          (v >> (document_count % 64)) != 0) {
        filter_fail("text v4 dense filter has bits beyond document table");
      }
      bits += std::popcount(v);
    }
    if (bits != record.cardinality) filter_fail("text v4 dense filter/cardinality mismatch");
    return;
  }
  size_t position = 0;
  uint64_t ordinal = 0;
  for (uint64_t i = 0; i < record.cardinality; ++i) {
    const uint64_t v = read_sparse_varint(bytes, position);
    if (i == 0) {
      ordinal = v;
    } else {
      if (v == 0) filter_fail("text v4 filter spool ordinals are duplicated");
      if (__builtin_add_overflow(ordinal, v, &ordinal)) {
        filter_fail("text v4 filter spool ordinal overflows");
      }
    }
    if (ordinal >= document_count)
      filter_fail("text v4 filter spool ordinal leaves document table");
  }
  if (position != bytes.size()) filter_fail("text v4 sparse filter spool has trailing bytes");
}

}  // namespace

FilterPostingsResult write_filter_postings(SpoolTempFile& out, FilterSpool spool,
                                           std::span<const std::string> properties,
                                           uint64_t document_count, uint64_t memory_budget_bytes,
                                           int zstd_level) {
  const uint64_t spool_length = spool.file.file_length();
  // The workspace has a floor that the directory budget lacks: a memory budget of 16384 gives w =
  // 4096 but r = 2048.
  const uint64_t w = std::max<uint64_t>(4096, memory_budget_bytes / 8);
  const uint64_t r = memory_budget_bytes / 8;
  FilterPostingsResult result;
  // Adds to a running total and throws once it passes r. Blocks may already have been appended to
  // out by then.
  const auto charge = [&](std::initializer_list<uint64_t> amounts) {
    for (const uint64_t a : amounts) {
      result.resident_estimate = saturating_add(result.resident_estimate, a);
    }
    if (result.resident_estimate > r) {
      throw StorageError::precondition(
          "text v4 filter output directory exceeds configured resident budget");
    }
  };
  size_t next = 0;
  const std::vector<FilterSpoolRecord>& records = spool.records;
  for (const std::string& property : properties) {
    search::FilterPropertyRef ref;
    // The cursor only moves forward, so properties must come in the ascending order of the
    // records. One out of order gets no values here, and its records trip the check after the
    // loop.
    while (next < records.size() && records[next].property == property) {
      const FilterSpoolRecord& record = records[next++];
      uint64_t end = 0;
      if (__builtin_add_overflow(record.offset, uint64_t{record.length}, &end)) {
        filter_fail("text v4 filter spool range overflows");
      }
      if (record.length == 0 || record.length > w || end > spool_length) {
        filter_fail("text v4 filter spool reference is invalid");
      }
      // Read by offset, since the sorted records need not follow the order in which the postings
      // were spooled.
      const std::string bytes = spool.file.read_at(record.offset, record.length);
      verify_spooled_posting(record, bytes, document_count);
      result.largest_raw_posting = std::max<uint64_t>(result.largest_raw_posting, bytes.size());
      const search::BlockRef block = write_block(out, bytes, zstd_level, "filter posting block");
      charge({80, value_bytes(record.value)});
      ref.values.push_back(
          search::FilterValueRef{record.value, record.cardinality, record.encoding, block});
    }
    charge({56, property.size()});
    ref.property = property;
    // Counts all documents, not just those that have a value for the property.
    ref.row_count = document_count;
    result.directory.push_back(std::move(ref));
  }
  if (next < records.size()) {
    filter_fail("text v4 filter spool contains unadvertised property " + records[next].property);
  }
  return result;
}

}  // namespace zelkra::storage::text_v4
