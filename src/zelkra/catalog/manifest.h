// The manifest of one namespace version and its pointer document.
//
//   Manifest             version, epoch, writer_id (UUID), created_at (RFC 3339), schema
//                        (required); ssts, wal_segments, label_dict (array of names),
//                        vector_indexes, text_indexes, search_index_builds, search_lsm
//                        (default empty)
//   ManifestPointer      version, epoch, manifest_path, body_xxh3 (left out when none; pointers
//                        written before it existed have none)
//   WalSegmentDescriptor seq, path, last_lsn, xxh3 (left out when none; null reads as none)
//   VectorIndexDescriptor name, label, property, dim (u32), metric, r, l_build, alpha (f32),
//                        quantization (default "none")
//   TextIndexDescriptor  name, label, properties
//   SearchIndexBuildState kind (SstKind), name, catalog_signature, max_node_lsn
//
// Documents are compact JSON, keys in the order above. Reading takes the object or the array
// form of every record, skips unknown keys and allows only white space after the document.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "zelkra/catalog/records/catalog_text.h"
#include "zelkra/catalog/records/record_codec.h"
#include "zelkra/catalog/schema/schema.h"
#include "zelkra/catalog/search_lsm_catalog.h"
#include "zelkra/catalog/tables/sst_descriptor.h"
#include "zelkra/catalog/wal_segment_list.h"

namespace zelkra::catalog {

struct UuidHash {
  size_t operator()(const Uuid& id) const noexcept;
};
// A set of table ids.
using SstIdSet = std::unordered_set<Uuid, UuidHash>;

// WalSegmentDescriptor and the shared list of them: wal_segment_list.h.

// Label names in id order (id = position, unsigned 32-bit) and the id of each distinct name,
// that of its first occurrence. Only the names are stored.
class LabelDict {
 public:
  LabelDict() = default;
  // Keeps the list as given, repeated names included; a repeated name resolves to its first id.
  static LabelDict from_names(std::vector<std::string> names);

  const std::vector<std::string>& names() const { return names_; }
  std::optional<uint32_t> id_of(std::string_view name) const;
  // The name at `id`, or none beyond the list.
  const std::string* name_of(uint32_t id) const;
  // The id of `name`, appending it when new. Throws StorageError::Invariant when the
  // dictionary already holds 2^32 names.
  uint32_t intern(std::string_view name);

  bool operator==(const LabelDict&) const = default;

 private:
  std::vector<std::string> names_;
  std::map<std::string, uint32_t, std::less<>> index_;
};

enum class VectorMetric : uint8_t { Cosine, Dot, Euclidean };
enum class VectorQuantization : uint8_t { None, Int8 };

template <>
struct EnumNames<VectorMetric> {
  static constexpr std::array<std::string_view, 3> names{"cosine", "dot", "euclidean"};
};
template <>
struct EnumNames<VectorQuantization> {
  static constexpr std::array<std::string_view, 2> names{"none", "int8"};
};

struct VectorIndexDescriptor {
  std::string name;
  std::string label;
  std::string property;
  uint32_t dim = 0;
  VectorMetric metric = VectorMetric::Cosine;
  uint64_t r = 0;
  uint64_t l_build = 0;
  float alpha = 0;  // finite: writing a non-finite alpha is refused
  VectorQuantization quantization = VectorQuantization::None;
  bool operator==(const VectorIndexDescriptor&) const = default;
};

struct TextIndexDescriptor {
  std::string name;
  std::string label;
  std::vector<std::string> properties;
  bool operator==(const TextIndexDescriptor&) const = default;
};

struct SearchIndexBuildState {
  SstKind kind = SstKind::Nodes;
  std::string name;
  std::string catalog_signature;
  uint64_t max_node_lsn = 0;
  bool operator==(const SearchIndexBuildState&) const = default;
};

struct Manifest {
  uint64_t version = 0;
  uint64_t epoch = 0;
  Uuid writer_id;
  UtcTimestamp created_at;
  Schema schema;
  std::vector<SstDescriptor> ssts;
  WalSegmentList wal_segments;  // shared between copies of the manifest
  LabelDict label_dict;
  std::vector<VectorIndexDescriptor> vector_indexes;
  std::vector<TextIndexDescriptor> text_indexes;
  std::vector<SearchIndexBuildState> search_index_builds;
  std::vector<SearchLsmState> search_lsm;

  // All twelve members.
  bool operator==(const Manifest&) const = default;
  // Every member but created_at: the comparison of a body found already stored with the one
  // a publish meant to store.
  bool equal_ignoring_created_at(const Manifest& other) const;

  // The edit of flush (defined with the other list operations, manifest_edits.cc).
  void remove_ssts(const SstIdSet& ids, std::vector<SstDescriptor> new_ssts,
                   std::vector<SearchLsmState> new_states);
};

struct ManifestPointer {
  uint64_t version = 0;
  uint64_t epoch = 0;
  std::string manifest_path;
  // XXH3-64 (seed 0) of the body object's bytes: loading refuses a body that does not match,
  // so a damaged body fails the open instead of reading as other data.
  std::optional<uint64_t> body_xxh3;
  bool operator==(const ManifestPointer&) const = default;
};

// The JSON of the WAL segment list of the manifest written last, kept for the next: a commit
// lists the segments of the manifest before it and one more, so only the new descriptor needs
// encoding. Each write compares the list with the one written before (descriptors, not text;
// chunks the two lists share are equal without a look) and encodes only what follows the
// common prefix, so the bytes are always those of write_manifest; the work per commit is a
// walk of the chunk references, the last chunk's comparison and a copy of the text.
class WalSegmentsText {
 public:
  // Writes `segments` as the array value write_manifest gives them.
  void write(JsonWriter& w, const WalSegmentList& segments);
  // The length of the text kept, which the next body is about as long as.
  size_t kept_size() const { return items_.size(); }

 private:
  WalSegmentList segments_;        // as last written (shares the written list's chunks)
  std::string items_;              // their JSON, comma separated
  std::vector<size_t> item_ends_;  // end of each item's text in `items_`
};

// Compact JSON, no trailing line break. Throws StorageError::Invariant for a non-finite vector
// index alpha or graph statistic, which has no JSON form.
std::string write_manifest(const Manifest& manifest);
// The same bytes, the WAL segment list through `wal_text`.
std::string write_manifest(const Manifest& manifest, WalSegmentsText& wal_text);
std::string write_pointer(const ManifestPointer& pointer);
// Throws core::JsonError.
Manifest read_manifest(std::string_view bytes);
ManifestPointer read_pointer(std::string_view bytes);

template <>
const RecordShape& record_shape<WalSegmentDescriptor>();
template <>
const RecordShape& record_shape<VectorIndexDescriptor>();
template <>
const RecordShape& record_shape<TextIndexDescriptor>();
template <>
const RecordShape& record_shape<SearchIndexBuildState>();
template <>
const RecordShape& record_shape<Manifest>();
template <>
const RecordShape& record_shape<ManifestPointer>();

}  // namespace zelkra::catalog
