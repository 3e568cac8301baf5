/*
 * Turns a sorted run of text occurrences into the posting blocks, dictionary blocks and footer of
 * a text v3 segment. Data moves up through a TextOutputAssembler: position deltas gather per
 * document, finished documents join the current posting block, and finished blocks leave
 * references for the current term. Posting blocks go straight to the output, while a finished term
 * becomes a checksummed record in a spool. Once the run ends, assemble_output cuts those records
 * into dictionary blocks and spools their directory, which encode_footer reads back. The stages
 * must run in that order, since later ones check earlier totals.
 */
#include "zelkra/storage/search/text/table/segment_assembly.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <vector>

#include "zelkra/core/codec/binary_codec.h"
#include "zelkra/core/codec/little_endian.h"
#include "zelkra/core/errors/io_error.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/core/text/utf8_text.h"

namespace zelkra::storage::text_v3 {

using core::BinaryReader;
using core::BinaryWriter;
using core::StorageError;

namespace {

constexpr size_t kSpillMemoryBytes = 16 * 1024;
constexpr size_t kCopyChunkBytes = 8 * 1024;
constexpr size_t kReadChunkBytes = 16 * 1024;
constexpr size_t kCompressBufferBytes = 32 * 1024;

// Used where input is too large for the format, which leaves as a precondition error. Broken
// internal state goes through fail_invariant instead, so callers can tell them apart.
[[noreturn]] void refuse(std::string message) {
  throw StorageError::precondition(std::move(message));
}

void write_varint(SpillBuffer& spool, uint64_t value) {
  std::string bytes;
  append_varint(bytes, value);
  if (spool.size() > kU64Max - bytes.size())
    fail_invariant("text posting spool length overflows u64");
  spool.append(bytes);
  if (spool.size() > kRawBlockMax) {
    refuse(fmt::format("one text posting block requires more than {} encoded bytes", kRawBlockMax));
  }
}

// Moves the open document's position deltas behind its header in `postings`. The total is checked
// before the move, so a refusal leaves both buffers as they were.
void append_positions(TextOutputAssembler& a) {
  const uint64_t positions = a.positions.size();
  if (a.postings.size() > kU64Max - positions)
    fail_invariant("text posting spool length overflows u64");
  const uint64_t sum = a.postings.size() + positions;
  if (sum > kRawBlockMax) {
    refuse(fmt::format(
        "one text posting block requires {} encoded bytes, exceeding the wire-format limit {}", sum,
        kRawBlockMax));
  }
  const uint64_t copied =
      a.positions.drain([&](std::string_view chunk) { a.postings.append(chunk); });
  // drain returns the bytes it really handed over, fewer than size() if the spool file ends early.
  // Comparing them keeps a shortened position list out of the block.
  if (copied != positions) fail_invariant("text posting spool length changed while streaming");
}

// The message text of an error raised while the footer is written.
std::string inner_message(const StorageError& e) {
  return e.message().empty() ? std::string(e.what()) : e.message();
}

}  // namespace

// ---- writers ----

void ChecksumCountingWriter::write(std::string_view bytes) {
  target_.write_all(bytes);
  count_ += bytes.size();
  crc_ = core::crc32_update(crc_, bytes);
}

CompressingBlockWriter::CompressingBlockWriter(SpoolTempFile& out, std::string_view kind)
    : out_(out),
      kind_(kind),
      ctx_(ZSTD_createCCtx(), ZSTD_freeCCtx),
      buffer_(kCompressBufferBytes, '\0') {
  if (!ctx_) fail_invariant(fmt::format("text v3 {} compression failed: {}", kind_, "no encoder"));
  const size_t rc = ZSTD_CCtx_setParameter(ctx_.get(), ZSTD_c_compressionLevel, kZstdLevel);
  if (ZSTD_isError(rc)) {
    fail_invariant(fmt::format("text v3 {} compression failed: {}", kind_, ZSTD_getErrorName(rc)));
  }
}

void CompressingBlockWriter::pump(ZSTD_EndDirective mode, std::string_view input) {
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  for (;;) {
    ZSTD_outBuffer o{buffer_.data(), buffer_.size(), 0};
    const size_t rc = ZSTD_compressStream2(ctx_.get(), &o, &in, mode);
    if (ZSTD_isError(rc)) {
      fail_invariant(
          fmt::format("text v3 {} compression failed: {}", kind_, ZSTD_getErrorName(rc)));
    }
    if (o.pos > 0) out_.write({buffer_.data(), o.pos});
    // When continuing, the call is done once the input is consumed, though zstd may still hold
    // data inside. When ending, a nonzero result means bytes remain to be flushed, so 0 is the
    // sign of a complete frame.
    if (mode == ZSTD_e_end ? rc == 0 : in.pos == in.size) return;
  }
}

void CompressingBlockWriter::write(std::string_view bytes) {
  if (finished_) throw StorageError::io(core::IoError::other("encoder is finished"));
  pump(ZSTD_e_continue, bytes);
}

// Flushes what zstd still holds, so length and checksum are final just after the pump. A second
// finish or a later write throws an I/O error.
std::pair<uint64_t, uint32_t> CompressingBlockWriter::finish() {
  if (finished_) throw StorageError::io(core::IoError::other("encoder is finished"));
  pump(ZSTD_e_end, {});
  finished_ = true;
  return {out_.count(), out_.crc32()};
}

// Order is kept by a one-way switch: once bytes are in the file, later appends follow them there
// until the next drain, even if they would fit in memory. With 16,000 bytes in memory, an append
// of 1,000 exceeds 16,384 and goes to the file, and so does a following append of 10.
void SpillBuffer::append(std::string_view bytes) {
  if (file_bytes_ == 0 && memory_.size() + bytes.size() <= kSpillMemoryBytes) {
    memory_.append(bytes);
  } else {
    if (!file_) file_ = new_spool(*spool_dir_);
    file_->write_all(bytes);
    file_bytes_ += bytes.size();
  }
  size_ += bytes.size();
}

// Hands over the memory part first because it holds the oldest bytes. The result counts what
// reached the sink, and callers compare it with the size they read beforehand.
uint64_t SpillBuffer::drain(const std::function<void(std::string_view)>& sink) {
  uint64_t handed = 0;
  for (size_t at = 0; at < memory_.size(); at += kCopyChunkBytes) {
    const std::string_view chunk = std::string_view(memory_).substr(at, kCopyChunkBytes);
    sink(chunk);
    handed += chunk.size();
  }
  if (file_bytes_ > 0) {
    file_->rewind();
    std::string chunk(kCopyChunkBytes, '\0');
    uint64_t left = file_bytes_;
    while (left > 0) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(left, kCopyChunkBytes));
      const size_t got = file_->read_some(chunk.data(), want);
      if (got == 0) break;
      sink({chunk.data(), got});
      handed += got;
      left -= got;
    }
    // Makes the same file ready for reuse. Without the truncation old bytes would remain behind
    // new ones, and without the rewind the next write would start beyond the cut.
    file_->rewind();
    if (::ftruncate(file_->fd(), 0) != 0) {
      throw StorageError::io(core::IoError::from_errno(errno, "spool truncate"));
    }
  }
  memory_.clear();
  file_bytes_ = 0;
  size_ = 0;
  return handed;
}

// Keeps a reference to `out` and a pointer to `dir`, which the spill buffers share, so both must
// outlive the assembler.
TextOutputAssembler::TextOutputAssembler(SpoolTempFile& out,
                                         const std::optional<std::filesystem::path>& dir)
    : output(out),
      spool_dir(&dir),
      term_spool(new_spool(dir)),
      positions(&dir),
      postings(&dir),
      block_refs(&dir) {}

// ---- the posting stream ----

void check_final_run(TextOutputAssembler& a, OccurrenceRun& run, uint64_t memory_budget) {
  // A change of term or document is noticed when the next occurrence arrives, which closes what is
  // open before the new one begins. This relies on occurrences of a term, and within it of a
  // document, standing together.
  OccurrenceRunReader reader = OccurrenceRunReader::open(run, memory_budget);
  std::optional<TextOccurrence> previous;
  while (std::optional<TextOccurrence> r = reader.next()) {
    if (previous && !(*previous < *r))
      fail_invariant("final text occurrence run is not strictly sorted");
    // The term test must come before the document test: the next term may begin with the same
    // ordinal, and finish_term closes the open document as well.
    if (a.current_term && *a.current_term != r->term) finish_term(a);
    if (!a.current_term) a.current_term = r->term;
    if (a.document_open && a.document_ordinal != r->ordinal) finish_posting(a);
    if (a.document_open) {
      if (a.document_length != r->document_length) {
        fail_invariant("text occurrence document metadata is inconsistent");
      }
    } else {
      a.document_open = true;
      a.document_ordinal = r->ordinal;
      a.document_length = r->document_length;
      a.last_position.reset();
    }
    if (a.last_position && *a.last_position >= r->position) {
      fail_invariant("text occurrence positions are not strictly increasing");
    }
    // Positions are stored as gaps, the first from 0: positions 3, 7 and 12 become 3, 4 and 5. The
    // check above keeps the subtraction from wrapping.
    write_varint(a.positions, r->position - a.last_position.value_or(0));
    if (a.term_frequency == kU32Max) fail_invariant("text posting term frequency exceeds u32");
    ++a.term_frequency;
    a.last_position = r->position;
    previous = std::move(r);
  }
  // No further occurrence arrives to close the last term, so it is closed here. For an empty run
  // the call does nothing.
  finish_term(a);
}

void finish_posting(TextOutputAssembler& a) {
  if (!a.document_open) return;
  a.document_open = false;
  if (a.term_frequency == 0) fail_invariant("text posting has no positions");
  const uint32_t tf = a.term_frequency;
  a.term_frequency = 0;
  // The first posting of a block stores its full ordinal, so a block decodes without its
  // predecessor. Ordinals 5 and 9 are stored as 5 and 4.
  uint32_t delta = a.document_ordinal;
  if (a.block_postings > 0) {
    if (a.document_ordinal <= *a.block_last_ordinal)
      fail_invariant("text v3 builder received unsorted postings");
    delta = a.document_ordinal - *a.block_last_ordinal;
  }
  // The term frequency goes out twice: the second is the count of positions that follow, and
  // decode_posting_block requires the two to be equal.
  for (uint64_t v : {uint64_t{delta}, uint64_t{tf}, uint64_t{a.document_length}, uint64_t{tf}}) {
    write_varint(a.postings, v);
  }
  append_positions(a);
  a.last_position.reset();
  if (a.block_postings == kU32Max) fail_invariant("text posting block count exceeds u32");
  ++a.block_postings;
  if (!a.block_first_ordinal) a.block_first_ordinal = a.document_ordinal;
  a.block_last_ordinal = a.document_ordinal;
  a.block_max_term_frequency = std::max(a.block_max_term_frequency, tf);
  a.block_min_document_length = std::min(a.block_min_document_length, a.document_length);
  if (a.term_document_frequency == kU32Max)
    fail_invariant("text term document frequency exceeds u32");
  ++a.term_document_frequency;
  if (a.block_postings == kPostingsPerBlock) flush_posting_block(a);
}

// Compresses the posting count and the spooled postings into one frame on the output, then keeps a
// reference to it for the current term. The early return covers a term that ended exactly on a
// full block.
void flush_posting_block(TextOutputAssembler& a) {
  if (a.block_postings == 0) return;
  std::string header;
  append_varint(header, a.block_postings);
  const uint64_t encoded = a.postings.size();
  if (encoded > kU64Max - header.size()) fail_invariant("text v3 posting raw length overflows u64");
  // The count is compressed along with the postings: 3 postings in 40 bytes have a 1-byte count
  // and a raw length of 41.
  const uint64_t raw = header.size() + encoded;
  if (raw > kRawBlockMax) {
    refuse(fmt::format("text v3 {} block requires {} raw bytes, exceeding the wire-format limit",
                       "posting", raw));
  }
  PostingBlockRef ref;
  // The offset has to be read before the writer puts its first bytes on the output.
  ref.block.offset = a.output.position();
  CompressingBlockWriter writer(a.output, "posting");
  writer.write(header);
  const uint64_t fed = a.postings.drain([&](std::string_view chunk) { writer.write(chunk); });
  if (fed != encoded) fail_invariant("text posting spool length changed while streaming");
  const auto [stored, crc] = writer.finish();
  if (stored > kStoredBlockMax) {
    refuse(
        fmt::format("text v3 {} block requires {} wire bytes, exceeding the wire-format limit {}",
                    "posting", stored, kStoredBlockMax));
  }
  ref.block.stored_length = static_cast<uint32_t>(stored);
  ref.block.raw_length = static_cast<uint32_t>(raw);
  ref.block.crc32 = crc;
  ref.first_ordinal = *a.block_first_ordinal;
  ref.last_ordinal = *a.block_last_ordinal;
  ref.max_term_frequency = a.block_max_term_frequency;
  ref.min_document_length = a.block_min_document_length;
  a.block_first_ordinal.reset();
  a.block_last_ordinal.reset();
  a.block_max_term_frequency = 0;
  a.block_min_document_length = kU32Max;
  BinaryWriter w;
  encode_posting_block_ref(w, ref);
  if (a.block_refs.size() > kU64Max - w.size())
    fail_invariant("text posting spool length overflows u64");
  a.block_refs.append(w.data());
  if (a.block_refs.size() > kRawBlockMax) {
    refuse(fmt::format("one text posting block requires more than {} encoded bytes", kRawBlockMax));
  }
  if (a.term_blocks == kU64Max) fail_invariant("text term posting-block count overflows u64");
  ++a.term_blocks;
  a.block_postings = 0;
}

// Closes the open posting and block, then writes the term as one spool record: 4-byte body length,
// 4-byte CRC-32 of the body, then the body. The body has the layout of encode_dictionary_entry, so
// dictionary blocks copy it without decoding; the two must change together.
void finish_term(TextOutputAssembler& a) {
  if (!a.current_term) return;
  finish_posting(a);
  flush_posting_block(a);
  const uint64_t blocks = a.term_blocks;
  const uint32_t df = a.term_document_frequency;
  a.term_blocks = 0;
  a.term_document_frequency = 0;
  if (blocks == 0 || df == 0 || a.block_refs.size() == 0) {
    fail_invariant("text external builder produced an empty term");
  }
  BinaryWriter head;
  head.string(*a.current_term);
  head.u32(df);
  head.count(blocks);
  const uint64_t refs = a.block_refs.size();
  if (refs > kU64Max - head.size()) fail_invariant("text term spool record length overflows u64");
  const uint64_t body = head.size() + refs;
  if (body > kRawBlockMax) {
    refuse(fmt::format(
        "one text term directory entry requires {} bytes, exceeding the wire-format limit", body));
  }
  // The record's length and checksum precede its body: the body is gathered first, then the
  // record goes to the spool whole.
  std::string record(8, '\0');
  record += head.data();
  const uint64_t copied = a.block_refs.drain([&](std::string_view chunk) { record += chunk; });
  if (copied != refs) fail_invariant("text posting spool length changed while streaming");
  if (record.size() - 8 != body)
    fail_invariant("text term spool payload length changed while streaming");
  core::store_le(record, 0, body, 4);
  core::store_le(record, 4, core::crc32(std::string_view(record).substr(8)), 4);
  a.term_spool.write_all(record);
  if (a.term_spool_records == kU64Max) fail_invariant("text term spool count overflows u64");
  if (a.term_spool_length > kU64Max - record.size())
    fail_invariant("text term spool length overflows u64");
  if (a.term_count == kU64Max) fail_invariant("text term count overflows u64");
  ++a.term_spool_records;
  a.term_spool_length += record.size();
  ++a.term_count;
  a.current_term.reset();
}

// ---- dictionary blocks and the footer ----

namespace {

struct RecordLocation {
  uint64_t body_start = 0;
  uint64_t body_length = 0;
  uint32_t crc = 0;
};

// Copies record bodies behind an 8-byte count into one compressed block. The raw length is summed
// first, so an oversized block is refused before it is written: bodies of 100 and 60 bytes give 8
// + 100 + 60 = 168.
BlockRef write_dictionary_block(SpoolTempFile& output, SpoolTempFile& term_spool,
                                const std::vector<RecordLocation>& locations) {
  if (locations.empty() || locations.size() > kTermsPerDictionaryBlock) {
    fail_invariant("text dictionary spool chunk cardinality is invalid");
  }
  uint64_t raw = 8;
  for (const RecordLocation& l : locations) {
    if (raw > kU64Max - l.body_length) fail_invariant("text dictionary raw length overflows u64");
    raw += l.body_length;
  }
  if (raw > kRawBlockMax) {
    refuse(fmt::format(
        "text v3 dictionary block requires {} raw bytes, exceeding the wire-format limit {}", raw,
        kRawBlockMax));
  }
  BlockRef ref;
  ref.offset = output.position();
  CompressingBlockWriter writer(output, "dictionary");
  std::string count;
  core::append_le(count, locations.size(), 8);
  writer.write(count);
  for (const RecordLocation& l : locations) {
    // The body is checksummed while it is copied in pieces, so spool damage is found without
    // holding the whole record in memory.
    uint32_t crc = 0;
    for (uint64_t at = 0; at < l.body_length; at += kReadChunkBytes) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kReadChunkBytes, l.body_length - at));
      const std::string chunk = term_spool.read_at(l.body_start + at, n);
      crc = core::crc32_update(crc, chunk);
      writer.write(chunk);
    }
    if (crc != l.crc) fail_invariant("text term spool checksum mismatch");
  }
  const auto [stored, crc] = writer.finish();
  if (stored > kStoredBlockMax) {
    refuse(fmt::format(
        "text v3 dictionary block requires {} wire bytes, exceeding the wire-format limit {}",
        stored, kStoredBlockMax));
  }
  ref.stored_length = static_cast<uint32_t>(stored);
  ref.raw_length = static_cast<uint32_t>(raw);
  ref.crc32 = crc;
  return ref;
}

}  // namespace

SparseDirectorySpool assemble_output(TextOutputAssembler& a) {
  // Must run after check_final_run has closed the last term; anything still pending here would be
  // missing from the dictionary.
  if (a.current_term || a.document_open || a.positions.size() != 0 || a.postings.size() != 0 ||
      a.block_refs.size() != 0 || a.term_frequency != 0 || a.last_position ||
      a.block_postings != 0 || a.block_first_ordinal || a.block_last_ordinal ||
      a.term_blocks != 0) {
    fail_invariant("text output assembler retained unfinished state");
  }
  const uint64_t length = a.term_spool_length;
  if (a.term_spool.file_length() != length)
    fail_invariant("text term spool length is inconsistent");
  SparseDirectorySpool sparse{new_spool(*a.spool_dir)};
  std::vector<RecordLocation> chunk;
  std::string first_term, last_term, previous;
  bool any = false;
  // Writes the gathered records as one block and spools its directory record at once, while
  // first_term and last_term still describe this chunk.
  const auto flush_chunk = [&] {
    const BlockRef ref = write_dictionary_block(a.output, a.term_spool, chunk);
    spool_directory_record(sparse, first_term, last_term, ref);
    chunk.clear();
  };
  uint64_t pos = 0;
  // Walks the spool keeping locations, not bodies, in memory. A record at 0 with a 50-byte body
  // has its body at 8 and the next record at 58.
  while (pos < length) {
    if (length - pos < 8) fail_invariant("text term spool record range is invalid");
    const std::string header = a.term_spool.read_at(pos, 8);
    const uint64_t body = core::load_le(header, 0, 4);
    const auto crc = static_cast<uint32_t>(core::load_le(header, 4, 4));
    if (body > kRawBlockMax || body > length)
      fail_invariant("text term spool record length is invalid");
    const uint64_t start = pos + 8;
    if (start + body > length) fail_invariant("text term spool record range is invalid");
    if (body < 8) fail_invariant("text term spool term length is invalid");
    // The body begins with the term's 8-byte length. The check above keeps `body - 8`, the room
    // left for the term, from wrapping.
    const uint64_t term_length = core::load_le(a.term_spool.read_at(start, 8), 0, 8);
    if (term_length > kRawBlockMax || term_length > body - 8) {
      fail_invariant("text term spool term length is invalid");
    }
    std::string term = a.term_spool.read_at(start + 8, static_cast<size_t>(term_length));
    if (const auto error = core::find_utf8_error(term)) {
      fail_invariant(fmt::format("text term is not utf8: {}", error->description()));
    }
    // Strict order also rules out a repeated term, and the binary searches of the reader depend on
    // it.
    if (any && !(previous < term)) fail_invariant("text term spool is not strictly sorted");
    if (chunk.empty()) first_term = term;
    last_term = term;
    previous = std::move(term);
    any = true;
    chunk.push_back({start, body, crc});
    pos = start + body;
    if (chunk.size() == kTermsPerDictionaryBlock) flush_chunk();
  }
  // The final block may hold fewer terms. With no terms, no block is written and the directory
  // stays empty, which validate_layout expects for a term count of 0.
  if (!chunk.empty()) flush_chunk();
  if (pos != length) fail_invariant("text term spool has trailing bytes");
  return sparse;
}

// Frames one entry as 4-byte length, 4-byte CRC-32, then both terms and the block reference in the
// order encode_footer reads them. Totals are raised after the write, so a throwing write leaves
// them unchanged.
void spool_directory_record(SparseDirectorySpool& spool, std::string_view first_term,
                            std::string_view last_term, const BlockRef& block) {
  BinaryWriter entry;
  entry.string(first_term);
  entry.string(last_term);
  encode_block_ref(entry, block);
  if (entry.size() > kU32Max) fail_invariant("text sparse directory record exceeds u32");
  std::string record;
  core::append_le(record, entry.size(), 4);
  core::append_le(record, core::crc32(entry.data()), 4);
  record += entry.data();
  if (spool.records == kU64Max) fail_invariant("text sparse directory count overflows u64");
  if (spool.length > kU64Max - record.size())
    fail_invariant("text sparse directory length overflows u64");
  spool.file.write_all(record);
  ++spool.records;
  spool.length += record.size();
}

void copy_sparse_directory_spool(SparseDirectorySpool& spool) {
  if (spool.file.file_length() != spool.length) {
    fail_invariant("text sparse directory spool length is inconsistent");
  }
  spool.file.rewind();
}

// Writes the head, the entry count and the entries, reading one spooled record at a time so that
// memory does not grow with the directory. Entries are decoded and encoded again, so the footer
// bytes come from the shared encoder.
void encode_footer(ChecksumCountingWriter& out, const Footer& footer, SparseDirectorySpool& spool) {
  try {
    BinaryWriter head;
    encode_footer_head(head, footer);
    head.count(spool.records);
    out.write(head.data());
    uint64_t pos = 0;
    for (uint64_t i = 0; i < spool.records; ++i) {
      if (spool.length - pos < 8) fail_invariant("text sparse directory record length is invalid");
      const std::string header = spool.file.read_at(pos, 8);
      const uint64_t length = core::load_le(header, 0, 4);
      if (length > kRawBlockMax || length > spool.length - pos - 8) {
        fail_invariant("text sparse directory record length is invalid");
      }
      const std::string entry = spool.file.read_at(pos + 8, static_cast<size_t>(length));
      if (core::crc32(entry) != core::load_le(header, 4, 4)) {
        fail_invariant("text sparse directory checksum mismatch");
      }
      BinaryReader r(entry);
      DirectoryEntry decoded;
      decoded.first_term = std::string(r.string());
      decoded.last_term = std::string(r.string());
      decoded.block = decode_block_ref(r);
      BinaryWriter again;
      encode_directory_entry(again, decoded);
      out.write(again.data());
      pos += 8 + length;
    }
    if (pos != spool.length) fail_invariant("text sparse directory has trailing bytes");
  } catch (const StorageError& e) {
    // The checks inside the try block land here too, so their messages gain the footer prefix as
    // well.
    fail_invariant(fmt::format("text v3 footer encode failed: {}", inner_message(e)));
  } catch (const core::BinaryDecodeError& e) {
    fail_invariant(fmt::format("text v3 footer encode failed: {}", e.what()));
  }
}

}  // namespace zelkra::storage::text_v3
