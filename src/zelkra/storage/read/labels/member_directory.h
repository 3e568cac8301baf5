// A directory over a table's live nodes of one label (ascending ids, as the label screens keep
// them), for the endpoint screens that test thousands of expansion targets at a time. The ids,
// read as 128-bit numbers (first byte highest), are cut into runs of equal width between the
// least and the greatest, about four nodes per run, and each run's first place is kept: an id is
// found among its run's few nodes (one or two cache lines) where a search over 600k members
// reads twenty, most of them cache misses. Ids spread unevenly fill some runs with more nodes,
// which are then searched by halves. The directory takes a sixteenth of the members' bytes (a
// 32-bit place per four 16-byte ids).
//
// Directories are kept beside the members they index for as long as those stay alive
// (member_directory_of), so the screens of a warm run of statements build each once.
// ZELKRA_MEMBER_DIRECTORY set to exactly `0` screens by galloping searches over the members
// instead. Profile event: kMemberDirectoryEvent (once per directory built).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "zelkra/core/ids/node_id.h"

namespace zelkra::storage {

inline constexpr std::string_view kMemberDirectoryEvent = "Snapshot::member_directory.built";

bool member_directory_enabled();

class MemberDirectory {
 public:
  // Members fewer than this are searched whole: their search is short.
  static constexpr size_t kLeastMembers = 1024;

  // `members` ascending, each once; they must outlive the directory.
  explicit MemberDirectory(std::span<const core::NodeId> members);

  bool contains(const core::NodeId& id) const;

  // Calls visit(i, contains(wanted[i])) for each i in order but those `skip(i)` names, the
  // directory and member lines of the ids ahead fetched while one is searched.
  template <typename Skip, typename Visit>
  void screen(std::span<const core::NodeId> wanted, Skip&& skip, Visit&& visit) const {
    constexpr size_t kAhead = 8;
    for (size_t i = 0; i < wanted.size(); ++i) {
      if (i + 2 * kAhead < wanted.size()) prefetch_run(wanted[i + 2 * kAhead]);
      if (i + kAhead < wanted.size()) prefetch_members(wanted[i + kAhead]);
      if (!skip(i)) visit(i, contains(wanted[i]));
    }
  }

 private:
  // The run of `number` (least_ <= number <= greatest_).
  size_t run_of(unsigned __int128 number) const {
    return static_cast<size_t>((number - least_) >> shift_);
  }
  void prefetch_run(const core::NodeId& id) const;
  void prefetch_members(const core::NodeId& id) const;

  std::span<const core::NodeId> members_;
  unsigned __int128 least_ = 0;
  unsigned __int128 greatest_ = 0;
  unsigned shift_ = 0;
  // Per run: the first place whose id falls in that run or a later one; one entry more, the
  // count of members. Empty when the members are searched whole.
  std::vector<uint32_t> starts_;
};

// The directory over `members` (ascending, each once), owned by `owner`: one kept from an
// earlier call while `owner` lives, else built now when `wanted` ids to screen make it pay (a
// search over the members per id costs some hundred times a member's step of the build), and
// kept. None: screen without one.
std::shared_ptr<const MemberDirectory> member_directory_of(std::span<const core::NodeId> members,
                                                           const std::shared_ptr<const void>& owner,
                                                           size_t wanted);

}  // namespace zelkra::storage
