/*
 * Turns the result of the shared equality-index selection into a kind: a unique side-car is named
 * before an equality one, and None means that neither was found.
 */
#include "zelkra/storage/read/text_lookup_sidecar.h"

#include "zelkra/storage/index/property/property_sidecar_selection.h"

namespace zelkra::storage {

TextLookupSidecarKind text_lookup_sidecar(const catalog::SstDescriptor& table,
                                          std::string_view label, std::string_view property) {
  const TextLookupSidecar found = find_equality_index(table, label, property);
  if (found.unique != nullptr) return TextLookupSidecarKind::Unique;
  if (found.equality != nullptr) return TextLookupSidecarKind::Equality;
  return TextLookupSidecarKind::None;
}

}  // namespace zelkra::storage
