// Every parse check of the edge table formats and the in-memory reader, one row per check, in
// the order the formats define them: a damaged input and the exact error it must produce.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/core/runtime/env_lookup.h"
#include "zelkra/storage/sst/edges/edge_fence_index.h"
#include "zelkra/storage/sst/edges/edge_page_checksums.h"
#include "zelkra/storage/sst/edges/edge_sst_binding.h"
#include "zelkra/storage/sst/edges/edge_sst_encoding.h"
#include "zelkra/storage/sst/edges/edge_sst_format.h"
#include "zelkra/storage/sst/edges/edge_sst_reader.h"
#include "zelkra/storage/sst/edges/edge_sst_test_image.h"
#include "zelkra/storage/sst/edges/little_endian.h"

namespace zelkra::storage::sst::edges {
namespace {

using core::StorageError;
using testing::build_edge_sst;
using testing::EdgeSstTestImage;
using testing::test_id;
using testing::TestEdge;
namespace kind = section_kind;

std::string C(const std::string& detail) { return "corrupted artefact at <edges>: " + detail; }
std::string I(const std::string& message) { return "invariant violation: " + message; }

// Turns the outcome of an action into text, so a row that throws nothing or another exception type
// shows up as a string mismatch and the rows after it still run.
std::string thrown(const std::function<void()>& action) {
  try {
    action();
  } catch (const StorageError& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("other exception: ") + e.what();
  }
  return "no error";
}

// Two keys: A with two partners (rows 0 and 1, row 1 a tombstone), B with one (row 2).
EdgeSstTestImage two_keys() {
  // This gives key_count 2 and edge_count 3, the base of the expected lengths below: 32 bytes of
  // key ids, 9 of offsets (three 3-byte rows), 24 of LSNs, 24 of edge ordinals and 1 of
  // tombstones.
  return build_edge_sst({{test_id(1, 0), test_id(5, 1), 10, false},
                         {test_id(1, 0), test_id(5, 2), 11, true},
                         {test_id(2, 0), test_id(6, 1), 12, false}});
}

// Damages the parts before assemble lays them out, so the stored checksums match the damaged
// bodies and a later check is the one to fire: the degree row expects a degree error, not a
// checksum mismatch. The edit is captured by value because the closure runs after the argument is
// gone.
std::function<void()> open_edited(const std::function<void(EdgeSstTestImage&)>& edit) {
  return [edit] {
    EdgeSstTestImage table = two_keys();
    edit(table);
    EdgeSstReader::open(table.assemble());
  };
}

// Damages the finished image, so stored checksums no longer match the changed bytes. Rows that
// test a checksum, the binding or the trailer use this form.
std::function<void()> open_bytes(const std::function<void(std::string&)>& edit) {
  return [edit] {
    std::string image = two_keys().assemble();
    edit(image);
    EdgeSstReader::open(std::move(image));
  };
}

// Supplies the degree that starts a hand-made partner block. A byte carries seven value bits, so
// degrees up to 127 take one byte and the block's tag is then at index 1.
std::string varint(uint64_t value) {
  std::string out;
  encode_varint(value, out);
  return out;
}

// The result is degree, tag and 16 bytes per id, so two ids give 1 + 1 + 32 = 34 bytes and one id
// gives 18.
std::string dense_block(const std::vector<NodeId>& ids) {
  std::string out;
  encode_dense_block(ids, out);
  return out;
}

// Offsets rows (3 bytes) for blocks of the given byte lengths, then the end sentinel.
std::string offsets_rows(const std::vector<uint64_t>& block_lengths) {
  std::string out;
  // A row is the start of its block, and the next row is its end: lengths 35 and 18 give the rows
  // 0, 35 and 53. Three bytes a row match the 24-bit offsets of two_keys.
  uint64_t at = 0;
  for (const uint64_t length : block_lengths) {
    append_le(out, at, 3);
    at += length;
  }
  append_le(out, at, 3);
  return out;
}

// A footer of the given table bytes and tail section count, with a good checksum, length and
// end magic; every other tail field zero.
std::string raw_footer(const std::string& table, uint32_t section_count) {
  // EdgeSstFooter::encode writes the true number of entries. This lets section_count disagree with
  // the table while the checksum stays good, so the checks behind the checksum can be reached.
  std::string footer = table;
  append_le(footer, section_count, 4);
  footer.append(kEdgeTailSize - 4, '\0');
  append_le(footer, core::xxh3_64(footer), 8);
  // The length itself (4) and the end magic (8) are still to come at this point, hence + 12. With
  // an empty table that is 85 + 8 + 12 = 105.
  append_le(footer, footer.size() + 12, 4);
  footer.append(kEdgeSstEndMagic.data(), kEdgeSstEndMagic.size());
  return footer;
}

// With the default one-byte name an entry is 30 bytes long. Codec and checksum are zero, which
// footer parsing does not judge.
std::string entry_bytes(uint16_t k, uint64_t offset, uint64_t length, std::string name = "s") {
  std::string out;
  encode_section_entry({k, offset, length, 0, 0, std::move(name)}, out);
  return out;
}

// Parses `footer` as the tail of a 1000-byte body followed by it.
std::function<void()> parse_footer(const std::string& footer) {
  // The footer is copied into the closure, as callers pass temporaries. The 1000 bytes before it
  // make footer_start 1000, the upper limit in the expected range [64, 1000).
  return [footer] { EdgeSstFooter::parse(1000 + footer.size(), footer); };
}

// One entry with a one-byte name makes a 30-byte table and, with tail and trailer, a footer of 135
// bytes; rows below count on that length.
std::string good_footer() {
  std::string object(1000, '\0');
  EdgeSstFooter footer;
  footer.sections = {{kind::kKeyIds, 64, 16, 0, 0, "a"}};
  const uint32_t length = footer.encode(object);
  return object.substr(object.size() - length);
}

std::vector<EdgeSectionEntry> two_sections() {
  return {{kind::kKeyIds, 100, 10, 0, 0, ""}, {kind::kOffsets, 110, 10, 0, 0, ""}};
}

// Builds a good directory, which rows then cut, patch or hold against a changed table. With
// 4096-byte pages each 10-byte section of two_sections needs a single page checksum.
std::string directory_of(const std::vector<EdgeSectionEntry>& table) {
  std::string object(200, 'x');
  std::string out;
  PageChecksumDirectory::compute(object, table, 4096).encode(out);
  return out;
}

std::string binding_of(const std::string& header, const std::vector<EdgeSectionEntry>& table) {
  std::string out;
  EdgeSstBinding::compute(header, table).encode(out);
  return out;
}

// Hands the ceiling over through a map, so rows that use it do not depend on the process
// environment.
core::EnvLookup ceiling_env(std::string value) {
  return core::env_from_map({{kEdgeDecodeMaxBytesEnv, std::move(value)}});
}

// For calls that take no EnvLookup, such as decode_edges. The destructor removes the variable also
// when the body throws, so the low ceiling does not reach later rows.
struct ScopedEnv {
  ScopedEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~ScopedEnv() { unsetenv(name_); }
  const char* name_;
};

// The action is stored and runs only in the loop at the end of the test. name labels a failure,
// expected is the complete error text.
struct Case {
  const char* name;
  std::function<void()> action;
  std::string expected;
};

// A row's input must pass the checks that come before its own, so moving a check in the parsers
// can change which text a row gets. Many closures capture the locals below by reference and must
// therefore run inside this test.
TEST(EdgeSstParseChecks, EachDamageNamesItsCheck) {
  const std::string image = two_keys().assemble();
  const std::string header = image.substr(0, 64);
  // Copies the header and replaces one byte, leaving the original good for other rows. The offsets
  // used are 0 magic, 8 major, 9 minor, 10 header size, 12 flags and 16 edge type digest.
  const auto patched = [&](size_t at, char value) {
    std::string bytes = header;
    bytes[at] = value;
    return bytes;
  };
  const std::string footer = good_footer();
  const NodeId a = test_id(1, 1);
  const NodeId b = test_id(1, 2);
  // Nine bytes of 0xFF carry 63 one-bits and the last 0x01 adds bit 63, so this decodes to
  // UINT64_MAX, the largest degree a block can claim.
  const std::string max_varint = std::string(9, '\xFF') + '\x01';
  const std::string empty_env_value;

  const Case cases[] = {
      // Header.
      {"header truncated", [&] { EdgeSstHeader::parse(header.substr(0, 63)); },
       C("edge SST header truncated (63 bytes)")},
      {"header magic", [&] { EdgeSstHeader::parse(patched(0, 'X')); },
       C("edge SST header magic mismatch")},
      {"format major", [&] { EdgeSstHeader::parse(patched(8, 2)); },
       C("unsupported edge SST format_major=2")},
      {"format minor", [&] { EdgeSstHeader::parse(patched(9, 3)); },
       C("unsupported edge SST format_minor=3")},
      {"header size", [&] { EdgeSstHeader::parse(patched(10, 65)); },
       C("edge SST header_size=65 != 64")},
      {"reserved flag", [&] { EdgeSstHeader::parse(patched(12, 0x10)); },
       C("edge SST sets unknown reserved flag bits in 0x00000010")},
      // Trailer.
      {"trailer truncated", [&] { EdgeSstFooter::parse_trailer(footer.substr(footer.size() - 19)); },
       C("edge SST footer trailer truncated (19 bytes)")},
      {"end magic",
       [&] {
         std::string f = footer;
         // Touches only the last byte of the end magic, which is compared before footer_len is
         // read.
         f.back() = 'X';
         EdgeSstFooter::parse_trailer(f);
       },
       C("edge SST footer magic mismatch")},
      {"footer_len below trailer",
       [&] {
         std::string f = footer;
         // footer_len lies 12 bytes from the end, before the 8-byte magic. 19 is one less than the
         // trailer needs.
         store_le(f, f.size() - 12, 19, 4);
         EdgeSstFooter::parse_trailer(f);
       },
       C("footer_len 19 is smaller than trailer length 20")},
      // Footer.
      {"footer suffix length", parse_footer("x" + footer),
       C("footer suffix length 136 does not match encoded footer_len 135")},
      {"footer longer than object", [&] { EdgeSstFooter::parse(134, footer); },
       C("footer_len 135 exceeds file size 134")},
      {"footer before header end", [&] { EdgeSstFooter::parse(135 + 63, footer); },
       C("footer starts at 63, before 64-byte edge header")},
      {"footer checksum",
       [&] {
         std::string f = footer;
         // Byte 3 is the second byte of the entry's offset, so the flip turns 64 into 320. The
         // section would be [320, 336), still a legal place, and only the checksum can tell.
         f[3] ^= 1;
         // parse_footer returns a closure and the second call runs it; without that call the row
         // would give "no error".
         parse_footer(f)();
       },
       C("edge SST footer xxhash mismatch")},
      {"no room for tail",
       [&] {
         // The footer has 10 + 8 + 4 + 8 = 30 bytes: long enough for a trailer, with matching
         // length and checksum, but short of the 105 that tail and trailer take.
         std::string f = "0123456789";
         append_le(f, core::xxh3_64(f), 8);
         append_le(f, 30, 4);
         f.append(kEdgeSstEndMagic.data(), 8);
         parse_footer(f)();
       },
       C("footer body too small to contain the fixed tail")},
      {"section count beyond table", parse_footer(raw_footer("", 1)),
       C("section_count 1 cannot fit in 0-byte footer table")},
      {"table ends before count",
       parse_footer(raw_footer(entry_bytes(1, 64, 0, std::string(29, 'n')), 2)),
       C("section table ended before declared count")},
      {"entry name truncated",
       [&] {
         std::string table = entry_bytes(1, 64, 0, "");
         // Byte 28 is name_len. Claiming 255 puts the entry's end at 29 + 255 = 284, past the 29 +
         // 105 = 134 footer bytes, so the name check fires inside the loop.
         table[28] = static_cast<char>(255);
         parse_footer(raw_footer(table, 1))();
       },
       C("section entry name truncated")},
      {"entry name not UTF-8", parse_footer(raw_footer(entry_bytes(1, 64, 0, "\xFF"), 1)),
       C("section entry name not utf-8: invalid utf-8 sequence of 1 bytes from index 0")},
      {"table ends after last entry", parse_footer(raw_footer(entry_bytes(1, 64, 0), 0)),
       C("section table ended at 0, expected 30")},
      {"entry end overflows", parse_footer(raw_footer(entry_bytes(1, UINT64_MAX - 1, 5), 1)),
       C("section 's' offset+length overflow")},
      {"entry before body", parse_footer(raw_footer(entry_bytes(1, 63, 1), 1)),
       C("section 's' [63, 64) outside of file body [64, 1000)")},
      {"entries unsorted",
       parse_footer(raw_footer(entry_bytes(1, 100, 1) + entry_bytes(2, 80, 1, "t"), 2)),
       C("section table not sorted by offset: entry 1 at 80 precedes entry 0 at 100")},
      {"entries overlap",
       parse_footer(raw_footer(entry_bytes(1, 100, 10) + entry_bytes(2, 105, 1, "t"), 2)),
       C("section 't' overlaps a prior section: starts at 105 but body before it ends at 110")},
      {"entry name too long to encode",
       [&] {
         std::string out;
         encode_section_entry({1, 64, 0, 0, 0, std::string(256, 'n')}, out);
       },
       I("section name '" + std::string(256, 'n') + "' exceeds 255 bytes")},

      // Section encodings: varints.
      {"varint truncated", [&] { decode_varint("\x80", 0); },
       I("varint truncated: read past end of buffer")},
      {"varint bits beyond 63", [&] { decode_varint(std::string(9, '\xFF') + '\x02', 0); },
       I("varint overflows u64: top byte sets bits beyond bit 63")},
      {"varint eleventh byte", [&] { decode_varint(std::string(9, '\xFF') + '\x80', 0); },
       I("varint overflows u64")},
      // Offsets rows.
      {"offsets row end overflows", [&] { read_offsets_row("abcdef", UINT64_MAX / 3, 6); },
       I("offset read end overflows usize")},
      {"offsets row out of bounds", [&] { read_offsets_row("abcdef", 2, 3); },
       I("offset read out of bounds: cursor=6 need=3 len=6")},
      // Partner blocks.
      {"block without tag", [&] { decode_partner_block("\x01", 0, std::nullopt, 1 << 20); },
       I("partner block truncated: missing tag")},
      {"block degree disagrees",
       [&] { decode_partner_block(varint(3) + '\x10' + std::string(48, 'x'), 0, 2, 1 << 20); },
       I("partner block degree 3 disagrees with expected ordinal delta 2")},
      {"block size overflows",
       [&] { decode_partner_block(varint(1ull << 60) + '\x10', 0, std::nullopt, UINT64_MAX); },
       I("decoded partner block size overflows usize")},
      {"block above ceiling",
       [&] { decode_partner_block(varint(4194305) + '\x10', 0, std::nullopt, 64ull << 20); },
       I("decoded partner block requires 67108880 bytes, above "
         "ZELKRA_EDGE_DECODE_MAX_BYTES=67108864; use paged expansion")},
      {"split block short",
       [&] { decode_partner_block(varint(2) + '\x01' + std::string(9, 'x'), 0, 2, 1 << 20); },
       I("split block degree 2 requires at least 18 payload bytes, have 9")},
      {"dense block short",
       [&] { decode_partner_block(varint(2) + '\x10' + std::string(16, 'x'), 0, 2, 1 << 20); },
       I("dense block truncated: need 32 bytes, have 16")},
      // A split partner with 18 bytes left is read without bounds checks, the last ones with.
      {"split delta bits beyond 63, unchecked",
       [&] {
         // The delta takes 10 bytes and 26 more follow, so 36 are left at the first partner, more
         // than the 18 that select the unchecked read. Nine bytes fill bits 0 to 62 and the tenth
         // may add only bit 63; 0x02 would set bit 64.
         decode_partner_block(varint(2) + '\x01' + std::string(9, '\xFF') + '\x02' +
                                  std::string(26, 'x'),
                              0, 2, 1 << 20);
       },
       I("varint overflows u64: top byte sets bits beyond bit 63")},
      {"split delta eleventh byte, unchecked",
       [&] {
         // Here the tenth byte has its continuation bit set and so asks for an eleventh, which no
         // 64-bit value needs; this gives the shorter overflow text.
         decode_partner_block(varint(2) + '\x01' + std::string(9, '\xFF') + '\x80' +
                                  std::string(26, 'x'),
                              0, 2, 1 << 20);
       },
       I("varint overflows u64")},
      {"split later bot short after an unchecked partner",
       [&] {
         // The payload is 1 + 8 + 6 + 1 + 2 = 18 bytes. The first partner has 18 left, enough for
         // the unchecked read, and uses 9. The second has 9 left: its delta takes 7 and only 2 of
         // the 8 bot64 bytes remain, so the checked read must refuse.
         decode_partner_block(varint(2) + '\x01' + '\x01' + std::string(8, 'x') +
                                  std::string(6, '\x80') + '\x01' + "xx",
                              0, 2, 1 << 20);
       },
       I("split block truncated: bot64[j]")},
      {"unknown tag", [&] { decode_partner_block(varint(1) + '\x02', 0, 1, 1 << 20); },
       C("unknown partner block tag 0x02")},
      {"dense payload end overflows",
       [&] { decode_dense_block("x", std::numeric_limits<size_t>::max() - 4, 1); },
       I("dense partner block end overflows usize")},
      {"dense payload short", [&] { decode_dense_block(std::string(20, 'x'), 2, 2); },
       I("dense block truncated: need 32 bytes, have 18")},
      {"split first bot short", [&] { decode_split_block("\x01xxxx", 0, 1); },
       I("split block truncated: bot64[0]")},
      {"split later bot short", [&] { decode_split_block("\x01xxxxxxxx\x01xxx", 0, 2); },
       I("split block truncated: bot64[j]")},
      // One partner in a block.
      {"find without tag", [&] { find_partner_in_block("\x05", a); },
       I("partner block truncated: missing tag")},
      {"find dense size overflows", [&] { find_partner_in_block(varint(1ull << 60) + '\x10', a); },
       I("dense partner block size overflows usize")},
      {"find dense short", [&] { find_partner_in_block(varint(2) + '\x10' + std::string(20, 'x'), a); },
       I("dense block truncated: need 32 bytes, have 20")},
      {"find split bot short",
       [&] { find_partner_in_block(varint(2) + '\x01' + '\x00' + std::string(8, '\0') + "\x01xx", b); },
       I("split block truncated: bot64[1]")},
      {"find unknown tag", [&] { find_partner_in_block(varint(1) + '\x7f', a); },
       C("unknown partner block tag 0x7f")},
      {"fixed-16 length", [&] { search_fixed16(std::string(15, 'x'), a); },
       I("fixed-16 sequence length 15 is not divisible by 16")},
      {"offsets width", [&] { offsets_row_width(33); },
       I("unsupported offsets_bits=33; expected one of 24/32/40/48")},
      // Decode ceiling.
      {"ceiling not UTF-8", [&] { decode_limit_from_env(ceiling_env("\xFF")); },
       I("ZELKRA_EDGE_DECODE_MAX_BYTES is not valid UTF-8")},
      {"ceiling not a number", [&] { decode_limit_from_env(ceiling_env("1e6")); },
       I("ZELKRA_EDGE_DECODE_MAX_BYTES must be an exact positive byte count: invalid digit found "
         "in string")},
      {"ceiling below 16", [&] { decode_limit_from_env(ceiling_env("15")); },
       I("ZELKRA_EDGE_DECODE_MAX_BYTES must be at least 16")},
      // Budget before a fetch.
      {"budget size overflows", [&] { check_decode_budget(1ull << 60, 0, ceiling_env("16")); },
       I("decoded partner block size overflows usize")},
      {"budget above ceiling", [&] { check_decode_budget(2, 0, ceiling_env("16")); },
       I("decoded partner block requires 32 bytes, above ZELKRA_EDGE_DECODE_MAX_BYTES=16; use "
         "paged expansion")},
      {"budget wire length overflows",
       [&] { check_decode_budget((1ull << 60) - 1, 0, ceiling_env("18446744073709551615")); },
       I("maximum partner block wire length overflows u64")},
      {"budget legal maximum", [&] { check_decode_budget(1, 30, ceiling_env("64")); },
       C("partner block length 30 exceeds legal maximum 29 for degree 1")},
      // Per-edge rows.
      {"LSN offset overflows", [&] { read_edge_lsn(std::string(16, 'x'), 1ull << 61); },
       I("per-edge LSN offset overflows usize")},
      {"LSN row beyond section", [&] { read_edge_lsn(std::string(16, 'x'), 2); },
       C("per-edge LSN row 2 exceeds section length 16")},
      {"tombstone row beyond section", [&] { read_tombstone("xx", 16); },
       C("per-edge tombstone row 16 exceeds section length 2")},

      // Fence index.
      {"fence header truncated", [&] { FenceIndex::parse(std::string(7, '\0')); },
       C("fence index header truncated (7 bytes)")},
      {"fence size",
       [&] {
         // One fence entry encodes to 32 bytes in all, so the extra byte makes 33; the size must
         // match exactly, not merely suffice.
         std::string body;
         FenceIndex{1, {{a, 0}}}.encode(body);
         FenceIndex::parse(body + "x");
       },
       C("fence index size mismatch: expected 32, got 33")},
      // Key lookup through a fence whose ordinals pass the key ids.
      {"key window beyond key ids",
       [&] {
         EdgeSstTestImage table = two_keys();
         std::string body;
         // The second fence claims ordinal 9 although the table has two keys. The sought id lies
         // between the fences, so the window ends at ordinal 9, which is byte 9 * 16 = 144 of a
         // 32-byte section.
         FenceIndex{1, {{test_id(1, 0), 0}, {test_id(2, 0), 9}}}.encode(body);
         table.sections.push_back({kind::kFenceIndex, body});
         EdgeSstReader::open(table.assemble()).key_ordinal(test_id(1, 5));
       },
       C("key-id window [0, 144) exceeds section length 32")},
      // Page checksum directory.
      {"directory over limit",
       [&] { PageChecksumDirectory::parse(std::string((64u << 20) + 1, '\0'), {}); },
       C("page checksum directory length 67108865 exceeds limit 67108864")},
      {"directory header truncated", [&] { PageChecksumDirectory::parse("VQEPGC02", {}); },
       C("page checksum directory header truncated")},
      {"directory magic",
       [&] {
         std::string d = directory_of(two_sections());
         d[0] = 'X';
         PageChecksumDirectory::parse(d, two_sections());
       },
       C("page checksum directory magic mismatch")},
      {"directory page size",
       [&] {
         std::string d = directory_of(two_sections());
         store_le(d, 8, 3000, 4);
         PageChecksumDirectory::parse(d, two_sections());
       },
       C("edge checksum page size 3000 must be a power of two in [4096, 1048576]")},
      {"directory section count",
       [&] { PageChecksumDirectory::parse(directory_of(two_sections()), {two_sections()[0]}); },
       C("page checksum directory covers 2 sections, footer requires 1")},
      {"directory records cannot fit",
       [&] { PageChecksumDirectory::parse(directory_of(two_sections()).substr(0, 55), two_sections()); },
       C("page checksum directory cannot contain its declared section records")},
      {"directory record truncated",
       [&] { PageChecksumDirectory::parse(directory_of(two_sections()).substr(0, 63), two_sections()); },
       C("page checksum section record truncated")},
      {"directory target",
       [&] {
         std::vector<EdgeSectionEntry> table = two_sections();
         // The directory is computed before the section moves, so it still records [110, 120)
         // while the footer entry says [111, 121).
         const std::string d = directory_of(table);
         table[1].offset = 111;
         PageChecksumDirectory::parse(d, table);
       },
       C("page checksum target [110, 120) does not match footer section kind 0x0002 [111, 121)")},
      {"directory page count",
       [&] {
         std::string d = directory_of(two_sections());
         // The first record starts at offset 16 and has its page count 16 bytes in. Ten bytes fit
         // in one 4096-byte page, so 2 is too many.
         store_le(d, 16 + 16, 2, 4);
         PageChecksumDirectory::parse(d, two_sections());
       },
       C("page checksum count 2 for section kind 0x0001 != ceil(10/4096) (1)")},
      {"directory values truncated",
       [&] { PageChecksumDirectory::parse(directory_of(two_sections()).substr(0, 71), two_sections()); },
       C("page checksum values truncated")},
      {"directory trailing bytes",
       [&] { PageChecksumDirectory::parse(directory_of(two_sections()) + "x", two_sections()); },
       C("page checksum directory has 1 trailing bytes")},
      {"directory installed twice",
       [&] {
         EdgePageChecks slot;
         // Even installing {} fills the slot, so the second call is refused.
         slot.install({});
         slot.install({});
       },
       I("edge page checksum directory installed twice")},
      // Identity binding.
      {"binding length", [&] { EdgeSstBinding::parse(std::string(41, '\0')); },
       C("edge SST binding length 41 != 40")},
      {"binding magic", [&] { EdgeSstBinding::parse(std::string(40, '\0')); },
       C("edge SST binding magic mismatch")},
      {"binding header checksum",
       [&] {
         const EdgeSstBinding binding = EdgeSstBinding::parse(binding_of(header, two_sections()));
         // Byte 16 is in the edge type digest, which the header parser accepts as it is, so it
         // takes the binding to notice the change.
         EdgeSstBinding::check(binding, patched(16, 'x'), two_sections(), std::nullopt);
       },
       C("edge SST binding header checksum mismatch")},
      {"binding section root",
       [&] {
         const EdgeSstBinding binding = EdgeSstBinding::parse(binding_of(header, two_sections()));
         std::vector<EdgeSectionEntry> table = two_sections();
         // Offsets and lengths stay the same: the section root also covers the checksums of the
         // entries, and through them the bodies.
         table[1].checksum ^= 1;
         EdgeSstBinding::check(binding, header, table, std::nullopt);
       },
       C("edge SST binding section-root mismatch")},
      {"binding UUID",
       [&] {
         const EdgeSstBinding binding = EdgeSstBinding::parse(binding_of(header, two_sections()));
         EdgeSstBinding::check(binding, header, two_sections(), std::array<uint8_t, 16>{1});
       },
       C("edge SST binding UUID does not match immutable object path")},

      // In-memory reader: open.
      {"open: footer_len beyond image",
       open_bytes([](std::string& img) { store_le(img, img.size() - 12, img.size() + 1, 4); }),
       C("footer_len " + std::to_string(image.size() + 1) + " exceeds file size " +
         std::to_string(image.size()))},
      {"open: offsets width", open_edited([](auto& t) { t.footer.offsets_bits = 33; }),
       I("unsupported offsets_bits=33; expected one of 24/32/40/48")},
      {"open: missing key ids", open_edited([](auto& t) { t.remove(kind::kKeyIds); }),
       C("edge SST missing mandatory section kind 0x0001")},
      {"open: duplicate offsets",
       open_edited([](auto& t) { t.sections.insert(t.sections.begin() + 2, *t.find(kind::kOffsets)); }),
       C("edge SST contains duplicate section kind 0x0002")},
      {"open: compressed partners", open_edited([](auto& t) { t.find(kind::kPartners)->codec = 1; }),
       C("topology section kind 0x0003 must be uncompressed")},
      {"open: key count overflows", open_edited([](auto& t) { t.footer.key_count = 1ull << 60; }),
       I("key_ids length overflows u64")},
      {"open: key ids length", open_edited([](auto& t) { t.find(kind::kKeyIds)->body += 'x'; }),
       C("key_ids length 33 != key_count*16 (32)")},
      {"open: offsets length", open_edited([](auto& t) { t.find(kind::kOffsets)->body += 'x'; }),
       C("offsets length 10 != (key_count+1)*3 (9)")},
      {"open: edge count overflows", open_edited([](auto& t) { t.footer.edge_count = 1ull << 61; }),
       I("per-edge LSN length overflows u64")},
      {"open: LSN length", open_edited([](auto& t) { t.find(kind::kPerEdgeLsn)->body += 'x'; }),
       C("per_edge_lsn length 25 != edge_count*8 (24)")},
      {"open: more keys than edges",
       open_edited([](auto& t) {
         // The LSN body is cut to one 8-byte row to match the new count. Left at 24 bytes, it
         // would be refused for its length before the two counts are compared.
         t.footer.edge_count = 1;
         t.find(kind::kPerEdgeLsn)->body.resize(8);
       }),
       C("key_count 2 exceeds edge_count 1")},
      {"open: v1.2 without edge ordinal", open_edited([](auto& t) { t.remove(kind::kEdgeOrdinal); }),
       C("edge SST v1.2 is missing its edge ordinal section")},
      {"open: compressed edge ordinal",
       open_edited([](auto& t) { t.find(kind::kEdgeOrdinal)->codec = 2; }),
       C("edge ordinal section must be uncompressed")},
      {"open: edge ordinal length",
       open_edited([](auto& t) { t.find(kind::kEdgeOrdinal)->body.resize(16); }),
       C("edge ordinal length 16 != (key_count+1)*8 (24)")},
      {"open: tombstone flag without section",
       open_edited([](auto& t) { t.remove(kind::kTombstones); }),
       C("HAS_TOMBSTONES flag and tombstone section presence disagree")},
      {"open: compressed tombstones",
       open_edited([](auto& t) { t.find(kind::kTombstones)->codec = 1; }),
       C("tombstone section must be uncompressed")},
      {"open: tombstone length", open_edited([](auto& t) { t.find(kind::kTombstones)->body += 'x'; }),
       C("tombstone length 2 != ceil(edge_count/8) (1)")},
      {"open: compressed fence",
       open_edited([](auto& t) {
         std::string body;
         FenceIndex{1, {}}.encode(body);
         // The fourth value is the codec, 1 here. The body is a real encoding of a fence without
         // entries, so the codec is what gets refused.
         t.sections.push_back({kind::kFenceIndex, body, "", 1});
       }),
       C("fence index must be uncompressed")},
      {"open: section checksum",
       open_bytes([](std::string& img) {
         // The footer is parsed first to find where the LSN body lies. The flip turns the first
         // LSN from 10 into 11, a plausible value that changes no length, so it takes a checksum
         // to show it.
         const EdgeSstFooter f = EdgeSstFooter::parse(
             img.size(), std::string_view(img).substr(img.size() - EdgeSstFooter::parse_trailer(img)));
         img[f.required_section(kind::kPerEdgeLsn).offset] ^= 1;
       }),
       C("section '' (kind 0x0004) xxhash mismatch")},
      {"open: two directories",
       open_edited([](auto& t) { t.sections.push_back({kind::kPageChecksums, "x"}); }),
       C("edge SST contains duplicate page checksum directories")},
      {"open: v1.2 without directory", open_edited([](auto& t) { t.with_page_directory = false; }),
       C("edge SST v1.2 is missing its page checksum directory")},
      {"open: named directory",
       open_edited([](auto& t) {
         // edit_table changes the entry table while the image is being assembled; back() is the
         // directory, the last entry.
         t.edit_table = [](auto& table) { table.back().name = "d"; };
       }),
       C("page checksum directory must be unnamed and uncompressed")},
      {"open: directory over limit",
       open_edited([](auto& t) {
         // The generated directory is switched off so that the oversized one is the only entry of
         // its kind; with both, the duplicate check would fire. Its size is 64 MiB plus one byte.
         t.with_page_directory = false;
         t.sections.push_back({kind::kPageChecksums, std::string((64u << 20) + 1, '\0')});
       }),
       C("page checksum directory length 67108865 exceeds limit 67108864")},
      {"open: directory parse", open_edited([](auto& t) { t.page_size = 2048; }),
       C("edge checksum page size 2048 must be a power of two in [4096, 1048576]")},
      {"open: two bindings",
       open_edited([](auto& t) { t.sections.push_back({kind::kIdentityBinding, "x"}); }),
       C("edge SST contains duplicate identity bindings")},
      {"open: compressed binding",
       open_edited([](auto& t) {
         // The binding is the last entry but one, just before the directory.
         t.edit_table = [](auto& table) { table[table.size() - 2].codec = 1; };
       }),
       C("edge SST identity binding must be unnamed and uncompressed")},
      {"open: binding parse",
       open_edited([](auto& t) {
         // Replaces the generated binding, since two would be refused as duplicates. Forty bytes
         // are the right length, so parsing gets as far as the magic.
         t.with_binding = false;
         t.sections.push_back({kind::kIdentityBinding, std::string(40, '\0')});
       }),
       C("edge SST binding magic mismatch")},
      {"open: binding header checksum", open_bytes([](std::string& img) { img[20] ^= 1; }),
       C("edge SST binding header checksum mismatch")},
      {"open: binding section root",
       open_edited([](auto& t) {
         // The name is part of the section root, so renaming an entry after the binding was
         // computed breaks the match, though offsets, lengths and bodies are unchanged.
         t.edit_table = [](auto& table) { table[0].name = "renamed"; };
       }),
       C("edge SST binding section-root mismatch")},
      {"open: fence parse",
       open_edited([](auto& t) { t.sections.push_back({kind::kFenceIndex, "1234567"}); }),
       C("fence index header truncated (7 bytes)")},
      // Topology.
      {"topology: key count sentinel",
       [&] {
         // Calls check_topology directly, because open refuses such a count earlier, at the
         // key_ids length. UINT64_MAX leaves no room for the + 1 of the end sentinel row.
         EdgeSstFooter f;
         f.key_count = UINT64_MAX;
         EdgeSstReader::check_topology(image, f, 0);
       },
       I("cumulative edge row count overflows usize")},
      {"topology: edges without keys",
       [&] {
         EdgeSstTestImage t = build_edge_sst({});
         t.footer.edge_count = 5;
         // Five LSNs of 8 bytes satisfy the LSN length check, so the clash between no keys and
         // five edges is what remains.
         t.find(kind::kPerEdgeLsn)->body = std::string(40, '\0');
         EdgeSstReader::open(t.assemble());
       },
       C("edge SST claims key_count=0 but edge_count=5")},
      {"topology: no offsets",
       [&] {
         // A hand-made footer without sections. open demands offsets and partners before it checks
         // the topology, hence an invariant error and not a corrupted one.
         EdgeSstFooter f;
         f.key_count = 1;
         EdgeSstReader::check_topology(image, f, 0);
       },
       I("offsets section missing despite earlier check")},
      {"topology: no partners",
       [&] {
         EdgeSstFooter f;
         f.key_count = 1;
         // An offsets entry alone gets past the first lookup, so the search for partners is the
         // one to fail.
         f.sections = {{kind::kOffsets, 64, 0, 0, 0, ""}};
         EdgeSstReader::check_topology(image, f, 0);
       },
       I("partners section missing despite earlier check")},
      {"topology: degree sum overflows",
       open_edited([&](auto& t) {
         // The degrees are UINT64_MAX and 1, whose sum wraps to 0. The first block has no payload,
         // which does not matter because the sum is taken from the degrees alone. Blocks of 11 and
         // 18 bytes give the offsets 0, 11 and 29.
         const std::string first = max_varint + '\x10';
         const std::string second = varint(1) + '\x10' + std::string(16, 'p');
         t.find(kind::kPartners)->body = first + second;
         t.find(kind::kOffsets)->body = offsets_rows({first.size(), second.size()});
       }),
       I("cumulative edge count overflows u64 while opening SST")},
      {"topology: degree sum",
       open_edited([](auto& t) { t.find(kind::kPartners)->body[0] = 1; }),
       C("edge SST cumulative degrees (2) disagree with footer.edge_count (3)")},
      // Section access.
      {"raw section end overflows",
       [&] { raw_section_bytes(image, {1, UINT64_MAX, 1, 0, 0, "k"}); },
       I("section offset+length overflows u64")},
      {"raw section of a short image", [&] { raw_section_bytes("0123456789", {1, 64, 0, 0, 0, "k"}); },
       I("edge body is shorter than its footer trailer")},
      {"raw section outside window",
       [&] { raw_section_bytes(image, {1, 64, image.size(), 0, 0, "k"}); },
       C("section 'k' [64, " + std::to_string(64 + image.size()) + ") outside body window [64, " +
         std::to_string(image.size() - 20) + ")")},
      {"verified section checksum",
       [&] { verified_section_bytes(image, {1, 64, 16, 0, 12345, "k"}); },
       C("section 'k' (kind 0x0001) xxhash mismatch")},
      {"section by name", [&] { EdgeSstReader::open(image).section_bytes(256, "nope"); },
       C("edge SST missing section kind=0x0100 name='nope'")},
      // Reading edges.
      {"decode: block above ceiling",
       [&] {
         const EdgeSstReader reader = EdgeSstReader::open(image);
         // Set only after open, which shows that the ceiling is looked up when edges are decoded.
         // 16 is the smallest ceiling accepted, room for one partner; the first key has two and
         // needs 32.
         const ScopedEnv env(kEdgeDecodeMaxBytesEnv, "16");
         reader.decode_edges();
       },
       I("decoded partner block requires 32 bytes, above ZELKRA_EDGE_DECODE_MAX_BYTES=16; use "
         "paged expansion")},
      {"decode: unknown tag",
       [&] {
         // The degree 2 takes one varint byte, so the tag is byte 1. Leaving the degree alone
         // keeps the sum at 3, as the topology check demands.
         EdgeSstTestImage t = two_keys();
         t.find(kind::kPartners)->body[1] = 0x02;  // the first block's tag
         EdgeSstReader::open(t.assemble()).decode_edges();
       },
       C("unknown partner block tag 0x02")},
      {"key rows: block bounds",
       [&] {
         EdgeSstTestImage t = two_keys();
         std::string& offsets = t.find(kind::kOffsets)->body;
         // Byte 6 is where row 2, the end sentinel, starts (2 * 3 bytes). Adding 5 moves the end
         // of the second block from 46 to 51, past the section, while both block starts and the
         // degree sum stay right.
         store_le(offsets, 6, load_le(offsets, 6, 3) + 5, 3);
         EdgeSstReader::open(t.assemble()).edge_rows_of_key(test_id(2, 0));
       },
       C("partner block bounds [28, 51) exceed section length 46")},
      {"key rows: stray byte after block",
       [&] {
         EdgeSstTestImage t = two_keys();
         // A valid 34-byte block plus one stray byte, with offsets that count the byte in: rows 0,
         // 35 and 53. Bounds and degrees are then fine, and comparing the bytes consumed with the
         // row difference finds the extra one.
         const std::string first = dense_block({test_id(5, 1), test_id(5, 2)}) + "x";
         const std::string second = dense_block({test_id(6, 1)});
         t.find(kind::kPartners)->body = first + second;
         t.find(kind::kOffsets)->body = offsets_rows({first.size(), second.size()});
         EdgeSstReader::open(t.assemble()).edge_rows_of_key(test_id(1, 0));
       },
       C("partner block at offset 0: consumed 34 bytes, expected 35 per offsets sentinel")},
  };
  // EXPECT_EQ goes on after a failure, so a single run lists the rows that differ, each with its
  // name.
  for (const Case& c : cases) EXPECT_EQ(thrown(c.action), c.expected) << c.name;
}

}  // namespace
}  // namespace zelkra::storage::sst::edges
