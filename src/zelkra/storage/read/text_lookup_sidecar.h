// Which side-car of a node table the text lookups of a property read, by the one selection rule
// of the lookups themselves (index/property/property_sidecar_selection.h), so that EXPLAIN names
// the road they take without reading the side-car formats.
#pragma once

#include <cstdint>
#include <string_view>

#include "zelkra/catalog/manifest.h"

namespace zelkra::storage {

enum class TextLookupSidecarKind : uint8_t { None, Unique, Equality };

TextLookupSidecarKind text_lookup_sidecar(const catalog::SstDescriptor& table,
                                          std::string_view label, std::string_view property);

}  // namespace zelkra::storage
