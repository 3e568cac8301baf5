/*
 * Hashes a flush's mutations into one digest that can show which changes were looked at, and
 * supplies small path and error helpers. A caller starts with the prefix, adds each mutation in
 * order, then takes the digest; the same mutations in another order hash different bytes.
 */
#include "zelkra/storage/search/flush/search_flush_support.h"

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace zelkra::storage::search_flush {
namespace {

// Writes the least significant byte first whatever the host's byte order, so digests agree across
// machines: 0x0102 becomes 02 01 and six zero bytes.
void put_u64(core::Xxh3Stream& stream, uint64_t v) {
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  stream.update(std::string_view(bytes, 8));
}

// The leading byte keeps an absent payload (one byte, 0) apart from a fingerprint that happens to
// be 0 (a 1 and eight zero bytes). The explicit length matters: without it the "\0" literal would
// make an empty view and add nothing.
void put_side(core::Xxh3Stream& stream, std::optional<uint64_t> fingerprint) {
  if (!fingerprint) {
    stream.update(std::string_view("\0", 1));
    return;
  }
  stream.update(std::string_view("\1", 1));
  put_u64(stream, *fingerprint);
}

}  // namespace

std::unique_ptr<core::Xxh3Stream> search_flush_classifier_prefix(catalog::SearchIndexKind kind) {
  auto stream = std::make_unique<core::Xxh3Stream>();
  stream->update("Zelkra/SearchFlushClassifier/v1");
  // The version goes in low byte first, followed by the kind, so a text and a vector index given
  // the same mutations hash different input.
  const char version_and_kind[3] = {static_cast<char>(kClassifierVersion & 0xff),
                                    static_cast<char>(kClassifierVersion >> 8),
                                    kind == catalog::SearchIndexKind::Text ? '\1' : '\0'};
  stream->update(std::string_view(version_and_kind, 3));
  return stream;
}

void classify_search_mutation(core::Xxh3Stream& classifier, const core::NodeId& node_id,
                              uint64_t lsn, std::optional<uint64_t> before_fingerprint,
                              std::optional<uint64_t> after_fingerprint) {
  classifier.update(std::string_view(reinterpret_cast<const char*>(node_id.bytes.data()), 16));
  put_u64(classifier, lsn);
  put_side(classifier, before_fingerprint);
  put_side(classifier, after_fingerprint);
}

// Never returns 0: a raw digest of 0 is reported as 1.
uint64_t classifier_digest(const core::Xxh3Stream& classifier) {
  const uint64_t digest = classifier.digest();
  return digest == 0 ? 1 : digest;
}

ObjectPath sst_object_path(const NamespacePaths& paths, const catalog::SstDescriptor& descriptor) {
  // from_text drops the empty pieces of doubled or trailing slashes.
  return ObjectPath::from_text(fmt::format("{}/{}", paths.join().text(), descriptor.path));
}

core::StorageError err_search_event_sequence_exhausted() {
  return core::StorageError::precondition("search event sequence exhausted u64");
}

core::StorageError err_search_lookup_chunk_overflow() {
  return core::StorageError::precondition("search lookup chunk accounting overflows");
}

}  // namespace zelkra::storage::search_flush
