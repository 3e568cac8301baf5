// BatchedRangeReads: a store that reads several ranges of one object in one request implements
// this beside ObjectStore (the local-file store looks at the file once, then reads each range
// from the one open file). A reader of many ranges of one object asks for it with dynamic_cast;
// without it, the reader issues one get per range.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zelkra/storage/object_store/object_store.h"

namespace zelkra::storage {

struct RangesResult {
  ObjectMeta meta;
  std::vector<ByteRange> ranges;   // each requested range as get resolves it
  std::vector<std::string> bytes;  // bytes[i]: the bytes of ranges[i]
};

// What get_ranges_into answers besides the bytes it wrote.
struct RangesReadInto {
  ObjectMeta meta;
  std::vector<ByteRange> ranges;  // each requested range as get resolves it
};

// A range answered from a read-only mapping of the object: `data` holds the range's bytes while
// `owner` (the mapping) is held.
struct MappedRange {
  ObjectMeta meta;
  std::shared_ptr<const void> owner;
  const char* data = nullptr;
};

class BatchedRangeReads {
 public:
  virtual ~BatchedRangeReads() = default;

  // What one get per range with `options` (its range ignored) returns, all from one state of
  // the object: the conditions are checked once, and each range is resolved and refused as get
  // resolves and refuses it. Fails as get fails; nothing is returned in part.
  virtual RangesResult get_ranges(const ObjectPath& key, std::span<const ByteRange> ranges,
                                  const GetOptions& options) = 0;

  // get_ranges, but the bytes of range i go to `into[i]`, which holds ranges[i].size() bytes:
  // a reader fills memory it allocated without initialising it, and nothing is copied. A range
  // that get resolves to other bytes than ranges[i] (one that runs past the object's end) is
  // answered in `ranges` and nothing is written for it: the caller refuses it as it refuses a
  // get that answered another range.
  virtual RangesReadInto get_ranges_into(const ObjectPath& key, std::span<const ByteRange> ranges,
                                         std::span<char* const> into,
                                         const GetOptions& options) = 0;

  // The bytes of `range` (within the object) from a mapping of the object, with the metadata a
  // get would answer, when the store maps objects and the read can be served so; none
  // otherwise, and for any read that get would refuse or fail: the caller then reads as
  // before and meets get's answer. Never throws.
  virtual std::optional<MappedRange> get_mapped(const ObjectPath& key, ByteRange range,
                                                const GetOptions& options) noexcept {
    (void)key, (void)range, (void)options;
    return std::nullopt;
  }
};

}  // namespace zelkra::storage
