// The ZELKRA_ settings as a statement reads them: a statement's thread copies every ZELKRA_
// variable of the environment once, when the statement begins, and the switches read while it
// runs on that thread look their names up in the copy instead of scanning the environment again.
// A variable changed between two statements is seen by the second; other threads, and code run
// outside a statement, read the environment itself.
#pragma once

namespace zelkra::core {

// The value of environment variable `name` as getenv gives it (null when unset); a ZELKRA_ name
// read on a thread inside a StatementEnvScope comes from the scope's copy. The pointer stays
// valid until the scope ends (or, outside one, as getenv's does).
const char* env_value(const char* name);

// Copies the ZELKRA_ variables for the thread while it lives; a scope inside another keeps the
// outer copy.
class StatementEnvScope {
 public:
  StatementEnvScope();
  ~StatementEnvScope();
  StatementEnvScope(const StatementEnvScope&) = delete;
  StatementEnvScope& operator=(const StatementEnvScope&) = delete;

 private:
  bool outermost_;
};

}  // namespace zelkra::core
