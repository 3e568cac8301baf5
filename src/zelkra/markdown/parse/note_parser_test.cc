/*
 * Runs parse_note over tables of small notes and compares the properties, links, embeds, tags,
 * aliases and errors it returns; repair_duplicate_keys and mask_code are also called directly.
 * Properties are compared through their debug text, so one string checks both type and value. The
 * last test also puts a time limit on inputs built to be costly.
 */
#include "zelkra/markdown/parse/note_parser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "zelkra/markdown/parse/front_matter.h"

namespace zelkra::markdown {
namespace {

using core::Value;
using Strings = std::vector<std::string>;

// Points into the note's own map, so the result must not outlive the note; null means the property
// is absent.
const Value* prop(const ParsedNote& n, const std::string& name) {
  const auto it = n.properties.find(name);
  return it == n.properties.end() ? nullptr : &it->second;
}

std::string debug_of(const ParsedNote& n, const std::string& name) {
  const Value* v = prop(n, name);
  return v == nullptr ? "<absent>" : v->debug();
}

TEST(NoteParser, FrontMatterSplitAndTypedValues) {
  struct Case {
    std::string content;
    std::string property;
    std::string expected;  // debug text or <absent>
    std::string body;
  };
  // An opening line with a trailing space starts no front matter, while a closing line may end in
  // blanks but may not be indented. When a key repeats, its last block wins. Null values are
  // dropped, inside lists too: [1, ~, b] keeps two items. A title that is not a string gives way
  // to the file name.
  const std::vector<Case> cases = {
      {"---\r\na: 1\r\n---\r\nbody", "a", "I64(1)", "body"},
      {"--- \na: 1\n---\nbody", "a", "<absent>", "--- \na: 1\n---\nbody"},
      {"---\na: 1\n---  \t\nbody", "a", "I64(1)", "body"},
      {"---\na: 1\n  ---\nb", "a", "<absent>", "---\na: 1\n  ---\nb"},
      {"---\na: 1\nno close", "a", "<absent>", "---\na: 1\nno close"},
      {"---\n- x\n---\nafter", "0", "<absent>", "after"},
      {"---\njust text\n---\nafter", "title", "Str(\"n\")", "after"},
      {"---\na: 1\nb: 2\na: 3\n---\n", "a", "I64(3)", ""},
      {"---\na: 1\nb: 2\na: 3\n---\n", "b", "I64(2)", ""},
      {"---\nl:\n  - x\nk: v\nl:\n  - y\n---\n", "l", "List([Str(\"y\")])", ""},
      {"---\nk: |\n  x\nk: w\n---\n", "k", "Str(\"w\")", ""},
      {"---\ntitle: 42\n---\n", "title", "Str(\"n\")", ""},
      {"---\ntitle: Hello\n---\n", "title", "Str(\"Hello\")", ""},
      {"---\ncreated: 2024-05-01\n---\n", "created", "Str(\"2024-05-01\")", ""},
      {"---\nx: 1.5\n---\n", "x", "F64(1.5)", ""},
      // Numbers no property value holds keep their source text.
      {"---\nx: .inf\n---\n", "x", "Str(\".inf\")", ""},
      {"---\nx: -.NaN\n---\n", "x", "Str(\"-.NaN\")", ""},
      {"---\nx: 1e999\n---\n", "x", "Str(\"1e999\")", ""},
      {"---\nx: 0x1ffffffffffffffff\n---\n", "x", "Str(\"0x1ffffffffffffffff\")", ""},
      {"---\nl: [1, 99999999999999999999]\n---\n", "l",
       "List([I64(1), Str(\"99999999999999999999\")])", ""},
      {"---\n99999999999999999999: x\n---\n", "99999999999999999999", "<absent>", ""},
      {"---\nx: '3'\n---\n", "x", "Str(\"3\")", ""},
      {"---\nflag: true\n---\n", "flag", "Bool(true)", ""},
      {"---\nempty:\n---\n", "empty", "<absent>", ""},
      {"---\nm:\n  a: 1\n  2: x\n---\n", "m", "Map({\"a\": I64(1)})", ""},
      {"---\nl: [1, ~, b]\n---\n", "l", "List([I64(1), Str(\"b\")])", ""},
      {"---\nkey: k\nlsn: 1\ntombstone: 1\nnode_id: x\ncontent_hash: h\n__x: 1\nprop_y: 2\n---\n",
       "lsn", "<absent>", ""},
      {"---\nkey: mine\n---\n", "key", "Str(\"n\")", ""},
      {"---\npath: p\nbody: b\n---\nreal", "path", "Str(\"dir/n.md\")", "real"},
  };
  for (const Case& c : cases) {
    const ParsedNote n = parse_note("dir/n.md", c.content);
    EXPECT_EQ(debug_of(n, c.property), c.expected) << c.content;
    // Checked for each row, so the split between front matter and body is pinned even when the row
    // is about another property.
    EXPECT_EQ(debug_of(n, "body"), Value::str(c.body).debug()) << c.content;
    // key and content_hash are not in this list because parse_note sets both itself, so they are
    // present in spite of being reserved.
    for (const char* reserved : {"lsn", "tombstone", "node_id", "__x", "prop_y"}) {
      EXPECT_EQ(prop(n, reserved), nullptr) << c.content;
    }
    EXPECT_FALSE(n.front_matter_error) << c.content;
  }
}

TEST(NoteParser, NumbersKeptAsTextAreNotedByTheirTopLevelKey) {
  const ParsedNote n = parse_note(
      "n.md", "---\nbig: 99999999999999999999\nl: [1, .nan, {x: .inf}]\nlsn: .nan\nok: 2\n---\n");
  // The .nan in the list and the .inf in the map inside it are both noted under their top-level
  // key, so l appears twice. lsn is reserved, so its .nan is not noted.
  EXPECT_EQ(n.text_kept, (std::vector<std::string>{"big", "l", "l"}));
}

TEST(NoteParser, RepairKeepsLastBlockOfEachKey) {
  EXPECT_EQ(repair_duplicate_keys("a: 1\nb: 2\na: 3\n"), "b: 2\na: 3\n");
  // key:value has no space after its colon, so it starts no block of its own; it belongs to the
  // first block of a and is removed with it, as is the list item. The comment before the first key
  // stays.
  EXPECT_EQ(repair_duplicate_keys("# c\na: 1\n  - x\nkey:value\na: 2\n"), "# c\na: 2\n");
}

TEST(NoteParser, NamesKeysAndIdentifiers) {
  struct Case {
    std::string path, name, key;
  };
  // The endings are matched in lower case only, so Plan.MD keeps its ending in name and key.
  // Lower-casing is not case folding: ß stays, and İ becomes i plus a combining dot. A name made
  // of separators alone gives an empty key.
  const std::vector<Case> cases = {
      {"Projects/My Note.md", "My Note", "my-note"},
      {"Notes/Plan.MD", "Plan.MD", "plan.md"},
      {"x.markdown", "x", "x"},
      {"Q&A: Step 2.0.md", "Q&A: Step 2.0", "q&a:-step-2.0"},
      {" __Über  Straße-_ .md", " __Über  Straße-_ ", "über-straße"},
      {"İ.md", "İ", "i\xCC\x87"},
      {"---.md", "---", ""},
  };
  for (const Case& c : cases) {
    const ParsedNote n = parse_note(c.path, "");
    EXPECT_EQ(n.name, c.name) << c.path;
    EXPECT_EQ(n.key, c.key) << c.path;
    EXPECT_EQ(n.node_id, digest_id(c.key)) << c.path;
    EXPECT_EQ(debug_of(n, "key"), Value::str(c.key).debug());
  }
  // Both names normalise to a-b, and the identifier depends on the key alone.
  EXPECT_EQ(parse_note("A b.md", "").node_id, parse_note("a-B.md", "").node_id);
  EXPECT_EQ(debug_of(parse_note("a.md", "abc"), "content_hash"),
            Value::str("6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85").debug());
}

TEST(NoteParser, LinksEmbedsTagsAndCode) {
  struct Case {
    std::string body;
    Strings links, embeds, tags;
  };
  // Links and embeds are deduplicated separately by key, but tags by exact spelling, so Tag and
  // tag both stay. A tag needs more than digits and must follow white space or start the text. A
  // wiki link keeps .md in its key (plan.md) where a Markdown link drops it (plan). Targets with a
  // scheme, a host or an encoded slash give no link.
  const std::vector<Case> cases = {
      {"[[Folder/Sub Note#Heading|Shown]] ![[Diagram]] [[Plan.md]]",
       {"sub-note", "plan.md"},
       {"diagram"},
       {}},
      {"[[A]] [[a]] ![[A]]", {"a"}, {"a"}, {}},
      {"`[[Hidden]] #hidden` and ``x ` [[H2]]``", {}, {}, {}},
      {"```\n[[Fenced]]\n#fenced\n```\n[[Out]]", {"out"}, {}, {}},
      {"~~~ info\n[[Fenced]]\n~~~\n", {}, {}, {}},
      {"    [[Indented]] #ind\n\npara #p", {}, {}, {"p"}},
      {"#123 #a1 word#tag #project/alpha #Tag #tag #a1",
       {},
       {},
       {"a1", "project/alpha", "Tag", "tag"}},
      {"x\u3000#wide", {}, {}, {"wide"}},
      {"[p](Plan.md) [q](notes/My%20Note.md#part) [r](Plan.MARKDOWN) [s](http://x/y.md)",
       {"plan", "my-note"},
       {},
       {}},
      {"[a](//h/x.md) [b](#x.md) [c](mailto:x.md) [d](t.txt) [e](a%2Fb.md) [f](C:x.md)",
       {},
       {},
       {}},
      {"[e](caf&eacute;.md) [f](&#x41;b.md) [g](x\\_y.md) ![img](Pic.md)",
       {"café", "ab", "x-y"},
       {},
       {}},
      {"[[W]] then [m](W.md) [n](Other.md)", {"w", "other"}, {}, {}},
      {"[a](&Dcaron;x.md) [b](&ngE;.md) [c](&nope;.md) [d](&#0;z.md)",
       {"ďx", "≧\xCC\xB8", "&nope;", "\xEF\xBF\xBDz"},
       {},
       {}},
  };
  for (const Case& c : cases) {
    const ParsedNote n = parse_note("n.md", c.body);
    EXPECT_EQ(n.links, c.links) << c.body;
    EXPECT_EQ(n.embeds, c.embeds) << c.body;
    EXPECT_EQ(n.tags, c.tags) << c.body;
  }
}

TEST(NoteParser, MaskKeepsLengthAndBlanksCommonMarkCode) {
  struct Case {
    std::string text, masked;
  };
  // Lengths count bytes: é takes two, so the space, the two backticks and é after the dash make
  // five spaces. In the quoted block the > markers are blanked too, 6 + 8 + 6 = 20 bytes.
  const std::vector<Case> cases = {
      {"a `b` c", "a     c"},
      {"``x`y`` z", "        z"},
      {"```\nq\n```\nafter", std::string(10, ' ') + "after"},
      {"> ```\n> [[x]]\n> ```\n", std::string(20, ' ')},
      {"- `é`", "-" + std::string(5, ' ')},
      {"a\n\n    code\nb", "a\n\n        \nb"},
  };
  for (const Case& c : cases) {
    const std::string masked = mask_code(c.text);
    EXPECT_EQ(masked.size(), c.text.size()) << c.text;
    // Line breaks become spaces on both sides, so the comparison does not depend on whether a
    // blanked block keeps them.
    std::string flat = masked;
    for (char& ch : flat) {
      if (ch == '\n') ch = ' ';
    }
    std::string expected = c.masked;
    for (char& ch : expected) {
      if (ch == '\n') ch = ' ';
    }
    EXPECT_EQ(flat, expected) << c.text;
  }
}

TEST(NoteParser, TagsAliasesAndPropertyLinks) {
  struct Case {
    std::string content;
    std::string tags_property;
    Strings tags, aliases, links;
  };
  // A tags value that is neither string nor list, such as 5, stays as it is and the inline #y is
  // not merged into it. A number in a list stays in the property but not in n.tags. Both alias
  // spellings normalise to old-name and give one entry. Body links come before property links, and
  // a title adds none.
  const std::vector<Case> cases = {
      {"---\ntags: x\n---\n#y", "List([Str(\"x\"), Str(\"y\")])", {"x", "y"}, {}, {}},
      {"---\ntags: 5\n---\n#y", "I64(5)", {}, {}, {}},
      {"---\ntags: [x, 1]\n---\n#x #z",
       "List([Str(\"x\"), I64(1), Str(\"z\")])",
       {"x", "z"},
       {},
       {}},
      {"no tags", "<absent>", {}, {}, {}},
      {"---\naliases: [Old Name, old-name, '']\n---\n", "<absent>", {}, {"old-name"}, {}},
      {"---\nup: '[[Other]]'\nsee: see [[X]]\nrel: ['[[B]]', '![[C]]']\n---\n[[Body]]",
       "<absent>",
       {},
       {},
       {"body", "b", "other"}},
      {"---\ntitle: '[[T]]'\n---\n", "<absent>", {}, {}, {}},
  };
  for (const Case& c : cases) {
    const ParsedNote n = parse_note("n.md", c.content);
    EXPECT_EQ(debug_of(n, "tags"), c.tags_property) << c.content;
    EXPECT_EQ(n.tags, c.tags) << c.content;
    EXPECT_EQ(n.aliases, c.aliases) << c.content;
    EXPECT_EQ(n.links, c.links) << c.content;
  }
}

TEST(NoteParser, HostileFrontMatterEndsQuicklyWithClearError) {
  std::string bomb = "---\na: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // Ten levels of ten aliases each: 10^10 values once expanded.
  for (char c = 'b'; c <= 'k'; ++c) {
    bomb.push_back(c);
    bomb.append(": &");
    bomb.push_back(c);
    bomb.append(" [");
    for (int i = 0; i < 10; ++i) {
      bomb.append(i == 0 ? "*" : ", *");
      // Each list repeats the anchor one letter back: b holds a ten times, c holds b ten times,
      // and so on up to k.
      bomb.push_back(static_cast<char>(c - 1));
    }
    bomb.append("]\n");
  }
  bomb += "---\n[[Still]]";
  const std::string deep =
      "---\nd: " + std::string(10000, '[') + std::string(10000, ']') + "\n---\n";
  // The string alone fills the limit, so the key and quotes around it push the front matter over,
  // whatever the limit is.
  const std::string big = "---\nb: '" + std::string(kMaxFrontMatterBytes, 'x') + "'\n---\n";
  const std::string self = "---\na: &s [1, *s]\n---\n";
  struct Case {
    std::string content, error_part;
  };
  const std::vector<Case> cases = {
      {bomb, "values"}, {deep, "nests deeper"}, {big, "larger"}, {self, "anchor"}};
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const ParsedNote n = parse_note("h.md", c.content);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // ASSERT rather than EXPECT, because the next check dereferences the optional.
    ASSERT_TRUE(n.front_matter_error) << c.error_part;
    EXPECT_NE(n.front_matter_error->find(c.error_part), std::string::npos) << *n.front_matter_error;
  }
  // A front-matter error costs only the properties; the body after it is still searched for links.
  EXPECT_EQ(parse_note("h.md", bomb).links, Strings{"still"});
  // Deeply nested Markdown is no hazard for the body's parse either.
  const ParsedNote quotes = parse_note("q.md", std::string(10000, '>') + " [[Deep]] #t");
  EXPECT_EQ(quotes.links, Strings{"deep"});
}

}  // namespace
}  // namespace zelkra::markdown
