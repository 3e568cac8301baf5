// Names that reach object keys: property names, label names, composite tags and edge types are
// pasted into the file names of a table's objects ("{id}-nodes-.eqidx_{property}.pidx",
// "{id}-edges-fwd-{type}.csr", ...). Every such name goes through `object_name_segment`, so that
// the object name stays one key part inside sst/level{n}/ whatever the name holds, and stays
// short enough for a local file system (255 bytes per file name):
//
//   name                                   segment
//   no '/' nor '%', encoded <= 96 bytes    the name itself (the form stored files already use)
//   '/' or '%' inside                      '/' written "%2F", '%' written "%25"
//   encoded form over 96 bytes             escaped prefix (encoded <= 76 bytes, whole UTF-8
//                                          characters) | "%h" | 16 hex digits XXH3-64(name)
//
// "Encoded" is the length of the key part the object store makes of it (ObjectPath escapes
// non-ASCII bytes and some punctuation as %XX). The segment never contains '/', and the object
// names built around it always carry a fixed prefix, so no name forms a ".", ".." or empty part.
// An ordinary name never contains "%h", so a long name's form cannot meet an ordinary one.
//
// Inside a side-car name a label, property or tag sits between fixed separators ('.' around
// each field, '+' between the properties of a composite tag). Those fields are written with
// their separators escaped as well ('.' "%2E", '+' "%2B"), so the name parses back one way only:
// label "A.idx_b" with property "c" and label "A" with property "b.idx_c" get distinct objects,
// and so do the composite tags of ('a+b', 'c') and ('a', 'b+c'). Side-cars written before this
// carry the plain segment; readers open every object by the path its descriptor records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zelkra/catalog/tables/sidecar_descriptors.h"

namespace zelkra::storage {

inline constexpr size_t kObjectNameSegmentMaxEncodedBytes = 96;

// The segment of `name` in an object name (see the table above); each byte of `separators` is
// escaped like '/' and '%' ("%2E" for '.').
std::string object_name_segment(std::string_view name, std::string_view separators = {});

// The separators escaped in the fields of side-car names.
inline constexpr std::string_view kSidecarFieldSeparators = ".+";

// Object names of the property side-cars of a node table ({id}: 32 lower-case hexadecimal
// digits; scope: the label the side-car covers, or the table's scope; extension "pidx" or
// "bin"):
//   unique     {id}-nodes-{scope}.idx_{property}.{extension}
//   equality   {id}-nodes-{scope}.eqidx_{property}.{extension}
//   composite  {id}-nodes-{scope}.eqtix_{tag}.pidx
std::string unique_sidecar_name(std::string_view id_hex, std::string_view scope,
                                std::string_view property, std::string_view extension);
std::string equality_sidecar_name(std::string_view id_hex, std::string_view scope,
                                  std::string_view property, std::string_view extension);
std::string composite_sidecar_name(std::string_view id_hex, std::string_view scope,
                                   std::string_view tag);

inline constexpr size_t kCompositeTagMaxBytes = 96;

// The tag of a composite definition: the segments of its property names ('+' escaped) joined
// with "+" when that text is at most 96 bytes, else the XXH3-64 of the joined text as 16
// lower-case hexadecimal digits.
std::string composite_definition_tag(const std::vector<std::string>& properties);

// Whether the unique side-car `descriptor` answers text lookups of (`label`, `property`): the
// descriptor is for `property` and its object (legacy map or paged index) is the unique side-car
// named for `label`. A node table holds the nodes of every label, so its unique side-cars are
// one per (label, property) with the label in the scope place of the name; a side-car of
// another label, whose values may be held by other nodes, never answers.
bool unique_sidecar_covers(const catalog::UniquePropertyIndexDescriptor& descriptor,
                           std::string_view label, std::string_view property);

}  // namespace zelkra::storage
