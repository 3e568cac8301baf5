/*
 * Turns stored label ids into names; the set orders them by bytes and merges repeats, whatever
 * order the ids had.
 */
#include "zelkra/storage/record/node_record.h"

namespace zelkra::storage {

std::set<std::string> label_names_from_ids(const std::vector<uint32_t>& ids,
                                           const catalog::LabelDict& dict) {
  std::set<std::string> names;
  for (uint32_t id : ids) {
    if (const std::string* name = dict.name_of(id)) names.insert(*name);
  }
  return names;
}

}  // namespace zelkra::storage
