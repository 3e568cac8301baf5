/*
 * Gathers per-window value bounds row by row, packs them into one base64 text and reads a single
 * property's windows back. RowWindowBoundsBuilder::add finds the window from the row ordinal and
 * stretches its bounds, while merge joins two builders through widen. encode and
 * decode_row_window_bounds walk the same fields in the same order, so a change to one needs its
 * mirror in the other. A bound means something only while its flag is set, so the may_hold tests
 * look at the flags before the bounds.
 */
#include "zelkra/storage/sst/nodes/row_window_bounds.h"

#include <arrow/util/base64.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "zelkra/core/errors/storage_error.h"

namespace zelkra::storage::sst::nodes {

namespace {

constexpr std::string_view kMagic = "ZRWB";
constexpr uint8_t kVersion = 1;
constexpr std::string_view kPath = "<row-window-bounds>";

// Appends the low `bytes` bytes of `v`, least first: put(out, 0x1234, 2) appends 0x34, then 0x12.
// Higher bits are dropped, so the value must fit its field.
void put(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Reads the stored form front to back; any short read is corruption.
struct Reader {
  std::string_view b;
  size_t at = 0;
  uint64_t take(int bytes) {
    // `at` never passes b.size(), so the subtraction cannot wrap, whereas a sum of `at` and a
    // large length could.
    if (b.size() - at < static_cast<size_t>(bytes)) fail("truncated");
    uint64_t v = 0;
    // The step through uint8_t keeps a byte of 0x80 or more from sign-extending over the higher
    // bytes.
    for (int i = 0; i < bytes; ++i) v |= uint64_t{static_cast<uint8_t>(b[at + i])} << (8 * i);
    at += static_cast<size_t>(bytes);
    return v;
  }
  // The view points into the bytes being read, so those must outlive it.
  std::string_view text(size_t n) {
    if (b.size() - at < n) fail("truncated");
    std::string_view s = b.substr(at, n);
    at += n;
    return s;
  }
  [[noreturn]] static void fail(const std::string& detail) {
    throw core::StorageError::corrupted(std::string(kPath), "row window bounds " + detail);
  }
};

}  // namespace

bool RowWindowBound::may_hold_integer(int64_t lo, int64_t hi) const {
  if ((flags & kFloat) != 0) return true;
  // Two closed ranges meet when each starts no later than the other ends: for held 5..9, [9, 12]
  // passes and [10, 12] does not.
  return (flags & kIntegers) != 0 && least <= hi && lo <= greatest;
}

bool RowWindowBound::may_hold_text(const std::optional<std::string>& lo,
                                   const std::optional<std::string>& hi) const {
  if ((flags & kTexts) == 0) return false;
  // least_text may be a cut prefix, which sorts at or before the real least text, so a `hi` below
  // it is below every held text.
  if (hi && std::string_view(*hi) < std::string_view(least_text)) return false;
  if (lo) {
    // Every held text is at most greatest_text, or (cut) starts with at most its bytes.
    const std::string_view low(*lo);
    const std::string_view high(greatest_text);
    // With a cut greatest of 24 'k's, a `lo` of 30 'k's and a "z" shrinks to the same 24 bytes and
    // is not above, while one of 30 'l's is.
    const bool above = (flags & kTextCut) != 0 ? low.substr(0, high.size()) > high : low > high;
    if (above) return false;
  }
  return true;
}

void RowWindowBound::widen(const RowWindowBound& other) {
  if ((other.flags & kIntegers) != 0) {
    // An unset bound is replaced, not compared: its default 0 would turn an other of 5..9 into
    // 0..9.
    least = (flags & kIntegers) != 0 ? std::min(least, other.least) : other.least;
    greatest = (flags & kIntegers) != 0 ? std::max(greatest, other.greatest) : other.greatest;
  }
  if ((other.flags & kTexts) != 0) {
    if ((flags & kTexts) == 0) {
      least_text = other.least_text;
      greatest_text = other.greatest_text;
      // kTextCut describes greatest_text alone, so the two are always taken over together.
      flags = static_cast<uint8_t>((flags & ~kTextCut) | (other.flags & kTextCut));
    } else {
      if (other.least_text < least_text) least_text = other.least_text;
      if (other.greatest_text > greatest_text) {
        greatest_text = other.greatest_text;
        flags = static_cast<uint8_t>((flags & ~kTextCut) | (other.flags & kTextCut));
      } else if (other.greatest_text == greatest_text) {
        // With equal stored prefixes, one cut side is enough: a longer text may be held.
        flags |= other.flags & kTextCut;
      }
    }
  }
  // Only now may the kind flags change, since the steps above ask what this window held before.
  // kTextCut stays out of the mask because it is already settled; a cut but smaller greatest of
  // `other` must not mark this one.
  flags |= other.flags & (kIntegers | kTexts | kFloat);
}

void RowWindowBoundsBuilder::merge(RowWindowBoundsBuilder& other) {
  for (auto& [name, windows] : other.properties_) {
    // Windows are paired by index, so both builders must use the same window rows.
    RowWindowBounds& mine = properties_[name];
    if (mine.size() < windows.size()) mine.resize(windows.size());
    for (size_t w = 0; w < windows.size(); ++w) mine[w].widen(windows[w]);
  }
  other.properties_.clear();
}

// Windows skipped on the way to `window` are created with flags 0 and hold nothing. The reference
// lasts only until the property's vector grows again.
RowWindowBound& RowWindowBoundsBuilder::window_of(const std::string& name, uint64_t window) {
  RowWindowBounds& windows = properties_[name];
  if (windows.size() <= window) windows.resize(window + 1);
  return windows[window];
}

void RowWindowBoundsBuilder::add(uint64_t ordinal, const core::PropertyList& properties) {
  const uint64_t window = ordinal / window_rows_;
  for (const auto& [name, value] : properties) {
    if (const int64_t* i = value.get_if<int64_t>()) {
      RowWindowBound& w = window_of(name, window);
      if ((w.flags & RowWindowBound::kIntegers) == 0) {
        w.flags |= RowWindowBound::kIntegers;
        w.least = w.greatest = *i;
      } else {
        w.least = std::min(w.least, *i);
        w.greatest = std::max(w.greatest, *i);
      }
    } else if (const std::string* s = value.get_if<std::string>()) {
      RowWindowBound& w = window_of(name, window);
      const std::string_view text(*s);
      const std::string_view cut = text.substr(0, kRowWindowTextBytes);
      if ((w.flags & RowWindowBound::kTexts) == 0) {
        w.flags |= RowWindowBound::kTexts;
        w.least_text = cut;
        w.greatest_text = cut;
        if (cut.size() < text.size()) w.flags |= RowWindowBound::kTextCut;
        continue;
      }
      // A cut least prefix stays at most the least text.
      if (cut < std::string_view(w.least_text)) w.least_text = cut;
      const std::string_view high(w.greatest_text);
      if (cut > high) {
        w.greatest_text = cut;
        // The new greatest alone decides the flag, whatever the old one was.
        w.flags = static_cast<uint8_t>((w.flags & ~RowWindowBound::kTextCut) |
                                       (cut.size() < text.size() ? RowWindowBound::kTextCut : 0));
      } else if (cut == high && cut.size() < text.size()) {
        w.flags |= RowWindowBound::kTextCut;
      }
    } else if (value.kind() == core::Value::Kind::F64) {
      // A float sets no bounds, and values of kinds not tested here leave no mark at all.
      window_of(name, window).flags |= RowWindowBound::kFloat;
    }
  }
}

std::string RowWindowBoundsBuilder::encode() const {
  // The hash map's order is arbitrary; sorting by name gives equal bounds equal bytes.
  const std::map<std::string_view, const RowWindowBounds*> sorted = [&] {
    std::map<std::string_view, const RowWindowBounds*> m;
    for (const auto& [name, windows] : properties_) m.emplace(name, &windows);
    return m;
  }();
  std::string out(kMagic);
  put(out, kVersion, 1);
  put(out, window_rows_, 4);
  put(out, sorted.size(), 4);
  for (const auto& [name, windows] : sorted) {
    put(out, name.size(), 2);
    out += name;
    put(out, windows->size(), 4);
    for (const RowWindowBound& w : *windows) {
      put(out, w.flags, 1);
      if ((w.flags & RowWindowBound::kIntegers) != 0) {
        put(out, static_cast<uint64_t>(w.least), 8);
        put(out, static_cast<uint64_t>(w.greatest), 8);
      }
      if ((w.flags & RowWindowBound::kTexts) != 0) {
        // One length byte is enough because add cuts texts to kRowWindowTextBytes, 24.
        put(out, w.least_text.size(), 1);
        out += w.least_text;
        put(out, w.greatest_text.size(), 1);
        out += w.greatest_text;
      }
    }
  }
  return arrow::util::base64_encode(out);
}

std::optional<RowWindowBounds> decode_row_window_bounds(std::string_view stored,
                                                        std::string_view property,
                                                        uint32_t& window_rows) {
  arrow::Result<std::string> decoded = arrow::util::base64_decode(stored);
  if (!decoded.ok()) Reader::fail("is not base64");
  const std::string bytes = std::move(decoded).ValueUnsafe();
  Reader r{bytes};
  if (r.text(kMagic.size()) != kMagic) Reader::fail("magic mismatch");
  if (r.take(1) != kVersion) Reader::fail("version is not 1");
  // Set before the search, so the caller gets it even when the property has no entry.
  window_rows = static_cast<uint32_t>(r.take(4));
  if (window_rows == 0) Reader::fail("window rows is 0");
  const uint64_t count = r.take(4);
  for (uint64_t p = 0; p < count; ++p) {
    const std::string_view name = r.text(r.take(2));
    const uint64_t windows = r.take(4);
    const bool wanted = name == property;
    RowWindowBounds out;
    // Each window takes at least its flags byte: a count past the bytes left is corrupt.
    if (windows > bytes.size() - r.at) Reader::fail("window count exceeds its bytes");
    // Reserving only after the check above keeps a damaged count from asking for far more windows
    // than there are bytes.
    if (wanted) out.reserve(windows);
    // Windows of other properties are parsed too: their size depends on their flags and lengths,
    // so there is no way to jump over them.
    for (uint64_t w = 0; w < windows; ++w) {
      RowWindowBound b;
      b.flags = static_cast<uint8_t>(r.take(1));
      if ((b.flags & RowWindowBound::kIntegers) != 0) {
        b.least = static_cast<int64_t>(r.take(8));
        b.greatest = static_cast<int64_t>(r.take(8));
      }
      if ((b.flags & RowWindowBound::kTexts) != 0) {
        b.least_text = r.text(r.take(1));
        b.greatest_text = r.text(r.take(1));
      }
      if (wanted) out.push_back(std::move(b));
    }
    if (wanted) return out;
  }
  return std::nullopt;
}

}  // namespace zelkra::storage::sst::nodes
