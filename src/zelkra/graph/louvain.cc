#include "zelkra/graph/louvain.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "zelkra/graph/dense_lists.h"

namespace zelkra::graph {
namespace {

constexpr uint32_t kUnset = std::numeric_limits<uint32_t>::max();
// A candidate must gain more than this beyond the best so far to replace it.
constexpr double kGainEpsilon = 2.220446049250313e-16;

// One level's graph: per node an undirected list of (neighbour, weight) entries, each edge
// listed at both ends, and its self-loop weight apart.
struct LevelGraph {
  std::vector<uint64_t> offsets;  // node_count() + 1
  std::vector<uint32_t> neighbour;
  std::vector<double> weight;
  std::vector<double> self_loop;

  size_t node_count() const { return self_loop.size(); }
  uint64_t begin(uint32_t i) const { return offsets[i]; }
  uint64_t end(uint32_t i) const { return offsets[i + 1]; }
};

// The first level from the projection's entries, visited in node-list order and list order;
// `total` receives the sum of every entry's weight, self-loops included.
LevelGraph first_level(const GraphProjection& projection, double& total) {
  const size_t n = projection.node_count();
  LevelGraph g;
  g.self_loop.assign(n, 0.0);
  g.offsets.assign(n + 1, 0);
  for (uint32_t u = 0; u < n; ++u) {
    for (const Neighbour& e : projection.neighbours(u)) {
      if (e.node == u) continue;
      ++g.offsets[u + 1];
      ++g.offsets[e.node + 1];
    }
  }
  for (size_t i = 1; i <= n; ++i) g.offsets[i] += g.offsets[i - 1];
  g.neighbour.resize(g.offsets[n]);
  g.weight.resize(g.offsets[n]);
  std::vector<uint64_t> cursor(g.offsets.begin(), g.offsets.end() - 1);
  total = 0.0;
  for (uint32_t u = 0; u < n; ++u) {
    for (const Neighbour& e : projection.neighbours(u)) {
      total += e.weight;
      if (e.node == u) {
        g.self_loop[u] += e.weight;
        continue;
      }
      const uint32_t v = static_cast<uint32_t>(e.node);
      g.neighbour[cursor[u]] = v;
      g.weight[cursor[u]++] = e.weight;
      g.neighbour[cursor[v]] = u;
      g.weight[cursor[v]++] = e.weight;
    }
  }
  return g;
}

// Sums of weights per community for one node's list: a dense array addressed through `slot`,
// holding only the communities met, in the order met. A community whose sum is exactly 0.0
// is still met.
class Tally {
 public:
  explicit Tally(size_t communities) : slot_(communities, kUnset) {}

  void add(uint32_t community, double w) {
    uint32_t& s = slot_[community];
    if (s == kUnset) {
      s = static_cast<uint32_t>(met_.size());
      met_.push_back({community, 0.0});
    }
    met_[s].sum += w;
  }
  double of(uint32_t community) const {
    const uint32_t s = slot_[community];
    return s == kUnset ? 0.0 : met_[s].sum;
  }
  bool empty() const { return met_.empty(); }
  void clear() {
    for (const Met& m : met_) slot_[m.community] = kUnset;
    met_.clear();
  }

  struct Met {
    uint32_t community;
    double sum;
  };
  std::span<Met> met() { return met_; }

 private:
  std::vector<uint32_t> slot_;
  std::vector<Met> met_;
};

class LouvainRun {
 public:
  LouvainRun(const LouvainParameters& parameters, double total_weight,
             const InterruptCheck& interrupted)
      : max_levels_(std::max<uint64_t>(parameters.max_levels, 1)),
        max_sweeps_(std::max<uint64_t>(parameters.max_iterations, 1)),
        tolerance_(parameters.tolerance),
        m_(total_weight),
        two_m_(2.0 * total_weight),
        poll_(interrupted) {}

  // Runs the levels on `g`, updating `membership` (projected node -> level node); false when
  // interrupted.
  bool run(LevelGraph g, std::vector<uint32_t>& membership) {
    double previous = -std::numeric_limits<double>::infinity();
    for (uint64_t level = 1;; ++level) {
      const size_t n = g.node_count();
      strengths(g);
      community_.resize(n);
      total_.resize(n);
      for (uint32_t i = 0; i < n; ++i) {
        community_[i] = i;
        total_[i] = strength_[i];
      }
      bool moved = false;
      for (uint64_t sweep = 1;; ++sweep) {
        const std::optional<bool> swept = sweep_once(g);
        if (!swept) return false;
        moved = moved || *swept;
        if (!*swept || sweep >= max_sweeps_) break;
      }
      const uint32_t count = renumber(n);
      for (uint32_t& member : membership) member = community_[member];
      const double q = modularity(g, count);
      if (!moved || count == n) return true;
      if (tolerance_ > q - previous) return true;
      previous = q;
      if (level >= max_levels_) return true;
      g = aggregate(g, count);
    }
  }

 private:
  void strengths(const LevelGraph& g) {
    strength_.assign(g.node_count(), 0.0);
    for (uint32_t i = 0; i < g.node_count(); ++i) {
      double k = 0.0;
      for (uint64_t e = g.begin(i); e < g.end(i); ++e) k += g.weight[e];
      strength_[i] = k + 2.0 * g.self_loop[i];
    }
  }

  // One sweep over the nodes in index order: nullopt when interrupted, else whether a node
  // moved.
  std::optional<bool> sweep_once(const LevelGraph& g) {
    Tally tally(g.node_count());
    bool moved = false;
    for (uint32_t i = 0; i < g.node_count(); ++i) {
      const uint32_t own = community_[i];
      for (uint64_t e = g.begin(i); e < g.end(i); ++e) {
        tally.add(community_[g.neighbour[e]], g.weight[e]);
        if (poll_.step()) return std::nullopt;
      }
      const double k = strength_[i];
      total_[own] = total_[own] - k;
      const uint32_t best = tally.empty() ? own : best_community(own, k, tally);
      total_[best] = total_[best] + k;
      if (best != own) {
        community_[i] = best;
        moved = true;
      }
      tally.clear();
    }
    return moved;
  }

  double gain(double tallied, uint32_t c, double k) const {
    return tallied - total_[c] * k / two_m_;
  }

  // Own community first, then the others by ascending number; a later candidate wins only by
  // more than kGainEpsilon. When one candidate beats every other by that margin it is the
  // outcome whatever the order, and no sort is needed.
  uint32_t best_community(uint32_t own, double k, Tally& tally) {
    const double own_gain = gain(tally.of(own), own, k);
    uint32_t top = own;
    double top_gain = own_gain;
    double runner_up = -std::numeric_limits<double>::infinity();
    bool plain = !std::isnan(own_gain);
    for (const Tally::Met& met : tally.met()) {
      if (met.community == own) continue;
      const double g = gain(met.sum, met.community, k);
      if (std::isnan(g)) plain = false;
      if (g > top_gain) {
        runner_up = top_gain;
        top_gain = g;
        top = met.community;
      } else if (g > runner_up) {
        runner_up = g;
      }
    }
    if (plain && top_gain > runner_up + kGainEpsilon) return top;

    std::span<Tally::Met> met = tally.met();
    std::sort(met.begin(), met.end(),
              [](const Tally::Met& a, const Tally::Met& b) { return a.community < b.community; });
    uint32_t best = own;
    double best_gain = own_gain;
    for (const Tally::Met& m : met) {
      if (m.community == own) continue;
      const double g = gain(m.sum, m.community, k);
      if (g > best_gain + kGainEpsilon) {
        best = m.community;
        best_gain = g;
      }
    }
    return best;
  }

  // Communities numbered 0.. in the order of their first member; returns their count.
  uint32_t renumber(size_t n) {
    std::vector<uint32_t> number(n, kUnset);
    uint32_t next = 0;
    for (uint32_t& c : community_) {
      if (number[c] == kUnset) number[c] = next++;
      c = number[c];
    }
    return next;
  }

  // Fills internal_ (self-loops plus half of the inner list entries) and returns Q.
  double modularity(const LevelGraph& g, uint32_t count) {
    internal_.assign(count, 0.0);
    std::vector<double> tot(count, 0.0);
    for (uint32_t i = 0; i < g.node_count(); ++i) {
      const uint32_t c = community_[i];
      internal_[c] += g.self_loop[i];
      for (uint64_t e = g.begin(i); e < g.end(i); ++e) {
        if (community_[g.neighbour[e]] == c) internal_[c] += 0.5 * g.weight[e];
      }
      tot[c] += strength_[i];
    }
    double q = 0.0;
    for (uint32_t c = 0; c < count; ++c) {
      const double share = tot[c] / two_m_;
      q += internal_[c] / m_ - share * share;
    }
    return q;
  }

  // One node per community: its self-loop the community's inner weight, its list one summed
  // entry per other community its members reach, by ascending community.
  LevelGraph aggregate(const LevelGraph& g, uint32_t count) {
    std::vector<uint64_t> first(count + 1, 0);
    for (const uint32_t c : community_) ++first[c + 1];
    for (uint32_t c = 1; c <= count; ++c) first[c] += first[c - 1];
    std::vector<uint32_t> members(g.node_count());
    {
      std::vector<uint64_t> cursor(first.begin(), first.end() - 1);
      for (uint32_t i = 0; i < g.node_count(); ++i) members[cursor[community_[i]]++] = i;
    }
    LevelGraph next;
    next.self_loop = internal_;
    next.offsets.assign(count + 1, 0);
    Tally links(count);
    for (uint32_t c = 0; c < count; ++c) {
      for (uint64_t k = first[c]; k < first[c + 1]; ++k) {
        const uint32_t i = members[k];
        for (uint64_t e = g.begin(i); e < g.end(i); ++e) {
          const uint32_t d = community_[g.neighbour[e]];
          if (d != c) links.add(d, g.weight[e]);
        }
      }
      std::span<Tally::Met> met = links.met();
      std::sort(met.begin(), met.end(),
                [](const Tally::Met& a, const Tally::Met& b) { return a.community < b.community; });
      for (const Tally::Met& m : met) {
        next.neighbour.push_back(m.community);
        next.weight.push_back(m.sum);
      }
      next.offsets[c + 1] = next.neighbour.size();
      links.clear();
    }
    return next;
  }

  const uint64_t max_levels_;
  const uint64_t max_sweeps_;
  const double tolerance_;
  const double m_;
  const double two_m_;
  InterruptPoll poll_;
  std::vector<double> strength_;
  std::vector<uint32_t> community_;
  std::vector<double> total_;
  std::vector<double> internal_;
};

}  // namespace

std::optional<std::vector<uint64_t>> louvain(const GraphProjection& projection,
                                             const LouvainParameters& parameters,
                                             const InterruptCheck& interrupted) {
  const size_t n = projection.node_count();
  require_32_bit_indices(n);
  std::vector<uint64_t> result(n);
  double m = 0.0;
  LevelGraph first = first_level(projection, m);
  if (n == 0 || !(m > 0.0)) {
    for (uint64_t i = 0; i < n; ++i) result[i] = i;
    return result;
  }
  std::vector<uint32_t> membership(n);
  for (uint32_t i = 0; i < n; ++i) membership[i] = i;
  LouvainRun run(parameters, m, interrupted);
  if (!run.run(std::move(first), membership)) return std::nullopt;

  std::vector<uint32_t> number(n, kUnset);
  uint32_t next = 0;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t& c = number[membership[i]];
    if (c == kUnset) c = next++;
    result[i] = c;
  }
  return result;
}

}  // namespace zelkra::graph
