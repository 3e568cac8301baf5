#include "zelkra/catalog/catalog_signature.h"

#include <algorithm>
#include <bit>
#include <tuple>

#include "zelkra/core/hash/blake3.h"

namespace zelkra::catalog::search_lsm {
namespace {

constexpr std::string_view kDomain = "zelkra-search-lsm-catalog";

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
  void raw(std::string_view s) { bytes_.append(s); }

  std::string signature() const {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "search-lsm-v1:";
    for (const uint8_t b : core::blake3(bytes_)) {
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
    return out;
  }

 private:
  void little_endian(uint64_t v, int width) {
    for (int i = 0; i < width; ++i) bytes_.push_back(static_cast<char>(v >> (8 * i)));
  }
  std::string bytes_;
};

bool is_native_filter(const PropertyDef& def) {
  using K = DataType::Kind;
  const K kind = def.data_type.kind;
  return def.indexed && !def.unique && (kind == K::Bool || kind == K::Utf8 || kind == K::LargeUtf8);
}

}  // namespace

std::string text_catalog_signature(const TextIndexDescriptor& index) {
  SignatureInput in;
  in.raw(kDomain);
  in.u16(1);
  in.u8(1);
  in.text(index.name);
  in.text(index.label);
  in.u16(1);
  std::vector<std::string_view> properties(index.properties.begin(), index.properties.end());
  std::sort(properties.begin(), properties.end());
  properties.erase(std::unique(properties.begin(), properties.end()), properties.end());
  in.u64(properties.size());
  for (const std::string_view p : properties) in.text(p);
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
  in.u8(static_cast<uint8_t>(index.metric));
  in.u64(index.r);
  in.u64(index.l_build);
  in.u32(std::bit_cast<uint32_t>(index.alpha));
  in.u8(static_cast<uint8_t>(index.quantization));
  in.u16(1);
  std::vector<const PropertyDef*> filters;
  if (const auto label = labels.find(index.label); label != labels.end()) {
    for (const PropertyDef& def : label->second.properties) {
      if (is_native_filter(def)) filters.push_back(&def);
    }
  }
  std::sort(filters.begin(), filters.end(), [](const PropertyDef* a, const PropertyDef* b) {
    return std::tie(a->name, a->data_type.kind, a->indexed, a->unique) <
           std::tie(b->name, b->data_type.kind, b->indexed, b->unique);
  });
  in.u64(filters.size());
  for (const PropertyDef* def : filters) {
    in.text(def->name);
    in.u8(static_cast<uint8_t>(def->data_type.kind));
    if (def->data_type.is_vector()) in.u32(def->data_type.dim);
    in.u8(def->indexed ? 1 : 0);
    in.u8(def->unique ? 1 : 0);
  }
  return in.signature();
}

std::vector<SearchIndexSignature> search_index_signatures(
    std::span<const SearchIndexWorkItem> items, const Manifest& manifest) {
  std::vector<SearchIndexSignature> out;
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
