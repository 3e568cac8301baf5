/*
 * Checks what merge_nodes_in_place leaves in the caller's rows when one row is refused. The test
 * keeps a copy of the rows, lets the call throw at a known row, then compares each row before and
 * after that one with the copy. Rows staged before the refusal must hold their properties minus
 * the Nulls, and rows after it must be exactly as they were given.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/testing/test_node_ids.h"
#include "zelkra/storage/testing/test_store_fixtures.h"
#include "zelkra/storage/testing/writer_session_test_peer.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::storage {
namespace {

using core::PropertyMap;
using core::Value;

// Takes the map by value, so the erasing never reaches the copy in `given`.
PropertyMap without_nulls(PropertyMap properties) {
  std::erase_if(properties, [](const auto& p) { return p.second.kind() == Value::Kind::Null; });
  return properties;
}

// Enough rows for the records to be encoded ahead on the pool; a row with a Null now and then,
// and one that cannot be stored near the end.
TEST(MergeNodesInPlace, LeavesTheStagedRowsPropertiesInTheirRows) {
  constexpr size_t kRows = 3000;
  constexpr size_t kRefused = 2900;
  std::vector<NodeUpsertRow> rows;
  for (size_t i = 0; i < kRows; ++i) {
    PropertyMap properties{{"n", Value::i64(static_cast<int64_t>(i))},
                           {"text", Value::str(std::string(i % 40, 't'))}};
    if (i % 7 == 0) properties.emplace("gone", Value::null());
    // Overwrites "n", which emplace would leave alone. Row 2900 is 7 * 414 + 2, so it carries no
    // Null and is not passed over by the encoding ahead.
    if (i == kRefused) properties.insert_or_assign("n", Value::f64(std::nan("")));
    rows.push_back({test_node_id(static_cast<uint8_t>(i % 250), static_cast<uint8_t>(i / 250)),
                    std::move(properties)});
  }
  const std::vector<NodeUpsertRow> given = rows;

  auto session = WriterSession::open(MakeHandle(std::make_shared<InMemoryObjectStore>()));
  EXPECT_THROW(session->merge_nodes_in_place("Person", rows), core::StorageError);
  // One pending entry per row before the refused one, and nothing from it or the rows behind it.
  EXPECT_EQ(test_peer(*session).batch().pending.size(), kRefused);
  for (size_t i = 0; i < kRows; ++i) {
    if (i < kRefused) {
      EXPECT_EQ(core::Value::map(rows[i].properties).debug(),
                core::Value::map(without_nulls(given[i].properties)).debug())
          << i;
    } else if (i > kRefused) {
      EXPECT_EQ(core::Value::map(rows[i].properties).debug(),
                core::Value::map(given[i].properties).debug())
          << i;
    }
  }
}

}  // namespace
}  // namespace zelkra::storage
