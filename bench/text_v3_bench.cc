// Text v3 legacy segments: occurrences per second of the external builder, and top-10 queries per
// second of a v3 segment against a v4 base over the same documents (exact search and block-max
// search of the v4 base).
//
// Documents have 1 to 16 words of a 50,000-word Zipf vocabulary. The v3 segment and the v4 base
// are built from the same texts, each by its external builder at a 64 MiB budget, and searched
// from memory. Queries are one to three words, drawn from the vocabulary by the same Zipf law;
// one query in four has a prefix word. Each search road runs the same queries.
//
//   text_v3_bench                 1,000,000 documents, 2,000 queries
//   text_v3_bench 200000 500      another document and query count
//
// At the default size run it through bigrun. Prints figures; asserts nothing.
#include <arrow/buffer.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "zelkra/storage/search/text/segment/external_builder.h"
#include "zelkra/storage/search/text/segment/read/segment_open.h"
#include "zelkra/storage/search/text/segment/search/segment_search.h"
#include "zelkra/storage/search/text/table/external_builder.h"
#include "zelkra/storage/search/text/table/legacy_search.h"
#include "zelkra/storage/search/workspace/search_workspace_pool.h"
#include "zelkra/storage/text/tokenizer.h"

using namespace zelkra;
using namespace zelkra::storage;
using zelkra::bench::Clock;
using zelkra::bench::seconds_since;

namespace {

constexpr uint64_t kBudget = 64ull << 20;
constexpr uint64_t kTopK = 10;

core::NodeId bench_node(uint64_t i) {
  core::NodeId id;
  for (int b = 0; b < 8; ++b) id.bytes[15 - b] = static_cast<uint8_t>(i >> (8 * b));
  return id;
}

// An object held in memory.
class StringSource : public RangeSource {
 public:
  explicit StringSource(std::string bytes) : bytes_(std::move(bytes)) {}
  Bytes read_range(uint64_t start, uint64_t end) override {
    return arrow::Buffer::FromString(bytes_.substr(start, end - start));
  }
  std::vector<Bytes> read_ranges(std::span<const ByteRange> ranges) override {
    std::vector<Bytes> out;
    for (const auto& r : ranges) out.push_back(read_range(r.start, r.end));
    return out;
  }
  uint64_t size() const { return bytes_.size(); }

 private:
  std::string bytes_;
};

class Corpus {
 public:
  explicit Corpus(uint64_t seed) : rng_(seed) {
    for (int i = 0; i < 50'000; ++i) vocabulary_.push_back("w" + std::to_string(i * 7919 % 50'000));
    std::vector<double> weights;
    for (size_t i = 0; i < vocabulary_.size(); ++i) weights.push_back(1.0 / (1.0 + i));
    zipf_ = std::discrete_distribution<size_t>(weights.begin(), weights.end());
  }
  const std::string& word() { return vocabulary_[zipf_(rng_)]; }
  std::string text() {
    std::string out;
    const int words = 1 + static_cast<int>(rng_() % 16);
    for (int w = 0; w < words; ++w) {
      if (w > 0) out.push_back(' ');
      out += word();
    }
    return out;
  }
  std::mt19937_64& rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
  std::vector<std::string> vocabulary_;
  std::discrete_distribution<size_t> zipf_;
};

std::string read_whole(SpoolTempFile& file) { return file.read_at(0, file.file_length()); }

}  // namespace

int main(int argc, char** argv) {
  const uint64_t documents = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const size_t query_count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2'000;

  // The texts, made once so that both builders see the same documents.
  Corpus corpus(86);
  std::vector<std::string> texts(documents);
  for (std::string& t : texts) t = corpus.text();

  // v3: every token pushed is one occurrence.
  auto start = Clock::now();
  text_v3::TextV3ExternalBuilder v3_builder(kBudget, std::nullopt);
  for (uint64_t d = 0; d < documents; ++d) v3_builder.push_text(bench_node(d + 1), texts[d]);
  const double v3_push = seconds_since(start);
  std::optional<text_v3::TextV3Object> v3_object = std::move(v3_builder).finish();
  const double v3_seconds = seconds_since(start);
  const text_v3::TextV3BuildStats& v3_stats = v3_object->stats;
  std::printf(
      "v3 build: %llu docs, %llu occurrences, %llu terms, %.2f s (push %.2f s, finish %.2f s), "
      "%.0f occurrences/s, %llu runs spilled, %llu merges, %.1f MiB object\n",
      static_cast<unsigned long long>(v3_stats.document_count),
      static_cast<unsigned long long>(v3_stats.total_tokens),
      static_cast<unsigned long long>(v3_stats.term_count), v3_seconds, v3_push,
      v3_seconds - v3_push, v3_stats.total_tokens / v3_seconds,
      static_cast<unsigned long long>(v3_stats.runs_spilled),
      static_cast<unsigned long long>(v3_stats.merges), v3_object->length / 1048576.0);
  auto v3_source = std::make_shared<StringSource>(read_whole(v3_object->file));
  v3_object.reset();
  const text_v3::TextV3Reader v3 = text_v3::TextV3Reader::open(v3_source, v3_source->size());

  // v4: a base over the same texts.
  start = Clock::now();
  catalog::SearchLsmState state;
  state.index_name = "bench";
  state.kind = catalog::SearchIndexKind::Text;
  state.generation_id.bytes[0] = 1;
  text_v4::TextV4Generation generation;
  generation.event_ranges = {{1, 2}};
  generation.generation_id.bytes[0] = 1;
  TextV4ExternalLimits limits;
  limits.memory_budget_bytes = kBudget;
  text_v4::TextV4ExternalBuilder v4_builder(state, generation, limits, false, std::nullopt);
  text_v4::TextV4Mutation m;
  for (uint64_t d = 0; d < documents; ++d) {
    m.after = text_v4::TextV4PayloadSource{texts[d], {}};
    m.node_id = bench_node(d + 1);
    m.lsn = d + 1;
    v4_builder.push(m);
  }
  std::optional<text_v4::TextV4Artifact> v4_artifact = std::move(v4_builder).finish();
  std::printf("v4 build: %.2f s\n", seconds_since(start));
  auto v4_source = std::make_shared<StringSource>(read_whole(v4_artifact->file));
  state.segments = {v4_artifact->segment};
  const auto v4 = text_v4::open_segment(v4_source, v4_source->size(), state, v4_artifact->segment);

  // The corpus statistics the v4 searches score with (the v3 segment holds its own).
  text_v4::GlobalBm25Stats stats;
  stats.document_count = documents;
  for (const std::string& t : texts) {
    std::vector<std::string> tokens = text::tokenize(t);
    stats.total_length += tokens.size();
    std::sort(tokens.begin(), tokens.end());
    tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
    for (const std::string& token : tokens) ++stats.document_frequencies[token];
  }
  texts.clear();
  texts.shrink_to_fit();

  std::vector<std::string> queries(query_count);
  for (std::string& q : queries) {
    const int words = 1 + static_cast<int>(corpus.rng()() % 3);
    for (int w = 0; w < words; ++w) {
      if (w > 0) q.push_back(' ');
      std::string word = corpus.word();
      if (w == 0 && corpus.rng()() % 4 == 0) word = word.substr(0, 3) + "*";
      q += word;
    }
  }
  std::vector<text::TextQuery> parsed;
  for (const std::string& q : queries) parsed.push_back(text::tokenize_query(q));

  SearchWorkspacePool pool(256ull << 20);
  struct Road {
    const char* name;
    std::function<size_t(const text::TextQuery&)> run;
  };
  const std::vector<Road> roads = {
      {"v3 search",
       [&](const text::TextQuery& q) {
         text_v3::TextV3SearchStats s;
         return v3.search(kTopK, {q.terms, q.phrases, q.prefixes}, s, ~uint64_t{0}, pool).size();
       }},
      {"v4 exact_search",
       [&](const text::TextQuery& q) {
         return text_v4::exact_search(*v4, q, {}, stats, kTopK, pool).hits.size();
       }},
      {"v4 block_max_search",
       [&](const text::TextQuery& q) {
         return text_v4::block_max_search(*v4, q, {}, stats, kTopK, pool).hits.size();
       }},
  };
  for (const Road& road : roads) {
    for (const char* pass : {"first", "again"}) {
      start = Clock::now();
      size_t hits = 0;
      for (const text::TextQuery& q : parsed) hits += road.run(q);
      const double seconds = seconds_since(start);
      std::printf("%-20s %-5s %zu queries, top %llu: %9.0f queries/s, %.1f hits/query\n", road.name,
                  pass, parsed.size(), static_cast<unsigned long long>(kTopK),
                  parsed.size() / seconds, static_cast<double>(hits) / parsed.size());
    }
  }
  return 0;
}
