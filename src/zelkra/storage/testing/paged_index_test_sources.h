// Test helpers of the paged index tests: an object held in a string as a RangeSource, a
// wrapper that counts single and batched reads, and the bytes of finished spool files.
#pragma once

#include <arrow/buffer.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "zelkra/storage/cache/range_source.h"
#include "zelkra/storage/index/spool_temp_file.h"
#include "zelkra/storage/index/spooled_paged_index_writer.h"

namespace zelkra::storage::testing_paged {

// Overwrites the little-endian u32 at `at`.
inline void put_u32(std::string& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

inline std::string file_bytes(SpoolTempFile& file) {
  std::string bytes = file.read_at(0, file.file_length());
  file.rewind();
  return bytes;
}

// The object a finished spooled index uploads: the page file, then the value file.
inline std::string object_bytes(SpooledPagedIndex& index) {
  std::string bytes = file_bytes(index.page_file);
  if (index.value_file) bytes += file_bytes(*index.value_file);
  return bytes;
}

class StringRangeSource : public RangeSource {
 public:
  explicit StringRangeSource(std::string bytes) : bytes_(std::move(bytes)) {}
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

// Counts the reads a lookup issues and can reshape a batched read's answer.
class CountingRangeSource : public RangeSource {
 public:
  explicit CountingRangeSource(RangeSource& inner) : inner_(inner) {}
  std::atomic<uint64_t> single_reads{0};
  std::atomic<uint64_t> batched_reads{0};
  std::atomic<uint64_t> exact_reads{0};
  std::function<void(std::vector<Bytes>&)> reshape;

  Bytes read_range(uint64_t start, uint64_t end) override {
    ++single_reads;
    return inner_.read_range(start, end);
  }
  std::vector<Bytes> read_ranges(std::span<const ByteRange> ranges) override {
    ++batched_reads;
    std::vector<Bytes> out = inner_.read_ranges(ranges);
    if (reshape) reshape(out);
    return out;
  }
  std::vector<Bytes> read_exact_ranges(std::span<const ByteRange> ranges) override {
    ++exact_reads;
    std::vector<Bytes> out = inner_.read_exact_ranges(ranges);
    if (reshape) reshape(out);
    return out;
  }
  uint64_t reads() const { return single_reads + batched_reads + exact_reads; }

 private:
  RangeSource& inner_;
};

}  // namespace zelkra::storage::testing_paged
