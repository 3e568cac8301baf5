// The planner statistics of a "stats" block of a Cypher case file, one fact per line:
//
//   label Person 1000                      a label and its node count
//   property Person email unique indexed   a property of a label given before it; flags and
//            ndv=900 nulls=3 min=1 max=90    counts optional (non-null count: the label's count
//                                            less the nulls; min and max: integer bounds)
//   index person_city_zip Person city zip  an index definition: name, label, properties
//   vector Doc embedding cosine            a vector index: label, property, cosine|dot|euclidean
//   edge KNOWS Person Person 5000 out=2.5 in=2.5
//                                          an edge type: source and target labels ("-": none),
//                                          count, average out- and in-degrees
//   env ZELKRA_WCOJ=1                      an environment variable set while the blocks plan (the
//                                            value: the rest of the line, spaces included)
//
// Node and edge totals are the sums of the label and edge-type counts. Test-only.
#pragma once

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "zelkra/query/optimize/stats/planner_stats.h"

namespace zelkra::query::optimize::testing {

struct CasePlannerSetup {
  PlannerStats stats;
  std::vector<std::pair<std::string, std::string>> env;
};

inline CasePlannerSetup read_case_planner_stats(const std::string& text) {
  CasePlannerSetup out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    if (words.empty()) continue;
    const auto bad = [&] { return std::runtime_error("bad stats line: " + line); };
    const std::string& kind = words[0];
    if (kind == "label" && words.size() == 3) {
      LabelStats& l = out.stats.labels[words[1]];
      l.name = words[1];
      l.node_count = std::stoull(words[2]);
      out.stats.node_count += l.node_count;
    } else if (kind == "property" && words.size() >= 3) {
      auto label = out.stats.labels.find(words[1]);
      if (label == out.stats.labels.end()) throw bad();
      PropertyStats& p = label->second.properties[words[2]];
      p.non_null_count = label->second.node_count;
      for (size_t i = 3; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w == "unique") {
          p.unique = true;
        } else if (w == "indexed") {
          p.indexed = true;
        } else if (w.rfind("ndv=", 0) == 0) {
          p.ndv = std::stoull(w.substr(4));
        } else if (w.rfind("min=", 0) == 0) {
          p.min = catalog::StatScalar::of<catalog::StatScalar::Type::Int64>(
              int64_t{std::stoll(w.substr(4))});
        } else if (w.rfind("max=", 0) == 0) {
          p.max = catalog::StatScalar::of<catalog::StatScalar::Type::Int64>(
              int64_t{std::stoll(w.substr(4))});
        } else if (w.rfind("nulls=", 0) == 0) {
          p.null_count = std::stoull(w.substr(6));
          p.non_null_count =
              p.null_count > label->second.node_count ? 0 : label->second.node_count - p.null_count;
        } else {
          throw bad();
        }
      }
    } else if (kind == "index" && words.size() >= 3) {
      out.stats.indexes.push_back(
          {words[1], words[2], std::vector<std::string>(words.begin() + 3, words.end())});
    } else if (kind == "vector" && words.size() == 4) {
      catalog::VectorIndexDescriptor d;
      d.name = words[1] + "_" + words[2];
      d.label = words[1];
      d.property = words[2];
      if (words[3] == "cosine") {
        d.metric = catalog::VectorMetric::Cosine;
      } else if (words[3] == "dot") {
        d.metric = catalog::VectorMetric::Dot;
      } else if (words[3] == "euclidean") {
        d.metric = catalog::VectorMetric::Euclidean;
      } else {
        throw bad();
      }
      out.stats.vector_indexes.push_back(std::move(d));
    } else if (kind == "edge" && words.size() >= 5) {
      EdgeTypeStats& e = out.stats.edge_types[words[1]];
      e.name = words[1];
      if (words[2] != "-") e.src_label = words[2];
      if (words[3] != "-") e.dst_label = words[3];
      e.edge_count = std::stoull(words[4]);
      out.stats.edge_count += e.edge_count;
      for (size_t i = 5; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w.rfind("out=", 0) == 0) {
          e.avg_out_degree = std::stod(w.substr(4));
        } else if (w.rfind("in=", 0) == 0) {
          e.avg_in_degree = std::stod(w.substr(3));
        } else {
          throw bad();
        }
      }
    } else if (kind == "env" && words.size() >= 2 && words[1].find('=') != std::string::npos) {
      // The value is the rest of the line as written, spaces included.
      const std::string assignment = line.substr(line.find(words[1]));
      const size_t eq = assignment.find('=');
      out.env.emplace_back(assignment.substr(0, eq), assignment.substr(eq + 1));
    } else {
      throw bad();
    }
  }
  return out;
}

// Sets the variables for its lifetime, then puts back what was there.
class ScopedCaseEnv {
 public:
  explicit ScopedCaseEnv(const std::vector<std::pair<std::string, std::string>>& env) {
    for (const auto& [name, value] : env) {
      const char* old = std::getenv(name.c_str());
      saved_.push_back({name, old != nullptr, old != nullptr ? old : ""});
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~ScopedCaseEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->was_set) {
        ::setenv(it->name.c_str(), it->value.c_str(), 1);
      } else {
        ::unsetenv(it->name.c_str());
      }
    }
  }
  ScopedCaseEnv(const ScopedCaseEnv&) = delete;
  ScopedCaseEnv& operator=(const ScopedCaseEnv&) = delete;

 private:
  struct Saved {
    std::string name;
    bool was_set;
    std::string value;
  };
  std::vector<Saved> saved_;
};

}  // namespace zelkra::query::optimize::testing
