#include "zelkra/storage/memory/resident_buffers.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "zelkra/core/runtime/profile_registry.h"

namespace zelkra::storage {
namespace {

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

constexpr size_t kResidentSlotUnit = 4096;
constexpr size_t kResidentClassCount = kResidentMaxBytes / kResidentSlotUnit;
// Each refill maps one region of 2 MiB and faults it in with one call. A class asks for a
// refill when fewer than half a region's slots are free, so a burst of cold reads finds slots
// while the next region is faulted in, and an idle class holds at most three halves of a region.
constexpr size_t kResidentRegionBytes = size_t{2} << 20;
// The first region of a class, which its first taker maps and faults in on its own thread, when
// ZELKRA_RESIDENT_SMALL_FIRST_FILL leaves it small: a 2 MiB region took that thread 1-1.5 ms, a
// cold point read's whole time many times over (a reopened 1M/5M out_edges run met five such
// calls over 1 ms); this one takes about a tenth of that, and the helper thread maps the
// class's next region, of the full size, at once.
constexpr size_t kResidentFirstRegionBytes = size_t{256} << 10;

size_t resident_slot_bytes(size_t size_class) { return (size_class + 1) * kResidentSlotUnit; }
size_t resident_region_slots(size_t size_class) {
  return kResidentRegionBytes / resident_slot_bytes(size_class);
}

// ZELKRA_RESIDENT_SMALL_FIRST_FILL=0: a class's first taker maps a whole region of
// kResidentRegionBytes itself.
bool resident_small_first_fill_enabled() {
  static const bool enabled = [] {
    const char* value = std::getenv("ZELKRA_RESIDENT_SMALL_FIRST_FILL");
    return value == nullptr || std::string_view(value) != "0";
  }();
  return enabled;
}

struct ResidentClass {
  std::mutex mutex;
  std::vector<uint8_t*> free;
  size_t slots = 0;  // mapped for the class
  bool refill_pending = false;
  bool first_fill = false;  // a taker is mapping the class's first region itself
};

class ResidentPool {
 public:
  // A free slot of the class, or null (then a refill is asked for). The first taker of a class
  // maps its first region itself, so that a class in use always holds slots, however late the
  // helper thread runs.
  uint8_t* take(size_t size_class) {
    ResidentClass& c = classes_[size_class];
    uint8_t* slot = nullptr;
    bool refill = false;
    bool first_fill = false;
    {
      std::lock_guard lock(c.mutex);
      if (!c.free.empty()) {
        slot = c.free.back();
        c.free.pop_back();
      } else if (c.slots == 0 && !c.first_fill) {
        c.first_fill = first_fill = true;
      }
      // A small first region asks for the next one as it is mapped; a whole one holds enough
      // slots to ask when they run low.
      const bool small_first = first_fill && resident_small_first_fill_enabled();
      if ((small_first || !first_fill) && c.free.size() < resident_region_slots(size_class) / 2 &&
          !c.refill_pending) {
        c.refill_pending = true;
        refill = true;
      }
    }
    if (first_fill) slot = fill_first(size_class);
    if (refill) ask_refill(size_class);
    if (slot == nullptr) {
      missed_.fetch_add(1, std::memory_order_relaxed);
    } else {
      taken_.fetch_add(1, std::memory_order_relaxed);
    }
    return slot;
  }

  // Maps the class's first region on the calling thread: one slot of it for the caller, the
  // rest free. Null when mapping fails (the class then asks the helper as before).
  uint8_t* fill_first(size_t size_class) {
    const bool small = resident_small_first_fill_enabled();
    std::vector<uint8_t*> slots;
    try {
      slots = map_region(size_class, small ? kResidentFirstRegionBytes : kResidentRegionBytes);
    } catch (const std::bad_alloc&) {
    }
    if (small && !slots.empty()) core::profile::record("ResidentBuffers.small_first_fill", 0);
    ResidentClass& c = classes_[size_class];
    std::lock_guard lock(c.mutex);
    c.first_fill = false;
    if (slots.empty()) return nullptr;
    try {
      c.free.reserve(c.slots + slots.size());
    } catch (const std::bad_alloc&) {
      return nullptr;  // the region stays mapped and unused
    }
    c.slots += slots.size();
    uint8_t* slot = slots.back();
    slots.pop_back();
    c.free.insert(c.free.end(), slots.begin(), slots.end());
    return slot;
  }

  void give(size_t size_class, uint8_t* slot) {
    ResidentClass& c = classes_[size_class];
    std::lock_guard lock(c.mutex);
    c.free.push_back(slot);
  }

  void wait_idle() {
    std::unique_lock lock(helper_mutex_);
    idle_.wait(lock, [&] { return wanted_.empty() && !building_; });
  }

  ResidentBufferStats stats() const {
    return {taken_.load(std::memory_order_relaxed), missed_.load(std::memory_order_relaxed),
            mapped_.load(std::memory_order_relaxed)};
  }

 private:
  void ask_refill(size_t size_class) {
    std::lock_guard lock(helper_mutex_);
    if (helper_pid_ != ::getpid()) start_helper();
    wanted_.push_back(size_class);
    wake_.notify_one();
  }

  // Under helper_mutex_.
  void start_helper() {
    helper_pid_ = ::getpid();
    try {
      std::thread([this] { refill_loop(); }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: the refills asked stay pending, and their classes take the heap.
      wanted_.clear();
    }
  }

 public:
  // Around fork: every lock is held while the process is copied, so the child finds none held
  // by a thread it does not have. The child has no helper thread either, and the waits on the
  // parent's condition variables are not its own: it makes them anew, forgets the refills that
  // were pending, and starts its own helper when it next asks for one.
  void before_fork() {
    helper_mutex_.lock();
    for (ResidentClass& c : classes_) c.mutex.lock();
  }
  void after_fork_in_parent() {
    for (ResidentClass& c : classes_) c.mutex.unlock();
    helper_mutex_.unlock();
  }
  void after_fork_in_child() {
    for (ResidentClass& c : classes_) {
      c.refill_pending = false;
      c.first_fill = false;
      c.mutex.unlock();
    }
    new (&wake_) std::condition_variable();
    new (&idle_) std::condition_variable();
    wanted_.clear();
    building_ = false;
    helper_pid_ = 0;
    helper_mutex_.unlock();
  }

 private:
  void refill_loop() {
    std::unique_lock lock(helper_mutex_);
    const pid_t pid = ::getpid();
    while (helper_pid_ == pid) {
      if (wanted_.empty()) {
        idle_.notify_all();
        wake_.wait(lock);
        continue;
      }
      const size_t size_class = wanted_.front();
      wanted_.pop_front();
      building_ = true;
      lock.unlock();
      std::vector<uint8_t*> slots;
      try {
        slots = map_region(size_class, kResidentRegionBytes);
      } catch (const std::bad_alloc&) {
      }
      {
        ResidentClass& c = classes_[size_class];
        std::lock_guard class_lock(c.mutex);
        // Room for every slot of the class, so that a slot given back never allocates.
        try {
          c.free.reserve(c.slots + slots.size());
          c.free.insert(c.free.end(), slots.begin(), slots.end());
          c.slots += slots.size();
        } catch (const std::bad_alloc&) {
          // The region stays mapped and unused; the class asks again when it runs low.
        }
        c.refill_pending = false;
      }
      lock.lock();
      building_ = false;
    }
  }

  // The slots of a fresh region of `region_bytes` (at least 256 KiB, so at least four slots of
  // any class) for the class, its pages faulted in; none when mapping fails.
  // The region is left in small pages: advised for huge pages, its faults (a huge page's
  // zeroing, or compaction to find one) held the reading thread's page faults and maps off
  // for milliseconds, and a reopened 1M/5M out_edges run had 46-67 calls over 1 ms instead of
  // 19-22.
  std::vector<uint8_t*> map_region(size_t size_class, size_t region_bytes) {
    void* region =
        ::mmap(nullptr, region_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) return {};
    auto* first = static_cast<uint8_t*>(region);
    // A kernel without the advice refuses it; each page is then written once instead.
    if (::madvise(region, region_bytes, MADV_POPULATE_WRITE) != 0) {
      for (size_t at = 0; at < region_bytes; at += kResidentSlotUnit) {
        reinterpret_cast<volatile uint8_t*>(first)[at] = 0;
      }
    }
    mapped_.fetch_add(region_bytes, std::memory_order_relaxed);
    const size_t slot = resident_slot_bytes(size_class);
    std::vector<uint8_t*> slots(region_bytes / slot);
    for (size_t i = 0; i < slots.size(); ++i) slots[i] = first + i * slot;
    return slots;
  }

  std::array<ResidentClass, kResidentClassCount> classes_;
  std::atomic<uint64_t> taken_{0};
  std::atomic<uint64_t> missed_{0};
  std::atomic<uint64_t> mapped_{0};

  std::mutex helper_mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<size_t> wanted_;
  bool building_ = false;
  pid_t helper_pid_ = 0;
};

ResidentPool& resident_pool();

// Never destroyed: the helper thread waits on it until the process ends.
ResidentPool* make_resident_pool() {
  auto* pool = new ResidentPool();
  ::pthread_atfork([] { resident_pool().before_fork(); },
                   [] { resident_pool().after_fork_in_parent(); },
                   [] { resident_pool().after_fork_in_child(); });
  return pool;
}

ResidentPool& resident_pool() {
  static ResidentPool* pool = make_resident_pool();
  return *pool;
}

// Keeps a ResidentMemory for as long as the buffer lives.
class ResidentBytes final : public arrow::MutableBuffer {
 public:
  ResidentBytes(ResidentMemory memory, int64_t size)
      : arrow::MutableBuffer(memory.data(), size), memory_(std::move(memory)) {}

 private:
  ResidentMemory memory_;
};

}  // namespace

bool resident_buffers_enabled() {
  static const bool enabled = [] {
    const char* value = std::getenv("ZELKRA_RESIDENT_BUFFERS");
    return value == nullptr || std::string_view(value) != "0";
  }();
  return enabled;
}

ResidentMemory ResidentMemory::allocate(size_t bytes) {
  if (bytes >= kResidentMinBytes && bytes <= kResidentMaxBytes && resident_buffers_enabled()) {
    const size_t size_class = (bytes + kResidentSlotUnit - 1) / kResidentSlotUnit - 1;
    if (uint8_t* slot = resident_pool().take(size_class)) {
      core::profile::record("ResidentBuffers.taken", 0);
      return ResidentMemory(slot, static_cast<uint8_t>(size_class));
    }
  }
  return ResidentMemory(std::make_unique_for_overwrite<uint8_t[]>(bytes).release(), kHeap);
}

ResidentMemory& ResidentMemory::operator=(ResidentMemory&& other) noexcept {
  if (this != &other) {
    release();
    data_ = other.data_;
    size_class_ = other.size_class_;
    other.data_ = nullptr;
  }
  return *this;
}

void ResidentMemory::release() noexcept {
  if (data_ == nullptr) return;
  if (size_class_ == kHeap) {
    delete[] data_;
  } else {
    resident_pool().give(size_class_, data_);
  }
  data_ = nullptr;
}

std::shared_ptr<arrow::Buffer> resident_buffer(size_t size) {
  return std::make_shared<ResidentBytes>(ResidentMemory::allocate(size),
                                         static_cast<int64_t>(size));
}

ResidentBufferStats resident_buffer_stats() { return resident_pool().stats(); }

void wait_for_resident_refills() { resident_pool().wait_idle(); }

}  // namespace zelkra::storage
