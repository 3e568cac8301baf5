/*
 * Groups sorted records of ordinal, key and id into one posting per key, and writes each to the
 * index of its ordinal. build_posting_indexes finishes the sorter, sets up the states and runs
 * write_postings, which has one EqualityPosting open at a time. That posting collects ids in
 * memory and moves to a temporary file when it grows. Records of the same ordinal and key must
 * arrive next to each other, or the key would be written twice.
 */
#include "zelkra/storage/index/property/equality_posting.h"

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/hash/hashing.h"
#include "zelkra/storage/index/property/sidecar_build_result.h"

namespace zelkra::storage {

// Keeps a pointer to `env`, which must outlive the posting: push() may need it later to create the
// file.
EqualityPosting::EqualityPosting(uint32_t ordinal, std::string key, uint64_t limit_bytes,
                                 const core::EnvLookup& env)
    : ordinal_(ordinal), key_(std::move(key)), limit_(limit_bytes), env_(&env) {}

void EqualityPosting::push(const core::NodeId& id) {
  if (full()) throw core::StorageError::precondition(std::string(kPostingTooLarge));
  const std::string_view bytes(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size());
  // Tested before the append, so memory_ never passes the bound; reaching it exactly does not
  // spill.
  if (!file_ && memory_.size() + bytes.size() > kPostingMemoryBytes) {
    file_ = SpoolTempFile::create(*env_);
    file_->write_all(memory_);
    // The swap gives the buffer back, where clear() could keep its capacity.
    std::string().swap(memory_);
  }
  if (file_) {
    file_->write_all(bytes);
  } else {
    memory_.append(bytes);
  }
  // Runs over the ids in push order on both branches, so a spilled posting is handed over with its
  // checksum and length already known.
  crc_ = core::crc32_update(crc_, bytes);
  length_ += bytes.size();
}

void EqualityPosting::finish_into(SpooledPagedIndexWriter& writer,
                                  LegacyPropertyMapSpool* legacy) && {
  if (file_) {
    writer.push_external_scratch(key_, *file_, length_, crc_);
    if (legacy != nullptr) legacy->push_posting_file(key_, *file_, length_);
  } else {
    writer.push_external(key_, memory_);
    if (legacy != nullptr) legacy->push_posting(key_, memory_);
  }
}

namespace {

void finish_posting(EqualityPosting posting, std::vector<PostingIndexState>& states) {
  PostingIndexState& state = states[posting.ordinal()];
  std::move(posting).finish_into(state.writer, state.legacy ? &*state.legacy : nullptr);
  // Checked before the increment, which would wrap to 0.
  if (state.distinct_values == UINT64_MAX) {
    throw core::StorageError::invariant("equality distinct-value count exceeds u64");
  }
  ++state.distinct_values;
}

}  // namespace

void write_postings(SortedPairs& pairs, std::vector<PostingIndexState>& states,
                    const char* ordinal_error, uint64_t limit_bytes, const core::EnvLookup& env) {
  std::optional<EqualityPosting> current;
  while (std::optional<ScratchPairRecord> record = pairs.next()) {
    if (record->tag >= states.size()) throw core::StorageError::invariant(ordinal_error);
    PostingIndexState& state = states[record->tag];
    // Later records of a failed index are skipped, while the other ordinals go on.
    if (state.failure) continue;
    // The same key under ordinals 0 and 1 makes two postings, one for each index.
    if (!current || current->ordinal() != record->tag || current->key() != record->key) {
      if (current) finish_posting(std::move(*current), states);
      current.emplace(record->tag, std::move(record->key), limit_bytes, env);
    }
    // Asked only with another id waiting, so a posting that its last id fills is still written.
    if (current->full()) {
      state.failure = std::string(kPostingTooLarge);
      current.reset();
      continue;
    }
    current->push(record->id);
  }
  // No record follows the last posting to close it.
  if (current) finish_posting(std::move(*current), states);
}

std::vector<PostingIndexState> build_posting_indexes(ExternalPairSorter sorter, size_t count,
                                                     std::map<uint32_t, std::string>& left_out,
                                                     bool legacy_maps, const char* ordinal_error,
                                                     uint64_t limit_bytes,
                                                     const core::EnvLookup& env) {
  SortedPairs pairs = std::move(sorter).finish();
  std::vector<PostingIndexState> states =
      planned_index_states<PostingIndexState>(count, left_out, env);
  // Has to precede write_postings, which looks for a legacy spool as it finishes each posting.
  if (legacy_maps) open_legacy_spools(states, env);
  write_postings(pairs, states, ordinal_error, limit_bytes, env);
  return states;
}

}  // namespace zelkra::storage
