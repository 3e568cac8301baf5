#include "zelkra/markdown/load/vault_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <utility>

#include "zelkra/core/runtime/thread_pool.h"
#include "zelkra/core/text/utf8_text.h"

namespace zelkra::markdown {

namespace {

namespace fs = std::filesystem;

using DirIdentity = std::pair<dev_t, ino_t>;

// Notes per task of the side-by-side reads (at least).
constexpr size_t kNotesPerPart = 64;

// What reading one note file gave.
struct NoteRead {
  enum class Outcome { Read, Skipped, Failed } outcome = Outcome::Read;
  std::string text;  // the note's text, or the skip's or the failure's message
  core::Blake3Digest digest{};
};

// One step of the walk in listing order: a skipped entry, a note file to read, or a failure
// that ended the listing.
struct WalkStep {
  enum class Kind { Skipped, Note, Failed } kind;
  std::string text;   // the message, or the note's relative path
  std::string entry;  // the note file's path
};

// Raised to end the listing at a failure once it is recorded as the last step.
struct ListingEnded {};

struct Walker {
  fs::path root;
  fs::path canonical_root;
  std::vector<WalkStep> steps;
  std::set<DirIdentity> open_dirs;

  void skip(std::string message) {
    steps.push_back({WalkStep::Kind::Skipped, std::move(message), {}});
  }

  std::string relative(const fs::path& p) const {
    std::string rel = core::utf8_lossy(p.lexically_relative(root).generic_string());
    for (char& c : rel) {
      if (c == '\\') c = '/';
    }
    return rel;
  }

  std::string failure(const fs::path& p, const std::string& cause) const {
    const std::string rel = p == root ? std::string(".") : relative(p);
    return rel + ": " + cause;
  }
  [[noreturn]] void fail(const fs::path& p, const std::string& cause) const {
    throw VaultWalkError(failure(p, cause));
  }
  // A failure after notes were listed: the reads listed before it come first.
  [[noreturn]] void end_listing(const fs::path& p, const std::string& cause) {
    steps.push_back({WalkStep::Kind::Failed, failure(p, cause), {}});
    throw ListingEnded{};
  }

  bool inside_root(const fs::path& target) const {
    const fs::path rel = target.lexically_relative(canonical_root);
    return !rel.empty() && *rel.begin() != "..";
  }

  // `rel_dir` is the folder's path relative to the root with a trailing "/" (empty for the
  // root): the entries' relative paths are built from it, as relative() would give them.
  void walk(const fs::path& dir, const struct stat& dir_stat, const std::string& rel_dir) {
    const DirIdentity id{dir_stat.st_dev, dir_stat.st_ino};
    if (!open_dirs.insert(id).second) {
      skip(relative(dir) + ": folder already open on this path (link cycle)");
      return;
    }
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) end_listing(dir, "cannot list folder: " + ec.message());
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      visit(it->path(), rel_dir);
    }
    if (ec) end_listing(dir, "cannot list folder: " + ec.message());
    open_dirs.erase(id);
  }

  void visit(const fs::path& entry, const std::string& rel_dir) {
    const std::string name = core::utf8_lossy(entry.filename().string());
    std::string rel = rel_dir + name;
    std::replace(rel.begin() + static_cast<std::ptrdiff_t>(rel_dir.size()), rel.end(), '\\', '/');
    struct stat link_stat {};
    const bool have_link_stat = ::lstat(entry.c_str(), &link_stat) == 0;
    const bool is_link = have_link_stat && S_ISLNK(link_stat.st_mode);
    if (is_link) {
      std::error_code ec;
      const fs::path target = fs::canonical(entry, ec);
      if (ec) {
        if (has_note_extension(name)) {
          skip(rel + ": broken link");
        }
        return;
      }
      if (!inside_root(target)) {
        skip(rel + ": link leaves the vault");
        return;
      }
    }
    // What is not a link is what lstat saw.
    struct stat st = link_stat;
    if (!have_link_stat || is_link) {
      if (::stat(entry.c_str(), &st) != 0) {
        // Whatever is there (a folder past the longest path the system opens, say) is not
        // read.
        skip(rel + ": cannot read it: " + std::strerror(errno));
        return;
      }
    }
    if (S_ISDIR(st.st_mode)) {
      if (name.starts_with(".") || name == "_templates") return;
      walk(entry, st, rel + "/");
      return;
    }
    if (!has_note_extension(name)) return;
    if (!S_ISREG(st.st_mode)) {
      skip(rel + ": not a regular file");
      return;
    }
    steps.push_back({WalkStep::Kind::Note, std::move(rel), entry.native()});
  }

  // Opened without waiting and checked again once open, so that a pipe or device put in the
  // file's place after the check is refused rather than blocking the load.
  NoteRead read_note(const std::string& entry, const std::string& rel) const {
    NoteRead read;
    auto failed = [&](const std::string& cause) {
      read.outcome = NoteRead::Outcome::Failed;
      read.text = rel + ": " + cause;
      return read;
    };
    const int fd = ::open(entry.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return failed(std::string("cannot read note: ") + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      read.outcome = NoteRead::Outcome::Skipped;
      read.text = rel + ": not a regular file";
      return read;
    }
    std::string& text = read.text;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        const int cause = errno;
        ::close(fd);
        return failed(std::string("cannot read note: ") + std::strerror(cause));
      }
      text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    if (auto bad = core::find_utf8_error(text)) {
      return failed("note is not UTF-8: " + bad->description());
    }
    read.digest = core::blake3(text);
    return read;
  }

  // Reads the listed notes side by side, then takes the steps in listing order.
  VaultWalk finish() {
    std::vector<size_t> notes;
    for (size_t i = 0; i < steps.size(); ++i) {
      if (steps[i].kind == WalkStep::Kind::Note) notes.push_back(i);
    }
    std::vector<NoteRead> reads(notes.size());
    core::ThreadPool& pool = core::cpu_pool();
    const size_t parts =
        std::min(pool.worker_count() + 1, (notes.size() + kNotesPerPart - 1) / kNotesPerPart);
    core::run_side_by_side(pool, parts, 0, [&](size_t part) {
      for (size_t n = part; n < notes.size(); n += parts) {
        const WalkStep& step = steps[notes[n]];
        reads[n] = read_note(step.entry, step.text);
      }
    });
    VaultWalk out;
    size_t n = 0;
    for (WalkStep& step : steps) {
      if (step.kind == WalkStep::Kind::Skipped) {
        out.skipped.push_back(std::move(step.text));
      } else if (step.kind == WalkStep::Kind::Failed) {
        throw VaultWalkError(step.text);
      } else if (NoteRead& read = reads[n++]; read.outcome == NoteRead::Outcome::Failed) {
        throw VaultWalkError(read.text);
      } else if (read.outcome == NoteRead::Outcome::Skipped) {
        out.skipped.push_back(std::move(read.text));
      } else {
        out.files.push_back({std::move(step.text), std::move(read.text), read.digest});
      }
    }
    return out;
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
  try {
    w.walk(w.root, st, "");
  } catch (const ListingEnded&) {
    // The failure is the last step; notes listed before it are read first.
  }
  return w.finish();
}

}  // namespace zelkra::markdown
