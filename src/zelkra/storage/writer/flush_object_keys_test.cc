// Names pasted into the object keys of a flush (property names, composite tags, edge types)
// never leave their key part: on a local store, every file of a flush lies inside the
// namespace's sst/level0 folder, whatever the names hold and however long they are.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "zelkra/core/json/write_records.h"
#include "zelkra/storage/object_store/local/local_file_object_store.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/testing/test_node_ids.h"
#include "zelkra/storage/testing/test_store_fixtures.h"
#include "zelkra/storage/testing/test_temp_dir.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::storage {
namespace {

using core::Value;
using Kind = catalog::DataType::Kind;

// Always sets indexed, so every property built here gets an equality index, while a unique index
// appears only on request. The index counts asserted after the flush rest on this.
catalog::PropertyDef key_test_property(std::string name, Kind kind, bool unique) {
  catalog::PropertyDef p;
  p.name = std::move(name);
  p.data_type.kind = kind;
  p.unique = unique;
  p.indexed = true;
  return p;
}

// Every regular file below `root` outside the store's own ".zelkra" folder, relative to root.
std::vector<std::filesystem::path> stored_files(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> files;
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    // The iterator is told not to descend before the continue; skipping the entry alone would
    // still list the files inside it.
    if (it->path().filename() == ".zelkra") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) files.push_back(std::filesystem::relative(it->path(), root));
  }
  return files;
}

TEST(FlushObjectKeys, HostileAndLongNamesStayInsideTheNamespace) {
  TestTempDir dir;
  const std::filesystem::path root = dir.path() / "store";
  std::filesystem::create_directories(root);
  auto session = WriterSession::open(MakeHandle(LocalFileObjectStore::open(root)));
  // Pasted raw after a file name prefix in sst/level0/, this would resolve to sst/y: the first
  // ".." cancels the "x" part and the second leaves level0.
  const std::string hostile = "x/../../y";
  // Longer than the 255 bytes that common file systems allow for one file name, so it cannot
  // appear whole in a key part.
  const std::string long_type(300, 'E');

  // A local copy: the session's manifest stays unchanged here, and the indexes reach the flush
  // through its argument.
  catalog::Schema schema = session->manifest().manifest.schema;
  schema.labels["P"] = catalog::LabelDef{
      "P",
      {key_test_property(hostile, Kind::Utf8, true), key_test_property("q", Kind::Int64, false)}};
  schema.indexes.push_back(catalog::IndexDef{"i", "P", {hostile, "q"}});

  // The unique property takes the distinct values v1, v2 and v3, while q is 1 on all three nodes,
  // so its index has a repeated value.
  for (uint64_t n = 1; n <= 3; ++n) {
    session->upsert_node(
        "P", test_node_id(n),
        core::NodeWriteRecord{
            {{hostile, Value::str("v" + std::to_string(n))}, {"q", Value::i64(1)}}, 0, {}});
  }
  session->upsert_edge(long_type, test_node_id(1), test_node_id(2),
                       core::EdgeWriteRecord{{{"w", Value::i64(1)}}, 0});
  ASSERT_TRUE(session->commit_batch());
  session->flush(schema);

  const catalog::Manifest& m = session->manifest().manifest;
  // One table for the nodes and two for the single edge type.
  ASSERT_EQ(m.ssts.size(), 3u);
  const catalog::SstDescriptor& nodes = m.ssts[0];
  ASSERT_EQ(nodes.unique_property_indices.size(), 1u);
  ASSERT_EQ(nodes.equality_property_indices.size(), 2u);
  ASSERT_EQ(nodes.composite_equality_indices.size(), 1u);
  std::vector<std::string> paths;
  for (const auto& sst : m.ssts) paths.push_back(sst.path);
  for (const auto& d : nodes.unique_property_indices) {
    paths.push_back(d.path);
    if (d.paged) paths.push_back(d.paged->path);
  }
  for (const auto& d : nodes.equality_property_indices) {
    paths.push_back(d.path);
    if (d.paged) paths.push_back(d.paged->path);
  }
  for (const auto& d : nodes.composite_equality_indices) paths.push_back(d.path);
  for (const std::string& path : paths) {
    // The search starts just past the prefix, so any further slash means that a name opened a new
    // key part.
    EXPECT_EQ(path.find('/', std::string("sst/level0/").size()), std::string::npos) << path;
    EXPECT_TRUE(object_exists(*session->store().store, session->store().paths.join({path})))
        << path;
  }

  const std::vector<std::filesystem::path> files = stored_files(root);
  size_t table_files = 0;
  for (const std::filesystem::path& file : files) {
    const std::string text = file.generic_string();
    EXPECT_EQ(text.rfind("ns/", 0), 0u) << text;
    // Other files of the namespace only have to lie under ns/; the folder and length checks are
    // for tables and their indexes.
    if (text.rfind("ns/sst/", 0) != 0) continue;
    ++table_files;
    EXPECT_EQ(file.parent_path().generic_string(), "ns/sst/level0") << text;
    EXPECT_LE(file.filename().string().size(), 255u) << text;
  }
  // At least one file per collected path: two names mapped to the same file could leave the count
  // short.
  EXPECT_GE(table_files, paths.size());

  // The namespace opens again and reads what the flush wrote; a second flush works too.
  session.reset();
  auto reopened = WriterSession::open(MakeHandle(LocalFileObjectStore::open(root)));
  const auto node = reopened->snapshot()->nodes().lookup("P", test_node_id(2));
  ASSERT_TRUE(node.has_value());
  // Looked up by the original name, so whatever the keys do to it must not reach the stored
  // record.
  EXPECT_EQ(node->properties.at(hostile).debug(), "Str(\"v2\")");
  reopened->upsert_edge(long_type, test_node_id(2), test_node_id(3),
                        core::EdgeWriteRecord{{{"w", Value::i64(2)}}, 0});
  ASSERT_TRUE(reopened->commit_batch());
  reopened->flush(schema);
  // The second flush holds one edge and no nodes, so it adds only the edge type's two tables: 3 +
  // 2 = 5.
  EXPECT_EQ(reopened->manifest().manifest.ssts.size(), 5u);
}

}  // namespace
}  // namespace zelkra::storage
