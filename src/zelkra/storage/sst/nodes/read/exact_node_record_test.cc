/*
 * Checks the bytes of exact node records from both sides: what the encoder writes and what the
 * decoder accepts or refuses. A record is a kind byte, an eight-byte lsn and a four-byte payload
 * length, followed by nothing, the payload or its zstd frame. Expected bytes are built by hand
 * from header and zstd_frame, so a mistake shared by encoder and decoder still shows. The last
 * test runs one encoder over thousands of payloads with the gain bound on, then off, and holds
 * both passes to expected_record. Random payloads come from fixed seeds, so a failure repeats.
 */
#include "zelkra/storage/sst/nodes/read/exact_node_record.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <string>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/json/write_records.h"
#include "zelkra/storage/sst/nodes/read/exact_record_gain_bound.h"
#include "zelkra/storage/testing/node_sst_test_rows.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::storage::sst::nodes {
namespace {

using core::StorageError;

// Shifts the lowest byte out first, so the layout does not depend on the machine's byte order: lsn
// 0x0102030405 becomes 05 04 03 02 01 00 00 00. The length is not checked against a body, which
// lets the damage cases pair a header with one that does not fit.
std::string header(uint8_t kind, uint64_t lsn, uint32_t length) {
  std::string out(1, static_cast<char>(kind));
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(lsn >> (8 * i)));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(length >> (8 * i)));
  return out;
}

// The buffer starts at zstd's worst-case size and is cut to the size ZSTD_compress returns. Level
// 1 matters: expected_record is compared byte for byte, so this has to be the same frame the
// encoder makes.
std::string zstd_frame(const std::string& payload) {
  std::string frame(ZSTD_compressBound(payload.size()), '\0');
  frame.resize(ZSTD_compress(frame.data(), frame.size(), payload.data(), payload.size(), 1));
  return frame;
}

// The repeated value text makes a large n compress well, while one property stays too short to
// gain. Schema version 3 and the label ids 1 and 0 are read back in
// FoundRecordsBecomeNodesWithTheHeaderLsn.
std::string node_json(int n) {
  core::PropertyMap props;
  for (int i = 0; i < n; ++i) props["p" + std::to_string(i)] = core::Value::str("value value");
  return core::NodeWriteRecord::to_json({std::move(props), 3, {1, 0}});
}

// Bytes that zstd cannot shrink (a fixed pseudo-random sequence over every byte value).
std::string incompressible_bytes(size_t n) {
  // The standard fixes the output of mt19937 for a given seed, so the bytes are the same with
  // every standard library.
  std::mt19937 random(7);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(random() & 0xFF);
  return out;
}

TEST(ExactNodeRecord, RoundTripsAndPicksTheSmallerForm) {
  struct Case {
    const char* name;
    std::optional<std::string> payload;
    uint8_t kind;
  };
  // A frame is kept only at three quarters of the payload or less. The little-gain payload has 340
  // bytes, so its frame would need 255 or fewer, and the 300 random bytes alone take more than
  // that.
  const Case cases[] = {
      {"tombstone", std::nullopt, kExactRecordTombstone},
      {"empty payload", std::string(), kExactRecordRaw},
      {"short payload", std::string("{}"), kExactRecordRaw},
      {"one property", node_json(1), kExactRecordRaw},
      {"compressible", node_json(200), kExactRecordZstd},
      // zstd saves a few bytes of the repeated tail, too few to pay for decoding the frame.
      {"little gain", incompressible_bytes(300) + std::string(40, 'a'), kExactRecordRaw},
      {"large compressible", std::string(300000, 'a'), kExactRecordZstd},
  };
  for (const auto& c : cases) {
    const std::string_view view = c.payload ? std::string_view(*c.payload) : std::string_view();
    // A null pointer asks for a tombstone, while a pointer to an empty view is a live record of
    // zero bytes. The first two cases keep these apart.
    const std::string bytes = encode_exact_node_record(c.payload ? &view : nullptr, 0x0102030405);
    EXPECT_EQ(static_cast<uint8_t>(bytes[0]), c.kind) << c.name;
    // The length field counts the payload, not the stored body: for 300000 bytes of 'a' it says
    // 300000 although the frame behind it is far smaller.
    EXPECT_EQ(bytes.substr(1, 12),
              header(c.kind, 0x0102030405, c.payload ? uint32_t(c.payload->size()) : 0).substr(1))
        << c.name;
    const ExactNodeRecord back = ExactNodeRecord::decode(bytes);
    EXPECT_EQ(back.lsn, 0x0102030405u) << c.name;
    // Stops here on a mismatch, because the next check dereferences the payload.
    ASSERT_EQ(back.payload != nullptr, c.payload.has_value()) << c.name;
    if (c.payload) {
      EXPECT_EQ(*back.payload, *c.payload) << c.name;
    }
  }
  // A tombstone is the 13-byte header alone.
  EXPECT_EQ(encode_exact_node_record(nullptr, 7), header(0, 7, 0));
}

// Whole messages are compared, so the cases also pin which check speaks first. Twelve bytes are
// one short of a header, for example, and are reported as truncated before their kind byte counts.
TEST(ExactNodeRecord, RefusesDamageWithTheFirstFailingCheck) {
  const std::string payload = node_json(50);
  // A sound frame with a known length, so that a header saying length - 1 or length + 1 is wrong
  // by a single byte and nothing else is.
  const std::string frame = zstd_frame(payload);
  const auto length = static_cast<uint32_t>(payload.size());
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
  };
  const Case cases[] = {
      {"twelve bytes", std::string(12, '\x01'), "truncated exact node record"},
      {"empty", std::string(), "truncated exact node record"},
      {"tombstone with length", header(0, 1, 5), "tombstone exact node record carries a payload"},
      {"tombstone with body", header(0, 1, 0) + "x",
       "tombstone exact node record carries a payload"},
      {"raw one byte short", header(1, 1, 4) + "abc",
       "raw exact node record length does not match its header"},
      {"raw one byte long", header(1, 1, 2) + "abc",
       "raw exact node record length does not match its header"},
      {"zstd frame longer than length", header(2, 1, length - 1) + frame,
       "exact node record zstd decode: frame decompresses past the header's length"},
      {"zstd frame shorter than length", header(2, 1, length + 1) + frame,
       "decoded exact node record length does not match its header"},
      // A damaged length asks for 4 GiB; the decoder allocates only what the frame yields.
      {"zstd length far past the frame", header(2, 1, 0xFFFFFFFF) + frame,
       "decoded exact node record length does not match its header"},
      {"zstd frame cut short", header(2, 1, length) + frame.substr(0, frame.size() - 4),
       "exact node record zstd decode: truncated frame"},
      {"unknown kind", header(3, 1, 0), "unknown exact node record encoding 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW_MESSAGE(ExactNodeRecord::decode(c.bytes), StorageError,
                         "invariant violation: " + c.message);
  }
  // Not a zstd frame at all: the decompressor's own message follows the prefix.
  try {
    ExactNodeRecord::decode(header(2, 1, 10) + "not a frame");
    // Reached only when decode returns; without it, a decoder that accepted these bytes would
    // pass.
    ADD_FAILURE() << "nothing thrown";
  } catch (const StorageError& e) {
    EXPECT_EQ(
        std::string(e.what()).rfind("invariant violation: exact node record zstd decode: ", 0), 0u)
        << e.what();
  }
}

TEST(ExactNodeRecord, RefusesPayloadsOf4GiBBeforeReadingThem) {
  // The size check comes first, so the view's bytes are never touched.
  static const char byte = 0;
  // 2^32 is one more than the four-byte length field can hold; narrowed to uint32_t it would
  // become 0.
  const std::string_view huge(&byte, size_t{1} << 32);
  EXPECT_THROW_MESSAGE(encode_exact_node_record(&huge, 1), StorageError,
                       "invariant violation: exact node record exceeds 4 GiB");
}

// The JSON carries no lsn, so 44 can come only from the record's header. Both label ids resolve to
// names, so the fallback "Person" must not appear among the labels.
TEST(ExactNodeRecord, FoundRecordsBecomeNodesWithTheHeaderLsn) {
  const auto labels = catalog::LabelDict::from_names({"A", "B"});
  const std::string text = node_json(2);
  const std::string_view view(text);
  const core::NodeId id = testing::id_of(9);
  const ExactNodeResult live =
      read_exact_record(id, encode_exact_node_record(&view, 44), labels, "Person");
  ASSERT_TRUE(live.live.has_value());
  EXPECT_EQ(live.lsn, 44u);
  EXPECT_EQ(live.live->lsn, 44u);
  EXPECT_EQ(live.live->id, id);
  EXPECT_EQ(live.live->schema_version, 3u);
  EXPECT_EQ(live.live->labels, (std::set<std::string>{"A", "B"}));
  EXPECT_EQ(live.live->properties.size(), 2u);

  // A tombstone yields no node but still reports its lsn.
  const ExactNodeResult dead =
      read_exact_record(id, encode_exact_node_record(nullptr, 45), labels, "Person");
  EXPECT_FALSE(dead.live.has_value());
  EXPECT_EQ(dead.lsn, 45u);

  // The header and length are right here and only the JSON is cut off, so the refusal comes from
  // parsing the payload and has to surface as a StorageError.
  const std::string_view bad("{\"properties\":");
  EXPECT_THROW(read_exact_record(id, encode_exact_node_record(&bad, 1), labels, ""), StorageError);
}

// One encoder for many records writes the bytes of a fresh encoding each time, whatever came
// before (long and short, compressible and not, tombstones between).
TEST(ExactNodeRecord, ReusedEncoderMatchesFreshEncodings) {
  std::mt19937_64 rng(5);
  // Declared outside the loop so that any state it keeps carries over from one record to the next.
  ExactNodeRecordEncoder encoder;
  for (int i = 0; i < 500; ++i) {
    // Lengths run from 0 to 3999, on both sides of kGainBoundMaxBytes (1024), so the encoder moves
    // between payloads the bound examines and longer ones.
    std::string payload(rng() % 4000, '\0');
    const bool repetitive = rng() % 2 == 0;
    for (char& c : payload) c = static_cast<char>(repetitive ? 'a' + rng() % 3 : rng());
    const std::string_view view(payload);
    const bool tombstone = rng() % 5 == 0;
    const std::string_view* arg = tombstone ? nullptr : &view;
    ASSERT_EQ(encoder.encode(arg, i), encode_exact_node_record(arg, i)) << i;
  }
}

// The record the rule gives: the zstd frame when it saves a quarter, the payload otherwise.
std::string expected_record(const std::string& payload, uint64_t lsn) {
  const std::string frame = zstd_frame(payload);
  // Multiplied out to avoid rounding: a payload of 100 bytes is stored as zstd with a frame of 75
  // and raw with one of 76. An empty payload stays raw, since a frame is never empty.
  const bool zstd = frame.size() * 4 <= payload.size() * 3;
  return header(zstd ? kExactRecordZstd : kExactRecordRaw, lsn,
                static_cast<uint32_t>(payload.size())) +
         (zstd ? frame : payload);
}

// Payloads of one shape, drawn from `rng`.
using PayloadShape = std::function<std::string(std::mt19937_64&)>;

std::string drawn_from(std::mt19937_64& rng, std::string_view alphabet, size_t n) {
  std::string out(n, '\0');
  for (char& c : out) c = alphabet[rng() % alphabet.size()];
  return out;
}

// Records stored raw without trying zstd are exactly those zstd would leave raw: the bytes of
// every shape match the rule's, near its edge too (short, repetitive, small alphabets, longer
// than the bound takes), and the bound spares zstd the records of a few scalar properties. Off,
// every record is compressed first and the bytes are the same.
TEST(ExactNodeRecord, RecordsStoredRawUntriedAreThoseTheRuleStoresRaw) {
  const auto record = [](std::mt19937_64& rng, bool named) {
    core::PropertyMap props;
    props["age"] = core::Value::i64(static_cast<int64_t>(rng() % 100));
    // The shift leaves 53 random bits and the divisor is 2^53, so the score lies in [0, 1) and is
    // exact as a double.
    props["score"] = core::Value::f64(static_cast<double>(rng() >> 11) / 9007199254740992.0);
    if (named) props["name"] = core::Value::str(drawn_from(rng, "abcdefghij", rng() % 24));
    return core::NodeWriteRecord::to_json({std::move(props), 1, {0}});
  };
  const std::pair<const char*, PayloadShape> shapes[] = {
      {"scalar properties", [&](std::mt19937_64& rng) { return record(rng, false); }},
      {"and a name", [&](std::mt19937_64& rng) { return record(rng, true); }},
      {"tags",
       [](std::mt19937_64& rng) {
         // Up to 29 tags drawn from five names, so longer lists repeat whole values that zstd can
         // copy.
         core::Value::List tags;
         for (size_t i = rng() % 30; i > 0; --i) {
           tags.push_back(core::Value::str("tag" + std::to_string(rng() % 5)));
         }
         core::PropertyMap props;
         props["tags"] = core::Value::list(std::move(tags));
         return core::NodeWriteRecord::to_json({std::move(props), 1, {0}});
       }},
      {"short", [](std::mt19937_64& rng) { return drawn_from(rng, "{}\":,ab01", rng() % 24); }},
      {"random bytes",
       [](std::mt19937_64& rng) {
         std::string out(rng() % 400, '\0');
         for (char& c : out) c = static_cast<char>(rng());
         return out;
       }},
      {"small alphabets",
       [](std::mt19937_64& rng) {
         const std::string_view alphabets[] = {"ab", "abc", "0123456789",
                                               "abcdefghijklmnopqrstuvwxyz"};
         return drawn_from(rng, alphabets[rng() % 4], rng() % 300);
       }},
      {"repeated words",
       [](std::mt19937_64& rng) {
         // A word of 1 to 12 letters is repeated up to 20 times, with a digit thrown in about one
         // time in three, so matches are broken at irregular places.
         const std::string word = drawn_from(rng, "abcdefghijklmnopqrstuvwxyz", 1 + rng() % 12);
         std::string out;
         for (size_t i = 1 + rng() % 20; i > 0; --i) {
           out += word;
           if (rng() % 3 == 0) out += static_cast<char>('0' + rng() % 10);
         }
         return out;
       }},
      {"longer than the bound takes",
       [](std::mt19937_64& rng) {
         // 1025 to 1224 bytes, just past the limit, where frame_cannot_save_a_quarter gives no
         // verdict and zstd has to run.
         std::string out(kGainBoundMaxBytes + 1 + rng() % 200, '\0');
         for (char& c : out) c = static_cast<char>(rng());
         return out;
       }},
  };
  for (const bool bound : {true, false}) {
    if (bound) {
      ::unsetenv("ZELKRA_EXACT_RECORD_GAIN_BOUND");
    } else {
      ::setenv("ZELKRA_EXACT_RECORD_GAIN_BOUND", "0", 1);
    }
    // Built after the variable is set, so that it runs under this pass's setting.
    ExactNodeRecordEncoder encoder;
    // Seeded anew in each pass, so both settings meet the same payloads in the same order.
    std::mt19937_64 rng(11);
    for (const auto& [name, shape] : shapes) {
      for (uint64_t i = 0; i < 3000; ++i) {
        const std::string payload = shape(rng);
        const std::string_view view(payload);
        // A bound that skipped a frame worth keeping would show here as a raw record where the
        // rule gives a zstd one.
        ASSERT_EQ(encoder.encode(&view, i), expected_record(payload, i)) << name << " " << i;
      }
      // Taken once per shape, and the count has to start again from zero each time: the last shape
      // expects 0 after earlier ones have added to it.
      const uint64_t untried = encoder.take_raw_without_zstd();
      if (!bound || std::string_view(name) == "longer than the bound takes") {
        EXPECT_EQ(untried, 0u) << name;
      } else if (std::string_view(name) == "scalar properties") {
        // Correct bytes alone would not show a bound that never fires, so at least 2901 of the
        // 3000 scalar records must have skipped zstd.
        EXPECT_GT(untried, 2900u) << name;
      }
    }
  }
  ::unsetenv("ZELKRA_EXACT_RECORD_GAIN_BOUND");
}

}  // namespace
}  // namespace zelkra::storage::sst::nodes
