/*
 * Converts the manifest and the manifest pointer to and from JSON, and implements the label
 * dictionary and the kept text of the WAL list. Each record type has a table of fields, pairing a
 * member with its key and codec, which its record_shape specialization hands out. One
 * write_manifest overload encodes the whole record; the other walks the same manifest table but
 * takes the WAL list from a WalSegmentsText, which re-encodes only the segments after the part
 * shared with its previous list. That object carries state from one write to the next, while the
 * other functions here that read or write documents keep none.
 */
#include "zelkra/catalog/manifest.h"

#include <cstring>

#include "zelkra/core/errors/storage_error.h"

namespace zelkra::catalog {
namespace {

// A label dictionary is stored as its array of names.
struct JsonLabelDict {
  // Ids are not stored: from_names derives them from the position, so the order of the array has
  // to survive a round trip.
  static LabelDict read(JsonReader& r) { return LabelDict::from_names(JsonStringVec::read(r)); }
  static void write(JsonWriter& w, const LabelDict& v) { JsonStringVec::write(w, v.names()); }
};

using Wal = WalSegmentDescriptor;
constexpr FieldCodec kWalFields[] = {
    field<&Wal::seq, JsonU64>("seq"),
    field<&Wal::path, JsonString>("path"),
    field<&Wal::last_lsn, JsonU64>("last_lsn"),
    field_omitted_when_none<&Wal::xxh3, Nullable<JsonU64>>("xxh3", kDefault),
};

// The shared WAL list is stored as a plain array of descriptors.
struct JsonWalSegmentList {
  static WalSegmentList read(JsonReader& r) { return ListOf<JsonRecord<Wal>>::read(r); }
  static void write(JsonWriter& w, const WalSegmentList& segments) {
    w.begin_array();
    for (const Wal& segment : segments) JsonRecord<Wal>::write(w, segment);
    w.end_array();
  }
};

using Vector = VectorIndexDescriptor;
constexpr FieldCodec kVectorIndexFields[] = {
    field<&Vector::name, JsonString>("name"),
    field<&Vector::label, JsonString>("label"),
    field<&Vector::property, JsonString>("property"),
    field<&Vector::dim, JsonU32>("dim"),
    field<&Vector::metric, JsonEnum<VectorMetric>>("metric"),
    field<&Vector::r, JsonUsize>("r"),
    field<&Vector::l_build, JsonUsize>("l_build"),
    field<&Vector::alpha, JsonFiniteF32>("alpha"),
    field<&Vector::quantization, JsonEnum<VectorQuantization>>("quantization", kDefault),
};

constexpr FieldCodec kTextIndexFields[] = {
    field<&TextIndexDescriptor::name, JsonString>("name"),
    field<&TextIndexDescriptor::label, JsonString>("label"),
    field<&TextIndexDescriptor::properties, JsonStringVec>("properties"),
};

constexpr FieldCodec kBuildStateFields[] = {
    field<&SearchIndexBuildState::kind, JsonEnum<SstKind>>("kind"),
    field<&SearchIndexBuildState::name, JsonString>("name"),
    field<&SearchIndexBuildState::catalog_signature, JsonString>("catalog_signature"),
    field<&SearchIndexBuildState::max_node_lsn, JsonU64>("max_node_lsn"),
};

// The overload of write_manifest that takes a WalSegmentsText emits keys in this order and
// recognises "wal_segments" by its text. Renaming that key only here would make it encode the list
// in full on each write.
constexpr FieldCodec kManifestFields[] = {
    field<&Manifest::version, JsonU64>("version"),
    field<&Manifest::epoch, JsonU64>("epoch"),
    field<&Manifest::writer_id, JsonUuid>("writer_id"),
    field<&Manifest::created_at, JsonTimestamp>("created_at"),
    field<&Manifest::schema, JsonRecord<Schema>>("schema"),
    field<&Manifest::ssts, ListOf<JsonRecord<SstDescriptor>>>("ssts", kDefault),
    field<&Manifest::wal_segments, JsonWalSegmentList>("wal_segments", kDefault),
    field<&Manifest::label_dict, JsonLabelDict>("label_dict", kDefault),
    field<&Manifest::vector_indexes, ListOf<JsonRecord<Vector>>>("vector_indexes", kDefault),
    field<&Manifest::text_indexes, ListOf<JsonRecord<TextIndexDescriptor>>>("text_indexes",
                                                                            kDefault),
    field<&Manifest::search_index_builds, ListOf<JsonRecord<SearchIndexBuildState>>>(
        "search_index_builds", kDefault),
    field<&Manifest::search_lsm, ListOf<JsonRecord<SearchLsmState>>>("search_lsm", kDefault),
};

constexpr FieldCodec kPointerFields[] = {
    field<&ManifestPointer::version, JsonU64>("version"),
    field<&ManifestPointer::epoch, JsonU64>("epoch"),
    field<&ManifestPointer::manifest_path, JsonString>("manifest_path"),
    field_omitted_when_none<&ManifestPointer::body_xxh3, Nullable<JsonU64>>("body_xxh3", kDefault),
};

template <class T>
std::string write_document(const T& value) {
  std::string out;
  out.reserve(128);
  JsonWriter w(out);
  write_record(w, value);
  return out;
}

template <class T>
T read_document(std::string_view bytes) {
  JsonReader r(bytes);
  T value = read_record<T>(r);
  r.finish();
  return value;
}

}  // namespace

// Folds the 16 bytes into one word. Multiplying one half first matters: with a plain a ^ b, each
// id whose halves are equal would hash as 0, and swapping the halves would not change the result.
// memcpy avoids any alignment demand on the bytes. The value depends on the host's byte order, so
// it is fit for in-memory tables, not for storage.
size_t UuidHash::operator()(const Uuid& id) const noexcept {
  uint64_t a;
  uint64_t b;
  std::memcpy(&a, id.bytes.data(), 8);
  std::memcpy(&b, id.bytes.data() + 8, 8);
  return std::hash<uint64_t>{}(a ^ (b * 0x9E3779B97F4A7C15ull));
}

LabelDict LabelDict::from_names(std::vector<std::string> names) {
  LabelDict dict;
  dict.names_ = std::move(names);
  // A repeated name keeps its place in names_, so later ids do not shift. From {"A","B","A"},
  // id_of("A") is 0, name_of(2) is still "A", and the next new label gets id 3.
  for (size_t i = 0; i < dict.names_.size(); ++i) {
    dict.index_.emplace(dict.names_[i], static_cast<uint32_t>(i));  // keeps the first id
  }
  return dict;
}

std::optional<uint32_t> LabelDict::id_of(std::string_view name) const {
  const auto it = index_.find(name);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

// Null for an id not handed out yet. The pointer refers into names_, so do not hold it across
// intern, which may move the strings when it appends.
const std::string* LabelDict::name_of(uint32_t id) const {
  return id < names_.size() ? &names_[id] : nullptr;
}

// Returns the existing id for a known name; otherwise the new id is the name's position in names_,
// so ids are dense and stay fixed.
uint32_t LabelDict::intern(std::string_view name) {
  if (const auto id = id_of(name)) return *id;
  // Checked before the cast, which would wrap to 0. The last id handed out is UINT32_MAX; with
  // 2^32 names held, the next new one throws, while known names still resolve above.
  if (names_.size() > UINT32_MAX) {
    throw core::StorageError::invariant("label dictionary holds 2^32 labels");
  }
  const auto id = static_cast<uint32_t>(names_.size());
  names_.emplace_back(name);
  index_.emplace(std::string(name), id);
  return id;
}

// The members are listed by hand, so a field added to Manifest takes part in the comparison only
// once it is added here.
bool Manifest::equal_ignoring_created_at(const Manifest& o) const {
  return version == o.version && epoch == o.epoch && writer_id == o.writer_id &&
         schema == o.schema && ssts == o.ssts && wal_segments == o.wal_segments &&
         label_dict == o.label_dict && vector_indexes == o.vector_indexes &&
         text_indexes == o.text_indexes && search_index_builds == o.search_index_builds &&
         search_lsm == o.search_lsm;
}

std::string write_manifest(const Manifest& manifest) { return write_document(manifest); }

// Three members describe the last list written and must change together: segments_ is the list,
// items_ its encoded descriptors joined by commas without brackets, and item_ends_[i] the offset
// just past descriptor i in items_.
void WalSegmentsText::write(JsonWriter& w, const WalSegmentList& segments) {
  // The number of leading segments whose kept text can be reused: with a, b, c kept and a, b, d
  // given, it is 2.
  const size_t common = segments_.common_prefix(segments);
  // Encoded aside first: a descriptor that cannot be written leaves the kept text as it was.
  std::string tail;
  std::vector<size_t> tail_ends;
  {
    JsonWriter tw(tail);
    tw.begin_array();
    for (size_t i = common; i < segments.size(); ++i) {
      JsonRecord<WalSegmentDescriptor>::write(tw, segments[i]);
      // Taken right after each descriptor, so the offset excludes the comma that comes before the
      // next one.
      tail_ends.push_back(tail.size());
    }
    tw.end_array();
  }
  // Cuts behind the last shared descriptor, without its comma. Say items_ is "AA,BB,CC" with ends
  // 2, 5, 8 and two are shared: "AA,BB" remains. Adding DDD puts in a comma, so start is 6; its
  // end in "[DDD]" is 4, which gives 6 + 4 - 1 = 9, the new length. If the new list is only a
  // prefix of the old one, this cut is all that happens.
  items_.resize(common == 0 ? 0 : item_ends_[common - 1]);
  item_ends_.resize(common);
  // `tail` is "[a,b]": "a,b" goes behind a comma; an end in `tail` counts the '[' too.
  if (!tail_ends.empty()) {
    if (common != 0) items_.push_back(',');
    const size_t start = items_.size();
    items_.append(tail, 1, tail.size() - 2);
    for (size_t end : tail_ends) item_ends_.push_back(start + end - 1);
  }
  // Recorded last, once the text and offsets match the new list; the next call measures its shared
  // prefix against it.
  segments_ = segments;
  w.begin_array();
  if (!items_.empty()) w.raw(items_);
  w.end_array();
}

// Pass the same wal_text on successive writes to gain from it. The result does not depend on which
// list it held before, since only segments found equal are reused.
std::string write_manifest(const Manifest& manifest, WalSegmentsText& wal_text) {
  std::string out;
  // The kept WAL text from the previous write serves as a size estimate, with 4096 bytes on top
  // for the other fields and new segments; the string still grows if that is too little.
  out.reserve(wal_text.kept_size() + 4096);
  JsonWriter w(out);
  w.begin_object();
  for (const FieldCodec& field : kManifestFields) {
    // A field without a `written` predicate is emitted each time; one with a predicate is left
    // out, key included, when it returns false.
    if (field.written && !field.written(&manifest)) continue;
    w.key(field.key);
    if (field.key == "wal_segments") {
      wal_text.write(w, manifest.wal_segments);
    } else {
      field.write(w, &manifest);
    }
  }
  w.end_object();
  return out;
}
std::string write_pointer(const ManifestPointer& pointer) { return write_document(pointer); }
Manifest read_manifest(std::string_view bytes) { return read_document<Manifest>(bytes); }
ManifestPointer read_pointer(std::string_view bytes) {
  return read_document<ManifestPointer>(bytes);
}

template <>
const RecordShape& record_shape<WalSegmentDescriptor>() {
  // Static storage keeps the returned reference valid after the call; the shapes below rely on the
  // same.
  static constexpr RecordShape shape{"struct WalSegmentDescriptor", kWalFields};
  return shape;
}
template <>
const RecordShape& record_shape<VectorIndexDescriptor>() {
  static constexpr RecordShape shape{"struct VectorIndexDescriptor", kVectorIndexFields};
  return shape;
}
template <>
const RecordShape& record_shape<TextIndexDescriptor>() {
  static constexpr RecordShape shape{"struct TextIndexDescriptor", kTextIndexFields};
  return shape;
}
template <>
const RecordShape& record_shape<SearchIndexBuildState>() {
  static constexpr RecordShape shape{"struct SearchIndexBuildState", kBuildStateFields};
  return shape;
}
template <>
const RecordShape& record_shape<Manifest>() {
  // Hands out the same table that the WalSegmentsText overload of write_manifest walks, so a new
  // field is declared in one place.
  static constexpr RecordShape shape{"struct Manifest", kManifestFields};
  return shape;
}
template <>
const RecordShape& record_shape<ManifestPointer>() {
  static constexpr RecordShape shape{"struct ManifestPointer", kPointerFields};
  return shape;
}

}  // namespace zelkra::catalog
