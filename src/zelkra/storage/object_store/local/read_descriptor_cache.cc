/*
 * Keeps a bounded table from path to open descriptor, with a list of paths beside it that orders
 * the entries by use. Both change together under one mutex: each entry stores the iterator of its
 * own list node, so a hit moves that node to the front and a removal finds it without a search.
 * keep installs a descriptor, the lookups hand out shared references to it, and mapping_of adds a
 * mapping to the entry on demand. Whatever a lookup handed out stays usable after the entry has
 * gone.
 */
#include "zelkra/storage/object_store/local/read_descriptor_cache.h"

#include <utility>

namespace zelkra::storage::local {

std::shared_ptr<const UniqueFd> ReadDescriptorCache::find(const std::string& path,
                                                          const FileIdentity& identity) {
  // Locals are destroyed in reverse order of declaration, so these must stand before the
  // lock_guard: the last reference then goes after the mutex is free, and a slow close or unmap
  // holds up no other reader.
  std::shared_ptr<const UniqueFd> dropped;  // closed after the lock is let go
  std::shared_ptr<const MappedFile> dropped_mapping;
  std::lock_guard lock(mu_);
  const auto it = entries_.find(path);
  if (it == entries_.end()) return nullptr;
  if (!(it->second.identity == identity)) {
    dropped = std::move(it->second.fd);
    dropped_mapping = std::move(it->second.mapping);
    // The list node goes first, because its iterator is stored in the entry that the next line
    // destroys.
    recency_.erase(it->second.recency);
    entries_.erase(it);
    return nullptr;
  }
  // splice relinks the node without copying the string, so the iterator stored in the entry stays
  // valid.
  recency_.splice(recency_.begin(), recency_, it->second.recency);
  return it->second.fd;
}

std::optional<ReadDescriptorCache::Kept> ReadDescriptorCache::find_kept(const std::string& path) {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(path);
  if (it == entries_.end()) return std::nullopt;
  recency_.splice(recency_.begin(), recency_, it->second.recency);
  // Descriptor and metadata are copied under one lock, so they belong to the same keep call even
  // if the entry is replaced right afterwards.
  return Kept{it->second.fd, it->second.stat};
}

void ReadDescriptorCache::keep(const std::string& path, const FileStat& stat,
                               std::shared_ptr<const UniqueFd> fd) {
  if (capacity_ == 0) return;
  const FileIdentity identity{stat.device, stat.inode};
  std::shared_ptr<const UniqueFd> replaced, evicted;
  std::shared_ptr<const MappedFile> replaced_mapping, evicted_mapping;  // unmapped unlocked
  std::lock_guard lock(mu_);
  const auto it = entries_.find(path);
  if (it != entries_.end()) {
    replaced = std::exchange(it->second.fd, std::move(fd));
    replaced_mapping = std::move(it->second.mapping);
    // A refusal belonged to the former descriptor; left set, it would stop the new one from ever
    // being mapped.
    it->second.mapping_refused = false;
    it->second.identity = identity;
    it->second.stat = stat;
    recency_.splice(recency_.begin(), recency_, it->second.recency);
    return;
  }
  recency_.push_front(path);
  entries_.emplace(path, Entry{identity, stat, std::move(fd), recency_.begin()});
  // A call adds at most one entry, so one eviction restores the bound. With capacity 2 and a, b, c
  // kept in turn, the list reads c, b, a and a goes. The new path sits at the front and capacity
  // is at least 1 here, so it never evicts itself.
  if (entries_.size() > capacity_) {
    const auto oldest = entries_.find(recency_.back());
    evicted = std::move(oldest->second.fd);
    evicted_mapping = std::move(oldest->second.mapping);
    entries_.erase(oldest);
    recency_.pop_back();
  }
}

std::shared_ptr<const MappedFile> ReadDescriptorCache::mapping_of(const std::string& path,
                                                                  const UniqueFd* fd,
                                                                  uint64_t size) {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(path);
  // Compares the descriptor object, not the path alone: after a replacement the entry may have
  // another file open, whose bytes would not match the caller's metadata.
  if (it == entries_.end() || it->second.fd.get() != fd) return nullptr;
  Entry& entry = it->second;
  if (entry.mapping != nullptr && entry.mapping->size() == size) return entry.mapping;
  if (entry.mapping_refused) return nullptr;
  // Mapped under the lock: once per descriptor, so concurrent first reads share one mapping.
  entry.mapping = MappedFile::map(fd->get(), size);
  entry.mapping_refused = entry.mapping == nullptr;
  return entry.mapping;
}

void ReadDescriptorCache::forget(const std::string& path) {
  std::shared_ptr<const UniqueFd> dropped;
  std::shared_ptr<const MappedFile> dropped_mapping;
  std::lock_guard lock(mu_);
  const auto it = entries_.find(path);
  if (it == entries_.end()) return;
  dropped = std::move(it->second.fd);
  dropped_mapping = std::move(it->second.mapping);
  recency_.erase(it->second.recency);
  entries_.erase(it);
}

size_t ReadDescriptorCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace zelkra::storage::local
