// Test helpers of the version table and DeltaRun merge tests: NodeIds from two words, random
// record lists, and tables stored as a segment lays them out (magic, then the table) behind a
// string range source. For tests only.
#pragma once

#include <arrow/buffer.h>

#include <functional>
#include <memory>
#include <random>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/cache/range_source.h"
#include "zelkra/storage/index/spool_temp_file.h"
#include "zelkra/storage/search/lsm/version_table_reader.h"
#include "zelkra/storage/search/lsm/version_table_writer.h"

namespace zelkra::storage::search::testing_versions {

// A NodeId whose big-endian words are `high` and `low`.
inline core::NodeId node(uint64_t high, uint64_t low) {
  core::NodeId id;
  for (int i = 0; i < 8; ++i) {
    id.bytes[i] = static_cast<uint8_t>(high >> (56 - 8 * i));
    id.bytes[8 + i] = static_cast<uint8_t>(low >> (56 - 8 * i));
  }
  return id;
}

// `count` records with random, strictly ascending NodeIds (even low words, so an odd one is
// never present), random LSNs and a mix of live and suppress records.
inline std::vector<SearchVersionRecord> random_records(size_t count, std::mt19937_64& rng) {
  std::set<core::NodeId> ids;
  while (ids.size() < count) ids.insert(node(rng() % 1000, (rng() % 4'000'000) * 2));
  std::vector<SearchVersionRecord> out;
  uint64_t ordinal = 0;
  for (const auto& id : ids) {
    const uint64_t lsn = 1 + rng() % 1000;
    if (rng() % 4 == 0) {
      out.push_back(SearchVersionRecord::suppress(id, lsn));
    } else {
      out.push_back(SearchVersionRecord::live(id, lsn, ordinal++, 1 + rng() % 99));
    }
  }
  return out;
}

// A stored object held in a string.
class ObjectRangeSource : public RangeSource {
 public:
  explicit ObjectRangeSource(std::string bytes) : bytes_(std::move(bytes)) {}
  Bytes read_range(uint64_t start, uint64_t end) override {
    if (start > end || end > bytes_.size()) throw std::out_of_range("range beyond the object");
    return arrow::Buffer::FromString(bytes_.substr(start, end - start));
  }
  std::vector<Bytes> read_ranges(std::span<const ByteRange> ranges) override {
    std::vector<Bytes> out;
    for (const auto& r : ranges) out.push_back(read_range(r.start, r.end));
    return out;
  }
  std::string& bytes() { return bytes_; }

 private:
  std::string bytes_;
};

inline std::string spool_bytes(SpoolTempFile& file) {
  std::string bytes = file.read_at(0, file.file_length());
  file.rewind();
  return bytes;
}

struct StoredTable {
  std::shared_ptr<ObjectRangeSource> source;
  SearchVersionTableRef ref;
  std::string& bytes() { return source->bytes(); }
};

// The table of `records` after an 8-byte segment magic, with its reference at offset 8.
inline StoredTable store_table(const std::vector<SearchVersionRecord>& records) {
  auto writer = SearchVersionWriter::open(SpoolTempFile::create());
  for (const auto& r : records) search_delta::push_version_record(writer, r);
  auto written = search_delta::write_version_table(std::move(writer));
  std::string object = "ZELKVG06" + spool_bytes(written.file);
  SearchVersionTableRef ref = written.ref;
  ref.table_offset += 8;
  return {std::make_shared<ObjectRangeSource>(std::move(object)), ref};
}

// The text of the StorageError `run` throws, or "nothing thrown".
inline std::string error_text(const std::function<void()>& run) {
  try {
    run();
  } catch (const core::StorageError& e) {
    return e.what();
  }
  return "nothing thrown";
}

}  // namespace zelkra::storage::search::testing_versions
