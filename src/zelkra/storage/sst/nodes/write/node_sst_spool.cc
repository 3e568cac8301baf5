/*
 * Backs a table being written with a nameless file and turns it into a read-only mapping once the
 * writing is over. The spool's own descriptor is the shared state: the stream and the upload
 * handle work on copies of it, and sealing syncs, measures and maps through it. Close the stream
 * before sealing, because bytes still in its buffer are not in the file yet and would be missing
 * from the mapping.
 */
#include "zelkra/storage/sst/nodes/write/node_sst_spool.h"

#include <arrow/buffer.h>
#include <arrow/io/buffered.h>
#include <arrow/io/file.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "zelkra/core/errors/io_error.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/sst/nodes/arrow_check.h"

namespace zelkra::storage::sst::nodes {

using core::IoError;
using core::StorageError;

namespace {

constexpr int64_t kSpoolWriteBufferBytes = 1 << 20;

StorageError io_error(std::string_view step, int code) {
  return StorageError::io(IoError::from_errno_after(step, code));
}

// The mapping of a sealed spool file; unmapped with the last holder of the bytes.
class MappedSpool : public arrow::Buffer {
 public:
  MappedSpool(const uint8_t* data, int64_t size) : arrow::Buffer(data, size) {}
  // The length must be the one given to mmap, so the buffer has to be built over the whole
  // mapping, not a slice of it.
  ~MappedSpool() override { munmap(const_cast<uint8_t*>(data()), static_cast<size_t>(size())); }
};

// An unnamed file in `dir`: O_TMPFILE where the file system has it, else a ".tmp" file that is
// unlinked at once.
int create_unnamed(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // Only errors that can mean O_TMPFILE is unavailable lead to the fallback; others, such as a
  // missing directory, return -1 with errno kept for create().
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  std::string name = (dir / ".tmpXXXXXX").string();
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

}  // namespace

std::filesystem::path NodeSstSpool::directory() {
  const char* dir = std::getenv("ZELKRA_SPOOL_DIR");
  if (dir != nullptr && *dir != '\0') return dir;
  // The error_code overload reports failure as an empty path instead of throwing, and /tmp is then
  // used.
  std::error_code ignored;
  auto temp = std::filesystem::temp_directory_path(ignored);
  return temp.empty() ? std::filesystem::path("/tmp") : temp;
}

NodeSstSpool NodeSstSpool::create() {
  const int fd = create_unnamed(directory());
  if (fd < 0) throw io_error("node SST spool create", errno);
  return NodeSstSpool(UniqueFd(fd));
}

std::shared_ptr<arrow::io::OutputStream> NodeSstSpool::output_stream() const {
  // The stream closes the descriptor it is given, so it gets a copy and fd_ stays open for seal().
  const int copy = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throw io_error("node SST spool create", errno);
  auto raw = arrow::io::FileOutputStream::Open(copy);
  if (!raw.ok()) {
    ::close(copy);
    check_arrow(raw.status(), "parquet writer init: ");
  }
  return check_arrow(arrow::io::BufferedOutputStream::Create(kSpoolWriteBufferBytes,
                                                             arrow::default_memory_pool(), *raw),
                     "parquet writer init: ");
}

UniqueFd NodeSstSpool::duplicate() const {
  const int copy = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throw io_error("node SST spool dup", errno);
  return UniqueFd(copy);
}

std::shared_ptr<arrow::Buffer> NodeSstSpool::seal() {
  if (::fsync(fd_.get()) != 0) throw io_error("node SST spool sync", errno);
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) throw io_error("node SST spool metadata", errno);
  // mmap rejects a length of zero, so an empty file gets its own error first.
  if (st.st_size == 0) {
    throw StorageError::invariant("parquet close produced an empty node SST spool");
  }
  if (static_cast<uint64_t>(st.st_size) >
      static_cast<uint64_t>(std::numeric_limits<ptrdiff_t>::max())) {
    throw StorageError::io(
        IoError::other("node SST spool mmap: memory map length overflows isize"));
  }
  const auto length = static_cast<size_t>(st.st_size);
  // The mapping holds the file by itself, so the buffer stays readable after the spool and its
  // descriptor are gone.
  void* data = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd_.get(), 0);
  if (data == MAP_FAILED) throw io_error("node SST spool mmap", errno);
  return std::make_shared<MappedSpool>(static_cast<const uint8_t*>(data),
                                       static_cast<int64_t>(length));
}

}  // namespace zelkra::storage::sst::nodes
