// The note files of a vault folder: every file whose extension is exactly "md" or "markdown"
// below the folder, read whole as UTF-8 text, with its path relative to the root ("/"
// separated). Folders whose name starts with "." and folders named "_templates" are not entered.
//
// Symbolic links are followed only while they stay inside the root; a folder already open on
// the current path (a cycle through links, recognised by device and inode) is not entered
// again; a link whose target is missing is skipped. Only regular files are read: a pipe, socket
// or device named like a note is skipped, and so is an entry whose metadata cannot be read (a
// folder past the longest path the system opens). Each of these is noted in `skipped` and does
// not fail the walk. Any other I/O failure, and a note file that is not UTF-8, throws
// VaultWalkError naming the file and the cause (the first in listing order).
//
// The folders are listed on the calling thread; the note files are then read, checked and
// digested side by side on the CPU pool, and their outcomes taken in listing order.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "zelkra/core/hash/blake3.h"

namespace zelkra::markdown {

struct VaultFile {
  std::string path;  // relative to the root
  std::string text;
  core::Blake3Digest digest;  // of the text
};

class VaultWalkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct VaultWalk {
  std::vector<VaultFile> files;      // in listing order
  std::vector<std::string> skipped;  // "{relative path}: {why}"
};

VaultWalk walk_vault(const std::string& root);

}  // namespace zelkra::markdown
