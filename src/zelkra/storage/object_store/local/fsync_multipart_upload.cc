/*
 * Collects the parts of an upload as separate files and joins them into one object. The part
 * directory is the only record of what has arrived: put_part renames each finished part to a name
 * built from its index, and complete lists the directory to recover the indexes. finished_,
 * guarded by mu_, closes the upload once complete or abort has succeeded; a failure before that
 * leaves it open.
 */
#include "zelkra/storage/object_store/local/fsync_multipart_upload.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>
#include <vector>

#include "zelkra/core/errors/debug_text.h"
#include "zelkra/core/errors/io_error.h"
#include "zelkra/storage/object_store/local/local_object_writer.h"

namespace zelkra::storage {
namespace {

using local::kStoreName;

// Index 7 gives "part-00007", the ten characters that parse_part_name expects.
std::string part_name(uint32_t index) { return fmt::format("part-{:05}", index); }

// Inverse of part_name. The check that parsing reached the end rejects names such as "part-12x45",
// and a leftover ".tmp" file is rejected too, so neither is taken for a part.
std::optional<uint32_t> parse_part_name(std::string_view name) {
  if (name.size() != 10 || name.substr(0, 5) != "part-") return std::nullopt;
  uint32_t index = 0;
  const auto [end, ec] = std::from_chars(name.data() + 5, name.data() + name.size(), index);
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return index;
}

}  // namespace

FsyncMultipartUpload::FsyncMultipartUpload(std::shared_ptr<local::StoreRoot> root, ObjectPath key)
    : root_(std::move(root)),
      key_(std::move(key)),
      fs_path_(root_->file_of(key_, /*for_write=*/true)),
      dir_(root_->uploads_dir() / local::random_token()) {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) local::throw_io(ec.value(), dir_);
}

std::string FsyncMultipartUpload::debug() const {
  return fmt::format("FsyncMultipartUpload {{ inner: LocalUpload {{ dir: {} }}, fs_path: {} }}",
                     core::debug_quote(dir_.string()), core::debug_quote(fs_path_.string()));
}

void FsyncMultipartUpload::check_open() const {
  if (finished_) {
    throw ObjectStoreError::generic(
        kStoreName, fmt::format("multipart upload of {} is already finished", key_.text()));
  }
}

void FsyncMultipartUpload::put_part(uint32_t index, std::string_view payload) {
  if (index >= kMaxMultipartParts) {
    throw ObjectStoreError::generic(
        kStoreName,
        fmt::format("part index {} exceeds the limit of {} parts", index, kMaxMultipartParts));
  }
  std::shared_lock lock(mu_);
  check_open();
  // Written under a private name and renamed, so a replaced part is never seen half-written.
  const std::filesystem::path tmp = dir_ / (local::random_token() + ".tmp");
  const std::filesystem::path dest = dir_ / part_name(index);
  {
    local::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd.valid()) local::throw_io(errno, tmp);
    try {
      local::write_all(fd.get(), payload, tmp);
    } catch (...) {
      ::unlink(tmp.c_str());
      throw;
    }
  }
  if (::rename(tmp.c_str(), dest.c_str()) != 0) {
    // Saved first because unlink may overwrite errno.
    const int err = errno;
    ::unlink(tmp.c_str());
    local::throw_io(err, dest);
  }
}

PutResult FsyncMultipartUpload::complete() {
  std::unique_lock lock(mu_);
  check_open();
  std::map<uint32_t, std::filesystem::path> parts;
  std::error_code ec;
  // A failed increment also ends the loop, so ec is checked afterwards; otherwise a partial
  // listing could pass for the full set of parts.
  for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    if (auto index = parse_part_name(it->path().filename().native())) {
      parts.emplace(*index, it->path());
    }
  }
  if (ec) local::throw_io(ec.value(), dir_);
  // The map yields indexes in ascending order whatever the directory order, so the first gap shows
  // up as a mismatch: with parts 0, 1 and 3, index 3 meets expected 2 and part 2 is reported. The
  // upload stays open, so that part can still be put and complete called again.
  uint32_t expected = 0;
  for (const auto& [index, path] : parts) {
    if (index != expected) {
      throw ObjectStoreError::generic(
          kStoreName,
          fmt::format("multipart upload of {} is missing part {}", key_.text(), expected));
    }
    ++expected;
  }
  std::vector<std::filesystem::path> paths;
  for (const auto& [index, path] : parts) paths.push_back(path);
  local::TempObjectFile file(*root_);
  file.append_files(paths);
  file.seal();
  PutResult result = file.place(*root_, key_, PutMode::overwrite());
  // A descriptor opened before the rename still refers to the replaced file, so the key's entry is
  // dropped once the new file is in place.
  root_->read_descriptors.forget(root_->file_text_of(key_, /*for_write=*/true));
  finished_ = true;
  // The object is complete and durable; a part directory that cannot be removed only takes
  // space in ".zelkra/uploads" and must not turn the finished upload into a failure.
  std::filesystem::remove_all(dir_, ec);
  return result;
}

void FsyncMultipartUpload::abort() {
  std::unique_lock lock(mu_);
  // Aborting a finished upload does nothing, whereas put_part and complete throw.
  if (finished_) return;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
  // Throwing before finished_ is set lets abort be called again to remove what remains.
  if (ec) local::throw_io(ec.value(), dir_);
  finished_ = true;
}

}  // namespace zelkra::storage
