/*
 * Turns a descriptor list into per-group search structures and answers which of its tables can
 * contain a key. Building takes two passes: the first collects list positions by kind and scope,
 * the second orders each group and makes a tree or a run of each level. A query finds its group,
 * walks the level-0 tree, then searches the higher levels, appending positions as it goes. The
 * binary searches rely on the sort orders set during the build, so comparators and searches must
 * change together.
 */
#include "zelkra/storage/manifest/sst_index.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "zelkra/catalog/manifest.h"

namespace zelkra::storage {
namespace {

bool well_formed(const SstRangeEntry& e) { return e.min_key <= e.max_key; }

bool by_min_order(const SstRangeEntry& a, const SstRangeEntry& b) {
  return std::tie(a.min_key, a.max_key, a.position) < std::tie(b.min_key, b.max_key, b.position);
}

// Largest max first, so the entries that end at or after a key form a prefix of by_max. Position
// breaks the last ties.
bool by_max_order(const SstRangeEntry& a, const SstRangeEntry& b) {
  if (a.max_key != b.max_key) return a.max_key > b.max_key;
  return std::tie(a.min_key, a.position) < std::tie(b.min_key, b.position);
}

void search_level(const LevelRun& run, const SstKey& key, std::vector<size_t>& out) {
  if (const auto* tree = std::get_if<std::unique_ptr<SstRangeTree>>(&run)) {
    // The tree builder returns null when it has no well-formed entry, hence the check before the
    // dereference.
    if (*tree) SstIndex::overlapping_l0(**tree, key, out);
    return;
  }
  const auto& entries = std::get<std::vector<SstRangeEntry>>(run);
  // k = the number of entries with min_key <= key; only entry k - 1 can contain the key.
  const auto it =
      std::upper_bound(entries.begin(), entries.end(), key,
                       [](const SstKey& k, const SstRangeEntry& e) { return k < e.min_key; });
  // Earlier entries end below this one's min, hence below the key. In the run [14,16], [17,19],
  // key 16 gives k = 1 and matches as 16 >= 16; key 12 gives k = 0, with no entry to step back to.
  if (it != entries.begin() && std::prev(it)->max_key >= key)
    out.push_back(std::prev(it)->position);
}

}  // namespace

std::unique_ptr<SstRangeTree> SstRangeTree::build(std::vector<SstRangeEntry> entries) {
  // Must come before a centre is chosen: a lone [9,8] would give centre 9, go left because 8 < 9,
  // and recurse on itself without end.
  std::erase_if(entries, [](const SstRangeEntry& e) { return !well_formed(e); });
  if (entries.empty()) return nullptr;
  std::sort(entries.begin(), entries.end(), by_min_order);
  auto node = std::make_unique<SstRangeTree>();
  // The median's own range contains this key, so the node keeps at least one entry and the
  // recursion ends. Mins 0, 5, 10, 12, 15, 25 give index 6 / 2 = 3 and centre 12.
  node->center = entries[entries.size() / 2].min_key;
  std::vector<SstRangeEntry> left;
  std::vector<SstRangeEntry> right;
  for (const SstRangeEntry& e : entries) {
    if (e.max_key < node->center) {
      left.push_back(e);
    } else if (e.min_key > node->center) {
      right.push_back(e);
    } else {
      // Entries arrive in by_min_order and keep it here; only by_max needs its own sort.
      node->by_min.push_back(e);
    }
  }
  node->by_max = node->by_min;
  std::sort(node->by_max.begin(), node->by_max.end(), by_max_order);
  // Each side holds at most half of the entries, so the depth stays logarithmic.
  node->left = build(std::move(left));
  node->right = build(std::move(right));
  return node;
}

std::shared_ptr<const SstIndex> SstIndex::build(const catalog::Manifest& manifest) {
  return build(manifest.ssts);
}

std::shared_ptr<const SstIndex> SstIndex::build(std::span<const catalog::SstDescriptor> ssts) {
  auto index = std::make_shared<SstIndex>();
  for (size_t p = 0; p < ssts.size(); ++p) {
    ScopeMap& scopes = index->kinds_[ssts[p].kind];
    auto it = scopes.find(std::string_view(ssts[p].scope));
    if (it == scopes.end()) it = scopes.emplace(ssts[p].scope, SstGroup{}).first;
    it->second.positions.push_back(p);
  }
  for (auto& [kind, scopes] : index->kinds_) {
    for (auto& [scope, group] : scopes) {
      // Malformed tables stay in this list, although no query returns them.
      std::sort(group.positions.begin(), group.positions.end(), [&](size_t a, size_t b) {
        const auto& x = ssts[a];
        const auto& y = ssts[b];
        return std::tie(x.min_key, x.max_key, x.level, a) <
               std::tie(y.min_key, y.max_key, y.level, b);
      });
      std::vector<SstRangeEntry> level0;
      // The map iterates by ascending level, which gives group.levels the order that queries
      // report.
      std::map<uint32_t, std::vector<SstRangeEntry>> higher;
      for (const size_t p : group.positions) {
        const SstRangeEntry entry{ssts[p].min_key, ssts[p].max_key, p};
        if (ssts[p].level == 0) {
          level0.push_back(entry);
        } else {
          higher[ssts[p].level].push_back(entry);
        }
      }
      group.l0 = SstRangeTree::build(std::move(level0));
      for (auto& [level, entries] : higher) {
        std::sort(entries.begin(), entries.end(), by_min_order);
        // Ranges that touch at one key count as overlapping.
        const bool overlapping =
            std::adjacent_find(entries.begin(), entries.end(),
                               [](const SstRangeEntry& a, const SstRangeEntry& b) {
                                 return a.max_key >= b.min_key;
                               }) != entries.end();
        // Comparing neighbours is enough: mins are sorted, so a max below the next min is below
        // all later ones. [0,10] and [10,20] both hold key 10, and a run search, which tests one
        // entry, would lose a match.
        if (overlapping) {
          group.levels.emplace_back(level, SstRangeTree::build(std::move(entries)));
        } else {
          group.levels.emplace_back(level, std::move(entries));
        }
      }
    }
  }
  return index;
}

const SstGroup* SstIndex::lookup(SstKind kind, std::string_view scope) const {
  const auto k = kinds_.find(kind);
  if (k == kinds_.end()) return nullptr;
  const auto s = k->second.find(scope);
  return s == k->second.end() ? nullptr : &s->second;
}

std::vector<size_t> SstIndex::ssts_for_id(SstKind kind, std::string_view scope,
                                          const SstKey& key) const {
  std::vector<size_t> out;
  const SstGroup* group = lookup(kind, scope);
  if (!group) return out;
  group_ssts_for_id(*group, key, out);
  return out;
}

void SstIndex::group_ssts_for_id(const SstGroup& group, const SstKey& key,
                                 std::vector<size_t>& out) {
  if (group.l0) overlapping_l0(*group.l0, key, out);
  for (const auto& [level, run] : group.levels) search_level(run, key, out);
}

std::vector<size_t> SstIndex::node_ssts_for_id(const SstKey& key) const {
  std::vector<size_t> out;
  const auto nodes = kinds_.find(SstKind::Nodes);
  if (nodes == kinds_.end()) return out;
  for (const auto& [scope, group] : nodes->second) {
    // A table has one scope, so these blocks of matches share no position.
    const std::vector<size_t> matches = ssts_for_id(SstKind::Nodes, scope, key);
    out.insert(out.end(), matches.begin(), matches.end());
  }
  return out;
}

// Follows a single path down. For a key below the centre the right subtree is skipped, as its
// ranges start above the centre; for a key above it the left one is, as its ranges end below.
void SstIndex::overlapping_l0(const SstRangeTree& tree, const SstKey& key,
                              std::vector<size_t>& out) {
  for (const SstRangeTree* node = &tree; node;) {
    if (key < node->center) {
      // Every entry here ends at or after the centre: those starting at or before the key.
      const auto end =
          std::upper_bound(node->by_min.begin(), node->by_min.end(), key,
                           [](const SstKey& k, const SstRangeEntry& e) { return k < e.min_key; });
      for (auto it = node->by_min.begin(); it != end; ++it) out.push_back(it->position);
      node = node->left.get();
    } else if (key > node->center) {
      // Every entry here starts at or before the centre: those ending at or after the key.
      const auto end =
          std::upper_bound(node->by_max.begin(), node->by_max.end(), key,
                           [](const SstKey& k, const SstRangeEntry& e) { return e.max_key < k; });
      for (auto it = node->by_max.begin(); it != end; ++it) out.push_back(it->position);
      node = node->right.get();
    } else {
      // At the centre every range held here matches, and neither subtree can.
      for (const SstRangeEntry& e : node->by_min) out.push_back(e.position);
      return;
    }
  }
}

}  // namespace zelkra::storage
