// Advisory objects of the local-file store: puts that ask for no durability (the
// "current.json" hint, rewritten after every commit). Replacing an object by rename allocates
// an inode for the new file and frees the old one with its block; on ext4 without a journal
// every later inode allocation in that group skips a freed inode, at a cost, for a minute or
// more, so a rename per commit made every later file creation slower. Instead the store keeps
// one spare file of its own in ".zelkra/tmp": a put rewrites the spare in place and exchanges it
// with the object (renameat2 RENAME_EXCHANGE), so the key always names complete bytes and the
// replaced object becomes the spare. No inode or block is allocated or freed per put.
//
// A reader that still holds the replaced object open may see it rewritten by the put after
// next; readers of advisory objects treat unreadable bytes as no hint.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include "zelkra/storage/object_store/local/local_file_ops.h"

namespace zelkra::storage::local {

class AdvisorySpare {
 public:
  AdvisorySpare() = default;
  AdvisorySpare(const AdvisorySpare&) = delete;
  AdvisorySpare& operator=(const AdvisorySpare&) = delete;
  ~AdvisorySpare();  // removes the spare

  // Puts `payload` at `dest` by exchange and returns the new object's metadata; nullopt when
  // no regular file is at `dest` yet or the file system cannot exchange names (the caller
  // then writes the object the ordinary way). The spare is made in `tmp_dir` on first use.
  std::optional<FileStat> replace(const std::filesystem::path& tmp_dir,
                                  const std::filesystem::path& dest, std::string_view payload);

 private:
  std::mutex mu_;
  std::filesystem::path path_;  // empty until the first exchange
};

}  // namespace zelkra::storage::local
