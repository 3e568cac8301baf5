/*
 * Keeps each object as one ordinary file under a root directory and maps object operations onto
 * POSIX file calls. Writes take a prepared unnamed file, an exchanged spare or a temporary file,
 * and then drop the descriptor kept for that path. Reads go through open_object, which yields an
 * open descriptor plus matching metadata, so conditions, ranges and bytes refer to one file even
 * if the key is replaced meanwhile. Listings walk directories and rebuild keys from file names.
 * The shared StoreRoot carries the canonical path, the kept descriptors and the advisory spare.
 */
#include "zelkra/storage/object_store/local/local_file_object_store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "zelkra/core/errors/debug_text.h"
#include "zelkra/core/errors/io_error.h"
#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/storage/object_store/local/fsync_multipart_upload.h"
#include "zelkra/storage/object_store/local/local_object_writer.h"
#include "zelkra/storage/object_store/local/local_spool_handoff.h"
#include "zelkra/storage/object_store/local/local_unnamed_body.h"

namespace zelkra::storage {

using local::FileStat;
using local::kStoreName;
namespace fs = std::filesystem;

// A plain prefix test on the text, so it is meaningful only for text that starts at the root: a
// whole key, or the name of an entry directly in the root directory.
bool is_hidden_local_key(std::string_view key_text) noexcept {
  return key_text.size() >= 7 && key_text.substr(0, 7) == ".zelkra";
}

namespace {

// Time, size and ETag all come from the one FileStat, so they cannot describe different files. The
// nanosecond count is cast because system_clock may tick more coarsely. The last field, the
// version, stays empty because local objects have none.
ObjectMeta meta_of(ObjectPath key, const FileStat& st) {
  const auto since_epoch = std::chrono::nanoseconds(st.mtime_ns);
  return {std::move(key),
          std::chrono::system_clock::time_point(
              std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch)),
          st.size, local::local_etag(st), std::nullopt};
}

// The deepest ancestor of `path` (lexically) that exists; `path` itself when it exists.
fs::path existing_ancestor(const fs::path& path) {
  fs::path current = path;
  // Stops at the file-system root, whose parent is itself and would loop for ever. With only "/a"
  // present, "/a/b/c" climbs through "/a/b" and returns "/a". A path that cannot be examined
  // counts as absent and the climb goes on.
  while (!current.empty() && current != current.root_path()) {
    std::error_code ec;
    if (fs::exists(current, ec)) return current;
    current = current.parent_path();
  }
  return current;
}

// Visits the entries of `dir` whose names are valid key parts, skipping hidden ones when
// `hide` is set (the root of the store), in no particular order.
template <class Visit>
void for_each_entry(const fs::path& dir, bool hide, Visit&& visit) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // A prefix with no directory behind it, or with a file in its place, simply holds no entries,
    // so listing it gives an empty result instead of an error.
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return;
    local::throw_io(ec.value(), dir);
  }
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) local::throw_io(ec.value(), dir);
    const std::string name = it->path().filename().native();
    if (hide && is_hidden_local_key(name)) continue;
    const auto part = ObjectPath::parse_encoded(name);
    if (!part || part->parts().size() != 1) continue;  // not a name this store writes
    const std::optional<FileStat> st = local::stat_path(it->path());
    if (!st) continue;  // removed while listing
    visit(*part, it->path(), *st);
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop before the
  // check inside it can run. Without this test a listing cut short by an error would pass for a
  // complete one.
  if (ec) local::throw_io(ec.value(), dir);
}

// Joins the encoded texts, so "a" and "b" give "a/b" without encoding a percent sign twice. The
// result is dereferenced unchecked because both sides were already accepted as keys. An empty
// prefix is handled apart, since joining would put a slash in front.
ObjectPath key_below(const ObjectPath& prefix, const ObjectPath& part) {
  if (prefix.empty()) return part;
  return *ObjectPath::parse_encoded(prefix.text() + "/" + part.text());
}

void collect(const fs::path& dir, const ObjectPath& prefix, bool hide,
             std::vector<ObjectMeta>& out) {
  for_each_entry(dir, hide, [&](const ObjectPath& part, const fs::path& path, const FileStat& st) {
    if (st.regular) out.push_back(meta_of(key_below(prefix, part), st));
    // Only names directly in the root can begin a hidden key, so the recursion turns hiding off:
    // "a/.zelkra" is listed. Directories themselves add nothing to the output.
    if (st.directory) collect(path, key_below(prefix, part), false, out);
  });
}

// Tells whether a regular file lies at any depth below `dir`. The visitor cannot stop the
// iteration, so once something is found the remaining entries are passed over without descending
// into them.
bool holds_object(const fs::path& dir) {
  bool found = false;
  for_each_entry(dir, false, [&](const ObjectPath&, const fs::path& path, const FileStat& st) {
    if (!found) found = st.regular || (st.directory && holds_object(path));
  });
  return found;
}

// The directory a listing starts from, or nullopt when the prefix selects only hidden keys.
std::optional<fs::path> listing_dir(const local::StoreRoot& root, const ObjectPath& prefix) {
  if (prefix.empty()) return root.canonical;
  if (is_hidden_local_key(prefix.text())) return std::nullopt;
  // The prefix becomes a directory path and therefore matches whole key parts: "ns" selects
  // "ns/file" but not "nsx/file".
  return root.file_of(prefix, /*for_write=*/false);
}

}  // namespace

namespace local {

// The file of an object, open: a kept descriptor or a fresh one.
struct OpenObject {
  std::string file;  // its path
  // Shared with the descriptor cache: holding this copy keeps the file open through a read even if
  // the cache forgets the path in the meantime.
  std::shared_ptr<const UniqueFd> fd;
  FileStat st;
};

}  // namespace local

namespace {

// The GET of `key` from `fd`, open on the regular file that `st` describes. Objects are
// replaced by rename or exchange, never rewritten in place while they are the object: the open
// file keeps the bytes that this metadata describes (an advisory object may be rewritten two
// puts later: local_advisory_spare.h).
GetResult read_open_object(const ObjectPath& key, std::string_view path, int fd, const FileStat& st,
                           const GetOptions& options) {
  ObjectMeta meta = meta_of(key, st);
  // Conditions come before the range, so a stale ETag is reported as a failed precondition even
  // when the range is bad too, and no bytes are read for it.
  check_get_conditions(meta, options);
  // The size used here belongs to the open file. For a 20-byte object a request for 15 to 99
  // resolves to 15 to 20, and 5 bytes are read from offset 15.
  const ByteRange range = resolve_get_range(kStoreName, key, options.range, meta.size);
  std::string bytes = local::read_exact(fd, range.start, range.size(), path);
  return {std::move(meta), range, std::move(bytes)};
}

}  // namespace

LocalFileObjectStore::LocalFileObjectStore(std::shared_ptr<local::StoreRoot> root)
    : root_(std::move(root)) {}
LocalFileObjectStore::~LocalFileObjectStore() = default;

std::shared_ptr<LocalFileObjectStore> LocalFileObjectStore::open(const fs::path& root) {
  auto shared = std::make_shared<local::StoreRoot>();
  shared->written = root;
  std::error_code ec;
  const fs::path absolute = fs::absolute(root, ec);
  if (ec) local::throw_io(ec.value(), root);
  // fs::canonical needs an existing path, so the missing directories are created first, starting
  // from the deepest one present. If only "/srv" exists, the root "/srv/a/b" gives the base "/srv"
  // and the relative part "a/b".
  const fs::path base = existing_ancestor(absolute);
  shared->directories.ensure(base, absolute.lexically_relative(base));
  shared->canonical = fs::canonical(absolute, ec);
  if (ec) local::throw_io(ec.value(), root);
  shared->directories.ensure(shared->canonical, ".zelkra/tmp");
  shared->directories.ensure(shared->canonical, ".zelkra/uploads");
  // The constructor is private, which rules out std::make_shared here.
  return std::shared_ptr<LocalFileObjectStore>(new LocalFileObjectStore(std::move(shared)));
}

const fs::path& LocalFileObjectStore::root() const noexcept { return root_->written; }
const fs::path& LocalFileObjectStore::canonical_root() const noexcept { return root_->canonical; }

std::optional<std::string> LocalFileObjectStore::cache_scope() const {
  // Uses the canonical path, so different spellings of one directory, relative or through a
  // symbolic link, share a scope.
  return "file:" + root_->canonical.string();
}

std::string LocalFileObjectStore::display() const {
  return fmt::format("LocalFileObjectStore({})", root_->written.string());
}

std::string LocalFileObjectStore::debug() const {
  return fmt::format("LocalFileObjectStore {{ root: {} }}",
                     core::debug_quote(root_->written.string()));
}

PutResult LocalFileObjectStore::put(const ObjectPath& key, std::string_view payload,
                                    const PutOptions& options) {
  // Refuses a bad key before writing anything.
  const std::string file = root_->file_text_of(key, /*for_write=*/true);
  // The descriptor is forgotten only after the new file is in place. Forgetting it earlier would
  // let a concurrent read open the old file and have it kept again. If placing throws, the kept
  // descriptor stays.
  PutResult result = place_put(key, payload, options);
  // A read flagged immutable would otherwise still be served by the replaced file.
  root_->read_descriptors.forget(file);
  return result;
}

// Tries the cheaper ways first and falls through to a temporary file, which handles every mode.
PutResult LocalFileObjectStore::place_put(const ObjectPath& key, std::string_view payload,
                                          const PutOptions& options) {
  if (options.mode.kind == PutMode::Kind::Create) {
    // The cast gives null both when no body was prepared and when it is of another type. The body
    // must also answer that it serves this root and this payload before it is used; otherwise the
    // payload is written afresh below.
    auto* body = dynamic_cast<local::UnnamedBody*>(options.prepared.get());
    if (body && body->serves(*root_, payload)) return body->place_create(*root_, key);
  }
  if (options.mode.kind == PutMode::Kind::Overwrite && !options.durable) {
    const fs::path dest = local::destination_of(*root_, key);
    // An empty result means that the spare did not take the write, and the temporary file below
    // does it instead.
    if (const auto st = root_->advisory_spare.replace(root_->tmp_dir(), dest, payload)) {
      return {local::local_etag(*st), std::nullopt};
    }
  }
  local::TempObjectFile file(*root_);
  file.append(payload);
  // Sealing comes before placing, so that a durable put has its bytes flushed before the key can
  // name them.
  file.seal(options.durable);
  return file.place(*root_, key, options.mode, options.durable);
}

std::vector<std::shared_ptr<PreparedBody>> LocalFileObjectStore::prepare_bodies(
    std::span<const std::string_view> payloads) {
  return local::prepare_unnamed_bodies(*root_, payloads);
}

std::optional<PutResult> LocalFileObjectStore::create_from_spool(
    const ObjectPath& key, std::span<const std::string> chunks, std::span<const int> files,
    uint64_t len) {
  return local::create_from_spool(*root_, key, chunks, files, len);
}

std::unique_ptr<MultipartUpload> LocalFileObjectStore::begin_multipart(const ObjectPath& key) {
  // The upload receives shared ownership of the root state and can therefore outlive this store
  // object.
  return std::make_unique<FsyncMultipartUpload>(root_, key);
}

namespace {

// ZELKRA_LOCAL_PINNED_READS=0: every read looks its key up, immutable ones too.
bool pinned_reads_enabled() {
  // Evaluated once per process, so changing the variable after the first immutable read has no
  // effect. Only the exact text "0" turns pinned reads off; "false" leaves them on.
  static const bool enabled = [] {
    const char* value = std::getenv("ZELKRA_LOCAL_PINNED_READS");
    return value == nullptr || std::string_view(value) != "0";
  }();
  return enabled;
}

}  // namespace

// Looks for the object in up to three steps: a kept descriptor taken on trust of the path text
// (immutable reads only), a kept descriptor confirmed by a stat of the path, and finally a fresh
// open, which is then kept for later reads.
local::OpenObject LocalFileObjectStore::open_object(const ObjectPath& key, bool immutable) {
  std::string file = root_->file_text_of(key, /*for_write=*/false);
  if (immutable && pinned_reads_enabled()) {
    if (std::optional<local::ReadDescriptorCache::Kept> kept =
            root_->read_descriptors.find_kept(file)) {
      core::profile::record("LocalFileObjectStore.pinned_read", 0);
      // Returns the metadata recorded when the descriptor was kept, not the present state. If a
      // 5-byte "first" is rewritten in place as "in place!", such a read still uses size 5 and
      // returns "in pl".
      return {std::move(file), std::move(kept->fd), kept->stat};
    }
  }
  // A descriptor kept open on the file the path names now serves the read without an open
  // (read_descriptor_cache.h); anything else takes the open below, which reports every failure.
  if (const std::optional<FileStat> st = local::stat_target(file.c_str()); st && st->regular) {
    // Device and inode must match, so a file renamed over the key is not answered from the old
    // descriptor. The fresh stat is returned with it, so a file rewritten in place is read at its
    // new length and with its new ETag.
    if (auto kept = root_->read_descriptors.find(file, {st->device, st->inode})) {
      return {std::move(file), std::move(kept), *st};
    }
  }
  const fs::path path(file);
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer; the check below
  // refuses it. Reads of a regular file ignore the flag.
  auto fd = std::make_shared<local::UniqueFd>(
      ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd->valid()) {
    // Saved at once, because later calls may overwrite errno.
    const int err = errno;
    // ENOTDIR means that a leading part of the key is a file, so no object can exist below it;
    // that counts as not found, like ENOENT.
    if (err == ENOENT || err == ENOTDIR) {
      throw ObjectStoreError::not_found(key.text(), core::IoError::from_errno(err, path.string()));
    }
    // A socket cannot be opened at all (ENXIO): name it like the other special files.
    if (const auto st = local::stat_path(path)) local::refuse_special_file(key.text(), *st);
    local::throw_io(err, path);
  }
  // Examines the descriptor rather than the path, so the metadata belongs to the opened file even
  // if another one was renamed over the key after the open.
  const FileStat st = local::stat_fd(fd->get(), path);
  local::refuse_special_file(key.text(), st);
  // A directory opens for reading without error, so it has to be turned away here.
  if (!st.regular) throw ObjectStoreError::not_found(key.text(), "not a file");
  // Reached only by regular files, so nothing else enters the cache from here. The path and
  // descriptor are passed on before the return moves them away.
  root_->read_descriptors.keep(file, st, fd);
  return {std::move(file), std::move(fd), st};
}

GetResult LocalFileObjectStore::get(const ObjectPath& key, const GetOptions& options) {
  if (options.version) {
    throw ObjectStoreError::not_implemented(kStoreName, "reading an object version");
  }
  const local::OpenObject object = open_object(key, options.immutable);
  return read_open_object(key, object.file, object.fd->get(), object.st, options);
}

RangesResult LocalFileObjectStore::get_ranges(const ObjectPath& key,
                                              std::span<const ByteRange> ranges,
                                              const GetOptions& options) {
  if (options.version) {
    throw ObjectStoreError::not_implemented(kStoreName, "reading an object version");
  }
  const local::OpenObject object = open_object(key, options.immutable);
  RangesResult out;
  out.meta = meta_of(key, object.st);
  check_get_conditions(out.meta, options);
  out.ranges.reserve(ranges.size());
  out.bytes.reserve(ranges.size());
  // Ranges are answered one by one in request order, overlaps included, all against the same open
  // file and size. One range that cannot be resolved throws and discards the whole result.
  for (const ByteRange& wanted : ranges) {
    const ByteRange range = resolve_get_range(kStoreName, key, wanted, out.meta.size);
    out.bytes.push_back(
        local::read_exact(object.fd->get(), range.start, range.size(), object.file));
    out.ranges.push_back(range);
  }
  return out;
}

RangesReadInto LocalFileObjectStore::get_ranges_into(const ObjectPath& key,
                                                     std::span<const ByteRange> ranges,
                                                     std::span<char* const> into,
                                                     const GetOptions& options) {
  if (options.version) {
    throw ObjectStoreError::not_implemented(kStoreName, "reading an object version");
  }
  // `into` and `ranges` are paired by index, so a mismatch is refused before the file is even
  // opened.
  if (into.size() != ranges.size()) {
    throw ObjectStoreError::generic(
        kStoreName, core::IoError::other(
                        fmt::format("{} destinations for {} ranges", into.size(), ranges.size())));
  }
  const local::OpenObject object = open_object(key, options.immutable);
  RangesReadInto out;
  out.meta = meta_of(key, object.st);
  check_get_conditions(out.meta, options);
  out.ranges.reserve(ranges.size());
  for (size_t i = 0; i < ranges.size(); ++i) {
    const ByteRange range = resolve_get_range(kStoreName, key, ranges[i], out.meta.size);
    // The caller sized the buffer for the range it asked for, so it is filled only when that range
    // resolves unchanged. Asking for 15 to 99 of 20 bytes reports 15 to 20 and leaves the buffer
    // untouched; the caller must compare the ranges to notice.
    if (range.start == ranges[i].start && range.end == ranges[i].end) {
      local::read_exact_into(object.fd->get(), range.start, range.size(), into[i], object.file);
    }
    out.ranges.push_back(range);
  }
  return out;
}

std::optional<MappedRange> LocalFileObjectStore::get_mapped(const ObjectPath& key, ByteRange range,
                                                            const GetOptions& options) noexcept {
  if (options.version || !options.immutable) return std::nullopt;
  try {
    local::OpenObject object = open_object(key, /*immutable=*/true);
    ObjectMeta meta = meta_of(key, object.st);
    check_get_conditions(meta, options);
    // An empty file cannot be mapped, and ranges are not clamped here: 15 to 99 of 20 bytes gives
    // nullopt, leaving get to resolve it.
    if (object.st.size == 0 || range.start >= range.end || range.end > object.st.size) {
      return std::nullopt;
    }
    // The mapping covers the bytes the file held when it was opened: a file found shorter now
    // is read as before, which reports it.
    if (local::stat_fd(object.fd->get(), object.file).size < object.st.size) return std::nullopt;
    std::shared_ptr<const local::MappedFile> mapping =
        root_->read_descriptors.mapping_of(object.file, object.fd.get(), object.st.size);
    if (mapping == nullptr) return std::nullopt;
    // Taken before `mapping` is moved into the result, since the moved-from pointer would be null.
    // The result owns the mapping, which keeps this address valid for as long as the caller holds
    // it.
    const char* data = mapping->data() + range.start;
    return MappedRange{std::move(meta), std::move(mapping), data};
  } catch (...) {
    return std::nullopt;  // get meets the same failure and reports it
  }
}

ObjectMeta LocalFileObjectStore::head(const ObjectPath& key) {
  const fs::path path = root_->file_of(key, /*for_write=*/false);
  const std::optional<FileStat> st = local::stat_path(path);
  // Comes before the not-found check, so a FIFO or socket at the key is named as such, while a
  // directory is reported as no object.
  if (st) local::refuse_special_file(key.text(), *st);
  if (!st || !st->regular) throw ObjectStoreError::not_found(key.text(), "no such object");
  return meta_of(key, *st);
}

std::vector<ObjectMeta> LocalFileObjectStore::list(const ObjectPath& prefix) {
  std::vector<ObjectMeta> out;
  if (const auto dir = listing_dir(*root_, prefix)) collect(*dir, prefix, prefix.empty(), out);
  // Entries arrive in directory order, which is unspecified, so the sort is what gives callers a
  // stable order by key.
  std::sort(out.begin(), out.end(),
            [](const ObjectMeta& a, const ObjectMeta& b) { return a.location < b.location; });
  return out;
}

ListResult LocalFileObjectStore::list_with_delimiter(const ObjectPath& prefix) {
  ListResult out;
  const auto dir = listing_dir(*root_, prefix);
  if (!dir) return out;
  for_each_entry(*dir, prefix.empty(),
                 [&](const ObjectPath& part, const fs::path& path, const FileStat& st) {
                   if (st.regular) out.objects.push_back(meta_of(key_below(prefix, part), st));
                   // remove unlinks only the file and leaves its directory, so an emptied
                   // directory may remain. Looking for an object inside keeps it from appearing as
                   // a common prefix.
                   if (st.directory && holds_object(path)) {
                     out.common_prefixes.push_back(key_below(prefix, part));
                   }
                 });
  std::sort(out.objects.begin(), out.objects.end(),
            [](const ObjectMeta& a, const ObjectMeta& b) { return a.location < b.location; });
  std::sort(out.common_prefixes.begin(), out.common_prefixes.end());
  return out;
}

void LocalFileObjectStore::remove(const ObjectPath& key) {
  const fs::path path = root_->file_of(key, /*for_write=*/true);
  if (::unlink(path.c_str()) != 0) {
    const int err = errno;
    // EISDIR is what Linux returns for unlinking a directory, which is not an object, so the key
    // counts as not found.
    if (err == ENOENT || err == ENOTDIR || err == EISDIR) {
      throw ObjectStoreError::not_found(key.text(), core::IoError::from_errno(err, path.string()));
    }
    local::throw_io(err, path);
  }
  // Follows the unlink for the same reason as in put: a read in between could otherwise have the
  // removed file kept again. The directory flush comes last and makes the removal survive a crash;
  // if it throws, the name is already gone.
  root_->read_descriptors.forget(path.native());
  local::fsync_directory(path.parent_path());
}

}  // namespace zelkra::storage
