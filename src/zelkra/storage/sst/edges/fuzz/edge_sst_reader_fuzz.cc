// Seeded mutation fuzzer over EdgeSstReader. Each round takes a valid table, damages it in one
// of several ways and reads it with every entry point. A StorageError is the expected outcome
// of damage; any other exception fails the run, and the sanitizers stop it at the first bad
// memory access. Usage: zelkra_edge_sst_fuzz [iterations] [seed] [--messages]; the last
// prints how often each error text was met, to see which checks the damage reaches.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/sst/edges/edge_sst_reader.h"
#include "zelkra/storage/sst/edges/edge_sst_test_image.h"

namespace {

using namespace zelkra::storage::sst::edges;
using namespace zelkra::storage::sst::edges::testing;

using Rng = std::mt19937_64;

// A zero bound yields 0 and draws nothing from the generator. That 0 is no valid index into an
// empty container, so callers that index by it check for emptiness first.
uint64_t pick(Rng& rng, uint64_t bound) { return bound == 0 ? 0 : rng() % bound; }

// Random ids in a few clusters so that split blocks with small and wrapping deltas both occur.
NodeId random_id(Rng& rng) {
  switch (pick(rng, 3)) {
    case 0:
      return test_id(pick(rng, 4), pick(rng, 64));
    case 1:
      return test_id(rng(), rng());
    default:
      return test_id(0x0123456789abcdefull + pick(rng, 1000), rng());
  }
}

// Keys, and the partners within each key, are sorted and stripped of duplicates, so the edges come
// out strictly ascending by key, then partner. The first case of random_id has only 256 argument
// pairs, so repeats are common. Zero keys give an empty table.
std::vector<TestEdge> random_edges(Rng& rng) {
  const uint64_t keys = pick(rng, 40);
  std::vector<TestEdge> edges;
  std::vector<NodeId> key_ids;
  for (uint64_t i = 0; i < keys; ++i) key_ids.push_back(random_id(rng));
  std::sort(key_ids.begin(), key_ids.end());
  key_ids.erase(std::unique(key_ids.begin(), key_ids.end()), key_ids.end());
  for (const NodeId& key : key_ids) {
    std::vector<NodeId> partners;
    // One key in eight draws 1 to 300 partners, the others 1 to 6. Dropping duplicates can lower
    // the count, but not below one.
    const uint64_t degree = 1 + (pick(rng, 8) == 0 ? pick(rng, 300) : pick(rng, 6));
    for (uint64_t j = 0; j < degree; ++j) partners.push_back(random_id(rng));
    std::sort(partners.begin(), partners.end());
    partners.erase(std::unique(partners.begin(), partners.end()), partners.end());
    for (const NodeId& partner : partners) {
      edges.push_back({key, partner, 1 + pick(rng, 1000), pick(rng, 5) == 0});
    }
  }
  return edges;
}

// A raw property-page stream of `rows` rows in pages of up to 3 rows, some cells absent.
std::string property_stream(Rng& rng, uint64_t rows) {
  std::vector<std::string> pages;
  std::vector<PropertyPageEntry> entries;
  // Where the first page will lie once the header and one entry per page stand before it. The page
  // count rounds up: 7 rows make pages of 3, 3 and 1 rows, so the first offset is 32 + 44 * 3 =
  // 164.
  uint64_t offset = 32 + 44 * ((rows + 2) / 3);
  for (uint64_t first = 0; first < rows; first += 3) {
    std::vector<PropertyCell> cells;
    for (uint64_t r = first; r < std::min<uint64_t>(rows, first + 3); ++r) {
      if (pick(rng, 3) == 0) {
        cells.emplace_back();
      } else {
        // The length may be 0, so a present but empty cell occurs beside the absent ones.
        cells.emplace_back(std::string(pick(rng, 6), 'v'));
      }
    }
    std::string page;
    EdgePropertyPage::encode_rows(cells, page);
    // The entry must be made while `page` still holds its bytes, since the move below gives them
    // away. Its checksum covers exactly what is later appended to the stream.
    entries.push_back({first, static_cast<uint32_t>(cells.size()), offset, page.size(), page.size(),
                       zelkra::core::xxh3_64(page)});
    offset += page.size();
    pages.push_back(std::move(page));
  }
  std::string out;
  // The offsets were fixed above for this layout: header, then entries, then pages in entry order.
  encode_property_page_header(static_cast<uint32_t>(entries.size()), rows, out);
  for (const PropertyPageEntry& entry : entries) entry.encode(out);
  for (const std::string& page : pages) out += page;
  return out;
}

// Whatever is chosen here must be a table the reader accepts, because main fails the run when an
// undamaged one is refused. A new option that makes invalid tables belongs in damaged_structure
// instead.
EdgeSstTestImage random_table(Rng& rng) {
  TestImageOptions options;
  // A limit of 0 to 7 lies near the common degrees of 1 to 6, so keys of one table fall on both
  // sides of it.
  options.split_degree_limit = pick(rng, 2) == 0 ? kDefaultSplitDegreeLimit : pick(rng, 8);
  options.fence_stride = pick(rng, 2) == 0 ? 0 : static_cast<uint32_t>(1 + pick(rng, 5));
  if (pick(rng, 4) == 0) options.offsets_bits = static_cast<uint8_t>(24 + 8 * pick(rng, 4));
  const std::vector<TestEdge> edges = random_edges(rng);
  const bool with_stream = pick(rng, 3) == 0;
  // The stream holds one row per edge, the length exercise compares with edge_count under this
  // same name.
  if (with_stream)
    options.property_streams.push_back({"weight", property_stream(rng, edges.size())});
  EdgeSstTestImage image = build_edge_sst(edges, options);
  if (with_stream) image.find(section_kind::kPropertyStream)->codec = kPropertyCodecPages;
  image.with_binding = pick(rng, 3) != 0;
  image.gap = pick(rng, 3);
  // The page directory and the edge ordinals are left out, independently of each other, only under
  // format_minor 0 or 1.
  if (pick(rng, 4) == 0) {
    image.header.format_minor = static_cast<uint8_t>(pick(rng, 2));
    if (pick(rng, 2) == 0) image.with_page_directory = false;
    if (pick(rng, 2) == 0) image.remove(section_kind::kEdgeOrdinal);
  }
  return image;
}

// Applies one to four edits in turn, each to the result of the one before, so a truncation can
// leave nothing for the next. Edits may also change nothing, which is why a damaged table that
// still reads is no failure.
void damage_bytes(Rng& rng, std::string& bytes) {
  const uint64_t edits = 1 + pick(rng, 4);
  for (uint64_t e = 0; e < edits; ++e) {
    switch (pick(rng, 6)) {
      case 0:
        if (!bytes.empty()) bytes[pick(rng, bytes.size())] ^= static_cast<char>(1u << pick(rng, 8));
        break;
      case 1:
        if (!bytes.empty()) bytes[pick(rng, bytes.size())] = static_cast<char>(rng());
        break;
      case 2:
        bytes.resize(pick(rng, bytes.size() + 1));
        break;
      case 3:
        // The position may equal the size, which appends. One byte value is repeated 1 to 20
        // times.
        bytes.insert(pick(rng, bytes.size() + 1), 1 + pick(rng, 20), static_cast<char>(rng()));
        break;
      case 4:
        if (!bytes.empty()) bytes.erase(pick(rng, bytes.size()), 1 + pick(rng, 20));
        break;
      default: {
        // A varint-like run: high bits set, as degrees and deltas are encoded.
        if (bytes.empty()) break;
        const uint64_t at = pick(rng, bytes.size());
        // The bound is drawn anew on each pass, so short runs are likelier than long ones; the run
        // has one to ten bytes and stops at the end of the string.
        for (uint64_t k = 0; k < 1 + pick(rng, 10) && at + k < bytes.size(); ++k) {
          bytes[at + k] = static_cast<char>(0x80 | rng());
        }
        break;
      }
    }
  }
}

// Favours values at which offset arithmetic breaks: small ones, the last four before overflow, and
// single high bits. For instance, 2^61 times an 8-byte row wraps to 0 in 64 bits.
uint64_t wild(Rng& rng) {
  switch (pick(rng, 4)) {
    case 0:
      return pick(rng, 64);
    case 1:
      return UINT64_MAX - pick(rng, 4);
    case 2:
      return 1ull << (56 + pick(rng, 8));
    default:
      return rng();
  }
}

// Damages the logical table; assemble then recomputes every checksum, so the damage reaches the
// structural checks behind them.
std::string damaged_structure(Rng& rng, EdgeSstTestImage image) {
  switch (pick(rng, 5)) {
    case 0:
    case 1: {
      // The topology sections take half the damage: their decoders are the deepest.
      TestSection* target =
          pick(rng, 2) == 0
              ? image.find(pick(rng, 2) == 0 ? section_kind::kPartners : section_kind::kOffsets)
              : &image.sections[pick(rng, image.sections.size())];
      damage_bytes(rng, target->body);
      break;
    }
    case 2: {
      EdgeSstFooter& f = image.footer;
      switch (pick(rng, 5)) {
        case 0:
          f.key_count = wild(rng);
          break;
        case 1:
          f.edge_count = wild(rng);
          break;
        case 2:
          f.offsets_bits = static_cast<uint8_t>(rng());
          break;
        case 3:
          f.min_key = random_id(rng);
          break;
        default:
          f.max_key = random_id(rng);
          break;
      }
      break;
    }
    case 3: {
      image.header.flags ^= 1u << pick(rng, 5);
      break;
    }
    default: {
      // The edit is stored and applied to the section table later, so it carries its own seed by
      // value instead of a reference to `rng`. Applying it again would draw the same values.
      image.edit_table = [seed = rng()](std::vector<EdgeSectionEntry>& table) {
        Rng local(seed);
        if (table.empty()) return;
        EdgeSectionEntry& entry = table[pick(local, table.size())];
        switch (pick(local, 4)) {
          case 0:
            entry.offset = wild(local);
            break;
          case 1:
            entry.length = wild(local);
            break;
          case 2:
            entry.kind = static_cast<uint16_t>(pick(local, 10));
            break;
          default:
            entry.codec = static_cast<uint8_t>(1 + pick(local, 3));
            break;
        }
      };
      break;
    }
  }
  return image.assemble();
}

// Reads the table through every entry point; returns normally or with a StorageError.
void exercise(Rng& rng, std::string image) {
  const EdgeSstReader reader = EdgeSstReader::open(std::move(image));
  const std::vector<EdgeSstEdge> edges = reader.decode_edges();
  for (const EdgeSstEdge& edge : edges) {
    // Only keys that were decoded are asked for, and the rows are discarded: what counts is
    // whether the call throws.
    if (pick(rng, 4) == 0) reader.edge_rows_of_key(edge.key);
  }
  for (int i = 0; i < 8; ++i) reader.key_ordinal(random_id(rng));
  for (const EdgeSectionEntry& entry : reader.footer().sections) {
    reader.section_bytes(entry.kind, entry.name);
  }
  const auto column = reader.property_column("weight");
  if (column && column->size() != reader.footer().edge_count) {
    // Thrown as a StorageError, so it fails the run for an undamaged table and counts as a refusal
    // for a damaged one.
    throw zelkra::core::StorageError::invariant("property column length disagrees with edges");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is no number parses as 0, and the run then ends successfully after no rounds. The
  // arguments are positional: --messages is seen only after both numbers.
  const uint64_t iterations = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20000;
  const uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  // One generator runs through all rounds, so a failure in round i is replayed with the same seed
  // and at least i + 1 iterations.
  Rng rng(seed);
  uint64_t opened = 0;
  uint64_t refused = 0;
  const bool print_messages = argc > 3 && std::string(argv[3]) == "--messages";
  std::map<std::string, uint64_t> messages;
  for (uint64_t i = 0; i < iterations; ++i) {
    EdgeSstTestImage table = random_table(rng);
    std::string image;
    bool damaged = true;
    // A third of the rounds damages the assembled bytes, a third the structure before assembly,
    // and a third nothing, to catch a reader that refuses too much.
    switch (pick(rng, 3)) {
      case 0:
        image = table.assemble();
        damage_bytes(rng, image);
        break;
      case 1:
        image = damaged_structure(rng, table);
        break;
      default:
        image = table.assemble();
        damaged = false;
        break;
    }
    try {
      exercise(rng, std::move(image));
      ++opened;
    } catch (const zelkra::core::StorageError& e) {
      if (!damaged) {
        std::fprintf(stderr, "iteration %llu: a sound table was refused: %s\n",
                     static_cast<unsigned long long>(i), e.what());
        return 1;
      }
      ++refused;
      if (print_messages) {
        // Numbers vary from round to round: count each message once per text shape.
        std::string text;
        for (const char c : std::string(e.what())) {
          const bool digit = c >= '0' && c <= '9';
          if (!digit) text.push_back(c);
          // A run of digits becomes one '#': "row 120 of 98" is counted as "row # of #".
          if (digit && (text.empty() || text.back() != '#')) text.push_back('#');
        }
        ++messages[text];
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "iteration %llu: unexpected exception: %s\n",
                   static_cast<unsigned long long>(i), e.what());
      return 1;
    }
  }
  for (const auto& [text, count] : messages) {
    std::printf("%8llu  %s\n", static_cast<unsigned long long>(count), text.c_str());
  }
  std::printf("edge SST reader fuzz: %llu rounds, %llu read, %llu refused (seed %llu)\n",
              static_cast<unsigned long long>(iterations), static_cast<unsigned long long>(opened),
              static_cast<unsigned long long>(refused), static_cast<unsigned long long>(seed));
  return 0;
}
