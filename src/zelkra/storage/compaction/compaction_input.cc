#include "zelkra/storage/compaction/compaction_input.h"

#include <arrow/buffer.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>
#include <utility>

#include "zelkra/core/errors/io_error.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/index/spool_temp_file.h"
#include "zelkra/storage/object_store/object_store.h"

namespace zelkra::storage::compaction {
namespace {

using core::IoError;
using core::StorageError;

// A read-only mapping of a spool file; unmapped with the last holder of the bytes. The mapping
// keeps the (unnamed) file alive after its descriptor is closed.
class MappedInput : public arrow::Buffer {
 public:
  MappedInput(const uint8_t* data, int64_t size) : arrow::Buffer(data, size) {}
  ~MappedInput() override { ::munmap(const_cast<uint8_t*>(data()), static_cast<size_t>(size())); }
};

StorageError io_error(std::string_view step, int code) {
  return StorageError::io(IoError::from_errno_after(step, code));
}

}  // namespace

Bytes fetch_compaction_input(const StoreHandle& store, const catalog::SstDescriptor& descriptor,
                             const core::EnvLookup& env) {
  const ObjectPath key =
      ObjectPath::from_text(fmt::format("{}/{}", store.paths.join().text(), descriptor.path));
  GetResult got = store.store->get(key);
  if (got.range.end < got.range.start) {
    throw StorageError::invariant("compaction GET returned an inverted range");
  }
  if (got.range.start != 0 || got.range.end != got.meta.size) {
    throw StorageError::invariant("full compaction GET unexpectedly returned a partial range");
  }
  if (got.meta.size != descriptor.size_bytes) {
    throw StorageError::corrupted(descriptor.path,
                                  fmt::format("SST object size {} disagrees with manifest size {}",
                                              got.meta.size, descriptor.size_bytes));
  }
  if (got.meta.size == 0) throw StorageError::corrupted(descriptor.path, "SST body is empty");

  // Inputs are spooled where every non-index spool file goes (the general spool directory).
  SpoolTempFile spool = resolve_spool_dir(env);
  spool.write_all(got.bytes);
  const uint64_t expected = got.range.size();
  std::string().swap(got.bytes);  // the object is on disk now: free its copy before mapping
  spool.sync();
  if (::fsync(spool.fd()) != 0) throw io_error("compaction SST spool sync", errno);
  return map_input_file(spool.fd(), expected);
}

Bytes map_input_file(int fd, uint64_t expected_length) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw io_error("compaction SST spool metadata", errno);
  if (static_cast<uint64_t>(st.st_size) != expected_length) {
    throw StorageError::invariant("compaction SST spool length disagrees with object metadata");
  }
  if (static_cast<uint64_t>(st.st_size) >
      static_cast<uint64_t>(std::numeric_limits<ptrdiff_t>::max())) {
    throw StorageError::io(IoError::other("memory map length overflows isize"));
  }
  const auto length = static_cast<size_t>(st.st_size);
  void* data = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) throw io_error("compaction SST spool mmap", errno);
  return std::make_shared<MappedInput>(static_cast<const uint8_t*>(data),
                                       static_cast<int64_t>(length));
}

void release_input_pages(const Bytes& bytes) {
  if (dynamic_cast<const MappedInput*>(bytes.get()) == nullptr) return;
  // A shared file mapping keeps its contents: the pages only leave this process.
  ::madvise(const_cast<uint8_t*>(bytes->data()), static_cast<size_t>(bytes->size()), MADV_DONTNEED);
}

}  // namespace zelkra::storage::compaction
