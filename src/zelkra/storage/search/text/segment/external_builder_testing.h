// Test support for text v4 builds: a build context and generation, and the decoding of a
// whole object into what a reader sees (documents, terms with their postings, filter
// postings), checking on the way every digest, every block's maxima and the region layout.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "zelkra/storage/search/lsm/segment_wire.h"
#include "zelkra/storage/search/text/segment/external_builder.h"
#include "zelkra/storage/search/text/segment/filter_section.h"
#include "zelkra/storage/search/text/segment/object_tail.h"

namespace zelkra::storage::text_v4::testing {

// Sets the same first generation id byte, 0x42, as text_generation, so a context and a generation
// made here carry matching ids; change the two together.
inline catalog::SearchLsmState text_context() {
  catalog::SearchLsmState state;
  state.index_name = "docs";
  state.kind = catalog::SearchIndexKind::Text;
  state.catalog_signature = "sig";
  state.generation_id.bytes[0] = 0x42;
  return state;
}

inline TextV4Generation text_generation(std::vector<std::string> filters = {}) {
  TextV4Generation g;
  g.event_ranges = {{1, 10}};
  g.complete_filter_properties = std::move(filters);
  g.generation_id.bytes[0] = 0x42;
  return g;
}

// Only the memory budget varies between callers; limits not set here keep the defaults of their
// type.
inline TextV4ExternalLimits text_limits(uint64_t budget) {
  TextV4ExternalLimits limits;
  limits.memory_budget_bytes = budget;
  limits.posting_block_docs = 128;
  limits.dictionary_block_terms = 32;
  return limits;
}

// df is copied from the dictionary entry and compared with nothing during decoding, whereas
// live_df is checked against the postings counted. A test that cares about df has to compare it
// itself.
struct DecodedTerm {
  int64_t df = 0;
  std::map<uint64_t, Posting> postings;
};

// Documents stand in table order. An advertised property without values still has an entry in
// filters, holding an empty map.
struct DecodedSegment {
  search::text_v4::Footer footer;
  std::vector<DocumentRecord> documents;
  std::map<std::string, DecodedTerm> terms;
  std::map<std::string, std::map<search::FilterValue, std::set<uint64_t>>> filters;
};

inline std::string read_object(SpoolTempFile& file) {
  const uint64_t length = file.file_length();
  std::string object = file.read_at(0, length);
  // A position of 0 after the read means that the file was handed over at its start and that
  // reading by offset left it there.
  EXPECT_EQ(file.position(), 0u);
  return object;
}

// Decodes `object`, failing the test where a digest, a maximum or the layout is wrong.
inline DecodedSegment decode_segment(const std::string& object) {
  using search::PostingKind;
  DecodedSegment out;
  const std::string_view footer = footer_bytes(object);
  out.footer = search::text_v4::decode_footer(footer);
  const auto& f = out.footer;
  const auto& table = f.binding.version_table;
  EXPECT_EQ(object.substr(0, 8), kMagic);
  EXPECT_EQ(table.table_offset, 8u);
  // The digest is recomputed from footer fields, not from object bytes; the document and postings
  // checksums are compared separately below.
  EXPECT_EQ(content_digest(table, f.base_doc_count, f.base_total_len, f.document_table,
                           f.postings_region, f.dictionary, f.filters),
            f.binding.segment.content_xxh3);

  const auto& docs = f.document_table;
  // Each expected offset is the end of the part before it, so a gap or an overlap fails the test.
  EXPECT_EQ(docs.offset, 8 + table.table_length);
  EXPECT_EQ(docs.length, docs.count * kDocumentRecordBytes);
  EXPECT_EQ(core::nonzero_xxh3_64(std::string_view(object).substr(docs.offset, docs.length)),
            docs.checksum);
  for (uint64_t i = 0; i < docs.count; ++i) {
    out.documents.push_back(decode_document_record(std::string_view(object).substr(
        docs.offset + i * kDocumentRecordBytes, kDocumentRecordBytes)));
  }

  const auto& region = f.postings_region;
  EXPECT_EQ(region.offset, docs.offset + docs.length);
  // The hasher takes block references in the order of the dictionary walk, not the bytes of the
  // blocks.
  PostingsRegionHasher hasher;
  uint64_t next_block = region.offset;
  uint64_t block_count = 0;
  uint64_t next_dictionary = region.offset + region.length;
  // Kept across dictionary blocks, so terms must rise strictly over the whole dictionary and not
  // just within one block. As it starts empty, an empty term fails too.
  std::string previous_term;
  for (const auto& entry : f.dictionary) {
    EXPECT_EQ(entry.block.offset, next_dictionary);
    next_dictionary += entry.block.stored_len;
    const auto terms = decode_dictionary_block(read_block(object, entry.block, "dictionary block"));
    EXPECT_EQ(terms.size(), entry.term_count);
    EXPECT_EQ(terms.front().term, entry.first_term);
    EXPECT_EQ(terms.back().term, entry.last_term);
    for (const TermDirectoryEntry& term : terms) {
      EXPECT_LT(previous_term, term.term);
      previous_term = term.term;
      DecodedTerm& decoded = out.terms[term.term];
      decoded.df = term.df;
      uint64_t live_df = 0;
      for (const PostingBlockRef& ref : term.posting_blocks) {
        hasher.add(ref);
        ++block_count;
        EXPECT_EQ(ref.block.offset, next_block);
        next_block += ref.block.stored_len;
        const auto postings = decode_posting_block(read_block(object, ref.block, "posting block"));
        // The two bounds may come from different postings: one with 3 positions in a document of
        // length 40 and one with 1 position in a document of length 9 give 3 and 9.
        uint32_t max_tf = 0;
        uint32_t min_length = UINT32_MAX;
        for (const Posting& p : postings) {
          max_tf = std::max<uint32_t>(max_tf, p.positions.size());
          min_length = std::min(min_length, p.document_length);
          // emplace reports false for an ordinal already seen under this term, including one from
          // an earlier block.
          EXPECT_TRUE(decoded.postings.emplace(p.ordinal, p).second);
        }
        EXPECT_EQ(ref.posting_count, postings.size());
        EXPECT_EQ(ref.first_ordinal, postings.front().ordinal);
        EXPECT_EQ(ref.last_ordinal, postings.back().ordinal);
        EXPECT_EQ(ref.max_term_frequency, max_tf);
        EXPECT_EQ(ref.min_document_length, min_length);
        live_df += postings.size();
      }
      EXPECT_EQ(term.live_df, live_df);
    }
  }
  // The walk has to end exactly at the end of the region, so it holds no bytes that a term does
  // not reference.
  EXPECT_EQ(next_block, region.offset + region.length);
  EXPECT_EQ(block_count, region.count);
  EXPECT_EQ(hasher.digest(), region.checksum);

  uint64_t next_filter = next_dictionary;
  for (const auto& property : f.filters) {
    EXPECT_EQ(property.row_count, docs.count);
    auto& values = out.filters[property.property];
    for (const auto& ref : property.values) {
      EXPECT_EQ(ref.block.offset, next_filter);
      next_filter += ref.block.stored_len;
      const std::string raw = read_block(object, ref.block, "filter posting block");
      std::set<uint64_t>& ordinals = values[ref.value];
      if (ref.posting_kind == PostingKind::Dense) {
        EXPECT_EQ(raw.size(), dense_filter_bytes(docs.count));
        // Every bit is tested, padding included, so a stray bit past the last document shows up as
        // a cardinality mismatch below. Ordinal 10 is bit 2 of byte 1.
        for (uint64_t i = 0; i < raw.size() * 8; ++i) {
          if (static_cast<uint8_t>(raw[i / 8]) >> (i % 8) & 1) ordinals.insert(i);
        }
      } else {
        // The sparse form is expected only where it is strictly smaller than the bitmap.
        EXPECT_LT(raw.size(), dense_filter_bytes(docs.count));
        size_t position = 0;
        uint64_t ordinal = 0;
        for (uint64_t i = 0; i < ref.cardinality; ++i) {
          const uint64_t v = read_sparse_varint(raw, position);
          // The first varint is the ordinal itself and later ones are gaps: 3, 4, 2 decode to 3,
          // 7, 9.
          ordinal = i == 0 ? v : ordinal + v;
          ordinals.insert(ordinal);
        }
        EXPECT_EQ(position, raw.size());
      }
      // The set merges repeated ordinals, so a zero gap in a sparse posting also fails here.
      EXPECT_EQ(ordinals.size(), ref.cardinality);
    }
  }
  // The last filter block must end where the footer begins.
  EXPECT_EQ(next_filter, object.size() - footer.size() - kTrailerBytes);
  return out;
}

}  // namespace zelkra::storage::text_v4::testing
