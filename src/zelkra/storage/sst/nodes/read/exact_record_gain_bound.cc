#include "zelkra/storage/sst/nodes/read/exact_record_gain_bound.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>

namespace zelkra::storage::sst::nodes {

namespace {

// Bytes of every frame before the block's content: a frame header of at least 6 (magic 4,
// descriptor 1, window descriptor or content size at least 1) and the block header of 3.
constexpr double kFrameAndBlockHeaderBytes = 9;
// A compressed literals section's header, at least.
constexpr double kHuffmanLiteralsHeaderBytes = 3;
// A sequences section that holds a sequence: its count, its modes and a bitstream of a byte.
constexpr double kSequencesWithOneBytes = 3;

// x * log2(x) for the counts of one payload.
const std::array<double, kGainBoundMaxBytes + 1>& x_log2_x() {
  static const auto table = [] {
    std::array<double, kGainBoundMaxBytes + 1> t{};
    for (size_t x = 2; x < t.size(); ++x) t[x] = static_cast<double>(x) * std::log2(double(x));
    return t;
  }();
  return table;
}

// The byte counts of one set of positions.
struct ByteCounts {
  std::array<uint16_t, 256> count{};
  std::array<uint8_t, 256> values{};  // the distinct values, in the order met
  size_t total = 0;
  size_t distinct = 0;
  int largest = -1;  // the largest byte value present

  void add(uint8_t byte) {
    if (count[byte]++ == 0) {
      values[distinct++] = byte;
      largest = std::max<int>(largest, byte);
    }
    ++total;
  }

  // The fewest bits any prefix code spends on these bytes: their order-0 entropy (with room
  // for rounding).
  double entropy_bits() const {
    const auto& t = x_log2_x();
    double bits = t[total];
    for (size_t i = 0; i < distinct; ++i) bits -= t[count[values[i]]];
    return std::max(0.0, bits - 1e-6 * static_cast<double>(total + 1));
  }
};

int highest_set_bit(uint32_t v) { return 31 - __builtin_clz(v); }

// The fewest bits an FSE state step reads for a symbol of normalized count `c` in a table of
// 2^log states: the step's next state lies in [c, 2c).
int fewest_step_bits(int log, uint32_t c) { return log - highest_set_bit(2 * c - 1); }

// The fewest bytes of an FSE-coded tree description that gives `zeros` weights 0 and
// `weighted` others (tables of 2^5 or 2^6 states): the counts' header takes at least two
// bytes, the stream the first state, a step per weight but the last two and its end mark. The
// steps of the zero weights and of the others (taken as one symbol, which only lowers them)
// fall as their counts grow, in bands between powers of two.
int fse_tree_description_bytes(int zeros, int weighted) {
  int fewest_bits = std::numeric_limits<int>::max();
  for (int log = 5; log <= 6; ++log) {
    const uint32_t states = uint32_t{1} << log;
    const auto steps_at = [&](uint32_t c0) {
      if ((zeros > 0 && c0 == 0) || (weighted > 0 && c0 == states)) return;
      const int zero_bits = zeros == 0 || c0 == 0 ? 0 : fewest_step_bits(log, c0);
      const int weight_bits =
          weighted == 0 || c0 == states ? 0 : fewest_step_bits(log, states - c0);
      const int steps =
          zeros * zero_bits + weighted * weight_bits - 2 * std::max(zero_bits, weight_bits);
      fewest_bits = std::min(fewest_bits, log + std::max(0, steps) + 1);
    };
    // Both step counts are constant between the counts where a band starts, for the zero
    // weights at c0 = start and for the others at c0 = states - start + 1; the neighbours are
    // taken too.
    steps_at(0);
    steps_at(states);
    for (uint32_t band = 1; band <= states; band *= 2) {
      const uint32_t start = band / 2 + 1;  // the first count c with 2c - 1 >= band
      for (const uint32_t c0 : {start - 1, start, states - start, states - start + 1}) {
        if (c0 <= states) steps_at(c0);
      }
    }
  }
  return 1 + 2 + (fewest_bits + 7) / 8;
}

// The fewest bytes of a Huffman tree description of `weights` weights (the symbols below the
// largest), `zeros` of them 0 and `weighted` not: stored directly, a weight takes half a byte;
// FSE-coded, as above, kept per pair once worked out (every thread works out the same bytes).
double tree_description_bytes(size_t weights, size_t zeros, size_t weighted) {
  static std::array<std::atomic<uint8_t>, 256 * 256> known{};  // the bytes + 1; 0 unknown
  std::atomic<uint8_t>& slot = known[zeros * 256 + weighted];
  int fse = slot.load(std::memory_order_relaxed) - 1;
  if (fse < 0) {
    fse = fse_tree_description_bytes(static_cast<int>(zeros), static_cast<int>(weighted));
    slot.store(static_cast<uint8_t>(fse + 1), std::memory_order_relaxed);
  }
  const size_t direct = 1 + (weights + 1) / 2;
  return static_cast<double>(std::min<size_t>(direct, static_cast<size_t>(fse)));
}

// The fewest bytes of a Huffman-coded literals section over literals that include `literals`;
// `present` counts the payload's bytes (no literal falls outside them).
double huffman_literals_bytes(const ByteCounts& literals, const ByteCounts& present) {
  // Every byte value below the largest literal that the payload lacks has weight 0; each
  // distinct literal but the largest has a weight.
  size_t present_below = 0;
  for (size_t i = 0; i < present.distinct; ++i) {
    present_below += present.values[i] < literals.largest ? 1 : 0;
  }
  const auto weights = static_cast<size_t>(literals.largest);
  const size_t zeros = weights - present_below;
  const size_t weighted = literals.distinct - 1;
  const double stream = std::ceil((literals.entropy_bits() + 1) / 8);
  return kHuffmanLiteralsHeaderBytes + tree_description_bytes(weights, zeros, weighted) + stream;
}

}  // namespace

bool ZstdGainBound::seen_before(uint32_t window) {
  const uint32_t tagged = uint32_t{generation_} << 24 | window;
  for (uint32_t i = (window * 2654435761u) >> (32 - kSlotsLog);; i = (i + 1) & (kSlots - 1)) {
    if (slots_[i] == tagged) return true;
    if ((slots_[i] >> 24) != generation_) {
      slots_[i] = tagged;
      return false;
    }
  }
}

bool ZstdGainBound::frame_cannot_save_a_quarter(std::string_view payload) {
  const size_t n = payload.size();
  const auto passes = [n](double frame_bytes) { return frame_bytes * 4 <= 3.0 * double(n); };
  // The smallest block content is one byte (an RLE block).
  if (!passes(kFrameAndBlockHeaderBytes + 1)) return true;
  if (n > kGainBoundMaxBytes) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(payload.data());
  ByteCounts all;
  for (size_t i = 0; i < n; ++i) all.add(p[i]);
  if (all.distinct < 2) return false;  // an RLE block

  // A byte a match copies lies in a 3-byte window of the match, which occurs earlier in the
  // payload (matches reach no further back than its start); a byte in no such window is a
  // literal of every frame.
  if (++generation_ == 0) {
    slots_.fill(0);
    generation_ = 1;
  }
  std::array<bool, kGainBoundMaxBytes> copyable;
  std::fill_n(copyable.begin(), n, false);
  for (size_t a = 0; a + 3 <= n; ++a) {
    const uint32_t window = uint32_t{p[a]} | uint32_t{p[a + 1]} << 8 | uint32_t{p[a + 2]} << 16;
    if (seen_before(window)) copyable[a] = copyable[a + 1] = copyable[a + 2] = true;
  }
  ByteCounts literals;
  for (size_t i = 0; i < n; ++i) {
    if (!copyable[i]) literals.add(p[i]);
  }

  // Sequences: the literals include those that no match copies, raw or Huffman-coded (or one
  // repeated byte when they are all the same).
  double literal_section = 1 + static_cast<double>(literals.total);
  if (literals.distinct <= 1) {
    literal_section = 2;
  } else {
    literal_section = std::min(literal_section, huffman_literals_bytes(literals, all));
  }
  if (passes(kFrameAndBlockHeaderBytes + literal_section + kSequencesWithOneBytes)) return false;
  // No sequence: every byte is a literal, Huffman-coded (raw literals make the block larger
  // than the payload), and the sequences section is its one count byte.
  return !passes(kFrameAndBlockHeaderBytes + huffman_literals_bytes(all, all) + 1);
}

}  // namespace zelkra::storage::sst::nodes
