#include "zelkra/storage/search/text/segment/filter_accumulator.h"

#include <fmt/format.h>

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

[[noreturn]] void filter_fail(std::string message) {
  throw StorageError::invariant(std::move(message));
}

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

FilterIntake FilterAccumulator::intake() {
  return FilterIntake{[this](const SortRecord& record) { add(record); },
                      [this]() { close_keyspace(); }};
}

void FilterAccumulator::add(const SortRecord& record) {
  const std::string& key = record.key;
  if (keyspace_closed_ || !has_filter_prefix(key)) {
    filter_fail("text v4 filter record appears outside the filter keyspace");
  }
  if (key_ && *key_ != key) finish_posting();
  if (key_) {
    if (!posting_) filter_fail("text v4 filter accumulator is absent");
  } else {
    DecodedFilterKey decoded = decode_filter_sort_key(key);
    key_ = key;
    property_ = std::move(decoded.property);
    value_ = std::move(decoded.value);
    posting_ = OpenPosting{};
  }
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
    append_sparse_varint(varint, posting.last_ordinal ? o - *posting.last_ordinal : o);
    const uint64_t size = posting.bytes.size() + varint.size();
    if (size < dense && size <= w) {
      posting.bytes += varint;
    } else if (dense > w) {
      throw StorageError::precondition(
          fmt::format("one text v4 filter posting exceeds the {}-byte block workspace", w));
    } else {
      convert_to_dense(posting, dense);
      set_filter_ordinal_bit(posting.bytes, o, limits_.document_count);
    }
  }
  if (posting.cardinality == UINT64_MAX) filter_fail("text v4 filter cardinality overflows");
  ++posting.cardinality;
  posting.last_ordinal = o;
  largest_posting_ = std::max<uint64_t>(largest_posting_, posting.bytes.size());
}

void FilterAccumulator::convert_to_dense(OpenPosting& posting, uint64_t dense_bytes) {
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

void FilterAccumulator::close_keyspace() {
  finish_posting();
  keyspace_closed_ = true;
}

void FilterAccumulator::finish_posting() {
  if (!posting_) {
    if (!key_ && !property_ && !value_) return;
    filter_fail("text v4 filter assembler state is incomplete");
  }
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
  const uint64_t offset = spool_length_;
  if (__builtin_add_overflow(spool_length_, uint64_t{posting.bytes.size()}, &spool_length_)) {
    filter_fail("text v4 filter spool length overflows");
  }
  if (posting.bytes.size() > UINT32_MAX) {
    throw StorageError::precondition("text v4 filter posting exceeds u32");
  }
  const uint32_t crc = core::crc32(posting.bytes);
  for (const uint64_t charge : {uint64_t{88}, uint64_t{property.size()}, value_bytes(value)}) {
    resident_estimate_ = saturating_add(resident_estimate_, charge);
  }
  if (resident_estimate_ > limits_.resident_budget) {
    throw StorageError::precondition("text v4 filter directory exceeds configured resident budget");
  }
  records_.push_back(FilterSpoolRecord{std::move(property), std::move(value), posting.cardinality,
                                       offset, static_cast<uint32_t>(posting.bytes.size()), crc,
                                       posting.encoding});
}

FilterSpool FilterAccumulator::end_spool() && {
  spool_.sync();
  if (spool_.file_length() != spool_length_) filter_fail("text v4 filter spool length changed");
  spool_.rewind();
  std::sort(records_.begin(), records_.end(),
            [](const FilterSpoolRecord& a, const FilterSpoolRecord& b) {
              if (a.property != b.property) return a.property < b.property;
              return a.value < b.value;
            });
  uint64_t count = 0;
  for (size_t i = 0; i < records_.size(); ++i) {
    const bool same_property = i > 0 && records_[i - 1].property == records_[i].property;
    if (same_property && records_[i - 1].value == records_[i].value) {
      filter_fail("text v4 filter spool contains duplicate property/value postings");
    }
    if (!same_property) {
      count = 1;
    } else if (count == UINT64_MAX) {
      throw StorageError::precondition("text v4 filter distinct count overflows");
    } else {
      ++count;
    }
    if (count > limits_.distinct_value_cap) {
      throw StorageError::precondition(
          fmt::format("text v4 filter property {} exceeds explicit distinct-value cap {}",
                      records_[i].property, limits_.distinct_value_cap));
    }
  }
  return FilterSpool{std::move(records_), std::move(spool_), spool_length_, resident_estimate_,
                     largest_posting_};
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
  const uint64_t w = std::max<uint64_t>(4096, memory_budget_bytes / 8);
  const uint64_t r = memory_budget_bytes / 8;
  FilterPostingsResult result;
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
    while (next < records.size() && records[next].property == property) {
      const FilterSpoolRecord& record = records[next++];
      uint64_t end = 0;
      if (__builtin_add_overflow(record.offset, uint64_t{record.length}, &end)) {
        filter_fail("text v4 filter spool range overflows");
      }
      if (record.length == 0 || record.length > w || end > spool_length) {
        filter_fail("text v4 filter spool reference is invalid");
      }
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
    ref.row_count = document_count;
    result.directory.push_back(std::move(ref));
  }
  if (next < records.size()) {
    filter_fail("text v4 filter spool contains unadvertised property " + records[next].property);
  }
  return result;
}

}  // namespace zelkra::storage::text_v4
