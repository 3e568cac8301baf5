/*
 * Runs one set of behaviour checks against whichever store the suite parameter builds. Each case
 * gets its own store from the fixture, writes objects below the base prefix, reads them back
 * through other calls, and compares bytes, ETags, key order and error kinds. Expected failures go
 * through error_kind, which turns a thrown store error into a value to compare. Two factory flags
 * change what runs: one adds the identical-rewrite check on ETags, the other enables the
 * hidden-key case, which also needs an empty base prefix.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>

#include <atomic>
#include <thread>
#include <vector>

#include "zelkra/storage/testing/object_store_conformance.h"

namespace zelkra::storage {
namespace {

using Kind = ObjectStoreError::Kind;

// Runs `f` and returns the kind of the ObjectStoreError it throws; fails the test otherwise.
template <class F>
std::optional<Kind> error_kind(F&& f) {
  try {
    f();
  } catch (const ObjectStoreError& e) {
    return e.kind();
  }
  // Nullopt equals no Kind, so the EXPECT_EQ around the call reports a missing error. Exceptions
  // of other types are not caught here and leave the helper.
  return std::nullopt;
}

// Bytes that differ by position and seed, so swapped or shifted parts show.
std::string pattern(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  // The + 1 keeps seed 0 from starting at zero: x is then 1 and the first byte 0x41. Unsigned
  // arithmetic wraps modulo 2^32, so the bytes are the same on every platform.
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    // Takes the top byte because the low bits of such a generator repeat after very short periods.
    out[i] = static_cast<char>(x >> 24);
  }
  return out;
}

std::vector<std::string> keys_of(const std::vector<ObjectMeta>& metas) {
  std::vector<std::string> out;
  // Keeps the order the store returned, so an ElementsAre on the result checks the sorting as well
  // as the keys.
  for (const auto& m : metas) out.push_back(m.location.text());
  return out;
}

// The cloud back ends instantiate the suite only when their emulator is configured.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ObjectStoreConformance);

TEST_P(ObjectStoreConformance, PutGetHeadRemove) {
  const ObjectPath k = key("dir/object.bin");
  const PutResult put = store().put(k, "hello");
  const GetResult got = store().get(k);
  EXPECT_EQ(got.bytes, "hello");
  EXPECT_EQ(got.meta.location, k);
  EXPECT_EQ(got.meta.size, 5u);
  // Ranges are half-open, and a get without a range reports the whole object: 0 to 5 for five
  // bytes.
  EXPECT_EQ(got.range, (ByteRange{0, 5}));
  EXPECT_EQ(got.meta.etag, put.etag);
  const ObjectMeta head = store().head(k);
  EXPECT_EQ(head.size, 5u);
  EXPECT_EQ(head.etag, put.etag);

  // A default put replaces the existing object, and an object of zero bytes exists; it must not
  // read as missing.
  store().put(k, "");
  EXPECT_EQ(store().get(k).bytes, "");
  store().remove(k);
  EXPECT_EQ(error_kind([&] { store().get(k); }), Kind::NotFound);
  EXPECT_EQ(error_kind([&] { store().head(k); }), Kind::NotFound);
  // Removing an absent key is an error, not a silent success.
  EXPECT_EQ(error_kind([&] { store().remove(k); }), Kind::NotFound);
  EXPECT_EQ(error_kind([&] { store().get(key("never")); }), Kind::NotFound);
}

TEST_P(ObjectStoreConformance, CreateOnlyWinsOnce) {
  const ObjectPath k = key("manifest/pointer/p1.json");
  store().put(k, "first", {PutMode::create()});
  EXPECT_EQ(error_kind([&] { store().put(k, "second", {PutMode::create()}); }),
            Kind::AlreadyExists);
  EXPECT_EQ(store().get(k).bytes, "first");

  // Racing creates of one key: exactly one succeeds and its bytes are the object.
  const ObjectPath raced = key("raced");
  std::atomic<int> winners{0};
  std::atomic<int> winner_id{-1};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop variable changes while the threads run.
    threads.emplace_back([&, t] {
      try {
        store().put(raced, "writer" + std::to_string(t), {PutMode::create()});
        ++winners;
        // Names the winner only if there was exactly one, which the count checks after the joins.
        // With two winners it would hold whichever stored last.
        winner_id = t;
      } catch (const ObjectStoreError& e) {
        // Losers must see this very kind. An exception of another type would escape the thread
        // function and end the process through std::terminate.
        EXPECT_EQ(e.kind(), Kind::AlreadyExists) << e.what();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(store().get(raced).bytes, "writer" + std::to_string(winner_id.load()));
}

TEST_P(ObjectStoreConformance, ConditionalUpdateComparesETag) {
  const ObjectPath k = key("counter");
  const PutResult v1 = store().put(k, "1");
  // The later updates use this ETag as their condition, so the case stops here if the store gave
  // none.
  ASSERT_TRUE(v1.etag);
  const PutResult v2 = store().put(k, "2", {PutMode::update(v1.etag, std::nullopt)});
  ASSERT_TRUE(v2.etag);
  EXPECT_NE(v2.etag, v1.etag);
  EXPECT_EQ(store().head(k).etag, v2.etag);

  // The stale ETag of the first version is refused and nothing is written.
  EXPECT_EQ(error_kind([&] { store().put(k, "3", {PutMode::update(v1.etag, std::nullopt)}); }),
            Kind::Precondition);
  EXPECT_EQ(store().get(k).bytes, "2");
  // Expecting an ETag of a missing object is refused too.
  EXPECT_EQ(error_kind([&] {
              store().put(key("missing"), "x", {PutMode::update(v1.etag, std::nullopt)});
            }),
            Kind::Precondition);
  // Confirms that the refused update did not create the object.
  EXPECT_EQ(error_kind([&] { store().head(key("missing")); }), Kind::NotFound);
}

TEST_P(ObjectStoreConformance, EveryChangeChangesTheETag) {
  // Same key, same size, back to back: each new content must be told apart, or a conditional
  // update could succeed against an object that changed since it was read.
  const ObjectPath k = key("same");
  std::vector<std::string> etags;
  // The {:04} format gives "0000" to "0049", so the size never changes and cannot help to tell
  // versions apart.
  for (int i = 0; i < 50; ++i) etags.push_back(*store().put(k, fmt::format("{:04}", i)).etag);
  // ... also when the previous object is removed first (a file system may reuse its inode).
  for (int i = 50; i < 70; ++i) {
    store().remove(k);
    etags.push_back(*store().put(k, fmt::format("{:04}", i)).etag);
  }
  // Stores that version every write (all but S3, whose ETag is a digest of the bytes) also
  // tell rewrites of identical bytes apart.
  if (GetParam().new_etag_per_write) {
    // "same" has four bytes too. With this loop the list holds 50 + 20 + 20 = 90 ETags.
    for (int i = 0; i < 20; ++i) etags.push_back(*store().put(k, "same").etag);
  }
  // std::unique drops only neighbouring duplicates, so the sort is what makes this compare all
  // pairs, not just successive writes.
  std::sort(etags.begin(), etags.end());
  EXPECT_EQ(std::unique(etags.begin(), etags.end()), etags.end());
}

TEST_P(ObjectStoreConformance, RangedReads) {
  const ObjectPath k = key("ranged");
  const std::string body = pattern(1000, 7);
  store().put(k, body);
  struct Case {
    ByteRange asked;
    ByteRange returned;
  };
  // An end past the object is cut back: 990 to 5000 returns 990 to 1000, ten bytes. An empty range
  // is valid even at the very end, 1000 to 1000.
  const Case cases[] = {
      {{0, 1000}, {0, 1000}},       {{0, 1}, {0, 1}},           {{10, 20}, {10, 20}},
      {{999, 1000}, {999, 1000}},   {{990, 5000}, {990, 1000}}, {{500, 500}, {500, 500}},
      {{1000, 1000}, {1000, 1000}},
  };
  for (const Case& c : cases) {
    GetOptions options;
    options.range = c.asked;
    const GetResult got = store().get(k, options);
    EXPECT_EQ(got.range, c.returned) << c.asked.start << ".." << c.asked.end;
    // For the range 1000 to 1000 this is substr(1000, 0), which is allowed because the position
    // equals the length.
    EXPECT_EQ(got.bytes, body.substr(c.returned.start, c.returned.size()));
    // The metadata gives the size of the whole object, not of the slice.
    EXPECT_EQ(got.meta.size, 1000u);
  }
  EXPECT_EQ(store().get_range(k, 100, 104), body.substr(100, 4));
  // Refused are a non-empty range that starts at or past the end, and one whose end lies before
  // its start.
  for (ByteRange bad : {ByteRange{1000, 1001}, ByteRange{2000, 3000}, ByteRange{20, 10}}) {
    GetOptions options;
    options.range = bad;
    EXPECT_EQ(error_kind([&] { store().get(k, options); }), Kind::Generic)
        << bad.start << ".." << bad.end;
  }
}

TEST_P(ObjectStoreConformance, ConditionalGets) {
  const ObjectPath k = key("conditional");
  const PutResult v1 = store().put(k, "one");
  store().put(k, "two");
  GetOptions stale;
  stale.if_match = v1.etag;
  // The range fits the three-byte object, so the stale ETag alone must cause the error.
  stale.range = ByteRange{0, 2};
  EXPECT_EQ(error_kind([&] { store().get(k, stale); }), Kind::Precondition);

  GetOptions current;
  current.if_match = store().head(k).etag;
  current.range = ByteRange{1, 3};
  // Bytes 1 and 2 of "two".
  EXPECT_EQ(store().get(k, current).bytes, "wo");

  GetOptions unchanged;
  unchanged.if_none_match = store().head(k).etag;
  EXPECT_EQ(error_kind([&] { store().get(k, unchanged); }), Kind::NotModified);
  // With the ETag of the replaced version the object counts as changed, so the body comes back.
  unchanged.if_none_match = v1.etag;
  EXPECT_EQ(store().get(k, unchanged).bytes, "two");
}

TEST_P(ObjectStoreConformance, ListsByPrefix) {
  for (const char* k : {"wal/0002.wal", "wal/0001.wal", "walrus", "manifest/pointer/p1.json",
                        "manifest/v1.json", "manifest/current.json", "sst/level0/a/b"}) {
    // Each object holds its own key as text, which lets the size check below work without a
    // separate table. The keys are stored unsorted, so listings in order show that the store
    // sorts.
    store().put(key(k), k);
  }
  auto below = [&](std::string_view rel) {
    std::vector<std::string> out;
    for (const auto& m : keys_of(store().list(key(rel)))) {
      // Cuts off the base and the slash after it: with a base of 3 characters the result starts at
      // position 4. An empty base has nothing to cut.
      out.push_back(m.substr(base().empty() ? 0 : base().text().size() + 1));
    }
    return out;
  };
  // "walrus" must not appear: prefixes match whole path segments, not leading characters.
  EXPECT_THAT(below("wal"), testing::ElementsAre("wal/0001.wal", "wal/0002.wal"));
  // A plain listing goes down through all levels, so the pointer object shows up between its
  // siblings in key order.
  EXPECT_THAT(below("manifest"),
              testing::ElementsAre("manifest/current.json", "manifest/pointer/p1.json",
                                   "manifest/v1.json"));
  EXPECT_THAT(below("manifest/pointer"), testing::ElementsAre("manifest/pointer/p1.json"));
  EXPECT_THAT(below("sst/level0/a"), testing::ElementsAre("sst/level0/a/b"));
  EXPECT_THAT(below("nothing"), testing::IsEmpty());
  EXPECT_THAT(below("walrus"), testing::IsEmpty());  // an object is not below itself
  EXPECT_EQ(store().list(base()).size(), 7u);
  EXPECT_EQ(store().list(key("wal"))[0].size, std::string("wal/0001.wal").size());

  const ListResult top = store().list_with_delimiter(key("manifest"));
  // With a delimiter only objects directly below the prefix are listed; deeper ones fold into one
  // common prefix per next segment.
  EXPECT_THAT(keys_of(top.objects), testing::ElementsAre(key("manifest/current.json").text(),
                                                         key("manifest/v1.json").text()));
  // An assertion that stops the case, since the next line indexes element 0.
  ASSERT_EQ(top.common_prefixes.size(), 1u);
  EXPECT_EQ(top.common_prefixes[0], key("manifest/pointer"));

  const ListResult root = store().list_with_delimiter(base());
  EXPECT_THAT(keys_of(root.objects), testing::ElementsAre(key("walrus").text()));
  EXPECT_THAT(root.common_prefixes, testing::ElementsAre(key("manifest"), key("sst"), key("wal")));

  // A prefix whose only object was removed is no longer listed as a common prefix.
  store().remove(key("sst/level0/a/b"));
  EXPECT_THAT(store().list_with_delimiter(base()).common_prefixes,
              testing::ElementsAre(key("manifest"), key("wal")));
}

TEST_P(ObjectStoreConformance, ListingHidesZelkraKeys) {
  if (!GetParam().hides_zelkra_keys) GTEST_SKIP() << "only the local-file store hides keys";
  ASSERT_TRUE(base().empty()) << "hidden keys are a property of the store root";
  // The three kinds of key mark the rule's limits: ".zelkrax" is hidden because its text begins
  // with ".zelkra", while "a/.zelkra" is shown because the name is not at the start of the key.
  store().put(ObjectPath::from_text(".zelkrax"), "hidden");
  store().put(ObjectPath::from_text("a/.zelkra"), "shown");
  store().put(ObjectPath::from_text("visible"), "shown");
  store().put(ObjectPath::from_text("ns/wal/1"), "shown");
  EXPECT_THAT(keys_of(store().list()), testing::ElementsAre("a/.zelkra", "ns/wal/1", "visible"));
  const ListResult root = store().list_with_delimiter();
  EXPECT_THAT(keys_of(root.objects), testing::ElementsAre("visible"));
  EXPECT_THAT(root.common_prefixes,
              testing::ElementsAre(ObjectPath::from_text("a"), ObjectPath::from_text("ns")));
  EXPECT_THAT(store().list(ObjectPath::from_text(".zelkra")), testing::IsEmpty());
  // Hidden from listings, yet readable and removable.
  EXPECT_EQ(store().get(ObjectPath::from_text(".zelkrax")).bytes, "hidden");
  store().remove(ObjectPath::from_text(".zelkrax"));
}

TEST_P(ObjectStoreConformance, MultipartUploads) {
  // Each part except the last has this size in the cases below; only a last part may be smaller.
  constexpr size_t kPart = kMinMultipartPartBytes;
  struct Case {
    const char* name;
    std::vector<size_t> parts;
  };
  const Case cases[] = {
      {"no parts", {}},   {"one empty part", {0}},   {"5 MiB - 1", {kPart - 1}},
      {"5 MiB", {kPart}}, {"5 MiB + 1", {kPart, 1}}, {"three parts", {kPart, kPart, 3}},
  };
  for (const Case& c : cases) {
    const ObjectPath k = key(std::string("multipart/") + c.name);
    std::string expected;
    std::vector<std::string> bodies;
    for (size_t i = 0; i < c.parts.size(); ++i) {
      // Seeds differ by part, so two parts of equal size hold different bytes and a swap shows up
      // in the comparison.
      bodies.push_back(pattern(c.parts[i], static_cast<uint32_t>(i + 1)));
      expected += bodies.back();
    }
    auto upload = store().begin_multipart(k);
    // Parts go up concurrently and finish in any order.
    std::vector<std::thread> threads;
    // Counts down, for three parts 2, 1, 0, so the last part starts first. With no parts the body
    // never runs.
    for (size_t i = bodies.size(); i-- > 0;) {
      // bodies is complete before the first thread starts, so the references into it stay valid.
      threads.emplace_back([&, i] { upload->put_part(static_cast<uint32_t>(i), bodies[i]); });
    }
    // All parts must have been uploaded before complete is called.
    for (auto& t : threads) t.join();
    const PutResult done = upload->complete();
    const GetResult got = store().get(k);
    EXPECT_EQ(got.meta.size, expected.size()) << c.name;
    // A plain boolean check keeps a mismatch from printing megabytes of bytes.
    EXPECT_TRUE(got.bytes == expected) << c.name;
    EXPECT_EQ(got.meta.etag, done.etag) << c.name;
  }
}

TEST_P(ObjectStoreConformance, AbortedMultipartLeavesNothing) {
  const ObjectPath k = key("aborted/object");
  auto upload = store().begin_multipart(k);
  upload->put_part(0, pattern(kMinMultipartPartBytes, 1));
  upload->put_part(1, "tail");
  upload->abort();
  upload->abort();  // a second abort does nothing
  EXPECT_EQ(error_kind([&] { store().head(k); }), Kind::NotFound);
  // Holds because nothing else writes below the base; even the "aborted" level must not appear in
  // the next listing.
  EXPECT_THAT(store().list(base()), testing::IsEmpty());
  EXPECT_THAT(store().list_with_delimiter(base()).common_prefixes, testing::IsEmpty());
  // An aborted upload takes no more parts.
  EXPECT_EQ(error_kind([&] { upload->put_part(2, "late"); }), Kind::Generic);

  // A gap in the part numbers is refused at completion and writes nothing.
  auto gapped = store().begin_multipart(k);
  gapped->put_part(0, pattern(kMinMultipartPartBytes, 2));
  // Index 1 is left out. The put itself must succeed, as the gap is judged only at complete.
  gapped->put_part(2, "x");
  EXPECT_EQ(error_kind([&] { gapped->complete(); }), Kind::Generic);
  // Aborting is still allowed after a refused completion, and the key must be absent afterwards.
  gapped->abort();
  EXPECT_EQ(error_kind([&] { store().head(k); }), Kind::NotFound);
}

}  // namespace
}  // namespace zelkra::storage
