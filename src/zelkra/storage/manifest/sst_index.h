// SstIndex: which tables of one manifest may hold a 16-byte key. Tables are grouped by kind and
// scope (label or edge type); in each group level 0, whose tables overlap freely, is a centred
// interval tree, and every higher level is a sorted run of disjoint ranges searched by binary
// search, or a tree when its ranges overlap or touch. Ranges are inclusive at both ends and
// compare as big-endian unsigned 128-bit integers; a range whose min exceeds its max holds no
// key.
//
// The index stores positions in the manifest's `ssts` list, never descriptors, so it is
// meaningful only beside the manifest it was built from. It is immutable once built and shared
// by reference count; lookups take no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "zelkra/catalog/tables/sst_descriptor.h"

namespace zelkra::catalog {
struct Manifest;
}

namespace zelkra::storage {

using catalog::SstKey;
using catalog::SstKind;

struct SstRangeEntry {
  SstKey min_key;
  SstKey max_key;
  size_t position;
};

// A node holds the entries whose range contains `center`; `left` those that end below it,
// `right` those that start above it. Each side holds at most half of the entries below a node.
struct SstRangeTree {
  SstKey center;
  std::vector<SstRangeEntry> by_min;  // min asc, max asc, position asc
  std::vector<SstRangeEntry> by_max;  // max desc, min asc, position asc
  std::unique_ptr<SstRangeTree> left;
  std::unique_ptr<SstRangeTree> right;

  // None when no entry has a well-formed range.
  static std::unique_ptr<SstRangeTree> build(std::vector<SstRangeEntry> entries);
};

// One level above 0: disjoint ranges in key order (each max strictly below the next min), or a
// tree when they overlap or touch.
using LevelRun = std::variant<std::vector<SstRangeEntry>, std::unique_ptr<SstRangeTree>>;

struct SstGroup {
  // Every position of the group, ordered by min key, max key, level, position.
  std::vector<size_t> positions;
  // Levels above 0 that occur, ascending.
  std::vector<std::pair<uint32_t, LevelRun>> levels;
  std::unique_ptr<SstRangeTree> l0;
};

class SstIndex {
 public:
  static std::shared_ptr<const SstIndex> build(const catalog::Manifest& manifest);
  static std::shared_ptr<const SstIndex> build(std::span<const catalog::SstDescriptor> ssts);

  // The group of a kind and scope (compared byte for byte), or null.
  const SstGroup* lookup(SstKind kind, std::string_view scope) const;
  // Positions of the group's tables whose range contains `key`: level-0 matches in tree order,
  // then each higher level in ascending order.
  std::vector<size_t> ssts_for_id(SstKind kind, std::string_view scope, const SstKey& key) const;
  // The same positions within `group` (a lookup's), appended to `out`: a batch of keys finds
  // its group once and fills one list.
  static void group_ssts_for_id(const SstGroup& group, const SstKey& key, std::vector<size_t>& out);
  // ssts_for_id for Nodes tables of every scope; the order between scopes carries no meaning.
  std::vector<size_t> node_ssts_for_id(const SstKey& key) const;
  // The stabbing query of one tree: appends, node by node from the root, the matches of each
  // node in by_min order (key below its centre) or by_max order (key above it).
  static void overlapping_l0(const SstRangeTree& tree, const SstKey& key, std::vector<size_t>& out);

 private:
  struct ScopeHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using ScopeMap = std::unordered_map<std::string, SstGroup, ScopeHash, std::equal_to<>>;
  std::unordered_map<SstKind, ScopeMap> kinds_;
};

}  // namespace zelkra::storage
