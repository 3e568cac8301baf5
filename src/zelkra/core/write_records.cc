/*
 * Writes node and edge write records as JSON and reads them back. Both kinds go through one
 * encoder and one decoder, and a null labels pointer selects the edge form. The encoder produces
 * an object, while the decoder also accepts an array with the fields in the same order. JSON
 * errors leave the decoder as storage errors.
 */
#include "zelkra/core/write_records.h"

#include <charconv>

#include "zelkra/core/json_reader.h"
#include "zelkra/core/storage_error.h"
#include "zelkra/core/tagged_json.h"

namespace zelkra::core {
namespace {

template <class Int>
void append_int(std::string& out, Int value) {
  // The longest 64-bit integer takes 20 characters, so to_chars cannot run out of room and its
  // error code needs no check.
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

std::string encode(const PropertyMap& properties, uint64_t schema_version,
                   const std::vector<uint32_t>* labels) {
  std::string out;
  out.reserve(128);
  out += "{\"properties\":";
  json::serialize_property_map(properties, out);
  out += ",\"schema_version\":";
  append_int(out, schema_version);
  // A node without labels still writes an empty array; only a null pointer leaves the member out.
  if (labels) {
    out += ",\"labels\":[";
    for (size_t i = 0; i < labels->size(); ++i) {
      if (i > 0) out.push_back(',');
      append_int(out, (*labels)[i]);
    }
    out.push_back(']');
  }
  out.push_back('}');
  return out;
}

std::vector<uint32_t> read_labels(JsonReader& r) {
  r.begin_array();
  std::vector<uint32_t> labels;
  while (r.next_element()) labels.push_back(r.read_u32());
  r.end_array();
  return labels;
}

// Reads either form into the fields; `labels` is null for edge records.
void decode(std::string_view bytes, const char* expected, PropertyMap& properties,
            uint64_t& schema_version, std::vector<uint32_t>* labels) {
  try {
    JsonReader r(bytes);
    if (r.peek() == JsonKind::Array) {
      r.begin_array(expected);
      // Elements are positional: properties, version, labels. An array that ends early leaves the
      // remaining fields as the caller initialised them, and for an edge a third element is left
      // for end_array to meet.
      if (r.next_element()) {
        properties = json::deserialize_property_map(r);
        if (r.next_element()) {
          schema_version = r.read_u64();
          if (labels && r.next_element()) *labels = read_labels(r);
        }
      }
      r.end_array();  // a further element: trailing characters
    } else {
      r.begin_object(expected);
      // The flags only detect repeats; a member that does not appear raises nothing in this loop
      // and its field keeps its initial value.
      bool seen_properties = false, seen_version = false, seen_labels = false;
      while (const auto key = r.next_key()) {
        if (*key == "properties") {
          if (seen_properties) throw r.duplicate_field("properties");
          seen_properties = true;
          r.expect_colon();
          properties = json::deserialize_property_map(r);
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
          // The value of an unknown member must be consumed before the next key can be read. An
          // edge's labels member lands here too, since the branch above needs a non-null pointer.
          r.expect_colon();
          r.skip_value();
        }
      }
      r.end_object();
    }
    r.finish();
  } catch (const JsonError& e) {
    // A JsonError thrown while reading the property map or the labels is converted here as well.
    throw StorageError::json(e);
  }
}

}  // namespace

std::string NodeWriteRecord::to_json(const NodeWriteRecord& record) {
  return encode(record.properties, record.schema_version, &record.labels);
}

NodeWriteRecord NodeWriteRecord::from_json(std::string_view bytes) {
  NodeWriteRecord record;
  decode(bytes, "struct NodeWriteRecord", record.properties, record.schema_version, &record.labels);
  return record;
}

std::string EdgeWriteRecord::to_json(const EdgeWriteRecord& record) {
  return encode(record.properties, record.schema_version, nullptr);
}

EdgeWriteRecord EdgeWriteRecord::from_json(std::string_view bytes) {
  EdgeWriteRecord record;
  decode(bytes, "struct EdgeWriteRecord", record.properties, record.schema_version, nullptr);
  return record;
}

}  // namespace zelkra::core
