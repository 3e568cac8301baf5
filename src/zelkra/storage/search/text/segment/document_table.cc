/*
 * Collects fixed-size document records in a spool while hashing them, then copies the finished
 * table into the segment output. The running count serves as the next ordinal and also fixes the
 * length the spool must have when it is copied.
 */
#include "zelkra/storage/search/text/segment/document_table.h"

#include <limits>

#include "zelkra/core/errors/storage_error.h"

namespace zelkra::storage::text_v4 {

using core::StorageError;

uint64_t DocumentTableSpool::append(const DocumentRecord& record) {
  const auto bytes = encode_document_record(record);
  const std::string_view view(bytes.data(), bytes.size());
  file_.write_all(view);
  digest_.update(view);
  return count_++;
}

search::RegionRef DocumentTableSpool::copy_into(SpoolTempFile& out) {
  // Guards the multiplication below, which would otherwise wrap and compare the spool with a wrong
  // length.
  if (count_ > std::numeric_limits<uint64_t>::max() / kDocumentRecordBytes) {
    throw StorageError::invariant("text v4 document table length overflows");
  }
  const uint64_t length = count_ * kDocumentRecordBytes;
  if (file_.file_length() != length) {
    throw StorageError::invariant("text v4 external document spool length changed");
  }
  file_.rewind();
  search::RegionRef ref;
  ref.offset = out.position();
  if (copy_spool_to_writer(file_, out) != length) {
    throw StorageError::invariant("text v4 external document copy length changed");
  }
  ref.length = length;
  ref.count = count_;
  const uint64_t digest = digest_.digest();
  // A digest of 0 is stored as 1, so the checksum in a reference is nonzero even then.
  ref.checksum = digest == 0 ? 1 : digest;
  return ref;
}

}  // namespace zelkra::storage::text_v4
