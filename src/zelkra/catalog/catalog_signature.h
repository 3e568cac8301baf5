// Catalog signatures of search index definitions: "search-lsm-v1:" and the 64 lower-case hex
// digits of a BLAKE3 digest over the definition's bytes (integers little-endian, a text as its
// u64 byte length and its bytes):
//
//   text    "zelkra-search-lsm-catalog" | u16 1 | u8 1 | name | label | u16 1 |
//           u64 count | properties sorted by bytes, repeats removed
//   vector  "zelkra-search-lsm-catalog" | u16 1 | u8 0 | name | label | property | u64 dim |
//           u8 metric | u64 r | u64 l_build | u32 bits of alpha | u8 quantization | u16 1 |
//           u64 count | per native filter property of the label (indexed, not unique, Bool,
//           Utf8 or LargeUtf8; sorted by name, type, indexed, unique): name | u8 data type |
//           (u32 dim for vector types) | u8 indexed | u8 unique
//
// These bytes decide whether a stored index generation still matches its definition: never
// change them.
#pragma once

#include <map>
#include <span>
#include <string>
#include <vector>

#include "zelkra/catalog/manifest.h"

namespace zelkra::catalog::search_lsm {

std::string text_catalog_signature(const TextIndexDescriptor& index);
// A label missing from `labels` has no filter properties.
std::string vector_catalog_signature(const std::map<std::string, LabelDef>& labels,
                                     const VectorIndexDescriptor& index);

// One search index that compaction works on.
struct SearchIndexWorkItem {
  std::string index_name;
  SearchIndexKind kind = SearchIndexKind::Vector;
  bool excluded = false;
};

struct SearchIndexSignature {
  std::string index_name;
  std::string catalog_signature;
  SstKind table_kind = SstKind::TextIndex;  // TextIndex or VectorGraph
};

// For each item, in order, that is not excluded and whose definition the manifest still holds
// (the first of its kind with that name): its current signature. Other items are skipped.
std::vector<SearchIndexSignature> search_index_signatures(
    std::span<const SearchIndexWorkItem> items, const Manifest& manifest);

}  // namespace zelkra::catalog::search_lsm
