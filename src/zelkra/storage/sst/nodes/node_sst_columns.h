// Typed property columns: node rows to the record batch of a node SST, and one typed cell back
// to a Value.
//
//   declared       accepted Value                       stored                  read back
//   Bool           Bool                                 bool                    Bool
//   Int32          I64 in the int32 range               int32                   I64
//   Int64          I64                                  int64                   I64
//   Float32        F64 (finite values must fit)         nearest float           F64 (widened)
//   Float64        F64                                  double                  F64
//   Utf8           Str                                  utf8                    Str
//   LargeUtf8      Str                                  large_utf8              Str
//   Binary         Bytes                                binary                  Bytes
//   Date32         Date, or I64 in the int32 range      days                    Date
//   TimestampMicrosUtc  DateTime, or I64 (micros)       microseconds            DateTime
//   FloatVector{d} Vec of exactly d components          d floats                Vec
//   Int8Vector{d}  Vec of d (quantised) or VecI8 of d   scale f32 LE | d codes  VecI8
//   Json           any Value but Null                   tagged JSON text        parsed Value
//
// A missing property and Null are a null cell in every typed column; a null cell reads back as
// no value. Undeclared properties (Null ones included) go to __overflow_json as one compact
// JSON object, names ascending, values in the tagged form; none gives a null cell. A tombstone
// row has an empty label list, null property and overflow cells and schema version 0.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "zelkra/catalog/schema/schema.h"
#include "zelkra/core/value/value.h"
#include "zelkra/storage/sst/nodes/node_sst_row.h"

namespace arrow {
class Array;
class RecordBatch;
class Schema;
}  // namespace arrow

namespace zelkra::storage::sst::nodes {

// The declared type's name without its dimension, as messages print it ("FloatVector").
const char* data_type_name(catalog::DataType::Kind kind);

// One record batch of `rows` (at least one) in input order, with the columns of `schema`, which
// node_sst_schema built from `properties`. Checks neither the id order nor anything across
// batches. Throws StorageError: the version decode error unchanged, a refused value
// (StorageError::Invariant naming the property), or "node batch build: ..." when Arrow refuses.
std::shared_ptr<arrow::RecordBatch> build_node_columns(
    const std::shared_ptr<arrow::Schema>& schema, std::span<const catalog::PropertyDef> properties,
    std::span<const NodeSstRow> rows);

// The cell at `row` (the caller keeps it in bounds) of a typed column declared `type`: no value
// for a null cell, whatever the column's type. Throws StorageError::Invariant when the column is
// not of the declared type's array kind, StorageError::Json when a Json cell does not parse.
std::optional<core::Value> column_value_at(const arrow::Array& column, int64_t row,
                                           const catalog::DataType& type);

}  // namespace zelkra::storage::sst::nodes
