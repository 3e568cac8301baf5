/*
 * Numbers store objects and remembers which numbers belong to local-file stores. The registry
 * keeps instance numbers, not addresses, so a new store at an old address is not mistaken for a
 * registered one. register_store and contains both obtain the number before locking the registry,
 * so its mutex and the map's are not held together.
 */
#include "zelkra/storage/object_store/store_registry.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "zelkra/core/text/utf8_text.h"

namespace zelkra::storage {
namespace {

struct InstanceEntry {
  uint64_t id;
  std::weak_ptr<ObjectStore> store;
};

struct InstanceMap {
  std::mutex mu;
  std::unordered_map<const ObjectStore*, InstanceEntry> entries;
};

InstanceMap& instance_map() {
  static InstanceMap* map = new InstanceMap();  // never destroyed: usable during exit
  return *map;
}

std::atomic<uint64_t> next_instance_id{1};

struct LocalRegistry {
  std::mutex mu;
  std::unordered_set<uint64_t> ids;
};

// Stays null until the first registration, which lets contains() return without taking a lock or
// assigning a number. The release store pairs with the acquire load there, so a non-null pointer
// leads to a fully built registry.
std::atomic<LocalRegistry*> local_registry{nullptr};

LocalRegistry& local_registry_create() {
  static LocalRegistry* registry = [] {
    auto* r = new LocalRegistry();
    local_registry.store(r, std::memory_order_release);
    return r;
  }();
  return *registry;
}

}  // namespace

uint64_t store_instance_id(const std::shared_ptr<ObjectStore>& store) {
  InstanceMap& map = instance_map();
  std::lock_guard lock(map.mu);
  auto it = map.entries.find(store.get());
  if (it != map.entries.end()) {
    // An expired reference means the address was reused; the entry is then overwritten below with
    // a fresh number.
    const std::shared_ptr<ObjectStore> live = it->second.store.lock();
    if (live && live.get() == store.get()) return it->second.id;
  }
  const uint64_t id = next_instance_id.fetch_add(1, std::memory_order_relaxed);
  map.entries.insert_or_assign(store.get(), InstanceEntry{id, store});
  return id;
}

namespace local_store_registry {

void register_store(const std::shared_ptr<ObjectStore>& store) {
  const uint64_t id = store_instance_id(store);
  LocalRegistry& registry = local_registry_create();
  std::lock_guard lock(registry.mu);
  registry.ids.insert(id);
}

bool contains(const std::shared_ptr<ObjectStore>& store) {
  LocalRegistry* registry = local_registry.load(std::memory_order_acquire);
  if (registry == nullptr) return false;
  const uint64_t id = store_instance_id(store);
  std::lock_guard lock(registry->mu);
  return registry->ids.count(id) > 0;
}

}  // namespace local_store_registry

bool local_etag_pin_enabled() {
  const char* raw = std::getenv("ZELKRA_LOCAL_ETAG_PIN");
  if (raw == nullptr || !core::is_valid_utf8(raw)) return false;
  const std::string_view value = core::trim_unicode_whitespace(raw);
  if (value == "1") return true;
  if (value.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    // Setting bit 0x20 lowers an ASCII capital: T is 0x54 and becomes 0x74, t.
    if ((value[i] | 0x20) != "true"[i]) return false;
  }
  return true;
}

}  // namespace zelkra::storage
