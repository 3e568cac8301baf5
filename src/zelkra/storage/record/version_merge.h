// Version reconciliation of the reads: the newest version by LSN wins; a later version replaces
// the held one only when its LSN is strictly greater, so among equal LSNs the first one offered
// stays (memtable before staged overlay before tables, tables in candidate order). A tombstone
// (an absent record) is a version like any other and hides every older one.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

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

// The best version of every key, in ascending key order. Versions are kept in offer order and
// reconciled when visited: reads offer each source in ascending key order, so the common case
// (one source, or sources with disjoint keys in order) needs no sort and no tree.
template <class Key, class Record>
class VersionMap {
 public:
  void offer(const Key& key, uint64_t lsn, std::optional<Record> record) {
    if (!versions_.empty()) {
      Version& last = versions_.back();
      if (last.key == key) {
        if (lsn > last.lsn) last.lsn = lsn, last.record = std::move(record);
        return;
      }
      ordered_ = ordered_ && last.key < key;
    }
    versions_.push_back(Version{key, lsn, std::move(record)});
  }
  // Visits the live records in ascending key order, tombstones skipped; `visit` may move
  // from the record.
  template <class Visit>
  void for_each_live(Visit&& visit) {
    if (!ordered_) {
      // Stable: among equal keys the offer order stays, so the first of the greatest LSN wins.
      std::stable_sort(versions_.begin(), versions_.end(),
                       [](const Version& a, const Version& b) { return a.key < b.key; });
      ordered_ = true;
    }
    for (size_t i = 0; i < versions_.size();) {
      size_t best = i, end = i + 1;
      for (; end < versions_.size() && versions_[end].key == versions_[i].key; ++end) {
        if (versions_[end].lsn > versions_[best].lsn) best = end;
      }
      if (versions_[best].record) visit(versions_[best].key, *versions_[best].record);
      i = end;
    }
  }
  bool empty() const { return versions_.empty(); }

 private:
  struct Version {
    Key key;
    uint64_t lsn;
    std::optional<Record> record;
  };
  std::vector<Version> versions_;
  bool ordered_ = true;  // keys strictly ascending in offer order
};

}  // namespace zelkra::storage
