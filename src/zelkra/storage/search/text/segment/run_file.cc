/*
 * Stores sorted records in checksummed temporary files, called runs, and merges many runs into
 * few. A writer reserves room for a header, appends records and fills in the count, payload length
 * and checksum at the end; a reader checks the lengths on opening, each record as it is decoded,
 * and the checksum once the last record is consumed. Merging holds one head record per run in a
 * heap and passes a strictly increasing sequence to a sink, which can itself be a writer. The
 * tiers build on this to limit how many runs pile up, and finally reduce them to at most one
 * fan-in.
 */
#include "zelkra/storage/search/text/segment/run_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/core/text/utf8_text.h"
#include "zelkra/storage/search/text/segment/segment_blocks.h"

namespace zelkra::storage::text_v4 {

using core::StorageError;

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Stores the low `width` bytes of `v`, lowest first, and silently drops higher bits, so callers
// check the range beforehand. The caller also keeps at + width within the array.
template <size_t N>
void put_le(std::array<char, N>& out, size_t at, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out[at + i] = static_cast<char>(v >> (8 * i));
}

// The cast to an unsigned byte matters: where `char` is signed, a byte of 0x80 or more would
// otherwise sign-extend and overwrite the higher bits.
template <size_t N>
uint64_t get_le(const std::array<char, N>& in, size_t at, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(in[at + i]);
  return v;
}

// These numbers are part of the file format and are repeated in the switch of `RunReader::next`,
// so both must change together. Zero is no valid tag, and the reader rejects it.
uint8_t tag_of(SortRecord::Kind kind) {
  switch (kind) {
    case SortRecord::Kind::TermChange:
      return 1;
    case SortRecord::Kind::Occurrence:
      return 2;
    case SortRecord::Kind::NativeFilter:
      return 3;
    case SortRecord::Kind::TermStatDelta:
      return 4;
  }
  return 0;
}

}  // namespace

SpoolTempFile new_run_spool(const std::optional<std::filesystem::path>& spool_dir) {
  return spool_dir ? SpoolTempFile::create_in(*spool_dir)
                   : SpoolTempFile::create_in(system_temp_dir());
}

// The count, length and checksum are known only at the end, so zeros hold the header's place and
// `finish` overwrites them.
RunWriter::RunWriter(SpoolTempFile file) : file_(std::move(file)) {
  file_.write_all(std::string(kRunHeaderBytes, '\0'));
}

// A record is a 4-byte key length, the key, and 18 fixed bytes: tag at 0, value at 1, `a` at 9,
// `b` at 13, sign at 17. The key "cat" thus takes 25 bytes. Order is not checked here; callers
// push ascending records, and a later merge throws if they did not.
void RunWriter::push(const SortRecord& record) {
  if (record.key.size() > std::numeric_limits<uint32_t>::max()) {
    throw StorageError::precondition("text v4 run term exceeds u32");
  }
  std::array<char, 4> length{};
  put_le(length, 0, record.key.size(), 4);
  std::array<char, 18> body{};
  body[0] = static_cast<char>(tag_of(record.kind));
  // Fields that a kind does not use stay zero, and the reader refuses the record if they are not.
  uint64_t value = 0, a = 0, b = 0, sign = 0;
  switch (record.kind) {
    case SortRecord::Kind::TermChange:
      value = record.mutation;
      sign = record.sign < 0 ? 0xFF : 0x01;
      break;
    case SortRecord::Kind::Occurrence:
      value = record.ordinal;
      a = record.position;
      b = record.document_length;
      break;
    case SortRecord::Kind::NativeFilter:
      value = record.ordinal;
      break;
    case SortRecord::Kind::TermStatDelta:
      // A negative delta is kept as its two's complement bits, so -1 is stored as eight FF bytes
      // and the reader's cast restores it.
      value = static_cast<uint64_t>(record.delta);
      break;
  }
  put_le(body, 1, value, 8);
  put_le(body, 9, a, 4);
  put_le(body, 13, b, 4);
  body[17] = static_cast<char>(sign);
  // One write and one checksum step per record: both cost per call on records this small.
  std::string& bytes = scratch_;
  bytes.clear();
  bytes.append(length.data(), 4);
  bytes.append(record.key);
  bytes.append(body.data(), body.size());
  file_.write_all(bytes);
  crc_.update(bytes);
  if (payload_ > kU64Max - bytes.size()) {
    throw StorageError::invariant("text v4 run length overflows");
  }
  payload_ += bytes.size();
  if (count_ == kU64Max) throw StorageError::invariant("text v4 run count overflows");
  ++count_;
}

// Consumes the writer and hands its file to the run. The header offsets 8, 16 and 24 are the ones
// the `RunReader` constructor reads, and the checksum covers the payload only.
SortedRun RunWriter::finish() && {
  std::array<char, kRunHeaderBytes> header{};
  for (size_t i = 0; i < kRunMagic.size(); ++i) header[i] = kRunMagic[i];
  put_le(header, 8, count_, 8);
  put_le(header, 16, payload_, 8);
  put_le(header, 24, crc_.value(), 4);
  file_.write_at(0, {header.data(), header.size()});
  if (payload_ > kU64Max - kRunHeaderBytes) {
    throw StorageError::invariant("text v4 run total length overflows");
  }
  const uint64_t total = payload_ + kRunHeaderBytes;
  if (file_.file_length() != total)
    throw StorageError::invariant("text v4 run file length mismatch");
  file_.rewind();
  return SortedRun{std::move(file_), total};
}

// Gathers small pieces and hashes them in blocks of at least 16 KiB. The checksum depends only on
// the byte sequence, not on how it was split into calls.
void BatchedCrc32::update(std::string_view bytes) {
  pending_.append(bytes);
  if (pending_.size() >= 16 * 1024) fold();
}

// Bytes still pending must be folded in first, or the tail of the payload would be missing from
// the result.
uint32_t BatchedCrc32::value() {
  fold();
  return crc_;
}

void BatchedCrc32::fold() {
  crc_ = core::crc32_update(crc_, pending_);
  pending_.clear();
}

// Keeps a reference to `file`, which must outlive the reader.
RunReader::RunReader(SpoolTempFile& file, uint64_t expected_length, uint64_t record_budget)
    : file_(file), budget_(record_budget) {
  file_.rewind();
  std::array<char, kRunHeaderBytes> header{};
  if (file_.file_length() < kRunHeaderBytes) {
    throw StorageError::invariant("text v4 run header length mismatch");
  }
  file_.read_exact(header.data(), header.size());
  if (std::string_view(header.data(), 8) != kRunMagic) {
    throw StorageError::invariant("text v4 run magic mismatch");
  }
  count_ = get_le(header, 8, 8);
  payload_ = get_le(header, 16, 8);
  expected_crc_ = static_cast<uint32_t>(get_le(header, 24, 4));
  if (payload_ > kU64Max - kRunHeaderBytes)
    throw StorageError::invariant("text v4 run length overflows");
  // Three lengths have to agree: the caller's, the header's and the file's own. The overflow test
  // above makes the addition exact.
  if (expected_length != payload_ + kRunHeaderBytes || file_.file_length() != expected_length) {
    throw StorageError::invariant("text v4 run header length mismatch");
  }
}

// All payload bytes pass through here, so the checksum and `consumed_` stay in step. As
// `consumed_` cannot exceed `payload_`, the subtraction does not wrap.
void RunReader::read(char* out, size_t n) {
  if (payload_ - consumed_ < n) throw StorageError::invariant("text v4 run record is truncated");
  file_.read_exact(out, n);
  crc_.update({out, n});
  consumed_ += n;
}

// Returns the next record, or nothing at the end. The checksum is compared only on the call after
// the last record, so a caller that stops early has not verified the run. `ended_` lets further
// calls return nothing without repeating the checks.
std::optional<SortRecord> RunReader::next() {
  if (read_records_ == count_) {
    if (ended_) return std::nullopt;
    if (consumed_ != payload_) throw StorageError::invariant("text v4 run has trailing payload");
    if (crc_.value() != expected_crc_)
      throw StorageError::invariant("text v4 run checksum mismatch");
    ended_ = true;
    return std::nullopt;
  }
  std::array<char, 4> length{};
  read(length.data(), 4);
  const uint64_t n = get_le(length, 0, 4);
  // The buffering charge, so a record the builder accepted always reads back.
  if (n + kSortRecordOverheadBytes > budget_) {
    throw StorageError::invariant("text v4 run record exceeds configured build budget");
  }
  const uint64_t left = payload_ - consumed_;
  // With 25 bytes left the term may take 7, as the fixed fields need 18. When fewer than 18 are
  // left, an empty term passes this test and the following read reports the truncation.
  if (n > (left < 18 ? 0 : left - 18)) {
    throw StorageError::invariant("text v4 run term exceeds remaining payload");
  }
  // The term and the fixed fields in one read (the check above keeps both inside the payload).
  std::array<char, 18> body{};
  SortRecord record;
  record.key.resize(n + body.size());
  read(record.key.data(), n + body.size());
  std::copy_n(record.key.data() + n, body.size(), body.data());
  record.key.resize(n);
  if (!core::is_valid_utf8(record.key))
    throw StorageError::invariant("text v4 run term is not UTF-8");
  const uint8_t tag = static_cast<uint8_t>(body[0]);
  const uint64_t value = get_le(body, 1, 8);
  const uint32_t a = static_cast<uint32_t>(get_le(body, 9, 4));
  const uint32_t b = static_cast<uint32_t>(get_le(body, 13, 4));
  const uint8_t sign = static_cast<uint8_t>(body[17]);
  const bool zero_ab = a == 0 && b == 0;
  bool valid = false;
  switch (tag) {
    case 1:
      valid = zero_ab && (sign == 0x01 || sign == 0xFF);
      record.kind = SortRecord::Kind::TermChange;
      record.mutation = value;
      record.sign = sign == 0xFF ? -1 : 1;
      break;
    case 2:
      // A position must lie inside its document, which also rules out a document length of zero.
      // `push` does not test this, so a bad occurrence surfaces only when read back.
      valid = a < b && sign == 0;
      record.kind = SortRecord::Kind::Occurrence;
      record.ordinal = value;
      record.position = a;
      record.document_length = b;
      break;
    case 3:
      valid = zero_ab && sign == 0;
      record.kind = SortRecord::Kind::NativeFilter;
      record.ordinal = value;
      break;
    case 4:
      valid = zero_ab && sign == 0;
      record.kind = SortRecord::Kind::TermStatDelta;
      record.delta = static_cast<int64_t>(value);
      break;
    default:
      break;
  }
  if (!valid) throw StorageError::invariant("text v4 run record tag/body is invalid");
  ++read_records_;
  return record;
}

void merge_runs(std::vector<SortedRun> runs, uint64_t record_budget, const SortRecordSink& sink) {
  // `runs` is not resized below, so the readers' references to its files stay valid.
  std::vector<RunReader> readers;
  readers.reserve(runs.size());
  for (SortedRun& run : runs) readers.emplace_back(run.file, run.length, record_budget);
  std::vector<std::optional<SortRecord>> heads(runs.size());
  // A min-heap of the runs by their head record.
  std::vector<size_t> heap;
  // Standard heaps keep the greatest element in front, so the comparison is reversed to bring the
  // smallest head there.
  const auto later = [&](size_t a, size_t b) { return *heads[b] < *heads[a]; };
  for (size_t i = 0; i < readers.size(); ++i) {
    heads[i] = readers[i].next();
    // An empty run does not enter the heap, though the call above has already checked its length
    // and checksum.
    if (heads[i]) heap.push_back(i);
  }
  std::make_heap(heap.begin(), heap.end(), later);
  std::optional<SortRecord> last;
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), later);
    const size_t i = heap.back();
    SortRecord& head = *heads[i];
    if (last) {
      // Equality means the same record occurs twice, within one run or across two. A step
      // backwards means an input run was not sorted, since the heap picks the smallest of the
      // current heads.
      const auto c = *last <=> head;
      if (c == 0) {
        throw StorageError::invariant("duplicate text v4 record encountered while merging");
      }
      if (c > 0) throw StorageError::invariant("text v4 run merge produced non-increasing records");
    }
    // The sink must run before the move below, and it has to copy whatever it wants to keep of the
    // record.
    sink(head);
    last = std::move(head);
    // The run's index is still at the back of the vector, outside the heap, so its head can be
    // replaced freely. It is then pushed back in, or dropped if the run is exhausted.
    heads[i] = readers[i].next();
    if (heads[i]) {
      std::push_heap(heap.begin(), heap.end(), later);
    } else {
      heap.pop_back();
    }
  }
}

// Duplicates throw instead of being combined, so the result holds exactly as many records as its
// inputs together. The input runs are consumed.
SortedRun merge_runs_into_run(std::vector<SortedRun> runs,
                              const std::optional<std::filesystem::path>& spool_dir,
                              uint64_t record_budget) {
  RunWriter writer(new_run_spool(spool_dir));
  merge_runs(std::move(runs), record_budget, [&](const SortRecord& r) { writer.push(r); });
  return std::move(writer).finish();
}

// Returns the bytes written by merges, not those of the added run. With a fan-in of 4, the fourth
// run triggers a merge into tier 1, and the sixteenth also merges tier 1 into tier 2.
uint64_t RunTiers::add(SortedRun run, size_t fan_in, uint64_t& merge_count) {
  // With a fan-in of 1 each merged run would at once fill the next tier, and the loop would not
  // end.
  fan_in = std::max<size_t>(2, fan_in);
  uint64_t merged_bytes = 0;
  if (tiers_.empty()) tiers_.resize(1);
  tiers_[0].push_back(std::move(run));
  // The fan-in shrinks when a longer key arrives, so a tier may hold more than one merge reads:
  // it is merged a fan-in at a time, oldest runs first.
  for (size_t i = 0; i < tiers_.size(); ++i) {
    while (tiers_[i].size() >= fan_in) {
      // Fetched anew on each pass, because the resize below can move the tiers and leave an older
      // reference dangling.
      auto& tier = tiers_[i];
      std::vector<SortedRun> group(std::make_move_iterator(tier.begin()),
                                   std::make_move_iterator(tier.begin() + fan_in));
      tier.erase(tier.begin(), tier.begin() + fan_in);
      SortedRun merged = merge_runs_into_run(std::move(group), spool_dir_, budget_);
      merge_count = saturating_add(merge_count, 1);
      merged_bytes = saturating_add(merged_bytes, merged.length);
      if (tiers_.size() == i + 1) tiers_.resize(i + 2);
      tiers_[i + 1].push_back(std::move(merged));
    }
  }
  return merged_bytes;
}

// Empties the tiers and returns at most `fan_in` runs. Unlike `add`, it adds the merged bytes to
// the caller's counter.
std::vector<SortedRun> RunTiers::take_final(size_t fan_in, uint64_t& merge_count,
                                            uint64_t& merged_bytes) && {
  fan_in = std::max<size_t>(2, fan_in);
  std::vector<SortedRun> runs;
  for (auto& tier : tiers_) {
    for (SortedRun& run : tier) runs.push_back(std::move(run));
  }
  tiers_.clear();
  const auto longer = [](const SortedRun& a, const SortedRun& b) { return a.length > b.length; };
  while (runs.size() > fan_in) {
    // The fewest smallest runs whose merge leaves exactly `fan_in`, or a full merge of them.
    const size_t take = std::min(fan_in, runs.size() - fan_in + 1);
    // Longest first puts the shortest at the back, where they are cheap to remove. The sort is
    // repeated because each merge appends a run of a new length.
    std::sort(runs.begin(), runs.end(), longer);
    std::vector<SortedRun> smallest;
    for (size_t i = 0; i < take; ++i) {
      smallest.push_back(std::move(runs.back()));
      runs.pop_back();
    }
    runs.push_back(merge_runs_into_run(std::move(smallest), spool_dir_, budget_));
    merge_count = saturating_add(merge_count, 1);
    merged_bytes = saturating_add(merged_bytes, runs.back().length);
  }
  return runs;
}

// Counts the runs held in all tiers together, not the tiers in use.
size_t RunTiers::occupied() const {
  size_t n = 0;
  for (const auto& tier : tiers_) n += tier.size();
  return n;
}

}  // namespace zelkra::storage::text_v4
