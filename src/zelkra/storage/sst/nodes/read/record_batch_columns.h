// A node table batch's columns by name and Arrow type: absent or of another type reads as
// none, or as an invariant failure where the column must be there.
#pragma once

#include <arrow/record_batch.h>

#include <string>
#include <string_view>

#include "zelkra/core/errors/storage_error.h"

namespace zelkra::storage::sst::nodes {

template <class ArrayT>
const ArrayT* column_as(const arrow::RecordBatch& batch, std::string_view name) {
  const auto column = batch.GetColumnByName(std::string(name));
  return column ? dynamic_cast<const ArrayT*>(column.get()) : nullptr;
}

// Throws StorageError::Invariant(text) when the column is absent or of another type.
template <class ArrayT>
const ArrayT& require(const arrow::RecordBatch& batch, std::string_view name, const char* text) {
  const ArrayT* array = column_as<ArrayT>(batch, name);
  if (array == nullptr) throw core::StorageError::invariant(text);
  return *array;
}

}  // namespace zelkra::storage::sst::nodes
