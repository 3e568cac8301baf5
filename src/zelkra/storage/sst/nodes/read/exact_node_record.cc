#include "zelkra/storage/sst/nodes/read/exact_node_record.h"

#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/sst/nodes/read/node_row_decoding.h"

namespace zelkra::storage::sst::nodes {

using core::StorageError;

namespace {

constexpr uint64_t kMaxPayloadBytes = uint64_t{1} << 32;
constexpr int kZstdLevel = 1;
// The first output buffer of a zstd body; it doubles as output arrives, up to `length`.
constexpr size_t kFirstDecodeChunk = 64 * 1024;

// ZELKRA_RAW_LOW_GAIN_RECORDS=0: the zstd form is kept whenever it is smaller. Otherwise only
// when it saves a quarter of the payload: decoding a small frame costs a point lookup more than
// the bytes it saves (records of a few hundred bytes of JSON mostly save less).
bool raw_low_gain_records() {
  static const bool raw_low_gain = [] {
    const char* value = std::getenv("ZELKRA_RAW_LOW_GAIN_RECORDS");
    return value == nullptr || std::string_view(value) != "0";
  }();
  return raw_low_gain;
}

bool keeps_zstd_form(size_t frame_bytes, size_t payload_bytes) {
  if (!raw_low_gain_records()) return frame_bytes < payload_bytes;
  return frame_bytes * 4 <= payload_bytes * 3;
}

// ZELKRA_EXACT_RECORD_GAIN_BOUND=0: every payload is compressed before the rule decides.
// Otherwise a payload whose every zstd frame is bound to fail the three-quarters rule is stored
// raw at once: a record of a few properties costs a few microseconds in zstd's entropy tables,
// and about a quarter of that in the bound.
bool gain_bound_road() {
  const char* value = std::getenv("ZELKRA_EXACT_RECORD_GAIN_BOUND");
  return raw_low_gain_records() && (value == nullptr || std::string_view(value) != "0");
}

void put_header(std::string& out, uint8_t kind, uint64_t lsn, uint32_t length) {
  out.push_back(static_cast<char>(kind));
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(lsn >> (8 * i)));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(length >> (8 * i)));
}

uint64_t read_le(std::string_view bytes, size_t offset, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) {
    v |= uint64_t(static_cast<uint8_t>(bytes[offset + i])) << (8 * i);
  }
  return v;
}

struct ZstdDStream {
  ZSTD_DStream* stream = ZSTD_createDStream();
  ~ZstdDStream() { ZSTD_freeDStream(stream); }
};

[[noreturn]] void zstd_decode_failure(const std::string& why) {
  throw StorageError::invariant("exact node record zstd decode: " + why);
}

// One decompression context per thread, reset before each frame: making one costs far more
// than decoding a record (batch lookups decode thousands of records per table).
ZSTD_DStream* thread_stream() {
  thread_local ZstdDStream d;
  if (d.stream != nullptr) ZSTD_DCtx_reset(d.stream, ZSTD_reset_session_only);
  return d.stream;
}

// Decodes one frame into `out`, at most `length` bytes. The buffer grows only as output is
// produced, so its size is bounded by what the frame really yields as well as by `length`.
void decode_zstd_body(std::string_view frame, uint32_t length, std::string& out) {
  ZSTD_DStream* const stream = thread_stream();
  if (stream == nullptr) zstd_decode_failure("out of memory");
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  out.resize(std::min<size_t>(length, kFirstDecodeChunk));
  size_t produced = 0;
  for (;;) {
    const size_t consumed_before = in.pos;
    const size_t produced_before = produced;
    size_t rc = 0;
    if (produced < out.size()) {
      ZSTD_outBuffer o{out.data(), out.size(), produced};
      rc = ZSTD_decompressStream(stream, &o, &in);
      produced = o.pos;
    } else if (out.size() < length) {
      out.resize(std::min<size_t>(length, out.size() * 2));
      continue;
    } else {
      // Full to the header's length: the frame may still hold its end, but no more output.
      char spare = 0;
      ZSTD_outBuffer probe{&spare, 1, 0};
      rc = ZSTD_decompressStream(stream, &probe, &in);
      if (!ZSTD_isError(rc) && probe.pos != 0) {
        zstd_decode_failure("frame decompresses past the header's length");
      }
    }
    if (ZSTD_isError(rc)) zstd_decode_failure(ZSTD_getErrorName(rc));
    if (rc == 0) {
      if (in.pos != in.size) zstd_decode_failure("data after the end of the frame");
      break;
    }
    const bool progress = in.pos != consumed_before || produced != produced_before;
    if (!progress) zstd_decode_failure("truncated frame");
  }
  out.resize(produced);
}

// The checks of ExactNodeRecord::decode, in its order. The payload, absent for a tombstone,
// views the raw body inside `bytes` or `scratch`, into which a zstd body is decoded.
std::optional<std::string_view> decode_payload(std::string_view bytes, uint64_t& lsn,
                                               std::string& scratch) {
  if (bytes.size() < kExactNodeRecordHeaderBytes) {
    throw StorageError::invariant("truncated exact node record");
  }
  const auto kind = static_cast<uint8_t>(bytes[0]);
  lsn = read_le(bytes, 1, 8);
  const auto length = static_cast<uint32_t>(read_le(bytes, 9, 4));
  const std::string_view body = bytes.substr(kExactNodeRecordHeaderBytes);
  switch (kind) {
    case kExactRecordTombstone:
      if (length != 0 || !body.empty()) {
        throw StorageError::invariant("tombstone exact node record carries a payload");
      }
      return std::nullopt;
    case kExactRecordRaw:
      if (body.size() != length) {
        throw StorageError::invariant("raw exact node record length does not match its header");
      }
      return body;
    case kExactRecordZstd:
      decode_zstd_body(body, length, scratch);
      if (scratch.size() != length) {
        throw StorageError::invariant("decoded exact node record length does not match its header");
      }
      return std::string_view(scratch);
    default:
      throw StorageError::invariant(fmt::format("unknown exact node record encoding {}", kind));
  }
}

// A thread's buffer for the payloads it decodes and drops at once; one that grew past this
// for a large record is let go after it.
constexpr size_t kKeptScratchBytes = 256 * 1024;

}  // namespace

ExactNodeRecordEncoder::ExactNodeRecordEncoder()
    : context_(ZSTD_createCCtx()), gain_bound_(gain_bound_road()) {
  if (context_ == nullptr) {
    throw StorageError::invariant("exact node record zstd encode: out of memory");
  }
}

ExactNodeRecordEncoder::~ExactNodeRecordEncoder() { ZSTD_freeCCtx(context_); }

std::string ExactNodeRecordEncoder::encode(const std::string_view* payload, uint64_t lsn) {
  std::string out;
  if (payload == nullptr) {
    out.reserve(kExactNodeRecordHeaderBytes);
    put_header(out, kExactRecordTombstone, lsn, 0);
    return out;
  }
  if (payload->size() >= kMaxPayloadBytes) {
    throw StorageError::invariant("exact node record exceeds 4 GiB");
  }
  const auto length = static_cast<uint32_t>(payload->size());
  if (gain_bound_ && bound_says_raw(*payload)) {
    ++raw_without_zstd_;
    out.reserve(kExactNodeRecordHeaderBytes + payload->size());
    put_header(out, kExactRecordRaw, lsn, length);
    out.append(*payload);
    return out;
  }
  frame_.resize(ZSTD_compressBound(payload->size()));
  // ZSTD_compressCCtx starts every frame afresh: the bytes are those of a fresh context.
  const size_t written = ZSTD_compressCCtx(context_, frame_.data(), frame_.size(), payload->data(),
                                           payload->size(), kZstdLevel);
  if (ZSTD_isError(written)) {
    throw StorageError::invariant(std::string("exact node record zstd encode: ") +
                                  ZSTD_getErrorName(written));
  }
  const bool compressed = keeps_zstd_form(written, payload->size());
  const std::string_view body = compressed ? std::string_view(frame_.data(), written) : *payload;
  out.reserve(kExactNodeRecordHeaderBytes + body.size());
  put_header(out, compressed ? kExactRecordZstd : kExactRecordRaw, lsn, length);
  out.append(body);
  return out;
}

// A payload the bound cannot settle is compressed as well, so a run of such payloads (records
// with repeated text, say) would pay for both: after a miss the bound sits out the next 1, 3,
// 7, ... 63 payloads, and is asked for every payload again after a hit.
bool ExactNodeRecordEncoder::bound_says_raw(std::string_view payload) {
  constexpr uint32_t kLongestBoundRest = 63;
  if (bound_rest_ > 0) {
    --bound_rest_;
    return false;
  }
  if (bound_.frame_cannot_save_a_quarter(payload)) {
    bound_misses_rest_ = 0;
    return true;
  }
  bound_misses_rest_ = std::min(kLongestBoundRest, bound_misses_rest_ * 2 + 1);
  bound_rest_ = bound_misses_rest_;
  return false;
}

std::string encode_exact_node_record(const std::string_view* payload, uint64_t lsn) {
  ExactNodeRecordEncoder encoder;
  return encoder.encode(payload, lsn);
}

ExactNodeRecord ExactNodeRecord::decode(std::string_view bytes) {
  ExactNodeRecord record;
  std::string scratch;
  const std::optional<std::string_view> payload = decode_payload(bytes, record.lsn, scratch);
  if (!payload) return record;
  if (payload->data() == scratch.data()) {
    record.payload = std::make_shared<const std::string>(std::move(scratch));
  } else {
    record.payload = std::make_shared<const std::string>(*payload);
  }
  return record;
}

// The payload is parsed where it lies: a raw body inside `bytes`, a zstd body in the thread's
// scratch buffer; neither is copied nor kept.
ExactNodeResult read_exact_record(const core::NodeId& id, std::string_view bytes,
                                  const catalog::LabelDict& labels,
                                  std::string_view fallback_label) {
  thread_local std::string scratch;
  ExactNodeResult result{id, 0, std::nullopt};
  const std::optional<std::string_view> payload = decode_payload(bytes, result.lsn, scratch);
  if (payload) {
    result.live = row_from_exact_parts(id, result.lsn, *payload, labels, fallback_label);
  }
  if (scratch.capacity() > kKeptScratchBytes) std::string().swap(scratch);
  return result;
}

}  // namespace zelkra::storage::sst::nodes
