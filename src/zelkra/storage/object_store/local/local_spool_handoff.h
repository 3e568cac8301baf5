// Objects of the local-file store made from spool files (ObjectStore::create_from_spool): the
// tables and side-cars a flush leaves in unnamed temporary files. Uploading such a body as parts
// reads every spool file, writes each part to a file of its own, reads the parts back and
// writes the object: for a bulk import's flush, four passes over a gigabyte through the kernel
// (and the part files' pages to the disk when the page cache fills). Instead:
//
//   linked  a body that is one unnamed spool file on the store's file system becomes the object
//           itself: stamped, given the mode of the store's own files, flushed and linked at its
//           key (create-only), then the key's directory flushed;
//   joined  any other body (in-memory chunks, several files, a spool on another file system)
//           is written once into an unnamed file of ".zelkra/tmp" (direct writes past the page
//           cache where they apply, local_direct_write.h), flushed and linked the same way.
//
// The durability is that of a put: the file is flushed before its link, its directory after.
// An existing object at the key is never replaced: the body is then not taken, as in every other
// case the road does not apply (no unnamed files, a body whose files do not hold `len` bytes,
// any failure before the link), and the caller uploads it the ordinary way, which reports what
// fails. Nothing is visible before the link, and the spool files' bytes are never changed.
//
// ZELKRA_SPOOL_HANDOFF=0 turns the road off (read at every object). The profile events
// "LocalStore.spool_linked" and "LocalStore.spool_joined" count the objects of each kind.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "zelkra/storage/object_store/local/local_store_root.h"
#include "zelkra/storage/object_store/object_store.h"

namespace zelkra::storage::local {

inline constexpr const char* kSpoolHandoffEnv = "ZELKRA_SPOOL_HANDOFF";

// The object at `key` made from `chunks` and then the whole content of each file of `files`,
// `len` bytes in all; nullopt when the road does not take the body (see above). A failure after
// the link (the directory flush) is an ObjectStoreError.
std::optional<PutResult> create_from_spool(StoreRoot& root, const ObjectPath& key,
                                           std::span<const std::string> chunks,
                                           std::span<const int> files, uint64_t len);

// How many objects this process made by each road (for tests).
struct SpoolHandoffCounts {
  uint64_t linked = 0;
  uint64_t joined = 0;
};
SpoolHandoffCounts spool_handoff_counts();

}  // namespace zelkra::storage::local
