// bm25(document, query): one text scored against one query without any index (k1 = 1.5,
// b = 0.75, an assumed average document length of 120 tokens, no inverse document frequency).
//
// The tokens come from the installed `TextTokenizer`: from the start the full-text tokenizer of
// the search indexes (storage/text), so that bm25() cuts text exactly as they do. With none
// installed, bm25() fails as unsupported.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zelkra/query/expr/values/runtime_value.h"
#include "zelkra/query/parser/span.h"

namespace zelkra::query::exec {

class TextTokenizer {
 public:
  virtual ~TextTokenizer() = default;
  virtual std::vector<std::string> tokenize(std::string_view text) const = 0;
};

// The full-text tokenizer, installed from the start.
const TextTokenizer& full_text_tokenizer();

// Installs the process-wide tokenizer (nullptr removes it); the tokenizer must outlive every
// query that may call bm25(). Not meant to change while queries run.
void set_text_tokenizer(const TextTokenizer* tokenizer);

// The score of the token lists: each distinct query token with tf(t) > 0 in the document adds
// tf * 2.5 / (tf + 1.5 * (0.25 + 0.75 * dl / 120)); 0.0 when either list is empty.
double bm25_score(const std::vector<std::string>& document, const std::vector<std::string>& query);

RuntimeValue bm25_function(const std::vector<RuntimeValue>& args, parser::Span span);

}  // namespace zelkra::query::exec
