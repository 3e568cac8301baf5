/*
 * Builds storage errors and renders their debug form. Each factory writes the full user-facing
 * text at once and also passes the raw values on in shared string and number slots, whose meaning
 * depends on the kind. debug() reads the same slots back by kind, so a factory and its case there
 * must agree on slot order. Errors that wrap another one keep it as a shared cause and leave the
 * slots empty.
 */
#include "zelkra/core/errors/storage_error.h"

#include <fmt/format.h>

#include "zelkra/core/errors/debug_text.h"

namespace zelkra::core {
namespace {

// Indexed by the numeric value of Kind in debug(), so the entries must stay in enum order; a kind
// added in the middle needs its name at the same position.
constexpr const char* kNames[] = {"ObjectStore",
                                  "Path",
                                  "Json",
                                  "Io",
                                  "ManifestCommitCas",
                                  "PointerResolveStale",
                                  "Precondition",
                                  "Timeout",
                                  "Cancelled",
                                  "CacheCapacity",
                                  "QueryWorkspaceExceeded",
                                  "SearchResultLimitExceeded",
                                  "SearchDocumentLimitExceeded",
                                  "ManifestNotFound",
                                  "Fenced",
                                  "OrphanManifestBody",
                                  "Corrupted",
                                  "Invariant",
                                  "Core"};

// Covers only the wrapping kinds with values 0 to 3, again in enum order. Core also wraps a cause
// but sits outside this range, so wrap_shared gives it its prefix separately.
constexpr const char* kWrapPrefixes[] = {
    "object store error: ", "invalid object store path: ", "json error: ", "io error: "};

}  // namespace

// Fields is taken by value, so its strings can be moved into the members. A factory that leaves a
// slot out gets that slot's default, and cause is null for every kind that does not wrap another
// error.
StorageError::StorageError(Kind kind, std::string text, Fields fields,
                           std::shared_ptr<const Error> cause)
    : Error(std::move(text)),
      kind_(kind),
      s1_(std::move(fields.s1)),
      s2_(std::move(fields.s2)),
      static_text_(fields.static_text),
      n_{fields.n[0], fields.n[1], fields.n[2]},
      cause_(std::move(cause)) {}

// The cause must not be null, since its text is read here and its debug form later. The kind must
// be Core or one of the four with a prefix; any other value would index past the end of the table.
// A wrapped IoError with text "short read" under Kind::Io gives "io error: short read".
StorageError StorageError::wrap_shared(Kind kind, std::shared_ptr<const Error> cause) {
  const auto index = static_cast<size_t>(kind);
  std::string text = kind == Kind::Core ? "core error: " : kWrapPrefixes[index];
  text += cause->what();  // before the move below: argument order is unspecified
  return StorageError(kind, std::move(text), {}, std::move(cause));
}

// Slot 0 holds the expected version and slot 1 the found one, the order in which debug() prints
// them.
StorageError StorageError::manifest_commit_cas(uint64_t expected, uint64_t found) {
  return StorageError(
      Kind::ManifestCommitCas,
      fmt::format("manifest commit lost CAS race; expected version {}, found {}", expected, found),
      {.n = {expected, found, 0}}, nullptr);
}

StorageError StorageError::pointer_resolve_stale() {
  return StorageError(Kind::PointerResolveStale,
                      "manifest pointer resolution is temporarily stale; retry", {}, nullptr);
}

StorageError StorageError::precondition(std::string message) {
  // The text copies the message before the message itself is moved into the fields. Keeping the
  // bare message lets debug() print Precondition("x") while what() reads "precondition failed: x".
  std::string text = "precondition failed: " + message;
  return StorageError(Kind::Precondition, std::move(text), {.s1 = std::move(message)}, nullptr);
}

StorageError StorageError::timeout() {
  return StorageError(Kind::Timeout, "read query exceeded its deadline", {}, nullptr);
}

StorageError StorageError::cancelled() {
  return StorageError(Kind::Cancelled, "query cancelled by administrator", {}, nullptr);
}

StorageError StorageError::cache_capacity(const char* index_kind, std::string path,
                                          uint64_t required_bytes, uint64_t capacity_bytes) {
  // The text must be complete before path is moved into s1 below; formatting it afterwards could
  // print an emptied path.
  std::string text = fmt::format(
      "{} index at {} requires an estimated {} decoded bytes, but the shared search-index cache "
      "pool has {} bytes; raise ZELKRA_SEARCH_INDEX_CACHE_MAX_BYTES and, if needed, "
      "ZELKRA_CACHE_MAX_BYTES",
      index_kind, path, required_bytes, capacity_bytes);
  // The index kind goes to the static text slot and the path to s1, so debug() can quote them
  // separately. Required bytes come before capacity in the number slots.
  return StorageError(
      Kind::CacheCapacity, std::move(text),
      {.s1 = std::move(path), .static_text = index_kind, .n = {required_bytes, capacity_bytes, 0}},
      nullptr);
}

StorageError StorageError::query_workspace_exceeded(const char* operation, uint64_t required_bytes,
                                                    uint64_t capacity_bytes) {
  return StorageError(
      Kind::QueryWorkspaceExceeded,
      fmt::format("{} requires {} bytes of query workspace, but ZELKRA_SEARCH_WORKSPACE_MAX_BYTES "
                  "provides {} bytes",
                  operation, required_bytes, capacity_bytes),
      {.static_text = operation, .n = {required_bytes, capacity_bytes, 0}}, nullptr);
}

StorageError StorageError::search_result_limit_exceeded(const char* index_kind,
                                                        uint64_t estimated_bytes,
                                                        uint64_t limit_bytes) {
  // The estimate takes slot 0 and the limit slot 1, as in the other size errors: the amount needed
  // first, then what is allowed.
  return StorageError(
      Kind::SearchResultLimitExceeded,
      fmt::format("{} search without a finite k requires an estimated {} result bytes, exceeding "
                  "ZELKRA_SEARCH_MAX_RESULT_BYTES={}; provide k, raise the limit, or use a "
                  "streaming result API",
                  index_kind, estimated_bytes, limit_bytes),
      {.static_text = index_kind, .n = {estimated_bytes, limit_bytes, 0}}, nullptr);
}

StorageError StorageError::search_document_limit_exceeded(const char* operation,
                                                          uint64_t document_bytes,
                                                          uint64_t limit_bytes) {
  return StorageError(
      Kind::SearchDocumentLimitExceeded,
      fmt::format("{} document contains {} UTF-8 bytes across its configured string fields, "
                  "exceeding ZELKRA_BM25_MAX_DOCUMENT_BYTES={}; raise both this limit and "
                  "ZELKRA_SEARCH_WORKSPACE_MAX_BYTES with matching process headroom",
                  operation, document_bytes, limit_bytes),
      {.static_text = operation, .n = {document_bytes, limit_bytes, 0}}, nullptr);
}

StorageError StorageError::manifest_not_found(uint64_t version) {
  return StorageError(Kind::ManifestNotFound, fmt::format("manifest version {} not found", version),
                      {.n = {version, 0, 0}}, nullptr);
}

// The local epoch goes first and the current one second; debug() labels them mine and current by
// position alone.
StorageError StorageError::fenced(uint64_t mine, uint64_t current) {
  return StorageError(Kind::Fenced,
                      fmt::format("writer fenced: local epoch {}, current epoch {}", mine, current),
                      {.n = {mine, current, 0}}, nullptr);
}

StorageError StorageError::orphan_manifest_body(uint64_t version) {
  return StorageError(Kind::OrphanManifestBody,
                      fmt::format("orphan manifest body blocks claim: a body exists at version {} "
                                  "but the pointer never advanced to it",
                                  version),
                      {.n = {version, 0, 0}}, nullptr);
}

StorageError StorageError::corrupted(std::string path, std::string detail) {
  // Both strings are copied into the text first, then moved into s1 and s2.
  std::string text = fmt::format("corrupted artefact at {}: {}", path, detail);
  return StorageError(Kind::Corrupted, std::move(text),
                      {.s1 = std::move(path), .s2 = std::move(detail)}, nullptr);
}

StorageError StorageError::invariant(std::string message) {
  std::string text = "invariant violation: " + message;
  return StorageError(Kind::Invariant, std::move(text), {.s1 = std::move(message)}, nullptr);
}

// Prints the kind name followed by its fields, with strings quoted and escaped and numbers left
// bare. Kinds with one unnamed value use parentheses, as in ManifestNotFound(7); named fields use
// braces, as in Fenced { mine: 3, current: 4 }.
std::string StorageError::debug() const {
  const char* name = kNames[static_cast<size_t>(kind_)];
  auto q = [](std::string_view s) { return debug_quote(s); };
  // There is no default case, which lets compilers that check enum switches warn when a new kind
  // has no form here.
  switch (kind_) {
    case Kind::ObjectStore:
    case Kind::Path:
    case Kind::Json:
    case Kind::Io:
    case Kind::Core:
      // The call is virtual, so the nested form is the cause's own: an IoError with code 5 under
      // Kind::Io starts with Io(Os { code: 5.
      return fmt::format("{}({})", name, cause_->debug());
    case Kind::ManifestCommitCas:
      return fmt::format("{} {{ expected: {}, found: {} }}", name, n_[0], n_[1]);
    case Kind::Precondition:
    case Kind::Invariant:
      return fmt::format("{}({})", name, q(s1_));
    case Kind::CacheCapacity:
      return fmt::format(
          "{} {{ index_kind: {}, path: {}, required_bytes: {}, capacity_bytes: {} }}", name,
          q(static_text_), q(s1_), n_[0], n_[1]);
    case Kind::QueryWorkspaceExceeded:
      return fmt::format("{} {{ operation: {}, required_bytes: {}, capacity_bytes: {} }}", name,
                         q(static_text_), n_[0], n_[1]);
    case Kind::SearchResultLimitExceeded:
      return fmt::format("{} {{ index_kind: {}, estimated_bytes: {}, limit_bytes: {} }}", name,
                         q(static_text_), n_[0], n_[1]);
    case Kind::SearchDocumentLimitExceeded:
      return fmt::format("{} {{ operation: {}, document_bytes: {}, limit_bytes: {} }}", name,
                         q(static_text_), n_[0], n_[1]);
    case Kind::ManifestNotFound:
      return fmt::format("{}({})", name, n_[0]);
    case Kind::OrphanManifestBody:
      return fmt::format("{} {{ version: {} }}", name, n_[0]);
    case Kind::Fenced:
      return fmt::format("{} {{ mine: {}, current: {} }}", name, n_[0], n_[1]);
    case Kind::Corrupted:
      // Quoting both strings keeps the boundary between path and detail clear even when one
      // contains a comma, a brace or a quote.
      return fmt::format("{} {{ path: {}, detail: {} }}", name, q(s1_), q(s2_));
    case Kind::PointerResolveStale:
    case Kind::Timeout:
    case Kind::Cancelled:
      // These kinds carry no values, so the bare name is the whole form.
      return name;
  }
  // Reached only if the kind matches none of the cases; it gives every path a return value.
  return name;
}

}  // namespace zelkra::core
