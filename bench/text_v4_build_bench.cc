// Text v4 segment builds: documents per second, peak resident memory and bytes spilled of the
// external builder for short documents (1 to 16 Zipf words of a 20,000-word vocabulary, one
// native-filter value in three), base mode, at budgets of 8 MiB and 64 MiB.
//
//   text_v4_build_bench                  1,000,000 documents at 8 MiB and 64 MiB
//   text_v4_build_bench 200000           another document count
//   text_v4_build_bench 1000000 16       one budget, in MiB
//   text_v4_build_bench docs.tsv [16]    the documents of a file, one a line: the text, then
//                                        optionally a tab and an integer filter value "year"
//                                        (bench/text_v4_side_by_side.py writes it)
//
// Each build runs in a child process of its own, so its peak (VmHWM, reset before the build) is
// the builder's; generated documents are made while they are pushed and never held, and a file's
// are read line by line. Spilled bytes are the runs the sort buffer wrote and merged, plus the term
// and filter spools. Prints figures; asserts nothing.
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "zelkra/storage/search/text/segment/external_builder.h"

using namespace zelkra;
using namespace zelkra::storage;
using namespace zelkra::storage::text_v4;
using zelkra::bench::Clock;
using zelkra::bench::seconds_since;

namespace {

double vm_hwm_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return -1;
}

core::NodeId bench_node(uint64_t i) {
  core::NodeId id;
  for (int b = 0; b < 8; ++b) id.bytes[15 - b] = static_cast<uint8_t>(i >> (8 * b));
  return id;
}

// The next document: generated, or the next line of a file; false at the end.
class DocumentSource {
 public:
  DocumentSource(uint64_t documents, const char* path) : remaining_(documents) {
    if (path != nullptr) {
      file_.open(path);
      from_file_ = true;
      return;
    }
    for (int i = 0; i < 20'000; ++i) vocabulary_.push_back("w" + std::to_string(i * 7919 % 20'000));
    std::vector<double> weights;
    for (size_t i = 0; i < vocabulary_.size(); ++i) weights.push_back(1.0 / (1.0 + i));
    zipf_ = std::discrete_distribution<size_t>(weights.begin(), weights.end());
  }

  bool next(std::string& text, FilterValueMap& filters) {
    filters.clear();
    text.clear();
    if (from_file_) {
      std::string line;
      if (!std::getline(file_, line)) return false;
      const size_t tab = line.find('\t');
      text = line.substr(0, tab);
      if (tab != std::string::npos) {
        filters["year"] = FilterValue::i64(std::strtoll(line.c_str() + tab + 1, nullptr, 10));
      }
      return true;
    }
    if (remaining_ == 0) return false;
    --remaining_;
    const uint64_t words = 1 + rng_() % 16;
    for (uint64_t w = 0; w < words; ++w) {
      if (w > 0) text.push_back(' ');
      text += vocabulary_[zipf_(rng_)];
    }
    if (rng_() % 3 == 0)
      filters["year"] = FilterValue::i64(static_cast<int64_t>(1950 + rng_() % 75));
    return true;
  }

 private:
  uint64_t remaining_;
  bool from_file_ = false;
  std::ifstream file_;
  std::vector<std::string> vocabulary_;
  std::discrete_distribution<size_t> zipf_;
  std::mt19937_64 rng_{7};
};

void run_build(uint64_t documents, const char* path, uint64_t budget_mib) {
  DocumentSource source(documents, path);
  catalog::SearchLsmState context;
  context.index_name = "bench";
  context.kind = catalog::SearchIndexKind::Text;
  context.generation_id.bytes[0] = 1;
  TextV4Generation generation;
  generation.event_ranges = {{1, 2}};
  generation.complete_filter_properties = {"year"};
  generation.generation_id.bytes[0] = 1;
  TextV4ExternalLimits limits;
  limits.memory_budget_bytes = budget_mib << 20;

  std::ofstream("/proc/self/clear_refs") << "5";
  const double base_mib = vm_hwm_mib();
  const auto start = Clock::now();
  TextV4ExternalBuilder builder(context, generation, limits, false, std::nullopt);
  TextV4Mutation m;
  std::string text;
  FilterValueMap filters;
  documents = 0;
  while (source.next(text, filters)) {
    m.after = TextV4PayloadSource{text, filters};
    m.node_id = bench_node(documents + 1);
    m.lsn = documents + 1;
    builder.push(m);
    ++documents;
  }
  const double push_seconds = seconds_since(start);
  std::optional<TextV4Artifact> artifact = std::move(builder).finish();
  const double seconds = seconds_since(start);
  const TextV4BuildStats& s = artifact->stats;
  std::printf(
      "%9llu docs  budget %3llu MiB  %9.0f docs/s  (push %.2f s, finish %.2f s)  peak RSS %7.1f "
      "MiB (before %.1f)  spilled %8.1f MiB in %llu runs, %llu merges  object %.1f MiB\n",
      static_cast<unsigned long long>(documents), static_cast<unsigned long long>(budget_mib),
      documents / seconds, push_seconds, seconds - push_seconds, vm_hwm_mib(), base_mib,
      s.run_bytes / 1048576.0, static_cast<unsigned long long>(s.spill_count),
      static_cast<unsigned long long>(s.merge_count), artifact->object_length / 1048576.0);
  std::fflush(stdout);
}

// Runs one build in a child process so that each measures its own peak.
void in_child(uint64_t documents, const char* path, uint64_t budget_mib) {
  const pid_t pid = fork();
  if (pid == 0) {
    run_build(documents, path, budget_mib);
    std::_Exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::printf("build at %llu MiB failed\n", static_cast<unsigned long long>(budget_mib));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool numeric = argc > 1 && std::isdigit(static_cast<unsigned char>(argv[1][0]));
  const char* path = argc > 1 && !numeric ? argv[1] : nullptr;
  const uint64_t documents = numeric ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  if (argc > 2) {
    in_child(documents, path, std::strtoull(argv[2], nullptr, 10));
    return 0;
  }
  for (const uint64_t budget : {8, 64}) in_child(documents, path, budget);
  return 0;
}
