// Prefix expansion, exact term lookup and the filter-property check over the sparse
// dictionary and filter directory of opened text v4 segments.
#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "zelkra/core/runtime/env_settings.h"
#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/storage/search/text/segment/read/dictionary_reader.h"
#include "zelkra/storage/search/text/segment/search/segment_search.h"

namespace zelkra::storage::text_v4 {

namespace {

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::vector<std::string> expand_prefix(const TextV4Segment& segment, std::string_view prefix) {
  std::vector<std::string> out;
  for (const search::DictionaryDirectoryEntry& entry : segment.footer.dictionary) {
    if (std::string_view(entry.last_term) < prefix) continue;
    if (!out.empty() && !starts_with(entry.first_term, prefix)) break;
    // A block whose first term sorts after the prefix without beginning with it holds no match,
    // and neither does any later block.
    if (out.empty() && std::string_view(entry.first_term) > prefix &&
        !starts_with(entry.first_term, prefix)) {
      break;
    }
    const TextV4Segment::DictionaryBlock block = read_dictionary_block(segment, entry);
    for (const TermDirectoryEntry& term : *block) {
      if (starts_with(term.term, prefix)) {
        out.push_back(term.term);
        if (out.size() == kPrefixExpansionLimit) return out;
      } else if (std::string_view(term.term) > prefix) {
        return out;
      }
    }
  }
  return out;
}

namespace {

// The directory entry of the block that may hold `term`, or null when none may.
const search::DictionaryDirectoryEntry* term_block(const TextV4Segment& segment,
                                                   std::string_view term) {
  const auto& directory = segment.footer.dictionary;
  const auto it = std::lower_bound(directory.begin(), directory.end(), term,
                                   [](const search::DictionaryDirectoryEntry& e,
                                      std::string_view t) { return e.last_term < t; });
  if (it == directory.end() || term < std::string_view(it->first_term)) return nullptr;
  return &*it;
}

const TermDirectoryEntry* find_term(const std::vector<TermDirectoryEntry>& block,
                                    std::string_view term) {
  const auto found =
      std::lower_bound(block.begin(), block.end(), term,
                       [](const TermDirectoryEntry& e, std::string_view t) { return e.term < t; });
  return found == block.end() || found->term != term ? nullptr : &*found;
}

TermInfo term_info(const TermDirectoryEntry& entry) {
  return TermInfo{entry.term, entry.posting_blocks, entry.df, entry.live_df};
}

TermInfo term_info(TermDirectoryEntry&& entry) {
  return TermInfo{std::move(entry.term), std::move(entry.posting_blocks), entry.df, entry.live_df};
}

// The lookups answer from the segment's term memo, and add to it what the directory and the
// kept blocks answered, unless ZELKRA_TEXT_TERM_MEMO is exactly "0".
bool term_memo_serves() { return core::env_cache_switch("ZELKRA_TEXT_TERM_MEMO"); }

using TermMemo = TextV4Segment::TermMemo;

// The memo's entry of `term`: none when it holds none, else the entry (empty: absent).
std::optional<std::optional<TermDirectoryEntry>> memo_entry(const TextV4Segment& segment,
                                                            std::string_view term) {
  std::optional<std::optional<TermDirectoryEntry>> out;
  {
    TermMemo& memo = segment.term_memo;
    std::lock_guard lock(memo.mutex);
    const auto it = memo.terms.find(term);
    if (it == memo.terms.end()) return out;
    out = it->second;
  }
  core::profile::record("FullTextSearch.term_memo", 0);
  return out;
}

// Keeps what the directory or a kept block answered for `term` (`found` null: absent).
void remember_term(const TextV4Segment& segment, std::string_view term,
                   const TermDirectoryEntry* found) {
  uint64_t weight = 96 + 2 * term.size();
  if (found) weight += sizeof(PostingBlockRef) * found->posting_blocks.size();
  if (weight > TermMemo::kTermMemoBytes) return;
  std::optional<TermDirectoryEntry> entry;
  if (found) entry = *found;
  TermMemo& memo = segment.term_memo;
  std::lock_guard lock(memo.mutex);
  if (memo.terms.size() >= TermMemo::kTermMemoEntries ||
      memo.bytes + weight > TermMemo::kTermMemoBytes) {
    memo.terms.clear();
    memo.bytes = 0;
  }
  if (memo.terms.try_emplace(std::string(term), std::move(entry)).second) memo.bytes += weight;
}

std::optional<TermInfo> info_of(std::optional<TermDirectoryEntry>&& entry) {
  if (!entry) return std::nullopt;
  return term_info(std::move(*entry));
}

// lookup_term's answer where the memo, the directory or a kept block gives it without a read,
// and the memo keeps it: none when the block that may hold `term` (`block_entry`) is not kept.
std::optional<std::optional<TermDirectoryEntry>> kept_entry(
    const TextV4Segment& segment, std::string_view term,
    const search::DictionaryDirectoryEntry*& block_entry) {
  if (std::optional<std::optional<TermDirectoryEntry>> known = memo_entry(segment, term)) {
    return known;
  }
  block_entry = term_block(segment, term);
  std::optional<std::optional<TermDirectoryEntry>> out;
  if (block_entry == nullptr) {
    out.emplace();
  } else {
    const KeptDictionaryBlock kept = kept_dictionary(segment, *block_entry, true);
    if (kept.block) {
      const TermDirectoryEntry* found = find_term(*kept.block, term);
      out.emplace();
      if (found) *out = *found;
    } else if (kept.scan) {
      // Raw bytes are kept only while the scan serves; once kept they answer as the decoded
      // block.
      const std::optional<size_t> at = kept.scan->find(term);
      out.emplace();
      if (at) *out = kept.scan->entry(*at);
    }
  }
  if (out) remember_term(segment, term, *out ? &**out : nullptr);
  return out;
}

}  // namespace

std::optional<TermInfo> lookup_term(const TextV4Segment& segment, std::string_view term) {
  if (term_memo_serves()) {
    const search::DictionaryDirectoryEntry* entry = nullptr;
    if (std::optional<std::optional<TermDirectoryEntry>> kept = kept_entry(segment, term, entry)) {
      return info_of(std::move(*kept));
    }
    // The block is not kept: read as below, without the memo (the next lookup may find it
    // kept).
  }
  const search::DictionaryDirectoryEntry* entry = term_block(segment, term);
  if (entry == nullptr) return std::nullopt;
  if (dictionary_scan_serves()) {
    const KeptDictionaryBlock kept = kept_dictionary(segment, *entry, true);
    if (kept.block) {
      const TermDirectoryEntry* found = find_term(*kept.block, term);
      if (found == nullptr) return std::nullopt;
      return term_info(*found);
    }
    const TextV4Segment::DictionaryScan scan =
        kept.scan ? kept.scan : scan_dictionary_block(segment, *entry);
    const std::optional<size_t> at = scan->find(term);
    if (!at) return std::nullopt;
    return term_info(scan->entry(*at));
  }
  const TextV4Segment::DictionaryBlock block = read_dictionary_block(segment, *entry);
  const TermDirectoryEntry* found = find_term(*block, term);
  if (found == nullptr) return std::nullopt;
  return term_info(*found);
}

std::optional<std::optional<int64_t>> kept_term_df(const TextV4Segment& segment,
                                                   std::string_view term) {
  if (term_memo_serves()) {
    const search::DictionaryDirectoryEntry* entry = nullptr;
    const std::optional<std::optional<TermDirectoryEntry>> kept = kept_entry(segment, term, entry);
    if (!kept) return std::nullopt;
    return *kept ? std::optional<int64_t>((*kept)->df) : std::optional<int64_t>();
  }
  const search::DictionaryDirectoryEntry* entry = term_block(segment, term);
  if (entry == nullptr) return std::optional<int64_t>();
  const KeptDictionaryBlock kept = kept_dictionary(segment, *entry, true);
  if (kept.block) {
    const TermDirectoryEntry* found = find_term(*kept.block, term);
    return found == nullptr ? std::optional<int64_t>() : std::optional<int64_t>(found->df);
  }
  // Raw bytes are kept only while the switch is on; once kept they answer as the decoded block.
  if (!kept.scan) return std::nullopt;
  const std::optional<size_t> at = kept.scan->find(term);
  return at ? std::optional<int64_t>(kept.scan->df(*at)) : std::optional<int64_t>();
}

std::optional<std::optional<TermInfo>> kept_term_info(const TextV4Segment& segment,
                                                      std::string_view term) {
  if (term_memo_serves()) {
    const search::DictionaryDirectoryEntry* entry = nullptr;
    std::optional<std::optional<TermDirectoryEntry>> kept = kept_entry(segment, term, entry);
    if (!kept) return std::nullopt;
    return std::optional<TermInfo>(info_of(std::move(*kept)));
  }
  const search::DictionaryDirectoryEntry* entry = term_block(segment, term);
  if (entry == nullptr) return std::optional<TermInfo>();
  const KeptDictionaryBlock kept = kept_dictionary(segment, *entry, true);
  if (kept.block) {
    const TermDirectoryEntry* found = find_term(*kept.block, term);
    if (found == nullptr) return std::optional<TermInfo>();
    return std::optional<TermInfo>(term_info(*found));
  }
  // Raw bytes are kept only while the switch is on; once kept they answer as the decoded block.
  if (!kept.scan) return std::nullopt;
  const std::optional<size_t> at = kept.scan->find(term);
  if (!at) return std::optional<TermInfo>();
  return std::optional<TermInfo>(term_info(kept.scan->entry(*at)));
}

}  // namespace zelkra::storage::text_v4

namespace zelkra::storage::search_lsm_read {

bool filter_properties_incomplete(const text_v4::NativeFilter& filter,
                                  const std::vector<text_v4::ResolvedSegment>& segments) {
  for (const auto& [property, values] : filter) {
    for (const text_v4::ResolvedSegment& segment : segments) {
      const auto& complete = segment.segment.complete_filter_properties;
      if (!std::binary_search(complete.begin(), complete.end(), property)) return true;
      const auto& table = segment.opened->footer.filters;
      const auto it = std::lower_bound(table.begin(), table.end(), property,
                                       [](const search::FilterPropertyRef& p,
                                          const std::string& name) { return p.property < name; });
      if (it == table.end() || it->property != property) return true;
    }
  }
  return false;
}

}  // namespace zelkra::storage::search_lsm_read
