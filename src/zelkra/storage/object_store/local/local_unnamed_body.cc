#include "zelkra/storage/object_store/local/local_unnamed_body.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <string>
#include <system_error>

#include "zelkra/core/hash/hashing.h"
#include "zelkra/core/runtime/thread_pool.h"
#include "zelkra/storage/object_store/local/local_direct_write.h"

namespace zelkra::storage::local {

std::string proc_fd_path(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

UniqueFd open_unnamed(const StoreRoot& root) {
  UniqueFd fd(::open(root.tmp_dir().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644));
  if (!fd.valid()) return fd;
  if (::access(proc_fd_path(fd.get()).c_str(), F_OK) != 0) return UniqueFd();
  return fd;
}

UnnamedBody::UnnamedBody(const StoreRoot* root, UniqueFd fd, std::string_view payload)
    : root_(root), fd_(std::move(fd)), data_(payload.data()), size_(payload.size()) {}

void UnnamedBody::write_and_flush(std::string_view payload) {
  const std::filesystem::path context = root_->tmp_dir();
  // The digest is taken beside the write of a large body (a bulk import's WAL segment).
  std::future<uint64_t> digest;
  if (payload.size() >= kDirectWriteMinBytes) {
    digest = std::async(std::launch::async, [payload] { return core::xxh3_64(payload); });
  } else {
    digest_ = core::xxh3_64(payload);
  }
  if (!write_direct(fd_.get(), payload, context)) write_all(fd_.get(), payload, context);
  if (digest.valid()) digest_ = digest.get();
  set_mtime_ns(fd_.get(), next_write_stamp_ns(), context);
  fsync_fd(fd_.get(), context);
  // Clean after the flush, the pages go (a refusal only keeps them): see the header.
  ::posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_DONTNEED);
  stat_ = stat_fd(fd_.get(), context);
}

bool UnnamedBody::serves(const StoreRoot& root, std::string_view payload) const {
  if (&root != root_ || placed_.load() || payload.size() != size_) return false;
  // The very bytes it was prepared from (the caller keeps them unchanged until the put) need
  // no second digest: a manifest body is hashed once per commit, not once per use.
  return payload.data() == data_ || core::xxh3_64(payload) == digest_;
}

PutResult UnnamedBody::place_create(StoreRoot& root, const ObjectPath& key) {
  const std::filesystem::path dest = destination_of(root, key);
  bool expected = false;
  if (!placed_.compare_exchange_strong(expected, true)) {
    throw ObjectStoreError::generic(kStoreName, "a prepared body was placed twice");
  }
  if (::linkat(AT_FDCWD, proc_fd_path(fd_.get()).c_str(), AT_FDCWD, dest.c_str(),
               AT_SYMLINK_FOLLOW) != 0) {
    const int err = errno;
    placed_.store(false);
    throw_create_failed(err, key, dest);
  }
  if (defer_name_flush_) {
    unflushed_directory_ = dest.parent_path();
  } else {
    fsync_directory(dest.parent_path());
  }
  return {local_etag(stat_), std::nullopt};
}

void UnnamedBody::flush_name() {
  if (unflushed_directory_.empty()) return;
  fsync_directory(unflushed_directory_);
  unflushed_directory_.clear();
}

std::vector<std::shared_ptr<PreparedBody>> prepare_unnamed_bodies(
    const StoreRoot& root, std::span<const std::string_view> payloads) {
  if (payloads.empty()) return {};
  // Each body is made, written and flushed by a task of its own: the largest on the calling
  // thread, which so has the longest flush to do while the kept threads wake for the others.
  // The tasks use this frame: every one is waited for, whatever fails.
  std::vector<std::shared_ptr<UnnamedBody>> bodies(payloads.size());
  bool unavailable = false;  // set by the calling thread only
  const auto prepare = [&](size_t i) {
    UniqueFd fd = open_unnamed(root);
    if (!fd.valid()) return false;
    bodies[i] = std::make_shared<UnnamedBody>(&root, std::move(fd), payloads[i]);
    bodies[i]->write_and_flush(payloads[i]);
    return true;
  };
  size_t largest = 0;
  for (size_t i = 1; i < payloads.size(); ++i) {
    if (payloads[i].size() > payloads[largest].size()) largest = i;
  }
  try {
    core::run_side_by_side(core::io_pool(), payloads.size(), largest, [&](size_t i) {
      if (i == largest) {
        unavailable = !prepare(i);
      } else if (!prepare(i)) {
        throw ObjectStoreError::generic(kStoreName, "no unnamed file");
      }
    });
    if (!unavailable) return {bodies.begin(), bodies.end()};
    return {};  // no unnamed files here: the puts write the bodies themselves
  } catch (const ObjectStoreError&) {
    return {};  // the puts write the bodies themselves and report what fails
  } catch (const std::system_error&) {
    return {};  // no thread to flush on: the puts do the whole work
  }
}

}  // namespace zelkra::storage::local
