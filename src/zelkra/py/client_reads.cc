// Read methods. Each reads through a snapshot of the committed view that the session last
// published (staged writes are not visible until a commit applies them), taken without the
// writer mutex, so a read never waits for a running commit; then it builds Python objects.
//
// The interpreter lock: a point read (one node, one node's edges) that can be answered from
// memory keeps it, since releasing it costs a whole switch interval whenever another Python
// thread is busy, far more than the read. Scans, and every read whose manifest lists tables
// (which may wait on the store), release it.
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zelkra/core/errors/error.h"
#include "zelkra/core/runtime/env_settings.h"
#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/core/runtime/thread_pool.h"
#include "zelkra/py/arrow/arrow_output.h"
#include "zelkra/py/arrow/label_scan_arrow.h"
#include "zelkra/py/client/client_call.h"
#include "zelkra/py/client_arguments.h"
#include "zelkra/py/client_graph_methods.h"
#include "zelkra/py/convert/record_conversion.h"
#include "zelkra/storage/read/nodes/node_reader.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/read/state/committed_view.h"
#include "zelkra/storage/writer/writer_session.h"

namespace zelkra::py {

namespace {

using storage::EdgeDirection;
using storage::Snapshot;

enum class ReadLength { Point, Scan };

// `read(snapshot)` on the committed view. The snapshot reads through the client's own cache
// set and the process-wide node cache.
template <class Read>
auto read_view(Client& client, const std::shared_ptr<const storage::CommittedView>& view,
               ReadLength length, Read&& read) {
  auto run = [&] {
    const std::unique_ptr<Snapshot> snapshot =
        Snapshot::of(*view, {.storage_caches = client.caches(), .single_read = true});
    return read(*snapshot);
  };
  if (length == ReadLength::Point && view->manifest->manifest.ssts.empty()) return run();
  return without_gil(run);
}

template <class Read>
auto read_committed(Client& client, ReadLength length, Read&& read) {
  return read_view(client, client.committed_view(), length, std::forward<Read>(read));
}

// Whether out_edges and in_edges build the dicts of a node's edges that one table alone holds
// straight from that table's rows (EdgeReader::lookup_text_rows, edge_rows_to_list), with no
// version made and freed per edge in between: making the versions of a hub's edges took about a
// third of the table read's instructions, and their memory's page faults a fifth of the call's
// time. ZELKRA_SOLE_TABLE_EDGE_ROWS=0 makes the versions.
bool sole_table_edge_rows_enabled() {
  static const bool enabled = core::env_cache_switch("ZELKRA_SOLE_TABLE_EDGE_ROWS");
  return enabled;
}

nb::object edges_of(Client& client, std::string_view method, EdgeDirection direction,
                    PyObject* args, PyObject* kwargs) {
  const EdgeEndArgs a = edge_end_args(method, args, kwargs);
  const std::shared_ptr<const storage::CommittedView> view = client.committed_view();
  using Answer = std::variant<std::vector<storage::EdgeLookupVersion>, storage::SoleTableEdgeRows>;
  const Answer edges = read_view(client, view, ReadLength::Point, [&](const Snapshot& s) -> Answer {
    if (sole_table_edge_rows_enabled()) {
      return s.edges().lookup_text_rows(a.edge_type, a.node, direction);
    }
    return s.edges().lookup_text(a.edge_type, a.node, direction);
  });
  // A text the conversion cannot build from (names out of order, or one that does not decode,
  // whose error is the record road's) sends the read down the record road, on the same view.
  try {
    const auto* rows = std::get_if<storage::SoleTableEdgeRows>(&edges);
    if (std::optional<nb::list> list =
            rows != nullptr
                ? edge_rows_to_list(a.edge_type, *rows)
                : edge_versions_to_list(a.edge_type,
                                        std::get<std::vector<storage::EdgeLookupVersion>>(edges))) {
      return std::move(*list);
    }
  } catch (const zelkra::Error&) {
  }
  core::profile::record("edges_of.text_fallback", 0);
  return edge_records_to_list(read_view(client, view, ReadLength::Point, [&](const Snapshot& s) {
    return s.edges().lookup(a.edge_type, a.node, direction);
  }));
}

std::vector<storage::NodeRecord> scan(Client& client, const std::string& label) {
  return read_committed(client, ReadLength::Scan,
                        [&](const Snapshot& s) { return s.labels().scan(label); });
}

// Whether lookup_node builds its dict straight from the stored text of a version that the node
// caches do not hold (NodeReader::lookup_text, node_text_to_dict): decoding the text into a
// record, keeping it in the node cache and then converting it cost the cold lookup of a node of
// seven properties about half its instructions. ZELKRA_LOOKUP_NODE_TEXT=0 takes the record road.
bool lookup_node_text_enabled() {
  static const bool enabled = core::env_cache_switch("ZELKRA_LOOKUP_NODE_TEXT");
  return enabled;
}

// lookup_node from the stored text; none when the text takes the record road after all (names
// out of order, or a text that does not decode, whose error or fallback is the record road's).
std::optional<nb::object> lookup_node_text(Client& client, const NodeKeyArgs& a) {
  const std::shared_ptr<const storage::CommittedView> view = client.committed_view();
  const storage::NodeLookupText found =
      read_view(client, view, ReadLength::Point,
                [&](const Snapshot& s) { return s.nodes().lookup_text(a.label, a.id); });
  if (!found.text) {
    if (!found.record) return nb::none();
    return node_record_to_dict(*found.record);
  }
  try {
    // A committed snapshot names labels through its manifest's dictionary.
    return node_text_to_dict(*found.text, view->manifest->manifest.label_dict, a.label);
  } catch (const zelkra::Error&) {
    return std::nullopt;
  }
}

}  // namespace

nb::object lookup_node(Client& client, PyObject* args, PyObject* kwargs) {
  const NodeKeyArgs a = node_key_args("lookup_node", args, kwargs);
  if (lookup_node_text_enabled()) {
    if (std::optional<nb::object> node = lookup_node_text(client, a)) return std::move(*node);
    core::profile::record("lookup_node.text_fallback", 0);
  }
  const storage::SharedNodeEntry node =
      read_committed(client, ReadLength::Point,
                     [&](const Snapshot& s) { return s.nodes().lookup_shared(a.label, a.id); });
  if (!node) return nb::none();
  return node_record_to_dict(*node);
}

nb::object out_edges(Client& client, PyObject* args, PyObject* kwargs) {
  return edges_of(client, "out_edges", EdgeDirection::Outgoing, args, kwargs);
}

nb::object in_edges(Client& client, PyObject* args, PyObject* kwargs) {
  return edges_of(client, "in_edges", EdgeDirection::Incoming, args, kwargs);
}

nb::object scan_label(Client& client, PyObject* args, PyObject* kwargs) {
  const std::string label = name_arg("scan_label", args, kwargs);
  return node_records_to_list(scan(client, label));
}

nb::object scan_edge_type(Client& client, PyObject* args, PyObject* kwargs) {
  const std::string edge_type = name_arg("scan_edge_type", args, kwargs);
  const std::vector<storage::EdgeRecord> edges = read_committed(
      client, ReadLength::Scan, [&](const Snapshot& s) { return s.edges().scan(edge_type); });
  return edge_records_to_list(edges);
}

nb::object scan_label_arrow(Client& client, PyObject* args, PyObject* kwargs) {
  const std::string label = name_arg("scan_label_arrow", args, kwargs);
  // Columns decoded straight from the records when the label's columns allow it.
  std::optional<std::vector<storage::LabelScanColumn>> columns = read_committed(
      client, ReadLength::Scan, [&](const Snapshot& s) { return s.labels().scan_columns(label); });
  if (columns) {
    const nb::module_ pyarrow = import_pyarrow();
    if (std::optional<nb::object> table = label_scan_arrow_table_of_columns(pyarrow, *columns)) {
      return *table;
    }
  }
  std::vector<storage::FlatNodeRecord> nodes = read_committed(
      client, ReadLength::Scan, [&](const Snapshot& s) { return s.labels().scan_flat(label); });
  // pyarrow is imported after the scan, so a missing pyarrow is reported once the scan ran.
  const nb::module_ pyarrow = import_pyarrow();
  nb::object table = label_scan_arrow_table(pyarrow, nodes);
  // The table holds copies. The records of a large scan take a while to free, which the caller
  // need not wait for: a pool task frees them.
  if (nodes.size() >= storage::LabelScanReader::kScanPartRows) {
    core::cpu_pool().submit([gone = std::move(nodes)]() mutable {
      gone.clear();
      gone.shrink_to_fit();
    });
  }
  return table;
}

}  // namespace zelkra::py
