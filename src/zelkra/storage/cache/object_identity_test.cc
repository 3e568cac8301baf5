/*
 * Tests identity selection, entry key text and response checks without any store or file. Two
 * small helpers turn a thrown RangeCacheError into its message, so that the tests can compare
 * exact texts and thereby see which of several checks fired first. Entry keys are tested in two
 * ways: changing one field at a time must change the digest, and a second, independent
 * construction of the layout must give the same text as both production routes.
 */
#include "zelkra/storage/cache/object_identity.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "zelkra/storage/cache/range_cache_error.h"

namespace zelkra::storage {
namespace {

// Returns an empty string if nothing was thrown, so comparing the result with an expected message
// fails in that case. Exceptions of other types pass through and fail the test.
std::string invalid_key_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const RangeCacheError& e) {
    EXPECT_EQ(e.kind(), RangeCacheError::Kind::InvalidKey);
    return e.message();
  }
  return "";
}

// Location and size are fixed to the values that the response test passes as requested and pinned,
// so its baseline response is accepted.
ObjectMeta meta(std::optional<std::string> etag, std::optional<std::string> version) {
  ObjectMeta m;
  m.location = ObjectPath::from_text("ns/sst/a.parquet");
  m.size = 100;
  m.etag = std::move(etag);
  m.version = std::move(version);
  return m;
}

TEST(ObjectIdentity, FromMetadataPrefersANonEmptyVersion) {
  EXPECT_EQ(ObjectIdentity::from_meta(meta("e", "v")), ObjectIdentity::version("v"));
  EXPECT_EQ(ObjectIdentity::from_meta(meta("e", "")), ObjectIdentity::etag("e"));
  // An empty ETag is treated like a missing one, so this object has nothing to be pinned by.
  EXPECT_EQ(invalid_key_of([] { ObjectIdentity::from_meta(meta("", std::nullopt)); }),
            "object ns/sst/a.parquet has neither version nor ETag; use ImmutablePath only for a "
            "content-addressed path");

  EXPECT_EQ(ObjectIdentity::version("v1").cache_text(), "version:v1");
  // The quotes are part of the ETag and are kept as they are.
  EXPECT_EQ(ObjectIdentity::etag("\"x\"").cache_text(), "etag:\"x\"");
  EXPECT_EQ(ObjectIdentity::immutable_path().cache_text(), "immutable-path-v1");
  // Creating an identity from an empty value succeeds; the error comes from cache_text().
  EXPECT_EQ(invalid_key_of([] { ObjectIdentity::etag("").cache_text(); }),
            "object ETag must not be empty");
  EXPECT_EQ(invalid_key_of([] { ObjectIdentity::version("").cache_text(); }),
            "object version must not be empty");

  // Each identity must set its own condition and leave the other one unset, or a GET would be tied
  // to something the object was not pinned by.
  const GetOptions etag = ObjectIdentity::etag("e").get_options(4, 9);
  EXPECT_EQ(etag.if_match, "e");
  EXPECT_EQ(etag.range, (ByteRange{4, 9}));
  EXPECT_FALSE(etag.if_none_match || etag.version);
  const GetOptions version = ObjectIdentity::version("v").get_options(0, 1);
  EXPECT_EQ(version.version, "v");
  EXPECT_FALSE(version.if_match);
  const GetOptions path = ObjectIdentity::immutable_path().get_options(0, 1);
  EXPECT_FALSE(path.if_match || path.version);
}

TEST(RangeCacheKey, ValidationOrderAndEntryKeyText) {
  // The first key breaks all three rules and each later one breaks one rule fewer, so the messages
  // reveal the order of the checks.
  EXPECT_EQ(invalid_key_of([] {
              RangeCacheKey{"", "", 5, 5}.validate();
            }),
            "object path must not be empty");
  EXPECT_EQ(invalid_key_of([] {
              RangeCacheKey{"p", "", 5, 5}.validate();
            }),
            "generation pin must not be empty");
  EXPECT_EQ(invalid_key_of([] {
              RangeCacheKey{"p", "g", 5, 5}.validate();
            }),
            "range must be non-empty and ordered, got 5..5");

  const RangeCacheKey key{"ns/a", "etag:1@st1", 0, 4096};
  const std::string text = range_cache_entry_key("memory-only", key);
  ASSERT_EQ(text.size(), kRangeCacheEntryKeyBytes);
  EXPECT_EQ(text.substr(0, 4), "zr1:");
  // The last 34 characters are two groups of a colon and 16 hex digits; 4096 is 0x1000.
  EXPECT_EQ(text.substr(text.size() - 34), ":0000000000000000:0000000000001000");
  EXPECT_EQ(text, range_cache_entry_key("memory-only", key));

  // The first 68 characters are "zr1:" plus the 64 digest digits. Cutting off the readable start
  // and end makes sure that a changed range shows up in the digest itself.
  std::set<std::string> digests = {text.substr(0, 68)};
  auto changed = [&](std::string_view ns, RangeCacheKey k) {
    // insert() reports false for a digest already in the set, so each variant is compared with all
    // earlier ones and not just with the original key.
    EXPECT_TRUE(digests.insert(range_cache_entry_key(ns, k).substr(0, 68)).second);
  };
  changed("other", key);
  changed("memory-only", {"ns/b", key.generation_pin, 0, 4096});
  changed("memory-only", {key.path, "etag:2@st1", 0, 4096});
  changed("memory-only", {key.path, key.generation_pin, 1, 4096});
  changed("memory-only", {key.path, key.generation_pin, 0, 4097});
  // Length prefixes keep field boundaries apart.
  changed("memory-only", {"ns/ae", "tag:1@st1", 0, 4096});
}

// The entry key as its layout defines it, built field by field.
std::string entry_key_by_layout(std::string_view ns, const RangeCacheKey& key) {
  // Repeats the layout by hand instead of calling the production helpers, so a change to field
  // order, integer encoding or length prefixes there makes the comparison fail rather than
  // changing both sides alike.
  core::Blake3Hasher hasher;
  const auto u64 = [&](uint64_t v) {
    char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(v >> (8 * i));
    hasher.update(std::string_view(bytes, 8));
  };
  for (std::string_view text : {std::string_view("zelkra-immutable-range-v1"), ns,
                                std::string_view(key.path), std::string_view(key.generation_pin)}) {
    u64(text.size());
    hasher.update(text);
  }
  u64(key.start);
  u64(key.end);
  std::string text = "zr1:";
  for (const uint8_t b : hasher.finalize()) text += fmt::format("{:02x}", b);
  return text + fmt::format(":{:016x}:{:016x}", key.start, key.end);
}

// The 1500-byte path exceeds BLAKE3's 1024-byte chunk, so the copied hasher state must also carry
// a finished chunk correctly.
TEST(RangeCacheKeyPrefix, GivesTheEntryKeyOfEveryRangeOfItsObject) {
  const std::string long_path(1500, 'p');  // longer than one hash chunk
  struct Case {
    std::string ns, path, pin;
  };
  const Case cases[] = {{"memory-only", "ns/a", "etag:1@st1"},
                        {"", "ns/sst/level0/t-edges-fwd-KNOWS.esst", "immutable-path-v1@file:/r"},
                        {"shared", long_path, "version:7@st2.abc"}};
  // The last two ranges exercise wide integers: one ends just past 32 bits, and the other ends at
  // UINT64_MAX, which fills all 16 hex digits.
  const std::pair<uint64_t, uint64_t> ranges[] = {
      {0, 4096}, {262144, 524288}, {1, 2}, {0xFFFFFFFFull, 0x100000000ull}, {7, UINT64_MAX}};
  for (const Case& c : cases) {
    // One prefix serves all five ranges of a case, so an entry_key() that altered the shared
    // hasher would give wrong text from the second range on.
    const RangeCacheKeyPrefix prefix(c.ns, c.path, c.pin);
    for (const auto& [start, end] : ranges) {
      const RangeCacheKey key{c.path, c.pin, start, end};
      const std::string text = prefix.entry_key(start, end);
      EXPECT_EQ(text, entry_key_by_layout(c.ns, key)) << c.path.size() << " " << start;
      EXPECT_EQ(text, range_cache_entry_key(c.ns, key));
      EXPECT_EQ(text.size(), kRangeCacheEntryKeyBytes);
    }
  }
}

TEST(RangeResponse, ChecksInOrder) {
  GetResult good;
  good.meta = meta("e1", std::nullopt);
  good.range = {0, 10};
  const std::string loc = "ns/sst/a.parquet";
  // Gives the rejection message, or an empty string when the response is accepted. The request is
  // always 0..10 of a 100-byte object.
  auto message = [&](GetResult r, const ObjectIdentity& id) {
    try {
      validate_range_response(r, loc, id, 100, 0, 10);
    } catch (const RangeCacheError& e) {
      EXPECT_EQ(e.kind(), RangeCacheError::Kind::ResponseValidation);
      return e.message();
    }
    return std::string();
  };
  const auto etag = ObjectIdentity::etag("e1");
  EXPECT_EQ(message(good, etag), "");

  // Location, size and range are all wrong here, and the location must be the one reported. The
  // following cases each spoil a single field of the good response.
  GetResult other = good;
  other.meta.location = ObjectPath::from_text("ns/other");
  other.meta.size = 5;
  other.range = {1, 2};
  EXPECT_EQ(message(other, etag),
            "authoritative range response location ns/other != requested ns/sst/a.parquet");
  GetResult size = good;
  size.meta.size = 99;
  EXPECT_EQ(message(size, etag),
            "authoritative range response object size 99 != pinned 100 for ns/sst/a.parquet");
  GetResult range = good;
  range.range = {0, 9};
  EXPECT_EQ(message(range, etag),
            "authoritative range response 0..9 != requested 0..10 for ns/sst/a.parquet");
  // A response without an ETag must not pass as a match for a pinned one.
  GetResult no_etag = good;
  no_etag.meta.etag.reset();
  EXPECT_EQ(message(no_etag, etag),
            "authoritative range response ETag None != pinned \"e1\" for ns/sst/a.parquet");
  GetResult new_etag = good;
  new_etag.meta.etag = "e2";
  EXPECT_EQ(message(new_etag, etag),
            "authoritative range response ETag Some(\"e2\") != pinned \"e1\" for "
            "ns/sst/a.parquet");
  // With a version identity the differing ETag "e2" is ignored and the missing version is reported
  // instead.
  EXPECT_EQ(message(new_etag, ObjectIdentity::version("v")),
            "authoritative range response version None != pinned \"v\" for ns/sst/a.parquet");
  // An ImmutablePath identity has no value to compare, so the changed ETag is accepted.
  EXPECT_EQ(message(new_etag, ObjectIdentity::immutable_path()), "");
}

}  // namespace
}  // namespace zelkra::storage
