/*
 * Stores compressed cache entries in one data file cut into equal blocks and finds them through a
 * sharded in-memory index. enqueue compresses an entry into a write buffer; one flusher thread
 * swaps that buffer out, seals the records with their block's sequence, writes them and then
 * publishes their locations, which lookup reads back and checks. open rebuilds the index from the
 * file before it starts the flusher, so from then on the block states and the fill position belong
 * to that thread and need no lock. When no block is free, the one with the lowest sequence is
 * reclaimed.
 */
#include "zelkra/storage/cache/disk_block_engine.h"

#include <fcntl.h>
#include <lz4frame.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "zelkra/core/errors/io_error.h"
#include "zelkra/core/hash/blake3.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/core/runtime/thread_pool.h"

namespace zelkra::storage {
namespace {

void put_u32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
void put_u64(char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
// Goes through uint8_t because char may be signed: a byte of 0x80 widened directly would set the
// upper bits as well.
uint32_t get_u32(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(p[i])) << (8 * i);
  return v;
}
uint64_t get_u64(const char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(p[i])) << (8 * i);
  return v;
}

// Repeats short reads until len bytes have arrived, and treats end of file as an error. pread
// takes its own offset, so lookups and the flusher can share one descriptor without moving a
// common file position.
void pread_exact(int fd, char* out, size_t len, uint64_t offset) {
  size_t done = 0;
  while (done < len) {
    const ssize_t n = ::pread(fd, out + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw core::IoError::from_errno(errno, "reading the range cache data file");
    }
    if (n == 0) throw core::IoError::other("unexpected end of the range cache data file");
    done += static_cast<size_t>(n);
  }
}

void pwrite_all(int fd, const char* data, size_t len, uint64_t offset) {
  size_t done = 0;
  while (done < len) {
    const ssize_t n = ::pwrite(fd, data + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw core::IoError::from_errno(errno, "writing the range cache data file");
    }
    done += static_cast<size_t>(n);
  }
}

uint64_t entry_checksum(std::string_view key, std::string_view value) {
  core::Xxh3Stream stream;
  stream.update(key);
  stream.update(value);
  return stream.digest();
}

// An empty result means failure: even an empty value gives a frame with a header, so enqueue can
// take emptiness as the signal to drop the entry.
std::string compress_frame(std::string_view value) {
  LZ4F_preferences_t prefs{};
  prefs.frameInfo.contentSize = value.size();
  std::string frame(LZ4F_compressFrameBound(value.size(), &prefs), '\0');
  const size_t n =
      LZ4F_compressFrame(frame.data(), frame.size(), value.data(), value.size(), &prefs);
  if (LZ4F_isError(n)) return {};
  frame.resize(n);
  return frame;
}

// The decompressed value, or nullopt when the frame is damaged or does not hold exactly
// `value_len` bytes.
std::optional<std::string> decompress_frame(std::string_view frame, uint64_t value_len) {
  LZ4F_dctx* ctx = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION))) return std::nullopt;
  std::string value(value_len, '\0');
  size_t in_pos = 0, out_pos = 0;
  bool ok = true;
  for (;;) {
    size_t in_size = frame.size() - in_pos;
    size_t out_size = value.size() - out_pos;
    const size_t hint = LZ4F_decompress(ctx, value.data() + out_pos, &out_size,
                                        frame.data() + in_pos, &in_size, nullptr);
    if (LZ4F_isError(hint)) {
      ok = false;
      break;
    }
    in_pos += in_size;
    out_pos += out_size;
    if (hint == 0) break;  // frame complete
    if (in_size == 0 && out_size == 0) {
      ok = false;  // needs more input than the frame holds, or more room than the value
      break;
    }
  }
  LZ4F_freeDecompressionContext(ctx);
  if (!ok || out_pos != value_len || in_pos != frame.size()) return std::nullopt;
  return value;
}

// The entry header and key, with the sequence left 0 and the header checksum unset: the
// flusher fills both in when it places the entry into a block.
std::string serialise_entry(std::string_view key, std::string_view value, std::string_view frame) {
  // Record layout: magic at 0, header checksum at 4, sequence at 8, key length at 16, frame length
  // at 20, value length at 24, entry checksum at 32, then after the fixed header the key and the
  // frame. recover_block, lookup and write_buffer read these offsets directly, so a change must
  // reach them too.
  std::string record(kDiskEntryHeaderBytes + key.size() + frame.size(), '\0');
  char* p = record.data();
  std::memcpy(p, kDiskEntryMagic.data(), 4);
  put_u32(p + 16, static_cast<uint32_t>(key.size()));
  put_u32(p + 20, static_cast<uint32_t>(frame.size()));
  put_u64(p + 24, value.size());
  put_u64(p + 32, entry_checksum(key, value));
  std::memcpy(p + kDiskEntryHeaderBytes, key.data(), key.size());
  std::memcpy(p + kDiskEntryHeaderBytes + key.size(), frame.data(), frame.size());
  return record;
}

// The sequence goes in before the checksum, which covers byte 8 to the end of the key. The frame
// is outside it, so recovery can verify an entry's header and key without reading its value.
void seal_entry(char* record, uint64_t sequence, uint32_t key_len) {
  put_u64(record + 8, sequence);
  const uint32_t crc =
      core::crc32(std::string_view(record + 8, kDiskEntryHeaderBytes - 8 + key_len));
  put_u32(record + 4, crc);
}

// The checksum at 64 covers the 64 bytes before it, block size and namespace digest included.
// recover_block compares these, so a file written with another block size or namespace reads as
// free blocks.
std::string block_header(uint64_t block_bytes, uint64_t sequence,
                         const std::array<uint8_t, 32>& namespace_digest) {
  std::string header(kDiskBlockHeaderBytes, '\0');
  char* p = header.data();
  std::memcpy(p, kDiskBlockMagic.data(), 8);
  put_u32(p + 8, kDiskBlockVersion);
  put_u64(p + 16, block_bytes);
  put_u64(p + 24, sequence);
  std::memcpy(p + 32, namespace_digest.data(), 32);
  put_u32(p + 64, core::crc32(std::string_view(p, 64)));
  return header;
}

}  // namespace

std::unique_ptr<DiskBlockEngine> DiskBlockEngine::open(Options options) {
  const size_t block_count = options.capacity_bytes / options.block_bytes;
  const std::filesystem::path file = options.directory / kDiskBlockFileName;
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw core::IoError::from_errno(errno, file.string());
  // Bytes added by growing the file are zero, so new blocks are recovered as free.
  if (::ftruncate(fd, static_cast<off_t>(block_count * options.block_bytes)) != 0) {
    const int code = errno;
    ::close(fd);
    throw core::IoError::from_errno(code, file.string());
  }
  // From here the engine owns the descriptor: if recover throws, the destructor closes it and
  // skips the join, as no flusher has started.
  std::unique_ptr<DiskBlockEngine> engine(new DiskBlockEngine(std::move(options), fd, block_count));
  engine->recover();
  engine->flusher_ = std::thread([e = engine.get()] { e->run_flusher(); });
  return engine;
}

DiskBlockEngine::DiskBlockEngine(Options options, int fd, size_t block_count)
    : options_(std::move(options)),
      fd_(fd),
      block_count_(block_count),
      namespace_digest_(core::blake3(options_.namespace_)),
      shards_(new IndexShard[std::max<size_t>(1, options_.index_shards)]),
      blocks_(block_count) {}

// The flusher writes out what is still buffered before it returns, and it uses fd_ until then, so
// the join must come before the close.
DiskBlockEngine::~DiskBlockEngine() {
  {
    std::lock_guard lock(buffer_mutex_);
    stopping_ = true;
  }
  buffer_changed_.notify_all();
  if (flusher_.joinable()) flusher_.join();
  ::close(fd_);
}

DiskBlockEngine::IndexShard& DiskBlockEngine::shard_for(const std::string& key) const {
  return shards_[std::hash<std::string>{}(key) % std::max<size_t>(1, options_.index_shards)];
}

// The higher sequence wins whatever the order of arrival, which recovery needs because its strands
// meet blocks in no fixed order: a key seen with sequence 9 and then 4 stays at 9. On equal
// sequences the later call wins, being the later record in the same block.
void DiskBlockEngine::publish(const std::string& key, const Location& location) {
  IndexShard& shard = shard_for(key);
  std::lock_guard lock(shard.mutex);
  auto [it, inserted] = shard.entries.try_emplace(key, location);
  if (!inserted && it->second.sequence <= location.sequence) it->second = location;
}

// Checks place and sequence so that a key written again elsewhere meanwhile keeps its newer
// location.
void DiskBlockEngine::erase_if_at(const std::string& key, uint32_t block, uint64_t sequence) {
  IndexShard& shard = shard_for(key);
  std::lock_guard lock(shard.mutex);
  auto it = shard.entries.find(key);
  if (it != shard.entries.end() && it->second.block == block && it->second.sequence == sequence)
    shard.entries.erase(it);
}

void DiskBlockEngine::recover() {
  // Blocks are independent; scan them in a few parallel strands.
  const size_t strands = std::max<size_t>(1, options_.recovery_concurrency);
  std::vector<core::TaskFuture<void>> tasks;
  for (size_t s = 0; s < strands; ++s) {
    tasks.push_back(core::io_pool().submit([this, s, strands] {
      // Strides keep the strands apart: with 3 of them, strand 1 takes blocks 1, 4, 7 and so on.
      // Two strands therefore never touch the same element of blocks_, which needs no lock.
      for (size_t b = s; b < block_count_; b += strands) recover_block(static_cast<uint32_t>(b));
    }));
  }
  // Every strand uses this engine: wait for all of them before a failure propagates, so none
  // outlives the engine that a thrown error destroys.
  for (auto& t : tasks) t.wait();
  for (auto& t : tasks) t.get();
  // New blocks must outrank recovered ones, or publish would prefer stale copies and reclaiming
  // would take the newest block first.
  for (const Block& block : blocks_) next_sequence_ = std::max(next_sequence_, block.sequence + 1);
}

void DiskBlockEngine::recover_block(uint32_t block) {
  const uint64_t base = uint64_t{block} * options_.block_bytes;
  std::string header(kDiskBlockHeaderBytes, '\0');
  pread_exact(fd_, header.data(), header.size(), base);
  const char* h = header.data();
  if (std::memcmp(h, kDiskBlockMagic.data(), 8) != 0 || get_u32(h + 8) != kDiskBlockVersion ||
      get_u64(h + 16) != options_.block_bytes ||
      std::memcmp(h + 32, namespace_digest_.data(), 32) != 0 ||
      get_u32(h + 64) != core::crc32(std::string_view(h, 64))) {
    return;  // free block
  }
  const uint64_t sequence = get_u64(h + 24);
  if (sequence == 0) return;
  Block& state = blocks_[block];
  state.sequence = sequence;

  uint64_t offset = kDiskBlockHeaderBytes;
  std::string entry;
  while (offset + kDiskEntryHeaderBytes <= options_.block_bytes) {
    char fixed[kDiskEntryHeaderBytes];
    pread_exact(fd_, fixed, sizeof fixed, base + offset);
    // A sequence other than the block's marks a leftover from an earlier use, where the current
    // entries end.
    if (std::memcmp(fixed, kDiskEntryMagic.data(), 4) != 0 || get_u64(fixed + 8) != sequence) break;
    const uint32_t key_len = get_u32(fixed + 16);
    const uint32_t frame_len = get_u32(fixed + 20);
    const uint64_t value_len = get_u64(fixed + 24);
    const uint64_t record_len = kDiskEntryHeaderBytes + uint64_t{key_len} + frame_len;
    // The lengths are not yet covered by a verified checksum, so they are bounded before memory is
    // sized from them. The sum is taken in 64 bits, where two 32-bit lengths cannot wrap.
    if (record_len > options_.block_bytes - offset || value_len > options_.block_bytes) break;
    entry.assign(fixed, sizeof fixed);
    entry.resize(kDiskEntryHeaderBytes + key_len);
    if (key_len > 0)
      pread_exact(fd_, entry.data() + kDiskEntryHeaderBytes, key_len,
                  base + offset + kDiskEntryHeaderBytes);
    if (get_u32(fixed + 4) !=
        core::crc32(std::string_view(entry.data() + 8, kDiskEntryHeaderBytes - 8 + key_len)))
      break;
    std::string key = entry.substr(kDiskEntryHeaderBytes);
    publish(key, Location{block, base + offset, key_len, frame_len, value_len, get_u64(fixed + 32),
                          sequence});
    state.keys.push_back(std::move(key));
    recovered_.fetch_add(1, std::memory_order_relaxed);
    offset += record_len;
  }
}

std::optional<std::string> DiskBlockEngine::lookup(const std::string& key) {
  Location at;
  {
    IndexShard& shard = shard_for(key);
    std::lock_guard lock(shard.mutex);
    auto it = shard.entries.find(key);
    if (it == shard.entries.end()) return std::nullopt;
    // Copies the location so that the file is read without the shard lock. The flusher may reuse
    // the block meanwhile, which the checks below detect.
    at = it->second;
  }
  std::string record(kDiskEntryHeaderBytes + at.key_len + at.frame_len, '\0');
  pread_exact(fd_, record.data(), record.size(), at.offset);
  const char* r = record.data();
  const std::string_view stored_key(r + kDiskEntryHeaderBytes, at.key_len);
  bool valid = std::memcmp(r, kDiskEntryMagic.data(), 4) == 0 && get_u64(r + 8) == at.sequence &&
               get_u32(r + 16) == at.key_len && get_u32(r + 20) == at.frame_len &&
               get_u64(r + 24) == at.value_len && get_u64(r + 32) == at.checksum &&
               stored_key == key &&
               get_u32(r + 4) ==
                   core::crc32(std::string_view(r + 8, kDiskEntryHeaderBytes - 8 + at.key_len));
  std::optional<std::string> value;
  if (valid) {
    value = decompress_frame(std::string_view(r + kDiskEntryHeaderBytes + at.key_len, at.frame_len),
                             at.value_len);
    valid = value && entry_checksum(key, *value) == at.checksum;
  }
  if (!valid) {
    // Damaged on disk or overwritten by a reclaim since the index lookup: a miss.
    checksum_failures_.fetch_add(1, std::memory_order_relaxed);
    erase_if_at(key, at.block, at.sequence);
    return std::nullopt;
  }
  return value;
}

// Consults the index alone; a true result can still be followed by a miss if the record on disk
// fails its checks.
bool DiskBlockEngine::contains(const std::string& key) const {
  IndexShard& shard = shard_for(key);
  std::lock_guard lock(shard.mutex);
  return shard.entries.count(key) != 0;
}

void DiskBlockEngine::remove(const std::string& key) {
  IndexShard& shard = shard_for(key);
  std::lock_guard lock(shard.mutex);
  shard.entries.erase(key);
}

size_t DiskBlockEngine::entry_count() const {
  size_t n = 0;
  for (size_t i = 0; i < std::max<size_t>(1, options_.index_shards); ++i) {
    std::lock_guard lock(shards_[i].mutex);
    n += shards_[i].entries.size();
  }
  return n;
}

// True means buffered, not written: lookup finds the entry once the flusher has published it.
// Compression runs before the lock is taken, so callers do not hold each other up with it.
bool DiskBlockEngine::enqueue(const std::string& key, std::string_view value) {
  const std::string frame = compress_frame(value);
  const uint64_t record_len = kDiskEntryHeaderBytes + key.size() + frame.size();
  // A record must fit an empty block behind the block header; otherwise write_buffer would open
  // block after block without advancing.
  if (frame.empty() || key.size() > UINT32_MAX ||
      record_len > options_.block_bytes - kDiskBlockHeaderBytes ||
      record_len > options_.write_buffer_bytes) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  std::string record = serialise_entry(key, value, frame);
  {
    std::lock_guard lock(buffer_mutex_);
    // A full buffer drops the entry instead of making the caller wait for the disk.
    if (stopping_ || active_.bytes.size() + record.size() > options_.write_buffer_bytes) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    active_.entries.push_back({key, active_.bytes.size(), record.size()});
    active_.bytes += record;
  }
  buffer_changed_.notify_all();
  return true;
}

void DiskBlockEngine::flush() {
  std::unique_lock lock(buffer_mutex_);
  // An empty active_ is not enough: the flusher swaps it out before writing, and flusher_busy_
  // covers that span.
  buffer_changed_.wait(lock, [this] { return active_.empty() && !flusher_busy_; });
}

DiskBlockEngine::Stats DiskBlockEngine::stats() const {
  return {recovered_.load(),         written_.load(),   dropped_.load(),
          checksum_failures_.load(), reclaimed_.load(), write_failures_.load()};
}

void DiskBlockEngine::run_flusher() {
  std::unique_lock lock(buffer_mutex_);
  for (;;) {
    buffer_changed_.wait(lock, [this] { return stopping_ || !active_.empty(); });
    if (active_.empty()) return;  // stopping, nothing left
    // flushing_ was cleared after the last round, so the swap leaves active_ empty and enqueue can
    // fill it while the disk write runs unlocked.
    std::swap(active_, flushing_);
    flusher_busy_ = true;
    lock.unlock();
    try {
      write_buffer(flushing_);
    } catch (const core::IoError&) {
      // A failed write loses only cache entries; they were never published in the index.
      write_failures_.fetch_add(1, std::memory_order_relaxed);
      // How much of the block was written is unknown, so the next buffer starts in a newly opened
      // one.
      current_block_.reset();
    }
    flushing_.clear();
    lock.lock();
    flusher_busy_ = false;
    buffer_changed_.notify_all();
  }
}

void DiskBlockEngine::open_next_block() {
  uint32_t chosen = 0;
  bool found_free = false;
  for (uint32_t b = 0; b < block_count_; ++b) {
    if (blocks_[b].sequence == 0 && (!current_block_ || *current_block_ != b)) {
      chosen = b;
      found_free = true;
      break;
    }
  }
  if (!found_free) {
    // Reclaim the oldest block: unpublish its entries before any byte of it is overwritten.
    uint64_t oldest = UINT64_MAX;
    for (uint32_t b = 0; b < block_count_; ++b) {
      if (current_block_ && *current_block_ == b) continue;
      if (blocks_[b].sequence < oldest) {
        oldest = blocks_[b].sequence;
        chosen = b;
      }
    }
    for (const std::string& key : blocks_[chosen].keys) erase_if_at(key, chosen, oldest);
    reclaimed_.fetch_add(1, std::memory_order_relaxed);
  }
  Block& block = blocks_[chosen];
  block.keys.clear();
  // A number above those handed out so far puts this block last in the order of reclaiming and
  // lets its entries replace older copies in the index.
  block.sequence = next_sequence_++;
  const std::string header = block_header(options_.block_bytes, block.sequence, namespace_digest_);
  pwrite_all(fd_, header.data(), header.size(), uint64_t{chosen} * options_.block_bytes);
  current_block_ = chosen;
  current_fill_ = kDiskBlockHeaderBytes;
}

void DiskBlockEngine::write_buffer(WriteBuffer& buffer) {
  size_t next = 0;
  while (next < buffer.entries.size()) {
    if (!current_block_ || current_fill_ + buffer.entries[next].record_len > options_.block_bytes) {
      open_next_block();
    }
    const uint32_t block = *current_block_;
    const uint64_t sequence = blocks_[block].sequence;
    // The longest run of entries that fits the rest of this block, written at once.
    const size_t first = next;
    const uint64_t run_start = current_fill_;
    uint64_t fill = current_fill_;
    // With 4096-byte blocks filled to 3900 and records of 100, 90 and 120 bytes, the run takes two
    // and ends at 4090; the third waits for the next block. Sealing happens here because the
    // sequence is not known until the block is.
    while (next < buffer.entries.size() &&
           fill + buffer.entries[next].record_len <= options_.block_bytes) {
      const Pending& p = buffer.entries[next];
      seal_entry(buffer.bytes.data() + p.record_offset, sequence,
                 static_cast<uint32_t>(p.key.size()));
      fill += p.record_len;
      ++next;
    }
    const size_t run_offset = buffer.entries[first].record_offset;
    const uint64_t base = uint64_t{block} * options_.block_bytes;
    pwrite_all(fd_, buffer.bytes.data() + run_offset, fill - run_start, base + run_start);
    if (fill + kDiskEntryHeaderBytes <= options_.block_bytes) {
      // Zeros after the last entry end the block's entries for a later scan, which otherwise
      // could read on into entries of an earlier use of the block (by another namespace, or
      // behind a damaged header) that carry the same sequence.
      static constexpr char kEnd[4] = {};
      pwrite_all(fd_, kEnd, sizeof kEnd, base + fill);
    }
    uint64_t at = run_start;
    // Publishing follows the write so that the index does not point at bytes that are not there
    // yet.
    for (size_t i = first; i < next; ++i) {
      const Pending& p = buffer.entries[i];
      const char* r = buffer.bytes.data() + p.record_offset;
      publish(p.key, Location{block, base + at, static_cast<uint32_t>(p.key.size()),
                              get_u32(r + 20), get_u64(r + 24), get_u64(r + 32), sequence});
      blocks_[block].keys.push_back(p.key);
      at += p.record_len;
    }
    // The end mark is not counted, so the next run in this block overwrites it.
    current_fill_ = fill;
    written_.fetch_add(next - first, std::memory_order_relaxed);
  }
}

}  // namespace zelkra::storage
