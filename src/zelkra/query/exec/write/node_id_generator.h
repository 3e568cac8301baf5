// The identifiers of the nodes that Cypher writes create: version-7 UUIDs (a millisecond
// timestamp, then random bits) from one process-wide generator whose identifiers are strictly
// increasing, within one millisecond too, so that nodes created one after the other sort in
// creation order.
#pragma once

#include "zelkra/core/ids/node_id.h"
#include "zelkra/core/ids/uuid.h"

namespace zelkra::query::exec::write {

// Thread-safe.
core::NodeId new_node_id();

// The successor of `uuid` among version-7 UUIDs: one more in its random bits, carrying into
// the timestamp when they are all ones; the version and variant bits are kept.
core::Uuid next_v7_after(const core::Uuid& uuid);

}  // namespace zelkra::query::exec::write
