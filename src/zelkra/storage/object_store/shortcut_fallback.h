// Shortcut reads (side-cars, paged indexes, node property pages) sit beside the table that
// answers every read. An error of a shortcut read either means that the shortcut is unusable
// (damaged, vanished or replaced while the snapshot held it) and the table answers instead, or
// that the read itself failed (I/O, time-outs, limits, cancellation) and the error is returned.
#pragma once

#include "zelkra/core/errors/storage_error.h"

namespace zelkra::storage {

// True for Corrupted, Invariant, and a store error for an object not found or a failed
// precondition; every other error fails the read.
bool is_shortcut_fallback(const core::StorageError& error);

}  // namespace zelkra::storage
