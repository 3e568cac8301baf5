/*
 * Turns search index definitions into the strings they are compared by: a hashed signature and a
 * compact JSON form. Each signature function feeds one definition, field by field, into a fresh
 * SignatureInput that is hashed at the end, so the order of the feed calls is part of the result.
 * The two text signatures share feed_text_descriptor, while the vector signature and the
 * Search-LSM text signature share feed_filter_schema. The functions that take a Manifest first
 * find the definition by name and then call these builders; they differ in how they treat a name
 * held by several definitions. No state is kept between calls.
 */
#include "zelkra/catalog/catalog_signature.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <tuple>

#include "zelkra/core/hash/blake3.h"
#include "zelkra/core/json/json_writer.h"

namespace zelkra::catalog::search_lsm {
namespace {

constexpr std::string_view kDomain = "zelkra-search-lsm-catalog";

// Gathers the bytes to hash. The length in front of each text keeps neighbouring fields apart:
// name "ab" with label "c" gives other bytes than name "a" with label "bc".
class SignatureInput {
 public:
  void u8(uint8_t v) { bytes_.push_back(static_cast<char>(v)); }
  void u16(uint16_t v) { little_endian(v, 2); }
  void u32(uint32_t v) { little_endian(v, 4); }
  void u64(uint64_t v) { little_endian(v, 8); }
  void text(std::string_view s) {
    u64(s.size());
    bytes_.append(s);
  }
  // Adds no length, so it suits only a constant such as kDomain, whose extent is the same in each
  // input.
  void raw(std::string_view s) { bytes_.append(s); }

  std::string signature() const {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "search-lsm-v1:";
    // Each byte becomes two digits, high half first, so 0xA3 gives "a3". With the 14-character
    // prefix a signature is 14 + 64 = 78 characters long.
    for (const uint8_t b : core::blake3(bytes_)) {
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
    return out;
  }

 private:
  void little_endian(uint64_t v, int width) {
    // Shifting instead of copying memory gives the same bytes on any host. For 384 (0x0180) at
    // width 2 the loop appends 0x80, then 0x01.
    for (int i = 0; i < width; ++i) bytes_.push_back(static_cast<char>(v >> (8 * i)));
  }
  std::string bytes_;
};

// Both the hashed filter schema and native_filter_properties select through this test, which keeps
// them in agreement. Changing it changes the signatures of indexes whose label has an affected
// property.
bool is_native_filter(const PropertyDef& def) {
  using K = DataType::Kind;
  const K kind = def.data_type.kind;
  return def.indexed && !def.unique && (kind == K::Bool || kind == K::Utf8 || kind == K::LargeUtf8);
}

// u16 1 and the label's native filter schema: a count, then per filter property (sorted by
// name, type, indexed, unique) name | u8 data type | (u32 dim for vector types) | u8 indexed |
// u8 unique. A label missing from `labels` gives the count 0.
void feed_filter_schema(SignatureInput& in, const std::map<std::string, LabelDef>& labels,
                        const std::string& label_name) {
  in.u16(1);
  std::vector<const PropertyDef*> filters;
  if (const auto label = labels.find(label_name); label != labels.end()) {
    for (const PropertyDef& def : label->second.properties) {
      if (is_native_filter(def)) filters.push_back(&def);
    }
  }
  // Makes the hash independent of the order in which the schema lists its properties. Repeated
  // names are kept here, unlike in native_filter_properties.
  std::sort(filters.begin(), filters.end(), [](const PropertyDef* a, const PropertyDef* b) {
    return std::tie(a->name, a->data_type.kind, a->indexed, a->unique) <
           std::tie(b->name, b->data_type.kind, b->indexed, b->unique);
  });
  in.u64(filters.size());
  for (const PropertyDef* def : filters) {
    in.text(def->name);
    in.u8(static_cast<uint8_t>(def->data_type.kind));
    if (def->data_type.is_vector()) in.u32(def->data_type.dim);
    // Under is_native_filter these two bytes are 1 and 0 each time, yet they belong to the hashed
    // layout: dropping them would change each signature that covers a filter.
    in.u8(def->indexed ? 1 : 0);
    in.u8(def->unique ? 1 : 0);
  }
}

// The common start of both text signatures. It ends after the properties, so that
// text_lsm_catalog_signature can append the filter schema to the same input.
void feed_text_descriptor(SignatureInput& in, const TextIndexDescriptor& index) {
  in.raw(kDomain);
  in.u16(1);
  // Marks a text index. Vector inputs carry 0 here, so the two kinds differ even when name and
  // label agree.
  in.u8(1);
  in.text(index.name);
  in.text(index.label);
  in.u16(1);
  // Sorts views, leaving the caller's descriptor in its stored order. The sort must precede
  // std::unique, which drops only adjacent repeats: title, body, title becomes body, title with a
  // count of 2.
  std::vector<std::string_view> properties(index.properties.begin(), index.properties.end());
  std::sort(properties.begin(), properties.end());
  properties.erase(std::unique(properties.begin(), properties.end()), properties.end());
  in.u64(properties.size());
  for (const std::string_view p : properties) in.text(p);
}

}  // namespace

// Takes no labels, so a change to the label's filter properties leaves this signature as it was.
std::string text_catalog_signature(const TextIndexDescriptor& index) {
  SignatureInput in;
  feed_text_descriptor(in, index);
  return in.signature();
}

std::string vector_catalog_signature(const std::map<std::string, LabelDef>& labels,
                                     const VectorIndexDescriptor& index) {
  SignatureInput in;
  in.raw(kDomain);
  in.u16(1);
  in.u8(0);
  in.text(index.name);
  in.text(index.label);
  in.text(index.property);
  in.u64(index.dim);
  // The enumerator's number is hashed, not its name, so renumbering VectorMetric or
  // VectorQuantization would change existing signatures.
  in.u8(static_cast<uint8_t>(index.metric));
  in.u64(index.r);
  in.u64(index.l_build);
  // Hashes the exact bit pattern, free of decimal rounding: 1.2f is 0x3F99999A and enters as 9a 99
  // 99 3f. Values that compare equal but differ in bits, such as 0.0 and -0.0, give different
  // signatures.
  in.u32(std::bit_cast<uint32_t>(index.alpha));
  in.u8(static_cast<uint8_t>(index.quantization));
  feed_filter_schema(in, labels, index.label);
  return in.signature();
}

std::string text_lsm_catalog_signature(const std::map<std::string, LabelDef>& labels,
                                       const TextIndexDescriptor& index) {
  SignatureInput in;
  feed_text_descriptor(in, index);
  // Appends at least ten bytes, the u16 and the u64 count, even for a label without filters.
  feed_filter_schema(in, labels, index.label);
  return in.signature();
}

std::vector<std::string> native_filter_properties(const std::map<std::string, LabelDef>& labels,
                                                  const std::string& label) {
  std::vector<std::string> out;
  if (const auto it = labels.find(label); it != labels.end()) {
    for (const PropertyDef& def : it->second.properties) {
      if (is_native_filter(def)) out.push_back(def.name);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<std::string> catalog_signature_by_name(const Manifest& manifest, SearchIndexKind kind,
                                                     const std::string& name) {
  // Returns a pointer into the manifest's own list, or null for no match and for a second match.
  // The explicit return type is needed because nullptr and `found` would otherwise deduce
  // different types.
  auto only_named = [&](const auto& defs) -> decltype(&defs.front()) {
    decltype(&defs.front()) found = nullptr;
    for (const auto& d : defs) {
      if (d.name != name) continue;
      if (found) return nullptr;
      found = &d;
    }
    return found;
  };
  if (kind == SearchIndexKind::Text) {
    const auto* index = only_named(manifest.text_indexes);
    if (!index) return std::nullopt;
    // Uses the form with the filter schema, whereas describe_search_indexes and
    // search_index_signatures use the descriptor-only form for text.
    return text_lsm_catalog_signature(manifest.schema.labels, *index);
  }
  const auto* index = only_named(manifest.vector_indexes);
  if (!index) return std::nullopt;
  return vector_catalog_signature(manifest.schema.labels, *index);
}

std::string serialize_text_descriptor_json(const TextIndexDescriptor& index) {
  std::string out;
  core::JsonWriter w(out);
  w.begin_object();
  w.key("name");
  w.string(index.name);
  w.key("label");
  w.string(index.label);
  w.key("properties");
  w.begin_array();
  // Order and repeats are kept, so two definitions with the same signature can still differ in
  // this form.
  for (const std::string& p : index.properties) w.string(p);
  w.end_array();
  w.end_object();
  return out;
}

std::string serialize_vector_descriptor_json(const std::map<std::string, LabelDef>& labels,
                                             const VectorIndexDescriptor& index) {
  using K = DataType::Kind;
  std::string out;
  core::JsonWriter w(out);
  w.begin_array();
  w.begin_object();
  w.key("name");
  w.string(index.name);
  w.key("label");
  w.string(index.label);
  w.key("property");
  w.string(index.property);
  w.key("dim");
  w.u64(index.dim);
  w.key("metric");
  // Here the enum is written by name; its value indexes the table and must lie within it.
  w.string(EnumNames<VectorMetric>::names[static_cast<size_t>(index.metric)]);
  w.key("r");
  w.u64(index.r);
  w.key("l_build");
  w.u64(index.l_build);
  w.key("alpha");
  // JSON has no notation for NaN or infinity.
  if (std::isfinite(index.alpha)) {
    w.f32(index.alpha);
  } else {
    w.null();
  }
  w.key("quantization");
  w.string(EnumNames<VectorQuantization>::names[static_cast<size_t>(index.quantization)]);
  w.end_object();
  // Wider than the native filters: unique properties are listed too.
  std::vector<const PropertyDef*> listed;
  if (const auto it = labels.find(index.label); it != labels.end()) {
    for (const PropertyDef& def : it->second.properties) {
      const K kind = def.data_type.kind;
      if ((def.indexed || def.unique) &&
          (kind == K::Bool || kind == K::Utf8 || kind == K::LargeUtf8)) {
        listed.push_back(&def);
      }
    }
  }
  // Only the name is compared, so properties that share a name stay in schema order, and
  // reordering those changes this text.
  std::stable_sort(listed.begin(), listed.end(),
                   [](const PropertyDef* a, const PropertyDef* b) { return a->name < b->name; });
  w.begin_array();
  for (const PropertyDef* def : listed) {
    w.begin_array();
    w.string(def->name);
    // The selection above admits three kinds, which leaves LargeUtf8 for the last branch.
    w.string(def->data_type.kind == K::Bool   ? "Bool"
             : def->data_type.kind == K::Utf8 ? "Utf8"
                                              : "LargeUtf8");
    w.boolean(def->indexed);
    w.boolean(def->unique);
    w.end_array();
  }
  w.end_array();
  w.end_array();
  return out;
}

std::vector<std::string> describe_search_indexes(const Manifest& manifest, SearchIndexKind kind,
                                                 const std::string& name) {
  // Settles for the first match where only_named would refuse a shared name.
  auto first_named = [&](const auto& defs) -> decltype(&defs.front()) {
    for (const auto& d : defs) {
      if (d.name == name) return &d;
    }
    return nullptr;
  };
  if (kind == SearchIndexKind::Text) {
    const auto* index = first_named(manifest.text_indexes);
    if (!index) return {};
    return {text_catalog_signature(*index), serialize_text_descriptor_json(*index)};
  }
  const auto* index = first_named(manifest.vector_indexes);
  if (!index) return {};
  return {vector_catalog_signature(manifest.schema.labels, *index),
          serialize_vector_descriptor_json(manifest.schema.labels, *index)};
}

std::vector<SearchIndexSignature> search_index_signatures(
    std::span<const SearchIndexWorkItem> items, const Manifest& manifest) {
  std::vector<SearchIndexSignature> out;
  // Skipped items leave no placeholder, so the result can be shorter than `items`; pair entries by
  // name and table_kind, not by position. An item listed twice yields two entries.
  for (const SearchIndexWorkItem& item : items) {
    if (item.excluded) continue;
    if (item.kind == SearchIndexKind::Text) {
      const auto& defs = manifest.text_indexes;
      const auto it = std::find_if(defs.begin(), defs.end(),
                                   [&](const auto& d) { return d.name == item.index_name; });
      if (it == defs.end()) continue;
      out.push_back({item.index_name, text_catalog_signature(*it), SstKind::TextIndex});
    } else {
      const auto& defs = manifest.vector_indexes;
      const auto it = std::find_if(defs.begin(), defs.end(),
                                   [&](const auto& d) { return d.name == item.index_name; });
      if (it == defs.end()) continue;
      out.push_back({item.index_name, vector_catalog_signature(manifest.schema.labels, *it),
                     SstKind::VectorGraph});
    }
  }
  return out;
}

}  // namespace zelkra::catalog::search_lsm
