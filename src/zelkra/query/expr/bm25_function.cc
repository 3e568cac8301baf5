/*
 * Scores one text against one query for bm25(). bm25_function checks the arguments, cuts both
 * texts with the installed tokenizer and hands the token lists to bm25_score, which needs no
 * index. The installed tokenizer is a process-wide atomic pointer, read once per call so that
 * document and query are cut by the same rules.
 */
#include "zelkra/query/expr/bm25_function.h"

#include <atomic>
#include <unordered_map>
#include <unordered_set>

#include "zelkra/query/plan/query_errors.h"
#include "zelkra/storage/text/tokenizer.h"

namespace zelkra::query::exec {
namespace {

class FullTextTokenizer final : public TextTokenizer {
 public:
  std::vector<std::string> tokenize(std::string_view text) const override {
    return storage::text::tokenize(text);
  }
};

const FullTextTokenizer kFullTextTokenizer;

std::atomic<const TextTokenizer*> g_tokenizer{&kFullTextTokenizer};

}  // namespace

const TextTokenizer& full_text_tokenizer() { return kFullTextTokenizer; }

void set_text_tokenizer(const TextTokenizer* tokenizer) { g_tokenizer.store(tokenizer); }

double bm25_score(const std::vector<std::string>& document, const std::vector<std::string>& query) {
  if (document.empty() || query.empty()) return 0.0;
  // The keys are views into the document's tokens, which must stay unchanged while the map lives.
  std::unordered_map<std::string_view, int64_t> frequency;
  frequency.reserve(document.size());
  for (const std::string& token : document) ++frequency[token];
  // A document of 120 tokens gives 1.5 * (0.25 + 0.75) = 1.5; longer ones give more and so score
  // lower.
  const double length_norm = 1.5 * (0.25 + 0.75 * static_cast<double>(document.size()) / 120.0);
  double score = 0.0;
  std::unordered_set<std::string_view> seen;
  for (const std::string& token : query) {
    if (!seen.insert(token).second) continue;
    const auto it = frequency.find(token);
    if (it == frequency.end()) continue;
    const auto tf = static_cast<double>(it->second);
    // At length_norm 1.5, one occurrence adds 2.5 / 2.5 = 1.0 and two add 5 / 3.5, about 1.43.
    // Repetition gains less and less, and a token stays below 2.5.
    score += tf * 2.5 / (tf + length_norm);
  }
  return score;
}

RuntimeValue bm25_function(const std::vector<RuntimeValue>& args, parser::Span span) {
  const auto shape_error = [&] {
    return plan::EvalError("bm25(document, query) expects two strings", span);
  };
  if (args.size() != 2) throw shape_error();
  // Null is tested before the types, so bm25(null, 1) is Null and not an error.
  if (args[0].is_null() || args[1].is_null()) return RuntimeValue::null();
  const std::string* document = args[0].get_if<std::string>();
  const std::string* query = args[1].get_if<std::string>();
  if (document == nullptr || query == nullptr) throw shape_error();
  const TextTokenizer* tokenizer = g_tokenizer.load();
  if (tokenizer == nullptr) {
    throw plan::EvalError("bm25() needs the full-text tokenizer, which is not available", span,
                          plan::EvalErrorKind::Unsupported);
  }
  return RuntimeValue::floating(
      bm25_score(tokenizer->tokenize(*document), tokenizer->tokenize(*query)));
}

}  // namespace zelkra::query::exec
