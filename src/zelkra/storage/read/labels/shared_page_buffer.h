// One decompression buffer per thread for the node property pages of a column scan. A scan's
// window used to decompress each page into a buffer of its own; on the first scan after opening
// that wrote as much fresh memory as the column's decoded pages (tens of MB for a 1M-node
// table), and faulting it in cost more than decoding. A page walked once (its nodes checked
// against the ids during the walk, or kept for the check: page_node_checks.h), or one the
// window has no buffer for yet, goes into the
// calling thread's buffer instead (the second walk of such a page decompresses its stored bytes
// again); one whose text cells view it is copied into the window's buffer and the views moved
// with it, so the cells never outlive the bytes they view. ZELKRA_SHARED_PAGE_BUFFER=0 gives
// every page the window's buffer. Counted by the profile event
// "NodePropertyPages.shared_buffer" (one per page decompressed into the thread's buffer).
#pragma once

#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/core/runtime/statement_env.h"
#include "zelkra/core/value/column_cells.h"
#include "zelkra/storage/sst/pages/node_property_pages.h"

namespace zelkra::storage {

inline constexpr std::string_view kSharedPageBufferEvent = "NodePropertyPages.shared_buffer";

// Whether pages walked once share the thread's buffer: unless ZELKRA_SHARED_PAGE_BUFFER is
// exactly "0". Read at each page.
inline bool shared_page_buffer_road() {
  const char* text = core::env_value("ZELKRA_SHARED_PAGE_BUFFER");
  return text == nullptr || std::string_view(text) != "0";
}

// The buffer of one page's decode. Use on one thread, within one call: the thread's buffer is
// reused by the next page it decodes.
class SharedPageBuffer {
 public:
  // `wanted`: the page's bytes are not walked again after the decode, or the window has no
  // buffer for them yet.
  explicit SharedPageBuffer(bool wanted) : shared_(wanted && shared_page_buffer_road()) {}
  SharedPageBuffer(const SharedPageBuffer&) = delete;
  SharedPageBuffer& operator=(const SharedPageBuffer&) = delete;
  ~SharedPageBuffer() {
    // An outsized page's buffer is not kept by the thread.
    sst::pages::NodePropertyPageCells& held = thread_buffer();
    if (held.capacity > kKeptBytes) {
      held.buffer.reset();
      held.capacity = 0;
    }
  }

  // The thread's buffer, for a page walked again from its stored bytes.
  static sst::pages::NodePropertyPageCells& thread_cells() { return thread_buffer(); }

  // The buffer to decompress into: the thread's, else `own`.
  sst::pages::NodePropertyPageCells& pick(sst::pages::NodePropertyPageCells& own) {
    if (!shared_) return own;
    core::profile::record(kSharedPageBufferEvent, 0);
    return thread_buffer();
  }

  // The page bytes to hold once no cell views them: none when they lie in the thread's buffer.
  std::string_view release(std::string_view page) const {
    return in_thread_buffer(page) ? std::string_view() : page;
  }

  // The page bytes to hold while `cells` may view them: a page in the thread's buffer is copied
  // into `own` (grown to at least `room` bytes, see page_buffer_capacity) and the text cells
  // that viewed it are moved to the copy.
  std::string_view keep(std::string_view page, sst::pages::NodePropertyPageCells& own,
                        std::span<core::TaggedCell> cells, uint64_t room) const {
    if (!in_thread_buffer(page) || page.empty()) return page;
    if (own.capacity < page.size()) {
      own.capacity = sst::pages::page_buffer_capacity(page.size(), room);
      own.buffer.reset(new char[own.capacity]);
      core::profile::record(sst::pages::kPageBufferAllocatedEvent, 0);
    }
    std::memcpy(own.buffer.get(), page.data(), page.size());
    const char* from = page.data();
    for (core::TaggedCell& cell : cells) {
      if (cell.tag != core::TaggedCell::Tag::Text) continue;
      if (cell.text < from || cell.text > from + page.size()) continue;
      cell.text = own.buffer.get() + (cell.text - from);
    }
    return std::string_view(own.buffer.get(), page.size());
  }

 private:
  static constexpr uint64_t kKeptBytes = uint64_t{4} << 20;

  static sst::pages::NodePropertyPageCells& thread_buffer() {
    thread_local sst::pages::NodePropertyPageCells held;
    return held;
  }

  bool in_thread_buffer(std::string_view page) const {
    if (!shared_ || page.empty()) return false;
    const sst::pages::NodePropertyPageCells& held = thread_buffer();
    return held.buffer != nullptr && page.data() >= held.buffer.get() &&
           page.data() < held.buffer.get() + held.capacity;
  }

  bool shared_;
};

}  // namespace zelkra::storage
