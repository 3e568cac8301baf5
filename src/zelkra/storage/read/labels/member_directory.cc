/*
 * Answers whether an id is among a sorted list of members by first narrowing the search to a short
 * run of them. The constructor reads ids as 128-bit numbers, cuts their span into equal runs and
 * notes where each begins; lookups and prefetches then pick the run by a subtraction and a shift.
 * Built directories are shared process-wide through a small locked list, matched by the members'
 * address, size and owner. A directory only views its members, so whoever uses one must keep the
 * owner alive.
 */
#include "zelkra/storage/read/labels/member_directory.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <string_view>

#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/core/runtime/statement_env.h"

namespace zelkra::storage {

namespace {

// The first byte becomes the highest, so comparing numbers gives the same order as comparing the
// bytes from the front. On little-endian machines the loaded halves must be swapped for that:
// bytes 00 .. 01 00 give 256, not a huge number.
unsigned __int128 member_id_number(const core::NodeId& id) {
  uint64_t high = 0;
  uint64_t low = 0;
  std::memcpy(&high, id.bytes.data(), 8);
  std::memcpy(&low, id.bytes.data() + 8, 8);
  if constexpr (std::endian::native == std::endian::little) {
    high = __builtin_bswap64(high);
    low = __builtin_bswap64(low);
  }
  return (static_cast<unsigned __int128>(high) << 64) | low;
}

// The bits needed to write `v`.
unsigned member_number_width(unsigned __int128 v) {
  const auto high = static_cast<uint64_t>(v >> 64);
  if (high != 0) return 64 + static_cast<unsigned>(std::bit_width(high));
  return static_cast<unsigned>(std::bit_width(static_cast<uint64_t>(v)));
}

// The directories built so far, each beside the members it indexes while those live. A few
// tables' labels at a time are screened; the oldest entry goes first past kMostDirectories.
class KeptMemberDirectories {
 public:
  std::shared_ptr<const MemberDirectory> find(std::span<const core::NodeId> members,
                                              const std::shared_ptr<const void>& owner) {
    const std::lock_guard lock(mutex_);
    for (const Entry& entry : entries_) {
      // Address and size alone would not do: once the old members are freed, new ones can land at
      // the same place. The owner check rules that out.
      if (entry.data == members.data() && entry.size == members.size() &&
          same_owner(entry, owner)) {
        return entry.directory;
      }
    }
    return nullptr;
  }

  void keep(std::span<const core::NodeId> members, const std::shared_ptr<const void>& owner,
            std::shared_ptr<const MemberDirectory> directory) {
    const std::lock_guard lock(mutex_);
    // Entries of dead owners go first, so that they do not push out a live one when the list is
    // full.
    std::erase_if(entries_, [](const Entry& entry) { return entry.owner.expired(); });
    if (entries_.size() >= kMostDirectories) entries_.erase(entries_.begin());
    entries_.push_back(Entry{members.data(), members.size(), owner, std::move(directory)});
  }

 private:
  static constexpr size_t kMostDirectories = 32;

  struct Entry {
    const core::NodeId* data = nullptr;
    size_t size = 0;
    // Weak, so that keeping a directory does not keep its members in memory.
    std::weak_ptr<const void> owner;
    std::shared_ptr<const MemberDirectory> directory;
  };

  // The same live object: its members stay where the entry saw them.
  static bool same_owner(const Entry& entry, const std::shared_ptr<const void>& owner) {
    // Neither owner ordering before the other means both share one control block, whatever pointer
    // each of them stores.
    return !entry.owner.expired() && !entry.owner.owner_before(owner) &&
           !owner.owner_before(entry.owner);
  }

  std::mutex mutex_;
  std::vector<Entry> entries_;
};

KeptMemberDirectories& kept_member_directories() {
  // Never deleted, so it stays usable by threads or destructors that run while the process exits.
  static KeptMemberDirectories* kept = new KeptMemberDirectories();
  return *kept;
}

}  // namespace

bool member_directory_enabled() {
  const char* value = core::env_value("ZELKRA_MEMBER_DIRECTORY");
  return value == nullptr || std::string_view(value) != "0";
}

MemberDirectory::MemberDirectory(std::span<const core::NodeId> members) : members_(members) {
  const size_t n = members.size();
  // Places are stored in 32 bits, so larger lists get no runs either. An empty starts_ makes
  // contains() search all the members.
  if (n < kLeastMembers || n >= UINT32_MAX) return;
  least_ = member_id_number(members.front());
  greatest_ = member_id_number(members.back());
  // About four members per run: the runs are the greatest power of two not above a quarter of
  // the members.
  const unsigned run_bits = static_cast<unsigned>(std::bit_width(n / 4)) - 1;
  const unsigned spread = member_number_width(greatest_ - least_);
  // For 1024 members with ids 0 to 1023, run_bits is 8 and the spread 1023 needs 10 bits, so the
  // shift is 2: 256 runs of four ids each.
  shift_ = spread > run_bits ? spread - run_bits : 0;
  const auto runs = static_cast<size_t>((greatest_ - least_) >> shift_) + 1;
  starts_.resize(runs + 1);
  size_t next = 0;
  for (size_t i = 0; i < n; ++i) {
    // An empty run takes the place of the next member after it, so its start equals the following
    // start. Members in runs 0, 0 and 3 give starts 0, 2, 2, 2 and the closing 3. This relies on
    // the members ascending, as `next` never goes back.
    const size_t run = run_of(member_id_number(members[i]));
    while (next <= run) starts_[next++] = static_cast<uint32_t>(i);
  }
  while (next <= runs) starts_[next++] = static_cast<uint32_t>(n);
  core::profile::record(kMemberDirectoryEvent, 0);
}

bool MemberDirectory::contains(const core::NodeId& id) const {
  auto first = members_.begin();
  auto last = members_.end();
  if (!starts_.empty()) {
    const unsigned __int128 number = member_id_number(id);
    // Must come before run_of: below least_ the unsigned subtraction would wrap, and the run would
    // index outside starts_.
    if (number < least_ || number > greatest_) return false;
    const size_t run = run_of(number);
    last = members_.begin() + static_cast<ptrdiff_t>(starts_[run + 1]);
    first = members_.begin() + static_cast<ptrdiff_t>(starts_[run]);
  }
  const auto it = std::lower_bound(first, last, id);
  return it != last && *it == id;
}

void MemberDirectory::prefetch_run(const core::NodeId& id) const {
  if (starts_.empty()) return;
  const unsigned __int128 number = member_id_number(id);
  if (number < least_ || number > greatest_) return;
  __builtin_prefetch(&starts_[run_of(number)]);
}

// Reads starts_ itself, which is why screen() calls prefetch_run for the same id eight steps
// earlier.
void MemberDirectory::prefetch_members(const core::NodeId& id) const {
  if (starts_.empty()) return;
  const unsigned __int128 number = member_id_number(id);
  if (number < least_ || number > greatest_) return;
  const uint32_t first = starts_[run_of(number)];
  if (first < members_.size()) __builtin_prefetch(&members_[first]);
}

std::shared_ptr<const MemberDirectory> member_directory_of(std::span<const core::NodeId> members,
                                                           const std::shared_ptr<const void>& owner,
                                                           size_t wanted) {
  // Without an owner there is no telling how long the members live, so nothing can be kept for
  // them.
  if (owner == nullptr || members.size() < MemberDirectory::kLeastMembers ||
      !member_directory_enabled()) {
    return nullptr;
  }
  KeptMemberDirectories& kept = kept_member_directories();
  if (std::shared_ptr<const MemberDirectory> found = kept.find(members, owner)) return found;
  // Tested only after the lookup, so a kept directory serves even a single id. For 600000 members
  // a new one is built from 2344 wanted ids on.
  if (uint64_t{wanted} * 256 < members.size()) return nullptr;
  auto directory = std::make_shared<const MemberDirectory>(members);
  kept.keep(members, owner, directory);
  return directory;
}

}  // namespace zelkra::storage
