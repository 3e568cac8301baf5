// The little-endian field helpers of core, as the node property pages code names them.
#pragma once

#include "zelkra/core/codec/little_endian.h"

namespace zelkra::storage::sst::pages {

using core::append_le;
using core::load_le;
using core::store_le;

}  // namespace zelkra::storage::sst::pages
