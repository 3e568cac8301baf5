#include "zelkra/py/row_property_converter.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "zelkra/py/errors.h"
#include "zelkra/py/property_conversion.h"

namespace zelkra::py {

RowPropertyConverter::RowPropertyConverter(std::initializer_list<std::string_view> skip)
    : skip_(skip) {}

core::PropertyMap RowPropertyConverter::convert(nb::handle row) {
  if (PyDict_CheckExact(row.ptr())) {
    if (auto plain = convert_plain(row.ptr())) return std::move(*plain);
  }
  return py_dict_to_properties(row, skip_);
}

std::optional<core::PropertyMap> RowPropertyConverter::convert_plain(PyObject* dict) {
  values_.clear();
  // True while the row's keys so far are the remembered keys at the same positions.
  bool same_keys = true;
  size_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t next = 0;
  for (; PyDict_Next(dict, &next, &key, &value); ++position) {
    if (!PyUnicode_CheckExact(key)) return std::nullopt;
    if (!same_keys || position >= keys_.size() || keys_[position].object.ptr() != key) {
      if (same_keys) {
        forget_keys_from(position);
        same_keys = false;
      }
      Py_ssize_t size = 0;
      const char* data = PyUnicode_AsUTF8AndSize(key, &size);
      if (data == nullptr) raise_python_error();
      std::string name(data, static_cast<size_t>(size));
      const bool skipped = std::find(skip_.begin(), skip_.end(), name) != skip_.end();
      keys_.push_back({nb::borrow(key), std::move(name), skipped});
    }
    if (keys_[position].skipped) {
      values_.emplace_back();
      continue;
    }
    std::optional<core::Value> converted = plain_property_value(value);
    if (!converted) return std::nullopt;
    values_.push_back(std::move(*converted));
  }
  if (same_keys && position != keys_.size()) forget_keys_from(position);
  if (!ordered_) order_keys();

  // Ascending names, each placed after the last: the map takes every entry without a search.
  core::PropertyMap properties;
  for (const uint32_t i : by_name_) {
    properties.emplace_hint(properties.end(), std::piecewise_construct,
                            std::forward_as_tuple(keys_[i].name),
                            std::forward_as_tuple(std::move(values_[i])));
  }
  return properties;
}

void RowPropertyConverter::forget_keys_from(size_t position) {
  keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(position), keys_.end());
  by_name_.clear();
  ordered_ = false;
}

// The keys of one dict are distinct exact str, so their UTF-8 names are distinct too.
void RowPropertyConverter::order_keys() {
  by_name_.clear();
  for (uint32_t i = 0; i < keys_.size(); ++i) {
    if (!keys_[i].skipped) by_name_.push_back(i);
  }
  std::sort(by_name_.begin(), by_name_.end(),
            [&](uint32_t a, uint32_t b) { return keys_[a].name < keys_[b].name; });
  ordered_ = true;
}

}  // namespace zelkra::py
