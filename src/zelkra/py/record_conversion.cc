#include "zelkra/py/record_conversion.h"

#include "zelkra/py/errors.h"
#include "zelkra/py/property_conversion.h"

namespace zelkra::py {

namespace {

nb::str text(const std::string& s) { return nb::str(s.data(), s.size()); }

}  // namespace

nb::object unsigned_int(uint64_t n) {
  nb::object out = nb::steal(PyLong_FromUnsignedLongLong(n));
  if (!out.is_valid()) raise_python_error();
  return out;
}

nb::dict node_record_to_dict(const storage::NodeRecord& record) {
  nb::list labels;
  for (const std::string& label : record.labels) labels.append(text(label));
  nb::dict out;
  out["id"] = text(record.id.to_string());
  out["label"] = record.labels.empty() ? nb::str("") : text(*record.labels.begin());
  out["labels"] = labels;
  out["lsn"] = unsigned_int(record.lsn);
  out["schema_version"] = unsigned_int(record.schema_version);
  out["properties"] = properties_to_py(record.properties);
  return out;
}

nb::dict edge_record_to_dict(const storage::EdgeRecord& record) {
  nb::dict out;
  out["edge_type"] = text(record.edge_type);
  out["src"] = text(record.src.to_string());
  out["dst"] = text(record.dst.to_string());
  out["lsn"] = unsigned_int(record.lsn);
  out["properties"] = properties_to_py(record.properties);
  return out;
}

nb::list node_records_to_list(const std::vector<storage::NodeRecord>& records) {
  nb::list out;
  for (const storage::NodeRecord& record : records) out.append(node_record_to_dict(record));
  return out;
}

nb::list edge_records_to_list(const std::vector<storage::EdgeRecord>& records) {
  nb::list out;
  for (const storage::EdgeRecord& record : records) out.append(edge_record_to_dict(record));
  return out;
}

}  // namespace zelkra::py
