/*
 * Runs the builds that replace stale legacy indexes during a merge: make picks the stale indexes
 * and tries to open a builder for each, feed offers a record to all of them, and
 * finish_legacy_index_builds then takes the builders out. A build's state is its builder plus its
 * failure text: once a push throws, the builder is dropped, the cause is kept and later records
 * pass it by, while the other builds go on. Malformed vector settings are treated like absent
 * ones, so the defaults stay in force.
 */
#include "zelkra/storage/search/compaction/legacy/legacy_index_builds.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <filesystem>
#include <map>
#include <utility>

#include "zelkra/core/errors/error.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/runtime/env_settings.h"
#include "zelkra/core/text/utf8_text.h"
#include "zelkra/core/value/quantize.h"
#include "zelkra/storage/index/index_build_settings.h"
#include "zelkra/storage/search/compaction/index_artifacts.h"

namespace zelkra::storage::compaction {
namespace {

using core::StorageError;
using core::Value;

// "+" and decimal digits below 2^64; none for anything else (not UTF-8, blanks, a "-").
std::optional<uint64_t> unsigned_setting(const core::EnvLookup& env, const char* name) {
  const std::optional<std::string> raw = env(name);
  if (!raw || !core::is_valid_utf8(*raw)) return std::nullopt;
  const char* reason = nullptr;
  return core::parse_u64(*raw, reason);
}

// An optional "+" or "-", then decimal digits that fit in 32 signed bits.
std::optional<int32_t> signed_setting(const core::EnvLookup& env, const char* name) {
  const std::optional<std::string> raw = env(name);
  if (!raw || !core::is_valid_utf8(*raw)) return std::nullopt;
  std::string_view text = *raw;
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // from_chars would take a minus sign itself, so the digit test is what turns away "+-5" and
  // "--5" after one sign is removed.
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // 64 bits leave room for 2147483648, so "-2147483648" is accepted as the lowest 32-bit value
  // while the same digits without the sign are refused. Digits beyond 64 signed bits fail in
  // from_chars.
  int64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  const int64_t value = negative ? -magnitude : magnitude;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

std::string failure_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

// The native-filter properties of a vector build: the label's indexed or unique Bool, Utf8 and
// LargeUtf8 properties, by name.
void collect_filters(const catalog::Schema& schema, const std::string& label,
                     LegacyVectorIndexBuild& build) {
  const auto it = schema.labels.find(label);
  if (it == schema.labels.end()) return;
  // The map sorts by name and keeps the first of two equal names. The two lists filled from it run
  // in parallel: entry i of one belongs to entry i of the other.
  std::map<std::string, catalog::DataType> filters;
  for (const catalog::PropertyDef& p : it->second.properties) {
    using Kind = catalog::DataType::Kind;
    const Kind kind = p.data_type.kind;
    if (!(p.indexed || p.unique)) continue;
    if (kind != Kind::Bool && kind != Kind::Utf8 && kind != Kind::LargeUtf8) continue;
    filters.emplace(p.name, p.data_type);
  }
  for (auto& [name, type] : filters) {
    build.filter_properties.push_back(name);
    build.filter_types.push_back(type);
  }
}

// A filter value of the kind its column declares; anything else (an overflow value of another
// kind) filters as Null.
Value filter_value(const core::PropertyMap& properties, const std::string& name,
                   const catalog::DataType& type) {
  const auto it = properties.find(name);
  if (it == properties.end()) return Value();
  const Value& value = it->second;
  const bool fits = type.kind == catalog::DataType::Kind::Bool ? value.kind() == Value::Kind::Bool
                                                               : value.kind() == Value::Kind::Str;
  return fits ? value : Value();
}

vector_v5::VectorV5BuildSettings vector_settings(uint64_t share, const core::EnvLookup& env) {
  vector_v5::VectorV5BuildSettings settings;
  // Without a configured directory, vector builds fall back to the system's temporary directory
  // here, while the text builder is handed the empty optional.
  const std::optional<std::filesystem::path> dir = index_build_spool_dir(env);
  settings.spool_dir = dir ? *dir : std::filesystem::temp_directory_path();
  settings.memory_budget = share;
  return settings;
}

std::optional<std::filesystem::path> text_spool_dir(const core::EnvLookup& env) {
  std::optional<std::filesystem::path> dir = index_build_spool_dir(env);
  if (dir) ensure_text_compaction_spool_dir(*dir);
  return dir;
}

}  // namespace

VectorBuildSettings VectorBuildSettings::from_env(const core::EnvLookup& env) {
  VectorBuildSettings s;
  if (auto v = unsigned_setting(env, "ZELKRA_VECTOR_PAGE_ROWS")) s.page_rows = *v;
  if (auto v = unsigned_setting(env, "ZELKRA_VECTOR_BRANCH_FACTOR")) s.branch_factor = *v;
  if (auto v = signed_setting(env, "ZELKRA_VECTOR_PAGE_ZSTD_LEVEL")) s.page_zstd_level = *v;
  return s;
}

vector_v5::VectorV5BuildOptions VectorBuildSettings::options() const {
  vector_v5::VectorV5BuildOptions o;
  o.target_rows_per_page = page_rows;
  o.branch_factor = branch_factor;
  o.zstd_level = page_zstd_level;
  return o;
}

LegacyIndexBuilds LegacyIndexBuilds::make(const catalog::Manifest& basis, const std::string& scope,
                                          const core::EnvLookup& env) {
  LegacyIndexBuilds builds;
  builds.scope_ = scope;
  for (const catalog::VectorIndexDescriptor& d : basis.vector_indexes) {
    if (!index_artifact_stale(basis, catalog::SearchIndexKind::Vector, d.name)) continue;
    LegacyVectorIndexBuild& b = builds.vectors_.emplace_back();
    b.index = d;
    b.label_id = basis.label_dict.id_of(d.label);
    collect_filters(basis.schema, d.label, b);
  }
  for (const catalog::TextIndexDescriptor& d : basis.text_indexes) {
    if (!index_artifact_stale(basis, catalog::SearchIndexKind::Text, d.name)) continue;
    LegacyTextIndexBuild& b = builds.texts_.emplace_back();
    b.index = d;
    b.label_id = basis.label_dict.id_of(d.label);
  }

  // One budget for the pass; when it cannot fund the builds, every build fails with its cause.
  std::optional<uint64_t> share;
  try {
    // Vector and text builds are counted together, and each builder gets the same share. An Error
    // here leaves all builders unset, so feed skips them and finishing reports the cause for each
    // index.
    share = index_build_memory_budget(builds.vectors_.size() + builds.texts_.size(), env);
  } catch (const Error& e) {
    for (LegacyVectorIndexBuild& b : builds.vectors_) b.failure = e.what();
    for (LegacyTextIndexBuild& b : builds.texts_) b.failure = e.what();
    return builds;
  }
  for (LegacyVectorIndexBuild& b : builds.vectors_) {
    // Caught per build, so one that cannot open its builder is left with a cause and the others
    // still run.
    try {
      b.builder.emplace(vector_v5::VectorV5ExternalBuilder::create(vector_settings(*share, env)));
    } catch (...) {
      b.failure = failure_text(std::current_exception());
    }
  }
  for (LegacyTextIndexBuild& b : builds.texts_) {
    try {
      b.builder.emplace(*share, text_spool_dir(env));
    } catch (...) {
      b.failure = failure_text(std::current_exception());
    }
  }
  return builds;
}

void LegacyIndexBuilds::feed(const core::NodeId& id, uint64_t lsn,
                             const core::NodeWriteRecord& record) {
  // `pushed` tells whether the build took the winner, so that min_lsn counts only its rows.
  const auto offer = [&](auto& build, auto&& push, auto&& pushed) {
    if (!build.builder) return;
    try {
      // The push functions return quietly when a record is not for the index, so a changed row
      // count is the sign that it was taken.
      const uint64_t before = pushed();
      push();
      // 0 stands for no row yet. Rows taken at 30, 12 and 20 give 12; a skipped record at 5 leaves
      // it there.
      if (pushed() != before && (build.min_lsn == 0 || lsn < build.min_lsn)) build.min_lsn = lsn;
    } catch (...) {
      build.failure = failure_text(std::current_exception());
      // An index missing a record must not be finished as if complete. Without a builder it is
      // skipped from here on, and its old tables stay.
      build.builder.reset();  // its spool goes with it
    }
  };
  for (LegacyVectorIndexBuild& b : vectors_) {
    offer(
        b, [&] { feed_vector_v5_row(b, id, record, scope_); }, [&] { return b.builder->rows(); });
  }
  for (LegacyTextIndexBuild& b : texts_) {
    offer(
        b, [&] { push_streaming(b, id, record, scope_); },
        [&] { return uint64_t{b.builder->stats().document_count}; });
  }
}

bool winner_in_index(const core::NodeWriteRecord& record, const std::optional<uint32_t>& label_id,
                     const std::string& index_label, const std::string& scope) {
  // A record without labels is placed by the scope given to make. Otherwise labels {3, 7} match
  // label id 7, and an index whose label has no id matches no labelled record.
  if (record.labels.empty()) return scope == index_label;
  return label_id &&
         std::find(record.labels.begin(), record.labels.end(), *label_id) != record.labels.end();
}

void feed_vector_v5_row(LegacyVectorIndexBuild& build, const core::NodeId& id,
                        const core::NodeWriteRecord& record, const std::string& scope) {
  if (!winner_in_index(record, build.label_id, build.index.label, scope)) return;
  const auto it = record.properties.find(build.index.property);
  if (it == record.properties.end()) return;
  std::optional<std::vector<float>> components = core::vector_components(it->second);
  // A missing property, or a value that yields no vector, keeps the node out of the index; it is
  // not a failure of the build.
  if (!components) return;
  std::map<std::string, Value> filters;
  for (size_t i = 0; i < build.filter_properties.size(); ++i) {
    const std::string& name = build.filter_properties[i];
    // Each filter property gets an entry, Null when the node lacks it, so every row pushed to a
    // build has the same set of names.
    filters.emplace(name, filter_value(record.properties, name, build.filter_types[i]));
  }
  // Needs a live builder, which feed checks before it calls.
  build.builder->push(id, *components, filters);
}

void push_streaming(LegacyTextIndexBuild& build, const core::NodeId& id,
                    const core::NodeWriteRecord& record, const std::string& scope) {
  if (!winner_in_index(record, build.label_id, build.index.label, scope)) return;
  std::string text;
  // Kept apart from the text being empty: a property holding "" still makes a document. Values "a"
  // and "b" join to "a b", in the order the index lists its properties.
  bool any = false;
  for (const std::string& property : build.index.properties) {
    const auto it = record.properties.find(property);
    if (it == record.properties.end()) continue;
    const auto* s = it->second.get_if<std::string>();
    if (s == nullptr) continue;
    if (any) text += ' ';
    text += *s;
    any = true;
  }
  // With no string among the index's properties nothing is pushed, so the node adds neither to the
  // document count nor to min_lsn.
  if (!any) return;
  build.builder->push_text(id, text);
}

}  // namespace zelkra::storage::compaction
