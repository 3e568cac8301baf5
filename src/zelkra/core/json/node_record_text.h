// A node write record (write_records.h) read with its properties value handed to the caller, for
// readers that build their own form of the properties straight from the text.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "zelkra/core/json/json_reader.h"

namespace zelkra::core {

// Reads `bytes` as NodeWriteRecord::from_json does (either form, the same refusals), the
// properties value read by `read_properties`, which must consume exactly that value. Throws as
// from_json, and what `read_properties` throws other than a JsonError.
void read_node_record_text(std::string_view bytes,
                           const std::function<void(JsonReader&)>& read_properties,
                           uint64_t& schema_version, std::vector<uint32_t>& labels);

}  // namespace zelkra::core
