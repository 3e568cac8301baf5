/*
 * Turns a list of labels into one node value per label, carrying the label's name, its indexed
 * properties and its constraint names. Each node's id is computed from the label text alone, so
 * the same label gets the same id on every call, whatever the schema holds.
 */
#include "zelkra/query/exec/schema_overview.h"

#include <utility>

namespace zelkra::query::exec::schema {
namespace {

constexpr uint64_t kFnvPrime = 0x100000001b3ull;

// Writes exactly eight bytes, highest first, so the id does not depend on the host's byte order.
void put_big_endian(uint64_t value, uint8_t* out) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
}

}  // namespace

core::NodeId schema_overview_node_id(std::string_view label) {
  uint64_t plain = 0xcbf29ce484222325ull;
  // The same start value with its 32-bit halves swapped, so the two running hashes differ from the
  // outset.
  uint64_t shifted = 0x84222325cbf29ce4ull;
  for (const char c : label) {
    // Going through uint8_t keeps a non-ASCII char from being sign-extended into the upper bits
    // where char is signed.
    const uint64_t byte = static_cast<uint8_t>(c);
    plain = (plain ^ byte) * kFnvPrime;
    shifted = (shifted ^ (byte << 17)) * kFnvPrime;
  }
  core::NodeId id;
  put_big_endian(shifted, id.bytes.data());
  put_big_endian(plain, id.bytes.data() + 8);
  return id;
}

std::vector<RuntimeValue> schema_overview_rows(std::vector<std::string> labels,
                                               const catalog::Schema& schema) {
  std::vector<RuntimeValue> rows;
  rows.reserve(labels.size());
  for (std::string& label : labels) {
    RuntimeValue::List indexes;
    // A label the schema does not define still gets a row, with an empty index list.
    if (const auto def = schema.labels.find(label); def != schema.labels.end()) {
      for (const catalog::PropertyDef& property : def->second.properties) {
        if (property.indexed) indexes.push_back(RuntimeValue::string(property.name));
      }
    }
    RuntimeValue::List constraints;
    for (const catalog::Constraint& constraint : schema.constraints) {
      if (constraint.label == label) constraints.push_back(RuntimeValue::string(constraint.name));
    }
    NodeValue node;
    node.id = schema_overview_node_id(label);
    node.properties.emplace("name", RuntimeValue::string(label));
    node.properties.emplace("indexes", RuntimeValue::list(std::move(indexes)));
    node.properties.emplace("constraints", RuntimeValue::list(std::move(constraints)));
    // The label is moved last because the lookups, the id and the name property above all read it.
    node.labels.insert(std::move(label));
    rows.push_back(RuntimeValue::node(std::move(node)));
  }
  return rows;
}

}  // namespace zelkra::query::exec::schema
