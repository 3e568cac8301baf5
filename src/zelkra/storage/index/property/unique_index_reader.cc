/*
 * Turns a batch lookup in a Unique paged index into a map from key to NodeId, refusing a value
 * that is not 16 bytes long or a key that is not UTF-8.
 */
#include "zelkra/storage/index/property/unique_index_reader.h"

#include <cstring>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/text/utf8_text.h"

namespace zelkra::storage {

UniquePostings UniqueIndexReader::lookup(RangeSource& source, std::string object,
                                         std::span<const std::string> keys,
                                         const PagedIndexPageCache* cache) {
  PagedIndexLookup lookup = PagedIndexReader::lookup_many(
      source, keys, {std::move(object), 0, PagedIndexKind::Unique, cache});
  UniquePostings out;
  out.entry_count = lookup.entry_count;
  out.stats = lookup.stats;
  for (auto& [key, value] : lookup.entries) {
    // The copy below reads exactly 16 bytes, so a shorter value must be refused before it.
    if (value.size() != 16) {
      throw core::StorageError::invariant("unique paged-index value is not 16 bytes");
    }
    if (auto error = core::find_utf8_error(key)) {
      throw core::StorageError::invariant("unique index key utf8: " + error->description());
    }
    core::NodeId id;
    std::memcpy(id.bytes.data(), value.data(), 16);
    // The end hint makes insertion cheap when keys arrive in ascending order; another order would
    // still give a correct map.
    out.ids.emplace_hint(out.ids.end(), key, id);
  }
  return out;
}

}  // namespace zelkra::storage
