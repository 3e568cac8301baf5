/*
 * Checks the cache in two ways. A random run sends each operation to the cache and to a simple
 * list model, and after each step compares the evicted keys in order, the entry count and the
 * total weight. Small scripted tests then fix the exact behaviour of second chance, leave reasons,
 * refused inserts, a listener that calls back into the cache, and use from several threads.
 */
#include "zelkra/storage/cache/sharded_lru_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace zelkra::storage {
namespace {

using Cache = ShardedLruCache<std::string, std::string>;
using Event = std::tuple<CacheLeaveReason, std::string, std::string>;

// The listener captures this object's address, so a Recorder must stay in place and outlive the
// cache using it; the tests declare it before the cache. Keys and values arrive by reference and
// are copied into the event.
struct Recorder {
  std::vector<Event> events;
  Cache::LeaveListener listener() {
    return [this](CacheLeaveReason r, const std::string& k, const std::string& v) {
      events.emplace_back(r, k, v);
    };
  }
};

// An entry weighs its key length plus its value length, so "a" with "1111" weighs 5. Without a
// recorder the listener stays unset.
Cache::Options options(uint64_t capacity, size_t shards, Recorder* recorder = nullptr) {
  Cache::Options o;
  o.capacity = capacity;
  o.shards = shards;
  o.weigher = [](const std::string& k, const std::string& v) { return k.size() + v.size(); };
  if (recorder) o.listener = recorder->listener();
  return o;
}

// Hashes that crowd keys into few homes, so that probe runs grow long, wrap around the table
// and are cut by removals and evictions.
struct CrowdingHash {
  // Of the keys 0 to 299, 78 hash to 7: the 60 multiples of 5 and 18 others that leave 7 modulo
  // 13.
  size_t operator()(uint64_t key) const noexcept { return key % 5 == 0 ? 7 : key % 13; }
};
struct SpreadHash {
  size_t operator()(uint64_t key) const noexcept { return std::hash<uint64_t>{}(key); }
};

// A plain model of one shard: a list, front most recently used, searched from end to end. With
// `second_chance`, a hit marks its item, and room for an insert is made first by evicting from
// the back, where a marked item is unmarked and moved to the front instead.
struct LruModel {
  struct Item {
    uint64_t key;
    uint64_t value;
    uint64_t weight;
    bool referenced = false;
  };
  uint64_t capacity;
  bool second_chance = false;
  std::list<Item> items;
  uint64_t usage = 0;
  uint64_t spared = 0;

  std::list<Item>::iterator find(uint64_t key) {
    return std::find_if(items.begin(), items.end(), [&](const Item& i) { return i.key == key; });
  }
  void insert(uint64_t key, uint64_t value, uint64_t weight, std::vector<uint64_t>& evicted) {
    // Checked before the lookup, so an insert that is too heavy leaves an older item with the same
    // key in place.
    if (weight > capacity) return;
    // A replaced item goes first, so its weight does not count against the new one and it is not
    // reported as evicted.
    if (auto it = find(key); it != items.end()) {
      usage -= it->weight;
      items.erase(it);
    }
    // The loop ends because a spared item loses its mark and can be evicted when it reaches the
    // back again. The weight is at most the capacity, so the condition is false once the list is
    // empty and back() is not called on an empty list.
    while (second_chance && usage + weight > capacity) {
      if (items.back().referenced) {
        items.back().referenced = false;
        items.splice(items.begin(), items, std::prev(items.end()));
        ++spared;
        continue;
      }
      usage -= items.back().weight;
      evicted.push_back(items.back().key);
      items.pop_back();
    }
    items.push_front({key, value, weight});
    usage += weight;
    // Plain LRU makes room after the insert. The new item is at the front and fits alone, so the
    // loop stops before reaching it. With second chance there is already room and nothing happens
    // here.
    while (usage > capacity) {
      usage -= items.back().weight;
      evicted.push_back(items.back().key);
      items.pop_back();
    }
  }
  std::optional<uint64_t> get(uint64_t key) {
    auto it = find(key);
    if (it == items.end()) return std::nullopt;
    // With second chance a hit leaves the order alone; the mark only counts when the item reaches
    // the back during an insert.
    if (second_chance) {
      it->referenced = true;
    } else {
      items.splice(items.begin(), items, it);
    }
    return it->value;
  }
  std::optional<uint64_t> remove(uint64_t key) {
    auto it = find(key);
    if (it == items.end()) return std::nullopt;
    const uint64_t value = it->value;
    usage -= it->weight;
    items.erase(it);
    return value;
  }
};

// One shard of capacity 400 makes the cache comparable with the single-list model. The 300 keys of
// the smaller runs would weigh 1491 together, so evictions must happen. A failed ASSERT leaves
// only this function, and the caller goes on with its next run.
template <class Hash>
void expect_cache_follows_model(uint64_t seed, uint64_t key_space, bool second_chance) {
  using Lru = ShardedLruCache<uint64_t, uint64_t, Hash>;
  std::vector<uint64_t> evicted;
  typename Lru::Options o;
  o.capacity = 400;
  o.shards = 1;
  // Weights run from 1 to 9: key 8 weighs 9 and key 9 weighs 1. The model's insert below must use
  // the same formula.
  o.weigher = [](uint64_t key, uint64_t) { return 1 + key % 9; };
  // Replacements, removals and clears are left out, because the model lists only evictions.
  o.listener = [&](CacheLeaveReason reason, const uint64_t& key, const uint64_t&) {
    if (reason == CacheLeaveReason::Evict) evicted.push_back(key);
  };
  o.second_chance = second_chance;
  Lru cache(o);
  LruModel model{400, second_chance};
  uint64_t spared = 0;
  std::vector<uint64_t> model_evicted;
  std::mt19937_64 rng(seed);
  for (int step = 0; step < 40000; ++step) {
    const uint64_t key = rng() % key_space;
    switch (rng() % 8) {
      case 0:
      case 1:
      case 2: {
        size_t spared_now = 0;
        ASSERT_TRUE(cache.insert(key, step, &spared_now)) << step;
        spared += spared_now;
        model.insert(key, step, 1 + key % 9, model_evicted);
        // The new entry stays, whatever the eviction spared.
        ASSERT_EQ(cache.peek(key), std::optional<uint64_t>(step)) << step;
        break;
      }
      case 3:
        ASSERT_EQ(cache.remove(key), model.remove(key)) << step;
        break;
      case 4:
        // As with peek, a contains that changed the order or set a mark would make the two drift
        // apart.
        ASSERT_EQ(cache.contains(key), model.find(key) != model.items.end()) << step;
        break;
      case 5:
        // Only steps 5, 5005 and so on up to 35005 can clear, and only when the draw is 5;
        // otherwise this case is one more get. The eviction lists and spared counts are kept,
        // since they cover the whole run.
        if (step % 5000 == 5) {
          cache.clear();
          model.items.clear();
          model.usage = 0;
          break;
        }
        [[fallthrough]];
      default:
        ASSERT_EQ(cache.get(key), model.get(key)) << step;
        break;
    }
    // Neither list is ever emptied, so this compares the full eviction history, order included.
    ASSERT_EQ(evicted, model_evicted) << step;
    ASSERT_EQ(cache.size(), model.items.size()) << step;
    ASSERT_EQ(cache.usage(), model.usage) << step;
    ASSERT_LE(cache.usage(), cache.capacity()) << step;
  }
  ASSERT_EQ(spared, model.spared);
  // Makes sure the run really took the sparing path, rather than agreeing on zero.
  if (second_chance) {
    EXPECT_GT(spared, 0u);
  }
}

TEST(ShardedLruCache, FollowsAPlainLruModelUnderRandomOperations) {
  for (const bool second_chance : {false, true}) {
    expect_cache_follows_model<CrowdingHash>(1, 300, second_chance);
    expect_cache_follows_model<SpreadHash>(2, 300, second_chance);
    // At most 400 of the 5000 keys fit at once, so most lookups here miss.
    expect_cache_follows_model<SpreadHash>(3, 5000, second_chance);
  }
}

// An entry spared for its hit goes to the front, ahead of older ones, but never takes the place
// of the entry being inserted, even when the spared entry is all that the shard holds.
TEST(ShardedLruCache, SecondChanceSparesAHitEntryButKeepsTheNewOne) {
  using Lru = ShardedLruCache<uint64_t, uint64_t>;
  Lru::Options o;
  o.capacity = 100;
  o.weigher = [](uint64_t, uint64_t weight) { return weight; };
  o.second_chance = true;
  Lru cache(o);
  ASSERT_TRUE(cache.insert(1, 30));
  ASSERT_TRUE(cache.insert(2, 30));
  ASSERT_TRUE(cache.insert(3, 30));
  ASSERT_TRUE(cache.get(1).has_value());
  size_t spared = 0;
  // 90 + 30 exceeds 100. Sparing 1 frees nothing, evicting 2 brings the usage to 60, and 4 then
  // fits beside 1 and 3.
  ASSERT_TRUE(cache.insert(4, 30, &spared));  // 1 is spared; 2, the oldest unmarked, leaves
  EXPECT_EQ(spared, 1u);
  EXPECT_TRUE(cache.contains(1));
  EXPECT_FALSE(cache.contains(2));
  ASSERT_TRUE(cache.get(1).has_value());
  // From the back the order is 3, 1, 4. First 3 leaves, 1 loses its mark and moves ahead of 4,
  // then 4 and 1 leave. The count is 1 again, so it belongs to the one call and is not a running
  // total.
  ASSERT_TRUE(cache.insert(5, 100, &spared));  // 1 is spared again, then everything leaves
  EXPECT_EQ(spared, 1u);
  EXPECT_TRUE(cache.contains(5));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.usage(), 100u);
}

TEST(ShardedLruCache, EvictsLeastRecentlyUsedOnlyInsideInsert) {
  Recorder rec;
  Cache cache(options(10, 1, &rec));
  EXPECT_TRUE(cache.insert("a", "1111"));  // weight 5
  EXPECT_TRUE(cache.insert("b", "2222"));  // weight 5, full
  ASSERT_TRUE(cache.get("a"));             // b is now least recently used
  EXPECT_TRUE(rec.events.empty());
  // 10 + 2 exceeds 10; without b's 5 the usage is 7.
  EXPECT_TRUE(cache.insert("c", "3"));  // weight 2: b leaves
  EXPECT_EQ(rec.events, (std::vector<Event>{{CacheLeaveReason::Evict, "b", "2222"}}));
  EXPECT_TRUE(cache.contains("a"));
  EXPECT_FALSE(cache.contains("b"));
  EXPECT_EQ(cache.usage(), 7u);
}

TEST(ShardedLruCache, ListenerSeesEveryReason) {
  Recorder rec;
  Cache cache(options(100, 1, &rec));
  cache.insert("k", "old");
  cache.insert("k", "new");
  EXPECT_EQ(cache.remove("k"), "new");
  EXPECT_EQ(cache.remove("k"), std::nullopt);
  cache.insert("x", "1");
  cache.insert("y", "2");
  cache.clear();
  // One Replace, one Remove and two Clears: the second remove finds nothing and reports nothing.
  // The order of the two cleared keys is left open, so only their reasons are checked.
  ASSERT_EQ(rec.events.size(), 4u);
  EXPECT_EQ(rec.events[0], (Event{CacheLeaveReason::Replace, "k", "old"}));
  EXPECT_EQ(rec.events[1], (Event{CacheLeaveReason::Remove, "k", "new"}));
  EXPECT_EQ(std::get<0>(rec.events[2]), CacheLeaveReason::Clear);
  EXPECT_EQ(std::get<0>(rec.events[3]), CacheLeaveReason::Clear);
  EXPECT_EQ(cache.usage(), 0u);
  EXPECT_EQ(cache.size(), 0u);
}

TEST(ShardedLruCache, RefusedEntriesChangeNothing) {
  Recorder rec;
  auto o = options(8, 2, &rec);  // 4 per shard
  o.admission = [](const std::string& k, const std::string&, uint64_t) { return k != "banned"; };
  Cache cache(std::move(o));
  EXPECT_EQ(cache.shard_capacity(), 4u);
  // Weighs exactly 4, the whole share of a shard, and is still accepted.
  EXPECT_TRUE(cache.insert("k", "123"));
  EXPECT_FALSE(cache.insert("k", "1234"));  // heavier than a shard: the old entry stays
  EXPECT_EQ(cache.get("k"), "123");
  EXPECT_FALSE(cache.insert("banned", ""));
  EXPECT_TRUE(rec.events.empty());
}

// The listener runs without the shard lock, so it may use the cache itself.
TEST(ShardedLruCache, ListenerMayReenterTheCache) {
  // The listener has to exist before the cache does, so it reaches the cache through this pointer,
  // which is set before the first insert.
  Cache* self = nullptr;
  std::vector<std::string> seen;
  auto o = options(4, 1);
  o.listener = [&](CacheLeaveReason, const std::string& k, const std::string&) {
    seen.push_back(k);
    EXPECT_FALSE(self->contains(k));
  };
  Cache cache(std::move(o));
  self = &cache;
  cache.insert("a", "1");
  cache.insert("b", "1");
  // Each entry weighs 2 and the capacity is 4, so the third insert evicts a, the oldest.
  cache.insert("c", "1");
  EXPECT_EQ(seen, std::vector<std::string>{"a"});
}

TEST(ShardedLruCache, ShardsStayWithinTheirCapacityUnderConcurrency) {
  Cache cache(options(4000, 8));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 2000; ++i) {
        // All threads draw from the same 500 keys, so they replace and read each other's entries.
        // An entry weighs at most 3 + 39 = 42 against 500 per shard, so none is too heavy to
        // insert.
        const std::string key = std::to_string((t * 7919 + i * 31) % 500);
        if (i % 3 == 0) {
          cache.get(key);
        } else {
          cache.insert(key, std::string(i % 40, 'v'));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (uint64_t usage : cache.shard_usage()) EXPECT_LE(usage, cache.shard_capacity());
}

}  // namespace
}  // namespace zelkra::storage
