// The spool file of a node SST being written: an unnamed temporary file in ZELKRA_SPOOL_DIR
// (when set and not empty) or the system temporary directory, which the system removes when
// its last handle closes. The Parquet writer streams into it; sealing flushes it to stable
// storage and maps it read-only, so the finished object is handed out without a copy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "zelkra/storage/object_store/unique_fd.h"

namespace arrow {
class Buffer;
namespace io {
class OutputStream;
}
}  // namespace arrow

namespace zelkra::storage::sst::nodes {

class NodeSstSpool {
 public:
  // Throws StorageError::Io "node SST spool create: {}".
  static NodeSstSpool create();
  // The directory create() uses.
  static std::filesystem::path directory();

  // A buffered stream appending to the file; closing it leaves the file open.
  std::shared_ptr<arrow::io::OutputStream> output_stream() const;

  // Flushes the file to stable storage and maps it whole: the object's bytes, valid while any
  // holder keeps them (the file lives as long as the mapping). Throws StorageError::Io
  // ("node SST spool sync: {}", "node SST spool metadata: {}", "node SST spool mmap: {}") and
  // StorageError::Invariant "parquet close produced an empty node SST spool".
  std::shared_ptr<arrow::Buffer> seal();
  // A second descriptor of the file, for an upload that streams it. Throws StorageError::Io
  // "node SST spool dup: {}".
  UniqueFd duplicate() const;

 private:
  explicit NodeSstSpool(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace zelkra::storage::sst::nodes
