/*
 * Exercises the text v3 segment readers against objects built in memory. Valid segments are
 * damaged at chosen bytes or given a re-encoded footer, then read through both ways of opening,
 * and the StorageError text has to match the check that should fire. Further tests call the
 * trailer, varint, posting block, directory lookup and hit ordering functions directly with small
 * hand-made inputs. A last test flips random bytes and tolerates success or StorageError, nothing
 * else.
 */
#include "zelkra/storage/search/text/table/segment_format.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "zelkra/core/codec/little_endian.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/storage/search/text/table/text_v3_test_corpus.h"
#include "zelkra/storage/testing/paged_index_test_sources.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::storage::text_v3 {
namespace {

using core::StorageError;
using testing_corpus::Document;

// The tables below hold just the text a check reports; the message of the thrown StorageError
// carries this prefix in front of it.
std::string invariant(std::string_view text) { return "invariant violation: " + std::string(text); }

// Holds 301 documents and three terms. The terms "alpha" and "beta" occur in 300 documents each,
// above the 256 postings a block may hold, so their entries need more than one posting block,
// while the three terms fit a single dictionary block.
std::string small_segment() {
  std::vector<Document> corpus;
  for (uint64_t i = 0; i < 300; ++i) {
    corpus.push_back({testing_corpus::node_id(0, i + 1), {"alpha", "beta", "alpha"}});
  }
  corpus.push_back({testing_corpus::node_id(0, 900), {"gamma"}});
  return testing_corpus::build_bytes(corpus, 64ull << 20);
}

// The object with its footer replaced by `footer` re-encoded (and a matching trailer).
std::string with_footer(const std::string& object, const Footer& footer) {
  // Opened just to learn where the footer starts, so `object` itself must be valid; the bytes
  // before that point are kept unchanged.
  const Segment segment = Segment::open_bytes(object);
  core::BinaryWriter w;
  encode_footer_head(w, footer);
  // The head encoder leaves the directory out, so its count and entries have to follow here, in
  // this order, to complete the footer.
  w.count(footer.dictionary.size());
  for (const DirectoryEntry& e : footer.dictionary) encode_directory_entry(w, e);
  std::string out = object.substr(0, segment.footer_start()) + w.data();
  // Length, end magic and checksum are recomputed over the new footer. With a stale checksum the
  // readers would stop there and the edited field would never reach its own check.
  core::append_le(out, w.size(), 8);
  out += kEndMagic;
  core::append_le(out, core::crc32(w.data()), 4);
  return out;
}

// Opens the object both ways and reads every term's postings.
void read_everything(const std::string& object) {
  testing_paged::StringRangeSource source(object);
  // The ranged open runs first, so damage to the magic, trailer or footer is reported in its
  // wording, which can differ from that of open_bytes.
  const Segment ranged = Segment::open(source, object.size());
  const Segment segment = Segment::open_bytes(object);
  // The table is read before the postings because postings() compares the document length stored
  // in each posting with it. A misordered table therefore fails here, a wrong token count one step
  // later.
  const std::vector<DocumentRecord> documents = segment.documents();
  for (const DictionaryEntry& entry : segment.all_terms()) segment.postings(entry, documents);
  (void)ranged;
}

TEST(TextV3Segment, EveryDamageIsRefusedWithItsText) {
  const std::string object = small_segment();
  // The undamaged object must read without error, otherwise a refusal below would prove nothing
  // about the damage.
  read_everything(object);
  const Footer footer = Segment::open_bytes(object).footer();
  const uint64_t length = object.size();
  const uint64_t footer_length = core::load_le(object, length - 20, 8);
  // Works back from the end: 20 trailer bytes, then the footer whose length the trailer gives.
  const uint64_t footer_start = length - 20 - footer_length;
  const DirectoryEntry& dict = footer.dictionary.front();
  // The first posting block directly follows the document table: 8 + 301 * 20 = 6028.
  const uint64_t posting_offset = 8 + 301 * kDocumentRecordBytes;

  struct Case {
    const char* name;
    std::function<std::string()> damaged;
    std::string message;
  };
  // Returns a function that damages a fresh copy when called, so cases don't affect one another.
  // It holds `object` by reference, which must outlive the table.
  const auto edit = [&](std::function<void(std::string&)> f) {
    return [&object, f] {
      std::string bytes = object;
      f(bytes);
      return bytes;
    };
  };
  // For fields behind the footer checksum: the change is made on a copy of the decoded footer and
  // re-encoded with a matching trailer.
  const auto footer_edit = [&](std::function<void(Footer&)> f) {
    return [&object, footer, f] {
      Footer changed = footer;
      f(changed);
      return with_footer(object, changed);
    };
  };
  // Offsets count from the end for the trailer: the footer length sits at length - 20 and the end
  // magic at length - 12. A footer length of length - 19 puts the start one byte before the
  // object, and length - 27 puts it at 7, inside the 8-byte magic. Near the end of the table, 8 +
  // 20 + 15 is the last byte of the second NodeId, and 8 + 16 the low byte of the first token
  // count, changed from 3 to 4.
  const Case cases[] = {
      {"magic", edit([](auto& b) { b[0] = 'X'; }), invariant("text v3 magic mismatch")},
      {"end magic", edit([&](auto& b) { b[length - 12] = 'X'; }),
       invariant("text v3 trailer magic mismatch")},
      {"footer length too large",
       edit([&](auto& b) { core::store_le(b, length - 20, 67'108'865, 8); }),
       invariant("text v3 footer length 67108865 is invalid")},
      {"footer length zero", edit([&](auto& b) { core::store_le(b, length - 20, 0, 8); }),
       invariant("text v3 footer length 0 is invalid")},
      {"footer before the object",
       edit([&](auto& b) { core::store_le(b, length - 20, length - 19, 8); }),
       invariant("text v3 footer starts before the object")},
      {"footer over the header",
       edit([&](auto& b) { core::store_le(b, length - 20, length - 27, 8); }),
       invariant("text v3 footer overlaps the header")},
      {"footer checksum", edit([&](auto& b) { b[footer_start + 3] ^= 1; }),
       invariant("text v3 footer checksum mismatch")},
      {"version", footer_edit([](Footer& f) { f.version = 4; }),
       invariant("text v3 footer version 4 is unsupported")},
      {"no documents", footer_edit([](Footer& f) { f.document_count = 0; }),
       invariant("text v3 non-empty object declares zero documents")},
      {"reversed ids", footer_edit([](Footer& f) { std::swap(f.min_node_id, f.max_node_id); }),
       invariant("text v3 NodeId bounds are reversed")},
      {"table offset", footer_edit([](Footer& f) { f.document_table_offset = 9; }),
       invariant("text v3 document table must immediately follow the magic")},
      {"table length", footer_edit([](Footer& f) { f.document_table_length += 20; }),
       invariant("text v3 document table length 6040, expected 6020")},
      {"table over the footer", footer_edit([](Footer& f) {
         // Both fields change together, 400,000 * 20 = 8,000,000, so the length check passes and
         // the overlap check is the one that fires.
         f.document_count = 400'000;
         f.document_table_length = 8'000'000;
       }),
       invariant("text v3 document table overlaps the footer")},
      {"vocabulary without terms", footer_edit([](Footer& f) { f.term_count = 0; }),
       invariant("text v3 empty vocabulary has dictionary blocks")},
      {"terms without dictionary", footer_edit([](Footer& f) { f.dictionary.clear(); }),
       invariant("text v3 non-empty vocabulary has no dictionary")},
      {"directory order", footer_edit([](Footer& f) { f.dictionary[0].first_term = "zzz"; }),
       invariant("text v3 dictionary directory is not strictly sorted")},
      {"dictionary block lengths",
       footer_edit([](Footer& f) { f.dictionary[0].block.raw_length = 0; }),
       invariant("text v3 dictionary block lengths are invalid")},
      {"dictionary block outside",
       footer_edit([&](Footer& f) { f.dictionary[0].block.offset = footer_start; }),
       invariant("text v3 dictionary block is outside the data section")},
      {"dictionary block over the table",
       footer_edit([](Footer& f) { f.dictionary[0].block.offset = 9; }),
       invariant("text v3 dictionary blocks overlap or are out of order")},
      {"term count", footer_edit([](Footer& f) { f.term_count = 4; }),
       invariant("text v3 footer declares 4 terms, decoded 3")},
      {"dictionary block checksum", edit([&](auto& b) { b[dict.block.offset + 2] ^= 1; }),
       invariant("text v3 dictionary block checksum mismatch")},
      {"posting block checksum", edit([&](auto& b) { b[posting_offset + 2] ^= 1; }),
       invariant("text v3 posting block checksum mismatch")},
      {"document order", edit([&](auto& b) { b[8 + 20 + 15] = 0; }),
       invariant("text v3 document table is not strictly sorted by NodeId")},
      {"document length", edit([&](auto& b) { b[8 + 16] = 4; }),
       invariant("text v3 posting document length mismatch for ordinal 0")},
  };
  for (const Case& c : cases) {
    EXPECT_THROW_MESSAGE(read_everything(c.damaged()), StorageError, c.message) << c.name;
  }
}

TEST(TextV3Segment, ShortObjectsAndTrailers) {
  // Eight bytes are below the 28 that magic and trailer need together.
  EXPECT_THROW_MESSAGE(Segment::open_bytes("ZELKFT03"), StorageError,
                       invariant("text v3 body too short"));
  EXPECT_THROW_MESSAGE(parse_trailer(std::string(19, '\0')), StorageError,
                       invariant("text v3 trailer range returned 19 bytes, expected 20"));
  // 28 bytes passes the size test and fails later.
  std::string tiny(kMagic);
  // Eight zero bytes are the footer length, so the object is 8 + 8 + 8 + 4 = 28 bytes with an
  // empty footer.
  tiny.append(8, '\0');
  tiny.append(kEndMagic);
  tiny.append(4, '\0');
  EXPECT_THROW_MESSAGE(Segment::open_bytes(tiny), StorageError,
                       invariant("text v3 footer length is invalid"));
  // The same bytes fail through the ranged open too, but there the text includes the length.
  testing_paged::StringRangeSource source(tiny);
  EXPECT_THROW_MESSAGE(Segment::open(source, tiny.size()), StorageError,
                       invariant("text v3 footer length 0 is invalid"));
}

// Writes the values as consecutive varints, the raw form of a posting block: the count, then per
// posting the ordinal delta, term frequency, document length, position count and position deltas.
std::string posting_bytes(std::initializer_list<uint64_t> values) {
  std::string raw;
  for (uint64_t v : values) append_varint(raw, v);
  return raw;
}

TEST(TextV3Segment, PostingBlocksDecodeOnlyWhatTheFormatAllows) {
  // Two postings. The first is 3, 1, 3, 1, 0: ordinal 3, one position, 0. The second is 4, 2, 5,
  // 2, 0, 2: ordinal 3 + 4 = 7, with positions 0 and 0 + 2 = 2.
  const auto decoded =
      decode_posting_block(posting_bytes({2, 3, 1, 3, 1, 0, 4, 2, 5, 2, 0, 2}), 10);
  ASSERT_EQ(decoded.size(), 2u);
  EXPECT_EQ(decoded[0], (Posting{{0}, 3, 1, 3}));
  EXPECT_EQ(decoded[1], (Posting{{0, 2}, 7, 2, 5}));

  std::string full;
  // The count stands alone with no records behind it, so the limit has to be checked before any
  // record is read.
  append_varint(full, 257);
  struct Case {
    const char* name;
    std::string raw;
    std::string message;
  };
  // Decoded against 10 documents, so ordinal 10 is the first invalid one. Position deltas 0, 1, 2
  // add up to 0, 1, 3, and 3 lies outside a document of length 3. A zero delta on the second
  // posting repeats its predecessor's ordinal.
  const Case cases[] = {
      {"257 records", full, "text v3 posting block has 257 records, limit is 256"},
      {"positions past the length", posting_bytes({1, 0, 3, 3, 3, 0, 1, 2}),
       "text v3 posting positions are invalid"},
      {"zero term frequency", posting_bytes({1, 0, 0, 3, 0}),
       "text v3 term frequency/position count is invalid"},
      {"position count differs", posting_bytes({1, 0, 1, 3, 2, 0}),
       "text v3 term frequency/position count is invalid"},
      {"ordinal past the documents", posting_bytes({1, 10, 1, 1, 1, 0}),
       "text v3 posting document ordinal is invalid"},
      {"ordinal repeated", posting_bytes({2, 1, 1, 1, 1, 0, 0, 1, 1, 1, 0}),
       "text v3 posting document ordinal is invalid"},
      {"positions missing", posting_bytes({1, 0, 3, 3, 3}),
       "text v3 position count exceeds the remaining posting payload"},
      {"trailing bytes", posting_bytes({1, 0, 1, 1, 1, 0, 7}),
       "text v3 posting block has trailing bytes"},
      {"delta above u32", posting_bytes({1, 1ull << 32}), "text v3 document delta exceeds u32"},
  };
  for (const Case& c : cases) {
    EXPECT_THROW_MESSAGE(decode_posting_block(c.raw, 10), StorageError, invariant(c.message))
        << c.name;
  }
  // The accepted boundary: deltas 0, 1, 1 end at position 2, the last in a document of length 3,
  // and ordinal 0 is the last of one document.
  const std::string exact = posting_bytes({1, 0, 3, 3, 3, 0, 1, 1});
  EXPECT_EQ(decode_posting_block(exact, 1)[0].positions, (std::vector<uint32_t>{0, 1, 2}));
}

TEST(TextV3Segment, VarintsAndDirectoryLookups) {
  // Nine continuation bytes with zero payload use up 63 bits, leaving bit 63 to the tenth byte.
  std::string ten(9, '\x80');
  size_t cursor = 0;
  EXPECT_GE(read_varint(ten + '\x01', cursor), 1ull << 63);
  // A tenth byte of 2 would set bit 64, and 0x81 asks for an eleventh byte.
  const std::pair<std::string, std::string> bad[] = {{ten + '\x02', "text v3 varint overflows u64"},
                                                     {ten + '\x81', "text v3 varint is too long"},
                                                     {"\x80\x80", "text v3 varint is truncated"}};
  for (const auto& [bytes, message] : bad) {
    // read_varint advances the cursor, so each input has to start again from zero.
    cursor = 0;
    EXPECT_THROW_MESSAGE(read_varint(bytes, cursor), StorageError, invariant(message));
  }
  const std::vector<DirectoryEntry> dir = {{"b", "d", {}}, {"f", "h", {}}};
  // The index is found by last term alone; the flag then tells whether the term reaches the first
  // term. "e" gives index 1, since "h" is the first last term not below it, but sorts before "f".
  // "z" gives 2, one past the end, which must not be used as an index.
  const std::pair<std::string, std::pair<bool, size_t>> lookups[] = {
      {"a", {false, 0}}, {"b", {true, 0}}, {"e", {false, 1}}, {"g", {true, 1}}, {"z", {false, 2}}};
  for (const auto& [term, expected] : lookups) {
    EXPECT_EQ(find_dictionary_block(dir, term), expected) << term;
  }
}

TEST(TextV3Segment, HitsOrderByScoreThenId) {
  const core::NodeId a = testing_corpus::node_id(0, 1), b = testing_corpus::node_id(0, 2);
  // The same id appears with different scores; both hits are kept, since sorting removes no
  // duplicates.
  std::vector<std::pair<core::NodeId, double>> hits = {{b, 1.0}, {a, 1.0}, {b, 2.0}, {a, 0.5}};
  sort_scored_hits_partial(hits);
  EXPECT_EQ(hits,
            (std::vector<std::pair<core::NodeId, double>>{{b, 2.0}, {a, 1.0}, {b, 1.0}, {a, 0.5}}));
  std::vector<core::NodeId> ids = {b, a};
  sort_node_ids(ids);
  EXPECT_EQ(ids, (std::vector<core::NodeId>{a, b}));
}

// Random byte flips in a valid object: every read either succeeds or reports a StorageError.
TEST(TextV3Segment, MutatedObjectsFailCleanly) {
  const std::vector<Document> corpus = testing_corpus::random_corpus(3, 300, 60, 12);
  const std::string object = testing_corpus::build_bytes(corpus, 64ull << 20);
  // The fixed seed makes a failing round repeatable.
  std::mt19937_64 rng(11);
  size_t refused = 0;
  for (int round = 0; round < 400; ++round) {
    std::string bytes = object;
    // One to three flips. The XOR mask is 1 to 255, so a flip does change its byte, though two
    // flips on the same byte can cancel out.
    const int flips = 1 + static_cast<int>(rng() % 3);
    for (int f = 0; f < flips; ++f)
      bytes[rng() % bytes.size()] ^= static_cast<char>(1 + rng() % 255);
    try {
      read_everything(bytes);
    } catch (const StorageError&) {
      ++refused;
    }
  }
  // Guards against a run that passes because hardly any damage was noticed: more than 100 of the
  // 400 rounds must be refused.
  EXPECT_GT(refused, 100u);
}

}  // namespace
}  // namespace zelkra::storage::text_v3
