/*
 * Converts row dicts into property maps, reusing what the previous row left behind. A plain dict
 * is read into values_ by position, and by_name_ then tells fill_map in which order to place those
 * values; a row that read_plain refuses goes to py_dict_to_properties instead. The remembered keys
 * and their order carry over from row to row, while the values and byte counts belong to one row.
 * The values may view the row's own strings, so reading and filling stay within one convert call.
 */
#include "zelkra/py/convert/row_property_converter.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "zelkra/py/calls/errors.h"
#include "zelkra/py/convert/property_map_reserve.h"

namespace zelkra::py {

RowPropertyConverter::RowPropertyConverter(std::initializer_list<std::string_view> skip,
                                           PropertyMapReserve* reserve)
    : skip_(skip) {
  if (reserve != nullptr) kept_ = reserve->take_all();
}

core::PropertyMap RowPropertyConverter::convert(nb::handle row) {
  // Reset first: the fallback never reaches finish_count, so its map must report 0 rather than the
  // previous row's bytes.
  kept_bytes_ = 0;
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
    // After the first difference every later key is converted again. With a, b, c remembered and a
    // row a, x, c, the keys from position 1 on are dropped, then x and c are appended.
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
      // An empty placeholder keeps values_ on the same positions as keys_.
      values_.emplace_back();
      continue;
    }
    std::optional<PlainPropertyValue> converted = plain_property_value(value);
    // Stopping midway leaves usable state: the remembered keys are either untouched or a shorter
    // list with ordered_ false, which a later plain row orders again.
    if (!converted) return false;
    values_.push_back(std::move(*converted));
  }
  // A row that is only a prefix of the remembered keys, such as a, b after a, b, c, never meets a
  // difference in the loop, so the surplus is dropped here.
  if (same_keys && position != keys_.size()) forget_keys_from(position);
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
  std::sort(by_name_.begin(), by_name_.end(),
            [&](uint32_t a, uint32_t b) { return keys_[a].name < keys_[b].name; });
  ordered_ = true;
}

core::PropertyMap RowPropertyConverter::fill_map() {
  text_bytes_ = 0;
  texts_short_ = true;
  core::PropertyMap kept;
  if (!kept_.empty()) {
    kept = std::move(kept_.back());
    kept_.pop_back();
    if (refill(kept)) {
      finish_count(kept.size());
      return kept;
    }
  }
  // Ascending names, each placed after the last: the map takes every entry without a search.
  // The kept map's nodes are taken over first, renamed.
  core::PropertyMap properties;
  for (const uint32_t i : by_name_) {
    if (!kept.empty()) {
      // A key can be changed only while its node is outside a map. With three kept nodes and five
      // names, three are renamed and two allocated; surplus nodes are freed with `kept`.
      auto node = kept.extract(kept.begin());
      node.key() = keys_[i].name;
      assign_plain_value(node.mapped(), std::move(values_[i]));
      count_entry(node.key(), node.mapped());
      properties.insert(properties.end(), std::move(node));
    } else {
      auto entry =
          properties.emplace_hint(properties.end(), std::piecewise_construct,
                                  std::forward_as_tuple(keys_[i].name), std::forward_as_tuple());
      assign_plain_value(entry->second, std::move(values_[i]));
      count_entry(entry->first, entry->second);
    }
  }
  finish_count(properties.size());
  return properties;
}

bool RowPropertyConverter::refill(core::PropertyMap& kept) {
  if (kept.size() != by_name_.size()) return false;
  auto entry = kept.begin();
  for (const uint32_t i : by_name_) {
    // All names are compared before any value moves, because fill_map still needs values_ intact
    // after a false.
    if (entry->first != keys_[i].name) return false;
    ++entry;
  }
  entry = kept.begin();
  for (const uint32_t i : by_name_) {
    assign_plain_value(entry->second, std::move(values_[i]));
    count_entry(entry->first, entry->second);
    ++entry;
  }
  return true;
}

namespace {

// The heap room of a text: none while it fits in the string itself.
size_t heap_room(const std::string& text) {
  return text.capacity() > std::string().capacity() ? text.capacity() + 1 : 0;
}

}  // namespace

void RowPropertyConverter::count_entry(const std::string& name, const core::Value& value) {
  const std::string* text = std::get_if<std::string>(&value.data());
  for (const std::string* held : {&name, text}) {
    if (held == nullptr) continue;
    if (held->capacity() > PropertyMapReserve::kMaxTextBytes) texts_short_ = false;
    text_bytes_ += heap_room(*held);
  }
}

void RowPropertyConverter::finish_count(size_t size) {
  // One overlong text or a total beyond the budget makes the whole map count as 0.
  const size_t bytes = size * PropertyMapReserve::kNodeBytes + text_bytes_;
  kept_bytes_ =
      texts_short_ && bytes <= PropertyMapReserve::kBudgetBytes ? static_cast<uint32_t>(bytes) : 0;
}

}  // namespace zelkra::py
