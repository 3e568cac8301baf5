#include "zelkra/markdown/load/vault_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <utility>

#include "zelkra/core/text/utf8_text.h"

namespace zelkra::markdown {

namespace {

namespace fs = std::filesystem;

using DirIdentity = std::pair<dev_t, ino_t>;

struct Walker {
  fs::path root;
  fs::path canonical_root;
  VaultWalk out;
  std::set<DirIdentity> open_dirs;

  std::string relative(const fs::path& p) const {
    std::string rel = core::utf8_lossy(p.lexically_relative(root).generic_string());
    for (char& c : rel) {
      if (c == '\\') c = '/';
    }
    return rel;
  }

  [[noreturn]] void fail(const fs::path& p, const std::string& cause) const {
    const std::string rel = p == root ? std::string(".") : relative(p);
    throw VaultWalkError(rel + ": " + cause);
  }

  bool inside_root(const fs::path& target) const {
    const fs::path rel = target.lexically_relative(canonical_root);
    return !rel.empty() && *rel.begin() != "..";
  }

  void walk(const fs::path& dir, const struct stat& dir_stat) {
    const DirIdentity id{dir_stat.st_dev, dir_stat.st_ino};
    if (!open_dirs.insert(id).second) {
      out.skipped.push_back(relative(dir) + ": folder already open on this path (link cycle)");
      return;
    }
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) fail(dir, "cannot list folder: " + ec.message());
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      visit(it->path());
    }
    if (ec) fail(dir, "cannot list folder: " + ec.message());
    open_dirs.erase(id);
  }

  void visit(const fs::path& entry) {
    const std::string name = core::utf8_lossy(entry.filename().string());
    struct stat link_stat {};
    const bool is_link = ::lstat(entry.c_str(), &link_stat) == 0 && S_ISLNK(link_stat.st_mode);
    if (is_link) {
      std::error_code ec;
      const fs::path target = fs::canonical(entry, ec);
      if (ec) {
        if (has_note_extension(name)) {
          out.skipped.push_back(relative(entry) + ": broken link");
        }
        return;
      }
      if (!inside_root(target)) {
        out.skipped.push_back(relative(entry) + ": link leaves the vault");
        return;
      }
    }
    struct stat st {};
    if (::stat(entry.c_str(), &st) != 0) {
      // Whatever is there (a folder past the longest path the system opens, say) is not read.
      out.skipped.push_back(relative(entry) + ": cannot read it: " + std::strerror(errno));
      return;
    }
    if (S_ISDIR(st.st_mode)) {
      if (name.starts_with(".") || name == "_templates") return;
      walk(entry, st);
      return;
    }
    if (!has_note_extension(name)) return;
    if (!S_ISREG(st.st_mode)) {
      out.skipped.push_back(relative(entry) + ": not a regular file");
      return;
    }
    read_note(entry);
  }

  // Opened without waiting and checked again once open, so that a pipe or device put in the
  // file's place after the check is refused rather than blocking the load.
  void read_note(const fs::path& entry) {
    const int fd = ::open(entry.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) fail(entry, std::string("cannot read note: ") + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      out.skipped.push_back(relative(entry) + ": not a regular file");
      return;
    }
    std::string text;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        const int cause = errno;
        ::close(fd);
        fail(entry, std::string("cannot read note: ") + std::strerror(cause));
      }
      text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    if (auto bad = core::find_utf8_error(text))
      fail(entry, "note is not UTF-8: " + bad->description());
    out.files.push_back({relative(entry), std::move(text)});
  }

  static bool has_note_extension(const std::string& name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    const std::string_view ext = std::string_view(name).substr(dot + 1);
    return ext == "md" || ext == "markdown";
  }
};

}  // namespace

VaultWalk walk_vault(const std::string& root) {
  Walker w;
  w.root = fs::path(root);
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    w.fail(w.root, std::string("cannot open folder: ") + std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) w.fail(w.root, "not a folder");
  std::error_code ec;
  w.canonical_root = fs::canonical(w.root, ec);
  if (ec) w.fail(w.root, "cannot open folder: " + ec.message());
  w.walk(w.root, st);
  return std::move(w.out);
}

}  // namespace zelkra::markdown
