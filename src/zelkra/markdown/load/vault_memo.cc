#include "zelkra/markdown/load/vault_memo.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::markdown {

namespace {

// A memo per session: the session's namespace identity is unique in the process, and the
// session's view cell, which lives as long as the session, tells when it is gone (held as an
// untyped weak reference: only its lifetime matters here).
struct MemoSlot {
  uint64_t identity = 0;
  std::weak_ptr<const void> session_alive;
  std::unique_ptr<VaultReloadMemo> memo;
  uint64_t last_use = 0;
};

constexpr size_t kMemoSessions = 4;

struct MemoRegistry {
  std::mutex mutex;
  std::vector<MemoSlot> slots;
  uint64_t uses = 0;

  // Takes out the slots of sessions that are gone.
  std::vector<MemoSlot> drop_gone() {
    std::vector<MemoSlot> gone;
    for (auto it = slots.begin(); it != slots.end();) {
      if (it->session_alive.expired()) {
        gone.push_back(std::move(*it));
        it = slots.erase(it);
      } else {
        ++it;
      }
    }
    return gone;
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

std::unique_ptr<VaultReloadMemo> take_vault_memo(const storage::WriterSession& session) {
  const uint64_t identity = session.namespace_identity();
  if (identity == 0) return nullptr;
  std::unique_ptr<VaultReloadMemo> taken;
  std::vector<MemoSlot> gone;  // freed after the lock
  MemoRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  gone = r.drop_gone();
  const auto it = std::find_if(r.slots.begin(), r.slots.end(),
                               [&](const MemoSlot& s) { return s.identity == identity; });
  if (it == r.slots.end()) return nullptr;
  taken = std::move(it->memo);
  r.slots.erase(it);
  return taken;
}

void keep_vault_memo(const storage::WriterSession& session, std::unique_ptr<VaultReloadMemo> memo) {
  const uint64_t identity = session.namespace_identity();
  if (identity == 0 || !memo) return;
  std::vector<MemoSlot> gone;  // freed after the lock
  MemoRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  gone = r.drop_gone();
  std::erase_if(r.slots, [&](const MemoSlot& s) { return s.identity == identity; });
  if (r.slots.size() == kMemoSessions) {
    const auto oldest = std::min_element(
        r.slots.begin(), r.slots.end(),
        [](const MemoSlot& a, const MemoSlot& b) { return a.last_use < b.last_use; });
    gone.push_back(std::move(*oldest));
    r.slots.erase(oldest);
  }
  r.slots.push_back({identity, session.committed_views(), std::move(memo), ++r.uses});
}

}  // namespace zelkra::markdown
