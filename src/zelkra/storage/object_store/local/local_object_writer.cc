#include "zelkra/storage/object_store/local/local_object_writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "zelkra/storage/object_store/local/cas_lock.h"
#include "zelkra/storage/object_store/local/local_direct_write.h"

namespace zelkra::storage::local {

TempObjectFile::TempObjectFile(const StoreRoot& root) {
  std::filesystem::path path = root.tmp_dir() / random_token();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0 && errno == ENOENT) {
    // ".zelkra/tmp" was removed behind our back; the opener created it once.
    std::error_code ec;
    std::filesystem::create_directories(root.tmp_dir(), ec);
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  }
  if (fd < 0) throw_io(errno, path);
  fd_ = UniqueFd(fd);
  path_ = std::move(path);
}

TempObjectFile::~TempObjectFile() {
  if (!placed_ && !path_.empty()) ::unlink(path_.c_str());
}

void TempObjectFile::append(std::string_view bytes) {
  write_all(fd_.get(), bytes, path_);
  written_ = written_ || !bytes.empty();
}

void TempObjectFile::append_files(std::span<const std::filesystem::path> paths) {
  // Only an empty file takes the direct writes; they leave this descriptor's offset at 0, so
  // it is moved to the end for whatever is appended after.
  if (!written_ && write_files_direct(fd_.get(), paths, path_)) {
    written_ = true;
    if (::lseek(fd_.get(), 0, SEEK_END) < 0) throw_io(errno, path_);
    return;
  }
  for (const std::filesystem::path& path : paths) append_file(path);
}

void TempObjectFile::append_file(const std::filesystem::path& path) {
  UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!in.valid()) throw_io(errno, path);
  refuse_special_file(path.string(), stat_fd(in.get(), path));
  std::string buffer(1 << 20, '\0');
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_io(errno, path);
    }
    if (n == 0) break;
    append(std::string_view(buffer.data(), static_cast<size_t>(n)));
  }
}

void TempObjectFile::seal(bool flush) {
  set_mtime_ns(fd_.get(), next_write_stamp_ns(), path_);
  if (flush) fsync_fd(fd_.get(), path_);
  stat_ = stat_fd(fd_.get(), path_);
}

void TempObjectFile::restamp_after(int64_t mtime_ns) {
  // Another process may have stamped the current object later than our clock, and a file
  // system may keep coarse timestamps: step up until the stored time is past the current one.
  static constexpr int64_t kSteps[] = {1, 1'000, 1'000'000, 1'000'000'000, 2'000'000'000};
  for (int64_t step : kSteps) {
    if (stat_.mtime_ns > mtime_ns) return;
    set_mtime_ns(fd_.get(), mtime_ns + step, path_);
    fsync_fd(fd_.get(), path_);
    stat_ = stat_fd(fd_.get(), path_);
  }
  if (stat_.mtime_ns <= mtime_ns) {
    throw ObjectStoreError::generic(
        kStoreName,
        fmt::format("cannot give {} a modification time after {} ns", path_.string(), mtime_ns));
  }
}

std::filesystem::path destination_of(StoreRoot& root, const ObjectPath& key) {
  std::filesystem::path dest = root.file_of(key, /*for_write=*/true);
  const std::filesystem::path dir = dest.parent_path();
  root.directories.ensure(root.canonical, dir.lexically_relative(root.canonical));
  if (!std::filesystem::is_directory(dir)) {
    // A directory of the key was removed since this process last created it.
    root.directories.forget();
    root.directories.ensure(root.canonical, dir.lexically_relative(root.canonical));
  }
  // Replacing a FIFO, socket or device with an object would hide that something else owns
  // the name; a create-only put reports it too rather than "already exists".
  if (const auto existing = stat_path(dest)) refuse_special_file(key.text(), *existing);
  return dest;
}

void throw_create_failed(int err, const ObjectPath& key, const std::filesystem::path& dest) {
  if (err == EEXIST) {
    const auto existing = stat_path(dest);
    if (!existing || !existing->directory) {
      throw ObjectStoreError::already_exists(key.text(), "create-only put");
    }
  }
  throw_io(err, dest);
}

PutResult TempObjectFile::place(StoreRoot& root, const ObjectPath& key, const PutMode& mode,
                                bool flush) {
  const std::filesystem::path dest = destination_of(root, key);
  const std::filesystem::path dir = dest.parent_path();
  switch (mode.kind) {
    case PutMode::Kind::Overwrite:
      if (::rename(path_.c_str(), dest.c_str()) != 0) throw_io(errno, dest);
      placed_ = true;
      break;
    case PutMode::Kind::Create:
      if (::link(path_.c_str(), dest.c_str()) != 0) throw_create_failed(errno, key, dest);
      ::unlink(path_.c_str());  // the object holds the inode now; a leftover name is harmless
      placed_ = true;
      break;
    case PutMode::Kind::Update: {
      const CasLockGuard guard = CasLockGuard::acquire(root.lock_path());
      const std::optional<FileStat> current = stat_path(dest);
      if (current) refuse_special_file(key.text(), *current);
      if (current && !current->regular) throw_io(EISDIR, dest);
      const std::optional<std::string> etag =
          current ? std::optional(local_etag(*current)) : std::nullopt;
      const bool etag_ok = !mode.etag || etag == mode.etag;
      const bool version_ok = !mode.version;  // local objects carry no version
      if (!etag_ok || !version_ok) {
        throw ObjectStoreError::precondition(
            key.text(), cas_failed_message(mode.etag, mode.version, etag, std::nullopt));
      }
      if (current) restamp_after(current->mtime_ns);
      if (::rename(path_.c_str(), dest.c_str()) != 0) throw_io(errno, dest);
      placed_ = true;
      break;
    }
  }
  if (flush) fsync_directory(dir);
  return {local_etag(stat_), std::nullopt};
}

}  // namespace zelkra::storage::local
