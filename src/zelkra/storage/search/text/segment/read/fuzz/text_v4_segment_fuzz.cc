// Seeded mutation fuzzer over the text v4 readers. Each round takes a valid segment, damages it
// in one of several ways and reads it with every entry point: the open with its footer and
// layout validation, dictionary block reads, posting and filter posting decoding, document
// record ranges, and the block decoders fed damaged raw bytes directly (behind the checksums
// that would otherwise stop most damage early). A StorageError is the expected outcome of
// damage; any other exception fails the run, and the sanitizers stop it at the first bad
// memory access. Usage: zelkra_text_v4_segment_fuzz [iterations] [seed] [--messages]; the last
// prints how often each error text was met.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/search/text/segment/block_verification.h"
#include "zelkra/storage/search/text/segment/read/dictionary_reader.h"
#include "zelkra/storage/search/text/segment/read/read_helpers.h"
#include "zelkra/storage/search/text/segment/read/segment_open.h"
#include "zelkra/storage/search/text/segment/read/segment_testing.h"

namespace {

using namespace zelkra::storage;
using namespace zelkra::storage::text_v4;
using zelkra::core::StorageError;
using Rng = std::mt19937_64;

// A number below `bound`. A zero bound gives 0 instead of a division by zero, so a caller that
// indexes with the result must rule out an empty container itself.
uint64_t pick(Rng& rng, uint64_t bound) { return bound == 0 ? 0 : rng() % bound; }

// The stored bytes of a block exactly as they lie in the object. Nothing is checked here, so
// callers pass the result to verify_block before decoding it.
std::string fetch_block(RangeSource& source, const BlockRef& block) {
  const Bytes bytes = source.read_range(block.offset, block_end(block));
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

// Everything a query or a compaction reads from an opened segment.
void read_all(const TextV4Segment& segment) {
  const uint64_t documents = segment.footer.document_table.count;
  for (size_t i = 0; i < segment.footer.dictionary.size(); ++i) {
    for (const TermDirectoryEntry& term :
         *read_dictionary_block(segment, segment.footer.dictionary[i])) {
      for (const PostingBlockRef& ref : term.posting_blocks) {
        const std::string raw =
            verify_block(fetch_block(*segment.source, ref.block), ref.block, "posting block");
        // The decoder gets the reference along with the bytes, so it can hold the block against
        // what the dictionary says of it.
        for (const Posting& p : decode_posting_block(raw, ref)) {
          // The ordinal comes from a block that may be damaged, so it is held against the document
          // count before an offset is computed from it and read.
          const ByteRange r =
              check_document_ordinal(segment.footer.document_table.offset, documents, p.ordinal);
          const Bytes record = segment.source->read_range(r.start, r.end);
          decode_document_record(
              std::string_view(reinterpret_cast<const char*>(record->data()), record->size()));
        }
      }
    }
    // The same block is read once more by its index, to cover that entry point too.
    read_dictionary_terms(segment, i);
  }
  for (const auto& property : segment.footer.filters) {
    // The directory is validated against the document count before any block it names is fetched.
    validate_filter_directory(property, documents);
    for (const auto& value : property.values) {
      std::string raw = verify_block(fetch_block(*segment.source, value.block), value.block,
                                     "filter posting block");
      decode_filter_posting(std::move(raw), value.cardinality, value.posting_kind, documents);
    }
  }
}

// Applies one of five kinds of damage in place. Empty input is left alone, because the first cases
// index into the bytes.
void damage_bytes(Rng& rng, std::string& bytes) {
  if (bytes.empty()) return;
  switch (pick(rng, 5)) {
    case 0:  // a few flipped bits
      // One to four flips. Two of them may hit the same bit and cancel out, so a round can leave
      // the bytes as they were.
      for (uint64_t n = 1 + pick(rng, 4); n > 0; --n) {
        bytes[pick(rng, bytes.size())] ^= static_cast<char>(1u << pick(rng, 8));
      }
      break;
    case 1:  // a run of random bytes
      // The run is 1 to 16 bytes long and stops at the end of the data, so the size does not
      // change.
      for (uint64_t at = pick(rng, bytes.size()), n = 1 + pick(rng, 16); n > 0 && at < bytes.size();
           --n, ++at) {
        bytes[at] = static_cast<char>(rng());
      }
      break;
    case 2:  // cut short
      // The new size is below the old one, so at least one byte is lost and the result may be
      // empty.
      bytes.resize(pick(rng, bytes.size()));
      break;
    case 3:  // bytes added
      // The position may be the very end, hence the + 1. The insertion is 1 to 9 copies of a
      // single byte value.
      bytes.insert(pick(rng, bytes.size() + 1),
                   std::string(1 + pick(rng, 9), static_cast<char>(rng())));
      break;
    default:  // a little-endian integer field made extreme
      if (bytes.size() >= 8) {
        // The last possible start is size - 8, which leaves room for the wider of the two writes.
        const uint64_t at = pick(rng, bytes.size() - 7);
        const uint64_t values[] = {0, 1, 0xFFFFFFFFull, 0x80000000ull, ~0ull, 1ull << 40};
        const uint64_t v = values[pick(rng, 6)];
        // A 4-byte write keeps the low half of the value: 1ull << 40 becomes 0 and ~0ull becomes
        // 0xFFFFFFFF.
        const int width = pick(rng, 2) ? 8 : 4;
        for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<char>(v >> (8 * i));
      }
  }
}

// Recomputes the checksum from `footer_offset` up to the last 20 bytes and stores it in the last
// four, lowest byte first. With 100 bytes and a footer at 60, bytes 60 to 79 are summed and 96 to
// 99 written.
void put_crc_trailer(std::string& object, uint64_t footer_offset) {
  // The size is tested first because the subtraction after it is unsigned and would wrap on a
  // shorter object.
  if (object.size() < 20 || footer_offset > object.size() - 20) return;
  const uint32_t crc = zelkra::core::crc32(
      std::string_view(object).substr(footer_offset, object.size() - 20 - footer_offset));
  for (int i = 0; i < 4; ++i) object[object.size() - 4 + i] = static_cast<char>(crc >> (8 * i));
}

// Counts calls and not rounds: a round that damages raw blocks makes three calls and can add to
// both members.
struct Outcomes {
  std::map<std::string, uint64_t> messages;
  uint64_t clean = 0;
};

// Runs one read and records how it ended. Any exception other than StorageError passes through to
// main and ends the whole run.
template <class F>
void expect_storage_error_only(Outcomes& out, F run) {
  try {
    run();
    ++out.clean;
  } catch (const StorageError& e) {
    ++out.messages[e.what()];
  }
}

// One round picks a segment and a way to damage it. Damage to the whole object takes two of the
// four draws, so it comes up about half the time.
void round(Rng& rng, const std::vector<testing::BuiltSegment>& segments, Outcomes& out) {
  const testing::BuiltSegment& built = segments[pick(rng, segments.size())];
  switch (pick(rng, 4)) {
    case 0:
    case 1: {  // the whole object damaged, the footer checksum sometimes made to agree
      // The damage goes into a copy, since the built segments are shared by all rounds.
      std::string object = built.object;
      damage_bytes(rng, object);
      if (pick(rng, 2) == 0) put_crc_trailer(object, built.footer_offset);
      auto source = std::make_shared<testing::CountingRangeSource>(object);
      expect_storage_error_only(out, [&] {
        const auto segment = open_segment(source, object.size(), built.state, built.segment,
                                          std::make_shared<DictionaryCacheBudget>(1 << 20));
        read_all(*segment);
      });
      break;
    }
    case 2: {  // a damaged footer structure through the layout walk, then its blocks read
      search::text_v4::Footer footer = built.footer;
      // The footer is encoded, damaged and decoded directly, so no checksum over it can end the
      // round early.
      std::string bytes = search::text_v4::encode_footer(footer);
      damage_bytes(rng, bytes);
      expect_storage_error_only(out, [&] {
        footer = search::text_v4::decode_footer(bytes);
        // The layout has to be accepted before the footer's offsets are used for reads.
        validate_layout(footer, built.footer_offset);
        TextV4Segment segment;
        // The object itself is intact, so any error comes from the footer that describes it.
        segment.source = std::make_shared<testing::CountingRangeSource>(built.object);
        segment.object_length = built.object.size();
        segment.footer = footer;
        segment.dictionary_cache.budget = std::make_shared<DictionaryCacheBudget>(1 << 20);
        read_all(segment);
      });
      break;
    }
    default: {  // a block's raw bytes damaged behind its checksums
      const auto source = std::make_shared<testing::CountingRangeSource>(built.object);
      // This open works on undamaged bytes and stands outside the error counting, so a failure
      // here ends the run.
      const auto segment = open_segment(source, built.object.size(), built.state, built.segment,
                                        std::make_shared<DictionaryCacheBudget>(1 << 20));
      if (segment->footer.dictionary.empty()) break;
      const auto& sparse = segment->footer.dictionary[pick(rng, segment->footer.dictionary.size())];
      std::string dictionary =
          verify_block(fetch_block(*source, sparse.block), sparse.block, "dictionary block");
      // The terms are decoded before the damage, because the posting reference taken from them
      // must be a valid one.
      const auto terms = decode_dictionary_entries(dictionary);
      const TermDirectoryEntry& term = terms[pick(rng, terms.size())];
      const PostingBlockRef& ref = term.posting_blocks[pick(rng, term.posting_blocks.size())];
      std::string posting =
          verify_block(fetch_block(*source, ref.block), ref.block, "posting block");
      damage_bytes(rng, dictionary);
      damage_bytes(rng, posting);
      expect_storage_error_only(out, [&] {
        // Damaged bytes may still decode. The entries are then checked against the untouched
        // sparse entry and the bounds of the postings region.
        const auto damaged = decode_dictionary_entries(dictionary);
        check_dictionary_block(damaged, sparse, segment->footer.postings_region.offset,
                               segment->footer.postings_region.length, false);
      });
      expect_storage_error_only(out, [&] { decode_posting_block(posting, ref); });
      // Between 0 and 39 random bytes, so the decoder also meets empty input.
      std::string filter(pick(rng, 40), '\0');
      for (char& c : filter) c = static_cast<char>(rng());
      const uint64_t documents = pick(rng, 300);
      expect_storage_error_only(out, [&] {
        // The cardinality stays within 0 to `documents`, so what is wrong lies in the bytes or in
        // how they fit the counts and the kind.
        decode_filter_posting(
            filter, pick(rng, documents + 1),
            pick(rng, 2) ? search::PostingKind::Dense : search::PostingKind::Sparse, documents);
      });
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number parses as 0, which makes a run of no rounds.
  const uint64_t iterations = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 3000;
  const uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20261215;
  // The switch is looked for only in third place, so the iterations and the seed must be given
  // before it.
  const bool messages = argc > 3 && std::string(argv[3]) == "--messages";
  try {
    std::vector<testing::BuiltSegment> segments;
    // The three segments differ in corpus size (60, 200 and 5 documents), in build sizes and in
    // the properties listed, so the damage meets different shapes.
    segments.push_back(
        testing::build_segment(testing::random_corpus(seed, 60), {3, 4, {"colour", "rank"}}));
    segments.push_back(
        testing::build_segment(testing::random_corpus(seed + 1, 200), {16, 32, {"colour"}}));
    segments.push_back(testing::build_segment(testing::random_corpus(seed + 2, 5), {1, 1, {}}));
    // One generator drives all rounds, so the same seed repeats the same sequence of draws.
    Rng rng(seed);
    Outcomes out;
    for (uint64_t i = 0; i < iterations; ++i) round(rng, segments, out);
    std::printf(
        "text v4 segment fuzz: %llu rounds, %llu reads without error, %zu distinct errors\n",
        static_cast<unsigned long long>(iterations), static_cast<unsigned long long>(out.clean),
        out.messages.size());
    if (messages) {
      for (const auto& [text, count] : out.messages) {
        std::printf("%8llu  %s\n", static_cast<unsigned long long>(count), text.c_str());
      }
    }
  } catch (const std::exception& e) {
    // Reached by an exception of another type, or by a StorageError from work on undamaged data.
    std::fprintf(stderr, "text v4 segment fuzz: unexpected exception: %s\n", e.what());
    return 1;
  }
  return 0;
}
