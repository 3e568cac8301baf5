#include "zelkra/storage/object_store/local/mapped_file.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

namespace zelkra::storage::local {
namespace {

// The live mappings, read by the SIGBUS handler without locks: a slot's range is published by
// storing its end after its start and withdrawn by clearing its end before the unmap. Slots are
// taken and given back under a mutex that the handler never touches.
constexpr int kSlots = 4096;
struct Slot {
  std::atomic<uintptr_t> start{0};
  std::atomic<uintptr_t> end{0};  // 0: free
};
std::array<Slot, kSlots> g_slots;
std::mutex g_slots_mu;
std::atomic<uint64_t> g_live{0};

struct sigaction g_previous;
std::atomic<bool> g_installed{false};

bool in_live_mapping(uintptr_t address) {
  for (const Slot& s : g_slots) {
    const uintptr_t end = s.end.load(std::memory_order_acquire);
    if (end != 0 && address >= s.start.load(std::memory_order_relaxed) && address < end) {
      return true;
    }
  }
  return false;
}

void on_sigbus(int signal, siginfo_t* info, void* context) {
  const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
  if (in_live_mapping(address)) {
    // The file was cut under the mapping: a page of zeros stands in for the page that is gone.
    const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    void* at = reinterpret_cast<void*>(address - address % page);
    if (::mmap(at, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
      return;
    }
  }
  if ((g_previous.sa_flags & SA_SIGINFO) != 0 && g_previous.sa_sigaction != nullptr) {
    g_previous.sa_sigaction(signal, info, context);
    return;
  }
  if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN &&
      g_previous.sa_handler != nullptr) {
    g_previous.sa_handler(signal);
    return;
  }
  // The default action: returning re-runs the faulting access, which now kills the process.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigemptyset(&fallback.sa_mask);
  ::sigaction(SIGBUS, &fallback, nullptr);
}

// Installs the handler unless it is the one in place (another library may have replaced it
// since: it is then chained behind ours). Called with g_slots_mu held.
void ensure_sigbus_handler() {
  struct sigaction current {};
  if (::sigaction(SIGBUS, nullptr, &current) != 0) return;
  if ((current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == &on_sigbus) return;
  struct sigaction ours {};
  ours.sa_sigaction = &on_sigbus;
  ours.sa_flags = SA_SIGINFO | SA_ONSTACK;
  ::sigemptyset(&ours.sa_mask);
  g_previous = current;
  if (::sigaction(SIGBUS, &ours, nullptr) == 0) g_installed.store(true);
}

}  // namespace

std::shared_ptr<const MappedFile> MappedFile::map(int fd, uint64_t size) {
  if (size == 0 || size > static_cast<uint64_t>(SIZE_MAX)) return nullptr;
  std::lock_guard lock(g_slots_mu);
  int slot = -1;
  for (int i = 0; i < kSlots; ++i) {
    if (g_slots[i].end.load(std::memory_order_relaxed) == 0) {
      slot = i;
      break;
    }
  }
  if (slot < 0) return nullptr;
  ensure_sigbus_handler();
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(data);
  g_slots[slot].start.store(start, std::memory_order_relaxed);
  g_slots[slot].end.store(start + size, std::memory_order_release);
  g_live.fetch_add(1, std::memory_order_relaxed);
  return std::shared_ptr<const MappedFile>(
      new MappedFile(static_cast<const char*>(data), size, slot));
}

MappedFile::~MappedFile() {
  {
    std::lock_guard lock(g_slots_mu);
    g_slots[slot_].end.store(0, std::memory_order_release);
  }
  ::munmap(const_cast<char*>(data_), size_);
  g_live.fetch_sub(1, std::memory_order_relaxed);
}

uint64_t live_mapped_files() noexcept { return g_live.load(std::memory_order_relaxed); }

}  // namespace zelkra::storage::local
