// Catalog signatures of search index definitions: "search-lsm-v1:" and the 64 lower-case hex
// digits of a BLAKE3 digest over the definition's bytes (integers little-endian, a text as its
// u64 byte length and its bytes):
//
//   text    "zelkra-search-lsm-catalog" | u16 1 | u8 1 | name | label | u16 1 |
//           u64 count | properties sorted by bytes, repeats removed
//           (the Search-LSM form continues with u16 1 and the filter schema below)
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
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zelkra/catalog/manifest.h"

namespace zelkra::catalog::search_lsm {

// The descriptor-only text signature: what recorded builds of a text index are matched by.
std::string text_catalog_signature(const TextIndexDescriptor& index);
// The text signature a Search-LSM generation records: the descriptor-only input followed by
// u16 1 and the label's native filter schema (as for vectors). The two stay distinct on
// purpose: they never compare equal, so neither may stand in for the other.
std::string text_lsm_catalog_signature(const std::map<std::string, LabelDef>& labels,
                                       const TextIndexDescriptor& index);
// A label missing from `labels` has no filter properties.
std::string vector_catalog_signature(const std::map<std::string, LabelDef>& labels,
                                     const VectorIndexDescriptor& index);

// The properties of `label` that search segments carry as native filters: indexed, not unique,
// of type Bool, Utf8 or LargeUtf8; sorted by bytes, repeats removed.
std::vector<std::string> native_filter_properties(const std::map<std::string, LabelDef>& labels,
                                                  const std::string& label);

// The signature a Search-LSM generation of the index `name` must record; none unless exactly
// one definition of that kind has the name.
std::optional<std::string> catalog_signature_by_name(const Manifest& manifest, SearchIndexKind kind,
                                                     const std::string& name);

// Compact JSON forms of a definition, the second identity a recorded build is accepted under:
//   text    {"name":..,"label":..,"properties":[.. in stored order]}
//   vector  [{"name","label","property","dim","metric","r","l_build","alpha" (null when not
//           finite),"quantization"}, [[name, data type, indexed, unique], ..]]
// The vector filter list holds every indexed or unique Bool, Utf8 or LargeUtf8 property of the
// label, stably sorted by name.
std::string serialize_text_descriptor_json(const TextIndexDescriptor& index);
std::string serialize_vector_descriptor_json(const std::map<std::string, LabelDef>& labels,
                                             const VectorIndexDescriptor& index);

// [signature, JSON form] of the first definition of that kind named `name` (the descriptor-only
// signature for text); empty when there is none.
std::vector<std::string> describe_search_indexes(const Manifest& manifest, SearchIndexKind kind,
                                                 const std::string& name);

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
