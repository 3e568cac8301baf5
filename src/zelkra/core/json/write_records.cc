/*
 * Turns node and edge records into compact JSON and reads them back. Both encoders share one
 * routine, where a null labels pointer marks an edge. Every reader goes through one decoding
 * template that walks the object or array form and hands the properties value to a callback, which
 * decides what is kept: a map, a flat list, one property or nothing. That callback has to consume
 * exactly one value, or the walk loses its place. Absent fields are left as the caller set them,
 * so defaults have to be in place before decoding starts.
 */
#include "zelkra/core/json/write_records.h"

#include <algorithm>
#include <charconv>
#include <iterator>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/json/json_reader.h"
#include "zelkra/core/json/json_writer.h"
#include "zelkra/core/json/node_record_text.h"
#include "zelkra/core/json/tagged_json.h"

namespace zelkra::core {
namespace {

// Writes over whatever `out` held. A null `labels` leaves the member out altogether, while an
// empty vector still writes "labels":[].
void encode_into(const PropertyMap& properties, uint64_t schema_version,
                 const std::vector<uint32_t>* labels, std::string& out) {
  out.clear();
  out += "{\"properties\":";
  json::serialize_property_map(properties, out);
  out += ",\"schema_version\":";
  append_json_int(out, schema_version);
  if (labels) {
    out += ",\"labels\":[";
    for (size_t i = 0; i < labels->size(); ++i) {
      if (i > 0) out.push_back(',');
      append_json_int(out, (*labels)[i]);
    }
    out.push_back(']');
  }
  out.push_back('}');
}

std::string encode(const PropertyMap& properties, uint64_t schema_version,
                   const std::vector<uint32_t>* labels) {
  std::string out;
  out.reserve(128);
  encode_into(properties, schema_version, labels, out);
  return out;
}

std::vector<uint32_t> read_labels(JsonReader& r) {
  r.begin_array();
  std::vector<uint32_t> labels;
  while (r.next_element()) labels.push_back(r.read_u32());
  r.end_array();
  return labels;
}

// Reads one property-map object into `out` with deserialize_property_map's content: ascending
// by name, a repeated name keeping its later value. Written maps are already in order.
void read_property_list(JsonReader& r, PropertyList& out) {
  // The text names the expected type in the error, so a list here is refused with the same words
  // as in the map reading.
  r.begin_object("a map");
  out.clear();
  bool ordered = true;
  while (const auto key = r.next_key()) {
    std::string name(*key);
    r.expect_colon();
    Value value = Value::deserialize_json(r);
    // The test is strict, so an equal neighbour clears the flag as well: {"a":1,"a":2} must reach
    // the pass below that drops repeats.
    if (!out.empty() && !(out.back().first < name)) ordered = false;
    out.emplace_back(std::move(name), std::move(value));
  }
  r.end_object();
  if (ordered) return;
  // Stability matters: equal names stay in reading order, which is what lets the next loop find
  // the latest value at the end of each run.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Of each run of equal names the last one read stays.
  size_t kept = 0;
  // For b:1, a:2, b:3 the sorted list is a:2, b:1, b:3. Index 0 stays, index 1 is passed over
  // because b follows again, index 2 moves to slot 1, and the erase cuts the list to two entries.
  for (size_t i = 0; i < out.size(); ++i) {
    if (i + 1 < out.size() && out[i + 1].first == out[i].first) continue;
    // An entry already in its slot is left alone, which avoids moving it onto itself.
    if (kept != i) out[kept] = std::move(out[i]);
    ++kept;
  }
  out.erase(out.begin() + static_cast<std::ptrdiff_t>(kept), out.end());
}

// Reads either form into the fields; `labels` is null for edge records. `read_properties`
// reads the properties value.
template <class ReadProperties>
void decode(std::string_view bytes, const char* expected, ReadProperties&& read_properties,
            uint64_t& schema_version, std::vector<uint32_t>* labels) {
  // The callback runs inside this block too, so a JsonError from a property value is converted
  // like any other. After a throw the output fields may be partly filled.
  try {
    JsonReader r(bytes);
    if (r.peek() == JsonKind::Array) {
      r.begin_array(expected);
      // The nesting gives the defaults for short arrays: [{},7] sets the version and leaves the
      // labels untouched.
      if (r.next_element()) {
        read_properties(r);
        if (r.next_element()) {
          schema_version = r.read_u64();
          // For an edge the third element is never asked for, so end_array refuses [{},1,[]],
          // although the object form skips a "labels" member.
          if (labels && r.next_element()) *labels = read_labels(r);
        }
      }
      r.end_array();  // a further element: trailing characters
    } else {
      r.begin_object(expected);
      bool seen_properties = false, seen_version = false, seen_labels = false;
      while (const auto key = r.next_key()) {
        if (*key == "properties") {
          // Checked before the value is read, so the callback runs at most once per record.
          if (seen_properties) throw r.duplicate_field("properties");
          seen_properties = true;
          r.expect_colon();
          read_properties(r);
        } else if (*key == "schema_version") {
          if (seen_version) throw r.duplicate_field("schema_version");
          seen_version = true;
          r.expect_colon();
          schema_version = r.read_u64();
        } else if (labels && *key == "labels") {
          if (seen_labels) throw r.duplicate_field("labels");
          seen_labels = true;
          r.expect_colon();
          *labels = read_labels(r);
        } else {
          // An edge's "labels" ends up here as well. Unknown names are not tracked, so they may
          // repeat.
          r.expect_colon();
          r.skip_value();
        }
      }
      r.end_object();
    }
    // Refuses text after the record, as in "{} x".
    r.finish();
  } catch (const JsonError& e) {
    throw StorageError::json(e);
  }
}

}  // namespace

std::string NodeWriteRecord::to_json(const NodeWriteRecord& record) {
  return encode(record.properties, record.schema_version, &record.labels);
}

void NodeWriteRecord::to_json(const NodeWriteRecord& record, std::string& out) {
  encode_into(record.properties, record.schema_version, &record.labels, out);
}

NodeWriteRecord NodeWriteRecord::from_json(std::string_view bytes) {
  NodeWriteRecord record;
  decode(
      bytes, "struct NodeWriteRecord",
      [&](JsonReader& r) { record.properties = json::deserialize_property_map(r); },
      record.schema_version, &record.labels);
  return record;
}

// The version is read and checked but then dropped. Property values are only skipped, so a badly
// formed tagged value that from_json refuses can pass here.
std::vector<uint32_t> NodeWriteRecord::labels_from_json(std::string_view bytes) {
  std::vector<uint32_t> labels;
  uint64_t schema_version = 0;
  decode(
      bytes, "struct NodeWriteRecord", [](JsonReader& r) { r.skip_value(); }, schema_version,
      &labels);
  return labels;
}

// Nothing is reset here: the caller presets both outputs, and `read_properties` is not called when
// the record has no properties.
void read_node_record_text(std::string_view bytes,
                           const std::function<void(JsonReader&)>& read_properties,
                           uint64_t& schema_version, std::vector<uint32_t>& labels) {
  decode(bytes, "struct NodeWriteRecord", read_properties, schema_version, &labels);
}

FlatNodeWriteRecord FlatNodeWriteRecord::from_json(std::string_view bytes, PropertyList& scratch) {
  FlatNodeWriteRecord record;
  decode(
      bytes, "struct NodeWriteRecord",
      [&](JsonReader& r) {
        read_property_list(r, scratch);
        // Sized exactly: the record may be kept.
        record.properties.assign(std::make_move_iterator(scratch.begin()),
                                 std::make_move_iterator(scratch.end()));
        // Drops the moved-from entries but keeps the capacity for the next record.
        scratch.clear();
      },
      record.schema_version, &record.labels);
  return record;
}

void FlatNodeWriteRecord::read_into(std::string_view bytes, PropertyList& properties,
                                    uint64_t& schema_version, std::vector<uint32_t>& labels) {
  // Without these resets a record such as {} would report the previous record's values, since
  // decode writes only the fields it finds.
  properties.clear();
  schema_version = 0;
  labels.clear();
  decode(
      bytes, "struct NodeWriteRecord", [&](JsonReader& r) { read_property_list(r, properties); },
      schema_version, &labels);
}

std::string EdgeWriteRecord::to_json(const EdgeWriteRecord& record) {
  return encode(record.properties, record.schema_version, nullptr);
}

EdgeWriteRecord EdgeWriteRecord::from_json(std::string_view bytes) {
  EdgeWriteRecord record;
  decode(
      bytes, "struct EdgeWriteRecord",
      [&](JsonReader& r) { record.properties = json::deserialize_property_map(r); },
      record.schema_version, nullptr);
  return record;
}

// The result stays empty both when the name is missing and when the record has no properties at
// all. The rest of the record is still walked to its end, so a fault after the property is refused
// too.
std::optional<Value> EdgeWriteRecord::property_from_json(std::string_view bytes,
                                                         std::string_view name) {
  std::optional<Value> value;
  uint64_t schema_version = 0;
  decode(
      bytes, "struct EdgeWriteRecord",
      [&](JsonReader& r) { value = json::deserialize_one_property(r, name); }, schema_version,
      nullptr);
  return value;
}

}  // namespace zelkra::core
