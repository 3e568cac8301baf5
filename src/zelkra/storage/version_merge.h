// Version reconciliation of the reads: the newest version by LSN wins; a later version replaces
// the held one only when its LSN is strictly greater, so among equal LSNs the first one offered
// stays (memtable before staged overlay before tables, tables in candidate order). A tombstone
// (an absent record) is a version like any other and hides every older one.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>

namespace zelkra::storage {

// The best version of one key seen so far.
template <class Record>
class VersionCandidate {
 public:
  // `record` none offers a tombstone.
  void offer(uint64_t lsn, std::optional<Record> record) {
    if (held_ && lsn <= held_->first) return;
    held_.emplace(lsn, std::move(record));
  }
  // The live record, or none for a tombstone or when nothing was offered.
  std::optional<Record> take_live() {
    if (!held_) return std::nullopt;
    return std::move(held_->second);
  }

 private:
  std::optional<std::pair<uint64_t, std::optional<Record>>> held_;
};

// The best version of every key, in ascending key order.
template <class Key, class Record>
class VersionMap {
 public:
  void offer(const Key& key, uint64_t lsn, std::optional<Record> record) {
    auto [it, inserted] = versions_.try_emplace(key, lsn, std::nullopt);
    if (!inserted && lsn <= it->second.first) return;
    it->second = {lsn, std::move(record)};
  }
  // Visits the live records in ascending key order, tombstones skipped; `visit` may move
  // from the record.
  template <class Visit>
  void for_each_live(Visit&& visit) {
    for (auto& [key, version] : versions_) {
      if (version.second) visit(key, *version.second);
    }
  }
  bool empty() const { return versions_.empty(); }

 private:
  std::map<Key, std::pair<uint64_t, std::optional<Record>>> versions_;
};

}  // namespace zelkra::storage
