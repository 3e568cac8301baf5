/*
 * Checks the input file by running real Parquet reads through it. Both tests write a generated
 * table as Parquet into an in-memory store behind a counting wrapper and open a pinned source on
 * the stored object. One test reads the table twice through a shared page cache and bounds the
 * number of store requests. The other damages the store's results and checks that the original
 * error can be recovered from the reader's status.
 */
#include "zelkra/storage/cache/range_source_input_file.h"

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <gtest/gtest.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>
#include <parquet/properties.h>

#include "zelkra/storage/cache/pinned_object_range_source.h"
#include "zelkra/storage/object_store/in_memory_object_store.h"
#include "zelkra/storage/testing/counting_object_store.h"

namespace zelkra::storage {
namespace {

std::shared_ptr<arrow::Table> sample_table() {
  arrow::Int64Builder ids;
  arrow::StringBuilder names;
  for (int64_t i = 0; i < 5000; ++i) {
    EXPECT_TRUE(ids.Append(i * 7).ok());
    EXPECT_TRUE(names.Append("name-" + std::to_string(i)).ok());
  }
  auto schema =
      arrow::schema({arrow::field("id", arrow::int64()), arrow::field("name", arrow::utf8())});
  return arrow::Table::Make(schema, {ids.Finish().ValueOrDie(), names.Finish().ValueOrDie()});
}

std::string parquet_bytes(const arrow::Table& table) {
  auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
  // The last argument limits a row group to 1000 rows, so the 5000 sample rows are spread over
  // five groups.
  EXPECT_TRUE(parquet::arrow::WriteTable(table, arrow::default_memory_pool(), sink, 1000).ok());
  return sink->Finish().ValueOrDie()->ToString();
}

// Opening, building and reading can each fail; the first failure goes into status and the result
// is null, so a test can examine the error itself.
std::shared_ptr<arrow::Table> read_table(std::shared_ptr<arrow::io::RandomAccessFile> file,
                                         bool pre_buffer, arrow::Status* status) {
  parquet::ReaderProperties props;
  parquet::ArrowReaderProperties arrow_props;
  arrow_props.set_pre_buffer(pre_buffer);
  parquet::arrow::FileReaderBuilder builder;
  *status = builder.Open(std::move(file), props);
  if (!status->ok()) return nullptr;
  builder.properties(arrow_props);
  auto reader = builder.Build();
  if (!reader.ok()) {
    *status = reader.status();
    return nullptr;
  }
  auto table = (*reader)->ReadTable();
  *status = table.status();
  return table.ok() ? *table : nullptr;
}

TEST(RangeSourceInputFile, ParquetReadsThroughThePinnedSource) {
  const auto table = sample_table();
  auto store = std::make_shared<CountingObjectStore>(std::make_shared<InMemoryObjectStore>());
  const ObjectPath path = ObjectPath::from_text("ns/sst/0001.parquet");
  store->put(path, parquet_bytes(*table));
  RangeCacheConfig config;
  config.namespace_ = "memory-only";
  // The raw column values take about 84 KB, far below this 8 MiB budget, so the second pass should
  // not lose pages to eviction.
  config.ram_budget_bytes = 8 << 20;
  config.max_entry_bytes = 1 << 20;
  config.page_bytes = 4096;
  auto cache = ImmutableRangeCache::build(config);
  auto source = PinnedObjectRangeSource::open_with_cache(store, store->head(path), cache);

  for (bool pre_buffer : {false, true}) {
    // Each pass gets a new file with its own position and closed flag, while the source and its
    // cache are shared.
    auto file = std::make_shared<RangeSourceInputFile>(source, source->size());
    arrow::Status status;
    auto back = read_table(file, pre_buffer, &status);
    ASSERT_TRUE(status.ok()) << status.ToString();
    EXPECT_TRUE(back->Equals(*table));
  }
  // The second pass was served by the cache.
  const uint64_t pages = (source->size() + 4095) / 4096;
  // The division above rounds up: 10000 bytes would make 3 pages of 4096. The bound covers both
  // passes together.
  EXPECT_LE(store->gets.load(), pages);
}

TEST(RangeSourceInputFile, StorageErrorsSurviveTheParquetReader) {
  auto store = std::make_shared<CountingObjectStore>(std::make_shared<InMemoryObjectStore>());
  const ObjectPath path = ObjectPath::from_text("ns/sst/0002.parquet");
  store->put(path, parquet_bytes(*sample_table()));
  auto source = PinnedObjectRangeSource::open_with_cache(store, store->head(path), nullptr);
  // Installed only after the source is open, so head and opening see the intact object. Dropping
  // the last byte makes a result shorter than what was stored.
  store->damage = [](GetResult& r) { r.bytes.pop_back(); };
  auto file = std::make_shared<RangeSourceInputFile>(source, source->size());
  arrow::Status status;
  read_table(file, /*pre_buffer=*/true, &status);
  ASSERT_FALSE(status.ok());
  const auto error = storage_error_from_status(status);
  // This holds only if the Parquet reader passes the status on with its detail attached.
  ASSERT_TRUE(error) << status.ToString();
  EXPECT_EQ(error->kind(), core::StorageError::Kind::Corrupted);
  EXPECT_EQ(error->artefact_path(), path.text());

  // Requests outside the object are refused before any read.
  EXPECT_FALSE(file->ReadAt(-1, 4).ok());
  // One past the size is needed here, because a read starting exactly at the size is accepted as
  // empty.
  EXPECT_FALSE(file->ReadAt(static_cast<int64_t>(source->size()) + 1, 1).ok());
  // The start is valid, so only the false flag makes this fail; with true the read would be cut to
  // the whole object.
  EXPECT_FALSE(file->ReadAt(0, static_cast<int64_t>(source->size()) + 1, false).ok());
}

}  // namespace
}  // namespace zelkra::storage
