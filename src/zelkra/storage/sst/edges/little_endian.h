// The little-endian field helpers of core, as the edge table code names them.
#pragma once

#include "zelkra/core/codec/little_endian.h"

namespace zelkra::storage::sst::edges {

using core::append_le;
using core::load_le;
using core::store_le;

}  // namespace zelkra::storage::sst::edges
