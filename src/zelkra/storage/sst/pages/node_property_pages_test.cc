/*
 * Tests the node property pages from both ends: the writer that turns rows into one object, the
 * reader that opens the object and projects properties out of it, the value codec between them and
 * the limits they share. Most cases draw rows from a seeded generator, push them into the writer
 * in id order, take the finished object as a string and open it again through an in-memory range
 * source. The rows kept beside the object are then the reference for what is read back. Damage
 * cases flip bytes of such an object and expect an error, never rows. Writer and reader have to be
 * given the same parent id and compatible limits.
 */
#include "zelkra/storage/sst/pages/node_property_pages.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/core/runtime/thread_pool.h"
#include "zelkra/storage/sst/pages/node_property_pages_writer.h"
#include "zelkra/storage/sst/pages/node_property_value.h"
#include "zelkra/storage/testing/paged_index_test_sources.h"

namespace zelkra::storage::sst::pages {
namespace {

using core::NodeId;
using core::PropertyMap;
using core::StorageError;
using core::Value;
using testing_paged::StringRangeSource;

// Turns the outcome of a call into one string, so that tables can list success and failure alike.
// Corrupted errors are marked with a prefix and give their detail, other kinds give their whole
// message. Only StorageError is caught: anything else escapes and fails the test that called.
std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const StorageError& e) {
    if (e.kind() == StorageError::Kind::Corrupted) return "corrupted: " + e.detail();
    return e.message();
  }
  return "no error";
}

// Pins both the parsing of each variable and the checks across variables. Parse errors name the
// variable; the cross checks have messages of their own. Where two variables are bad, as in the
// last case, the sort memory error is the one reported, so the order of reading is part of what is
// tested.
TEST(NodePropertyLimits, ReadsAndValidatesTheVariables) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string expected;  // "" passes
  };
  const std::string p = "ZELKRA_NODE_PROPERTY_";
  // The boundary cases rest on the default page ceiling of 65 MiB, which is 68157440 bytes. A
  // value ceiling of that same size is refused because a page holds more than the bare value,
  // while one 48 bytes lower, 68157392, passes. Likewise a page target of 68157441 is one byte too
  // many. Integers are taken strictly: a leading space or a unit suffix fails, a leading plus sign
  // does not.
  const Case cases[] = {
      {{}, ""},
      {{{p + "SORT_MEMORY_BYTES", "65535"}}, "node property sort memory must be at least 64 KiB"},
      {{{p + "SORT_MEMORY_BYTES", "65536"}}, ""},
      {{{p + "MAX_VALUE_DEPTH", "0"}}, "node property page limits must all be non-zero"},
      {{{p + "MAX_VALUE_DEPTH", "65536"}},
       p + "MAX_VALUE_DEPTH must be an exact integer: number too large to fit in target type"},
      {{{p + "MAX_QUERY_ROWS", " 8"}},
       p + "MAX_QUERY_ROWS must be an exact integer: invalid digit found in string"},
      {{{p + "MAX_QUERY_ROWS", "8KiB"}},
       p + "MAX_QUERY_ROWS must be an exact integer: invalid digit found in string"},
      {{{p + "MAX_QUERY_ROWS", "+8"}}, ""},
      {{{p + "MAX_QUERY_ROWS", ""}},
       p + "MAX_QUERY_ROWS must be an exact integer: cannot parse integer from empty string"},
      {{{p + "MAX_QUERY_ROWS", "\xff"}}, p + "MAX_QUERY_ROWS is not valid UTF-8"},
      {{{p + "MAX_VALUE_BYTES", "68157440"}},
       "node property decoded-page ceiling cannot hold one maximum-sized value"},
      {{{p + "MAX_VALUE_BYTES", "68157392"}}, ""},
      {{{p + "PAGE_TARGET_BYTES", "68157441"}},
       "node property page target exceeds its decoded-page ceiling"},
      {{{p + "MAX_VALUE_BYTES", "4294967296"}, {p + "MAX_PAGE_BYTES", "18446744073709551615"}},
       "node property value ceiling exceeds the u32 wire limit"},
      {{{p + "MAX_VALUE_BYTES", "18446744073709551615"},
        {p + "MAX_PAGE_BYTES", "18446744073709551615"}},
       "node property value page ceiling overflows"},
      {{{p + "MAX_NAME_BYTES", "65535"}}, ""},
      {{{p + "MAX_NAME_BYTES", "65536"}}, "node property name ceiling exceeds the u16 wire limit"},
      {{{p + "SORT_MEMORY_BYTES", "x"}, {p + "MAX_NAME_BYTES", "y"}},
       p + "SORT_MEMORY_BYTES must be an exact integer: invalid digit found in string"},
  };
  for (const Case& c : cases) {
    // Fresh for each case, so nothing set by an earlier environment can carry over into the next.
    NodePropertyLimits limits;
    const std::string got =
        error_text([&] { limits = NodePropertyLimits::from_env(core::env_from_map(c.env)); });
    EXPECT_EQ(got, c.expected.empty() ? "no error" : c.expected);
  }
  // An empty environment must give the defaults that the boundary numbers above are computed from;
  // a changed default breaks those cases too.
  const NodePropertyLimits d = NodePropertyLimits::from_env(core::env_from_map({}));
  EXPECT_EQ(d.max_page_bytes, 65u << 20);
  EXPECT_EQ(d.max_query_rows, 1000000u);
  EXPECT_TRUE(d.compress_pages);
}

// Makes ids whose byte order is the numeric order of `i`, which the writer needs since it refuses
// ids that are not strictly ascending. The number goes big-endian into bytes 8 to 15: for 258,
// byte 14 is 1 and byte 15 is 2.
NodeId id_of(uint64_t i) {
  NodeId id;
  for (int b = 0; b < 8; ++b) id.bytes[15 - b] = static_cast<uint8_t>(i >> (8 * b));
  // The loop fills only the last eight bytes, so this constant first byte does not disturb the
  // order.
  id.bytes[0] = 0x10;
  return id;
}

// Draws a value of a random kind, explicit Null included. The fixed-input test depends on how many
// draws are made here and in which order: an added kind or an extra draw changes the rows of each
// seeded test and with them the recorded lengths and hashes.
Value random_value(std::mt19937_64& rng, int depth = 0) {
  // Lists and maps are the last two of twelve choices and are cut off from depth 3 on, so the
  // recursion ends: containers can sit at depths 0, 1 and 2, and what they hold at depth 3 is a
  // scalar or Null.
  switch (rng() % (depth < 3 ? 12 : 10)) {
    case 0:
      return Value::boolean(rng() % 2);
    case 1:
      return Value::i64(static_cast<int64_t>(rng()));
    case 2:
      return Value::f64(static_cast<double>(rng() % 100000) / 7.0);
    case 3:
      return Value::str(std::string(rng() % 40, static_cast<char>('a' + rng() % 26)));
    case 4:
      return Value::bytes(std::vector<uint8_t>(rng() % 20, static_cast<uint8_t>(rng())));
    case 5:
      return Value::vec(std::vector<float>(rng() % 8, 0.25f));
    case 6:
      return Value::vec_i8(std::vector<int8_t>(rng() % 8, -3), 0.5f);
    case 7:
      return Value::date(static_cast<int32_t>(rng() % 40000));
    case 8:
      return Value::datetime(static_cast<int64_t>(rng()));
    case 9:
      return Value::null();
    case 10: {
      Value::List list;
      for (uint64_t i = rng() % 4; i > 0; --i) list.push_back(random_value(rng, depth + 1));
      return Value::list(std::move(list));
    }
    default: {
      Value::Map map;
      // Counting down from at most 3 gives the keys "n", "m" and "l", which are distinct, so no
      // emplace is dropped.
      for (uint64_t i = rng() % 4; i > 0; --i) {
        map.emplace(std::string(1, static_cast<char>('k' + i)), random_value(rng, depth + 1));
      }
      return Value::map(std::move(map));
    }
  }
}

// A written object together with its input. `rows[i]` is what was pushed for id_of(i * 3) with
// ordinal i, so an index into `rows` serves as the expected ordinal as well.
struct Built {
  std::vector<PropertyMap> rows;
  std::string object;
  NodePropertyPagesOutput output;
};

// Writes `nodes` random rows and keeps them for comparison. Ids are spaced by 3, which leaves ids
// in between that no row has. With `big_every` at 0 there is no "big" property; otherwise each row
// whose index is a multiple of it gets one.
Built build(size_t nodes, size_t properties, const NodePropertyLimits& limits, uint64_t seed,
            size_t big_every = 0) {
  std::mt19937_64 rng(seed);
  Built b;
  NodeIdBytes parent{};
  // open_built has to pass this same parent id, or the object no longer belongs to the node table
  // it is opened for.
  parent[0] = 0xab;
  NodePropertyPagesWriter writer(limits, parent);
  for (size_t i = 0; i < nodes; ++i) {
    PropertyMap row;
    for (size_t p = 0; p < properties; ++p) {
      if (rng() % 5 == 0) continue;  // a node without this property
      row.emplace("p" + std::to_string(p), random_value(rng));
    }
    // The string alone is 1048593 + i bytes, far above the page targets of 4096 and 2048 that
    // callers pair with it, so these cells need pages larger than the target. The length grows
    // with i, which makes a mix-up between two big rows visible.
    if (big_every != 0 && i % big_every == 0) {
      row["big"] = Value::str(std::string((1 << 20) + 17 + i, 'z'));
    }
    writer.push_rows(id_of(i * 3), i, row);
    // The row may be moved away only now that the writer has read it; moved earlier, the writer
    // would see an empty map.
    b.rows.push_back(std::move(row));
  }
  b.output = std::move(writer).finish();
  b.object = b.output.read_object();
  return b;
}

// Opens without a descriptor, so damage arrives as a thrown error and not as a null pointer. The
// parent id repeats the one in build.
std::shared_ptr<const NodePropertyPages> open_built(const std::string& object,
                                                    const NodePropertyLimits& limits) {
  NodeIdBytes parent{};
  parent[0] = 0xab;
  return NodePropertyPages::open_object(std::make_shared<StringRangeSource>(object), object.size(),
                                        parent, limits);
}

// The rows of `ids` as the writer received them, restricted to `names`.
void expect_rows_equal(const Built& b, const NodePropertyRows& got,
                       const std::vector<uint64_t>& rows, const std::vector<std::string>& names) {
  // A fatal failure here leaves the function before the loop indexes `got.nodes` by request
  // position. A row requested twice must come back twice, once per position.
  ASSERT_EQ(got.nodes.size(), rows.size());
  for (size_t k = 0; k < rows.size(); ++k) {
    const PropertyMap& want = b.rows[rows[k]];
    const ProjectedNode& node = got.nodes[k];
    // Set once the row holds a cell for one of the names, an explicit Null included. The reader
    // learns a node's ordinal from its cells, so a node without such a cell must come back with no
    // ordinal.
    bool any = false;
    for (const std::string& n : names) {
      // `at` throws for a name without a slot, so a property the object does not know still needs
      // its slot, in state Missing.
      const ProjectionSlot& slot = node.slots.at(n);
      auto it = want.find(n);
      if (it == want.end()) {
        EXPECT_EQ(slot.state, ProjectionSlot::State::Missing) << n;
        continue;
      }
      any = true;
      if (it->second.kind() == Value::Kind::Null) {
        EXPECT_EQ(slot.state, ProjectionSlot::State::Null) << n;
      } else {
        ASSERT_EQ(slot.state, ProjectionSlot::State::Value) << n;
        EXPECT_EQ(slot.value.debug(), it->second.debug()) << n;
      }
    }
    if (any) {
      // build pushed the row index as the ordinal, so the two can be compared directly.
      EXPECT_EQ(node.ordinal, std::optional<uint64_t>(rows[k]));
    } else {
      EXPECT_FALSE(node.ordinal.has_value());
    }
  }
}

// Reads random projections of an object of 10000 nodes and compares them with the input. With a
// step of 997, eleven rows carry a "big" value: 0, 997 and so on up to 9970.
TEST(NodePropertyPages, RandomRowReadsEqualTheInput) {
  NodePropertyLimits limits;
  limits.page_target_bytes = 4096;     // many pages per property
  limits.sort_memory_bytes = 1 << 17;  // several spilled runs and merges
  const Built b = build(10000, 20, limits, 7, 997);
  EXPECT_EQ(b.output.node_count, 10000u);
  EXPECT_EQ(b.object.size(), b.output.object_length);
  auto pages = open_built(b.object, limits);
  EXPECT_EQ(pages->layout().content_xxh3(), b.output.content_xxh3);
  std::mt19937_64 rng(11);
  for (int round = 0; round < 20; ++round) {
    // Ids are drawn unsorted and may repeat, and a round may draw none at all, so the reader has
    // to put its results back in request order by itself.
    std::vector<uint64_t> rows;
    std::vector<NodeId> ids;
    for (int k = rng() % 200; k > 0; --k) {
      rows.push_back(rng() % 10000);
      ids.push_back(id_of(rows.back() * 3));
    }
    std::vector<std::string> names = {"big", "absent"};
    // Adds one to six names, possibly the same one twice. The result has one slot per distinct
    // name, and checking a repeated name again does no harm.
    for (int k = rng() % 6; k >= 0; --k) names.push_back("p" + std::to_string(rng() % 20));
    const NodePropertyRows got = pages->read_rows(ids, names);
    expect_rows_equal(b, got, rows, names);
  }
  // An id between stored ids has no rows; an empty request reads nothing.
  const NodePropertyRows none = pages->read_rows({id_of(1)}, {"p1"});
  EXPECT_EQ(none.nodes[0].slots.at("p1").state, ProjectionSlot::State::Missing);
  const NodePropertyRows empty = pages->read_rows({}, {"p1"});
  EXPECT_EQ(empty.stats.range_reads, 0u);
}

// Spilling and merging runs only moves cells around, and compressing pages on the CPU pool only
// moves work to other threads: with a sort memory that holds every cell and with one that spills
// every few dozen cells (a property with a long name makes the merge fan-in 4, so merges cascade
// through levels and the end merges groups of runs too), pages compressed on the calling thread
// or on the pool, the object comes out byte for byte the same.
TEST(NodePropertyPages, TheObjectDoesNotDependOnTheSortMemoryOrThePagePool) {
  const std::string long_name(6000, 'q');
  // Writes the 3000 rows that belong to `seed`. The generator starts anew in each call, so two
  // calls with one seed push equal rows and differ only in limits, pool and the way rows are
  // handed over.
  auto object_of = [&](const NodePropertyLimits& limits, core::ThreadPool* pool, uint64_t seed,
                       bool encoded_ahead = false) {
    std::mt19937_64 rng(seed);
    NodeIdBytes parent{};
    parent[0] = 0xab;
    NodePropertyPagesWriter writer(limits, parent);
    writer.set_page_pool(pool);
    // One encoded row object serves all rows, so cells left over from an earlier row would show up
    // as a difference in the finished object.
    NodePropertyPagesWriter::EncodedRow encoded;
    for (size_t i = 0; i < 3000; ++i) {
      PropertyMap row;
      for (size_t p = 0; p < 20; ++p) {
        if (rng() % 5 != 0) row.emplace("p" + std::to_string(p), random_value(rng));
      }
      if (i % 7 == 0) row.emplace(long_name, Value::i64(static_cast<int64_t>(i)));
      if (encoded_ahead) {
        const core::PropertyList list(row.begin(), row.end());
        NodePropertyPagesWriter::encode_row(list, writer.limits(), encoded);
        writer.push_encoded(id_of(i * 3), i, encoded);
      } else {
        writer.push_rows(id_of(i * 3), i, row);
      }
    }
    return std::move(writer).finish().read_object();
  };
  NodePropertyLimits roomy;
  roomy.page_target_bytes = 8192;
  // The writer refuses names above this ceiling, and the ceiling itself is allowed, so 6000 is
  // just enough for the long name.
  roomy.max_name_bytes = long_name.size();
  NodePropertyLimits tight = roomy;
  // The smallest sort memory the limit checks accept: 65535 is refused by them.
  tight.sort_memory_bytes = 65536;
  NodePropertyLimits stored_raw = roomy;
  // Compression changes the stored bytes, so this variant can only be compared with an object
  // written raw as well; its case therefore names itself as the plain limits.
  stored_raw.compress_pages = false;
  struct Case {
    const char* name;
    const NodePropertyLimits& limits;
    const NodePropertyLimits& plain;  // the limits of the one-run, calling-thread object
    core::ThreadPool* pool;
    bool encoded_ahead;
  };
  const Case cases[] = {
      {"spilled runs, calling thread", tight, roomy, nullptr, false},
      {"one run, CPU pool", roomy, roomy, &core::cpu_pool(), false},
      {"spilled runs, CPU pool", tight, roomy, &core::cpu_pool(), false},
      {"uncompressed pages, CPU pool", stored_raw, stored_raw, &core::cpu_pool(), false},
      {"cells encoded ahead, spilled runs, CPU pool", tight, roomy, &core::cpu_pool(), true},
  };
  for (const uint64_t seed : {3u, 5u}) {
    for (const Case& c : cases) {
      const std::string plain = object_of(c.plain, nullptr, seed);
      // Compared as a bool on purpose: EXPECT_EQ would print both objects in full when they
      // differ.
      EXPECT_TRUE(plain == object_of(c.limits, c.pool, seed, c.encoded_ahead))
          << c.name << ", seed " << seed;
    }
  }
}

// The writer's objects for fixed inputs, fingerprinted (XXH3 of the whole object and its
// length) when they were written by assembling one property after the other on one thread:
// every road that builds the object must give these bytes, whatever the pool, the number of
// spilled runs and the page size.
TEST(NodePropertyPages, TheObjectKeepsTheBytesOfFixedInputs) {
  // `length` and `xxh3` are recorded results. They hold only for the exact input built below, so a
  // change to random_value, id_of, the parent id or the push loop invalidates them even when the
  // writer still behaves the same.
  struct Case {
    const char* name;
    size_t nodes;
    size_t properties;
    uint64_t sort_memory;
    uint64_t page_target;
    bool compress;
    uint64_t seed;
    uint64_t length;
    uint64_t xxh3;
  };
  const Case cases[] = {
      {"one property, one run, small pages", 2000, 1, 8u << 20, 4096, true, 1, 22346,
       8968656818724667565ull},
      {"many properties, spilled runs, small pages", 4000, 24, 65536, 2048, true, 2, 1217596,
       5282564486577586974ull},
      {"many properties, big pages", 3000, 9, 1u << 20, 1u << 20, true, 3, 235646,
       13706751741404695828ull},
      {"uncompressed pages, spilled runs", 3000, 12, 65536, 4096, false, 4, 1266095,
       538189101739989456ull},
  };
  for (const Case& c : cases) {
    // The cast gives both elements one pointer type, which the braced list of a range-for has to
    // have. Each case is written once on the calling thread and once on the pool.
    for (core::ThreadPool* pool : {static_cast<core::ThreadPool*>(nullptr), &core::cpu_pool()}) {
      NodePropertyLimits limits;
      limits.sort_memory_bytes = c.sort_memory;
      limits.page_target_bytes = c.page_target;
      limits.compress_pages = c.compress;
      // Seeded again for each pool, so both objects come from the same rows.
      std::mt19937_64 rng(c.seed);
      NodeIdBytes parent{};
      parent[0] = 0xcd;
      NodePropertyPagesWriter writer(limits, parent);
      writer.set_page_pool(pool);
      for (size_t i = 0; i < c.nodes; ++i) {
        PropertyMap row;
        for (size_t p = 0; p < c.properties; ++p) {
          if (rng() % 4 != 0) row.emplace("p" + std::to_string(p), random_value(rng));
        }
        // Ids run 1, 6, 11 and ordinals 0, 2, 4: both ascend strictly, as the writer demands, but
        // neither equals the row index.
        writer.push_rows(id_of(i * 5 + 1), i * 2, row);
      }
      const std::string object = std::move(writer).finish().read_object();
      EXPECT_EQ(object.size(), c.length) << c.name;
      EXPECT_EQ(core::xxh3_64(object), c.xxh3) << c.name << (pool ? ", pool" : ", calling thread");
    }
  }
}

// A property the object refuses when it is assembled fails the object with that property's
// error, the first such property in name order, whether the properties are assembled one after
// the other on the calling thread or side by side on the pool.
TEST(NodePropertyPagesWriter, AssemblyRefusesTheFirstBadPropertyOnEveryRoad) {
  // One set of limits and names that must be refused. `expected` is only a part of the message;
  // that both roads give the same full message is checked apart from it.
  struct Case {
    const char* name;
    uint32_t max_properties;
    uint64_t max_catalog_bytes;
    std::vector<std::string> extra_names;  // beside p00..p29
    std::string expected;
  };
  // The last two cases differ in which fault comes first in name order. The bad name sorts between
  // p05 and p06, seventh of 31. With room for 32 properties the count never fails, so the name is
  // reported; with room for 4, p04 already exceeds the count before the bad name's turn.
  const Case cases[] = {
      {"too many properties", 7, 1u << 20, {}, "ZELKRA_NODE_PROPERTY_MAX_PROPERTIES=7"},
      {"catalog too large", 65536, 2000, {}, "ZELKRA_NODE_PROPERTY_MAX_CATALOG_BYTES=2000"},
      {"names not UTF-8", 65536, 1u << 20, {"q\xff", "r\xfe"}, "not UTF-8"},
      {"a bad name before too many properties", 32, 1u << 20, {"p05\xff"}, "not UTF-8"},
      {"too many properties before a bad name", 4, 1u << 20, {"p05\xff"}, "MAX_PROPERTIES=4"},
  };
  for (const Case& c : cases) {
    std::string errors[2];
    for (int road = 0; road < 2; ++road) {
      NodePropertyLimits limits;
      limits.max_properties = c.max_properties;
      limits.max_catalog_bytes = c.max_catalog_bytes;
      limits.page_target_bytes = 1024;
      limits.sort_memory_bytes = 65536;
      NodeIdBytes parent{};
      NodePropertyPagesWriter writer(limits, parent);
      writer.set_page_pool(road == 0 ? nullptr : &core::cpu_pool());
      // Both roads of a case use the same seed, hence equal rows, so a differing error can only
      // come from the road.
      std::mt19937_64 rng(c.max_properties);
      for (size_t i = 0; i < 600; ++i) {
        PropertyMap row;
        for (int p = 0; p < 30; ++p) {
          // Padded to two digits so that name order is numeric order; without the zero, p10 would
          // sort before p2 and the positions the cases count on would shift.
          row.emplace(std::string(p < 10 ? "p0" : "p") + std::to_string(p), random_value(rng));
        }
        for (const std::string& n : c.extra_names) row.emplace(n, Value::i64(1));
        writer.push_rows(id_of(i + 1), i, row);
      }
      // Only finish runs inside error_text. The pushes must all succeed, since an error thrown by
      // one of them would end the test here instead of being compared.
      errors[road] = error_text([&] { std::move(writer).finish(); });
    }
    EXPECT_NE(errors[0].find(c.expected), std::string::npos) << c.name << ": " << errors[0];
    EXPECT_EQ(errors[0], errors[1]) << c.name;
  }
}

// A name given twice is scrubbed once, and a name the object does not have adds nothing, so the
// expected counts are those of p0 alone.
TEST(NodePropertyPages, ScrubCountsEveryPageOfTheNamedProperties) {
  NodePropertyLimits limits;
  limits.page_target_bytes = 1024;
  const Built b = build(1000, 3, limits, 3);
  auto pages = open_built(b.object, limits);
  const PageReadStats stats = pages->scrub_projection({"p0", "p0", "missing"});
  const NodePropertyCatalogEntry* p0 = pages->find("p0");
  ASSERT_NE(p0, nullptr);
  EXPECT_EQ(stats.pages, p0->page_count);
  uint64_t stored = 0;
  // The statistics count the bytes as stored, which for a compressed page is not its decoded
  // length.
  for (const auto& e : pages->page_index_range(*p0)) stored += e.stored_length;
  EXPECT_EQ(stats.page_bytes, stored);
  EXPECT_EQ(pages->scrub_projection({}).pages, 0u);
  // More than 16 pages are fetched in several runs.
  EXPECT_GT(p0->page_count, 16u);
  // Pages of about 1 KiB reach the cap of 16 entries long before the payload ceiling, so the first
  // run is exactly full.
  EXPECT_EQ(pages->batch_runs(pages->page_index_range(*p0)).front().size(), 16u);
}

// Changes one payload byte per round and expects a thrown error from both ways of reading. The
// request covers all 300 rows and all four properties, so the damaged page is among those read
// wherever the byte lies.
TEST(NodePropertyPages, AFlippedPayloadByteNeverReadsAsAWrongValue) {
  NodePropertyLimits limits;
  limits.page_target_bytes = 2048;
  const Built b = build(300, 4, limits, 5);
  auto good = open_built(b.object, limits);
  const uint64_t payload = good->layout().payload_offset;
  const uint64_t length = good->layout().payload_length;
  std::vector<NodeId> ids;
  std::vector<uint64_t> rows;
  for (uint64_t i = 0; i < 300; ++i) {
    ids.push_back(id_of(i * 3));
    rows.push_back(i);
  }
  const std::vector<std::string> names = {"p0", "p1", "p2", "p3"};
  std::mt19937_64 rng(9);
  for (int round = 0; round < 40; ++round) {
    // Copied from the intact object each round, so a round has exactly one changed byte.
    std::string damaged = b.object;
    // The mask is 1 to 255 and never 0, so the byte really changes. The offset stays within the
    // payload, which the undamaged object's layout supplies.
    damaged[payload + rng() % length] ^= static_cast<char>(1 + rng() % 255);
    auto pages = open_built(damaged, limits);  // the payload is not read at open
    try {
      expect_rows_equal(b, pages->read_rows(ids, names), rows, names);
      // Reached only when the read did not throw, and then the test fails even if the rows happen
      // to be right.
      ADD_FAILURE() << "a damaged payload was read";
    } catch (const StorageError& e) {
      EXPECT_TRUE(is_shortcut_fallback(e)) << e.what();
    }
    // Uses the same reader after its failed read: the earlier error must not keep it from
    // reporting the damage again.
    EXPECT_THROW(pages->scrub_projection(names), StorageError);
  }
  // Damage outside the payload: open reports it, and it is a fallback error.
  for (uint64_t at : {uint64_t{3}, uint64_t{200}, uint64_t{b.object.size() - 5}}) {
    std::string damaged = b.object;
    damaged[at] ^= 1;
    try {
      open_built(damaged, limits);
      ADD_FAILURE() << at;
    } catch (const StorageError& e) {
      EXPECT_TRUE(is_shortcut_fallback(e)) << e.what();
    }
  }
}

// Starts from a descriptor that agrees with the object in each field, then breaks one thing per
// case. A damaged object or a descriptor that does not match gives null, so the caller can go to
// the node table; a bad limit is thrown.
TEST(NodePropertyPages, OpenScreensTheDescriptorAndFallsBackOnDamage) {
  NodePropertyLimits limits;
  const Built b = build(50, 2, limits, 1);
  catalog::SstDescriptor sst;
  sst.kind = catalog::SstKind::Nodes;
  sst.id.bytes = b.output.parent_id;
  sst.row_count = 50;
  catalog::NodePropertyPagesDescriptor d;
  d.id = sst.id;
  d.parent_sst_id = sst.id;
  d.path = "x.npp";
  d.size_bytes = b.object.size();
  d.format_version = 1;
  // The counts and the digest come from the writer's own output, so descriptor and object agree
  // until a case changes one of them.
  d.node_count = b.output.node_count;
  d.cell_count = b.output.cell_count;
  d.property_count = b.output.property_count;
  d.page_count = b.output.page_count;
  d.content_xxh3 = b.output.content_xxh3;
  // The locator is optional and must exist before the pages descriptor can be assigned into it.
  sst.node_locator.emplace();
  sst.node_locator->property_pages = d;
  const auto env = core::env_from_map({});
  auto source = [&](std::string bytes) { return std::make_shared<StringRangeSource>(bytes); };
  // The baseline has to open, or the nulls below would say nothing about the changes that are
  // meant to cause them.
  EXPECT_NE(NodePropertyPages::open(sst, source(b.object), env), nullptr);
  struct Case {
    const char* name;
    std::function<void(catalog::SstDescriptor&, std::string&)> change;
  };
  // The first five cases alter the descriptor and leave the object whole; the last three flip one
  // bit of the object under an unchanged descriptor.
  const Case cases[] = {
      {"version 2", [](auto& s, auto&) { s.node_locator->property_pages->format_version = 2; }},
      {"edge kind", [](auto& s, auto&) { s.kind = catalog::SstKind::EdgesFwd; }},
      {"row count", [](auto& s, auto&) { s.row_count = 49; }},
      {"size 271", [](auto& s, auto&) { s.node_locator->property_pages->size_bytes = 271; }},
      {"digest", [](auto& s, auto&) { s.node_locator->property_pages->content_xxh3 ^= 1; }},
      {"header crc", [](auto&, auto& o) { o[190] ^= 1; }},
      {"catalog byte", [](auto&, auto& o) { o[kHeaderBytes + 95] ^= 1; }},
      {"footer", [](auto&, auto& o) { o[o.size() - 1] ^= 1; }},
  };
  for (const Case& c : cases) {
    // Each case works on its own copies, so changes do not pile up from one case to the next.
    catalog::SstDescriptor s = sst;
    std::string o = b.object;
    c.change(s, o);
    EXPECT_EQ(NodePropertyPages::open(s, source(o), env), nullptr) << c.name;
  }
  // A limit that does not parse is returned, not taken for damage.
  EXPECT_THROW(
      NodePropertyPages::open(sst, source(b.object),
                              core::env_from_map({{"ZELKRA_NODE_PROPERTY_MAX_NAME_BYTES", "x"}})),
      StorageError);
}

// Rows pushed as they are and rows encoded ahead (push_encoded) are refused alike.
TEST(NodePropertyPagesWriter, RefusesRowsOutOfOrderAndOversizedValues) {
  NodePropertyLimits limits;
  limits.max_value_bytes = 100;
  limits.max_name_bytes = 8;
  NodeIdBytes parent{};
  struct Case {
    NodeId id;
    uint64_t ordinal;
    PropertyMap row;
    std::string expected;
  };
  // Each case is the second row of a writer that has already taken id 1 with ordinal 1. The first
  // case repeats both the id and the ordinal and expects the id error, so ids are checked before
  // ordinals. A string of 96 bytes encodes to 101: one tag byte, four length bytes and the text.
  const Case cases[] = {
      {id_of(1), 1, {}, "node property rows must be strictly NodeId-sorted"},
      {id_of(2), 0, {}, "node property ordinals must be strictly ascending"},
      {id_of(2),
       5,
       {{"123456789", Value::i64(1)}},
       "node property name requires 9 bytes; allowed range is 1..=8"},
      {id_of(2),
       5,
       {{"a", Value::str(std::string(96, 'x'))}},
       "encoded node property value exceeds 100 bytes"},
  };
  for (const bool encoded_ahead : {false, true}) {
    for (const Case& c : cases) {
      NodePropertyPagesWriter w(limits, parent);
      w.push_rows(id_of(1), 1, {});
      // Encoding runs inside error_text along with the push, so a refusal by either step is caught
      // and held against the same expected text.
      const std::string error = error_text([&] {
        if (!encoded_ahead) return w.push_rows(c.id, c.ordinal, c.row);
        const core::PropertyList list(c.row.begin(), c.row.end());
        NodePropertyPagesWriter::EncodedRow encoded;
        NodePropertyPagesWriter::encode_row(list, w.limits(), encoded);
        w.push_encoded(c.id, c.ordinal, encoded);
      });
      EXPECT_EQ(error, c.expected) << (encoded_ahead ? "encoded ahead" : "pushed");
    }
  }
  // 95 string bytes are exactly 100 wire bytes.
  NodePropertyPagesWriter w(limits, parent);
  w.push_rows(id_of(1), 1, {{"a", Value::str(std::string(95, 'x'))}, {"b", Value::null()}});
  NodePropertyPagesOutput out = std::move(w).finish();
  // The explicit Null counts as a cell but has no value bytes, hence two cells and only the 100
  // bytes of the string.
  EXPECT_EQ(out.cell_count, 2u);
  EXPECT_EQ(out.value_bytes, 100u);
}

// A node without properties is still counted, but it yields no cell, no catalog entry and no page.
// Such an object must open normally and show an empty catalog.
TEST(NodePropertyPagesWriter, EmptyObjectIsHeaderAndFooterOnly) {
  NodePropertyLimits limits;
  NodeIdBytes parent{};
  NodePropertyPagesWriter w(limits, parent);
  w.push_rows(id_of(1), 0, {});
  NodePropertyPagesOutput out = std::move(w).finish();
  EXPECT_EQ(out.object_length, kEmptyObjectBytes);
  EXPECT_EQ(out.node_count, 1u);
  const std::string object = out.read_object();
  auto pages = NodePropertyPages::open_object(std::make_shared<StringRangeSource>(object),
                                              object.size(), parent, limits);
  EXPECT_TRUE(pages->catalog().empty());
}

// Feeds the decoder malformed or over-limit bytes and pins which fault it names.
TEST(NodePropertyValue, DecodeNamesTheFirstFault) {
  NodePropertyLimits limits;
  limits.max_value_elements = 10;
  limits.max_value_depth = 1;
  auto encode = [](const Value& v) {
    std::string out;
    encode_node_property_value(v, out);
    return out;
  };
  struct Case {
    std::string bytes;
    std::string expected;
  };
  // Ten floats are already past an element limit of 10. The nested list fails because its integer
  // sits two levels down with a depth limit of 1. For the map, one tag and four count bytes come
  // first, then a four-byte key length, so the first key is at 9; its nine-byte value and the next
  // length put the second key at 23. Swapping the two letters breaks the order and leaves
  // everything else valid.
  const Case cases[] = {
      {std::string(1, '\0'), "top-level Null must use the explicit property-cell state"},
      {std::string("\x01\x02", 2), "node property Bool has a non-canonical byte"},
      {encode(Value::vec(std::vector<float>(10, 1.0f))), "node property Value elements exceed 10"},
      {encode(Value::list({Value::list({Value::i64(1)})})), "node property Value depth exceeds 1"},
      {encode(Value::map({{"b", Value::i64(1)}, {"a", Value::i64(1)}}))
           .replace(9, 1, "b")
           .replace(23, 1, "a"),
       "node property Map keys are not strictly sorted"},
      {std::string("\x0c", 1), "node property Value has unknown tag 12"},
      {encode(Value::i64(5)) + "x", "node property Value has trailing bytes"},
      {encode(Value::i64(5)).substr(0, 4), "node property Value is truncated"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text([&] { decode_node_property_cell(c.bytes, limits); }),
              "corrupted: " + c.expected);
  }
  // Null is refused only at the top level, and an empty list one level down stays within the depth
  // limit: nothing lies below it.
  const Value ok = Value::list({Value::null(), Value::list({})});
  EXPECT_EQ(decode_node_property_cell(encode(ok), limits).debug(), ok.debug());
}

// The value a tagged cell stands for.
Value tagged_value(const core::TaggedCell& cell) {
  using Tag = core::TaggedCell::Tag;
  // Each tag has its own field, and only the one belonging to the tag may be read. All tags but
  // Other return from within the switch.
  switch (cell.tag) {
    case Tag::Null:
      return Value::null();
    case Tag::Bool:
      return Value::boolean(cell.b);
    case Tag::Int:
      return Value::i64(cell.i);
    case Tag::Float:
      return Value::f64(cell.f);
    case Tag::Text:
      // Built from pointer and length, so the text needs no terminator and may contain zero bytes.
      return Value::str(std::string(cell.text, cell.length));
    case Tag::Other:
      break;
  }
  return *cell.other;
}

// Runs two decoders over the same bytes, one producing a Value and one filling a tagged cell. They
// must agree on the value or, for bad input, on the exact error detail, so a check added to one
// decoder has to be added to the other.
TEST(NodePropertyValue, TaggedCellsDecodeAsTheValueDecoder) {
  NodePropertyLimits limits;
  limits.max_value_elements = 10;
  auto encode = [](const Value& v) {
    std::string out;
    encode_node_property_value(v, out);
    return out;
  };
  std::mt19937_64 rng(17);
  // Hand-made edge cases, most of them malformed, come first; the random values after them are all
  // well encoded except a top-level Null, which both decoders must refuse.
  std::vector<std::string> inputs = {
      std::string("\x01\x02", 2),                  // Bool byte past 1
      std::string("\x04\x02\x00\x00\x00\xc3", 6),  // text shorter than its length
      std::string("\x04\x01\x00\x00\x00\xff", 6),  // text not UTF-8
      std::string("\x04\x00\x00\x00\x00", 5),      // empty text
      encode(Value::str("caf\xc3\xa9")),
      encode(Value::i64(-3)) + "x",          // trailing byte
      encode(Value::f64(2.5)).substr(0, 8),  // truncated
      std::string(1, '\0'),                  // top-level Null
      std::string(),
      encode(Value::vec(std::vector<float>(11, 1.0f))),  // over the element limit
  };
  for (int i = 0; i < 400; ++i) inputs.push_back(encode(random_value(rng)));
  for (const std::string& bytes : inputs) {
    std::string want;
    try {
      want = decode_node_property_cell(bytes, limits).debug();
    } catch (const StorageError& e) {
      want = "corrupted: " + e.detail();
    }
    std::string got;
    // Holds the values a cell can only point to. It has to outlive the use of `cell`, and a deque
    // keeps its elements in place when more are appended at the end.
    std::deque<Value> others;
    core::TaggedCell cell;
    try {
      decode_node_property_cell_into(bytes, limits, cell, others);
      got = tagged_value(cell).debug();
    } catch (const StorageError& e) {
      got = "corrupted: " + e.detail();
    }
    EXPECT_EQ(got, want);
  }
}

// Compares the two page decoders, the one that yields finished values and the one that leaves
// value bytes in place, on intact and damaged pages, compressed and raw. With a step of 251 the
// "big" property has three rows: 0, 251 and 502.
TEST(NodePropertyPages, PageCellsEqualTheDecodedRowsAndRefuseTheSameDamage) {
  NodePropertyLimits limits;
  limits.page_target_bytes = 2048;
  for (const bool compressed : {true, false}) {
    limits.compress_pages = compressed;
    const Built b = build(600, 3, limits, 13, 251);
    auto pages = open_built(b.object, limits);
    NodePropertyPageCells cells;  // reused across pages, as the column road does
    std::mt19937_64 rng(21);
    for (const std::string name : {"p0", "p1", "p2", "big"}) {
      const NodePropertyCatalogEntry* entry = pages->find(name);
      ASSERT_NE(entry, nullptr) << name;
      for (const auto& page : pages->page_index_range(*entry)) {
        const Bytes payload = pages->fetch_payload({page}).at(0);
        // A copy of the payload, because the damage pass below writes into it. The cells of a raw
        // page point into this string, so it must stay unchanged while they are being read.
        std::string bytes(reinterpret_cast<const char*>(payload->data()),
                          static_cast<size_t>(payload->size()));
        // The payload whole, then with a flipped byte: both roads agree on rows or on failure.
        for (const bool damage : {false, true}) {
          if (damage) bytes[rng() % bytes.size()] ^= static_cast<char>(1 + rng() % 255);
          std::string want;
          try {
            for (const NodePropertyRow& row : pages->decode_page(page, bytes, nullptr)) {
              want += std::to_string(row.ordinal) + NodeId{row.node_id}.to_string() + "=" +
                      (row.value ? row.value->debug() : "null") + ";";
            }
          } catch (const StorageError& e) {
            // Replaces whatever rows were gathered before the error, so a page that fails halfway
            // compares by its error alone.
            want = "corrupted: " + e.detail();
          }
          std::string got;
          try {
            pages->decode_page_cells(page, bytes, cells);
            for (const auto& cell : cells.cells) {
              // decode_page_cells does not look into the values, so a damaged value surfaces only
              // here. The decoding stays inside the try so that its error is compared like any
              // other.
              got +=
                  std::to_string(cell.ordinal) + NodeId{cell.node_id}.to_string() + "=" +
                  (cell.valued ? decode_node_property_cell(cell.value, limits).debug() : "null") +
                  ";";
            }
          } catch (const StorageError& e) {
            got = "corrupted: " + e.detail();
          }
          EXPECT_EQ(got, want) << name << " page " << page.page_ordinal << " damaged " << damage;
          // The row count is meaningful only for the intact payload; after a failed decode the
          // cells are not a complete page.
          if (!damage) {
            EXPECT_EQ(cells.cells.size(), page.row_count);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace zelkra::storage::sst::pages

namespace zelkra::storage::sst::pages {
namespace {

// Checks that a column's compressed pages share one buffer of the target size. It relies on
// ZELKRA_PAGE_BUFFER_AT_TARGET not being "0" in the environment, as the capacity function reads it
// on each call.
TEST(NodePropertyPages, OneBufferHoldsEveryPageOfAColumnBelowTheTarget) {
  struct Case {
    uint64_t bytes, target, want;
  };
  // Below the target the capacity is raised to it, at the target it stays, and above it the page's
  // own size counts: 3000 stays 3000. A target of 8 MiB is over the 4 MiB bound, so 100 bytes stay
  // 100.
  for (const Case& c : {Case{100, 2048, 2048}, Case{2048, 2048, 2048}, Case{3000, 2048, 3000},
                        Case{100, uint64_t{8} << 20, 100}}) {
    EXPECT_EQ(page_buffer_capacity(c.bytes, c.target), c.want) << c.bytes << " " << c.target;
  }
  NodePropertyLimits limits;
  limits.page_target_bytes = 2048;
  const Built b = build(600, 3, limits, 13, 251);
  auto pages = open_built(b.object, limits);
  // "big" is left out since its pages exceed the target and would each be allowed a larger buffer.
  for (const std::string name : {"p0", "p1", "p2"}) {
    const NodePropertyCatalogEntry* entry = pages->find(name);
    ASSERT_NE(entry, nullptr) << name;
    const auto index = pages->page_index_range(*entry);
    ASSERT_GT(index.size(), 3u) << name;
    // New for each column, so the first compressed page of the column makes the allocation that
    // later pages must reuse.
    NodePropertyPageCells cells;
    const char* first = nullptr;
    for (const auto& page : index) {
      // The reuse below holds only for pages that fit the target, so a longer page ends the test
      // here and not with a confusing pointer mismatch.
      ASSERT_LE(page.decoded_length, limits.page_target_bytes);
      const Bytes payload = pages->fetch_payload({page}).at(0);
      pages->decode_page_cells(page,
                               std::string_view(reinterpret_cast<const char*>(payload->data()),
                                                static_cast<size_t>(payload->size())),
                               cells);
      EXPECT_EQ(cells.cells.size(), page.row_count);
      if (page.codec != 1) continue;  // a raw page is walked where it lies
      if (first == nullptr) first = cells.buffer.get();
      // An equal address means the buffer was not allocated again for this page, even if it is
      // longer than the ones before it.
      EXPECT_EQ(cells.buffer.get(), first) << name << " page " << page.page_ordinal;
      EXPECT_EQ(cells.capacity, limits.page_target_bytes);
    }
  }
}

}  // namespace
}  // namespace zelkra::storage::sst::pages
