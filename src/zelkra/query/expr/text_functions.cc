/*
 * Implements string functions that address text by character while it is stored as UTF-8 bytes.
 * left, right and substring count characters, clamp the requested positions to that count and turn
 * them into byte offsets before cutting. replace and split search the bytes directly and poll the
 * evaluation limits as their output grows, and the case functions pass through UTF-16, the form
 * ICU maps. In each argument check the order matters, since it settles whether Null or an
 * EvalError wins when both could apply.
 */
#include "zelkra/query/expr/text_functions.h"

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "zelkra/core/errors/core_error.h"
#include "zelkra/core/text/utf8_text.h"
#include "zelkra/query/expr/query_limit_checks.h"
#include "zelkra/query/plan/query_errors.h"

namespace zelkra::query::exec {
namespace {

using plan::EvalError;

// Continuation bytes have the form 10xxxxxx: 0xA9 & 0xC0 is 0x80, while 'a' (0x61) gives 0x40.
bool is_continuation(char c) { return (static_cast<uint8_t>(c) & 0xC0) == 0x80; }

// The byte offset of character `index` (clamped to the end of the text).
size_t byte_offset(std::string_view text, int64_t index) {
  // Characters vary in width, so the offset is found by stepping from the start, at a cost that
  // grows with index. The final min keeps the offset inside the text even if the last step passes
  // its end.
  size_t pos = 0;
  for (int64_t i = 0; i < index && pos < text.size(); ++i) {
    pos += core::utf8_char_length(text, pos);
  }
  return std::min(pos, text.size());
}

std::optional<int64_t> integer_argument(const RuntimeValue& v, std::string_view what,
                                        parser::Span span) {
  if (v.is_null()) return std::nullopt;
  if (const int64_t* i = v.get_if<int64_t>()) return *i;
  throw EvalError(std::string(what) + " expects an integer, got " + std::string(v.type_name()),
                  span);
}

// A Null string returns before the length is looked at: left(null, 'x') is Null, whereas
// left('abc', 'x') throws.
RuntimeValue left_or_right(const std::vector<RuntimeValue>& args, parser::Span span, bool left) {
  const std::string_view what = left ? "left(string, length)" : "right(string, length)";
  const auto shape_error = [&] {
    return EvalError(std::string(what) + " expects a string and an integer", span);
  };
  if (args.size() != 2) throw shape_error();
  if (args[0].is_null()) return RuntimeValue::null();
  const std::string* text = args[0].get_if<std::string>();
  if (text == nullptr) throw shape_error();
  const std::optional<int64_t> length = integer_argument(args[1], what, span);
  if (!length) return RuntimeValue::null();
  if (*length < 0) throw EvalError(std::string(what) + ": length must be non-negative", span);
  const int64_t count = character_count(*text);
  // A length beyond the text takes all of it, and the clamp also keeps count - take from going
  // negative.
  const int64_t take = std::min(*length, count);
  if (left) return RuntimeValue::string(text->substr(0, byte_offset(*text, take)));
  // right skips the leading characters: right('héllo', 2) has count 5 and take 2, so it cuts at
  // character 3, which is byte 4, and gives "lo".
  return RuntimeValue::string(text->substr(byte_offset(*text, count - take)));
}

// The UTF-16 form of `text` for ICU; ill-formed bytes become U+FFFD.
std::u16string to_utf16(std::string_view text) {
  std::u16string out;
  // The byte count is enough room: a character of one to three bytes becomes one UTF-16 unit, and
  // one of four bytes becomes two.
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    char32_t cp = 0;
    const size_t len = core::utf8_decode(text, pos, cp);
    // Length 0 means that nothing could be decoded at pos. Skipping a single byte keeps the loop
    // moving and lets decoding resume at the next one.
    if (len == 0) {
      cp = 0xFFFD;
      pos += 1;
    } else {
      pos += len;
    }
    if (cp >= 0x10000) {
      // Characters from 0x10000 up need a surrogate pair: 0x1F600 leaves 0xF600, whose upper bits
      // 0x3D give 0xD83D and whose lower ten bits 0x200 give 0xDE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string from_utf16(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    // A high surrogate is joined only with a low one directly after it: 0xD83D, 0xDE00 give
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra increment then steps over the low half.
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    core::utf8_append(out, cp);
  }
  return out;
}

using IcuCaseMap = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

std::string map_case(std::string_view text, IcuCaseMap map) {
  const std::u16string source = to_utf16(text);
  // A full case mapping grows a text at most threefold; retry once with the size ICU asks for.
  std::u16string result(source.size() * 3 + 1, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The status must start fresh on each attempt, because ICU functions do nothing when handed a
    // failure code, and the overflow of the first try would stop the second.
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length =
        map(reinterpret_cast<UChar*>(result.data()), static_cast<int32_t>(result.size()),
            reinterpret_cast<const UChar*>(source.data()), static_cast<int32_t>(source.size()), "",
            &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // The reported length leaves out the terminating NUL, hence one more unit.
      result.assign(static_cast<size_t>(length) + 1, u'\0');
      continue;
    }
    if (U_FAILURE(status)) {
      throw core::CoreError::invariant(std::string("Unicode case mapping failed: ") +
                                       u_errorName(status));
    }
    // Drops the unused rest of the buffer, which would otherwise be converted as NUL characters.
    result.resize(static_cast<size_t>(length));
    return from_utf16(result);
  }
  throw core::CoreError::invariant("Unicode case mapping did not settle on a size");
}

}  // namespace

// Counts the bytes that begin a character, so nothing has to be decoded. The callers that clamp
// positions rely on this count agreeing with the steps of byte_offset, as it does for well-formed
// UTF-8.
int64_t character_count(std::string_view text) {
  int64_t count = 0;
  for (char c : text) count += is_continuation(c) ? 0 : 1;
  return count;
}

RuntimeValue left_function(const std::vector<RuntimeValue>& args, parser::Span span) {
  return left_or_right(args, span, true);
}

RuntimeValue right_function(const std::vector<RuntimeValue>& args, parser::Span span) {
  return left_or_right(args, span, false);
}

// For substring('héllo', 1, 3) the count is 5, first is 1 and end is 1 + min(3, 4) = 4; these map
// to bytes 1 and 5, and the four bytes between them are "éll".
RuntimeValue substring_function(const std::vector<RuntimeValue>& args, parser::Span span) {
  constexpr std::string_view kWhat = "substring(string, start[, length])";
  const auto shape_error = [&] {
    return EvalError(std::string(kWhat) + " expects a string and integer offsets", span);
  };
  // The empty check protects the read of args[0]. A Null string then wins over a wrong number of
  // arguments, which is tested only afterwards.
  if (args.empty()) throw shape_error();
  if (args[0].is_null()) return RuntimeValue::null();
  const std::string* text = args[0].get_if<std::string>();
  if (text == nullptr || (args.size() != 2 && args.size() != 3)) throw shape_error();
  const std::optional<int64_t> start = integer_argument(args[1], kWhat, span);
  if (!start) return RuntimeValue::null();
  if (*start < 0) throw EvalError(std::string(kWhat) + ": start must be non-negative", span);
  const int64_t count = character_count(*text);
  // A start past the end is clamped, so substring('abc', 5) gives an empty string and no error.
  const int64_t first = std::min(*start, count);
  int64_t end = count;
  if (args.size() == 3) {
    const std::optional<int64_t> length = integer_argument(args[2], kWhat, span);
    if (!length) return RuntimeValue::null();
    if (*length < 0) throw EvalError(std::string(kWhat) + ": length must be non-negative", span);
    // first <= count, so first + length cannot overflow once length is clamped to count.
    end = first + std::min(*length, count - first);
  }
  const size_t from = byte_offset(*text, first);
  const size_t to = byte_offset(*text, end);
  return RuntimeValue::string(text->substr(from, to - from));
}

RuntimeValue replace_function(const std::vector<RuntimeValue>& args, parser::Span span) {
  const auto shape_error = [&] {
    return EvalError("replace(string, search, replacement) expects three strings", span);
  };
  if (args.size() != 3) throw shape_error();
  // All three arguments are searched for Null before their kinds are checked, so replace(1, null,
  // 'x') is Null.
  for (const RuntimeValue& arg : args) {
    if (arg.is_null()) return RuntimeValue::null();
  }
  const std::string* text = args[0].get_if<std::string>();
  const std::string* search = args[1].get_if<std::string>();
  const std::string* replacement = args[2].get_if<std::string>();
  if (text == nullptr || search == nullptr || replacement == nullptr) throw shape_error();
  std::string out;
  // The output may grow to the text's length times the replacement's: the loops poll the limits.
  EvaluationPoll poll;
  // A long replacement makes each step count for more, one extra per full 4096 bytes: 10000 bytes
  // weigh 3.
  const uint64_t weight = 1 + replacement->size() / 4096;
  if (search->empty()) {
    // A match at every character boundary, both ends included.
    out += *replacement;
    // Each turn adds one character and one replacement, so replace('ab', '', '-') builds "-a-b-".
    for (size_t pos = 0; pos < text->size();) {
      poll.step(span, weight);
      const size_t len = core::utf8_char_length(*text, pos);
      out.append(*text, pos, len);
      out += *replacement;
      pos += len;
    }
    return RuntimeValue::string(std::move(out));
  }
  size_t pos = 0;
  // The search resumes behind the match in the source text, so matches do not overlap and
  // replacements are not searched again: replace('aaa', 'aa', 'a') finds one match, then keeps the
  // last 'a', giving "aa".
  for (size_t hit = text->find(*search); hit != std::string::npos; hit = text->find(*search, pos)) {
    poll.step(span, weight);
    out.append(*text, pos, hit - pos);
    out += *replacement;
    pos = hit + search->size();
  }
  out.append(*text, pos);
  return RuntimeValue::string(std::move(out));
}

RuntimeValue split_function(const std::vector<RuntimeValue>& args, parser::Span span) {
  const auto shape_error = [&] {
    return EvalError("split(string, delimiter) expects two strings", span);
  };
  if (args.size() != 2) throw shape_error();
  if (args[0].is_null()) return RuntimeValue::null();
  const std::string* text = args[0].get_if<std::string>();
  const std::string* delimiter = args[1].get_if<std::string>();
  // The first argument is known not to be Null here, but the delimiter may be: split(1, null) is
  // Null, while split(1, ',') throws.
  if (text == nullptr || delimiter == nullptr) {
    if (args[1].is_null()) return RuntimeValue::null();
    throw shape_error();
  }
  RuntimeValue::List pieces;
  EvaluationPoll poll;
  // An empty delimiter gives one piece per character, and none for an empty text; with any other
  // delimiter an empty text gives one empty piece.
  if (delimiter->empty()) {
    for (size_t pos = 0; pos < text->size();) {
      poll.step(span);
      const size_t len = core::utf8_char_length(*text, pos);
      pieces.push_back(RuntimeValue::string(text->substr(pos, len)));
      pos += len;
    }
    return RuntimeValue::list(std::move(pieces));
  }
  size_t pos = 0;
  for (size_t hit = text->find(*delimiter); hit != std::string::npos;
       hit = text->find(*delimiter, pos)) {
    poll.step(span);
    pieces.push_back(RuntimeValue::string(text->substr(pos, hit - pos)));
    pos = hit + delimiter->size();
  }
  // The rest is added even when empty, so there is one piece more than there are matches:
  // split(',a,', ',') gives "", "a", "".
  pieces.push_back(RuntimeValue::string(text->substr(pos)));
  return RuntimeValue::list(std::move(pieces));
}

// Fills the buffer from its end and copies each character's bytes in their own order: for "aé",
// 'a' goes to byte 2 and the two bytes of 'é' to byte 0. The lengths must add up to the text's
// size, or write would pass below zero.
std::string reverse_characters(std::string_view text) {
  std::string out(text.size(), '\0');
  size_t write = text.size();
  for (size_t pos = 0; pos < text.size();) {
    const size_t len = core::utf8_char_length(text, pos);
    write -= len;
    text.copy(out.data() + write, len, pos);
    pos += len;
  }
  return out;
}

// The result is a view, so the text it was cut from must outlive it.
std::string_view trim_text(std::string_view text, TrimSide side) {
  switch (side) {
    case TrimSide::Both:
      return core::trim_unicode_whitespace(text);
    case TrimSide::Start:
      return core::trim_unicode_whitespace_start(text);
    case TrimSide::End:
      return core::trim_unicode_whitespace_end(text);
  }
  return text;
}

// The length may change, as "ß" becomes "SS", and ill-formed bytes come back as U+FFFD.
std::string upper_case(std::string_view text) { return map_case(text, u_strToUpper); }
std::string lower_case(std::string_view text) { return map_case(text, u_strToLower); }

}  // namespace zelkra::query::exec
