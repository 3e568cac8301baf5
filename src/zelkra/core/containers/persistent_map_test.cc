#include "zelkra/core/containers/persistent_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "zelkra/core/containers/persistent_test_steps.h"
#include "zelkra/core/errors/core_error.h"

namespace zelkra::core {
namespace {

// A value that counts its live instances, so that leaks and double destruction show.
struct Counted {
  static inline std::atomic<long> live{0};
  explicit Counted(long v = 0) : value(v) { ++live; }
  Counted(const Counted& o) : value(o.value) { ++live; }
  Counted(Counted&& o) noexcept : value(o.value) { ++live; }
  Counted& operator=(const Counted&) = default;
  Counted& operator=(Counted&&) noexcept = default;
  ~Counted() { --live; }
  bool operator==(const Counted&) const = default;
  long value;
};

// Integer keys with counted values (wide nodes), and string keys and values (narrow nodes, so
// the trees grow deep with few entries and keys own heap memory).
struct IntKeys {
  using Key = long;
  using Value = Counted;
  static Key key(long i) { return i; }
  static Value value(long i) { return Counted(i); }
};
struct StringKeys {
  using Key = std::string;
  using Value = std::string;
  static Key key(long i) { return "key-" + std::to_string(100000 + i) + std::string(i % 7, '~'); }
  static Value value(long i) { return "value-" + std::to_string(i) + std::string(i % 29, '#'); }
};

// Whether two ranges of key-value pairs hold equal entries in the same order.
template <class A, class B>
bool SameEntries(const A& a, const B& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.first == y.first && x.second == y.second;
  });
}

template <class Kind>
class PersistentMapDifferential : public ::testing::Test {};
using Kinds = ::testing::Types<IntKeys, StringKeys>;
TYPED_TEST_SUITE(PersistentMapDifferential, Kinds);

// Compares every read of `map` with the reference: contents in order, size, lookups, rank,
// bounds, nth and skips at random probes.
template <class Kind, class Map, class Ref>
void ExpectSameContent(const Map& map, const Ref& ref, long key_space, std::mt19937_64& rng) {
  ASSERT_EQ(map.size(), ref.size());
  ASSERT_EQ(map.empty(), ref.empty());
  ASSERT_TRUE(SameEntries(map, ref));
  std::uniform_int_distribution<long> any_key(-1, key_space);
  for (int probe = 0; probe < 40; ++probe) {
    const auto key = Kind::key(any_key(rng));
    const auto it = ref.find(key);
    const auto* got = map.get(key);
    ASSERT_EQ(got != nullptr, it != ref.end());
    if (got != nullptr) {
      ASSERT_EQ(*got, it->second);
    }
    ASSERT_EQ(map.contains(key), it != ref.end());

    const auto lower = ref.lower_bound(key);
    const std::size_t rank = std::distance(ref.begin(), lower);
    ASSERT_EQ(map.rank(key), rank);
    auto cursor = map.lower_bound(key);
    ASSERT_EQ(cursor.index(), rank);
    ASSERT_EQ(cursor == map.end(), lower == ref.end());
    auto expect = lower;
    for (int step = 0; step < 3 && expect != ref.end(); ++step, ++cursor, ++expect) {
      ASSERT_EQ(cursor->first, expect->first);
    }
    const auto upper = ref.upper_bound(key);
    const auto upper_cursor = map.upper_bound(key);
    ASSERT_EQ(upper_cursor.index(), static_cast<std::size_t>(std::distance(ref.begin(), upper)));
    if (upper != ref.end()) {
      ASSERT_EQ(upper_cursor->first, upper->first);
    }
  }
  if (ref.empty()) {
    ASSERT_TRUE(map.begin() == map.end());
    return;
  }
  std::uniform_int_distribution<std::size_t> any_index(0, ref.size() - 1);
  for (int probe = 0; probe < 20; ++probe) {
    const std::size_t i = any_index(rng);
    auto cursor = map.nth(i);
    ASSERT_EQ(cursor.index(), i);
    ASSERT_EQ(cursor->first, std::next(ref.begin(), i)->first);
    const std::size_t jump = any_index(rng) / (probe % 4 + 1);
    cursor.skip(jump);
    if (i + jump >= ref.size()) {
      ASSERT_TRUE(cursor == map.end());
    } else {
      ASSERT_EQ(cursor->first, std::next(ref.begin(), i + jump)->first);
    }
  }
  ASSERT_TRUE(map.nth(ref.size()) == map.end());
}

// Random writes in phases (grow, shrink to nearly empty, grow again) with a copy of the map
// and of the reference kept every few steps; at the end every kept version must still hold
// exactly what it held when it was copied.
TYPED_TEST(PersistentMapDifferential, EveryVersionMatchesStdMap) {
  using Kind = TypeParam;
  using Map = PersistentMap<typename Kind::Key, typename Kind::Value>;
  using Ref = std::map<typename Kind::Key, typename Kind::Value>;
  const long live_before = Counted::live;
  {
    std::mt19937_64 rng(7);
    const long key_space = 6000;
    std::uniform_int_distribution<long> any_key(0, key_space - 1);
    Map map;
    Ref ref;
    std::vector<std::pair<Map, Ref>> versions;
    struct Phase {
      int steps;
      int insert_percent;
    };
    for (const Phase phase : {Phase{12000, 85}, Phase{16000, 10}, Phase{8000, 70}}) {
      for (int step = 0; step < phase.steps; ++step) {
        const long k = any_key(rng);
        const auto key = Kind::key(k);
        if (static_cast<int>(rng() % 100) < phase.insert_percent) {
          const auto value = Kind::value(k + step);
          testing_steps::insert_and_compare(map, ref, key, value);
        } else {
          testing_steps::erase_and_compare(map, ref, key);
        }
        if (::testing::Test::HasFatalFailure()) return;
        if (step % 997 == 0) {
          versions.emplace_back(map, ref);
          ExpectSameContent<Kind>(map, ref, key_space, rng);
        }
      }
      if (phase.insert_percent < 50) {
        // Empty the map entirely once, through the same erase path.
        for (const auto& [key, value] : Ref(ref)) {
          ASSERT_TRUE(map.erase(key).has_value());
          ref.erase(key);
        }
        ExpectSameContent<Kind>(map, ref, key_space, rng);
        versions.emplace_back(map, ref);
      }
    }
    for (const auto& [old_map, old_ref] : versions) {
      ExpectSameContent<Kind>(old_map, old_ref, key_space, rng);
    }
  }
  EXPECT_EQ(Counted::live, live_before);
}

// Insertion orders against the leaves they fill, each written as commits do: transient batches
// from a version still held, so that a batch copies the leaves it writes. A run of
// increasing keys (at the end of the map, into a gap before larger keys, or two runs at once)
// fills its leaves; keys arriving in decreasing order just below a leaf's last key fill them at
// least half, never a leaf per entry. Earlier versions still read as they were committed, and
// erasing a third of the run afterwards reads as the reference does.
TYPED_TEST(PersistentMapDifferential, InsertionRunsFillTheirLeaves) {
  using Kind = TypeParam;
  using Map = PersistentMap<typename Kind::Key, typename Kind::Value>;
  using Ref = std::map<typename Kind::Key, typename Kind::Value>;
  const long cap = static_cast<long>(Map::leaf_capacity());
  const long gap = 1000;  // spacing of the prefilled keys
  const long n = 3000;
  const auto leaves_for = [&](long entries) { return (entries + cap - 1) / cap; };
  struct Case {
    const char* name;
    std::vector<long> prefill;
    std::vector<long> run;
    long max_new_leaves;
  };
  std::vector<Case> cases;
  {
    Case c{"increasing", {}, {}, leaves_for(n)};
    for (long i = 0; i < n; ++i) c.run.push_back(i);
    cases.push_back(std::move(c));
  }
  {
    Case c{"increasing into a gap before larger keys", {}, {}, leaves_for(n) + 2};
    for (long i = 0; i < 4 * cap; ++i) c.prefill.push_back(500000 + i);
    for (long i = 0; i < n; ++i) c.run.push_back(i);
    cases.push_back(std::move(c));
  }
  {
    Case c{"two increasing runs interleaved", {}, {}, leaves_for(n) + 3};
    for (long i = 0; i < n / 2; ++i) {
      c.run.push_back(i);
      c.run.push_back(400000 + i);
    }
    cases.push_back(std::move(c));
  }
  {
    // The gap lies between the last key of the first leaf and the first key of the second.
    Case c{"decreasing below a leaf's last key", {}, {}, 2 * leaves_for(gap - 1) + 1};
    for (long i = 0; i < 4 * cap; ++i) c.prefill.push_back(i * gap);
    for (long k = cap * gap - 1; k > (cap - 1) * gap; --k) c.run.push_back(k);
    cases.push_back(std::move(c));
  }
  {
    Case c{"decreasing", {}, {}, 2 * leaves_for(n) + 1};
    for (long i = n; i-- > 0;) c.run.push_back(i);
    cases.push_back(std::move(c));
  }

  std::mt19937_64 rng(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::size_t batch : {std::size_t{1}, std::size_t{7}, std::size_t{1000}}) {
      SCOPED_TRACE(batch);
      Map map;
      Ref ref;
      for (const long k : c.prefill)
        testing_steps::insert_and_compare(map, ref, Kind::key(k), Kind::value(k));
      if (::testing::Test::HasFatalFailure()) return;
      const std::size_t leaves_before = map.leaf_count();
      // The transient shares its starting version with `map`, so a batch copies what it writes;
      // a sample of the versions is kept with its reference.
      std::vector<std::pair<Map, Ref>> versions;
      for (std::size_t start = 0; start < c.run.size(); start += batch) {
        auto t = map.transient();
        for (std::size_t j = start; j < std::min(c.run.size(), start + batch); ++j) {
          t.insert_or_assign(Kind::key(c.run[j]), Kind::value(c.run[j]));
          ref.insert_or_assign(Kind::key(c.run[j]), Kind::value(c.run[j]));
        }
        map = t.persistent();
        if ((start / batch) % 97 == 3) versions.emplace_back(map, ref);
      }
      ExpectSameContent<Kind>(map, ref, 600000, rng);
      EXPECT_LE(map.leaf_count() - leaves_before, static_cast<std::size_t>(c.max_new_leaves));
      // Leaves cut at an insertion point may hold few entries; erasing rebalances them.
      Map erased = map;
      for (std::size_t j = 0; j < c.run.size(); j += 3) {
        testing_steps::erase_and_compare(erased, ref, Kind::key(c.run[j]));
      }
      ExpectSameContent<Kind>(erased, ref, 600000, rng);
      for (const auto& [old_map, old_ref] : versions) {
        ExpectSameContent<Kind>(old_map, old_ref, 600000, rng);
      }
    }
  }
}

TEST(PersistentMap, CursorKeepsItsVersionAlive) {
  auto map = std::make_unique<PersistentMap<int, std::string>>();
  for (int i = 0; i < 5000; ++i) map->insert_or_assign(i, std::to_string(i));
  auto cursor = map->lower_bound(4990);
  const auto end = map->end();
  for (int i = 0; i < 5000; i += 2) map->erase(i);
  map.reset();
  std::vector<int> seen;
  for (; cursor != end; ++cursor) {
    EXPECT_EQ(cursor->second, std::to_string(cursor->first));
    seen.push_back(cursor->first);
  }
  EXPECT_EQ(seen, (std::vector<int>{4990, 4991, 4992, 4993, 4994, 4995, 4996, 4997, 4998, 4999}));
}

// The same random batch applied through a transient and through single writes gives equal
// maps, the starting version stays as it was, and writes made to the transient after
// persistent() do not reach the map it handed out.
TEST(PersistentMap, TransientBatchEqualsSingleWrites) {
  using Map = PersistentMap<long, long>;
  std::mt19937_64 rng(11);
  Map base;
  for (long i = 0; i < 20000; i += 3) base.insert_or_assign(i, i);
  const std::map<long, long> base_ref(base.begin(), base.end());

  for (const int batch : {1, 100, 10000}) {
    Map single = base;
    auto t = base.transient();
    for (int op = 0; op < batch; ++op) {
      const long k = static_cast<long>(rng() % 25000);
      if (rng() % 4 == 0) {
        EXPECT_EQ(single.erase(k), t.erase(k));
      } else {
        EXPECT_EQ(single.insert_or_assign(k, -k), t.insert_or_assign(k, -k));
      }
    }
    const Map batched = t.persistent();
    ASSERT_EQ(batched.size(), t.size());
    EXPECT_TRUE(SameEntries(batched, single));

    const std::map<long, long> batched_ref(batched.begin(), batched.end());
    for (long k = 0; k < 25000; k += 7) t.insert_or_assign(k, 1);
    EXPECT_TRUE(SameEntries(batched, batched_ref));
    EXPECT_TRUE(SameEntries(base, base_ref));
  }
}

TEST(PersistentMap, BulkBuildEqualsIncrementalBuild) {
  using Map = PersistentMap<long, long>;
  std::mt19937_64 rng(3);
  // Sizes around one leaf, two leaves, a full inner node, and several levels.
  for (const long n :
       {0L, 1L, 2L, 31L, 32L, 33L, 48L, 64L, 65L, 650L, 700L, 1000L, 14000L, 100001L}) {
    std::vector<std::pair<long, long>> entries;
    for (long i = 0; i < n; ++i) entries.emplace_back(i * 2, i);
    const Map bulk = Map::from_sorted(entries.begin(), entries.end());
    Map incremental;
    for (const auto& [k, v] : entries) incremental.insert_or_assign(k, v);
    std::map<long, long> ref(entries.begin(), entries.end());
    ExpectSameContent<IntKeys>(bulk, ref, 2 * n + 2, rng);
    ASSERT_TRUE(SameEntries(bulk, incremental));

    // A bulk-built tree takes further writes like any other.
    Map edited = bulk;
    for (long i = 0; i < n; i += 3) {
      edited.erase(i * 2);
      ref.erase(i * 2);
      edited.insert_or_assign(i * 2 + 1, -i);
      ref.insert_or_assign(i * 2 + 1, -i);
    }
    ExpectSameContent<IntKeys>(edited, ref, 2 * n + 2, rng);
    ASSERT_EQ(bulk.size(), static_cast<std::size_t>(n));
  }
}

TEST(PersistentMap, BulkBuildRefusesKeysThatDoNotIncrease) {
  using Map = PersistentMap<int, int>;
  const std::vector<std::vector<std::pair<int, int>>> cases = {
      {{1, 0}, {1, 0}},
      {{1, 0}, {2, 0}, {0, 0}},
  };
  for (const auto& entries : cases) {
    try {
      Map::from_sorted(entries.begin(), entries.end());
      ADD_FAILURE() << "accepted keys that do not strictly increase";
    } catch (const CoreError& e) {
      EXPECT_STREQ(e.what(),
                   "invariant violation: persistent map bulk input is not strictly increasing");
    }
  }
  // Moved-from input is taken over without copies.
  std::vector<std::pair<int, std::string>> owned = {{1, "a"}, {2, "b"}};
  const auto moved = PersistentMap<int, std::string>::from_sorted(
      std::make_move_iterator(owned.begin()), std::make_move_iterator(owned.end()));
  EXPECT_EQ(*moved.get(2), "b");
}

// Runs of consecutive key ranges, cut at random (empty runs, runs of one entry, runs ending in a
// short leaf), join into the map of the whole: same entries, every leaf but a lone root at
// least half full, and further writes work as on any other map.
TEST(PersistentMap, BulkBuildFromRunsEqualsBuildFromSorted) {
  using Map = PersistentMap<long, long>;
  std::mt19937_64 rng(5);
  for (int round = 0; round < 60; ++round) {
    const long n =
        round < 50 ? static_cast<long>(rng() % 3000) : 50000 + static_cast<long>(rng() % 50000);
    const long max_run = 1 + static_cast<long>(rng() % (round % 3 == 0 ? 4 : 400));
    std::vector<Map::SortedRun> runs(1);
    std::map<long, long> ref;
    for (long i = 0; i < n; ++i) {
      while (static_cast<long>(runs.back().size()) >= max_run || rng() % 40 == 0)
        runs.emplace_back();
      runs.back().push_back(i * 2, -i);
      ref.emplace(i * 2, -i);
    }
    Map built = Map::from_runs(std::move(runs));
    ASSERT_EQ(built.size(), static_cast<std::size_t>(n));
    ExpectSameContent<IntKeys>(built, ref, 2 * n + 2, rng);
    const std::size_t half_leaf = Map::leaf_capacity() / 2;
    EXPECT_LE(built.leaf_count(), std::max<std::size_t>(1, static_cast<std::size_t>(n) / half_leaf))
        << "round " << round;
    for (long i = 0; i < n; i += 1 + static_cast<long>(rng() % 3)) {
      built.erase(i * 2);
      ref.erase(i * 2);
    }
    ExpectSameContent<IntKeys>(built, ref, 2 * n + 2, rng);
  }
}

TEST(PersistentMap, BulkBuildFromRunsRefusesRunsOutOfOrder) {
  using Map = PersistentMap<int, int>;
  const std::vector<std::vector<std::vector<int>>> cases = {
      {{1, 2}, {2, 3}},      // a run starts at the last key of the one before
      {{5, 6}, {}, {1, 2}},  // a run below an earlier one, past an empty run
      {{1, 3, 2}},           // keys decrease within a run
  };
  for (const auto& keys : cases) {
    try {
      std::vector<Map::SortedRun> runs(keys.size());
      for (std::size_t r = 0; r < keys.size(); ++r) {
        for (const int k : keys[r]) runs[r].push_back(k, 0);
      }
      Map::from_runs(std::move(runs));
      ADD_FAILURE() << "accepted runs out of order";
    } catch (const CoreError& e) {
      EXPECT_STREQ(e.what(),
                   "invariant violation: persistent map bulk input is not strictly increasing");
    }
  }
}

// Readers on eight threads take the current version under a lock and walk it without one while
// the writer keeps producing versions (single writes and transient batches). Version s holds
// exactly the keys (s - 1000, s], each mapped to itself.
TEST(PersistentMap, ReadersWalkSnapshotsWhileWriterProducesVersions) {
  using Map = PersistentMap<long, long>;
  std::mutex lock;
  Map published;
  std::atomic<bool> done{false};
  std::atomic<long> walks{0};
  auto reader = [&] {
    std::mt19937_64 rng(std::hash<std::thread::id>()(std::this_thread::get_id()));
    while (!done.load()) {
      Map snapshot;
      {
        std::lock_guard guard(lock);
        snapshot = published;
      }
      if (snapshot.empty()) continue;
      const long first = snapshot.begin()->first;
      long expect = first;
      for (const auto& [k, v] : snapshot) {
        ASSERT_EQ(k, expect);
        ASSERT_EQ(v, k);
        ++expect;
      }
      const long count = expect - first;
      ASSERT_EQ(static_cast<long>(snapshot.size()), count);
      ASSERT_LE(count, 1000);
      const long probe = first + static_cast<long>(rng() % count);
      ASSERT_EQ(snapshot.rank(probe), static_cast<std::size_t>(probe - first));
      ASSERT_EQ(snapshot.nth(probe - first)->first, probe);
      ++walks;
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) readers.emplace_back(reader);

  Map current;
  long step = 0;
  auto write = [&](auto& target) {
    ++step;
    target.insert_or_assign(step, step);
    if (step > 1000) target.erase(step - 1000);
  };
  while (step < 60000 || (walks.load() < 200 && step < 3000000)) {
    if (step % 5000 < 2500) {
      write(current);
    } else {
      auto t = current.transient();
      for (int i = 0; i < 50; ++i) write(t);
      current = t.persistent();
    }
    std::lock_guard guard(lock);
    published = current;
  }
  done = true;
  for (auto& t : readers) t.join();
}

}  // namespace
}  // namespace zelkra::core
