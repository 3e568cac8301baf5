// Text v4 top-k search over one base segment: the exact-term search beside the block-max search,
// one thread, over documents read from a file (one document a line) and queries read from
// another (one a line: a kind, a tab, the query text; "word*" is a prefix).
//
//   text_v4_search_bench docs.txt queries.tsv results.tsv [passes 5] [k 10] [budget MiB 256]
//
// The base is built with the external builder (base mode, the default block sizes), held in
// memory and opened through a range source that hands out slices of it and counts the bytes
// read. Every query runs once untimed (warming the dictionary cache), then `passes` times in
// each mode, the two modes alternating query by query. The corpus statistics of each query
// (document count, total length, the document frequency of every term it scores, prefixes
// expanded as the search expands them) are gathered before the timing, as an IDF cache would
// hold them.
//
// results.tsv has one line per query and mode:
//   query index, mode ("exact" or "block_max"), latencies in microseconds (comma-separated),
//   posting blocks read, bytes read, postings decoded, posting blocks skipped, the top-k
//   document ordinals (line numbers from 0, comma-separated), the scored terms (space-separated)
// bench/text_search_side_by_side.py writes the inputs and reads the results. Prints the build
// figures and whether the two modes returned the same hits; asserts nothing.
#include <arrow/buffer.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "zelkra/storage/cache/range_source.h"
#include "zelkra/storage/search/text/segment/external_builder.h"
#include "zelkra/storage/search/text/segment/read/dictionary_cache_budget.h"
#include "zelkra/storage/search/text/segment/read/segment_open.h"
#include "zelkra/storage/search/text/segment/search/segment_search.h"
#include "zelkra/storage/text/tokenizer.h"

using namespace zelkra;
using namespace zelkra::storage;
using namespace zelkra::storage::text_v4;
using zelkra::bench::Clock;
using zelkra::bench::seconds_since;

namespace {

core::NodeId line_node(uint64_t line) {
  core::NodeId id;
  for (int b = 0; b < 8; ++b) id.bytes[15 - b] = static_cast<uint8_t>(line >> (8 * b));
  id.bytes[0] = 1;  // never the all-zero id
  return id;
}

uint64_t node_line(const core::NodeId& id) {
  uint64_t line = 0;
  for (int b = 8; b < 16; ++b) line = line << 8 | id.bytes[b];
  return line;
}

// The object in memory: every range is a slice of one buffer, as from a warm page cache.
class MemoryRangeSource : public RangeSource {
 public:
  explicit MemoryRangeSource(Bytes object) : object_(std::move(object)) {}
  Bytes read_range(uint64_t start, uint64_t end) override {
    bytes_read += end - start;
    return arrow::SliceBuffer(object_, static_cast<int64_t>(start),
                              static_cast<int64_t>(end - start));
  }
  std::vector<Bytes> read_ranges(std::span<const ByteRange> ranges) override {
    std::vector<Bytes> out;
    out.reserve(ranges.size());
    for (const ByteRange& r : ranges) out.push_back(read_range(r.start, r.end));
    return out;
  }
  std::atomic<uint64_t> bytes_read{0};

 private:
  Bytes object_;
};

struct Built {
  std::shared_ptr<MemoryRangeSource> source;
  std::shared_ptr<TextV4Segment> segment;
};

Built build_base(const char* path, uint64_t budget_mib) {
  catalog::SearchLsmState context;
  context.index_name = "bench";
  context.kind = catalog::SearchIndexKind::Text;
  context.generation_id.bytes[0] = 1;
  TextV4Generation generation;
  generation.event_ranges = {{1, 2}};
  generation.generation_id.bytes[0] = 1;
  TextV4ExternalLimits limits;
  limits.memory_budget_bytes = budget_mib << 20;

  const auto start = Clock::now();
  TextV4ExternalBuilder builder(context, generation, limits, false, std::nullopt);
  std::ifstream lines(path);
  std::string line;
  uint64_t documents = 0;
  TextV4Mutation m;
  while (std::getline(lines, line)) {
    m.after = TextV4PayloadSource{line, {}};
    m.node_id = line_node(documents);
    m.lsn = documents + 1;
    builder.push(m);
    ++documents;
  }
  const double push_seconds = seconds_since(start);
  std::optional<TextV4Artifact> artifact = std::move(builder).finish();
  const double seconds = seconds_since(start);
  if (!artifact) {
    std::fprintf(stderr, "no documents in %s\n", path);
    std::exit(1);
  }
  std::string object = artifact->file.read_at(0, artifact->object_length);
  Built out;
  out.source = std::make_shared<MemoryRangeSource>(arrow::Buffer::FromString(std::move(object)));
  context.segments = {artifact->segment};
  out.segment = open_segment(out.source, artifact->object_length, context, artifact->segment,
                             std::make_shared<DictionaryCacheBudget>(uint64_t{1} << 30));
  std::printf(
      "build: %llu docs in %.2f s (%.0f docs/s; push %.2f s, finish %.2f s), %lld tokens, "
      "object %.1f MiB, %u dictionary blocks, budget %llu MiB\n",
      static_cast<unsigned long long>(documents), seconds, documents / seconds, push_seconds,
      seconds - push_seconds, static_cast<long long>(out.segment->footer.base_total_len),
      artifact->object_length / 1048576.0, artifact->dictionary_block_count,
      static_cast<unsigned long long>(budget_mib));
  std::fflush(stdout);
  return out;
}

struct Query {
  std::string kind;
  text::TextQuery tokens;
  GlobalBm25Stats stats;
  std::vector<std::string> scored_terms;
};

std::vector<Query> load_queries(const char* path, const TextV4Segment& segment) {
  std::vector<Query> out;
  std::ifstream lines(path);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    Query q;
    q.kind = line.substr(0, tab);
    q.tokens = text::tokenize_query(std::string_view(line).substr(tab + 1));
    std::vector<std::string> terms = q.tokens.terms;
    for (const auto& phrase : q.tokens.phrases)
      terms.insert(terms.end(), phrase.begin(), phrase.end());
    for (const std::string& prefix : q.tokens.prefixes) {
      const std::vector<std::string> expanded = expand_prefix(segment, prefix);
      terms.insert(terms.end(), expanded.begin(), expanded.end());
    }
    std::sort(terms.begin(), terms.end());
    terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
    q.stats.document_count = static_cast<uint64_t>(segment.footer.base_doc_count);
    q.stats.total_length = static_cast<uint64_t>(segment.footer.base_total_len);
    for (const std::string& t : terms) {
      const std::optional<TermInfo> info = lookup_term(segment, t);
      q.stats.document_frequencies[t] = info ? static_cast<uint64_t>(info->df) : 0;
    }
    q.scored_terms = std::move(terms);
    out.push_back(std::move(q));
  }
  return out;
}

struct Sample {
  std::vector<double> micros;
  uint64_t blocks = 0;
  uint64_t bytes = 0;
  uint64_t postings = 0;
  uint64_t skipped = 0;
  std::vector<TextV4Hit> hits;
};

// One search of `q`; block-max when `block_max`, else exact.
void run_once(const Built& b, const Query& q, bool block_max, uint64_t k, SearchWorkspacePool& pool,
              Sample& sample, bool timed) {
  const uint64_t bytes_before = b.source->bytes_read;
  const auto start = Clock::now();
  TextV4SearchResult result;
  uint64_t skipped = 0;
  if (block_max) {
    BlockMaxSearchResult fast = block_max_search(*b.segment, q.tokens, {}, q.stats, k, pool);
    skipped = fast.skipped_posting_blocks;
    result = std::move(fast);
  } else {
    result = exact_search(*b.segment, q.tokens, {}, q.stats, k, pool);
  }
  const double micros = seconds_since(start) * 1e6;
  if (!timed) return;
  sample.micros.push_back(micros);
  sample.blocks = result.fetched_posting_blocks;
  sample.postings = result.decoded_postings;
  sample.skipped = skipped;
  sample.bytes = b.source->bytes_read - bytes_before;
  sample.hits = std::move(result.hits);
}

void write_sample(std::FILE* out, size_t index, const char* mode, const Sample& s, const Query& q) {
  std::fprintf(out, "%zu\t%s\t", index, mode);
  for (size_t i = 0; i < s.micros.size(); ++i)
    std::fprintf(out, "%s%.2f", i ? "," : "", s.micros[i]);
  std::fprintf(out, "\t%llu\t%llu\t%llu\t%llu\t", static_cast<unsigned long long>(s.blocks),
               static_cast<unsigned long long>(s.bytes),
               static_cast<unsigned long long>(s.postings),
               static_cast<unsigned long long>(s.skipped));
  for (size_t i = 0; i < s.hits.size(); ++i) {
    std::fprintf(out, "%s%llu", i ? "," : "",
                 static_cast<unsigned long long>(node_line(s.hits[i].node_id)));
  }
  std::fprintf(out, "\t");
  for (size_t i = 0; i < q.scored_terms.size(); ++i) {
    std::fprintf(out, "%s%s", i ? " " : "", q.scored_terms[i].c_str());
  }
  std::fprintf(out, "\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s docs.txt queries.tsv results.tsv [passes] [k] [budget MiB]\n",
                 argv[0]);
    return 2;
  }
  const int passes = argc > 4 ? std::atoi(argv[4]) : 5;
  const uint64_t k = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 10;
  const uint64_t budget_mib = argc > 6 ? std::strtoull(argv[6], nullptr, 10) : 256;

  const Built built = build_base(argv[1], budget_mib);
  const std::vector<Query> queries = load_queries(argv[2], *built.segment);
  SearchWorkspacePool pool(uint64_t{1} << 30);
  std::vector<Sample> exact(queries.size()), fast(queries.size());
  for (size_t i = 0; i < queries.size(); ++i) {
    run_once(built, queries[i], false, k, pool, exact[i], false);
    run_once(built, queries[i], true, k, pool, fast[i], false);
  }
  const auto start = Clock::now();
  for (int pass = 0; pass < passes; ++pass) {
    for (size_t i = 0; i < queries.size(); ++i) {
      run_once(built, queries[i], false, k, pool, exact[i], true);
      run_once(built, queries[i], true, k, pool, fast[i], true);
    }
  }
  const double seconds = seconds_since(start);

  size_t differing = 0;
  for (size_t i = 0; i < queries.size(); ++i) differing += exact[i].hits != fast[i].hits;
  std::printf(
      "search: %zu queries x %d passes x 2 modes in %.2f s; block-max hits differ from "
      "the exact search's in %zu queries\n",
      queries.size(), passes, seconds, differing);
  std::FILE* out = std::fopen(argv[3], "w");
  if (out == nullptr) {
    std::perror(argv[3]);
    return 1;
  }
  for (size_t i = 0; i < queries.size(); ++i) {
    write_sample(out, i, "exact", exact[i], queries[i]);
    write_sample(out, i, "block_max", fast[i], queries[i]);
  }
  std::fclose(out);
  return 0;
}
