// One leveled compaction pass of a namespace. The pass holds the compaction mutex throughout
// and the writer mutex only twice, briefly: to capture its basis (a deep copy of the manifest,
// the store handle and the writer identity) and to install the result (or, when it found
// nothing to do, to read the final version). Deciding whether there is work and preparing the
// new tables happen from the basis alone, without the writer mutex, so staging, commits, flushes
// and queries of the same client go on meanwhile; install refuses a result whose basis moved.
//
// Prepare and install are the two steps a pass drives (CompactionSteps): prepare builds every
// new object from the basis and hands back a prepared manifest change; install publishes it as
// one manifest version under the writer mutex, or refuses.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zelkra/catalog/manifest.h"
#include "zelkra/catalog/schema/schema.h"
#include "zelkra/storage/manifest/loaded_manifest.h"
#include "zelkra/storage/object_store/store_handle.h"
#include "zelkra/storage/writer/writer_mutex.h"

namespace zelkra::storage {
class WriterSession;
}

namespace zelkra::storage::compaction {

struct CompactionBasis {
  StoreHandle store;
  catalog::Manifest manifest;  // deep copy of the session's current manifest
  WriterIdentity identity;
};

// What a pass reports; the Python layer shows it as a dictionary with these keys in this order.
struct CompactionReport {
  bool applied = false;  // source_ssts_removed != 0
  uint64_t manifest_version_before = 0;
  uint64_t manifest_version_after = 0;
  uint64_t l0_before = 0;  // most level-0 tables of one (kind, scope) in the basis
  uint64_t l0_after = 0;   // the same over the session's manifest at the end of the pass
  uint64_t source_ssts_removed = 0;
  uint64_t new_ssts_written = 0;
  uint64_t bloom_sidecars_written = 0;
  // Index builds of the pass that failed, one line each with the cause; each is also printed to
  // standard error, as a flush reports an index it could not bring up to date. Not a key of the
  // Python dictionary.
  std::vector<std::string> index_build_failures;

  bool operator==(const CompactionReport&) const = default;
};

// The manifest change that prepare hands to install; its content belongs to the steps.
class PreparedCompaction {
 public:
  virtual ~PreparedCompaction() = default;
};

struct PrepareRequest {
  const CompactionBasis& basis;
  catalog::Schema schema;  // a deep copy of the basis schema
  uint64_t base_bytes = 0;
  uint64_t level_ratio = 0;
};

struct InstallOutcome {
  uint64_t manifest_version = 0;  // the version installed
  uint64_t source_ssts_removed = 0;
  uint64_t new_ssts_written = 0;
  uint64_t bloom_sidecars_written = 0;
  std::vector<std::string> index_build_failures;
};

class CompactionSteps {
 public:
  virtual ~CompactionSteps() = default;
  // Runs without the writer mutex. Throws StorageError.
  virtual std::unique_ptr<PreparedCompaction> prepare(const PrepareRequest& request) = 0;
  // Runs with the writer mutex held. Throws StorageError, a Precondition beginning
  // "abandoning prepared compaction" when the basis moved.
  virtual InstallOutcome install(std::unique_ptr<PreparedCompaction> prepared,
                                 WriterSession& session) = 0;
};

// Whether a pass over `manifest` has work (the pre-check): a search index served by a current
// legacy table, a planned Search-LSM compaction (or a planning error, which prepare meets
// again), or a compaction group with a plan. Reads the compaction and Search-LSM settings from
// the environment; a malformed Search-LSM setting is taken as its default here. Never fails.
bool compaction_has_work(const catalog::Manifest& manifest);

// The pass. An install abandoned because the basis moved (a Precondition beginning
// "abandoning") is a lost race, not an error: the report has `applied` false, zero counts, and
// the session's current version and level-0 count as its "after" values. Throws any other
// StorageError of prepare or install; the session is left as install left it, and objects
// prepare uploaded stay unreferenced in the store.
CompactionReport run_compaction(WriterMutex& writer_mutex, WriterSession& session,
                                std::mutex& compaction_mutex, CompactionSteps& steps);

}  // namespace zelkra::storage::compaction
