#include "zelkra/graph/betweenness.h"

#include <cstdint>
#include <limits>

#include "zelkra/graph/dense_lists.h"

namespace zelkra::graph {
namespace {

constexpr uint32_t kUnvisited = std::numeric_limits<uint32_t>::max();

// One source's search and accumulation. The arrays are shared by every source and left as
// found: only the nodes this source reached are touched, and they are reset on the way out.
class BrandesRun {
 public:
  BrandesRun(const DenseLists& out, const InterruptCheck& interrupted)
      : out_(out),
        sigma_(out.node_count(), 0.0),
        delta_(out.node_count(), 0.0),
        dist_(out.node_count(), kUnvisited),
        pred_start_(in_list_starts(out)),
        pred_count_(out.node_count(), 0),
        preds_(out.entry_count()),
        score_(out.node_count(), 0.0),
        poll_(interrupted) {
    order_.reserve(out.node_count());
  }

  // False when interrupted.
  bool add_source(uint32_t s) {
    if (!search(s)) return false;
    accumulate(s);
    for (const uint32_t v : order_) {
      sigma_[v] = 0.0;
      delta_[v] = 0.0;
      dist_[v] = kUnvisited;
      pred_count_[v] = 0;
    }
    order_.clear();
    return !poll_.now();
  }

  std::vector<double> take_scores() { return std::move(score_); }

 private:
  // Breadth-first from s. `order_` is at once the queue (read from `head`) and the visit
  // stack: nodes enter it in the order they are first reached, which is the order they leave
  // the queue, so it ends up holding them by non-decreasing distance.
  bool search(uint32_t s) {
    sigma_[s] = 1.0;
    dist_[s] = 0;
    order_.push_back(s);
    for (size_t head = 0; head < order_.size(); ++head) {
      const uint32_t v = order_[head];
      const uint32_t next = dist_[v] + 1;
      const double sigma_v = sigma_[v];
      for (const uint32_t w : out_.list(v)) {
        if (dist_[w] == kUnvisited) {
          dist_[w] = next;
          order_.push_back(w);
        }
        if (dist_[w] == next) {
          sigma_[w] += sigma_v;
          preds_[pred_start_[w] + pred_count_[w]++] = v;
        }
        if (poll_.step()) return false;
      }
    }
    return true;
  }

  // Dependencies from the farthest nodes back, each predecessor in the order it was found.
  void accumulate(uint32_t s) {
    for (size_t i = order_.size(); i-- > 0;) {
      const uint32_t w = order_[i];
      const double carried = delta_[w] + 1.0;
      const double sigma_w = sigma_[w];
      const uint32_t* pred = preds_.data() + pred_start_[w];
      for (uint32_t k = 0; k < pred_count_[w]; ++k) {
        const uint32_t v = pred[k];
        delta_[v] = delta_[v] + carried * (sigma_[v] / sigma_w);
      }
      if (w != s) score_[w] += delta_[w];
    }
  }

  // Each node's predecessors fit in the slots of its incoming entries: an entry v -> w
  // names v at most once per source, when v leaves the queue.
  static std::vector<uint64_t> in_list_starts(const DenseLists& out) {
    std::vector<uint64_t> start(out.node_count() + 1, 0);
    for (const uint32_t w : out.targets()) ++start[w + 1];
    for (size_t i = 1; i < start.size(); ++i) start[i] += start[i - 1];
    return start;
  }

  const DenseLists& out_;
  std::vector<double> sigma_;
  std::vector<double> delta_;
  std::vector<uint32_t> dist_;
  std::vector<uint64_t> pred_start_;
  std::vector<uint32_t> pred_count_;
  std::vector<uint32_t> preds_;
  std::vector<double> score_;
  std::vector<uint32_t> order_;
  InterruptPoll poll_;
};

}  // namespace

std::optional<std::vector<double>> betweenness(const GraphProjection& projection,
                                               const InterruptCheck& interrupted) {
  const size_t n = projection.node_count();
  if (n == 0) return std::vector<double>{};
  const DenseLists out = DenseLists::out_lists(projection);
  BrandesRun run(out, interrupted);
  for (uint32_t s = 0; s < n; ++s) {
    if (!run.add_source(s)) return std::nullopt;
  }
  return run.take_scores();
}

}  // namespace zelkra::graph
