#include "zelkra/storage/cloud/multipart_part_list.h"

#include <fmt/format.h>

#include "zelkra/storage/object_store/object_store.h"
#include "zelkra/storage/object_store/object_store_error.h"

namespace zelkra::storage {

MultipartPartList::MultipartPartList(std::string store, std::string key)
    : store_(std::move(store)), key_(std::move(key)) {}

void MultipartPartList::check_part(uint32_t index) const {
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::Active) {
      throw ObjectStoreError::generic(
          store_, fmt::format("multipart upload of {} is already {}", key_,
                              state_ == State::Completed ? "completed" : "aborted"));
    }
  }
  if (index >= kMaxMultipartParts) {
    throw ObjectStoreError::generic(store_, fmt::format("part index {} is out of range", index));
  }
}

void MultipartPartList::record(uint32_t index, std::string token) {
  std::lock_guard lock(mutex_);
  parts_[index] = std::move(token);
}

std::vector<std::string> MultipartPartList::ordered_tokens() const {
  std::lock_guard lock(mutex_);
  if (state_ != State::Active) {
    throw ObjectStoreError::generic(store_,
                                    fmt::format("multipart upload of {} is not active", key_));
  }
  std::vector<std::string> tokens;
  uint32_t expected = 0;
  for (const auto& [index, token] : parts_) {
    if (index != expected) {
      throw ObjectStoreError::generic(
          store_, fmt::format("multipart upload of {} is missing part {}", key_, expected));
    }
    tokens.push_back(token);
    ++expected;
  }
  return tokens;
}

void MultipartPartList::mark_completed() {
  std::lock_guard lock(mutex_);
  state_ = State::Completed;
}

std::vector<std::string> MultipartPartList::recorded_tokens() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> tokens;
  for (const auto& [index, token] : parts_) tokens.push_back(token);
  return tokens;
}

bool MultipartPartList::abort() {
  std::lock_guard lock(mutex_);
  if (state_ != State::Active) return false;
  state_ = State::Aborted;
  return true;
}

}  // namespace zelkra::storage
