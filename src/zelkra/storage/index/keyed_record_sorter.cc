/*
 * Implements an external merge sort whose runs are kept in levels by age. push() fills the arena,
 * spill() turns it into a sorted run through RunWriter, and a level that reaches the fan-in is
 * merged into one run of the next. finish() hands over either the arena or the remaining runs as a
 * SortedKeyedRecords, the same reader that merge() drains internally. Equal keys stay in push
 * order only because runs are passed on oldest first at every step and ties go to the lower source
 * index.
 */
#include "zelkra/storage/index/keyed_record_sorter.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "zelkra/core/errors/io_error.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"

namespace zelkra::storage {

namespace {

using core::StorageError;

constexpr size_t kArenaBlockBytes = 4 << 20;
constexpr size_t kRunWriteBytes = 1 << 20;
constexpr size_t kRunReadBytes = 256 << 10;
// The u32 value length in front of each record; the key needs no length because it is fixed per
// sorter.
constexpr size_t kRecordHeadBytes = 4;

// Integer order of the heads equals byte order of the keys: 01 02 becomes 0x0102000000000000. The
// cast to uint8_t stops bytes from 0x80 up from being sign-extended. Short keys are padded with
// zeros, which cannot mislead since all keys have one length.
uint64_t key_head(const char* key, size_t key_bytes) {
  uint64_t head = 0;
  const size_t n = std::min<size_t>(key_bytes, 8);
  for (size_t i = 0; i < n; ++i) head |= uint64_t{static_cast<uint8_t>(key[i])} << (56 - 8 * i);
  return head;
}

// Records are packed without padding, so the length may be unaligned and has to be copied out.
uint32_t record_u32(const char* at) {
  uint32_t v;
  std::memcpy(&v, at, 4);
  return v;
}

int compare_keys(const char* a, const char* b, size_t key_bytes) {
  return std::memcmp(a, b, key_bytes);
}

// Writes one run: records staged in a 1 MiB buffer, hashed as they go out.
class RunWriter {
 public:
  explicit RunWriter(const core::EnvLookup& env) : file_(SpoolTempFile::create(env)) {
    // A drain happens only once 1 MiB is reached, so the last record can overshoot; the spare 64
    // bytes absorb a small overshoot without reallocating.
    staged_.reserve(kRunWriteBytes + 64);
  }

  // Takes a record already laid out as length, key and value, as spill() finds it in the arena.
  // The overload below rebuilds that layout for merge(), which gets key and value apart.
  void add(std::string_view record) {
    staged_.append(record);
    ++count_;
    if (staged_.size() >= kRunWriteBytes) drain();
  }
  void add(std::string_view key, std::string_view value) {
    char head[kRecordHeadBytes];
    // The cast loses nothing, because push() refused values beyond u32.
    const uint32_t length = static_cast<uint32_t>(value.size());
    std::memcpy(head, &length, 4);
    staged_.append(head, sizeof head);
    staged_.append(key);
    staged_.append(value);
    ++count_;
    if (staged_.size() >= kRunWriteBytes) drain();
  }

  // Drains first, so that length and hash cover the staged rest too. The file moves into the run
  // and the writer is spent.
  KeyedRun finish() && {
    drain();
    file_.rewind();
    return KeyedRun{std::move(file_), count_, length_, hash_.digest()};
  }

 private:
  void drain() {
    if (staged_.empty()) return;
    // The hash depends on the byte sequence, not on the pieces, so a reader using other chunk
    // sizes gets the same digest.
    hash_.update(staged_);
    file_.write_all(staged_);
    length_ += staged_.size();
    staged_.clear();
  }

  SpoolTempFile file_;
  std::string staged_;
  core::Xxh3Stream hash_;
  uint64_t count_ = 0;
  uint64_t length_ = 0;
};

}  // namespace

// ---- SortedKeyedRecords ----

struct SortedKeyedRecords::InMemory {
  std::vector<std::unique_ptr<char[]>> blocks;
  std::vector<KeyedSlot> slots;  // sorted
  size_t at = 0;
};

// One run being read: a buffer of its bytes, the current record, the hash of what was read.
struct SortedKeyedRecords::Source {
  KeyedRun run;
  std::string buffer;
  // Bytes from pos to end are read but not yet consumed.
  size_t pos = 0;
  size_t end = 0;
  // Records not yet loaded, while read below counts bytes fetched from the file.
  uint64_t left = 0;
  uint64_t read = 0;
  core::Xxh3Stream hash;
  const char* key = nullptr;
  std::string_view value;

  // left is set from run, not from the moved-from r; this works because run is declared first and
  // so initialized first.
  explicit Source(KeyedRun r) : run(std::move(r)), left(run.count) {
    run.file.rewind();
    buffer.resize(kRunReadBytes);
  }

  // Reads until `n` bytes follow pos, or throws at the end of the file.
  void ensure(size_t n) {
    // Anything below this line may shift or reallocate the buffer, which invalidates earlier
    // pointers into it.
    if (end - pos >= n) return;
    std::memmove(buffer.data(), buffer.data() + pos, end - pos);
    end -= pos;
    pos = 0;
    if (buffer.size() < n) buffer.resize(n);
    while (end < n) {
      // Asks for all the free buffer space, not just n bytes, so one call usually brings in many
      // records. A short read simply loops.
      const ssize_t got = ::read(run.file.fd(), buffer.data() + end, buffer.size() - end);
      if (got < 0) {
        if (errno == EINTR) continue;
        throw StorageError::io(core::IoError::from_errno(errno, "sort run read"));
      }
      if (got == 0) throw StorageError::io(core::IoError::other("unexpected end of sort run"));
      hash.update(std::string_view(buffer.data() + end, static_cast<size_t>(got)));
      read += static_cast<uint64_t>(got);
      end += static_cast<size_t>(got);
    }
  }

  // Loads the next record; false (after checking the run's length and hash) at the end.
  bool advance(size_t key_bytes) {
    // The check runs when a caller asks beyond the last record; a reader that stops earlier does
    // not reach it.
    if (left == 0) {
      if (end != pos || read != run.length || hash.digest() != run.checksum) {
        throw StorageError::invariant("sort run checksum mismatch");
      }
      return false;
    }
    ensure(kRecordHeadBytes);
    const size_t length = record_u32(buffer.data() + pos);
    const size_t total = kRecordHeadBytes + key_bytes + length;
    ensure(total);
    // Set only after the second ensure(), which may have moved the bytes.
    key = buffer.data() + pos + kRecordHeadBytes;
    value = std::string_view(key + key_bytes, length);
    pos += total;
    --left;
    return true;
  }
};

// Defined here because Source and InMemory are incomplete in the header, and unique_ptr needs the
// full type to delete them.
SortedKeyedRecords::SortedKeyedRecords() = default;
SortedKeyedRecords::~SortedKeyedRecords() = default;
SortedKeyedRecords::SortedKeyedRecords(SortedKeyedRecords&&) noexcept = default;
SortedKeyedRecords& SortedKeyedRecords::operator=(SortedKeyedRecords&&) noexcept = default;

bool SortedKeyedRecords::next(std::string_view& key, std::string_view& value) {
  if (memory_) {
    if (memory_->at == memory_->slots.size()) return false;
    // The upper half picks the block, the lower half the byte in it: 0x0000000200000010 is byte 16
    // of block 2.
    const uint64_t offset = memory_->slots[memory_->at++].offset;
    const char* record = memory_->blocks[offset >> 32].get() + (offset & 0xffffffffu);
    key = std::string_view(record + kRecordHeadBytes, key_bytes_);
    value = std::string_view(record + kRecordHeadBytes + key_bytes_, record_u32(record));
    --remaining_;
    return true;
  }
  // The source of the record returned last is advanced only now, so its views stayed valid.
  const auto after = [this](uint32_t a, uint32_t b) {
    // The standard heap keeps its greatest element in front, so the comparison is reversed to
    // bring the smallest key there.
    const int c = compare_keys(sources_[a]->key, sources_[b]->key, key_bytes_);
    // With equal keys in sources 0 and 3, source 3 counts as later and source 0 is returned first.
    return c != 0 ? c > 0 : a > b;
  };
  if (!started_) {
    started_ = true;
    // An empty run never enters the heap, but its checksum is still verified by this advance.
    for (uint32_t i = 0; i < sources_.size(); ++i) {
      if (sources_[i]->advance(key_bytes_)) heap_.push_back(i);
    }
    std::make_heap(heap_.begin(), heap_.end(), after);
  } else if (!heap_.empty()) {
    // Moves the front source to the back, outside the heap order, so its key can change before
    // push_heap places it again.
    std::pop_heap(heap_.begin(), heap_.end(), after);
    if (sources_[heap_.back()]->advance(key_bytes_)) {
      std::push_heap(heap_.begin(), heap_.end(), after);
    } else {
      heap_.pop_back();
    }
  }
  if (heap_.empty()) {
    if (remaining_ != 0) throw StorageError::invariant("sort runs lost records");
    return false;
  }
  const Source& top = *sources_[heap_.front()];
  key = std::string_view(top.key, key_bytes_);
  value = top.value;
  --remaining_;
  return true;
}

// ---- KeyedRecordSorter ----

KeyedRecordSorter::KeyedRecordSorter(size_t key_bytes, uint64_t budget_bytes, core::EnvLookup env)
    : key_bytes_(std::max<size_t>(key_bytes, 1)), budget_(budget_bytes), env_(std::move(env)) {}

KeyedRecordSorter::~KeyedRecordSorter() = default;
KeyedRecordSorter::KeyedRecordSorter(KeyedRecordSorter&&) noexcept = default;
KeyedRecordSorter& KeyedRecordSorter::operator=(KeyedRecordSorter&&) noexcept = default;

void KeyedRecordSorter::push(std::string_view key, std::string_view value) {
  if (key.size() != key_bytes_) {
    throw StorageError::invariant("sort record key has " + std::to_string(key.size()) +
                                  " bytes; the sorter takes " + std::to_string(key_bytes_));
  }
  if (value.size() > UINT32_MAX) throw StorageError::invariant("sort record value exceeds u32");
  const size_t record = kRecordHeadBytes + key_bytes_ + value.size();
  const uint64_t charge = record + sizeof(KeyedSlot);
  // Spilling comes before storing, so the new record belongs to the next run. With an empty buffer
  // a record above the budget is accepted anyway. A 24-byte key with a 10-byte value charges 4 +
  // 24 + 10 + 16 = 54.
  if (!slots_.empty() && used_ + charge > budget_) spill();

  // A record never spans two blocks; the unused tail of a block is not charged.
  if (blocks_.empty() || block_capacity_ - block_used_ < record) {
    // A record above 4 MiB gets a block of exactly its size and fills it, so start positions stay
    // below 4 MiB and fit the offset's lower half.
    block_capacity_ = std::max(kArenaBlockBytes, record);
    blocks_.push_back(std::make_unique<char[]>(block_capacity_));
    block_used_ = 0;
    if (blocks_.size() > UINT32_MAX) throw StorageError::invariant("sort arena block count");
  }
  char* at = blocks_.back().get() + block_used_;
  const uint32_t length = static_cast<uint32_t>(value.size());
  std::memcpy(at, &length, 4);
  std::memcpy(at + kRecordHeadBytes, key.data(), key_bytes_);
  // An empty view may hold a null pointer, which memcpy must not get even for zero bytes.
  if (!value.empty()) std::memcpy(at + kRecordHeadBytes + key_bytes_, value.data(), value.size());
  slots_.push_back(KeyedSlot{key_head(key.data(), key_bytes_),
                             (uint64_t{blocks_.size() - 1} << 32) | block_used_});
  block_used_ += record;
  used_ += charge;
  ++pushed_;
}

const char* KeyedRecordSorter::record_at(uint64_t offset) const {
  return blocks_[offset >> 32].get() + (offset & 0xffffffffu);
}

void KeyedRecordSorter::sort_slots() {
  const size_t key_bytes = key_bytes_;
  std::sort(slots_.begin(), slots_.end(), [&](const KeyedSlot& a, const KeyedSlot& b) {
    if (a.head != b.head) return a.head < b.head;
    // Equal heads mean equal first 8 bytes, so only the rest is compared; keys of up to 8 bytes
    // are then equal as a whole.
    if (key_bytes > 8) {
      const int c = std::memcmp(record_at(a.offset) + kRecordHeadBytes + 8,
                                record_at(b.offset) + kRecordHeadBytes + 8, key_bytes - 8);
      if (c != 0) return c < 0;
    }
    // std::sort is not stable; the offset, which grows with each push, makes it so.
    return a.offset < b.offset;  // push order
  });
}

void KeyedRecordSorter::clear_buffer() {
  slots_.clear();  // keeps its capacity for the next fill
  blocks_.clear();
  // Zero capacity makes the next push() allocate a block.
  block_capacity_ = 0;
  block_used_ = 0;
  used_ = 0;
}

void KeyedRecordSorter::spill() {
  if (slots_.empty()) return;
  sort_slots();
  RunWriter writer(env_);
  for (const KeyedSlot& slot : slots_) {
    const char* record = record_at(slot.offset);
    writer.add(std::string_view(record, kRecordHeadBytes + key_bytes_ + record_u32(record)));
  }
  // Frees the arena before any merge below, which opens 64 read buffers of 256 KiB, 16 MiB in all.
  clear_buffer();
  if (levels_.empty()) levels_.emplace_back();
  levels_[0].push_back(std::move(writer).finish());
  // Carries like a counter: 64 runs of level 0 become one of level 1, and 64 of those one of level
  // 2. The first level still below 64 ends the loop, as nothing above it changed.
  for (size_t level = 0; level < levels_.size(); ++level) {
    if (levels_[level].size() < kKeyedSortFanIn) break;
    std::vector<KeyedRun> full = std::move(levels_[level]);
    levels_[level].clear();
    KeyedRun merged = merge(std::move(full));
    if (level + 1 == levels_.size()) levels_.emplace_back();
    levels_[level + 1].push_back(std::move(merged));
  }
}

// The position in runs becomes the source index that settles ties, so callers must pass older runs
// first.
SortedKeyedRecords KeyedRecordSorter::stream(std::vector<KeyedRun> runs) const {
  SortedKeyedRecords out;
  out.key_bytes_ = key_bytes_;
  for (KeyedRun& run : runs) {
    out.remaining_ += run.count;
    out.sources_.push_back(std::make_unique<SortedKeyedRecords::Source>(std::move(run)));
  }
  return out;
}

KeyedRun KeyedRecordSorter::merge(std::vector<KeyedRun> runs) const {
  SortedKeyedRecords merged = stream(std::move(runs));
  // Taken before the loop, since remaining() falls with each record.
  const uint64_t total = merged.remaining();
  RunWriter writer(env_);
  std::string_view key, value;
  while (merged.next(key, value)) writer.add(key, value);
  KeyedRun run = std::move(writer).finish();
  if (run.count != total) throw StorageError::invariant("sort runs lost records");
  return run;
}

SortedKeyedRecords KeyedRecordSorter::finish() && {
  // No levels means nothing was ever spilled. A sorter without records also ends here, and its
  // stream returns false at once.
  if (levels_.empty()) {
    sort_slots();
    SortedKeyedRecords out;
    out.key_bytes_ = key_bytes_;
    out.remaining_ = slots_.size();
    out.memory_ = std::make_unique<SortedKeyedRecords::InMemory>();
    out.memory_->blocks = std::move(blocks_);
    out.memory_->slots = std::move(slots_);
    clear_buffer();
    return out;
  }
  // Writes the last buffer as the newest run; this may still trigger merges between levels.
  spill();
  // Older records sit in higher levels: the highest level first keeps equal keys in push order.
  std::vector<KeyedRun> runs;
  for (size_t level = levels_.size(); level-- > 0;) {
    for (KeyedRun& run : levels_[level]) runs.push_back(std::move(run));
  }
  levels_.clear();
  // Groups are neighbours, so age order survives. One run in level 1 and 64 more cannot occur, but
  // 2 and 63 can: 65 runs become groups of 64 and 1, leaving 2.
  while (runs.size() > kKeyedSortFanIn) {
    std::vector<KeyedRun> merged;
    for (size_t start = 0; start < runs.size(); start += kKeyedSortFanIn) {
      const size_t end = std::min(runs.size(), start + kKeyedSortFanIn);
      std::vector<KeyedRun> group(std::make_move_iterator(runs.begin() + start),
                                  std::make_move_iterator(runs.begin() + end));
      merged.push_back(merge(std::move(group)));
    }
    runs = std::move(merged);
  }
  return stream(std::move(runs));
}

// Level 0 comes first: after 64 spills the sizes are 0 and 1, after 65 they are 1 and 1.
std::vector<size_t> KeyedRecordSorter::level_sizes() const {
  std::vector<size_t> sizes;
  for (const auto& level : levels_) sizes.push_back(level.size());
  return sizes;
}

}  // namespace zelkra::storage
