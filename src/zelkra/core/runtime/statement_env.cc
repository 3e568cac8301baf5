#include "zelkra/core/runtime/statement_env.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace zelkra::core {
namespace {

constexpr std::string_view kPrefix = "ZELKRA_";

// The thread's copy: each entry "NAME=VALUE" in the environment's order, so that a name set twice
// answers as getenv does (the first). The strings keep their room from one statement to the next.
struct ThreadCopy {
  bool active = false;
  size_t used = 0;
  std::vector<std::string> entries;
};

thread_local ThreadCopy copy;

// Most variables differ from the prefix at their first byte: that one is compared first.
bool has_prefix(const char* text) {
  return text[0] == kPrefix[0] && std::strncmp(text, kPrefix.data(), kPrefix.size()) == 0;
}

}  // namespace

const char* env_value(const char* name) {
  if (!copy.active || !has_prefix(name)) return std::getenv(name);
  const size_t length = std::strlen(name);
  for (size_t i = 0; i < copy.used; ++i) {
    const std::string& entry = copy.entries[i];
    if (entry.size() > length && entry[length] == '=' &&
        std::memcmp(entry.data(), name, length) == 0) {
      return entry.c_str() + length + 1;
    }
  }
  return nullptr;
}

StatementEnvScope::StatementEnvScope() : outermost_(!copy.active) {
  if (!outermost_) return;
  copy.used = 0;
  for (char** at = environ; at != nullptr && *at != nullptr; ++at) {
    if (!has_prefix(*at)) continue;
    if (copy.used == copy.entries.size()) copy.entries.emplace_back();
    copy.entries[copy.used++].assign(*at);
  }
  copy.active = true;
}

StatementEnvScope::~StatementEnvScope() {
  if (outermost_) copy.active = false;
}

}  // namespace zelkra::core
