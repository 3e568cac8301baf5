/*
 * Converts Python row dicts to property maps, doing little work per row when successive rows share
 * their key objects. A plain dict is first read into keys and values held by position, then
 * written out in name order, into a map left from earlier calls if there is one. A row that this
 * path declines goes whole to the general conversion. The remembered keys, their order and the
 * kept maps carry over from row to row.
 */
#include "zelkra/py/row_property_converter.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "zelkra/py/errors.h"
#include "zelkra/py/property_map_reserve.h"

namespace zelkra::py {

RowPropertyConverter::RowPropertyConverter(std::initializer_list<std::string_view> skip,
                                           PropertyMapReserve* reserve)
    : skip_(skip) {
  if (reserve != nullptr) kept_ = reserve->take_all();
}

core::PropertyMap RowPropertyConverter::convert(nb::handle row) {
  // A declined row is converted again from its start, so values already read are simply dropped.
  if (PyDict_CheckExact(row.ptr()) && read_plain(row.ptr())) return fill_map();
  return py_dict_to_properties(row, skip_);
}

bool RowPropertyConverter::read_plain(PyObject* dict) {
  values_.clear();
  // True while the row's keys so far are the remembered keys at the same positions.
  bool same_keys = true;
  size_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t next = 0;
  for (; PyDict_Next(dict, &next, &key, &value); ++position) {
    if (!PyUnicode_CheckExact(key)) return false;
    // Identity is enough here: the held reference keeps a remembered key's address from being
    // reused. An equal name in another object only costs a fresh read.
    if (!same_keys || position >= keys_.size() || keys_[position].object.ptr() != key) {
      if (same_keys) {
        // With id, name, age remembered and a row of id, age, position 1 differs: name and age go,
        // then age is appended.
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
      // An empty placeholder keeps values_ aligned with keys_.
      values_.emplace_back();
      continue;
    }
    std::optional<PlainPropertyValue> converted = plain_property_value(value);
    if (!converted) return false;
    values_.push_back(std::move(*converted));
  }
  // The row ended early, so the remembered keys beyond it must not reach the map.
  if (same_keys && position != keys_.size()) forget_keys_from(position);
  // Can be pending even when the keys match, if an earlier row changed them and was then declined.
  if (!ordered_) order_keys();
  return true;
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
  // For name, id, age with id skipped, positions 0, 2 become 2, 0.
  std::sort(by_name_.begin(), by_name_.end(),
            [&](uint32_t a, uint32_t b) { return keys_[a].name < keys_[b].name; });
  ordered_ = true;
}

core::PropertyMap RowPropertyConverter::fill_map() {
  core::PropertyMap kept;
  if (!kept_.empty()) {
    kept = std::move(kept_.back());
    kept_.pop_back();
    if (refill(kept)) return kept;
  }
  // Ascending names, each placed after the last: the map takes every entry without a search.
  // The kept map's nodes are taken over first, renamed.
  core::PropertyMap properties;
  for (const uint32_t i : by_name_) {
    if (!kept.empty()) {
      auto node = kept.extract(kept.begin());
      node.key() = keys_[i].name;
      assign_plain_value(node.mapped(), std::move(values_[i]));
      properties.insert(properties.end(), std::move(node));
    } else {
      auto entry =
          properties.emplace_hint(properties.end(), std::piecewise_construct,
                                  std::forward_as_tuple(keys_[i].name), std::forward_as_tuple());
      assign_plain_value(entry->second, std::move(values_[i]));
    }
  }
  return properties;
}

bool RowPropertyConverter::refill(core::PropertyMap& kept) {
  // Equal sizes keep the walk below from passing the map's end.
  if (kept.size() != by_name_.size()) return false;
  auto entry = kept.begin();
  for (const uint32_t i : by_name_) {
    // All names are checked before any value moves, so on false fill_map still finds values_
    // intact.
    if (entry->first != keys_[i].name) return false;
    ++entry;
  }
  entry = kept.begin();
  for (const uint32_t i : by_name_) {
    assign_plain_value(entry->second, std::move(values_[i]));
    ++entry;
  }
  return true;
}

}  // namespace zelkra::py
