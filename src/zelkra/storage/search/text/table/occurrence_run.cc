/*
 * Writes, reads back and merges spool files of sorted token occurrences. The writer streams
 * records behind a blank header and fills it in at the end, when count, length and checksum are
 * known. The reader checks that header on opening, then each record as it comes, and the checksum
 * after the last one. A merge reads two runs side by side, holding one record of each, and writes
 * a third. The writer does not check the order of its records; the merge does.
 */
#include "zelkra/storage/search/text/table/occurrence_run.h"

#include <fmt/format.h>

#include <limits>

#include "zelkra/core/codec/little_endian.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/core/text/utf8_text.h"
#include "zelkra/storage/search/text/table/segment_format.h"

namespace zelkra::storage::text_v3 {

using core::StorageError;

SpoolTempFile new_spool(const std::optional<std::filesystem::path>& spool_dir) {
  return SpoolTempFile::create_in(spool_dir ? *spool_dir : system_temp_dir());
}

OccurrenceRunWriter::OccurrenceRunWriter(SpoolTempFile file) : file_(std::move(file)) {
  // Reserves the 28 header bytes so that records can follow at once; finish overwrites them.
  file_.write_all(std::string(kRunHeaderBytes, '\0'));
}

OccurrenceRunWriter OccurrenceRunWriter::create(
    const std::optional<std::filesystem::path>& spool_dir) {
  return OccurrenceRunWriter(new_spool(spool_dir));
}

void OccurrenceRunWriter::write(const TextOccurrence& o) {
  // The length is stored in four bytes, and a longer term would be cut off silently.
  if (o.term.size() > std::numeric_limits<uint32_t>::max()) {
    fail_invariant("text occurrence term exceeds u32 bytes");
  }
  std::string record;
  // Four u32 fields make 16 bytes, so the term ab gives a record of 18.
  record.reserve(16 + o.term.size());
  core::append_le(record, o.term.size(), 4);
  record += o.term;
  core::append_le(record, o.ordinal, 4);
  core::append_le(record, o.position, 4);
  core::append_le(record, o.document_length, 4);
  // Both overflow tests come before the write, so a refused record leaves the file and the totals
  // in step.
  if (payload_ > kU64Max - record.size())
    fail_invariant("text occurrence run length overflows u64");
  if (count_ == kU64Max) fail_invariant("text occurrence run count overflows u64");
  file_.write_all(record);
  crc_ = core::crc32_update(crc_, record);
  payload_ += record.size();
  ++count_;
}

OccurrenceRun OccurrenceRunWriter::finish() && {
  std::string header(kRunMagic);
  core::append_le(header, count_, 8);
  core::append_le(header, payload_, 8);
  core::append_le(header, crc_, 4);
  file_.write_at(0, header);
  // Tested first so that adding the header size cannot wrap.
  if (payload_ > kU64Max - kRunHeaderBytes)
    fail_invariant("text occurrence run file length overflows u64");
  const uint64_t length = payload_ + kRunHeaderBytes;
  // Compares what was counted with what the file holds.
  if (file_.file_length() != length)
    fail_invariant("text occurrence run length does not match its header");
  file_.rewind();
  return OccurrenceRun{std::move(file_), length};
}

// The reader keeps a reference to the run's file, so the run must outlive it and must not be moved
// meanwhile. Rewinding first lets the same run be opened again later.
OccurrenceRunReader OccurrenceRunReader::open(OccurrenceRun& run, uint64_t memory_budget) {
  OccurrenceRunReader reader(run.file, memory_budget);
  run.file.rewind();
  char header[kRunHeaderBytes];
  run.file.read_exact(header, 8);
  if (std::string_view(header, 8) != kRunMagic)
    fail_invariant("text occurrence run magic mismatch");
  run.file.read_exact(header + 8, kRunHeaderBytes - 8);
  const std::string_view h(header, kRunHeaderBytes);
  reader.count_ = core::load_le(h, 8, 8);
  reader.payload_ = core::load_le(h, 16, 8);
  reader.expected_crc_ = static_cast<uint32_t>(core::load_le(h, 24, 4));
  if (reader.payload_ > kU64Max - kRunHeaderBytes)
    fail_invariant("text occurrence run length overflows u64");
  if (run.length != reader.payload_ + kRunHeaderBytes || run.file.file_length() != run.length) {
    fail_invariant("text occurrence run payload length is inconsistent");
  }
  return reader;
}

// Payload bytes are read only through here, which keeps the checksum and the consumed count in
// step; the header is read directly and is not part of either.
void OccurrenceRunReader::read(char* out, size_t n) {
  file_.read_exact(out, n);
  crc_ = core::crc32_update(crc_, {out, n});
  consumed_ += n;
}

uint32_t OccurrenceRunReader::read_u32() {
  // The subtraction cannot wrap, because each read is checked against the remaining payload
  // beforehand.
  if (payload_ - consumed_ < 4) fail_invariant("text occurrence run record is truncated");
  char b[4];
  read(b, 4);
  return static_cast<uint32_t>(core::load_le({b, 4}, 0, 4));
}

std::optional<TextOccurrence> OccurrenceRunReader::next() {
  if (records_ == count_) {
    // The end checks run once. If one fails, the flag stays unset and a further call fails again.
    if (ended_) return std::nullopt;
    if (consumed_ != payload_)
      fail_invariant("text occurrence run has trailing or missing payload bytes");
    if (crc_ != expected_crc_) fail_invariant("text occurrence run checksum mismatch");
    ended_ = true;
    return std::nullopt;
  }
  const uint64_t length = read_u32();
  // Comes before the resize, so a corrupt length cannot cause an allocation beyond the budget. The
  // length is held in 64 bits, so adding 40 cannot wrap.
  if (length + kOccurrenceOverheadBytes > budget_) {
    fail_invariant(
        fmt::format("text occurrence run record requires {} bytes, exceeding its build limit",
                    length + kOccurrenceOverheadBytes));
  }
  const uint64_t left = payload_ - consumed_;
  // Keeps 12 bytes back for the three numbers after the term: with 13 left a term may have 1 byte,
  // with fewer than 12 it may have none.
  if (length > (left >= 12 ? left - 12 : 0))
    fail_invariant("text occurrence run term length exceeds remaining payload");
  TextOccurrence o;
  o.term.resize(length);
  read(o.term.data(), length);
  if (!core::is_valid_utf8(o.term)) fail_invariant("text occurrence run term is not UTF-8");
  o.ordinal = read_u32();
  o.position = read_u32();
  o.document_length = read_u32();
  // Positions count from zero, so a document length of 0 is refused for any position.
  if (o.position >= o.document_length)
    fail_invariant("text occurrence run position exceeds document length");
  ++records_;
  return o;
}

OccurrenceRun merge_occurrence_runs(OccurrenceRun a, OccurrenceRun b,
                                    const std::optional<std::filesystem::path>& spool_dir,
                                    uint64_t memory_budget) {
  OccurrenceRunReader ra = OccurrenceRunReader::open(a, memory_budget);
  OccurrenceRunReader rb = OccurrenceRunReader::open(b, memory_budget);
  OccurrenceRunWriter out = OccurrenceRunWriter::create(spool_dir);
  std::optional<TextOccurrence> x = ra.next(), y = rb.next();
  std::optional<TextOccurrence> last;
  while (x || y) {
    TextOccurrence taken;
    // Takes the smaller head, or the only one left. Equal heads go to the other branch, where they
    // fail as duplicates.
    if (!y || (x && *x < *y)) {
      // Records that differ only in document length still order as smaller and larger, so the
      // token has to be compared in this branch too.
      if (x && y && x->same_token(*y))
        fail_invariant("duplicate text occurrence encountered while merging runs");
      taken = std::move(*x);
      x = ra.next();
    } else {
      if (x && x->same_token(*y))
        fail_invariant("duplicate text occurrence encountered while merging runs");
      taken = std::move(*y);
      y = rb.next();
    }
    // The readers do not check order, so this catches an input run that was not strictly
    // increasing.
    if (last && !(*last < taken))
      fail_invariant("text occurrence merge produced non-increasing records");
    out.write(taken);
    last = std::move(taken);
  }
  return std::move(out).finish();
}

}  // namespace zelkra::storage::text_v3
