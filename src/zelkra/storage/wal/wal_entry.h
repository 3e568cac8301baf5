// WalEntry: one staged write as the WAL records it, the payload of one WAL record.
//
//   key     MemKey (see mem_key.h)
//   value   u32 0 Put | u64 m | m bytes of record JSON      (NodeWriteRecord / EdgeWriteRecord)
//           u32 1 Tombstone
//   lsn     u64
//
// Sizes: node put 48 + m, node tombstone 40, edge put 80 + n + m, edge tombstone 72 + n
// (n the edge type's byte length). Replay ignores bytes after the lsn. The memtable snapshot
// stores the same key and value encodings but puts the lsn between them.
//
// These bytes are in every WAL segment: never change their meaning.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "zelkra/core/codec/binary_codec.h"
#include "zelkra/storage/record/mem_key.h"

namespace zelkra::storage {

struct WriteValue {
  struct Put {
    std::string record;  // NodeWriteRecord or EdgeWriteRecord JSON
    friend bool operator==(const Put&, const Put&) = default;
  };
  struct Tombstone {
    friend bool operator==(const Tombstone&, const Tombstone&) = default;
  };

  std::variant<Put, Tombstone> value;

  static WriteValue put(std::string record) { return WriteValue{Put{std::move(record)}}; }
  static WriteValue tombstone() { return WriteValue{Tombstone{}}; }
  bool is_put() const noexcept { return value.index() == 0; }
  // The record JSON of a put; null for a tombstone.
  const std::string* record() const noexcept {
    const Put* p = std::get_if<Put>(&value);
    return p ? &p->record : nullptr;
  }

  size_t encoded_size() const noexcept;
  void encode(core::BinaryWriter& out) const;
  // Throws core::BinaryDecodeError.
  static WriteValue decode(core::BinaryReader& in);

  friend bool operator==(const WriteValue&, const WriteValue&) = default;
};

struct WalEntry {
  MemKey key;
  WriteValue value;
  uint64_t lsn = 0;

  size_t encoded_size() const noexcept;
  // The entry's bytes, allocated once at their exact size.
  std::string encode() const;
  // Reads key, value and lsn from the start of `payload`; later bytes are ignored.
  // Throws core::BinaryDecodeError.
  static WalEntry decode(std::string_view payload);

  friend bool operator==(const WalEntry&, const WalEntry&) = default;
};

// A decoded WalEntry whose record stays in the payload it was read from: replay copies each
// record once, into its memtable block, instead of into a string first.
struct WalEntryView {
  MemKey key;
  std::optional<std::string_view> record;  // the record JSON of a put; none for a tombstone
  uint64_t lsn = 0;

  // As WalEntry::decode; `record` views `payload`. Throws core::BinaryDecodeError.
  static WalEntryView decode(std::string_view payload);
};

}  // namespace zelkra::storage
