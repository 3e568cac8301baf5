// WriterSession::unique_key_holders: who holds a unique key, as the write paths that look nodes
// up by key (MERGE, the lookups of write plans) ask it.
#include <algorithm>
#include <utility>

#include "zelkra/storage/memtable/unique_key.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::storage {

std::optional<std::vector<core::NodeId>> WriterSession::unique_key_holders(
    const std::string& label, std::span<const std::pair<std::string, const core::Value*>> pairs) {
  const std::optional<NamedUniqueKey> named = named_unique_key(pairs);
  if (!named) return std::nullopt;
  const std::vector<std::string>& names = named->names;
  const UniqueKey& key = named->key;
  if (auto answer = unique_index_->lookup(label, names, key)) return answer;
  // The warm-up scan runs without the index lock; the state it installs follows every later
  // staging, commit and discard. The empty label stands for every node.
  const std::vector<NodeRecord> rows = snapshot_with_staged()->labels().scan(
      label.empty() ? std::nullopt : std::optional<std::string>(label));
  unique_index_->install_warmed(label, names, rows, has_staged_nodes_);
  return unique_index_->lookup(label, names, key).value_or(std::vector<core::NodeId>{});
}

}  // namespace zelkra::storage
