// The screen of a hop whose far node nothing reads but its labels (or its existence): a counted
// hop `(a:User)-[:FOLLOWS]-(b:User) ... RETURN count(*)`, a plain one whose target no expression
// names. Its verdicts are kept nowhere: each piece of partners is sorted as (id, place) pairs,
// each distinct id of the piece is screened once, in ascending order, through the label
// side-cars (one call for the piece, whose member walks move forward only), and the verdicts go
// back to the partners by their places. The verdict memo it replaces looked each partner up in a
// hash table of every partner met so far (a cache miss per partner once it grows past the
// caches), which cost more than the screen itself.
//
// A piece whose partners repeat (a quarter of them the same far node as another of the piece:
// hubs, or few far nodes), or a quarter of whose far nodes the pieces before met (MetPartners),
// foretells partners met again in later pieces, which the memo settles without a screen: the
// target's later pieces then go back to the memo.
//
// A piece of fewer than kFarUnreadLeast partners keeps the memo: the side-cars' screen costs some
// microseconds a call besides its ids, and a target met in small pieces (a later hop's, from
// a few sources at a time) keeps a small memo.
//
// ZELKRA_FAR_UNREAD_SCREEN set to exactly `0` keeps the memo for every target, and
// ZELKRA_FAR_UNREAD_MET set to exactly `0` judges each piece by its own repeats alone. Profile
// event kFarUnreadScreenEvent (once per piece screened, amount: its distinct partners).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/core/runtime/env_lookup.h"

namespace zelkra::query::exec {

inline constexpr const char* kFarUnreadScreenEvent = "Columnar.far_unread_screen";
// Pieces of fewer partners keep the memo (ZELKRA_FAR_UNREAD_LEAST sets another number).
inline constexpr size_t kFarUnreadLeast = 2048;

bool far_unread_screen_on(const core::EnvLookup& env);

// A piece of partners in id order: its distinct ids ascending, and the place of each partner's
// id among them.
class SortedPartners {
 public:
  explicit SortedPartners(std::span<const core::NodeId> ids);

  const std::vector<core::NodeId>& distinct() const { return distinct_; }
  // Partners whose id another partner before them in id order carries.
  size_t repeats() const { return rank_.size() - distinct_.size(); }
  // Per partner, in the piece's order: the verdict of its id (`verdicts` per distinct id).
  std::vector<uint8_t> scatter(std::span<const uint8_t> verdicts) const;

 private:
  std::vector<core::NodeId> distinct_;
  std::vector<uint32_t> rank_;  // per partner: its id's place in distinct_
};

// Whether a piece of `partners` of which `repeats` repeat an id sends its target back to the
// verdict memo.
inline bool partners_repeat(size_t partners, size_t repeats) {
  return repeats != 0 && repeats * 4 >= partners;
}

// The far nodes a target's pieces met, sampled: the ids of one hash value in kSampleShare, each
// as a bit of a filter. Pieces that each repeat few of their own partners may still meet again
// those of the pieces before (a few tens of thousands of far nodes met over and over), which the
// memo settles without a screen and from a table small enough to stay in the caches.
class MetPartners {
 public:
  static constexpr uint64_t kSampleShare = 8;
  // Sampled ids of a piece before its partners are judged to repeat the earlier pieces'.
  static constexpr size_t kLeastSampled = 32;

  // Adds a piece's distinct ids; true when a quarter of those sampled were met before (a bit
  // shared by two ids passes for one met: the filter's bits are many for the ids sampled).
  bool repeats_earlier(std::span<const core::NodeId> distinct);

 private:
  static constexpr unsigned kFilterBits = 20;
  std::vector<uint64_t> filter_;  // 1 << kFilterBits bits, once a piece is added
};

}  // namespace zelkra::query::exec
