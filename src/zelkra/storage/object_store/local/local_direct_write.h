// Direct writes of a large new file of the local-file store: the bytes go from a reused aligned
// buffer to the disk (O_DIRECT), past the page cache. A buffered write first copies every byte
// into freshly allocated cache pages, which a store that flushes the file at once and drops
// its pages after (local_unnamed_body.h) never reads again; for a bulk import's WAL segment of
// 1 GB that copy was most of the commit (2.3 s of 3.3 s on three busy cores; dd on the same
// disk: 1.9 s buffered with fsync, 0.8 s direct). A multipart upload's parts are joined into
// their object the same way.
//
// ZELKRA_DIRECT_BODY_WRITES=0 turns the road off (read at every write). A file system that
// takes no direct writes (tmpfs, some network file systems) gets the buffered write. Every body
// written direct records the profile event "LocalStore.direct_body_write".
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace zelkra::storage::local {

inline constexpr const char* kDirectBodyWritesEnv = "ZELKRA_DIRECT_BODY_WRITES";
// Bodies below this size are written through the page cache.
inline constexpr uint64_t kDirectWriteMinBytes = uint64_t{4} << 20;

// Writes `data` as the whole content of the empty file `fd` (opened for writing, at offset 0)
// with direct writes, and returns true; the file is not flushed. Returns false, having written
// nothing, when the road is off, `data` is below kDirectWriteMinBytes, or the file takes no
// direct writes: the caller writes the bytes itself. Any other failure is an ObjectStoreError
// naming `context`.
bool write_direct(int fd, std::string_view data, const std::filesystem::path& context);

// Writes the concatenated content of the files `sources` as the whole content of the empty file
// `fd` with direct writes, as write_direct does, when together they hold at least
// kDirectWriteMinBytes; false, having written nothing, when it does not.
bool write_files_direct(int fd, std::span<const std::filesystem::path> sources,
                        const std::filesystem::path& context);

// Writes the chunks of `prefix`, then the whole content of each open file of `sources` (read
// from offset 0 to its end, positions unchanged), as the whole content of the empty file `fd`
// with direct writes, as write_direct does, when `total` (their byte count) is at least
// kDirectWriteMinBytes; false, having written nothing, when it is not.
bool write_spooled_direct(int fd, std::span<const std::string> prefix, std::span<const int> sources,
                          uint64_t total, const std::filesystem::path& context);

// How many bodies this process wrote with direct writes (for tests).
uint64_t direct_body_writes();

}  // namespace zelkra::storage::local
