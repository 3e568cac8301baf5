/*
 * Pins the texts that errors show and the quoting behind their debug forms. Errors are built
 * through the static factories of StorageError and CoreError, then compared by what() and debug().
 * A separate test follows a wrapped error through cause(), and the last one feeds debug_quote raw
 * bytes.
 */
#include "zelkra/core/errors/storage_error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "zelkra/core/errors/debug_text.h"
#include "zelkra/core/errors/io_error.h"

namespace zelkra::core {
namespace {

TEST(StorageError, DisplayAndDebugForms) {
  struct Case {
    StorageError error;
    std::string text;
    std::string debug;
  };
  // Wrapping rows show how the layers nest: the outer prefix comes first and the text of the
  // wrapped error follows, so core over schema gives "core error: schema error: m" and
  // Core(Schema("m")).
  const Case cases[] = {
      {StorageError::invariant("x"), "invariant violation: x", "Invariant(\"x\")"},
      {StorageError::core(CoreError::schema("m")), "core error: schema error: m",
       "Core(Schema(\"m\"))"},
      {StorageError::manifest_commit_cas(7, 9),
       "manifest commit lost CAS race; expected version 7, found 9",
       "ManifestCommitCas { expected: 7, found: 9 }"},
      {StorageError::fenced(3, 4), "writer fenced: local epoch 3, current epoch 4",
       "Fenced { mine: 3, current: 4 }"},
      {StorageError::corrupted("<node-property-pages>", "node property catalog range overflows"),
       "corrupted artefact at <node-property-pages>: node property catalog range overflows",
       "Corrupted { path: \"<node-property-pages>\", detail: \"node property catalog range "
       "overflows\" }"},
      {StorageError::timeout(), "read query exceeded its deadline", "Timeout"},
      {StorageError::cancelled(), "query cancelled by administrator", "Cancelled"},
      {StorageError::pointer_resolve_stale(),
       "manifest pointer resolution is temporarily stale; retry", "PointerResolveStale"},
      {StorageError::search_result_limit_exceeded("bm25", 10, 5),
       "bm25 search without a finite k requires an estimated 10 result bytes, exceeding "
       "ZELKRA_SEARCH_MAX_RESULT_BYTES=5; provide k, raise the limit, or use a streaming result "
       "API",
       "SearchResultLimitExceeded { index_kind: \"bm25\", estimated_bytes: 10, limit_bytes: 5 }"},
      {StorageError::manifest_not_found(12), "manifest version 12 not found",
       "ManifestNotFound(12)"},
      {StorageError::orphan_manifest_body(5),
       "orphan manifest body blocks claim: a body exists at version 5 but the pointer never "
       "advanced to it",
       "OrphanManifestBody { version: 5 }"},
      {StorageError::precondition("moved"), "precondition failed: moved",
       "Precondition(\"moved\")"},
      {StorageError::io(IoError::from_errno(ENOENT)),
       "io error: No such file or directory (os error 2)",
       "Io(Os { code: 2, message: \"No such file or directory (os error 2)\" })"},
  };
  for (const auto& c : cases) {
    // The expected side is a std::string, so the characters are compared and not two pointers.
    EXPECT_EQ(c.error.what(), c.text);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(StorageError, OnlyWrappingVariantsHaveACause) {
  // An invariant error carries only a message, so its cause pointer stays null.
  EXPECT_EQ(StorageError::invariant("x").cause(), nullptr);
  const auto wrapped = StorageError::core(CoreError::type("t"));
  // ASSERT ends the test here on null, because the next line dereferences the result. cause_as
  // gives null when the cause is absent or of another type.
  ASSERT_NE(wrapped.cause_as<CoreError>(), nullptr);
  EXPECT_EQ(wrapped.cause_as<CoreError>()->kind(), CoreError::Kind::Type);
}

TEST(CoreError, TextsAndDebug) {
  // Both sides are C strings, so STREQ is needed to compare contents.
  EXPECT_STREQ(CoreError::invalid_id("NodeId: bad").what(), "invalid identifier: NodeId: bad");
  EXPECT_EQ(CoreError::type("x").debug(), "Type(\"x\")");
  EXPECT_STREQ(CoreError::invariant("y").what(), "invariant violation: y");
}

TEST(DebugQuote, EscapesAsSpecified) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {std::string("t\tr\rn\nz\0", 8), "\"t\\tr\\rn\\nz\\0\""},
      {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xc2\x85", "\"\\u{85}\""},
      // Combining marks stand escaped, so none can merge with a quote or an escape.
      {"e\xcc\x81", "\"e\\u{301}\""},
      {"\xe0\xa4\xbf", "\"\xe0\xa4\xbf\""},  // a spacing mark, not grapheme-extending
      {"'", "\"'\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(debug_quote(in), out);
}

}  // namespace
}  // namespace zelkra::core
