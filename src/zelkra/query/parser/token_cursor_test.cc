/*
 * Drives one cursor through the four tokens of a short text, from first peek to past the end; each
 * check relies on the position the earlier ones left.
 */
#include "zelkra/query/parser/token_cursor.h"

#include <gtest/gtest.h>

#include <string>

#include "zelkra/query/parser/lexer.h"

namespace zelkra::query::parser {
namespace {

TEST(TokenCursor, PeeksWithoutConsumingAndEndsWithAnEmptySpanAtTheEnd) {
  const std::string text = "MATCH (n) ";
  TokenCursor cursor(tokenize(text), text.size());
  EXPECT_TRUE(cursor.check(TokenKind::Match));
  EXPECT_EQ(cursor.peek_kind(1), TokenKind::LParen);
  // The last token has index 3, so 4 is the first place past the end.
  EXPECT_EQ(cursor.peek(4), nullptr);
  EXPECT_EQ(cursor.current_span(), (Span{0, 5}));
  EXPECT_FALSE(cursor.accept(TokenKind::Return));
  // Succeeds only because the refused accept above did not move the cursor.
  EXPECT_TRUE(cursor.accept(TokenKind::Match));
  cursor.advance();
  const std::optional<Token> n = cursor.next_token();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->text(), "n");
  EXPECT_EQ(cursor.tokens()[2], *n);  // consumed by copy: the list stays whole
  EXPECT_EQ(cursor.pos(), 3u);
  cursor.advance();
  EXPECT_TRUE(cursor.at_end());
  EXPECT_EQ(cursor.next_token(), std::nullopt);
  EXPECT_EQ(cursor.peek_kind(), std::nullopt);
  // The closing parenthesis ends at 9; the position 10 comes from the text length.
  EXPECT_EQ(cursor.current_span(), (Span{10, 10}));  // [len, len), past trailing blanks
  cursor.advance();                                  // stays at the end
  EXPECT_EQ(cursor.pos(), 3u + 1u);
}

}  // namespace
}  // namespace zelkra::query::parser
