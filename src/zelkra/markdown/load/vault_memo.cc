#include "zelkra/markdown/load/vault_memo.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "zelkra/storage/read/state/committed_view.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::markdown {

namespace {

// A memo per session: the session's namespace identity is unique in the process, and the
// session's view cell, which lives as long as the session, tells when it is gone.
struct MemoSlot {
  uint64_t identity = 0;
  std::weak_ptr<const storage::CommittedViewCell> session_alive;
  std::shared_ptr<const VaultReloadMemo> memo;
  uint64_t last_use = 0;
};

constexpr size_t kMemoSessions = 4;

struct MemoRegistry {
  std::mutex mutex;
  std::vector<MemoSlot> slots;
  uint64_t uses = 0;

  void drop_gone() {
    std::erase_if(slots, [](const MemoSlot& s) { return s.session_alive.expired(); });
  }
};

MemoRegistry& registry() {
  static MemoRegistry* r = new MemoRegistry();  // outlives every session at exit
  return *r;
}

}  // namespace

std::string note_source(std::string_view path, const core::Blake3Digest& digest) {
  std::string source("n");
  source += path;
  source += '\0';
  source.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  return source;
}

std::string placeholder_source(std::string_view key) { return "p" + std::string(key); }

std::string tag_source(std::string_view text) { return "t" + std::string(text); }

std::shared_ptr<const VaultReloadMemo> recall_vault_memo(const storage::WriterSession& session) {
  const uint64_t identity = session.namespace_identity();
  if (identity == 0) return nullptr;
  MemoRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  r.drop_gone();
  for (MemoSlot& s : r.slots) {
    if (s.identity != identity) continue;
    s.last_use = ++r.uses;
    return s.memo;
  }
  return nullptr;
}

void keep_vault_memo(const storage::WriterSession& session,
                     std::shared_ptr<const VaultReloadMemo> memo) {
  const uint64_t identity = session.namespace_identity();
  if (identity == 0) return;
  std::shared_ptr<const VaultReloadMemo> released;  // freed after the lock
  MemoRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  r.drop_gone();
  auto it = std::find_if(r.slots.begin(), r.slots.end(),
                         [&](const MemoSlot& s) { return s.identity == identity; });
  if (!memo) {
    if (it != r.slots.end()) {
      released = std::move(it->memo);
      r.slots.erase(it);
    }
    return;
  }
  if (it == r.slots.end()) {
    if (r.slots.size() == kMemoSessions) {
      auto oldest = std::min_element(
          r.slots.begin(), r.slots.end(),
          [](const MemoSlot& a, const MemoSlot& b) { return a.last_use < b.last_use; });
      released = std::move(oldest->memo);
      r.slots.erase(oldest);
    }
    r.slots.push_back({identity, session.committed_views(), nullptr, 0});
    it = std::prev(r.slots.end());
  }
  released = std::move(it->memo);
  it->memo = std::move(memo);
  it->last_use = ++r.uses;
}

}  // namespace zelkra::markdown
