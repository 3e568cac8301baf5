// MappedFile: a read-only shared mapping of the first bytes of an open file, unmapped when the
// last holder lets it go. A local store maps a kept read descriptor once and hands out views
// into the mapping that hold it (shared ownership), so a view outlives the eviction of the
// descriptor, the removal of the file and the store itself.
//
// A mapping only covers bytes the file held when it was mapped. Objects are never rewritten in
// place (a put renames or links a new file, a removal unlinks, both leave a mapped file whole),
// but a file cut short behind the store's back would make a touch of a mapped page past its new
// end raise SIGBUS. The process therefore keeps a handler for SIGBUS while mappings exist: a
// fault inside a live mapping replaces the page with a page of zeros and the read goes on (the
// reader's checks then see damaged bytes); any other fault goes to the handler that was there
// before. Readers check the file's size before each read from a mapping, so a file found shorter
// takes the plain read and its errors; only bytes already handed out can read as zeros.
#pragma once

#include <cstdint>
#include <memory>

namespace zelkra::storage::local {

class MappedFile {
 public:
  // A mapping of bytes [0, size) of `fd`; null when the mapping is refused (size 0, no
  // address space, the registry of live mappings full, a file that cannot be mapped).
  static std::shared_ptr<const MappedFile> map(int fd, uint64_t size);

  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  const char* data() const noexcept { return data_; }
  uint64_t size() const noexcept { return size_; }

 private:
  MappedFile(const char* data, uint64_t size, int slot) : data_(data), size_(size), slot_(slot) {}
  const char* data_;
  uint64_t size_;
  int slot_;  // its place in the registry the SIGBUS handler reads
};

// The number of mappings alive in the process.
uint64_t live_mapped_files() noexcept;

}  // namespace zelkra::storage::local
