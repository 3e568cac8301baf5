// PropertyColumnBuilder: the writer side of one property stream (edge_property_pages.h). Rows
// are encoded into the open page as they come until it holds 1024 of them or 1 MiB of text (a
// single longer value gets a page of its own); each page is compressed when asked (one zstd
// context per column, reused), checksummed and appended to the payload spool, its directory
// entry to the directory spool. finish() joins header, directory and payloads into the stream
// body.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/storage/sst/edges/edge_property_pages.h"
#include "zelkra/storage/sst/edges/writer/edge_spool.h"

struct ZSTD_CCtx_s;

namespace zelkra::storage::sst::edges {

inline constexpr size_t kPropertyPageMaxRows = 1024;
inline constexpr uint64_t kPropertyPageTargetBytes = 1 << 20;
inline constexpr int kPropertyPageZstdLevel = 3;

struct FinishedPropertyStream {
  EdgeSpool body;
  uint8_t codec = 0;
};

class PropertyColumnBuilder {
 public:
  PropertyColumnBuilder(std::string name, bool compress);

  void push(std::optional<std::string_view> value);
  void flush_page();
  // None for a column that never received a value: it gets no section. A body of checksum pages
  // of `checksum_page_size` bytes unless that is 0 (EdgeSpool::checksum_pages).
  std::optional<FinishedPropertyStream> finish(uint32_t checksum_page_size = 0) &&;

  const std::string& name() const { return name_; }

 private:
  struct ZstdContextFree {
    void operator()(ZSTD_CCtx_s* context) const;
  };

  std::string name_;
  bool compress_ = false;
  bool has_values_ = false;
  uint64_t page_rows_ = 0;
  uint64_t buffered_bytes_ = 0;
  uint64_t rows_total_ = 0;
  uint32_t pages_ = 0;
  EdgeSpool payloads_;
  EdgeSpool directory_;
  std::string page_;     // the open page, decoded
  std::string encoded_;  // reused scratch: the compressed page
  std::unique_ptr<ZSTD_CCtx_s, ZstdContextFree> zstd_;
};

}  // namespace zelkra::storage::sst::edges
