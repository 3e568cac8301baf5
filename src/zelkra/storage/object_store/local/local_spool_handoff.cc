/*
 * Makes a store object out of spool files and memory chunks without the upload path.
 * create_from_spool checks the sizes against `len` and resolves the destination, then tries to
 * link the single unnamed spool file itself, and otherwise copies the body into a new unnamed file
 * and links that. Either way the file is stamped, flushed and measured before it gets a name, so a
 * visible object is complete. Failures up to the link end in nullopt, which leaves the body to the
 * caller.
 */
#include "zelkra/storage/object_store/local/local_spool_handoff.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/storage/object_store/local/local_direct_write.h"
#include "zelkra/storage/object_store/local/local_object_writer.h"
#include "zelkra/storage/object_store/local/local_unnamed_body.h"

namespace zelkra::storage::local {

namespace {

std::atomic<uint64_t> g_spools_linked{0};
std::atomic<uint64_t> g_spools_joined{0};

bool spool_handoff_on() {
  const char* value = std::getenv(kSpoolHandoffEnv);
  // Only the exact text "0" turns the road off; unset, empty or "false" leave it on.
  return value == nullptr || std::string_view(value) != "0";
}

// A fresh write stamp and a flush, as a put seals its file; the file's metadata.
FileStat seal_handoff_file(int fd, const std::filesystem::path& context) {
  set_mtime_ns(fd, next_write_stamp_ns(), context);
  fsync_fd(fd, context);
  return stat_fd(fd, context);
}

// Exists is kept apart because only NotPlaced leads on to a join: a taken key would refuse the
// joined file too.
enum class Placement { Placed, Exists, NotPlaced };

Placement link_handoff_file(int fd, const std::filesystem::path& dest) {
  // AT_SYMLINK_FOLLOW links the open file behind the /proc entry, not the entry itself. linkat
  // fails with EEXIST rather than replace a name, which makes this create-only.
  if (::linkat(AT_FDCWD, proc_fd_path(fd).c_str(), AT_FDCWD, dest.c_str(), AT_SYMLINK_FOLLOW) ==
      0) {
    return Placement::Placed;
  }
  return errno == EEXIST ? Placement::Exists : Placement::NotPlaced;
}

// Places the unnamed spool file `fd` itself at `dest`.
Placement link_spool(const StoreRoot& root, int fd, const std::filesystem::path& dest,
                     FileStat& stat) {
  struct stat probe {};
  {
    // Opened only to learn the mode a new store file gets here: under umask 027, 0644 becomes
    // 0640.
    const UniqueFd model = open_unnamed(root);
    if (!model.valid() || ::fstat(model.get(), &probe) != 0) return Placement::NotPlaced;
  }
  // The mask drops the file type bits of st_mode. The mode is set before the seal so that its
  // flush covers it.
  if (::fchmod(fd, probe.st_mode & 07777) != 0) return Placement::NotPlaced;
  try {
    stat = seal_handoff_file(fd, root.tmp_dir());
  } catch (const ObjectStoreError&) {
    return Placement::NotPlaced;
  }
  // A spool on another file system gets this far and fails here with EXDEV, which leads to the
  // join.
  return link_handoff_file(fd, dest);
}

// Appends the whole content of `source` at the position of `out`: copied inside the kernel where
// the file systems allow it, else through a buffer.
void append_spool(int source, int out, const std::filesystem::path& context) {
  // The kernel copy advances this offset, not the descriptor's own position, so the buffered loop
  // below resumes exactly where it stopped.
  loff_t offset = 0;
  for (;;) {
    const ssize_t n = ::copy_file_range(source, &offset, out, nullptr, size_t{1} << 30, 0);
    if (n > 0) continue;
    if (n == 0) return;
    if (errno == EINTR) continue;
    // These four mean that this pair of files cannot be copied in the kernel; any other error is a
    // real I/O failure.
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
      throw_io(errno, context);
    }
    break;
  }
  std::string buffer(size_t{1} << 20, '\0');
  for (;;) {
    const ssize_t n = ::pread(source, buffer.data(), buffer.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_io(errno, context);
    }
    if (n == 0) return;
    write_all(out, std::string_view(buffer.data(), static_cast<size_t>(n)), context);
    offset += n;
  }
}

// Writes the body once into a new unnamed file of the store and places that at `dest`.
Placement join_spools(const StoreRoot& root, std::span<const std::string> chunks,
                      std::span<const int> files, uint64_t len, const std::filesystem::path& dest,
                      FileStat& stat) {
  const UniqueFd out = open_unnamed(root);
  if (!out.valid()) return Placement::NotPlaced;
  const std::filesystem::path context = root.tmp_dir();
  try {
    if (!write_spooled_direct(out.get(), chunks, files, len, context)) {
      for (const std::string& chunk : chunks) write_all(out.get(), chunk, context);
      for (const int file : files) append_spool(file, out.get(), context);
    }
    stat = seal_handoff_file(out.get(), context);
  } catch (const ObjectStoreError&) {
    return Placement::NotPlaced;
  }
  // Measures what was really written, so a spool that changed size or a copy that ended early is
  // never linked.
  if (stat.size != len) return Placement::NotPlaced;
  return link_handoff_file(out.get(), dest);
}

}  // namespace

std::optional<PutResult> create_from_spool(StoreRoot& root, const ObjectPath& key,
                                           std::span<const std::string> chunks,
                                           std::span<const int> files, uint64_t len) {
  if (files.empty() || !spool_handoff_on()) return std::nullopt;
  uint64_t total = 0;
  bool has_chunk_bytes = false;
  for (const std::string& chunk : chunks) {
    total += chunk.size();
    has_chunk_bytes = has_chunk_bytes || !chunk.empty();
  }
  int only_file = -1;  // the one file with bytes, when there is one
  size_t files_with_bytes = 0;
  bool only_file_unnamed = false;
  for (const int fd : files) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    total += static_cast<uint64_t>(st.st_size);
    // Empty files add nothing to the body: sizes 0, 4096, 0 still count as one file and can be
    // linked.
    if (st.st_size > 0) {
      ++files_with_bytes;
      only_file = fd;
      // A file that still has a name would share its inode with the object, so only one with no
      // links qualifies.
      only_file_unnamed = st.st_nlink == 0;
    }
  }
  if (total != len) return std::nullopt;  // the upload reports the disagreement
  std::filesystem::path dest;
  try {
    dest = destination_of(root, key);
  } catch (const ObjectStoreError&) {
    return std::nullopt;  // the upload meets and reports the same refusal
  }
  FileStat stat;
  Placement placement = Placement::NotPlaced;
  bool linked = false;
  if (!has_chunk_bytes && files_with_bytes == 1 && only_file_unnamed) {
    placement = link_spool(root, only_file, dest, stat);
    linked = placement == Placement::Placed;
  }
  if (placement == Placement::NotPlaced) {
    placement = join_spools(root, chunks, files, len, dest, stat);
  }
  if (placement != Placement::Placed) return std::nullopt;
  // Outside any try: the object already has its name, so falling back to an upload would collide
  // with it.
  fsync_directory(dest.parent_path());
  root.read_descriptors.forget(root.file_text_of(key, /*for_write=*/true));
  (linked ? g_spools_linked : g_spools_joined).fetch_add(1, std::memory_order_relaxed);
  core::profile::record(linked ? "LocalStore.spool_linked" : "LocalStore.spool_joined", 0);
  return PutResult{local_etag(stat), std::nullopt};
}

SpoolHandoffCounts spool_handoff_counts() {
  // Two separate loads, so a handoff finishing between them may show in one count only.
  return {g_spools_linked.load(std::memory_order_relaxed),
          g_spools_joined.load(std::memory_order_relaxed)};
}

}  // namespace zelkra::storage::local
