// What the Cypher fuzz drivers share: a seeded generator with the same output on every
// platform, the report of a broken invariant, and the command line (--iterations N --seed S).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace zelkra::query::parser::fuzz {

// splitmix64: fixed output for a seed on every platform.
struct Random {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(next() % n); }
};

// Prints the broken invariant and the input as hex bytes, then ends the run with status 1.
[[noreturn]] inline void report_violation(const char* driver, std::string_view text,
                                          const std::string& what) {
  std::fprintf(stderr, "%s: %s\ninput (%zu bytes):", driver, what.c_str(), text.size());
  for (const unsigned char c : text) std::fprintf(stderr, " %02x", c);
  std::fprintf(stderr, "\n");
  std::exit(1);
}

// Reads --iterations and --seed, then runs `run(iterations, seed)`; 2 on a bad command line.
inline int fuzz_main(int argc, char** argv, uint64_t default_iterations,
                     int (*run)(uint64_t iterations, uint64_t seed)) {
  uint64_t iterations = default_iterations;
  uint64_t seed = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const uint64_t value = std::strtoull(argv[i + 1], nullptr, 10);
    if (flag == "--iterations") {
      iterations = value;
    } else if (flag == "--seed") {
      seed = value;
    } else {
      std::fprintf(stderr, "usage: %s [--iterations N] [--seed S]\n", argv[0]);
      return 2;
    }
  }
  return run(iterations, seed);
}

}  // namespace zelkra::query::parser::fuzz
