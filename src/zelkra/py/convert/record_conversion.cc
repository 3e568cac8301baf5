#include "zelkra/py/convert/record_conversion.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "zelkra/core/json/json_reader.h"
#include "zelkra/core/json/node_record_text.h"
#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/py/calls/errors.h"
#include "zelkra/py/convert/property_conversion.h"
#include "zelkra/storage/sst/nodes/read/node_row_decoding.h"

namespace zelkra::py {

namespace {

nb::str name_str(std::string_view s) { return nb::str(s.data(), s.size()); }

// The keys of every record dict, made once per process: point reads build few dicts, and
// making their keys anew would cost as much as the read.
struct RecordKeys {
  PyObject* id;
  PyObject* label;
  PyObject* labels;
  PyObject* lsn;
  PyObject* schema_version;
  PyObject* properties;
  PyObject* edge_type;
  PyObject* src;
  PyObject* dst;
  PyObject* empty;
};

PyObject* interned(const char* s) {
  PyObject* out = PyUnicode_InternFromString(s);
  if (out == nullptr) raise_python_error();
  return out;
}

// Never released: the strings live as long as the interpreter's interned ones.
const RecordKeys& record_keys() {
  static const RecordKeys keys{interned("id"),
                               interned("label"),
                               interned("labels"),
                               interned("lsn"),
                               interned("schema_version"),
                               interned("properties"),
                               interned("edge_type"),
                               interned("src"),
                               interned("dst"),
                               interned("")};
  return keys;
}

// Whether a UUID text is written two hex digits a byte from a table (kHexPairs).
// ZELKRA_UUID_HEX_PAIRS=0 writes it a digit a nibble.
bool hex_pairs_enabled() {
  static const bool enabled = [] {
    const char* value = std::getenv("ZELKRA_UUID_HEX_PAIRS");
    return value == nullptr || std::string_view(value) != "0";
  }();
  return enabled;
}

// The two lower-case hex digits of each byte value.
constexpr std::array<std::array<char, 2>, 256> kHexPairs = [] {
  constexpr char kDigits[] = "0123456789abcdef";
  std::array<std::array<char, 2>, 256> pairs{};
  for (size_t b = 0; b < 256; ++b) pairs[b] = {kDigits[b >> 4], kDigits[b & 0xF]};
  return pairs;
}();

// The 8-4-4-4-12 text of `id` into `out` (36 bytes): a two-byte copy per byte, since every
// record dict carries one to three ids.
void format_uuid(const core::NodeId& id, char* out) {
  if (hex_pairs_enabled()) {
    // Where each byte's digits go, past the hyphens after bytes 4, 6, 8 and 10.
    static constexpr std::array<uint8_t, 16> kAt = {0,  2,  4,  6,  9,  11, 14, 16,
                                                    19, 21, 24, 26, 28, 30, 32, 34};
    for (size_t i = 0; i < 16; ++i) std::memcpy(out + kAt[i], kHexPairs[id.bytes[i]].data(), 2);
    out[8] = out[13] = out[18] = out[23] = '-';
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  size_t n = 0;
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out[n++] = '-';
    out[n++] = kHex[id.bytes[i] >> 4];
    out[n++] = kHex[id.bytes[i] & 0xF];
  }
}

// The UUID text of an identifier, formatted without a heap string: straight into a new ASCII
// str where the API allows it, which spares the UTF-8 decode of the text (a str per edge end).
nb::object id_text(const core::NodeId& id) {
#if !defined(Py_LIMITED_API)
  nb::object text = nb::steal(PyUnicode_New(36, 127));
  if (!text.is_valid()) raise_python_error();
  format_uuid(id, static_cast<char*>(PyUnicode_DATA(text.ptr())));
#else
  char out[36];
  format_uuid(id, out);
  nb::object text = nb::steal(PyUnicode_FromStringAndSize(out, 36));
  if (!text.is_valid()) raise_python_error();
#endif
  return text;
}

// Whether names are kept across conversions (KeptNames). ZELKRA_KEPT_NAME_STRINGS=0 makes
// them afresh in every conversion.
bool names_kept() {
  static const bool enabled = [] {
    const char* value = std::getenv("ZELKRA_KEPT_NAME_STRINGS");
    return value == nullptr || std::string_view(value) != "0";
  }();
  return enabled;
}

// The str objects of names (labels, property names, edge types) kept for the life of the
// process: a point read builds one small dict, and making its names afresh, then hashing them
// as dict keys, cost a cold lookup_node of seven properties about 6% of its instructions. A
// kept str is interned, so its hash is computed once. Bounded: past kMaxKept names, or for a name
// longer than kMaxNameBytes, a conversion makes its own. Used with the interpreter lock held, which
// guards it; the strings are never released, as the interned record keys are not.
class KeptNames {
 public:
  static constexpr size_t kMaxKept = 4096;
  static constexpr size_t kMaxNameBytes = 64;

  // The kept str of `name` (a borrowed reference), kept now if there is room; null when not.
  PyObject* get(std::string_view name) {
    if (const auto it = kept_.find(name); it != kept_.end()) return it->second;
    if (kept_.size() >= kMaxKept || name.size() > kMaxNameBytes) return nullptr;
    PyObject* string = name_str(name).release().ptr();
    PyUnicode_InternInPlace(&string);
    kept_.emplace(std::string(name), string);
    core::profile::record("RecordConversion.kept_name", 0);
    return string;
  }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>()(s);
    }
  };
  std::unordered_map<std::string, PyObject*, Hash, std::equal_to<>> kept_;
};

KeptNames& kept_names() {
  static auto* kept = new KeptNames();
  return *kept;
}

// Whether kept names are found among the recently met ones first (RecentNames).
// ZELKRA_RECENT_TEXT_NAMES=0 asks the kept names' map for every name.
bool recent_names_enabled() {
  static const bool enabled = [] {
    const char* value = std::getenv("ZELKRA_RECENT_TEXT_NAMES");
    return value == nullptr || std::string_view(value) != "0";
  }();
  return enabled;
}

// The last kSlots kept names that conversions met, found by their length and bytes before the
// kept names' map is asked: most reads' records repeat a few names (a node's properties, an
// edge type's), which the map hashed again at every record of every call. A search starts at
// the slot after the last one found, since records name their properties in the same order,
// so that a repeated record finds each name at its first compare. Holds borrowed kept strings
// (never released), replaced in turn; used with the interpreter lock held, which guards it.
class RecentNames {
 public:
  static constexpr size_t kSlots = 32;

  // The kept str of `name` (borrowed) when it is among the recent names, else null.
  PyObject* find(std::string_view name) {
    const size_t length = name.size();
    const uint64_t head = head_word(name);
    size_t i = next_;
    for (size_t k = 0; k < used_; ++k) {
      if (heads_[i] == head && lengths_[i] == length &&
          (length <= 8 || std::memcmp(bytes_[i] + 8, name.data() + 8, length - 8) == 0)) {
        next_ = i + 1 == used_ ? 0 : i + 1;
        return strings_[i];
      }
      i = i + 1 == used_ ? 0 : i + 1;
    }
    return nullptr;
  }

  // Puts `name`, kept as `string`, among the recent names in place of the oldest put.
  void add(std::string_view name, PyObject* string) {
    if (name.size() > KeptNames::kMaxNameBytes) return;
    const size_t slot = used_ < kSlots ? used_++ : victim_;
    victim_ = slot + 1 == kSlots ? 0 : slot + 1;
    heads_[slot] = head_word(name);
    lengths_[slot] = static_cast<uint8_t>(name.size());
    std::memcpy(bytes_[slot], name.data(), name.size());
    strings_[slot] = string;
    next_ = victim_ < used_ ? victim_ : 0;
  }

 private:
  // The first 8 bytes of `name`, zero-padded: most names are told apart, or found equal, by it
  // and their length alone, with no call of memcmp.
  static uint64_t head_word(std::string_view name) {
    uint64_t word = 0;
    if (name.size() >= 8) {
      std::memcpy(&word, name.data(), 8);
    } else {
      for (size_t i = 0; i < name.size(); ++i) {
        word |= uint64_t{static_cast<uint8_t>(name[i])} << (8 * i);
      }
    }
    return word;
  }

  static_assert(KeptNames::kMaxNameBytes <= UINT8_MAX);
  std::array<uint64_t, kSlots> heads_{};
  std::array<uint8_t, kSlots> lengths_{};
  std::array<PyObject*, kSlots> strings_{};
  char bytes_[kSlots][KeptNames::kMaxNameBytes];
  size_t used_ = 0;
  size_t victim_ = 0;  // the slot the next name takes once every slot is used
  size_t next_ = 0;    // where the next search starts
};

RecentNames& recent_names() {
  static auto* recent = new RecentNames();
  return *recent;
}

// The kept str of `name` (borrowed), through the recent names when they are on; null when the
// name is not kept. `recent_hit` is set when the recent names held it.
PyObject* kept_name(std::string_view name, bool& recent_hit) {
  if (!recent_names_enabled()) return kept_names().get(name);
  RecentNames& recent = recent_names();
  if (PyObject* string = recent.find(name)) {
    recent_hit = true;
    return string;
  }
  PyObject* string = kept_names().get(name);
  if (string != nullptr) recent.add(name, string);
  return string;
}

// Counts, once per conversion, a conversion that found a name among the recent ones.
struct RecentHits {
  bool hit = false;

  RecentHits() = default;
  RecentHits(const RecentHits&) = delete;
  RecentHits& operator=(const RecentHits&) = delete;
  ~RecentHits() {
    if (hit) core::profile::record("RecordConversion.recent_name", 0);
  }
};

// The str objects of the names a conversion repeats (labels, property names, edge types): the
// kept ones, else made once per conversion, since the records of one read mostly share them.
// Views point into the records, which outlive the conversion. A read meets few distinct names,
// so they are searched in order; past kListed names a hash map takes over.
class NameStrings {
 public:
  PyObject* get(std::string_view name) {
    if (name.empty()) return record_keys().empty;
    // The name asked for before, again: every edge of a read names its type.
    if (last_ != nullptr && last_name_ == name) return last_;
    last_ = find(name);
    last_name_ = name;
    return last_;
  }

 private:
  PyObject* find(std::string_view name) {
    if (names_kept()) {
      if (PyObject* kept = kept_name(name, recent_.hit)) return kept;
    }
    if (index_.empty()) {
      for (const auto& [known, string] : listed_) {
        if (known == name) return string.ptr();
      }
      if (listed_.size() < kListed) {
        listed_.emplace_back(name, name_str(name));
        return listed_.back().second.ptr();
      }
      for (auto& [known, string] : listed_) index_.emplace(known, std::move(string));
    }
    auto [it, inserted] = index_.try_emplace(name);
    if (inserted) it->second = name_str(name);
    return it->second.ptr();
  }

  static constexpr size_t kListed = 16;
  std::vector<std::pair<std::string_view, nb::object>> listed_;
  std::unordered_map<std::string_view, nb::object> index_;
  std::string_view last_name_;
  PyObject* last_ = nullptr;  // borrowed from the kept names, listed_ or index_
  RecentHits recent_;
};

void set_item(nb::handle dict, PyObject* key, const nb::handle value) {
  if (PyDict_SetItem(dict.ptr(), key, value.ptr()) != 0) raise_python_error();
}

// An empty dict with room for `entries` keys: one grown by inserts is rebuilt once past five
// (a record dict has six keys, a node's properties often more).
nb::dict sized_dict(size_t entries) {
#if !defined(Py_LIMITED_API) && PY_VERSION_HEX < 0x030D0000
  nb::object out = nb::steal(_PyDict_NewPresized(static_cast<Py_ssize_t>(entries)));
  if (!out.is_valid()) raise_python_error();
  return nb::borrow<nb::dict>(out);
#else
  (void)entries;
  return nb::dict();
#endif
}

nb::dict record_properties_dict(const core::PropertyMap& properties, NameStrings& names) {
  nb::dict out = sized_dict(properties.size());
  for (const auto& [name, value] : properties) {
    set_item(out, names.get(name), property_value_to_py(value));
  }
  return out;
}

// A node's dict around its properties dict.
nb::dict node_fields_dict(const core::NodeId& id, const std::set<std::string>& label_names,
                          uint64_t lsn, uint64_t schema_version, nb::handle properties,
                          NameStrings& names) {
  const RecordKeys& keys = record_keys();
  nb::list labels;
  for (const std::string& label : label_names) labels.append(nb::handle(names.get(label)));
  nb::dict out = sized_dict(6);
  set_item(out, keys.id, id_text(id));
  set_item(out, keys.label,
           names.get(label_names.empty() ? std::string_view() : *label_names.begin()));
  set_item(out, keys.labels, labels);
  set_item(out, keys.lsn, unsigned_int(lsn));
  set_item(out, keys.schema_version, unsigned_int(schema_version));
  set_item(out, keys.properties, properties);
  return out;
}

nb::dict node_record_dict(const storage::NodeRecord& record, NameStrings& names) {
  return node_fields_dict(record.id, record.labels, record.lsn, record.schema_version,
                          record_properties_dict(record.properties, names), names);
}

// One tagged value (tagged_json.h) as property_value_to_py makes it of the value it reads as: the
// kinds plain JSON has straight from the text, the others through their Value.
nb::object json_value_to_py(core::JsonReader& r) {
  switch (r.peek()) {
    case core::JsonKind::Null:
      r.read_null();
      return nb::none();
    case core::JsonKind::Bool:
      return nb::bool_(r.read_bool());
    case core::JsonKind::Number: {
      const core::JsonNumber n = r.read_number();
      switch (n.cls) {
        case core::JsonNumber::Class::Unsigned:
          return nb::int_(static_cast<int64_t>(n.u));
        case core::JsonNumber::Class::Negative:
          return nb::int_(n.i);
        case core::JsonNumber::Class::Float:
          return nb::float_(n.f);
      }
      break;
    }
    case core::JsonKind::String: {
      const std::string_view s = r.read_string_view();
      return nb::str(s.data(), s.size());
    }
    default:
      break;
  }
  return property_value_to_py(core::Value::deserialize_json(r));
}

// Thrown out of the text's reading when its property names do not strictly ascend.
struct UnorderedNames {};

// The str objects of the property names in the texts of one conversion, found by the name's
// bytes among the first kListed met before the kept names' hash map is asked: the texts of one
// read (a node's edges, a scan's records) mostly repeat the same few names, and hashing each
// name of each text again cost a hub's out_edges about 4% of its instructions.
class TextNames {
 public:
  // The str of `name` (borrowed): valid until the next call, or the conversion's end.
  PyObject* get(std::string_view name) {
    // The recent names serve the texts of every conversion, not only the names met by this
    // one: those not kept are listed as before.
    const bool recent = names_kept() && recent_names_enabled();
    if (recent) {
      if (PyObject* string = recent_names().find(name)) {
        recent_.hit = true;
        return string;
      }
    }
    for (const auto& [known, string] : listed_) {
      if (known == name) return string.ptr();
    }
    PyObject* kept = names_kept() ? kept_names().get(name) : nullptr;
    if (recent && kept != nullptr) recent_names().add(name, kept);
    nb::object string = kept != nullptr ? nb::borrow(kept) : name_str(name);
    if (listed_.size() < kListed) {
      listed_.emplace_back(std::string(name), std::move(string));
      return listed_.back().second.ptr();
    }
    unlisted_ = std::move(string);
    return unlisted_.ptr();
  }

 private:
  static constexpr size_t kListed = 8;
  std::vector<std::pair<std::string, nb::object>> listed_;
  nb::object unlisted_;
  RecentHits recent_;
};

// The properties of a text read before their dict is made, owned until they are moved into it.
struct PendingProperties {
  static constexpr size_t kSize = 16;
  PyObject* keys[kSize];
  PyObject* values[kSize];
  size_t count = 0;

  PendingProperties() = default;
  PendingProperties(const PendingProperties&) = delete;
  PendingProperties& operator=(const PendingProperties&) = delete;
  ~PendingProperties() { release(); }

  void release() {
    for (size_t i = 0; i < count; ++i) {
      Py_DECREF(keys[i]);
      Py_DECREF(values[i]);
    }
    count = 0;
  }

  // A dict with room for `room` keys holding the pending properties, which are then none.
  nb::object into_dict(size_t room) {
    nb::object out = sized_dict(room);
    for (size_t i = 0; i < count; ++i) set_item(out, keys[i], nb::handle(values[i]));
    release();
    return out;
  }
};

// The properties object of a record text as a dict, in the text's order, which must be strictly
// ascending by name bytes: the order of the record road's map, which also keeps only the last
// of repeated names. With the recent names on, the first 16 properties are held until the
// object ends and the dict is made at their number, sparing the rebuild of a dict grown past
// five keys by inserts.
nb::object read_properties_dict(core::JsonReader& r, TextNames& names) {
  PendingProperties pending;
  nb::object out;
  if (!recent_names_enabled()) out = nb::dict();
  r.begin_object("a map");
  std::string last;
  bool first = true;
  while (const std::optional<std::string_view> key = r.next_key()) {
    if (!first && !(std::string_view(last) < *key)) throw UnorderedNames{};
    first = false;
    last.assign(*key);
    r.expect_colon();
    nb::object value = json_value_to_py(r);
    if (!out.is_valid()) {
      if (pending.count < PendingProperties::kSize) {
        // The name's str is borrowed until the next name's: a reference is held until the dict
        // is made.
        PyObject* name = names.get(last);
        Py_INCREF(name);
        pending.keys[pending.count] = name;
        pending.values[pending.count++] = value.release().ptr();
        continue;
      }
      out = pending.into_dict(2 * PendingProperties::kSize);
    }
    set_item(out, names.get(last), value);
  }
  r.end_object();
  if (!out.is_valid()) out = pending.into_dict(pending.count);
  return out;
}

// Whether an edge's properties text that is one object of plain scalars is read by
// plain_properties_dict. ZELKRA_EDGE_PLAIN_TEXTS=0 reads every text through the JSON reader.
bool plain_texts_enabled() {
  static const bool enabled = [] {
    const char* value = std::getenv("ZELKRA_EDGE_PLAIN_TEXTS");
    return value == nullptr || std::string_view(value) != "0";
  }();
  return enabled;
}

// Whether `c` may stand in a name or text read by plain_properties_dict: printable ASCII that is
// not an escape or a quote, so that the text's bytes are the string's.
bool plain_text_byte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x20 && byte < 0x7f && c != '\\' && c != '"';
}

// The end of the plain text that starts at `p` (after its opening quote): its closing quote, or
// null when the text ends first or holds another byte.
const char* plain_text_end(const char* p, const char* end) {
  while (p != end && plain_text_byte(*p)) ++p;
  return p != end && *p == '"' ? p : nullptr;
}

// One value of plain_properties_dict at `p`, which is moved past it: an integer of at most 18
// digits, a plain text, true, false or null; null when the value is of another form.
PyObject* plain_value(const char*& p, const char* end) {
  if (p == end) return nullptr;
  if (*p == '"') {
    const char* const text = p + 1;
    const char* const close = plain_text_end(text, end);
    if (close == nullptr) return nullptr;
    PyObject* string = PyUnicode_FromStringAndSize(text, close - text);
    if (string == nullptr) raise_python_error();
    p = close + 1;
    return string;
  }
  for (const auto& [word, object] : {std::pair{std::string_view("true"), Py_True},
                                     std::pair{std::string_view("false"), Py_False},
                                     std::pair{std::string_view("null"), Py_None}}) {
    if (std::string_view(p, static_cast<size_t>(end - p)).starts_with(word)) {
      p += word.size();
      return Py_NewRef(object);
    }
  }
  const bool negative = *p == '-';
  if (negative) ++p;
  const char* const digits = p;
  uint64_t magnitude = 0;
  while (p != end && *p >= '0' && *p <= '9' && p - digits < 18) {
    magnitude = magnitude * 10 + static_cast<uint64_t>(*p - '0');
    ++p;
  }
  const size_t length = static_cast<size_t>(p - digits);
  // No digits, a leading zero, -0, or a longer number (the test of what follows refuses a
  // fraction, an exponent and a 19th digit).
  if (length == 0 || (length > 1 && *digits == '0') || (negative && magnitude == 0)) {
    return nullptr;
  }
  const auto value = static_cast<int64_t>(magnitude);
  PyObject* number = PyLong_FromLongLong(negative ? -value : value);
  if (number == nullptr) raise_python_error();
  return number;
}

// The properties dict of a text of the commonest edge shapes, one object of at most 16 plain
// scalars (integers of at most 18 digits, ASCII texts without escapes, true, false, null) under
// ASCII names without escapes, in strictly ascending name order and with no whitespace
// (`{"since":2012,"w":"x"}`), read in one pass over its bytes; an invalid object for any other
// text, which read_properties_dict then reads. The JSON reader's checks and dispatch per token
// cost a hub's out_edges about a quarter of its conversion. The dict is the one
// read_properties_dict makes of the text: the same names through `names`, in the same order,
// and values of the same types.
nb::object plain_properties_dict(std::string_view text, TextNames& names) {
  const char* p = text.data();
  const char* const end = p + text.size();
  if (p == end || *p != '{') return {};
  ++p;
  PendingProperties pending;
  std::string_view last;
  while (true) {
    if (p == end || *p != '"') return {};
    const char* const name = p + 1;
    const char* const close = plain_text_end(name, end);
    if (close == nullptr) return {};
    const std::string_view key(name, static_cast<size_t>(close - name));
    p = close + 1;
    // Names out of order or repeated are the reader's to refuse.
    if (pending.count > 0 && !(last < key)) return {};
    if (p == end || *p != ':') return {};
    ++p;
    if (pending.count == PendingProperties::kSize) return {};
    PyObject* value = plain_value(p, end);
    if (value == nullptr) return {};
    // The name's str is borrowed until the next name's: a reference is held until the dict is
    // made.
    PyObject* string = names.get(key);
    Py_INCREF(string);
    pending.keys[pending.count] = string;
    pending.values[pending.count++] = value;
    last = key;
    if (p == end) return {};
    if (*p == '}') {
      if (p + 1 != end) return {};
      break;
    }
    if (*p != ',') return {};
    ++p;
  }
  return pending.into_dict(pending.count);
}

// The UUID text of the identifier the record before gave, made again only when it differs: the
// records of one node's edges share that node's end, and a scan's come grouped by source.
class IdTexts {
 public:
  nb::handle get(const core::NodeId& id) {
    if (!text_.is_valid() || !(id == id_)) {
      text_ = id_text(id);
      id_ = id;
    }
    return text_;
  }

 private:
  core::NodeId id_;
  nb::object text_;
};

// The edge dicts of one conversion: the names it repeats and the last text of each end.
struct EdgeTexts {
  NameStrings names;
  TextNames property_names;
  core::JsonReader reader{std::string_view()};  // reset for each edge's text
  IdTexts src;
  IdTexts dst;
  // Whether a text of this conversion was read by plain_properties_dict, recorded once.
  bool plain_read = false;
};

nb::dict edge_dict(const storage::EdgeRecord& record, EdgeTexts& texts) {
  const RecordKeys& keys = record_keys();
  NameStrings& names = texts.names;
  nb::dict out = sized_dict(5);
  set_item(out, keys.edge_type, names.get(record.edge_type));
  set_item(out, keys.src, texts.src.get(record.src));
  set_item(out, keys.dst, texts.dst.get(record.dst));
  set_item(out, keys.lsn, unsigned_int(record.lsn));
  set_item(out, keys.properties, record_properties_dict(record.properties, names));
  return out;
}

// edge_dict of an edge read as its stored text: the properties dict built straight from the
// overflow text, which must be one property-map object and nothing after it.
nb::dict edge_text_fields_dict(std::string_view edge_type, const core::NodeId& src,
                               const core::NodeId& dst, uint64_t lsn,
                               std::optional<std::string_view> text, EdgeTexts& texts) {
  const RecordKeys& keys = record_keys();
  nb::object properties;
  if (text) {
    if (plain_texts_enabled()) {
      properties = plain_properties_dict(*text, texts.property_names);
      if (properties.is_valid() && !texts.plain_read) {
        texts.plain_read = true;
        core::profile::record("RecordConversion.plain_text", 0);
      }
    }
    if (!properties.is_valid()) {
      core::JsonReader& r = texts.reader;
      r.reset(*text);
      properties = read_properties_dict(r, texts.property_names);
      r.finish();
    }
  } else {
    properties = nb::dict();
  }
  nb::dict out = sized_dict(5);
  set_item(out, keys.edge_type, texts.names.get(edge_type));
  set_item(out, keys.src, texts.src.get(src));
  set_item(out, keys.dst, texts.dst.get(dst));
  set_item(out, keys.lsn, unsigned_int(lsn));
  set_item(out, keys.properties, properties);
  return out;
}

nb::dict edge_text_dict(std::string_view edge_type, const storage::EdgeVersionText& edge,
                        EdgeTexts& texts) {
  return edge_text_fields_dict(edge_type, edge.src, edge.dst, edge.lsn, edge.text(), texts);
}

// Holds the cyclic collector off while a result is built: its many new containers would
// otherwise trigger repeated full passes over them, and none of them can form a cycle.
class CollectorPause {
 public:
  CollectorPause() : was_enabled_(PyGC_Disable() != 0) {}
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  bool was_enabled_;
};

template <class Texts, class Record, class ToDict>
nb::list records_to_list(const std::vector<Record>& records, ToDict&& to_dict) {
  const CollectorPause pause;
  Texts names;
  nb::list out = nb::steal<nb::list>(PyList_New(static_cast<Py_ssize_t>(records.size())));
  if (!out.is_valid()) raise_python_error();
  for (size_t i = 0; i < records.size(); ++i) {
    // PyList_SetItem steals the reference, and cannot fail for an index within the list.
    PyList_SetItem(out.ptr(), static_cast<Py_ssize_t>(i),
                   to_dict(records[i], names).release().ptr());
  }
  return out;
}

}  // namespace

nb::object unsigned_int(uint64_t n) {
  nb::object out = nb::steal(PyLong_FromUnsignedLongLong(n));
  if (!out.is_valid()) raise_python_error();
  return out;
}

nb::dict node_record_to_dict(const storage::NodeRecord& record) {
  NameStrings names;
  return node_record_dict(record, names);
}

std::optional<nb::object> node_text_to_dict(const storage::NodeVersionText& version,
                                            const catalog::LabelDict& labels,
                                            std::string_view label) {
  nb::object properties;  // made by the text's reading
  uint64_t schema_version = 0;
  std::vector<uint32_t> label_ids;
  TextNames property_names;
  try {
    core::read_node_record_text(
        *version.text,
        [&](core::JsonReader& r) { properties = read_properties_dict(r, property_names); },
        schema_version, label_ids);
  } catch (const UnorderedNames&) {
    return std::nullopt;
  }
  if (!properties.is_valid()) properties = nb::dict();  // a text of no properties value
  const std::set<std::string> label_names =
      version.fallback_label
          ? storage::sst::nodes::label_names_from_ids(label_ids, labels, *version.fallback_label)
          : storage::label_names_from_ids(label_ids, labels);
  if (!label.empty() && !label_names.contains(std::string(label))) return nb::none();
  NameStrings names;
  return node_fields_dict(version.id, label_names, version.lsn, schema_version, properties, names);
}

nb::dict edge_record_to_dict(const storage::EdgeRecord& record) {
  EdgeTexts texts;
  return edge_dict(record, texts);
}

std::optional<nb::list> edge_versions_to_list(
    std::string_view edge_type, const std::vector<storage::EdgeLookupVersion>& edges) {
  try {
    return records_to_list<EdgeTexts>(
        edges, [&](const storage::EdgeLookupVersion& edge, EdgeTexts& texts) {
          if (const auto* text = std::get_if<storage::EdgeVersionText>(&edge)) {
            return edge_text_dict(edge_type, *text, texts);
          }
          return edge_dict(std::get<storage::EdgeRecord>(edge), texts);
        });
  } catch (const UnorderedNames&) {
    return std::nullopt;
  }
}

std::optional<nb::list> edge_rows_to_list(std::string_view edge_type,
                                          const storage::SoleTableEdgeRows& edges) {
  const storage::sst::edges::KeyEdgeRows& rows = edges.rows;
  size_t live = 0;
  for (const uint8_t tombstone : rows.tombstones) live += tombstone == 0;
  try {
    const CollectorPause pause;
    EdgeTexts texts;
    nb::list out = nb::steal<nb::list>(PyList_New(static_cast<Py_ssize_t>(live)));
    if (!out.is_valid()) raise_python_error();
    Py_ssize_t i = 0;
    for (uint64_t j = 0; j < rows.partners.size(); ++j) {
      if (rows.tombstones[j]) continue;
      const core::NodeId& partner = rows.partners[j];
      nb::dict edge = edge_text_fields_dict(edge_type, edges.incoming ? partner : edges.node,
                                            edges.incoming ? edges.node : partner, rows.lsns[j],
                                            edges.properties.overflow_text(j), texts);
      // PyList_SetItem steals the reference, and cannot fail for an index within the list.
      PyList_SetItem(out.ptr(), i++, edge.release().ptr());
    }
    return out;
  } catch (const UnorderedNames&) {
    return std::nullopt;
  }
}

nb::list node_records_to_list(const std::vector<storage::NodeRecord>& records) {
  return records_to_list<NameStrings>(records, node_record_dict);
}

nb::list edge_records_to_list(const std::vector<storage::EdgeRecord>& records) {
  return records_to_list<EdgeTexts>(records, edge_dict);
}

}  // namespace zelkra::py
