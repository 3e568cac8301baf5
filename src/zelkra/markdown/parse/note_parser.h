// One Markdown note of a vault parsed into its identity, properties and references.
//
// A note's key is its file name (".md" or ".markdown" removed) normalised by
// normalize_note_key; its node identifier is the first 16 bytes of BLAKE3 over the key, so two
// notes whose names normalise alike share one node. Properties are the YAML front matter
// (reserved keys left out) plus "title", "path", "body", "key", "content_hash" and "tags" merged
// with the body's inline tags. Links are the body's wiki links, its Markdown links to note files
// and the properties that are exactly one wiki link; embeds are the wiki links written "![[..]]".
// Code spans and code blocks are blanked before links and tags are looked for.
//
// parse_note never throws. Front matter that is not YAML, or whose first document is not a
// mapping, gives no front-matter properties; front matter that breaks a safety limit (size,
// nesting, alias expansion, an anchor used inside itself) gives none either and sets
// `front_matter_error`, which the loader reports as a failure of that note. A front-matter
// number that no property value holds is kept as its source text and noted in `text_kept`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zelkra/core/ids/node_id.h"
#include "zelkra/core/value/value.h"

namespace zelkra::markdown {

struct ParsedNote {
  std::string key;
  std::string name;
  std::string path;
  std::vector<std::string> links;
  std::vector<std::string> embeds;
  std::vector<std::string> tags;
  std::vector<std::string> aliases;
  core::NodeId node_id;
  core::PropertyMap properties;
  // The front-matter key of each property value kept as its source text because no property
  // value holds the number it spells (front_matter.h); repeats for several such values.
  std::vector<std::string> text_kept;
  std::optional<std::string> front_matter_error;
};

ParsedNote parse_note(std::string_view path, std::string_view content);

// Trimmed; runs of white space, '-' and '_' become one '-' (none at either end); every other
// character takes its full Unicode lower-case mapping. May be empty.
std::string normalize_note_key(std::string_view text);
// The key a wiki link's inner text names: display text after '|' and an anchor after '#'
// dropped, folders dropped; none when nothing is left.
std::optional<std::string> resolve_link_target(std::string_view inner);

struct WikiLinks {
  std::vector<std::string> links;
  std::vector<std::string> embeds;
};
WikiLinks extract_wiki_links(std::string_view body);
// The body's wiki links, then the keys of its Markdown links to ".md"/".markdown" files.
std::vector<std::string> collect_markdown_links(std::string_view body);
// The text with every code span and code block (delimiters and fences included) overwritten by
// spaces; same byte length.
std::string mask_code(std::string_view text);
// Appends the key of `text` to `list` when the trimmed text is exactly one wiki link whose key
// `seen` does not yet hold.
void property_wiki_link(std::string_view text, std::unordered_set<std::string>& seen,
                        std::vector<std::string>& list);

// The first 16 bytes of BLAKE3 over `bytes`, as a node identifier.
core::NodeId digest_id(std::string_view bytes);

}  // namespace zelkra::markdown
