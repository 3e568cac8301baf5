// A view of the process environment as a function, so that settings readers can be tested with
// a table of variables instead of the real environment. Values are raw bytes: they may be
// non-UTF-8, and an unset variable is nullopt (distinct from an empty value).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace zelkra::core {

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// Reads the real process environment (getenv) at every call.
EnvLookup process_env();

// Looks names up in a fixed table; for tests and for callers that capture the environment once.
EnvLookup env_from_map(std::map<std::string, std::string> variables);

}  // namespace zelkra::core
