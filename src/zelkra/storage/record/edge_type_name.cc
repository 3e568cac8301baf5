#include "zelkra/storage/record/edge_type_name.h"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace zelkra::storage {

namespace {

// Never destroyed: keys may be compared during static destruction elsewhere.
struct InternTable {
  std::shared_mutex mutex;
  std::unordered_map<std::string_view, std::unique_ptr<const std::string>> names;
};

InternTable& intern_table() {
  static InternTable* table = new InternTable();
  return *table;
}

const std::string& empty_name() {
  static const std::string* empty = new std::string();
  return *empty;
}

}  // namespace

// Constant-initialised (an empty string is constexpr), so node keys made during static
// initialisation elsewhere already see its address.
constinit const std::string EdgeTypeName::kNone;

EdgeTypeName::EdgeTypeName() noexcept : name_(&empty_name()) {}

EdgeTypeName EdgeTypeName::intern(std::string_view name) {
  // Decoding threads intern the same few names millions of times, so each thread remembers the
  // name it interned last and finds it again without the shared lock, whose count every reader
  // would otherwise write. Interned names live as long as the process.
  thread_local const std::string* last = nullptr;
  if (last != nullptr && *last == name) return EdgeTypeName(last);
  InternTable& table = intern_table();
  {
    std::shared_lock lock(table.mutex);
    if (auto it = table.names.find(name); it != table.names.end()) {
      last = it->second.get();
      return EdgeTypeName(last);
    }
  }
  auto owned = std::make_unique<const std::string>(name);
  std::unique_lock lock(table.mutex);
  auto [it, inserted] = table.names.try_emplace(std::string_view(*owned), nullptr);
  if (inserted) it->second = std::move(owned);
  last = it->second.get();
  return EdgeTypeName(last);
}

}  // namespace zelkra::storage
