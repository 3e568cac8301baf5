// The client-side bookkeeping of a cloud multipart upload: the token each part received (an
// S3 part ETag, an Azure block id, a GCS part object), the upload's state, and the checks the
// object-store contract asks for (no parts after the end, parts 0..n-1 without gaps at
// completion). Thread-safe: parts arrive concurrently.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace zelkra::storage {

class MultipartPartList {
 public:
  // `store` and `key` name the upload in errors.
  MultipartPartList(std::string store, std::string key);

  // Before a part is sent: throws Generic when the upload was completed or aborted, or when
  // `index` is not below kMaxMultipartParts.
  void check_part(uint32_t index) const;
  void record(uint32_t index, std::string token);
  // The tokens of parts 0..n-1 in order; Generic when a part is missing or the upload is not
  // active. The upload stays active (a failed completion can still be aborted).
  std::vector<std::string> ordered_tokens() const;
  void mark_completed();
  // Every recorded token, in part order, whatever the state.
  std::vector<std::string> recorded_tokens() const;
  // Marks the upload aborted; false when it already was completed or aborted.
  bool abort();

 private:
  enum class State { Active, Completed, Aborted };
  std::string store_;
  std::string key_;
  mutable std::mutex mutex_;
  State state_ = State::Active;
  std::map<uint32_t, std::string> parts_;
};

}  // namespace zelkra::storage
