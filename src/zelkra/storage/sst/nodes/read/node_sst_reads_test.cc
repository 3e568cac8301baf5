/*
 * Builds node SST tables in memory from generated rows and checks that each way of reading them
 * returns the right rows, fetches no more than expected and fails with the right error. Rows pass
 * from reads_rows_of through write_table into a Table, whose input the reads take, and row_numbers
 * turns the resulting batches back into row indexes to compare. Because row n carries id_of(n), a
 * row's index, its ordinal and its id all stand for the same number. The stream and object tests
 * put the same bytes into a CountedObject, whose counters show how many requests and bytes a read
 * cost.
 */
#include "zelkra/storage/sst/nodes/read/node_sst_reads.h"

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>
#include <parquet/metadata.h>
#include <parquet/schema.h>
#include <parquet/statistics.h>

#include <random>
#include <set>
#include <vector>

#include "zelkra/core/errors/storage_error.h"
#include "zelkra/storage/sst/nodes/node_sst_schema.h"
#include "zelkra/storage/sst/nodes/read/node_sst_footer.h"
#include "zelkra/storage/sst/nodes/read/node_sst_lookup.h"
#include "zelkra/storage/testing/counted_object.h"
#include "zelkra/storage/testing/node_sst_test_rows.h"
#include "zelkra/storage/testing/node_sst_test_tables.h"
#include "zelkra/storage/testing/test_expect_error.h"

namespace zelkra::storage::sst::nodes {
namespace {

using catalog::DataType;
using core::NodeId;
using core::StorageError;
using core::Value;
using testing::id_of;
using testing::live_row;
using testing::property;
using Kind = DataType::Kind;

// Declares only two of the three properties that the rows carry. "note" has no typed column, so it
// is stored in __overflow_json, which the projection and late-declaration tests rely on.
const catalog::LabelDef kReadsLabel{"Person",
                                    {property("age", Kind::Int64), property("bio", Kind::Utf8)}};

// Row n gets id_of(n) and age n, so a test can work out any row's expected content from its index
// alone. Changing this mapping breaks the expected values throughout the tests.
std::vector<NodeSstRow> reads_rows_of(uint64_t count) {
  std::vector<NodeSstRow> rows;
  // The fixed seed gives the same letters, and so the same table content, on each run.
  std::mt19937_64 rng(11);
  for (uint64_t n = 0; n < count; ++n) {
    std::string bio(200, ' ');
    // Random letters compress poorly, which keeps bio the largest column. A constant string would
    // shrink to almost nothing, and the projected stream test could no longer tell a skipped bio
    // column from one that was read.
    for (auto& c : bio) c = static_cast<char>('a' + rng() % 26);
    rows.push_back(live_row(id_of(n), 1 + n,
                            {{"age", Value::i64(int64_t(n))},
                             {"bio", Value::str(std::move(bio))},
                             {"note", Value::str("x")}}));
  }
  return rows;
}

// The node_id of every row of the batches, as the n of id_of(n).
std::vector<uint64_t> row_numbers(const RecordBatches& batches) {
  std::vector<uint64_t> out;
  for (const auto& batch : batches) {
    // The cast is unchecked, so callers must pass batches that still contain node_id as a
    // fixed-size binary column of 16 bytes.
    const auto& ids = static_cast<const arrow::FixedSizeBinaryArray&>(
        *batch->GetColumnByName(std::string(kNodeIdColumn)));
    for (int64_t row = 0; row < batch->num_rows(); ++row) {
      uint64_t n = 0;
      // Reads bytes 8 to 15 as a big-endian number. An id ending in 0x07 0xD0 gives 7 * 256 + 208
      // = 2000. The first eight bytes are ignored.
      for (int i = 8; i < 16; ++i) n = n << 8 | ids.GetValue(row)[i];
      out.push_back(n);
    }
  }
  return out;
}

// Members are initialised in declaration order, and both sst and input are built from
// summary.bytes, so summary must stay first.
struct Table {
  NodeSstSummary summary;
  InMemoryNodeSst sst;
  NodeSstInput input;

  // `row_group_rows` caps each row group and the last one takes the remainder: 3000 rows at 700
  // give four groups of 700 and one of 200.
  Table(uint64_t rows, uint64_t row_group_rows)
      : summary(testing::write_table(kReadsLabel, reads_rows_of(rows), row_group_rows)),
        sst(open_in_memory_reader(kReadsLabel, summary.bytes)),
        input(NodeSstInput::in_memory(sst, load_metadata(summary.bytes))) {}
};

TEST(NodeSstReads, OrdinalsAreSortedDeduplicatedAndBoundChecked) {
  Table table(10, 4);
  const std::vector<uint64_t> ordinals{5, 3, 3, 4};
  // Sorted and deduplicated, the ordinals are 3, 4 and 5: skip rows 0 to 2, then select three.
  // Rows 6 to 9 get no run because a trailing skip is left out.
  EXPECT_EQ(row_selection_from_ordinals(10, ordinals), (RowSelection{{3, false}, {3, true}}));
  // With four rows per group, ordinal 3 is the last row of group 0 while 4 and 5 are in group 1,
  // so the read also has to join rows across a group boundary.
  EXPECT_EQ(row_numbers(read_rows_by_ordinal(table.input, ordinals)),
            (std::vector<uint64_t>{3, 4, 5}));
  EXPECT_TRUE(read_rows_by_ordinal(table.input, {}).empty());
  EXPECT_TRUE(row_selection_from_ordinals(10, {}).empty());
  // 10 is the first ordinal out of range for ten rows. The valid 2 beside it must not lead to a
  // partial result.
  const std::vector<uint64_t> past{2, 10};
  EXPECT_THROW_MESSAGE(read_rows_by_ordinal(table.input, past), StorageError,
                       "invariant violation: node locator row ordinal exceeds SST");
}

// Compares both selective reads with a plain std::set. Rows are written in id order, so the
// ordinals drawn are also the ids' numbers, and one expected list serves both reads.
TEST(NodeSstReads, OrdinalAndIdReadsMatchTheWholeTable) {
  Table table(3000, 700);
  std::mt19937_64 rng(3);
  for (int round = 0; round < 20; ++round) {
    std::vector<uint64_t> ordinals;
    std::set<uint64_t> expected;
    // A count of 0 is possible and covers the empty request.
    const int count = static_cast<int>(rng() % 60);
    for (int i = 0; i < count; ++i) {
      // Odd rounds draw from the whole table and so touch several row groups. Even rounds draw
      // from the first 40 rows, where repeats and neighbouring ordinals are common.
      const uint64_t o = rng() % (round % 2 ? 3000 : 40);  // dense runs and sparse picks
      ordinals.push_back(o);
      expected.insert(o);
    }
    EXPECT_EQ(row_numbers(read_rows_by_ordinal(table.input, ordinals)),
              std::vector<uint64_t>(expected.begin(), expected.end()));

    std::vector<NodeId> ids;
    for (uint64_t o : ordinals) ids.push_back(id_of(o));
    // Row 2999 is the last, so this id must add nothing to the result. When no ordinals were drawn
    // it is the only id asked for, and the read must come back empty.
    ids.push_back(id_of(5000));  // absent
    std::sort(ids.begin(), ids.end());
    auto set = std::make_shared<const NodeIdSet>(ids.begin(), ids.end());
    const auto groups = row_groups_for_node_ids(*table.input.metadata, ids);
    EXPECT_EQ(row_numbers(read_rows_by_node_ids(table.input, groups, set)),
              std::vector<uint64_t>(expected.begin(), expected.end()));
  }
}

// The table with one bit flipped in the last byte of each column chunk of row group 0 (inside
// a data page's compressed bytes, which its checksum covers).
std::shared_ptr<arrow::Buffer> with_flipped_page_byte(const std::shared_ptr<arrow::Buffer>& bytes,
                                                      const parquet::FileMetaData& metadata,
                                                      int column) {
  // Damages one column's chunk in row group 0, the one given by `column`.
  const auto chunk = metadata.RowGroup(0)->ColumnChunk(column);
  // A dictionary page precedes the data pages, and total_compressed_size counts both, so the
  // chunk's end must be measured from whichever page comes first. A chunk starting at 4 with 100
  // bytes ends at byte 103.
  const int64_t start =
      chunk->has_dictionary_page() ? chunk->dictionary_page_offset() : chunk->data_page_offset();
  const int64_t last = start + chunk->total_compressed_size() - 1;
  // Works on a copy, since the caller's buffer is the source for the next column's damage too.
  std::string copy(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  copy[static_cast<size_t>(last)] ^= 0x10;
  return arrow::Buffer::FromString(std::move(copy));
}

// Damages one column at a time. The footer is untouched, so the metadata still loads and the error
// has to come from reading the pages.
TEST(NodeSstReads, DamagedPagesAreCorruptedNamingTheObject) {
  Table table(3000, 700);
  const auto& metadata = *table.input.metadata;
  const int node_id = find_leaf_named(*metadata.schema(), kNodeIdColumn);
  for (int column = 0; column < metadata.num_columns(); ++column) {
    const auto damaged = with_flipped_page_byte(table.summary.bytes, metadata, column);
    NodeSstInput input{std::make_shared<arrow::io::BufferReader>(damaged), load_metadata(damaged),
                       "ns/sst/level0/x-nodes.parquet"};
    const int groups[] = {0};
    // Passes only if the read throws a StorageError of kind Corrupted whose text contains the
    // input's path. The return in the handler skips the failure below, which is reached when the
    // read finishes normally.
    const auto corrupted = [&](const std::function<void()>& read) {
      try {
        read();
      } catch (const StorageError& e) {
        EXPECT_EQ(e.kind(), StorageError::Kind::Corrupted) << e.what();
        EXPECT_NE(std::string(e.what()).find("ns/sst/level0/x-nodes.parquet"), std::string::npos)
            << e.what();
        return;
      }
      ADD_FAILURE() << "column " << column << " read without an error";
    };
    corrupted([&] { read_row_groups(input, groups); });
    // Both ordinals are in row group 0, so the damaged chunk is among those read.
    corrupted([&] { read_rows_by_ordinal(input, std::vector<uint64_t>{0, 1}); });
    // The lookup is checked for the node_id column alone. Id 3 is within row group 0 (rows 0 to
    // 699), so finding it requires the damaged chunk.
    if (column == node_id) {
      corrupted([&] {
        lookup_node(input, kReadsLabel.properties, id_of(3), catalog::LabelDict{}, "Person");
      });
    }
  }
}

TEST(NodeSstReads, TablesWrittenWithoutPageChecksumsStillRead) {
  Table table(1000, 400);
  std::shared_ptr<arrow::Table> whole;
  {
    // Reads the table back whole so that it can be written again with the same schema and rows but
    // different writer properties.
    auto reader = open_parquet_reader(table.input.file, table.input.metadata, "");
    auto read = reader->ReadTable();
    ASSERT_TRUE(read.ok()) << read.status().ToString();
    whole = *read;
  }
  auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
  const auto properties =
      parquet::WriterProperties::Builder().max_row_group_length(400)->build();  // no checksums
  ASSERT_TRUE(
      parquet::arrow::WriteTable(*whole, arrow::default_memory_pool(), sink, 400, properties).ok());
  const auto old = sink->Finish().ValueOrDie();
  const NodeSstInput input{std::make_shared<arrow::io::BufferReader>(old), load_metadata(old),
                           "old"};
  // 1000 rows at 400 per group make groups of 400, 400 and 200.
  const int groups[] = {0, 1, 2};
  std::vector<uint64_t> all(1000);
  for (uint64_t n = 0; n < 1000; ++n) all[n] = n;
  RecordBatches batches;
  // Groups are joined in the order listed, so the ids must come out as 0 to 999 without sorting.
  for (auto& [rg, part] : read_row_groups(input, groups)) {
    batches.insert(batches.end(), part.begin(), part.end());
  }
  EXPECT_EQ(row_numbers(batches), all);
}

// Each row group's node_id bounds are the bytes of its first and last id, as the statistics
// encode them.
TEST(NodeSstReads, NodeIdBoundsAreTheRowGroupsEdgeIds) {
  Table table(3000, 1000);
  const auto& metadata = *table.input.metadata;
  const int leaf = find_leaf_named(*metadata.schema(), kNodeIdColumn);
  // The explicit length keeps zero bytes inside the id, which a C string conversion would cut off.
  const auto bytes = [](const NodeId& id) {
    return std::string(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size());
  };
  ASSERT_EQ(metadata.num_row_groups(), 3);
  for (int g = 0; g < metadata.num_row_groups(); ++g) {
    const NodeIdBounds bounds = node_id_bounds(metadata, g, leaf);
    const auto stats = metadata.RowGroup(g)->ColumnChunk(leaf)->statistics();
    // Must be an ASSERT, because the lines below dereference both bounds.
    ASSERT_TRUE(bounds.min && bounds.max) << g;
    // Group g holds ids 1000g to 1000g + 999, so group 2 runs from 2000 to 2999.
    EXPECT_EQ(*bounds.min, bytes(id_of(1000 * static_cast<uint64_t>(g)))) << g;
    EXPECT_EQ(*bounds.max, bytes(id_of(1000 * static_cast<uint64_t>(g) + 999))) << g;
    EXPECT_EQ(*bounds.min, stats->EncodeMin()) << g;
    EXPECT_EQ(*bounds.max, stats->EncodeMax()) << g;
  }
}

TEST(NodeSstReads, NodeIdPruningAndTheSparsePredicate) {
  Table table(3000, 1000);
  const auto& metadata = *table.input.metadata;
  const std::vector<NodeId> below{id_of(0, 0)};
  EXPECT_EQ(row_groups_for_node_ids(metadata, std::vector<NodeId>{id_of(5, 1)}).size(), 0u);
  // 999 is the last id of group 0 and 2000 the first of group 2, so both bounds count as inside.
  // Group 1 lies between the two ids but contains neither, so pruning has to test the ids
  // themselves and not just the range they span.
  EXPECT_EQ(row_groups_for_node_ids(metadata, std::vector<NodeId>{id_of(999), id_of(2000)}),
            (std::vector<int>{0, 2}));
  EXPECT_TRUE(row_groups_for_node_ids(metadata, {}).empty());

  // A node_id column of another width selects nothing; another kind is an error.
  arrow::FixedSizeBinaryBuilder narrow(arrow::fixed_size_binary(8));
  ASSERT_TRUE(narrow.Append(std::string(8, '\0')).ok());
  const auto narrow_batch = arrow::RecordBatch::Make(
      arrow::schema({arrow::field("node_id", arrow::fixed_size_binary(8))}), 1,
      {narrow.Finish().ValueOrDie()});
  // The set is not empty, so the false below is due to the column's width and not to a lack of
  // ids.
  const NodeIdSet ids{id_of(0)};
  const auto mask = node_id_sparse_predicate(*narrow_batch, ids);
  ASSERT_TRUE(mask.ok());
  EXPECT_FALSE((*mask)->Value(0));
  arrow::Int64Builder ints;
  ASSERT_TRUE(ints.Append(1).ok());
  const auto int_batch = arrow::RecordBatch::Make(
      arrow::schema({arrow::field("node_id", arrow::int64())}), 1, {ints.Finish().ValueOrDie()});
  // The wrong column kind comes back as a failed Result, not as an exception.
  const auto refused = node_id_sparse_predicate(*int_batch, ids);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(
      refused.status().message().find("node_id sparse predicate expected FixedSizeBinary(16)"),
      std::string::npos);
}

TEST(NodeSstReads, SplitsABatchStreamBackIntoItsRowGroups) {
  Table table(3000, 2000);  // row groups of 2000 and 1000 rows
  const auto whole = read_row_groups(table.input, std::vector<int>{0, 1});
  ASSERT_EQ(whole.size(), 2u);
  RecordBatches stream;
  for (const auto& [rg, batches] : whole) {
    for (const auto& b : batches) stream.push_back(b);
  }
  // Re-cut as 1024, 1024 and 952 rows.
  std::shared_ptr<arrow::Table> all = arrow::Table::FromRecordBatches(stream).ValueOrDie();
  // TableBatchReader ends a batch at a chunk boundary. With one chunk per column, batch_at gets
  // its full length in a single batch, even across the old row group border.
  all = all->CombineChunks().ValueOrDie();
  const auto batch_at = [&](int64_t offset, int64_t length) {
    arrow::TableBatchReader reader(all->Slice(offset, length));
    reader.set_chunksize(length);
    std::shared_ptr<arrow::RecordBatch> batch;
    EXPECT_TRUE(reader.ReadNext(&batch).ok());
    return batch;
  };
  const RecordBatches cut{batch_at(0, 1024), batch_at(1024, 1024), batch_at(2048, 952)};
  const std::vector<int> both{0, 1};
  const auto split = split_row_groups(*table.input.metadata, both, cut);
  const auto lengths = [](const RecordBatches& batches) {
    std::vector<int64_t> out;
    for (const auto& b : batches) out.push_back(b->num_rows());
    return out;
  };
  // Group 0 needs 2000 rows: 1024 from the first batch and 976 from the second. The second batch's
  // other 48 rows open group 1, and the last 952 complete its 1000.
  EXPECT_EQ(lengths(split[0].second), (std::vector<int64_t>{1024, 976}));
  EXPECT_EQ(lengths(split[1].second), (std::vector<int64_t>{48, 952}));
  EXPECT_EQ(row_numbers(split[1].second).front(), 2000u);

  // The first two batches fill both groups exactly (2048 + 952 = 3000), so the extra row belongs
  // to no group.
  const RecordBatches one_more{batch_at(0, 2048), batch_at(2048, 952), batch_at(0, 1)};
  EXPECT_THROW_MESSAGE(
      split_row_groups(*table.input.metadata, both, one_more), StorageError,
      "invariant violation: row-group split: decoded more rows than the footer declares");
  // Group 1 receives 999 of its 1000 rows, and the shortfall shows only once the stream has ended.
  const RecordBatches one_fewer{batch_at(0, 2999)};
  EXPECT_THROW_MESSAGE(
      split_row_groups(*table.input.metadata, both, one_fewer), StorageError,
      "invariant violation: row-group split: decoded fewer rows than the footer declares");
}

TEST(NodeSstReads, PlanProjectsTheFixedColumnsAndWhatIsAskedOrTested) {
  Table table(100, 50);
  const auto& metadata = *table.input.metadata;
  // Maps each leaf to its top-level column, so a nested column is listed under its own name. It
  // dereferences `leaves`, so use it only on plans made with a requested list.
  const auto names = [&](const ReadPlan& plan) {
    std::vector<std::string> out;
    for (int leaf : *plan.leaves) out.push_back(metadata.schema()->GetColumnRoot(leaf)->name());
    return out;
  };
  const std::vector<PropertyPredicate> none;
  // No requested list means every column, whereas the empty list below means the fixed columns
  // alone.
  EXPECT_FALSE(plan_read(metadata, kReadsLabel.properties, none, std::nullopt).leaves.has_value());
  EXPECT_EQ(
      names(plan_read(metadata, kReadsLabel.properties, none, std::vector<std::string>{})),
      (std::vector<std::string>{"node_id", "tombstone", "lsn", "__labels", "__schema_version"}));
  EXPECT_EQ(
      names(plan_read(metadata, kReadsLabel.properties, none, std::vector<std::string>{"note"})),
      (std::vector<std::string>{"node_id", "tombstone", "lsn", "__labels", "__overflow_json",
                                "__schema_version"}));
  // The tested property's column is read though only `bio` is asked for.
  const std::vector<PropertyPredicate> on_age{PropertyPredicate::compare(
      PropertyPredicate::Op::Lt, "age",
      catalog::StatScalar::of<catalog::StatScalar::Type::Int64>(int64_t{10}))};
  const ReadPlan plan =
      plan_read(metadata, kReadsLabel.properties, on_age, std::vector<std::string>{"bio"});
  EXPECT_EQ(names(plan), (std::vector<std::string>{"node_id", "tombstone", "lsn", "__labels",
                                                   "prop_age", "prop_bio", "__schema_version"}));
  // Group 0 holds ages 0 to 49 and group 1 holds 50 to 99, so the statistics rule out group 1 for
  // age < 10.
  EXPECT_EQ(plan.row_groups, (std::vector<int>{0}));
  // An `in` without values can match no row, so no row group is kept.
  const std::vector<PropertyPredicate> empty_in{PropertyPredicate::in("age", {})};
  EXPECT_TRUE(
      plan_read(metadata, kReadsLabel.properties, empty_in, std::nullopt).row_groups.empty());
}

TEST(NodeSstReads, ProjectedStreamReadsOnlyTheProjectedColumns) {
  const NodeSstSummary summary = testing::write_table(kReadsLabel, reads_rows_of(20000), 5000);
  CountedObject object(summary.bytes->ToString(), "ns/sst/level0/p.parquet");
  const std::vector<PropertyPredicate> none;
  RangeCacheConfig config;
  config.namespace_ = "memory-only";
  config.ram_budget_bytes = 64 << 20;
  config.max_entry_bytes = 1 << 20;
  config.page_bytes = 4096;
  NodeSstStream stream =
      open_projected_stream(object.store, object.path, object.size, kReadsLabel, none,
                            std::vector<std::string>{"age"}, ImmutableRangeCache::build(config));
  // Taken after opening, so the bytes spent on the footer are not counted as row data.
  const uint64_t after_open = object.bytes_fetched->load();
  EXPECT_EQ(stream.remaining(), 4u);
  uint64_t rows = 0;
  std::vector<uint64_t> ages;
  while (auto reader = stream.next_row_group()) {
    EXPECT_EQ(reader->schema()->GetFieldIndex("prop_bio"), -1);
    std::shared_ptr<arrow::RecordBatch> batch;
    // A null batch marks the end of the row group. A failed read also ends this loop, and the row
    // total below would then fall short.
    while (reader->ReadNext(&batch).ok() && batch) {
      rows += static_cast<uint64_t>(batch->num_rows());
      EXPECT_LE(batch->num_rows(), kReadBatchRows);
    }
  }
  EXPECT_EQ(rows, 20000u);
  // Asking again after the end must keep returning null.
  EXPECT_EQ(stream.next_row_group(), nullptr);

  // The bytes fetched for rows are those of the projected column chunks, a small part of the
  // object, whose bulk is the unread bio column.
  const auto metadata = load_metadata(summary.bytes);
  uint64_t projected = 0;
  const std::set<std::string> wanted{"node_id",  "tombstone",        "lsn",
                                     "__labels", "__schema_version", "prop_age"};
  for (int rg = 0; rg < metadata->num_row_groups(); ++rg) {
    for (int c = 0; c < metadata->num_columns(); ++c) {
      if (!wanted.contains(metadata->schema()->GetColumnRoot(c)->name())) continue;
      projected +=
          static_cast<uint64_t>(metadata->RowGroup(rg)->ColumnChunk(c)->total_compressed_size());
    }
  }
  const uint64_t fetched = object.bytes_fetched->load() - after_open;
  // Each chunk's read may be rounded out to whole 4 KiB cache pages at both ends.
  EXPECT_LE(fetched, projected + 2 * 4096 * 6 * 4);
  EXPECT_LT(fetched, object.size / 4);
}

TEST(NodeSstObject, HeadChecksLocationThenSize) {
  const NodeSstSummary summary = testing::write_table(kReadsLabel, reads_rows_of(10), 10);
  CountedObject object(summary.bytes->ToString(), "ns/sst/level0/h.parquet");
  // The object exists but its size is off by one, so the message must name the real size first and
  // the expected one second.
  EXPECT_THROW_MESSAGE(head_and_check(object.store, object.path, object.size + 1), StorageError,
                       fmt::format("corrupted artefact at ns/sst/level0/h.parquet: node SST object "
                                   "size {} differs from descriptor size {}",
                                   object.size, object.size + 1));
  EXPECT_THROW(head_and_check(object.store, ObjectPath::from_text("ns/missing"), 1), StorageError);
  EXPECT_NO_THROW(head_and_check(object.store, object.path, object.size));
}

TEST(NodeSstObject, MetadataHeldIsFreeAndASmallObjectIsReadWhole) {
  const NodeSstSummary summary = testing::write_table(kReadsLabel, reads_rows_of(50), 10);
  CountedObject object(summary.bytes->ToString(), "ns/sst/level0/m.parquet");
  auto source = PinnedObjectRangeSource::open_with_cache(object.store,
                                                         object.store->head(object.path), nullptr);
  const NodeSstFileReader reader(source, object.size);
  const auto loaded = reader.get_metadata();
  ASSERT_TRUE(loaded.ok()) << loaded.status().ToString();
  // One request covers the whole object, footer and data together, as the byte count below
  // confirms.
  EXPECT_EQ(object.store->gets.load(), 1u);
  EXPECT_EQ(object.bytes_fetched->load(), object.size);
  EXPECT_EQ((*loaded)->num_row_groups(), 5);

  const NodeSstFileReader held(source, object.size, *loaded);
  // Compares shared pointers: the reader must hand back the very metadata it was given, without
  // another request.
  EXPECT_EQ(*held.get_metadata(), *loaded);
  EXPECT_EQ(object.store->gets.load(), 1u);

  // A Parquet file ends with a 4-byte footer length and a 4-byte magic, so seven bytes cannot hold
  // a footer. The request count shows that this is refused before anything is fetched.
  const NodeSstFileReader tiny(source, 7);
  EXPECT_FALSE(tiny.get_metadata().ok());
  EXPECT_EQ(object.store->gets.load(), 1u);
}

TEST(NodeSstObject, InMemoryOpenChecksTheSchemaByNamesAndTypes) {
  const NodeSstSummary summary = testing::write_table(kReadsLabel, reads_rows_of(5), 10);
  // The table has five fixed columns, __overflow_json and two typed ones, eight in all. Without
  // bio the label accounts for seven.
  catalog::LabelDef fewer{"Person", {property("age", Kind::Int64)}};
  EXPECT_THROW_MESSAGE(open_in_memory_reader(fewer, summary.bytes), StorageError,
                       "corrupted artefact at <in-memory>: node SST has 8 columns, expected 7");
  // Names and column count match here, so only a comparison of types can catch the difference.
  catalog::LabelDef retyped{"Person", {property("age", Kind::Int32), property("bio", Kind::Utf8)}};
  try {
    open_in_memory_reader(retyped, summary.bytes);
    ADD_FAILURE() << "nothing thrown";
  } catch (const StorageError& e) {
    EXPECT_NE(std::string(e.what()).find("node SST column mismatch: got prop_age"),
              std::string::npos)
        << e.what();
  }
  catalog::LabelDef nullable = kReadsLabel;
  // Nullability alone differs, and that must not make a table unreadable.
  nullable.properties[0].nullable = true;
  EXPECT_NO_THROW(open_in_memory_reader(nullable, summary.bytes));

  // A property declared after the table was written: the table stays readable, and the
  // property reads as absent (or from the overflow text, as "note" does once declared).
  catalog::LabelDef later = kReadsLabel;
  later.properties.push_back(property("note", Kind::Utf8));
  // "score" was never written, so it must be missing from the record, while "note" was written
  // undeclared and is recovered from the overflow text.
  later.properties.push_back(property("score", Kind::Float64));
  const InMemoryNodeSst opened = open_in_memory_reader(later, summary.bytes);
  const auto found = find_node_row(read_planned(opened, {}, std::nullopt), later.properties,
                                   id_of(3), catalog::LabelDict{}, "Person");
  ASSERT_EQ(found.kind, NodeRowLookup::Kind::Live);
  EXPECT_EQ(found.record->properties.at("age").debug(), "I64(3)");
  EXPECT_EQ(found.record->properties.at("note").debug(), Value::str("x").debug());
  EXPECT_EQ(found.record->properties.count("score"), 0u);

  // A fixed column is never optional.
  const auto no_lsn = arrow::schema({arrow::field("node_id", arrow::fixed_size_binary(16)),
                                     arrow::field("tombstone", arrow::boolean())});
  // No properties are passed, so the failure can come only from the fixed columns, of which lsn is
  // the first one missing.
  EXPECT_THROW_MESSAGE(check_node_sst_columns(*no_lsn, {}, "t"), StorageError,
                       "corrupted artefact at t: node SST lacks column lsn");
}

}  // namespace
}  // namespace zelkra::storage::sst::nodes
