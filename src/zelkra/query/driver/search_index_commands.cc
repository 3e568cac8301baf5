/*
 * Creates and drops vector and full-text indexes by editing the manifest of a writer session. Each
 * command first makes sure the session still owns its namespace, then looks for a clash or a
 * missing name in the current manifest, and only then publishes one edit made on the next
 * manifest. Creating adds a descriptor and clears build entries left under the same name; creating
 * a vector index also tests the values already stored. Dropping removes the descriptor together
 * with everything the manifest lists for the index. Refusals leave by exception, before the
 * publish call.
 */
#include "zelkra/query/driver/search_index_commands.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "zelkra/catalog/manifest.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/writer/constraints/vector_index_values.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::query::driver {
namespace {

using catalog::Manifest;

// Marked noreturn so that callers can refuse in the middle of a check without a return after it.
// The driver catches the StorageError and turns it into a runtime failure.
[[noreturn]] void refuse_search_index_command(std::string message) {
  throw core::StorageError::precondition(std::move(message));
}

// Defaults of the graph parameters a statement leaves out.
constexpr uint64_t kDefaultR = 64;
constexpr uint64_t kDefaultLBuild = 128;
constexpr float kDefaultAlpha = 1.2f;

// Cosine leaves the switch by break and shares the final return, which gives the function a result
// on every path. With no default label, a compiler can warn when a new metric is not handled.
catalog::VectorMetric metric_of(parser::VectorMetric metric) {
  switch (metric) {
    case parser::VectorMetric::Dot:
      return catalog::VectorMetric::Dot;
    case parser::VectorMetric::Euclidean:
      return catalog::VectorMetric::Euclidean;
    case parser::VectorMetric::Cosine:
      break;
  }
  return catalog::VectorMetric::Cosine;
}

// Gives the name under which a metric appears in the refusal for an equivalent index.
const char* metric_function(catalog::VectorMetric metric) {
  switch (metric) {
    case catalog::VectorMetric::Dot:
      return "dot_product";
    case catalog::VectorMetric::Euclidean:
      return "euclidean_distance";
    case catalog::VectorMetric::Cosine:
      break;
  }
  return "cosine_similarity";
}

// Removes every entry of `name` from the index lists of one kind.
void remove_index(Manifest& next, const std::string& name, catalog::SstKind kind,
                  catalog::SearchIndexKind search_kind) {
  // Kind and name must both match: a text index and a vector index may share a name, and dropping
  // one must leave the entries of the other.
  std::erase_if(next.search_index_builds,
                [&](const auto& b) { return b.kind == kind && b.name == name; });
  std::erase_if(next.search_lsm,
                [&](const auto& s) { return s.kind == search_kind && s.index_name == name; });
  // Tables carry the index name in their scope, so that is what is compared here.
  std::erase_if(next.ssts, [&](const auto& t) { return t.kind == kind && t.scope == name; });
}

// Refuses the index when a node of its label, committed or staged, holds a value of its property
// that staging under the index would refuse: the index would otherwise hold a node its searches
// cannot score.
void check_existing_vectors(const storage::WriterSession& session,
                            const catalog::VectorIndexDescriptor& index) {
  // Reads through the staged snapshot because pending writes will be committed under the new index
  // too. The scan asks for the indexed property only.
  const std::vector<storage::NodeRecord> nodes = session.snapshot_with_staged()->labels().scan(
      index.label, std::vector<std::string>{index.property});
  for (const storage::NodeRecord& node : nodes) {
    const auto value = node.properties.find(index.property);
    // A node without the property has no vector to refuse.
    if (value == node.properties.end()) continue;
    if (auto refusal = storage::vector_index_refusal(index, value->second)) {
      // The first refused node ends the command, and its id in the message shows which value to
      // correct.
      refuse_search_index_command(fmt::format("cannot create vector index `{}`: node {}: {}",
                                              index.name, node.id.to_string(), *refusal));
    }
  }
}

}  // namespace

void create_vector_index(storage::WriterSession& session,
                         const parser::Clause::CreateVectorIndex& statement) {
  // Comes before any look at the manifest: a session that lost its namespace could hold a stale
  // one, and IF NOT EXISTS would then report success from old data.
  session.check_not_fenced();
  const std::string& name = statement.name.name;
  const catalog::VectorMetric metric = metric_of(statement.metric);
  // Tested before the search for existing indexes, so this combination is refused even when IF NOT
  // EXISTS would have found a match.
  if (statement.quantization == parser::VectorQuantization::Int8 &&
      metric != catalog::VectorMetric::Cosine) {
    refuse_search_index_command(
        fmt::format("vector index `{}`: int8 quantization requires metric cosine", name));
  }
  for (const catalog::VectorIndexDescriptor& v : session.manifest().manifest.vector_indexes) {
    const bool same_name = v.name == name;
    // An index clashes by name, or by label, property and metric together. The same property may
    // thus have one cosine and one dot index under different names, but not two cosine ones.
    if (!same_name && (v.label != statement.label.name || v.property != statement.property.name ||
                       v.metric != metric)) {
      continue;
    }
    // Covers both sorts of clash, so an equivalent index under another name also satisfies IF NOT
    // EXISTS.
    if (statement.if_not_exists) return;
    if (same_name)
      refuse_search_index_command(fmt::format("a vector index named `{}` already exists", name));
    refuse_search_index_command(
        fmt::format("a vector index on ({}:{}) with metric `{}` already exists: `{}`", v.label,
                    v.property, metric_function(metric), v.name));
  }
  // Built before the publish because the value check needs the dimension and metric. A statement
  // without graph parameters gets r 64, l_build 128 and alpha 1.2.
  catalog::VectorIndexDescriptor descriptor{
      name,
      statement.label.name,
      statement.property.name,
      statement.dimension,
      metric,
      statement.r.value_or(kDefaultR),
      statement.l_build.value_or(kDefaultLBuild),
      statement.alpha.value_or(kDefaultAlpha),
      statement.quantization == parser::VectorQuantization::Int8
          ? catalog::VectorQuantization::Int8
          : catalog::VectorQuantization::None};
  check_existing_vectors(session, descriptor);
  session.publish_manifest_change([&](Manifest& next) {
    // A build entry left under this name would otherwise be taken for one of the new index.
    std::erase_if(next.search_index_builds, [&](const auto& b) {
      return b.kind == catalog::SstKind::VectorGraph && b.name == name;
    });
    // The move empties the descriptor, so this edit can be applied only once.
    next.vector_indexes.push_back(std::move(descriptor));
  });
}

void create_text_index(storage::WriterSession& session,
                       const parser::Clause::CreateFulltextIndex& statement) {
  session.check_not_fenced();
  const std::string& name = statement.name.name;
  std::vector<std::string> properties;
  for (const parser::Identifier& p : statement.properties) properties.push_back(p.name);
  // Sorting and removing repeats makes the list a set: (title, body, title) becomes body, title.
  // The comparison below and the stored descriptor both use this form.
  std::sort(properties.begin(), properties.end());
  properties.erase(std::unique(properties.begin(), properties.end()), properties.end());
  for (const catalog::TextIndexDescriptor& t : session.manifest().manifest.text_indexes) {
    // Normalises a copy, since the stored order is not relied on and the manifest must not be
    // changed here.
    std::vector<std::string> existing = t.properties;
    std::sort(existing.begin(), existing.end());
    existing.erase(std::unique(existing.begin(), existing.end()), existing.end());
    const bool same_name = t.name == name;
    // Only equal property sets clash: an index on title and one on body, title can exist side by
    // side on one label.
    if (!same_name && (t.label != statement.label.name || existing != properties)) continue;
    if (statement.if_not_exists) return;
    if (same_name)
      refuse_search_index_command(fmt::format("a text index named `{}` already exists", name));
    refuse_search_index_command(fmt::format("a text index on ({}:{}) already exists: `{}`", t.label,
                                            fmt::join(properties, ","), t.name));
  }
  session.publish_manifest_change([&](Manifest& next) {
    std::erase_if(next.search_index_builds, [&](const auto& b) {
      return b.kind == catalog::SstKind::TextIndex && b.name == name;
    });
    next.text_indexes.push_back({name, statement.label.name, std::move(properties)});
  });
}

void drop_vector_index(storage::WriterSession& session,
                       const parser::Clause::DropVectorIndex& statement) {
  session.check_not_fenced();
  const std::string& name = statement.name.name;
  const auto& indexes = session.manifest().manifest.vector_indexes;
  // Decided before publishing, so dropping an absent index with IF EXISTS creates no new manifest
  // version.
  if (std::none_of(indexes.begin(), indexes.end(), [&](const auto& v) { return v.name == name; })) {
    if (statement.if_exists) return;
    refuse_search_index_command(fmt::format("no vector index named `{}` exists", name));
  }
  session.publish_manifest_change([&](Manifest& next) {
    // The descriptor and its entries go in the same edit, so no published manifest lists tables
    // for an index it no longer describes.
    std::erase_if(next.vector_indexes, [&](const auto& v) { return v.name == name; });
    remove_index(next, name, catalog::SstKind::VectorGraph, catalog::SearchIndexKind::Vector);
  });
}

void drop_text_index(storage::WriterSession& session, const parser::Clause::DropIndex& statement) {
  session.check_not_fenced();
  const std::string& name = statement.name.name;
  // DROP INDEX searches the text indexes alone; the name of a vector or property index counts as
  // absent here.
  const auto& indexes = session.manifest().manifest.text_indexes;
  if (std::none_of(indexes.begin(), indexes.end(), [&](const auto& t) { return t.name == name; })) {
    if (statement.if_exists) return;
    refuse_search_index_command(fmt::format("no text index named `{}` exists", name));
  }
  session.publish_manifest_change([&](Manifest& next) {
    std::erase_if(next.text_indexes, [&](const auto& t) { return t.name == name; });
    remove_index(next, name, catalog::SstKind::TextIndex, catalog::SearchIndexKind::Text);
  });
}

}  // namespace zelkra::query::driver
