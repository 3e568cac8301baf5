// Batched edge-point property reads: for one edge type and a batch of (source, target) pairs,
// the named properties of each live edge. The versions are resolved as batch_point_lookup
// resolves them; the edges found in a table are then read per table, their rows sorted and
// gathered into runs, each run reading the overflow stream and the named declared streams once,
// instead of one row read per edge.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <string_view>
#include <utility>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/storage/read/edges/edge_reader.h"
#include "zelkra/storage/read/edges/edge_table_rows.h"
#include "zelkra/storage/read/edges/overflow_property.h"
#include "zelkra/storage/sst/edges/edge_property_map.h"
#include "zelkra/storage/sst/edges/paged/paged_edge_reader.h"

namespace zelkra::storage {
namespace {

// Rows of one table closer than this are read in one run: the rows between cost less than a
// second read of each stream.
constexpr uint64_t kRunGap = 256;

// The named properties of `map`, the others dropped.
core::PropertyMap projected(core::PropertyMap map, const std::vector<std::string>& names) {
  core::PropertyMap out;
  for (const std::string& name : names) {
    auto it = map.find(name);
    if (it != map.end()) out.insert_or_assign(name, std::move(it->second));
  }
  return out;
}

// Whether the rows' overflow texts are read in place in their checked property pages (the rows
// between the wanted ones of a run too) instead of each copied into a string, and a row's named
// properties read out of its text in one pass when the text is an object of plain integers
// (overflow_property.h), instead of decoding the whole map and dropping the others. Any other
// text is decoded whole, so answers and errors stay those of the whole decode. Read at each
// batch, so that a statement can be compared with ZELKRA_EDGE_PROPERTY_PICK=0 in one process.
bool edge_property_pick_enabled() {
  const char* value = std::getenv("ZELKRA_EDGE_PROPERTY_PICK");
  return value == nullptr || std::string_view(value) != "0";
}

// projected(run.row(j), names), the overflow entries of a plain-integer text read without the
// property map of the whole text (then `picked` is set). `found` is scratch kept across rows.
core::PropertyMap picked_row(const EdgeRowProperties& run, uint64_t j,
                             const std::vector<std::string>& names,
                             std::vector<std::optional<core::Value>>& found, bool& picked) {
  const std::optional<std::string_view> text = run.overflow_text(j);
  if (!text || !simple_overflow_properties(*text, names, found)) {
    return projected(run.row(j), names);
  }
  picked = true;
  core::PropertyMap out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (found[i]) out.insert_or_assign(names[i], std::move(*found[i]));
  }
  if (!run.columns.empty()) {
    // The named declared cells replace overflow entries, with the whole read's errors.
    for (auto& [name, value] : sst::edges::edge_property_map(std::nullopt, run.columns, j)) {
      out.insert_or_assign(name, std::move(value));
    }
  }
  return out;
}

}  // namespace

std::vector<std::optional<core::PropertyMap>> EdgeReader::batch_point_properties(
    std::string_view edge_type, std::span<const EdgePointKey> keys,
    const std::vector<std::string>& properties) const {
  std::optional<core::ProfileScope> scope =
      core::ProfileScope::start_if_enabled("Snapshot::batch_edge_point_properties");
  if (keys.empty()) return {};
  std::vector<EdgePointKey> unique(keys.begin(), keys.end());
  std::sort(unique.begin(), unique.end());
  unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
  std::vector<std::optional<EdgePointVersion>> versions = point_versions(edge_type, unique, true);
  std::vector<std::optional<core::PropertyMap>> answers =
      version_properties(edge_type, versions, properties);

  std::vector<std::optional<core::PropertyMap>> out;
  out.reserve(keys.size());
  for (const EdgePointKey& key : keys) {
    const auto it = std::lower_bound(unique.begin(), unique.end(), key);
    out.push_back(answers[static_cast<size_t>(it - unique.begin())]);
  }
  return out;
}

std::vector<std::optional<core::PropertyMap>> EdgeReader::version_properties(
    std::string_view edge_type, std::vector<std::optional<EdgePointVersion>>& versions,
    const std::vector<std::string>& properties) const {
  std::vector<std::optional<core::PropertyMap>> answers(versions.size());
  // Table path -> (row, index into `versions`) of the edges whose winner is a row of it.
  std::map<std::string, std::vector<std::pair<uint64_t, size_t>>> rows_by_table;
  for (size_t i = 0; i < versions.size(); ++i) {
    if (!versions[i]) continue;
    EdgePointPayload& payload = versions[i]->payload;
    if (std::holds_alternative<EdgePointTombstone>(payload)) continue;
    if (auto* map = std::get_if<core::PropertyMap>(&payload)) {
      answers[i] = projected(std::move(*map), properties);
      continue;
    }
    const EdgePointRowRef& ref = std::get<EdgePointRowRef>(payload);
    if (ref.row == UINT64_MAX) {
      throw core::StorageError::invariant("edge point row range overflows u64");
    }
    rows_by_table[ref.sst_path].emplace_back(ref.row, i);
  }

  if (!rows_by_table.empty()) {
    // Only the named declared streams are read; the overflow stream holds the rest.
    std::vector<std::string> declared;
    for (const std::string& name :
         declared_edge_property_names(state_.manifest().schema, edge_type)) {
      if (std::find(properties.begin(), properties.end(), name) != properties.end()) {
        declared.push_back(name);
      }
    }
    const bool pick = edge_property_pick_enabled();
    std::vector<std::optional<core::Value>> found;
    bool picked = false;
    for (auto& [path, rows] : rows_by_table) {
      std::sort(rows.begin(), rows.end());
      const std::shared_ptr<const sst::edges::PagedEdgeReader> reader = paged_reader(path);
      size_t first = 0;
      while (first < rows.size()) {
        size_t last = first;
        while (last + 1 < rows.size() && rows[last + 1].first - rows[last].first <= kRunGap) {
          ++last;
        }
        const uint64_t start = rows[first].first;
        const EdgeRowProperties run =
            read_edge_row_properties(*reader, declared, start, rows[last].first + 1, pick);
        for (size_t k = first; k <= last; ++k) {
          const uint64_t j = rows[k].first - start;
          answers[rows[k].second] = pick ? picked_row(run, j, properties, found, picked)
                                         : projected(run.row(j), properties);
        }
        first = last + 1;
      }
    }
    if (picked) core::profile::record("EdgeReader.picked_properties", 0);
  }
  return answers;
}

}  // namespace zelkra::storage
