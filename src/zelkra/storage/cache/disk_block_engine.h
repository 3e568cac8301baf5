// DiskBlockEngine: the disk tier of the hybrid cache. Entries are LZ4 frames packed into
// fixed-size blocks of one data file; an in-memory index maps keys to their place. A later
// process that opens the same directory with the same namespace and block size rebuilds the
// index from the blocks and serves the entries again.
//
// Data file "range-cache-blocks.bin": capacity / block_bytes blocks, block i at i × block_bytes
// (block_bytes a multiple of 4096, so every block starts 4096-aligned). All integers
// little-endian.
//
//   block header (128 bytes)
//     "ZRCBLK01" | u32 version = 1 | u32 0 | u64 block_bytes | u64 sequence
//     | 32-byte BLAKE3(namespace) | u32 crc32(bytes 0..64) | zero padding
//   entries, packed from offset 128:
//     "ZRCE" | u32 crc32(bytes 8..40 ‖ key) | u64 sequence | u32 key_len | u32 frame_len
//     | u64 value_len | u64 xxh3_64(key ‖ value) | key | LZ4 frame of the value
//   four zero bytes after the last entry, when the block has room for another entry header
//
// A block header that fails a check marks the block free; an entry whose magic, checksum or
// sequence (equal to its block's) does not match ends the block's entries, so the tail of a
// torn write or the leftovers of a reused block are never read as entries. Every read
// verifies the entry again, decompresses it and compares xxh3(key ‖ value): a mismatch drops
// the index entry and is a miss, never returned data.
//
// Writing: enqueue() serialises and compresses an entry into the active one of two write
// buffers; a single flusher thread takes the filled buffer while the other one accepts new
// entries, writes its entries into the current block and only then publishes them in the
// index. When both buffers are busy the entry is dropped (the disk tier is best effort).
// When no block is free the block with the oldest sequence is reclaimed: its index entries
// are removed before it is overwritten.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace zelkra::storage {

inline constexpr std::string_view kDiskBlockMagic = "ZRCBLK01";
inline constexpr uint32_t kDiskBlockVersion = 1;
inline constexpr uint64_t kDiskBlockHeaderBytes = 128;
inline constexpr std::string_view kDiskEntryMagic = "ZRCE";
inline constexpr uint64_t kDiskEntryHeaderBytes = 40;
inline constexpr const char* kDiskBlockFileName = "range-cache-blocks.bin";

class DiskBlockEngine {
 public:
  struct Options {
    std::filesystem::path directory;
    uint64_t capacity_bytes = 0;  // lowered to whole blocks
    uint64_t block_bytes = 0;     // a multiple of 4096
    uint64_t write_buffer_bytes = 0;
    std::string namespace_;  // entries of another namespace are not recovered
    size_t index_shards = 16;
    size_t recovery_concurrency = 4;
  };

  struct Stats {
    uint64_t recovered_entries = 0;
    uint64_t written_entries = 0;
    uint64_t dropped_entries = 0;    // both buffers busy or the entry too large
    uint64_t checksum_failures = 0;  // entries that failed verification on read
    uint64_t reclaimed_blocks = 0;
    uint64_t write_failures = 0;
  };

  // Opens or creates the data file and rebuilds the index from it. Throws core::IoError.
  static std::unique_ptr<DiskBlockEngine> open(Options options);
  // Writes what is buffered, then stops the flusher.
  ~DiskBlockEngine();
  DiskBlockEngine(const DiskBlockEngine&) = delete;
  DiskBlockEngine& operator=(const DiskBlockEngine&) = delete;

  // The value stored under key, or nullopt (absent, or failed verification). Throws
  // core::IoError when the file cannot be read.
  std::optional<std::string> lookup(const std::string& key);
  bool contains(const std::string& key) const;
  // Queues the entry for writing; false when it was dropped.
  bool enqueue(const std::string& key, std::string_view value);
  void remove(const std::string& key);
  // Waits until every entry enqueued before the call is written (or dropped).
  void flush();

  size_t entry_count() const;
  size_t block_count() const noexcept { return block_count_; }
  Stats stats() const;

 private:
  struct Location {
    uint32_t block = 0;
    uint64_t offset = 0;  // of the entry in the file
    uint32_t key_len = 0;
    uint32_t frame_len = 0;
    uint64_t value_len = 0;
    uint64_t checksum = 0;
    uint64_t sequence = 0;
  };
  struct IndexShard {
    mutable std::mutex mutex;
    std::unordered_map<std::string, Location> entries;
  };
  struct Pending {
    std::string key;
    size_t record_offset;  // in the buffer
    size_t record_len;
  };
  struct WriteBuffer {
    std::string bytes;
    std::vector<Pending> entries;
    bool empty() const { return entries.empty(); }
    void clear() {
      bytes.clear();
      entries.clear();
    }
  };
  struct Block {
    uint64_t sequence = 0;  // 0: free
    std::vector<std::string> keys;
  };

  DiskBlockEngine(Options options, int fd, size_t block_count);
  void recover();
  void recover_block(uint32_t block);
  void run_flusher();
  void write_buffer(WriteBuffer& buffer);
  void open_next_block();
  IndexShard& shard_for(const std::string& key) const;
  void publish(const std::string& key, const Location& location);
  void erase_if_at(const std::string& key, uint32_t block, uint64_t sequence);

  Options options_;
  int fd_;
  size_t block_count_;
  std::array<uint8_t, 32> namespace_digest_;
  std::unique_ptr<IndexShard[]> shards_;

  // Owned by the flusher thread after recovery.
  std::vector<Block> blocks_;
  uint64_t next_sequence_ = 1;
  std::optional<uint32_t> current_block_;
  uint64_t current_fill_ = 0;

  std::mutex buffer_mutex_;
  std::condition_variable buffer_changed_;
  WriteBuffer active_;
  WriteBuffer flushing_;
  bool flusher_busy_ = false;
  bool stopping_ = false;
  std::thread flusher_;

  std::atomic<uint64_t> recovered_{0}, written_{0}, dropped_{0}, checksum_failures_{0},
      reclaimed_{0}, write_failures_{0};
};

}  // namespace zelkra::storage
