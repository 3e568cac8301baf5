#include "zelkra/storage/record/edge_type_name.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "zelkra/storage/record/mem_key.h"

namespace zelkra::storage {
namespace {

// Random names over a small alphabet with bytes above 0x7f, so prefixes and unsigned byte
// order both matter.
std::string RandomName(std::mt19937_64& rng) {
  static const char kAlphabet[] = {'A', 'B', '_', '\x7f', '\x80', '\xff'};
  std::string name(rng() % 4, ' ');
  for (char& c : name) c = kAlphabet[rng() % sizeof(kAlphabet)];
  return name;
}

TEST(EdgeTypeName, OrdersAndComparesAsTheBytesOfTheName) {
  std::mt19937_64 rng(21);
  for (int i = 0; i < 2000; ++i) {
    const std::string a = RandomName(rng);
    const std::string b = RandomName(rng);
    const EdgeTypeName ia = EdgeTypeName::intern(a);
    const EdgeTypeName ib = EdgeTypeName::intern(b);
    const EdgeTypeName borrowed = EdgeTypeName::borrow(b);
    EXPECT_EQ(ia <=> ib, a.compare(b) <=> 0) << i;
    EXPECT_EQ(ia <=> borrowed, a.compare(b) <=> 0) << i;
    EXPECT_EQ(ia == borrowed, a == b) << i;
    EXPECT_EQ(ia.view(), a);
  }
  EXPECT_EQ(EdgeTypeName().view(), "");
  EXPECT_EQ(EdgeTypeName(), EdgeTypeName::intern(""));
  // Code that held edge types as strings reads them as before.
  const std::string copied = EdgeTypeName::intern("KNOWS");
  const std::string_view viewed = EdgeTypeName::intern("KNOWS");
  EXPECT_EQ(copied, "KNOWS");
  EXPECT_EQ(viewed, "KNOWS");
}

TEST(EdgeTypeName, InternsOneCopyPerNameAcrossThreads) {
  std::vector<std::thread> threads;
  std::vector<const char*> seen(16);
  for (size_t t = 0; t < seen.size() / 2; ++t) {
    threads.emplace_back([&seen, t] {
      for (int i = 0; i < 1000; ++i) EdgeTypeName::intern("T" + std::to_string(i % 50));
      seen[2 * t] = EdgeTypeName::intern("RACED").view().data();
      // A repeat is answered from the thread's last name: the same copy.
      seen[2 * t + 1] = EdgeTypeName::intern(std::string("RACED")).view().data();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [&](const char* p) { return p == seen[0]; }));
}

// Memtable keys keep their order: every node key first, then edge keys by (type bytes, src,
// dst), against the same order written out over plain strings.
TEST(EdgeTypeName, KeepsTheMemKeyOrder) {
  std::mt19937_64 rng(7);
  const auto id = [&rng] {
    core::NodeId out;
    out.bytes[15] = static_cast<uint8_t>(rng() % 3);
    return out;
  };
  using Plain = std::tuple<int, std::string, core::NodeId, core::NodeId>;
  for (int i = 0; i < 2000; ++i) {
    const bool a_node = rng() % 4 == 0;
    const bool b_edge = rng() % 4 != 0;
    const std::string an = RandomName(rng), bn = RandomName(rng);
    const core::NodeId as = id(), ad = id(), bs = id(), bd = id();
    const MemKey a = a_node ? MemKey::node(as) : MemKey::edge(an, as, ad);
    const MemKey b = b_edge ? MemKey::edge_probe(bn, bs, bd) : MemKey::node(bs);
    const Plain pa = a_node ? Plain{0, "", as, {}} : Plain{1, an, as, ad};
    const Plain pb = b_edge ? Plain{1, bn, bs, bd} : Plain{0, "", bs, {}};
    EXPECT_EQ(a <=> b, pa <=> pb) << i;
    EXPECT_EQ(a == b, pa == pb) << i;
  }
  // A node key is told apart by address, not by name: the empty edge type is still an edge,
  // and it sorts after the greatest node key (the lower bound of every edge key).
  core::NodeId ones;
  ones.bytes.fill(0xff);
  const MemKey first_edge = MemKey::edge("", core::NodeId{}, core::NodeId{});
  EXPECT_FALSE(first_edge.is_node());
  ASSERT_NE(first_edge.as_edge(), nullptr);
  EXPECT_EQ(first_edge.as_edge()->edge_type.view(), "");
  EXPECT_LT(MemKey::node(ones), first_edge);
  EXPECT_EQ(MemKey(), MemKey::node(core::NodeId{}));
  ASSERT_NE(MemKey::node(ones).as_node(), nullptr);
  EXPECT_EQ(MemKey::node(ones).as_node()->id, ones);
  EXPECT_EQ(MemKey::node(ones).as_edge(), nullptr);
}

}  // namespace
}  // namespace zelkra::storage
