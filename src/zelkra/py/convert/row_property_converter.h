// The properties of the rows of one merge call (merge_nodes, merge_edges), converted row after
// row by one converter.
//
// The rows of a call mostly share their keys, often as the very same str objects in the same
// order (rows made by dict(zip(keys, values)), by one literal, or by one JSON document). The
// converter keeps the previous row's keys (holding references, so that an object it remembers
// can never be another str at the same address) with their UTF-8 names and their order by name.
// A row whose keys are those same objects in the same order converts no key again and fills its
// map in ascending order at the end, without comparing names. Any other row has its keys
// converted and ordered, and remembered for the next row.
//
// Given a reserve, each row's map is made from a kept map (property_map_reserve.h): refilled in
// place when it holds the row's names, else rebuilt from its nodes.
//
// The result and every error, including which entry fails first, are those of
// py_dict_to_properties(row, skip).
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/core/value/value.h"
#include "zelkra/py/convert/property_conversion.h"

namespace zelkra::py {

namespace nb = nanobind;

class PropertyMapReserve;

class RowPropertyConverter {
 public:
  // `skip`: the identifier entries of the rows, left out of their properties. `reserve`: where
  // kept maps come from, or null.
  explicit RowPropertyConverter(std::initializer_list<std::string_view> skip,
                                PropertyMapReserve* reserve = nullptr);

  // Needs the GIL, as does the destructor (it drops the references to remembered keys).
  core::PropertyMap convert(nb::handle row);
  // The bytes of the map last returned when a reserve may keep it, else 0.
  uint32_t last_kept_bytes() const { return kept_bytes_; }

 private:
  struct RowKey {
    nb::object object;  // an exact str
    std::string name;   // its UTF-8 form
    bool skipped = false;
  };

  // Reads the row straight from the dict into values_, or returns false when an entry would run
  // Python code (a key that is not an exact str, a value that is not None, bool, or an exact
  // int, float or str): the caller then converts the row through a snapshot of its items.
  bool read_plain(PyObject* dict);
  // Forgets the remembered keys from `position` on, and their order.
  void forget_keys_from(size_t position);
  void order_keys();
  // The map of the row just read, from a kept map when there is one.
  core::PropertyMap fill_map();
  // Refills `kept` in place when it holds exactly the row's names; false otherwise.
  bool refill(core::PropertyMap& kept);
  // Counts the entry's texts into the bytes of the map being filled.
  void count_entry(const std::string& name, const core::Value& value);
  // kept_bytes_ for a filled map of `size` entries.
  void finish_count(size_t size);

  std::vector<std::string_view> skip_;
  std::vector<RowKey> keys_;       // the keys of the last row read straight, in dict order
  std::vector<uint32_t> by_name_;  // positions in keys_ of its kept keys, ascending by name
  bool ordered_ = false;           // by_name_ matches keys_
  // The row's values by position; the texts are views into the row's own str values.
  std::vector<PlainPropertyValue> values_;
  std::vector<core::PropertyMap> kept_;  // the reserve's maps, used from the back
  uint32_t kept_bytes_ = 0;
  size_t text_bytes_ = 0;    // the heap room of the texts of the map being filled
  bool texts_short_ = true;  // none of them beyond PropertyMapReserve::kMaxTextBytes
};

}  // namespace zelkra::py
