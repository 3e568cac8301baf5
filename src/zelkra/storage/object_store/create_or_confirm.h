// A create-only put whose outcome is settled by reading the object back.
//
// A store can apply a create and lose its reply. Over HTTP the transport then retries, and the
// retry meets the object the first attempt made: "already exists", although the create was
// ours. Without a retry the caller sees a transport error instead, while the object may be
// there. Either way the object tells: when it is ours the create succeeded; only another
// writer's object is a lost race.
//
//   put answers     read back finds      outcome
//   created         -                    Created
//   AlreadyExists   ours                 Created (the PutResult is the read's etag/version)
//   AlreadyExists   another's, or none   Taken
//   Generic         ours                 Created
//   Generic         another's            Taken
//   Generic         none                 the put's error (nothing was created, or not yet)
//   either          the read fails       the read's error (undetermined)
//   any other kind  -                    the put's error
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "zelkra/storage/object_store/object_store.h"
#include "zelkra/storage/object_store/store_handle.h"

namespace zelkra::storage {

struct CreateOutcome {
  bool created = false;  // false: another writer's object holds the key
  PutResult put;         // of the create, or of the object read back
};

// Whether the bytes stored at the key are the object this create meant to make.
using IsOurObject = std::function<bool(std::string_view stored)>;

// Creates `key` with `bytes` (create-only), settling an "already exists" or a lost reply by
// reading the object back and asking `is_ours`. Store failures are StorageError::ObjectStore.
// `prepared`, when given, is the store's prepared body of `bytes` (ObjectStore::prepare_bodies).
CreateOutcome create_or_confirm(const StoreHandle& store, const ObjectPath& key,
                                std::string_view bytes, const IsOurObject& is_ours,
                                std::shared_ptr<PreparedBody> prepared = nullptr);

// `is_ours` for objects that are ours exactly when their bytes equal ours.
IsOurObject same_bytes_as(std::string_view bytes);

}  // namespace zelkra::storage
