#include "zelkra/query/vector_search/filtered_vector_search.h"

namespace zelkra::query::exec {

std::optional<std::vector<Row>> filtered_vector_search(const storage::Snapshot&,
                                                       const FilteredVectorSearch&) {
  return std::nullopt;
}

}  // namespace zelkra::query::exec
