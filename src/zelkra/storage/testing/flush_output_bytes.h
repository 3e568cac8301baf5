// The bytes of a flush output body, read back whole (test-only: outputs are small here).
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "zelkra/storage/object_store/upload/output_object.h"

namespace zelkra::storage {

inline std::string output_body_bytes(OutputBody& body) {
  if (auto* chunks = std::get_if<InMemoryChunks>(&body)) {
    std::string out;
    for (const std::string& chunk : *chunks) out += chunk;
    return out;
  }
  SpooledObjectReader reader = std::move(std::get<SpooledObject>(body)).into_part_reader();
  std::string out;
  while (std::optional<std::string> part = reader.next_part(1 << 20)) out += *part;
  return out;
}

}  // namespace zelkra::storage
