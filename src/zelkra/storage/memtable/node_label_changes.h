// NodeLabelChanges: the label change of every node a commit writes, as the node counts need
// it: the node's label ids before the batch (none when it did not exist or was deleted) and
// after it (none for a tombstone). The ids are those of the session's label dictionary, whose
// names the list carries; all ids of a batch share one array, so a batch of any size costs a
// few allocations, not one set per node.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zelkra::storage {

class NodeLabelChanges {
 public:
  using Side = std::optional<std::span<const uint32_t>>;

  NodeLabelChanges() = default;
  // `label_names`: the name of each label id that changes may use.
  explicit NodeLabelChanges(std::vector<std::string> label_names)
      : label_names_(std::move(label_names)) {}

  // Appends one node's change. The ids of each side are kept ascending without repeats; an id
  // without a name throws StorageError::Invariant and appends nothing.
  void add(Side before, Side after);
  void reserve(size_t nodes, size_t ids);

  size_t size() const noexcept { return changes_.size(); }
  bool empty() const noexcept { return changes_.empty(); }
  Side before(size_t i) const { return side(changes_[i].before_at, changes_[i].before_count); }
  Side after(size_t i) const { return side(changes_[i].after_at, changes_[i].after_count); }
  const std::vector<std::string>& label_names() const noexcept { return label_names_; }

 private:
  static constexpr uint32_t kAbsent = UINT32_MAX;
  struct Change {
    uint32_t before_at = 0;
    uint32_t before_count = kAbsent;
    uint32_t after_at = 0;
    uint32_t after_count = kAbsent;
  };

  Side side(uint32_t at, uint32_t count) const {
    if (count == kAbsent) return std::nullopt;
    return std::span<const uint32_t>(ids_.data() + at, count);
  }
  // Appends one side's ids, sorted and without repeats; returns (at, count).
  std::pair<uint32_t, uint32_t> append_side(Side ids);

  std::vector<Change> changes_;
  std::vector<uint32_t> ids_;
  std::vector<std::string> label_names_;
};

}  // namespace zelkra::storage
