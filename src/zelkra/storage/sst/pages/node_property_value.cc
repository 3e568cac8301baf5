/*
 * Turns property Values into tagged bytes and back under the caps of NodePropertyLimits. Writing
 * takes two steps: a sizing walk that enforces the limits and returns the exact byte count, then
 * an encoder that appends without checking them. Reading moves a bounds-checked cursor over the
 * bytes and builds the Value recursively, or fills a tagged cell directly for the common scalars.
 * The walk and the cursor count depth and elements alike, so a change to one needs the same change
 * in the other. A limit broken while measuring is a precondition error; broken by encoded bytes,
 * it is corruption.
 */
#include "zelkra/storage/sst/pages/node_property_value.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/text/utf8_text.h"
#include "zelkra/storage/sst/pages/little_endian.h"
#include "zelkra/storage/sst/pages/node_property_format.h"

namespace zelkra::storage::sst::pages {

using core::StorageError;
using core::Value;

namespace {

// Sizes a Value tree without writing it. The element count runs across the whole tree, not per
// level, so one Measure serves one top-level value.
struct Measure {
  const NodePropertyLimits& limits;
  uint64_t elements = 0;

  // A wrapped total could slip under the byte limit, so overflow throws instead.
  static uint64_t add(uint64_t a, uint64_t b) {
    auto r = core::checked_add(a, b);
    if (!r) throw StorageError::invariant("streamed node property Value exceeds u64");
    return *r;
  }
  // Charges a vector's n components on top of the one element the vector itself costs. Comparing n
  // with what is left avoids a sum that could wrap, and the first test keeps the subtraction from
  // going below zero. With a limit of 10 and 4 used, n = 6 passes and n = 7 throws.
  void count(uint64_t n) {
    if (elements > limits.max_value_elements || n > limits.max_value_elements - elements) {
      throw StorageError::precondition("node property Value elements exceed " +
                                       std::to_string(limits.max_value_elements));
    }
    elements += n;
  }
  // Lengths and counts are written as four bytes, so a larger one has no encoding.
  static void length(uint64_t n, const char* what) {
    if (n > UINT32_MAX) throw StorageError::precondition(std::string(what) + " length exceeds u32");
  }

  // Returns the bytes encode_node_property_value appends for v, tag included. The top value is at
  // depth 0 and the limit is inclusive, so max_value_depth = 2 admits three levels. A List of an
  // I64 and a Null gives 5 + 9 + 1 = 15 bytes and 3 elements.
  uint64_t walk(const Value& v, uint64_t depth) {
    if (depth > limits.max_value_depth) {
      throw StorageError::precondition("node property Value depth exceeds " +
                                       std::to_string(limits.max_value_depth));
    }
    if (elements >= limits.max_value_elements) {
      throw StorageError::precondition("node property Value elements exceed " +
                                       std::to_string(limits.max_value_elements));
    }
    ++elements;
    uint64_t size = 0;
    switch (v.kind()) {
      case Value::Kind::Null:
        size = 1;
        break;
      case Value::Kind::Bool:
        size = 2;
        break;
      case Value::Kind::I64:
      case Value::Kind::F64:
      case Value::Kind::DateTime:
        size = 9;
        break;
      case Value::Kind::Date:
        size = 5;
        break;
      case Value::Kind::Str: {
        const auto& s = *v.get_if<std::string>();
        length(s.size(), "node property String");
        size = 5 + s.size();
        break;
      }
      case Value::Kind::Bytes: {
        const auto& s = *v.get_if<std::vector<uint8_t>>();
        length(s.size(), "node property Bytes");
        size = 5 + s.size();
        break;
      }
      case Value::Kind::Vec: {
        const auto& s = *v.get_if<std::vector<float>>();
        length(s.size(), "node property vector");
        count(s.size());
        // Tag, u32 count, then four bytes per float: 3 floats take 17 bytes and cost 4 elements.
        size = 5 + 4 * static_cast<uint64_t>(s.size());
        break;
      }
      case Value::Kind::VecI8: {
        const auto& s = *v.get_if<core::VecI8>();
        length(s.codes.size(), "node property int8 vector");
        count(s.codes.size());
        // The 9 is the tag, the u32 count and the f32 scale after the codes, so 3 codes take 12
        // bytes.
        size = 9 + s.codes.size();
        break;
      }
      case Value::Kind::List: {
        const auto& list = *v.get_if<Value::List>();
        length(list.size(), "node property List");
        size = 5;
        for (const Value& item : list) size = add(size, walk(item, depth + 1));
        break;
      }
      case Value::Kind::Map: {
        const auto& map = *v.get_if<Value::Map>();
        length(map.size(), "node property Map");
        size = 5;
        for (const auto& [key, item] : map) {
          if (key.size() > limits.max_name_bytes) {
            throw StorageError::precondition("node property Map key requires " +
                                             std::to_string(key.size()) + " bytes, above " +
                                             std::to_string(limits.max_name_bytes));
          }
          // A key has a u32 length but no tag, and costs no element. Key "ab" with a Bool item
          // adds 4 + 2 + 2 = 8 bytes.
          size = add(size, 4 + key.size());
          size = add(size, walk(item, depth + 1));
        }
        break;
      }
    }
    // Runs for nested values too, so an oversized child ends the walk before its later siblings
    // are visited.
    if (size > limits.max_value_bytes) {
      throw StorageError::precondition("encoded node property value exceeds " +
                                       std::to_string(limits.max_value_bytes) + " bytes");
    }
    return size;
  }
};

// Reads one encoded value front to back. It only views the buffer, which must outlive it, while
// the Values it builds hold their own copies.
struct Cursor {
  std::string_view bytes;
  const NodePropertyLimits& limits;
  uint64_t pos = 0;
  uint64_t elements = 0;

  // Every read passes through here, which keeps it inside the buffer. The position moves only
  // after both checks pass.
  std::string_view take(uint64_t n) {
    auto end = core::checked_add(pos, n);
    if (!end) throw_node_property_corrupted("node property Value cursor overflows");
    if (*end > bytes.size()) throw_node_property_corrupted("node property Value is truncated");
    std::string_view out = bytes.substr(pos, n);
    pos = *end;
    return out;
  }
  uint64_t u(size_t width) { return load_le(take(width), 0, width); }
  [[noreturn]] void too_many() const {
    throw_node_property_corrupted("node property Value elements exceed " +
                                  std::to_string(limits.max_value_elements));
  }
  // Rejects an excessive declared count before anything is allocated from it. It does not charge
  // the elements; vectors do that with add_elements, while List and Map items are charged one by
  // one in decode.
  uint64_t collection() {
    const uint64_t n = u(4);
    if (n > limits.max_value_elements) {
      throw_node_property_corrupted("node property Value collection exceeds " +
                                    std::to_string(limits.max_value_elements) + " elements");
    }
    return n;
  }
  void add_elements(uint64_t n) {
    auto sum = core::checked_add(elements, n);
    if (!sum) throw_node_property_corrupted("node property Value element count overflows");
    if (*sum > limits.max_value_elements) too_many();
    elements = *sum;
  }
  std::string text(std::string_view raw, const char* what) {
    if (auto bad = core::find_utf8_error(raw)) {
      throw_node_property_corrupted(std::string(what) + bad->description());
    }
    return std::string(raw);
  }

  // Decodes the value at the cursor and leaves the cursor just past it. The depth check comes
  // before the tag is read, so deeply nested input stops at the limit instead of using up the
  // stack.
  Value decode(uint64_t depth) {
    if (depth > limits.max_value_depth) {
      throw_node_property_corrupted("node property Value depth exceeds " +
                                    std::to_string(limits.max_value_depth));
    }
    // Keeps the increment below from wrapping to 0 when the limit itself is UINT64_MAX.
    if (elements == UINT64_MAX) {
      throw_node_property_corrupted("node property Value element count overflows");
    }
    // Compares the count before this value is added: with a limit of 3, the fourth value throws.
    if (elements++ >= limits.max_value_elements) too_many();
    const uint64_t tag = u(1);
    switch (tag) {
      case 0:
        return Value::null();
      case 1: {
        const uint64_t b = u(1);
        if (b > 1) throw_node_property_corrupted("node property Bool has a non-canonical byte");
        return Value::boolean(b == 1);
      }
      case 2:
        return Value::i64(static_cast<int64_t>(u(8)));
      case 9:
        return Value::datetime(static_cast<int64_t>(u(8)));
      case 3: {
        const uint64_t bits = u(8);
        double d;
        std::memcpy(&d, &bits, 8);
        return Value::f64(d);
      }
      case 8:
        // The signed cast restores negative days: bytes FF FF FF FF become -1.
        return Value::date(static_cast<int32_t>(static_cast<uint32_t>(u(4))));
      case 4: {
        const uint64_t n = u(4);
        return Value::str(text(take(n), "node property String is not UTF-8: "));
      }
      case 5: {
        std::string_view raw = take(u(4));
        return Value::bytes(std::vector<uint8_t>(raw.begin(), raw.end()));
      }
      case 6: {
        const uint64_t n = collection();
        // Charging and taking both come before the allocation, so a false count fails before
        // memory is reserved for it.
        add_elements(n);
        std::string_view raw = take(n * 4);
        std::vector<float> out(n);
        // data() of an empty vector may be null, which memcpy does not accept even for zero bytes.
        if (n != 0) std::memcpy(out.data(), raw.data(), n * 4);
        return Value::vec(std::move(out));
      }
      case 7: {
        const uint64_t n = collection();
        add_elements(n);
        std::string_view raw = take(n);
        std::vector<int8_t> codes(n);
        if (n != 0) std::memcpy(codes.data(), raw.data(), n);
        const uint32_t bits = static_cast<uint32_t>(u(4));
        float scale;
        std::memcpy(&scale, &bits, 4);
        return Value::vec_i8(std::move(codes), scale);
      }
      case 10: {
        const uint64_t n = collection();
        // Each item costs at least one element, so a count that cannot fit fails before any item
        // is decoded. Nothing is added here, since decode charges each item itself and would
        // otherwise count it twice.
        if (elements + n > limits.max_value_elements) too_many();
        Value::List list;
        // An item takes at least its tag byte, so the buffer size bounds the item count: a 20-byte
        // value claiming 1000 items reserves 20 slots.
        list.reserve(std::min<uint64_t>(n, bytes.size()));
        for (uint64_t i = 0; i < n; ++i) list.push_back(decode(depth + 1));
        return Value::list(std::move(list));
      }
      case 11: {
        const uint64_t n = collection();
        if (elements + n > limits.max_value_elements) too_many();
        Value::Map map;
        std::optional<std::string> previous;
        for (uint64_t i = 0; i < n; ++i) {
          const uint64_t key_length = u(4);
          if (key_length > limits.max_name_bytes) {
            throw_node_property_corrupted("node property Map key exceeds configured name ceiling");
          }
          std::string key = text(take(key_length), "node property Map key is not UTF-8: ");
          // Strict order also rules out duplicate keys, which the map would otherwise drop
          // silently. A copy of the key is kept for this because the key itself is moved into the
          // map.
          if (previous && !(*previous < key)) {
            throw_node_property_corrupted("node property Map keys are not strictly sorted");
          }
          previous = key;
          Value item = decode(depth + 1);
          // Keys arrive in ascending order, so the end is the right hint and spares a search per
          // entry.
          map.emplace_hint(map.end(), std::move(key), std::move(item));
        }
        return Value::map(std::move(map));
      }
      default:
        throw_node_property_corrupted("node property Value has unknown tag " + std::to_string(tag));
    }
  }
};

}  // namespace

uint64_t measure_node_property_value(const Value& value, const NodePropertyLimits& limits) {
  Measure m{limits};
  return m.walk(value, 0);
}

// Checks no limits and writes lengths in four bytes, so measure_node_property_value must have
// accepted the value first. Nested values are appended recursively to the same string.
void encode_node_property_value(const Value& v, std::string& out) {
  // The enum's numeric value is the tag, so Value::Kind must keep matching the case numbers in
  // Cursor::decode; renumbering it would make existing bytes unreadable.
  out.push_back(static_cast<char>(v.kind()));
  switch (v.kind()) {
    case Value::Kind::Null:
      break;
    case Value::Kind::Bool:
      out.push_back(*v.get_if<bool>() ? 1 : 0);
      break;
    case Value::Kind::I64:
      append_le(out, static_cast<uint64_t>(*v.get_if<int64_t>()), 8);
      break;
    case Value::Kind::F64: {
      uint64_t bits;
      std::memcpy(&bits, v.get_if<double>(), 8);
      append_le(out, bits, 8);
      break;
    }
    case Value::Kind::Str: {
      const auto& s = *v.get_if<std::string>();
      append_le(out, s.size(), 4);
      out.append(s);
      break;
    }
    case Value::Kind::Bytes: {
      const auto& s = *v.get_if<std::vector<uint8_t>>();
      append_le(out, s.size(), 4);
      out.append(reinterpret_cast<const char*>(s.data()), s.size());
      break;
    }
    case Value::Kind::Vec: {
      const auto& s = *v.get_if<std::vector<float>>();
      append_le(out, s.size(), 4);
      for (float f : s) {
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        append_le(out, bits, 4);
      }
      break;
    }
    case Value::Kind::VecI8: {
      const auto& s = *v.get_if<core::VecI8>();
      append_le(out, s.codes.size(), 4);
      out.append(reinterpret_cast<const char*>(s.codes.data()), s.codes.size());
      uint32_t bits;
      std::memcpy(&bits, &s.scale, 4);
      append_le(out, bits, 4);
      break;
    }
    case Value::Kind::Date:
      append_le(out, static_cast<uint32_t>(v.get_if<core::Date>()->days), 4);
      break;
    case Value::Kind::DateTime:
      append_le(out, static_cast<uint64_t>(v.get_if<core::DateTime>()->micros), 8);
      break;
    case Value::Kind::List: {
      const auto& list = *v.get_if<Value::List>();
      append_le(out, list.size(), 4);
      for (const Value& item : list) encode_node_property_value(item, out);
      break;
    }
    case Value::Kind::Map: {
      const auto& map = *v.get_if<Value::Map>();
      append_le(out, map.size(), 4);
      // The decoder demands strictly ascending keys, so this relies on the map iterating in that
      // order.
      for (const auto& [key, item] : map) {
        append_le(out, key.size(), 4);
        out.append(key);
        encode_node_property_value(item, out);
      }
      break;
    }
  }
}

Value decode_node_property_cell(std::string_view bytes, const NodePropertyLimits& limits) {
  if (bytes.empty() || bytes.size() > limits.max_value_bytes) {
    throw_node_property_corrupted("node property encoded Value has an invalid length");
  }
  Cursor cursor{bytes, limits};
  Value value = cursor.decode(0);
  // The value must fill the cell exactly: an I64 is 9 bytes, and a tenth is corruption.
  if (cursor.pos != bytes.size())
    throw_node_property_corrupted("node property Value has trailing bytes");
  if (value.kind() == Value::Kind::Null) {
    throw_node_property_corrupted("top-level Null must use the explicit property-cell state");
  }
  return value;
}

// A text cell needs the buffer to stay alive, and a cell of another kind needs its entry in others
// to stay. If decoding throws, neither cell nor others has been changed.
void decode_node_property_cell_into(std::string_view bytes, const NodePropertyLimits& limits,
                                    core::TaggedCell& cell, std::deque<Value>& others) {
  using Tag = core::TaggedCell::Tag;
  // The scalars in place, under the checks decode_node_property_cell applies to them (one
  // element within the limits, exact lengths, a canonical Bool byte, UTF-8 text); anything
  // else, faults included, goes through the full decoder.
  if (!bytes.empty() && bytes.size() <= limits.max_value_bytes && limits.max_value_elements >= 1) {
    const auto tag = static_cast<uint8_t>(bytes[0]);
    if (tag == 1 && bytes.size() == 2 && static_cast<uint8_t>(bytes[1]) <= 1) {
      cell.tag = Tag::Bool;
      cell.b = bytes[1] == 1;
      return;
    }
    if ((tag == 2 || tag == 3) && bytes.size() == 9) {
      const uint64_t bits = load_le(bytes, 1, 8);
      if (tag == 2) {
        cell.tag = Tag::Int;
        cell.i = static_cast<int64_t>(bits);
      } else {
        cell.tag = Tag::Float;
        std::memcpy(&cell.f, &bits, 8);
      }
      return;
    }
    // The stored length must account for the rest of the cell: "abc" is 8 bytes with length 3, and
    // 8 - 5 = 3.
    if (tag == 4 && bytes.size() >= 5 && load_le(bytes, 1, 4) == bytes.size() - 5 &&
        core::is_valid_utf8(bytes.substr(5))) {
      cell.tag = Tag::Text;
      cell.length = static_cast<uint32_t>(bytes.size() - 5);
      cell.text = bytes.data() + 5;
      return;
    }
  }
  // Appending to a deque leaves its existing elements in place, so pointers held by earlier cells
  // stay valid; a vector could move them when it grows.
  others.push_back(decode_node_property_cell(bytes, limits));
  cell.tag = Tag::Other;
  cell.other = &others.back();
}

}  // namespace zelkra::storage::sst::pages
