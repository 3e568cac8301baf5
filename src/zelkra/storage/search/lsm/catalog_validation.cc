/*
 * Checks the search index states of a manifest against numbered rules and decides from them how an
 * index can be read. validate_catalog runs one StateChecker per state, in manifest order, with a
 * shared map of claimed tables; the first broken rule is thrown as a Violation and comes back as
 * an error value. resolve_search_index finds the state of one index, or a lone older table when
 * there is no state, and gives out a state's layout only if the whole catalog is valid. Its
 * overload with an owner remembers that verdict, so a manifest that stays in use need not be
 * validated for each lookup.
 */
#include "zelkra/storage/search/lsm/catalog_validation.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <vector>

#include "zelkra/catalog/catalog_signature.h"

namespace zelkra::storage::search {
namespace {

using catalog::SearchEventRange;
using catalog::SearchIndexKind;
using catalog::SearchLsmState;
using catalog::SearchSegmentFormat;
using catalog::SearchSegmentRole;
using catalog::SstDescriptor;
using catalog::SstKind;

// Thrown inside one validation call, returned as a value at its end.
struct Violation {
  // The number of the broken rule: 1 identity, 2 duplicate states, 3 barrier, 4 segments and their
  // descriptors, 5 segment order, 6 node table coverage, 7 event ownership, 8 statistics, 10
  // equal-LSN conflicts.
  uint8_t invariant;
  std::string message;
};

// Never returns, so the code after a check may rely on it, for example when it dereferences an
// optional or takes the first element.
[[noreturn]] void fail(uint8_t invariant, std::string message) {
  throw Violation{invariant, std::move(message)};
}

std::string uuid_text(const core::Uuid& id) { return id.to_string(); }

std::string_view sst_kind_name(SstKind kind) {
  return catalog::EnumNames<SstKind>::names[static_cast<size_t>(kind)];
}

std::string_view format_name(SearchSegmentFormat f) {
  // Indexed by the enum's value, so the order must follow SearchSegmentFormat and a new format
  // needs its name here.
  static constexpr std::string_view names[] = {"Unknown", "VectorV5Base", "VectorV6", "TextV3Base",
                                               "TextV4"};
  return names[static_cast<size_t>(f)];
}

// Descriptors sorted by id, for equal-range lookups.
class DescriptorIndex {
 public:
  using Entry = std::pair<core::Uuid, const SstDescriptor*>;
  // Keeps a pointer to the descriptor, so the manifest's table list must stay in place as long as
  // the index is used.
  void add(const SstDescriptor& d) { entries_.emplace_back(d.id, &d); }
  // Must run after the last add and before find or distinct, which both rely on equal ids being
  // neighbours.
  void seal() {
    std::sort(entries_.begin(), entries_.end(),
              [](const Entry& a, const Entry& b) { return a.first < b.first; });
  }
  // Returns every entry with this id, so that a caller can tell a missing id (empty) from an
  // ambiguous one (two or more).
  std::span<const Entry> find(const core::Uuid& id) const {
    const auto lo =
        std::lower_bound(entries_.begin(), entries_.end(), id,
                         [](const Entry& e, const core::Uuid& k) { return e.first < k; });
    auto hi = lo;
    while (hi != entries_.end() && hi->first == id) ++hi;
    return {lo, hi};
  }
  // Counts an entry when it differs from the one before it: the ids a, a, b give 2.
  size_t distinct() const {
    size_t n = 0;
    for (size_t i = 0; i < entries_.size(); ++i)
      n += i == 0 || entries_[i].first != entries_[i - 1].first;
    return n;
  }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// Checks one state. It holds references to the manifest, the state and the claims, so it must not
// outlive the call that made it.
class StateChecker {
 public:
  StateChecker(const catalog::Manifest& m, const SearchLsmState& s,
               std::map<core::Uuid, std::string>& claims)
      : m_(m), s_(s), claims_(claims) {
    table_kind_ = s.kind == SearchIndexKind::Text ? SstKind::TextIndex : SstKind::VectorGraph;
    // Tables of all kinds go in, so an id that a segment shares with a table of another kind also
    // counts as not unique.
    for (const SstDescriptor& d : m.ssts) by_id_.add(d);
    by_id_.seal();
  }

  // The order matters: classified dereferences the barrier id that barrier has checked, ownership
  // and statistics rely on the segment order, and each step may assume that the earlier ones
  // passed. A state that isn't active is checked only for its identity, its segments and, if it
  // has one, its barrier.
  void run() {
    identity();
    segments();
    if (!barrier()) return;
    if (s_.status != catalog::SearchLsmStatus::Active) return;
    classified();
    segment_order();
    coverage();
    ownership();
    statistics();
    // Conflicts are looked at last, so a state that breaks another rule as well is reported for
    // that one.
    bool conflicts = s_.equal_lsn_conflict_count != 0;
    for (const auto& g : s_.segments) conflicts |= g.equal_lsn_conflict_count != 0;
    if (conflicts) fail(10, "equal-LSN records with different payload fingerprints were reported");
  }

 private:
  void identity() {
    // The signature is computed anew from the manifest, so a changed index definition invalidates
    // a state that was registered under the old one.
    const auto signature =
        catalog::search_lsm::catalog_signature_by_name(m_, s_.kind, s_.index_name);
    if (!signature) fail(1, "catalog descriptor is missing or ambiguous");
    if (*signature != s_.catalog_signature) {
      fail(1, "catalog signature does not match the registered descriptor/schema");
    }
    if (s_.generation_id == core::Uuid{}) fail(1, "generation UUID is nil");
  }

  // A table may belong to one state only, as a segment or as its barrier. emplace leaves an
  // existing entry alone, so the message names the index that claimed the table first.
  void claim(const core::Uuid& id) {
    const auto [it, fresh] = claims_.emplace(id, s_.index_name);
    if (!fresh) {
      fail(4, fmt::format("descriptor {} is already claimed by '{}'", uuid_text(id), it->second));
    }
  }

  const SstDescriptor& find(const core::Uuid& id) {
    const auto found = by_id_.find(id);
    if (found.empty()) fail(4, fmt::format("descriptor {} is missing", uuid_text(id)));
    if (found.size() > 1) fail(4, fmt::format("descriptor UUID {} is not unique", uuid_text(id)));
    return *found[0].second;
  }

  // The caller passes the rule number, since the same check serves segments (4) and the barrier
  // (3).
  void kind_and_scope(const SstDescriptor& d, uint8_t invariant) {
    if (d.kind != table_kind_ || d.scope != s_.index_name) {
      fail(invariant,
           fmt::format("descriptor {} has kind/scope {}/'{}', expected {}/'{}'", uuid_text(d.id),
                       sst_kind_name(d.kind), d.scope, sst_kind_name(table_kind_), s_.index_name));
    }
    // The statistics must match the kind too; segments later calls std::get on them, which would
    // throw an exception that validate_catalog doesn't catch.
    const bool matches =
        table_kind_ == SstKind::TextIndex
            ? std::holds_alternative<catalog::TextIndexStats>(d.kind_specific.variant)
            : std::holds_alternative<catalog::VectorGraphStats>(d.kind_specific.variant);
    if (!matches)
      fail(invariant, fmt::format("descriptor {} has mismatched kind statistics", uuid_text(d.id)));
  }

  void segments() {
    std::set<core::Uuid> seen;
    for (const catalog::SearchSegmentRef& g : s_.segments) {
      const std::string id = uuid_text(g.sst_id);
      // Tested before the claim, which would otherwise report a repeated segment as already
      // claimed by its own index.
      if (!seen.insert(g.sst_id).second)
        fail(4, fmt::format("segment {} is listed more than once", id));
      claim(g.sst_id);
      const SstDescriptor& d = find(g.sst_id);
      kind_and_scope(d, 4);
      if (s_.kind == SearchIndexKind::Vector) {
        const auto& defs = m_.vector_indexes;
        const auto def = std::find_if(defs.begin(), defs.end(),
                                      [&](const auto& v) { return v.name == s_.index_name; });
        if (def == defs.end()) fail(1, "vector catalog descriptor disappeared during validation");
        const auto& stats = std::get<catalog::VectorGraphStats>(d.kind_specific.variant);
        const std::string_view metric =
            catalog::EnumNames<catalog::VectorMetric>::names[static_cast<size_t>(def->metric)];
        // The table must have been built with the parameters the catalog has now. Alpha is
        // compared by its bits, so the match is exact: 0.0 and -0.0 differ, and a NaN equals the
        // same NaN.
        if (stats.dim != def->dim || stats.metric != metric || stats.r != def->r ||
            stats.l_build != def->l_build ||
            std::bit_cast<uint32_t>(stats.alpha) != std::bit_cast<uint32_t>(def->alpha)) {
          fail(4, fmt::format("segment descriptor {} disagrees with its catalog configuration",
                              uuid_text(d.id)));
        }
      }
      const bool base = g.role == SearchSegmentRole::Base;
      const SearchSegmentFormat f = g.format;
      // The current format is allowed in both roles, the older one only for a base.
      const bool format_ok = s_.kind == SearchIndexKind::Vector
                                 ? (f == SearchSegmentFormat::VectorV6 ||
                                    (base && f == SearchSegmentFormat::VectorV5Base))
                                 : (f == SearchSegmentFormat::TextV4 ||
                                    (base && f == SearchSegmentFormat::TextV3Base));
      if (!format_ok) {
        fail(4, fmt::format("segment {} format {} is invalid for {} {}", id, format_name(f),
                            s_.kind == SearchIndexKind::Text ? "Text" : "Vector",
                            base ? "Base" : "Delta"));
      }
      // Without mutations the order of the bounds isn't checked here, but they must still equal
      // the descriptor's below.
      if (g.mutation_count > 0 && g.min_lsn > g.max_lsn) {
        fail(4, fmt::format("segment {} has reversed LSN bounds", id));
      }
      // The overflow test keeps a wrapped sum from passing as the right one: UINT64_MAX live and 2
      // suppressed would otherwise match a mutation count of 1.
      uint64_t total = 0;
      if (__builtin_add_overflow(g.live_payload_count, g.suppress_count, &total) ||
          total != g.mutation_count) {
        fail(4, fmt::format("segment {} mutation counts do not add up", id));
      }
      const auto& names = g.complete_filter_properties;
      // Strict order also rules out duplicates: {"a", "a"} fails.
      for (size_t i = 1; i < names.size(); ++i) {
        if (!(names[i - 1] < names[i])) {
          fail(4, fmt::format("segment {} filter properties are not strictly sorted", id));
        }
      }
      if (g.min_lsn != d.min_lsn || g.max_lsn != d.max_lsn) {
        fail(4, fmt::format("segment {} LSN bounds disagree with its descriptor", id));
      }
      // An older base holds no suppressions, so its live count, its mutation count and the
      // descriptor's row count must all be the same number.
      if (f == SearchSegmentFormat::VectorV5Base || f == SearchSegmentFormat::TextV3Base) {
        if (!base || g.suppress_count != 0 || g.live_payload_count != g.mutation_count ||
            g.live_payload_count != d.row_count) {
          fail(4, fmt::format("legacy base segment {} has inconsistent physical counts", id));
        }
        // The key is computed from the descriptor, the format and the filter properties, so a
        // change to any of these inputs without a matching fingerprint is noticed.
        if (g.content_xxh3 != legacy_base_key(d, static_cast<uint8_t>(f), names)) {
          fail(4,
               fmt::format("legacy base segment {} descriptor/footer fingerprint disagrees", id));
        }
      }
    }
  }

  // False when a building state has no barrier (nothing more is checked).
  bool barrier() {
    if (!s_.compat_barrier_sst_id) {
      if (s_.status == catalog::SearchLsmStatus::Active) {
        fail(3, "active generation has no compatibility barrier");
      }
      return false;
    }
    const core::Uuid b = *s_.compat_barrier_sst_id;
    // Has to come before the claim: the segments have claimed their tables already, so the claim
    // would report this case under rule 4.
    for (const auto& g : s_.segments) {
      if (g.sst_id == b) fail(3, "compatibility barrier is also listed as a data segment");
    }
    claim(b);
    const SstDescriptor& d = find(b);
    kind_and_scope(d, 3);
    if (!is_compat_barrier(d))
      fail(3, "barrier descriptor is not the canonical zero-valued artifact");
    return true;
  }

  // Each table of this index's kind and name must be the barrier or a listed segment, so a
  // leftover table makes the state invalid.
  void classified() {
    for (const SstDescriptor& d : m_.ssts) {
      if (d.kind != table_kind_ || d.scope != s_.index_name) continue;
      if (d.id == *s_.compat_barrier_sst_id) continue;
      const bool segment = std::any_of(s_.segments.begin(), s_.segments.end(),
                                       [&](const auto& g) { return g.sst_id == d.id; });
      if (!segment)
        fail(4, fmt::format("physical descriptor {} is not classified", uuid_text(d.id)));
    }
  }

  // Ranges are half-open, not empty, in ascending order and end at or before the next event
  // number. Touching ranges are fine: 0..3, 3..5 passes, while 0..3, 2..5 fails.
  void ranges(const std::vector<SearchEventRange>& r, uint8_t invariant, std::string_view label) {
    if (r.empty()) fail(invariant, fmt::format("{} has no event ranges", label));
    for (size_t i = 0; i < r.size(); ++i) {
      if (!(r[i].start < r[i].end && r[i].end <= s_.next_event_seq)) {
        fail(invariant, fmt::format("{} has invalid event range {}..{} for frontier {}", label,
                                    r[i].start, r[i].end, s_.next_event_seq));
      }
      if (i > 0 && r[i].start < r[i - 1].end) {
        fail(invariant, fmt::format("{} ranges overlap or are out of order", label));
      }
    }
  }

  static void sort_ranges(std::vector<SearchEventRange>& r) {
    std::stable_sort(r.begin(), r.end(), [](const auto& a, const auto& b) {
      return a.start != b.start ? a.start < b.start : a.end < b.end;
    });
  }

  std::vector<SearchEventRange> segment_ranges() const {
    std::vector<SearchEventRange> all;
    for (const auto& g : s_.segments)
      all.insert(all.end(), g.event_ranges.begin(), g.event_ranges.end());
    return all;
  }

  void segment_order() {
    const auto& segs = s_.segments;
    for (size_t i = 0; i < segs.size(); ++i) {
      // Runs before the first range is read below, because it refuses an empty list.
      ranges(segs[i].event_ranges, 5, "segment");
      if (i > 0 && !(segs[i].event_ranges[0].start > segs[i - 1].event_ranges[0].start)) {
        fail(5, "segments are not strictly ordered by first event");
      }
      // A base may stand only at index 0; accumulate relies on this, since a base replaces the
      // running total.
      if (i > 0 && segs[i].role == SearchSegmentRole::Base)
        fail(5, "base is not the first segment");
    }
    if (segs.empty()) {
      if (s_.base_frontier) fail(5, "base_frontier and base segment disagree");
    } else {
      const bool first_base = segs[0].role == SearchSegmentRole::Base;
      // The frontier must be set exactly when the first segment is a base.
      if (s_.base_frontier.has_value() != first_base)
        fail(5, "base_frontier and base segment disagree");
      if (s_.base_frontier) {
        const uint64_t f = *s_.base_frontier;
        const auto& r = segs[0].event_ranges;
        // With a frontier of 100 the base has the single range 0..100, and no range of a later
        // segment may start below 100.
        if (f == 0 || r.size() != 1 || r[0].start != 0 || r[0].end != f) {
          fail(5, "base must own exactly the contiguous prefix 0..base_frontier");
        }
        for (size_t i = 1; i < segs.size(); ++i) {
          for (const auto& later : segs[i].event_ranges) {
            if (later.start < f) fail(5, "delta begins before the base frontier");
          }
        }
      }
    }
    // The checks above compare ranges within one segment; this one compares them across segments.
    // Interleaving is allowed: 0..2, 5..7 in one segment and 2..5 in the next pass. After sorting
    // it is enough to compare neighbours, as no range is empty.
    std::vector<SearchEventRange> all = segment_ranges();
    sort_ranges(all);
    for (size_t i = 1; i < all.size(); ++i) {
      if (all[i].start < all[i - 1].end) fail(5, "segment event ranges overlap");
    }
  }

  // Matches coverage entries and Nodes tables one to one: each entry names one existing table with
  // the same max LSN, and each table has an entry.
  void coverage() {
    DescriptorIndex nodes;
    for (const SstDescriptor& d : m_.ssts) {
      if (d.kind == SstKind::Nodes) nodes.add(d);
    }
    nodes.seal();
    std::vector<core::Uuid> covered;
    covered.reserve(s_.coverage.size());
    for (const catalog::SearchCoverage& c : s_.coverage) covered.push_back(c.node_sst_id);
    std::sort(covered.begin(), covered.end());
    for (const catalog::SearchCoverage& c : s_.coverage) {
      // A lambda, so that the text is made only when a check fails.
      const auto id = [&] { return uuid_text(c.node_sst_id); };
      // The sorted ids answer quickly whether an id repeats at all; only then does the linear
      // seen_twice run, which makes the second entry the one that fails.
      const auto same = std::equal_range(covered.begin(), covered.end(), c.node_sst_id);
      if (same.second - same.first > 1 && seen_twice(c)) {
        fail(6, fmt::format("Nodes SST {} has more than one coverage entry", id()));
      }
      const auto found = nodes.find(c.node_sst_id);
      if (found.empty()) fail(6, fmt::format("coverage references missing Nodes SST {}", id()));
      if (found.size() > 1) fail(6, fmt::format("Nodes SST UUID {} is not unique", id()));
      if (found[0].second->max_lsn != c.node_sst_max_lsn) {
        fail(6, fmt::format("coverage max LSN for {} is {}, descriptor has {}", id(),
                            c.node_sst_max_lsn, found[0].second->max_lsn));
      }
      ranges(c.event_ranges, 6, "coverage");
    }
    // By now the entries are distinct and each has its table, so equal counts mean that no table
    // is left out. Only a mismatch needs the search for the table to name.
    if (nodes.distinct() != s_.coverage.size()) {
      for (const auto& [node_id, d] : nodes.entries()) {
        if (!std::binary_search(covered.begin(), covered.end(), node_id)) {
          fail(6, fmt::format("Nodes SST {} has no coverage entry", uuid_text(node_id)));
        }
      }
    }
  }

  // True when an earlier coverage entry names the same node table as `c`.
  bool seen_twice(const catalog::SearchCoverage& c) const {
    for (const catalog::SearchCoverage& earlier : s_.coverage) {
      // Compares addresses, so `c` must be an element of the state's own coverage list and not a
      // copy.
      if (&earlier == &c) return false;
      if (earlier.node_sst_id == c.node_sst_id) return true;
    }
    return false;
  }

  // Each event from 0 up to next_event_seq must have exactly one owner, either a segment or the
  // proven-empty list, and each coverage entry must agree with the owner of its events.
  void ownership() {
    if (!s_.proven_empty_event_ranges.empty())
      ranges(s_.proven_empty_event_ranges, 7, "proven-empty");
    std::vector<SearchEventRange> all = segment_ranges();
    // Copied before the proven-empty ranges join the list, because the coverage check below must
    // tell the two kinds of owner apart.
    const std::vector<SearchEventRange> owned_by_segments = all;
    all.insert(all.end(), s_.proven_empty_event_ranges.begin(), s_.proven_empty_event_ranges.end());
    sort_ranges(all);
    // The end of the ranges met so far. Segments with 0..3 and 5..8 and a proven-empty 3..5 move
    // it to 3, 5 and 8; without the proven-empty range, 5 > 3 is a gap.
    uint64_t expected = 0;
    for (const auto& r : all) {
      if (r.start < expected) fail(7, "search events have multiple owners");
      if (r.start > expected) fail(7, "search event coverage has a gap");
      expected = r.end;
    }
    // Also decides the case without any ranges, which is valid only if next_event_seq is 0.
    if (expected != s_.next_event_seq) {
      fail(7, fmt::format("event ownership ends at {}, next_event_seq is {}", expected,
                          s_.next_event_seq));
    }
    for (const catalog::SearchCoverage& c : s_.coverage) {
      const auto& d = c.disposition.variant;
      const std::vector<SearchEventRange>* owners = nullptr;
      if (std::holds_alternative<catalog::UnknownDisposition>(d)) {
        fail(7, "active coverage has unknown disposition");
      } else if (const auto* rewrite = std::get_if<catalog::LogicalRewriteDisposition>(&d)) {
        if (rewrite->input_coverage_digest == 0)
          fail(7, "LogicalRewrite coverage has input digest zero");
        // A rewrite needs only its input digest; its event ranges aren't compared with any owner.
        continue;
      } else if (const auto* empty = std::get_if<catalog::ProvenEmptyDisposition>(&d)) {
        if (empty->classifier_version == 0 || empty->before_after_digest == 0) {
          fail(7, "ProvenEmpty coverage has a zero classifier version or digest");
        }
        owners = &s_.proven_empty_event_ranges;
      } else {
        // Any other disposition says that the events are in segments.
        owners = &owned_by_segments;
      }
      for (const auto& r : c.event_ranges) {
        // The range must lie within a single owner range. Owner ranges that touch aren't joined,
        // so 2..5 against 0..3 and 3..8 is refused.
        const bool inside = std::any_of(owners->begin(), owners->end(), [&](const auto& o) {
          return o.start <= r.start && r.end <= o.end;
        });
        if (!inside) {
          fail(7,
               fmt::format("coverage disposition for Nodes SST {} disagrees with event ownership",
                           uuid_text(c.node_sst_id)));
        }
      }
    }
  }

  // A base states its count absolutely, a delta as a signed change. A vector v6 base states
  // its live count as the signed change of its footer, taken from 0.
  static void accumulate(uint64_t& total, const catalog::SearchStatValue& v,
                         const catalog::SearchSegmentRef& g, std::string_view label) {
    const bool base = g.role == SearchSegmentRole::Base;
    const auto* absolute = std::get_if<uint64_t>(&v.value);
    // Sets the total instead of adding to it, so this must be the first segment to count.
    if (base && absolute) {
      total = *absolute;
      return;
    }
    const bool signed_base = base && g.format == SearchSegmentFormat::VectorV6;
    if (base && !signed_base) fail(8, fmt::format("base {} is signed instead of absolute", label));
    if (absolute) fail(8, fmt::format("delta {} is absolute instead of signed", label));
    const int64_t d = std::get<int64_t>(v.value);
    if (signed_base) total = 0;
    // Works out the size of the change in 128 bits. For a negative value, adding 1 before the
    // negation avoids the overflow at INT64_MIN: -(d + 1) is 2^63 - 1, and the final + 1 gives
    // 2^63.
    const unsigned __int128 magnitude =
        d >= 0 ? static_cast<unsigned __int128>(d) : static_cast<unsigned __int128>(-(d + 1)) + 1;
    // Tested before the total changes: a total of 5 with a change of -7 fails because 7 > 5, and
    // an addition may use at most the room left below UINT64_MAX.
    if (d >= 0 ? magnitude > UINT64_MAX - total : magnitude > total) {
      fail(8, fmt::format("{} overflows or becomes negative", label));
    }
    total = d >= 0 ? total + static_cast<uint64_t>(magnitude)
                   : total - static_cast<uint64_t>(magnitude);
  }

  // Adds up the counts in segment order. No total may drop below zero on the way, even if a later
  // segment would raise it again: 10, then -3, then +2 gives 9, but 1, then -3, then +5 fails.
  void statistics() {
    uint64_t docs = 0, length = 0, live = 0;
    for (const catalog::SearchSegmentRef& g : s_.segments) {
      if (s_.kind == SearchIndexKind::Text) {
        const auto* t = std::get_if<catalog::TextSegmentStats>(&g.stats.variant);
        if (!t) fail(8, "text segment has non-text statistics");
        if (t->term_df_violation_count != 0) {
          fail(8, "text segment reports invalid/overflowing term document frequencies");
        }
        accumulate(docs, t->doc_count, g, "doc_count");
        accumulate(length, t->total_len, g, "total_len");
        // Checked after each segment, once both totals include it.
        if (docs == 0 && length != 0) fail(8, "zero-document corpus has non-zero total length");
      } else {
        const auto* v = std::get_if<catalog::VectorSegmentStats>(&g.stats.variant);
        if (!v) fail(8, "vector segment has non-vector statistics");
        accumulate(live, v->live_count, g, "live_count");
      }
    }
  }

  const catalog::Manifest& m_;
  const SearchLsmState& s_;
  std::map<core::Uuid, std::string>& claims_;
  SstKind table_kind_;
  DescriptorIndex by_id_;
};

}  // namespace

// Recognises the placeholder table of an index: a real id and an .slb path, but zero counts,
// bounds and keys, no property statistics and no side indexes. Tables of other kinds than text and
// vector never qualify.
bool is_compat_barrier(const SstDescriptor& d) {
  const catalog::SstKey zero{};
  if (d.id == core::Uuid{} || !d.path.ends_with(".slb")) return false;
  if (d.row_count != 0 || d.min_lsn != 0 || d.max_lsn != 0 || d.schema_version_min != 0 ||
      d.schema_version_max != 0 || d.min_key != zero || d.max_key != zero) {
    return false;
  }
  if (!d.property_stats.empty() || !d.per_label_property_stats.empty() ||
      !d.unique_property_indices.empty() || !d.equality_property_indices.empty() || d.bloom ||
      d.label_index || d.node_locator) {
    return false;
  }
  // Accepts sizes from 29 to 1,048,604 with one comparison. It relies on size_bytes being
  // unsigned, so that a size below 29 wraps to a huge value and is refused.
  if (d.size_bytes - 29 >= 1048576) return false;
  if (d.kind == SstKind::TextIndex) {
    const auto* t = std::get_if<catalog::TextIndexStats>(&d.kind_specific.variant);
    return t && t->doc_count == 0 && t->term_count == 0 && t->total_len == 0;
  }
  if (d.kind == SstKind::VectorGraph) {
    const auto* v = std::get_if<catalog::VectorGraphStats>(&d.kind_specific.variant);
    // The metric text marks the placeholder, and alpha is compared by its bits, so -0.0 isn't
    // accepted as zero.
    return v && v->dim == 0 && v->metric == "compat-barrier" && v->point_count == 0 && v->r == 0 &&
           v->l_build == 0 && std::bit_cast<uint32_t>(v->alpha) == 0 && v->entry_medoid == 0;
  }
  return false;
}

// Returns the first broken rule in manifest order, or nullopt if there is none, which includes a
// manifest without states.
std::optional<SearchLsmInvariantError> validate_catalog(const catalog::Manifest& manifest) {
  std::set<std::pair<SearchIndexKind, std::string>> met;
  // Outlives the single checkers, so that a table used by two states is found when the second one
  // is checked.
  std::map<core::Uuid, std::string> claims;
  for (const SearchLsmState& state : manifest.search_lsm) {
    try {
      if (!met.emplace(state.kind, state.index_name).second) {
        fail(2, "more than one state has the same kind and index name");
      }
      StateChecker(manifest, state, claims).run();
    } catch (const Violation& v) {
      return SearchLsmInvariantError(v.invariant, state.index_name, v.message);
    }
  }
  return std::nullopt;
}

namespace {

// Whether the catalog of the manifest an owner holds is valid, decided once per owner. An owner
// is told apart by its control block, which lives as long as a weak reference to it does, so a
// later manifest never takes the place of a forgotten one.
class CatalogVerdicts {
 public:
  // Looks for a verdict under the lock, validates without it so that other lookups don't wait,
  // then locks again to store the result. Two threads that miss at the same time both validate and
  // both store a verdict.
  bool invalid(const std::shared_ptr<const void>& owner, const catalog::Manifest& manifest) {
    {
      const std::lock_guard lock(mutex_);
      for (const Verdict& v : verdicts_) {
        // Neither pointer ordered before the other means they share one control block. This also
        // works for an expired weak pointer, without locking it.
        if (!v.owner.owner_before(owner) && !owner.owner_before(v.owner)) return v.invalid;
      }
    }
    const bool invalid = validate_catalog(manifest).has_value();
    const std::lock_guard lock(mutex_);
    // Forgotten owners go first, so a verdict for a living manifest is pushed out only when 16
    // others are still held.
    std::erase_if(verdicts_, [](const Verdict& v) { return v.owner.expired(); });
    // New verdicts are added at the back, so the first one is the oldest. One is removed before
    // each add at the limit, which is why testing for equality is enough.
    if (verdicts_.size() == kKept) verdicts_.erase(verdicts_.begin());
    verdicts_.push_back({owner, invalid});
    return invalid;
  }

 private:
  struct Verdict {
    std::weak_ptr<const void> owner;
    bool invalid;
  };
  static constexpr size_t kKept = 16;
  std::mutex mutex_;
  std::vector<Verdict> verdicts_;
};

// Declared here because both overloads call it before its definition. The validity check is passed
// as a function, so it runs only if the answer depends on it.
SearchIndexResolution resolve(const catalog::Manifest& manifest, SearchIndexKind kind,
                              const std::string& name,
                              const std::function<bool()>& catalog_invalid);

}  // namespace

SearchIndexResolution resolve_search_index(const catalog::Manifest& manifest, SearchIndexKind kind,
                                           const std::string& name) {
  return resolve(manifest, kind, name, [&] { return validate_catalog(manifest).has_value(); });
}

// `owner` must be a non-empty pointer that keeps this very manifest alive and unchanged: the
// verdict is looked up by the owner alone, and the manifest isn't compared.
SearchIndexResolution resolve_search_index(const std::shared_ptr<const void>& owner,
                                           const catalog::Manifest& manifest, SearchIndexKind kind,
                                           const std::string& name) {
  // Shared by all callers in the process and never deleted, so it stays usable while other static
  // objects are destroyed at exit.
  static auto* verdicts = new CatalogVerdicts();
  return resolve(manifest, kind, name, [&] { return verdicts->invalid(owner, manifest); });
}

namespace {

// Goes from the cheap answers to the costly one: duplicate states, no state, a building state, and
// only then the validation of the whole catalog.
SearchIndexResolution resolve(const catalog::Manifest& manifest, SearchIndexKind kind,
                              const std::string& name,
                              const std::function<bool()>& catalog_invalid) {
  using R = SearchIndexResolution;
  const auto unavailable = [](UnavailableReason reason) { return R{R::Unavailable{reason}}; };
  const SearchLsmState* state = nullptr;
  for (const SearchLsmState& s : manifest.search_lsm) {
    if (s.kind != kind || s.index_name != name) continue;
    if (state) return unavailable(UnavailableReason::Invalid);
    state = &s;
  }
  // Without a state the index may still have a single table of its kind and name, which is read
  // directly. Two such tables give no way to choose. The catalog isn't validated on this path.
  if (!state) {
    const SstKind table_kind =
        kind == SearchIndexKind::Text ? SstKind::TextIndex : SstKind::VectorGraph;
    const SstDescriptor* found = nullptr;
    for (const SstDescriptor& d : manifest.ssts) {
      if (d.kind != table_kind || d.scope != name) continue;
      if (found) return unavailable(UnavailableReason::AmbiguousLegacy);
      found = &d;
    }
    if (!found) return unavailable(UnavailableReason::Missing);
    return R{R::LegacySst{found->id}};
  }
  if (state->status == catalog::SearchLsmStatus::Building) {
    return unavailable(UnavailableReason::Building);
  }
  // The verdict covers the whole manifest, so a broken state of another index makes this one
  // unavailable too. The barrier test guards the dereference further down.
  if (catalog_invalid() || !state->compat_barrier_sst_id) {
    return unavailable(UnavailableReason::Invalid);
  }
  const auto& segs = state->segments;
  // Exactly 32 segments are still accepted.
  if (segs.size() > 32) return unavailable(UnavailableReason::TooManySegments);
  for (const auto& g : segs) {
    if (g.payload == catalog::SearchSegmentPayload::ShadowOnly) {
      return unavailable(UnavailableReason::UnsupportedLayout);
    }
  }
  const core::Uuid barrier = *state->compat_barrier_sst_id;
  const SearchSegmentFormat legacy = kind == SearchIndexKind::Text
                                         ? SearchSegmentFormat::TextV3Base
                                         : SearchSegmentFormat::VectorV5Base;
  // An older base on its own gets a result of its own; with deltas after it, the loop below
  // decides.
  if (segs.size() == 1 && segs[0].role == SearchSegmentRole::Base && segs[0].format == legacy) {
    return R{R::LegacyBase{*state, segs[0].sst_id, barrier}};
  }
  const SearchSegmentFormat current =
      kind == SearchIndexKind::Text ? SearchSegmentFormat::TextV4 : SearchSegmentFormat::VectorV6;
  for (size_t i = 0; i < segs.size(); ++i) {
    // A vector index may keep its older base below newer deltas. A text index may not: a
    // TextV3Base followed by a TextV4 delta is an unsupported layout.
    const bool legacy_first = kind == SearchIndexKind::Vector && i == 0 &&
                              segs[i].role == SearchSegmentRole::Base &&
                              segs[i].format == SearchSegmentFormat::VectorV5Base;
    if (segs[i].format != current && !legacy_first) {
      return unavailable(UnavailableReason::UnsupportedLayout);
    }
  }
  // Also reached with no segments at all, which is a valid, empty index.
  return R{R::Lsm{*state, barrier}};
}

}  // namespace

}  // namespace zelkra::storage::search
