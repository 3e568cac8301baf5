/*
 * Keeps objects in a map sorted by path text, guarded by one mutex in a State that the store
 * shares with its multipart uploads. A put installs a new entry with a fresh etag. A get copies
 * the entry under the lock and does the rest of its work on that copy. An upload collects its
 * parts privately and reaches the map only when it completes, through the same put.
 */
#include "zelkra/storage/object_store/in_memory_object_store.h"

#include <fmt/format.h>

#include <map>
#include <mutex>

namespace zelkra::storage {
namespace {

constexpr const char* kInMemoryStoreName = "InMemory";

// The content is immutable and shared, so copying an entry copies no object bytes, and a reader
// keeps what it found even if the key is overwritten or removed meanwhile.
struct Entry {
  std::shared_ptr<const std::string> bytes;
  std::string etag;
  std::chrono::system_clock::time_point last_modified;
};

ObjectMeta entry_meta(const ObjectPath& key, const Entry& entry) {
  return {key, entry.last_modified, entry.bytes->size(), entry.etag, std::nullopt};
}

}  // namespace

struct InMemoryObjectStore::State {
  std::mutex mu;
  std::map<std::string, Entry> objects;  // keyed by the path text
  // One counter for the whole store, guarded by `mu`. An object removed and created again
  // therefore gets a new etag, not its old one.
  uint64_t last_etag = 0;

  // The mode's check and the insertion happen under one lock, so of two concurrent creates of a
  // key only one succeeds. A refused put leaves the map and the etag counter unchanged.
  PutResult put(const ObjectPath& key, std::string bytes, const PutMode& mode) {
    auto shared = std::make_shared<const std::string>(std::move(bytes));
    std::lock_guard lock(mu);
    auto it = objects.find(key.text());
    switch (mode.kind) {
      case PutMode::Kind::Overwrite:
        break;
      case PutMode::Kind::Create:
        if (it != objects.end())
          throw ObjectStoreError::already_exists(key.text(), "create-only put");
        break;
      case PutMode::Kind::Update: {
        const std::optional<std::string> current =
            it == objects.end() ? std::nullopt : std::optional(it->second.etag);
        // A missing object has no current etag and so fails an update that names one. With etag
        // "7" stored, an update expecting "6" is refused.
        const bool etag_ok = !mode.etag || current == mode.etag;
        // Entries carry no version, so an update that names one cannot match and is refused.
        if (!etag_ok || mode.version) {
          throw ObjectStoreError::precondition(
              key.text(), cas_failed_message(mode.etag, mode.version, current, std::nullopt));
        }
        break;
      }
    }
    Entry entry{std::move(shared), std::to_string(++last_etag), std::chrono::system_clock::now()};
    // The etag is copied here because the entry is moved into the map next.
    PutResult result{entry.etag, std::nullopt};
    objects.insert_or_assign(key.text(), std::move(entry));
    return result;
  }

  Entry find(const ObjectPath& key) {
    std::lock_guard lock(mu);
    auto it = objects.find(key.text());
    if (it == objects.end()) throw ObjectStoreError::not_found(key.text(), "no such object");
    return it->second;
  }
};

namespace {

class InMemoryMultipartUpload : public MultipartUpload {
 public:
  InMemoryMultipartUpload(std::shared_ptr<InMemoryObjectStore::State> state, ObjectPath key)
      : state_(std::move(state)), key_(std::move(key)) {}

  std::string debug() const override {
    return fmt::format("InMemoryMultipartUpload {{ key: \"{}\" }}", key_.text());
  }

  // Parts may arrive in any order, and a repeated index replaces the earlier payload. Indexes
  // start at 0, so the highest accepted one is kMaxMultipartParts - 1.
  void put_part(uint32_t index, std::string_view payload) override {
    if (index >= kMaxMultipartParts) {
      throw ObjectStoreError::generic(kInMemoryStoreName,
                                      fmt::format("part index {} exceeds the limit of "
                                                  "{} parts",
                                                  index, kMaxMultipartParts));
    }
    std::string bytes(payload);
    std::lock_guard lock(mu_);
    check_open();
    parts_.insert_or_assign(index, std::move(bytes));
  }

  PutResult complete() override {
    std::string body;
    {
      std::lock_guard lock(mu_);
      check_open();
      uint32_t expected = 0;
      size_t total = 0;
      for (const auto& [index, bytes] : parts_) {
        // The map yields indexes in ascending order, so the first gap shows as a mismatch: with
        // parts 0 and 2, part 1 is reported. The throw comes before anything is cleared, so the
        // upload stays open and the part can still be added.
        if (index != expected) {
          throw ObjectStoreError::generic(
              kInMemoryStoreName,
              fmt::format("multipart upload of {} is missing part {}", key_.text(), expected));
        }
        ++expected;
        total += bytes.size();
      }
      body.reserve(total);
      for (const auto& [index, bytes] : parts_) body += bytes;
      parts_.clear();
      // Set before the object is stored, so a second complete or a late part is refused from here
      // on.
      finished_ = true;
    }
    // Runs after `mu_` is released, so the upload's lock and the store's lock are never held
    // together. With no parts this stores an empty object.
    return state_->put(key_, std::move(body), PutMode::overwrite());
  }

  // Does not call check_open, so it may be repeated or follow complete without an error; an object
  // already stored stays.
  void abort() override {
    std::lock_guard lock(mu_);
    parts_.clear();
    finished_ = true;
  }

 private:
  // The caller must hold `mu_`.
  void check_open() const {
    if (finished_) {
      throw ObjectStoreError::generic(
          kInMemoryStoreName,
          fmt::format("multipart upload of {} is already finished", key_.text()));
    }
  }

  std::shared_ptr<InMemoryObjectStore::State> state_;
  ObjectPath key_;
  std::mutex mu_;
  std::map<uint32_t, std::string> parts_;
  bool finished_ = false;
};

}  // namespace

InMemoryObjectStore::InMemoryObjectStore() : state_(std::make_shared<State>()) {}
InMemoryObjectStore::~InMemoryObjectStore() = default;

PutResult InMemoryObjectStore::put(const ObjectPath& key, std::string_view payload,
                                   const PutOptions& options) {
  if (key.empty())
    throw ObjectStoreError::generic(kInMemoryStoreName, "cannot put an object at the root");
  return state_->put(key, std::string(payload), options.mode);
}

std::unique_ptr<MultipartUpload> InMemoryObjectStore::begin_multipart(const ObjectPath& key) {
  if (key.empty())
    throw ObjectStoreError::generic(kInMemoryStoreName, "cannot put an object at the root");
  return std::make_unique<InMemoryMultipartUpload>(state_, key);
}

GetResult InMemoryObjectStore::get(const ObjectPath& key, const GetOptions& options) {
  if (options.version)
    throw ObjectStoreError::not_implemented(kInMemoryStoreName, "reading an object version");
  // Metadata, conditions and bytes all come from this one copy, so a concurrent put cannot mix two
  // states in the answer.
  const Entry entry = state_->find(key);
  ObjectMeta meta = entry_meta(key, entry);
  // Comes before the range is resolved, so a failed condition is reported ahead of a bad range.
  check_get_conditions(meta, options);
  const ByteRange range = resolve_get_range(kInMemoryStoreName, key, options.range, meta.size);
  std::string bytes = entry.bytes->substr(range.start, range.size());
  return {std::move(meta), range, std::move(bytes)};
}

ObjectMeta InMemoryObjectStore::head(const ObjectPath& key) {
  return entry_meta(key, state_->find(key));
}

std::vector<ObjectMeta> InMemoryObjectStore::list(const ObjectPath& prefix) {
  std::vector<ObjectMeta> out;
  std::lock_guard lock(state_->mu);
  // Sorted keys that begin with the prefix text are adjacent, so the scan starts at the first
  // candidate and stops at the first key that does not match.
  for (auto it = state_->objects.lower_bound(prefix.text()); it != state_->objects.end(); ++it) {
    const ObjectPath key = *ObjectPath::parse_encoded(it->first);
    if (!prefix.empty() && it->first.compare(0, prefix.text().size(), prefix.text()) != 0) break;
    // A text match may end inside a path part: `ab/c` begins with `a` but is not below it.
    if (key.is_below(prefix)) out.push_back(entry_meta(key, it->second));
  }
  return out;
}

ListResult InMemoryObjectStore::list_with_delimiter(const ObjectPath& prefix) {
  ListResult out;
  // Prefix `a` has depth 1: `a/b` has two parts and is returned as an object, while `a/b/c` has
  // three and gives the common prefix `a/b`.
  const size_t depth = prefix.parts().size();
  for (ObjectMeta& meta : list(prefix)) {
    const auto parts = meta.location.parts();
    if (parts.size() == depth + 1) {
      // `parts` points into this location's text, so it must not be used after the move.
      out.objects.push_back(std::move(meta));
      continue;
    }
    // parts[depth] is the first part below the prefix; its text is already encoded.
    const ObjectPath common = *ObjectPath::parse_encoded(
        std::string_view(meta.location.text())
            .substr(0, parts[depth].data() + parts[depth].size() - meta.location.text().data()));
    // Comparing with the last prefix is enough, because list returns sorted keys and those below
    // one common prefix are adjacent.
    if (out.common_prefixes.empty() || out.common_prefixes.back() != common) {
      out.common_prefixes.push_back(common);
    }
  }
  return out;
}

void InMemoryObjectStore::remove(const ObjectPath& key) {
  std::lock_guard lock(state_->mu);
  if (state_->objects.erase(key.text()) == 0) {
    throw ObjectStoreError::not_found(key.text(), "no such object");
  }
}

}  // namespace zelkra::storage
