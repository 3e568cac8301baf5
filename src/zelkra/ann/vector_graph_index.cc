/*
 * Decodes the serialized vector graph into an index, in three stages. The body is first parsed
 * into a plain struct with little judgement of its contents, then checked as a whole, and only
 * then moved into the index. The checks share the row count n taken from the vectors, against
 * which node ids, adjacency lists, the entry point and filter postings are measured. The squared
 * norms found while checking f32 vectors are reused to extend the rows for "dot-mips". A failed
 * check throws, so no partly filled index reaches the caller.
 */
#include "zelkra/ann/vector_graph_index.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "zelkra/core/codec/binary_codec.h"
#include "zelkra/core/errors/storage_error.h"

namespace zelkra::ann {
namespace {

using core::BinaryReader;
using core::StorageError;

// The body as read, before validation: vectors flattened with their lengths kept, so a vector
// of the wrong length is still seen by the checks in their order.
struct RawGraphBody {
  uint32_t dim = 0;
  std::string metric;
  std::vector<core::NodeId> node_ids;
  bool int8 = false;
  std::vector<float> values;          // F32 vectors, back to back
  std::vector<int8_t> codes;          // Int8 code vectors, back to back
  // One entry per row even when the row is empty, so its size is the row count that decode
  // compares with the ids and adjacency lists.
  std::vector<uint64_t> row_lengths;  // per vector or code vector
  std::vector<float> scales;
  std::vector<std::vector<uint32_t>> adjacency;
  uint32_t entry = 0;
  FilterPostings filters;
};

// Appends to `out` without clearing it. read_body relies on this to lay successive vectors back to
// back in one buffer, taking each vector's length from the growth of that buffer.
template <class T, class ReadOne>
void read_list(BinaryReader& in, std::vector<T>& out, ReadOne read_one) {
  const uint64_t count = in.count();
  out.reserve(out.size() + BinaryReader::reservation(count, sizeof(T)));
  for (uint64_t i = 0; i < count; ++i) out.push_back(read_one());
}

// Fills only the list that belongs to the kind read, ordinals for a sparse posting and 64-bit
// words for a dense one; the other stays empty.
FilterPosting read_posting(BinaryReader& in) {
  FilterPosting posting;
  posting.kind = static_cast<FilterPosting::Kind>(in.variant(2));
  if (posting.kind == FilterPosting::Kind::Sparse) {
    read_list(in, posting.ordinals, [&] { return in.u32(); });
  } else {
    read_list(in, posting.words, [&] { return in.u64(); });
  }
  return posting;
}

// The reads follow the order of the fields in the bytes, so moving one changes the format that is
// accepted. Filters are read only when `with_filters` is set; otherwise the map stays empty.
RawGraphBody read_body(BinaryReader& in, bool with_filters) {
  RawGraphBody body;
  body.dim = in.u32();
  body.metric = std::string(in.string());
  read_list(in, body.node_ids, [&] { return core::NodeId{in.array16()}; });
  body.int8 = in.variant(2) == 1;
  if (!body.int8) {
    const uint64_t rows = in.count();
    body.row_lengths.reserve(BinaryReader::reservation(rows, sizeof(uint64_t)));
    for (uint64_t r = 0; r < rows; ++r) {
      const size_t before = body.values.size();
      read_list(in, body.values, [&] { return in.f32(); });
      body.row_lengths.push_back(body.values.size() - before);
    }
  } else {
    const uint64_t rows = in.count();
    body.row_lengths.reserve(BinaryReader::reservation(rows, sizeof(uint64_t)));
    for (uint64_t r = 0; r < rows; ++r) {
      const size_t before = body.codes.size();
      read_list(in, body.codes, [&] { return static_cast<int8_t>(in.u8()); });
      body.row_lengths.push_back(body.codes.size() - before);
    }
    read_list(in, body.scales, [&] { return in.f32(); });
  }
  read_list(in, body.adjacency, [&] {
    std::vector<uint32_t> neighbours;
    read_list(in, neighbours, [&] { return in.u32(); });
    return neighbours;
  });
  body.entry = in.u32();
  if (with_filters) {
    const uint64_t properties = in.count();
    for (uint64_t p = 0; p < properties; ++p) {
      std::string property(in.string());
      std::map<std::string, FilterPosting> postings;
      const uint64_t keys = in.count();
      for (uint64_t i = 0; i < keys; ++i) {
        std::string key(in.string());
        // A repeated key keeps its last posting. std::move here is only a cast, so `key` is intact
        // whether or not read_posting runs first.
        postings.insert_or_assign(std::move(key), read_posting(in));
      }
      body.filters.insert_or_assign(std::move(property), std::move(postings));
    }
  }
  in.expect_end();
  return body;
}

// Being noreturn lets metric_code end in a call to it without returning a value.
[[noreturn]] void fail(std::string message) { throw StorageError::invariant(std::move(message)); }

// "dot" and "dot-mips" share code 1 and differ only in `mips`. Later code depends on the numbers:
// int8 storage needs 0, and 2 selects the euclidean storage.
uint8_t metric_code(const std::string& metric, bool& mips) {
  mips = false;
  if (metric == "cosine") return 0;
  if (metric == "dot") return 1;
  if (metric == "dot-mips") {
    mips = true;
    return 1;
  }
  if (metric == "euclidean") return 2;
  fail(fmt::format("vector graph unknown metric: {}", metric));
}

// Checks the f32 vectors in order; returns each vector's single-precision sum of squares.
std::vector<float> check_f32_vectors(const RawGraphBody& body) {
  std::vector<float> squares;
  squares.reserve(body.row_lengths.size());
  size_t at = 0;
  for (size_t i = 0; i < body.row_lengths.size(); ++i) {
    const uint64_t length = body.row_lengths[i];
    // This comes before the components are read, so every row that passes has exactly `dim`
    // values, which the slicing in extend_for_inner_product needs.
    if (length != body.dim) {
      fail(fmt::format("vector graph f32 vector {} has dimension {} (expected {})", i, length,
                       body.dim));
    }
    float sum = 0.0f;
    for (uint64_t j = 0; j < length; ++j) {
      const float x = body.values[at + j];
      if (!std::isfinite(x))
        fail(fmt::format("vector graph f32 vector {} has a non-finite component", i));
      // Finite components can still overflow the f32 sum: 2e19 squared is 4e38, above the largest
      // f32 of about 3.4e38, so such a vector is refused.
      sum += x * x;
      if (!std::isfinite(sum))
        fail(fmt::format("vector graph f32 vector {} has a non-finite norm", i));
    }
    squares.push_back(sum);
    at += length;
  }
  return squares;
}

// Checks each row's length, scale, codes and norm in that order, with `at` as the start of the row
// in the flattened codes.
void check_int8_vectors(const RawGraphBody& body, uint8_t metric) {
  if (metric != 0) fail("vector graph int8 storage requires the cosine metric");
  // The loop reads scales[i] for each row, so the counts must agree first.
  if (body.scales.size() != body.row_lengths.size())
    fail("vector graph int8 codes/scales mismatch");
  size_t at = 0;
  for (size_t i = 0; i < body.row_lengths.size(); ++i) {
    const uint64_t length = body.row_lengths[i];
    if (length != body.dim) {
      fail(fmt::format("vector graph int8 code {} has dimension {} (expected {})", i, length,
                       body.dim));
    }
    const float scale = body.scales[i];
    // NaN < 0 is false, so the sign test alone would let a NaN scale through.
    if (!std::isfinite(scale) || scale < 0.0f) {
      fail(fmt::format("vector graph int8 code {} has an invalid scale", i));
    }
    const std::span<const int8_t> codes(body.codes.data() + at, length);
    // A zero scale makes the norm below 0 whatever the codes are, so it is accepted only with
    // all-zero codes.
    if (scale == 0.0f && std::any_of(codes.begin(), codes.end(), [](int8_t c) { return c != 0; })) {
      fail(fmt::format("vector graph int8 code {} has non-zero components at zero scale", i));
    }
    float squares = 0.0f;
    for (const int8_t c : codes) squares += static_cast<float>(c) * static_cast<float>(c);
    // A finite scale can still give an infinite norm: scale 1e38 with a single code of 100 gives
    // 1e40, beyond f32.
    if (!std::isfinite(scale * std::sqrt(squares))) {
      fail(fmt::format("vector graph int8 code {} has a non-finite norm", i));
    }
    at += length;
  }
}

// Sorts ordinals instead of the ids, which must keep their row order; equal ids end up next to
// each other, so comparing neighbours finds every duplicate.
void check_distinct_ids(const std::vector<core::NodeId>& ids) {
  std::vector<uint32_t> order(ids.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return ids[a] < ids[b]; });
  for (size_t i = 1; i < order.size(); ++i) {
    if (ids[order[i - 1]] == ids[order[i]]) fail("vector graph contains duplicate node ids");
  }
}

// Needs one list per row, which decode has checked by the time it calls this. One stamp array
// serves all lists without being cleared, since each list marks with its own number.
void check_adjacency(const std::vector<std::vector<uint32_t>>& adjacency, uint32_t n) {
  // stamp[v] == j marks v as already seen in list j; n never names a list.
  std::vector<uint32_t> stamp(n, n);
  for (uint32_t j = 0; j < n; ++j) {
    const std::vector<uint32_t>& list = adjacency[j];
    // Inside the loop n is at least 1, so n - 1 does not wrap. A list with no self-loop and no
    // duplicates cannot be longer than that.
    if (list.size() > uint64_t{n} - 1)
      fail(fmt::format("vector graph adjacency {} exceeds the corpus", j));
    for (const uint32_t v : list) {
      // The range test must come first, because v then indexes `stamp`.
      if (v >= n) fail(fmt::format("vector graph adjacency {} has an out-of-range neighbor", j));
      if (v == j) fail(fmt::format("vector graph adjacency {} contains a self-loop", j));
      if (stamp[v] == j)
        fail(fmt::format("vector graph adjacency {} contains a duplicate neighbor", j));
      stamp[v] = j;
    }
  }
}

// Makes sure no posting names a row at or past n. Dense postings may hold fewer words than the
// corpus needs, but not more.
void check_filters(const FilterPostings& filters, uint64_t n) {
  const uint64_t words = (n + 63) / 64;
  for (const auto& [property, postings] : filters) {
    for (const auto& [key, posting] : postings) {
      if (posting.kind == FilterPosting::Kind::Dense) {
        if (posting.words.size() > words) fail("vector graph dense filter posting exceeds corpus");
        // Only a full-length posting with a partly used last word can have stray bits. For n = 70
        // there are 2 words, and the last may use only its low 70 % 64 = 6 bits. When n is a
        // multiple of 64 every bit is valid, and a shift by 0 would wrongly reject set bits.
        if (posting.words.size() == words && words > 0 && n % 64 != 0 &&
            (posting.words.back() >> (n % 64)) != 0) {
          fail("vector graph dense filter posting has out-of-range bits");
        }
        continue;
      }
      const std::vector<uint32_t>& ords = posting.ordinals;
      const bool ascending =
          std::adjacent_find(ords.begin(), ords.end(),
                             [](uint32_t a, uint32_t b) { return a >= b; }) == ords.end();
      // Strict ascent rules out duplicates and makes the last ordinal the largest, so comparing
      // that one with n covers the whole list.
      if (!ascending || (!ords.empty() && ords.back() >= n)) {
        fail("vector graph sparse filter posting is invalid");
      }
    }
  }
}

// "dot-mips": every vector gains the component sqrt(max(M - s, 0)), M the largest squared norm
// and s its own, so all have one norm and the cosine against a query extended by 0.0 orders
// the vectors by their inner product with the query.
std::vector<float> extend_for_inner_product(const std::vector<float>& values,
                                            const std::vector<float>& squares, size_t dim) {
  float largest = 0.0f;
  for (const float s : squares) largest = std::max(largest, s);
  std::vector<float> out;
  out.reserve(values.size() + squares.size());
  for (size_t i = 0; i < squares.size(); ++i) {
    out.insert(out.end(), values.begin() + i * dim, values.begin() + (i + 1) * dim);
    // With squared norms 9 and 25, the first row gains sqrt(25 - 9) = 4 and the second gains 0, so
    // both have squared norm 25.
    out.push_back(std::sqrt(std::max(largest - squares[i], 0.0f)));
  }
  return out;
}

}  // namespace

// The order of the checks matters: counts are compared before any list is indexed by row, and n is
// bounded before it is narrowed to 32 bits. Nothing leaves `body` until all checks have passed.
VectorGraphIndex VectorGraphIndex::decode(std::string_view bytes) {
  if (bytes.size() < 8) fail("vector graph body too short for magic");
  const std::string_view magic = bytes.substr(0, 8);
  // The V4 body ends with filter postings and the V3 body does not, so an index decoded from V3
  // has no filters.
  const bool v4 = magic == kVectorGraphMagicV4;
  if (!v4 && magic != kVectorGraphMagicV3) {
    std::vector<unsigned> listed;
    // Going through unsigned char prints a byte such as 0xFF as 255 even where char is signed.
    for (const char c : magic) listed.push_back(static_cast<unsigned char>(c));
    fail(fmt::format("vector graph magic mismatch: [{}]", fmt::join(listed, ", ")));
  }
  RawGraphBody body;
  // The try covers only the parsing, so decode errors are rethrown as storage errors while the
  // checks below throw theirs directly.
  try {
    BinaryReader in(bytes.substr(8));
    body = read_body(in, v4);
  } catch (const core::BinaryDecodeError& e) {
    fail(fmt::format("{}vector graph decode failed: {}", v4 ? "" : "legacy ", e.what()));
  }

  VectorGraphIndex index;
  index.metric_ = metric_code(body.metric, index.mips_);
  const uint64_t n = body.row_lengths.size();
  if (n != body.node_ids.size() || n != body.adjacency.size()) {
    fail("vector graph body length mismatch");
  }
  // Rows are named by u32 in adjacency lists and sparse postings, and check_adjacency also uses n
  // itself as a stamp that matches no list.
  if (n > 0xFFFFFFFFull) fail("vector graph exceeds the u32 ordinal space");
  if (n > 0 && body.entry >= n) fail("vector graph entry out of range");
  if (n == 0 && body.entry != 0) fail("empty vector graph has a non-zero entry point");
  std::vector<float> squares;
  if (body.int8) {
    check_int8_vectors(body, index.metric_);
  } else {
    squares = check_f32_vectors(body);
  }
  check_distinct_ids(body.node_ids);
  check_adjacency(body.adjacency, static_cast<uint32_t>(n));
  check_filters(body.filters, n);

  NavigationStorage& storage = index.storage_;
  storage.width = body.dim;
  if (body.int8) {
    storage.kind = NavigationStorage::Kind::Int8;
    storage.codes = std::move(body.codes);
    storage.scales = std::move(body.scales);
  } else if (index.metric_ == 2) {
    storage.kind = NavigationStorage::Kind::F32Euclidean;
    storage.values = std::move(body.values);
  } else {
    storage.kind = NavigationStorage::Kind::F32Cosine;
    if (index.mips_) {
      // `squares` was filled by check_f32_vectors, since "dot-mips" passes the int8 check's cosine
      // requirement never and so always has f32 rows here.
      storage.values = extend_for_inner_product(body.values, squares, body.dim);
      // Each row is now one float longer, so the width must grow with it or every row after the
      // first would be read from the wrong place.
      storage.width = size_t{body.dim} + 1;
    } else {
      storage.values = std::move(body.values);
    }
  }
  index.metric_name_ = std::move(body.metric);
  index.node_ids_ = std::move(body.node_ids);
  index.adjacency_ = std::move(body.adjacency);
  index.entry_ = body.entry;
  index.filters_ = std::move(body.filters);
  // Stays the dimension read from the body, so for "dot-mips" it is one less than storage.width.
  index.dim_ = body.dim;
  return index;
}

}  // namespace zelkra::ann
