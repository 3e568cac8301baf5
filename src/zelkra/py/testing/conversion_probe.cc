// zelkra._conversion_probe: a test-only module (built with ZELKRA_BUILD_TESTS) that exposes the
// argument and value conversions of the Client methods directly, so that they can be checked
// from Python before and independently of the methods that use them. Converted values come
// back as their debug text (Value::debug) or as the outbound conversion's Python objects.
#include <arrow/buffer.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/map.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "zelkra/ann/graph_body_test_writer.h"
#include "zelkra/ann/vector_graph_index.h"
#include "zelkra/core/errors/storage_error.h"
#include "zelkra/core/json/tagged_json.h"
#include "zelkra/core/runtime/profile_registry.h"
#include "zelkra/core/value/quantize.h"
#include "zelkra/core/value/value.h"
#include "zelkra/py/arrow/arrow_output.h"
#include "zelkra/py/arrow/label_scan_arrow.h"
#include "zelkra/py/calls/errors.h"
#include "zelkra/py/client/client.h"
#include "zelkra/py/client_arguments.h"
#include "zelkra/py/client_graph_methods.h"
#include "zelkra/py/convert/argument_conversion.h"
#include "zelkra/py/convert/cypher_value_conversion.h"
#include "zelkra/py/convert/property_conversion.h"
#include "zelkra/py/convert/property_map_reserve.h"
#include "zelkra/py/convert/record_conversion.h"
#include "zelkra/py/query_result.h"
#include "zelkra/query/driver/statement_driver.h"
#include "zelkra/query/optimize/stats/planner_stats_cache.h"
#include "zelkra/query/text_search/exact_text_search.h"
#include "zelkra/storage/open/store_uri.h"
#include "zelkra/storage/read/snapshot.h"
#include "zelkra/storage/read_cache/storage_caches.h"
#include "zelkra/storage/search/text/table/legacy_body.h"
#include "zelkra/storage/testing/faulty_object_store.h"
#include "zelkra/storage/text/tokenizer.h"
#include "zelkra/storage/writer/constraints/constraint_violation.h"
#include "zelkra/storage/writer/writer_session.h"

namespace nb = nanobind;

namespace zelkra::py {
namespace {

std::string properties_text(const core::PropertyMap& properties) {
  return core::Value::map(properties).debug();
}

// Scanned nodes from (id, labels, lsn, schema_version, properties as tagged JSON) tuples, for
// the conversions of scan_label and scan_label_arrow over nodes of any stored kind.
std::vector<storage::NodeRecord> node_records(nb::handle rows) {
  std::vector<storage::NodeRecord> records;
  for (nb::handle row : rows) {
    storage::NodeRecord& r = records.emplace_back();
    r.id = parse_uuid_arg(nb::cast<std::string>(row[0]));
    for (nb::handle label : row[1]) r.labels.insert(nb::cast<std::string>(label));
    r.lsn = nb::cast<uint64_t>(row[2]);
    r.schema_version = nb::cast<uint64_t>(row[3]);
    r.properties = core::value_json::properties_from_json(nb::cast<std::string>(row[4]));
  }
  return records;
}

nb::object scan_label_arrow_of(nb::handle rows) {
  std::vector<storage::FlatNodeRecord> flat;
  for (storage::NodeRecord& r : node_records(rows)) {
    core::PropertyList properties(std::make_move_iterator(r.properties.begin()),
                                  std::make_move_iterator(r.properties.end()));
    flat.push_back({r.id, std::move(r.labels), std::move(properties), r.lsn, r.schema_version});
  }
  return label_scan_arrow_table(import_pyarrow(), flat);
}

nb::dict node_row(const NodeRow& row) {
  nb::dict out;
  out["id"] = row.id.to_string();
  out["properties"] = properties_text(row.properties);
  return out;
}

nb::dict edge_row(const EdgeRow& row) {
  nb::dict out;
  out["src"] = row.src.to_string();
  out["dst"] = row.dst.to_string();
  out["properties"] = properties_text(row.properties);
  return out;
}

template <class Row, class Convert>
nb::list rows_list(const std::vector<Row>& rows, Convert convert) {
  nb::list out;
  for (const Row& row : rows) out.append(convert(row));
  return out;
}

// The converted arguments of `method` as a dict from field name to a plain Python value.
nb::dict method_args(const std::string& method, nb::args args, nb::kwargs kwargs) {
  PyObject* a = args.ptr();
  PyObject* k = kwargs.ptr();
  nb::dict out;
  if (method == "upsert_node") {
    const NodeUpsertArgs v = upsert_node_args(a, k);
    out["label"] = v.label;
    out["id"] = v.id.to_string();
    out["properties"] = properties_text(v.properties);
  } else if (method == "upsert_node_with_labels") {
    const LabelledNodeUpsertArgs v = upsert_node_with_labels_args(a, k);
    nb::list labels;
    for (const std::string& l : v.labels) labels.append(l);
    out["labels"] = labels;
    out["id"] = v.id.to_string();
    out["properties"] = properties_text(v.properties);
  } else if (method == "tombstone_node" || method == "lookup_node") {
    const NodeKeyArgs v = node_key_args(method, a, k);
    out["label"] = v.label;
    out["id"] = v.id.to_string();
  } else if (method == "upsert_edge") {
    const EdgeUpsertArgs v = upsert_edge_args(a, k);
    out["edge_type"] = v.edge_type;
    out["src"] = v.src.to_string();
    out["dst"] = v.dst.to_string();
    out["properties"] = properties_text(v.properties);
  } else if (method == "tombstone_edge") {
    const EdgeKeyArgs v = tombstone_edge_args(a, k);
    out["edge_type"] = v.edge_type;
    out["src"] = v.src.to_string();
    out["dst"] = v.dst.to_string();
  } else if (method == "out_edges" || method == "in_edges") {
    const EdgeEndArgs v = edge_end_args(method, a, k);
    out["edge_type"] = v.edge_type;
    out["node"] = v.node.to_string();
  } else if (method == "scan_label" || method == "scan_edge_type" || method == "scan_label_arrow") {
    out["name"] = name_arg(method, a, k);
  } else if (method == "merge_nodes") {
    // As a client converts them: from the maps of the rows of earlier calls, kept here.
    static PropertyMapReserve kept_maps;
    MergeNodesArgs v = merge_nodes_args(a, k, &kept_maps);
    out["label"] = v.label;
    out["rows"] = rows_list(v.rows, node_row);
    kept_maps.keep(v.rows, v.kept_bytes);
  } else if (method == "merge_edges") {
    const MergeEdgesArgs v = merge_edges_args(a, k);
    out["edge_type"] = v.edge_type;
    out["rows"] = rows_list(v.rows, edge_row);
  } else if (method == "load_parquet_nodes" || method == "load_parquet_edges") {
    const ParquetLoadArgs v = parquet_load_args(method, a, k);
    out["name"] = v.name;
    out["path"] = v.path;
    out["commit_every"] = v.commit_every;
  } else if (method == "load_vault") {
    const VaultLoadArgs v = load_vault_args(a, k);
    out["path"] = v.path;
    out["label"] = v.label;
    out["edge_type"] = v.edge_type;
    out["commit_every"] = v.commit_every;
    out["prune"] = v.prune;
    out["placeholders"] = v.placeholders;
  } else {
    raise_value_error("no argument converter for " + method);
  }
  return out;
}

// Opens a client and reads the object at `path` twice through the client's own cache set as a
// table read does (a get, and on a miss the fetched bytes stored), then reports cache_stats.
nb::tuple client_cache_stats_after_reads(const std::string& uri, uint64_t cache_bytes,
                                         const std::string& path, size_t size) {
  Client client = Client::open(uri, cache_bytes);
  storage::StorageCaches& caches = *client.caches();
  for (int read = 0; read < 2; ++read) {
    if (!caches.get_object_bytes(path)) {
      caches.insert_object_bytes(path, arrow::Buffer::FromString(std::string(size, 'x')));
    }
  }
  const std::array<uint64_t, 7> stats = client.cache_stats();
  return nb::make_tuple(stats[0], stats[1], stats[2], stats[3]);
}

// The calls each profile entry of `names` gained between two readings of profile_calls_each.
nb::dict calls_added(nb::handle names, const std::vector<uint64_t>& before,
                     const std::vector<uint64_t>& after) {
  nb::dict added;
  size_t i = 0;
  for (nb::handle name : names) {
    added[name] = after[i] - before[i];
    ++i;
  }
  return added;
}

// Opens a client and runs `steps` on it: ("cypher", text) through the cypher method, ("fresh",
// text) through the statement driver with statistics built for that statement alone (the
// session held, no cache), ("flush",) through the flush method. Returns, per step, its
// QueryResult (None for a flush; a failure's message) and how many times the client's planner
// statistics cache had built statistics by its end.
nb::list cypher_planner_stats_builds(const std::string& uri, nb::handle steps) {
  Client client = Client::open(uri, Client::kDefaultCacheBytes);
  nb::list out;
  for (nb::handle step : steps) {
    const nb::tuple parts = nb::cast<nb::tuple>(step);
    const std::string kind = nb::cast<std::string>(parts[0]);
    nb::object result = nb::none();
    if (kind == "cypher") {
      result = cypher(client, nb::make_tuple(parts[1]).ptr(), nullptr);
    } else if (kind == "fresh") {
      const std::string text = nb::cast<std::string>(parts[1]);
      query::driver::StatementOutcome outcome = client.with_session(
          [&](storage::WriterSession& s) { return query::driver::run_statement(text, s); });
      if (auto* rows = std::get_if<query::driver::StatementRows>(&outcome)) {
        result = make_query_result({std::move(rows->columns), std::move(rows->rows)});
      } else {
        result = nb::str(std::get<query::driver::StatementFailure>(outcome).message.c_str());
      }
    } else if (kind == "flush") {
      flush(client);
    } else {
      throw nb::value_error(("unknown step kind " + kind).c_str());
    }
    out.append(nb::make_tuple(result, client.planner_stats()->builds()));
  }
  return out;
}

// The calls recorded under each of `names` in the profile registry (0 for a name never recorded).
std::vector<uint64_t> profile_calls_each(nb::handle names) {
  std::vector<uint64_t> calls;
  for (nb::handle name : names) {
    const std::optional<core::profile::EntryTotals> totals =
        core::profile::lookup(nb::cast<std::string>(name));
    calls.push_back(totals ? totals->calls : 0);
  }
  return calls;
}

// Opens a client and runs `steps` on it: ("cypher", text) or ("cypher", text, params) through
// the cypher method, ("load_parquet_nodes", label, path) and ("load_parquet_edges", type, path)
// through the loaders, ("commit",) and ("flush",) through those methods, ("setenv", name, value
// or None) sets or removes an environment variable through os.environ. Returns, per step, its
// QueryResult (a loader's row count; None for the others) and how many calls the step added to
// each profile registry entry of `names` (the event counters of the roads taken).
nb::list cypher_profile_events(const std::string& uri, nb::handle steps, nb::handle names) {
  Client client = Client::open(uri, Client::kDefaultCacheBytes);
  nb::list out;
  for (nb::handle step : steps) {
    const nb::tuple parts = nb::cast<nb::tuple>(step);
    const std::string kind = nb::cast<std::string>(parts[0]);
    const std::vector<uint64_t> before = profile_calls_each(names);
    nb::object result = nb::none();
    if (kind == "cypher") {
      const nb::tuple args =
          parts.size() > 2 ? nb::make_tuple(parts[1], parts[2]) : nb::make_tuple(parts[1]);
      result = cypher(client, args.ptr(), nullptr);
    } else if (kind == "load_parquet_nodes" || kind == "load_parquet_edges") {
      const nb::tuple args = nb::make_tuple(parts[1], parts[2]);
      result = kind == "load_parquet_nodes" ? load_parquet_nodes(client, args.ptr(), nullptr)
                                            : load_parquet_edges(client, args.ptr(), nullptr);
    } else if (kind == "commit") {
      commit(client);
    } else if (kind == "flush") {
      flush(client);
    } else if (kind == "setenv") {
      const nb::object environ = nb::module_::import_("os").attr("environ");
      if (parts[2].is_none()) {
        environ.attr("pop")(parts[1], nb::none());
      } else {
        environ[parts[1]] = parts[2];
      }
    } else {
      throw nb::value_error(("unknown step kind " + kind).c_str());
    }
    const std::vector<uint64_t> after = profile_calls_each(names);
    const nb::dict events = calls_added(names, before, after);
    out.append(nb::make_tuple(result, events));
  }
  return out;
}

// Opens a client and runs `calls`, each (method, name, node id) with method "lookup_node",
// "out_edges" or "in_edges", through the client's methods. Returns every call's answer and how
// many calls all of them added to each profile registry entry of `names`.
nb::tuple direct_read_events(const std::string& uri, nb::handle calls, nb::handle names) {
  Client client = Client::open(uri, Client::kDefaultCacheBytes);
  const std::vector<uint64_t> before = profile_calls_each(names);
  nb::list answers;
  for (nb::handle call : calls) {
    const nb::tuple parts = nb::cast<nb::tuple>(call);
    const std::string method = nb::cast<std::string>(parts[0]);
    const nb::object args = nb::make_tuple(parts[1], parts[2]);
    if (method == "lookup_node") {
      answers.append(lookup_node(client, args.ptr(), nullptr));
    } else if (method == "out_edges") {
      answers.append(out_edges(client, args.ptr(), nullptr));
    } else if (method == "in_edges") {
      answers.append(in_edges(client, args.ptr(), nullptr));
    } else {
      throw nb::value_error(("unknown method " + method).c_str());
    }
  }
  return nb::make_tuple(answers, calls_added(names, before, profile_calls_each(names)));
}

// Opens a client and runs `calls`, each (method, edge_type, node id) with method "out_edges" or
// "in_edges", through the client's methods. Returns how many paged edge readers this process had
// opened before the first call and, per call, the number of edges it gave and that count by its
// end.
nb::tuple edge_reader_opens_by_call(const std::string& uri, nb::handle calls) {
  const auto opened = [] {
    const auto totals = core::profile::lookup("Snapshot::fetch_paged_edge_reader.opened");
    return totals ? totals->calls : uint64_t{0};
  };
  Client client = Client::open(uri, Client::kDefaultCacheBytes);
  const uint64_t before = opened();
  nb::list out;
  for (nb::handle call : calls) {
    const nb::tuple parts = nb::cast<nb::tuple>(call);
    const std::string method = nb::cast<std::string>(parts[0]);
    const nb::object args = nb::make_tuple(parts[1], parts[2]);
    nb::object edges;
    if (method == "out_edges") {
      edges = out_edges(client, args.ptr(), nullptr);
    } else if (method == "in_edges") {
      edges = in_edges(client, args.ptr(), nullptr);
    } else {
      throw nb::value_error(("unknown method " + method).c_str());
    }
    out.append(nb::make_tuple(nb::len(edges), opened()));
  }
  return nb::make_tuple(before, out);
}

// Opens a client and runs out_edges(edge_type, node) for each node of `nodes`, through the
// client's method. Returns the capacity of the client's edge page cache (0 without one) and,
// per call, the number of edges it gave, the cache's weight and its entry count by its end.
nb::tuple edge_page_cache_by_call(const std::string& uri, const std::string& edge_type,
                                  nb::handle nodes) {
  Client client = Client::open(uri, Client::kDefaultCacheBytes);
  const std::shared_ptr<storage::DecodedPageCache>& pages = client.caches()->edge_pages();
  nb::list out;
  for (nb::handle node : nodes) {
    const nb::object args = nb::make_tuple(edge_type, node);
    const nb::object edges = out_edges(client, args.ptr(), nullptr);
    out.append(
        nb::make_tuple(nb::len(edges), pages ? pages->usage() : 0, pages ? pages->size() : 0));
  }
  return nb::make_tuple(pages ? pages->capacity() : 0, out);
}

// Opens a client and runs `steps` on it: ("cypher", query[, params]) or ("flush",). Returns the
// capacity of the client's index page cache (0 without one) and, per step, the step's result
// (None for a flush), the cache's weight and its entry count by the step's end.
nb::tuple index_page_cache_by_step(const std::string& uri, nb::handle steps) {
  Client client = Client::open(uri, Client::kDefaultCacheBytes);
  const std::shared_ptr<storage::DecodedPageCache>& pages = client.caches()->index_pages();
  nb::list out;
  for (nb::handle step : steps) {
    const nb::tuple parts = nb::cast<nb::tuple>(step);
    const std::string kind = nb::cast<std::string>(parts[0]);
    nb::object result = nb::none();
    if (kind == "cypher") {
      const nb::tuple args =
          parts.size() > 2 ? nb::make_tuple(parts[1], parts[2]) : nb::make_tuple(parts[1]);
      result = cypher(client, args.ptr(), nullptr);
    } else if (kind == "flush") {
      flush(client);
    } else {
      throw nb::value_error(("unknown step kind " + kind).c_str());
    }
    out.append(nb::make_tuple(result, pages ? pages->usage() : 0, pages ? pages->size() : 0));
  }
  return nb::make_tuple(pages ? pages->capacity() : 0, out);
}

// A QueryResult of the given column names and rows (dicts of Cypher parameter values), so that
// results no query makes (rows lacking a column) can be checked.
nb::object query_result_of(nb::handle columns, nb::handle rows) {
  QueryResultData data;
  for (nb::handle name : columns) data.columns.push_back(nb::cast<std::string>(name));
  for (nb::handle row : rows) data.rows.push_back(py_dict_to_cypher_params(dict_arg(row)));
  return make_query_result(std::move(data));
}

// A Client opened in this module, so that the reads of its statements count into this
// module's profile registry, which `profile_calls` reads back: the test of a read road runs
// the public cypher method and checks that the road it names ran.
class CountingClient {
 public:
  explicit CountingClient(std::string uri)
      : uri_(std::move(uri)), client_(Client::open(uri_, Client::kDefaultCacheBytes)) {}

  nb::object run(nb::args args) { return cypher(*client_, args.ptr(), nullptr); }
  nb::object lookup(nb::args args) { return lookup_node(*client_, args.ptr(), nullptr); }
  void flush_now() { flush(*client_); }
  // Closes the namespace and opens it again: recovery from the stored state alone.
  void reopen() {
    client_.reset();
    client_.emplace(Client::open(uri_, Client::kDefaultCacheBytes));
  }

 private:
  std::string uri_;
  std::optional<Client> client_;
};

// A Client over the store the URI names, wrapped so that a test can hold the client at one of
// its store requests: hold(op, key_part, nth, after, announce_fd) stops the nth request (counted
// from the call) of `op` ("put", "get", "head", "list", "remove" or "multipart") whose key
// contains `key_part`, before the store applies it or, with `after`, once it did. The held
// thread writes "held <key>\n" to `announce_fd` (when not -1: a parent process that kills this
// one there) and waits for release(); wait_held(seconds) gives the held key, or None when no
// request was held in time; disarm() drops a hold no request met. The methods are the Client's own,
// so a held compact() is the Client's pass stopped at that request.
class HoldingClient {
 public:
  explicit HoldingClient(const std::string& uri) : hold_(std::make_shared<HoldState>()) {
    storage::StoreHandle handle = storage::open_store_uri(uri);
    store_ = std::make_shared<storage::FaultyObjectStore>(handle.store);
    handle.store = store_;
    nb::gil_scoped_release released;
    client_.emplace(Client::open_store(std::move(handle), Client::kDefaultCacheBytes));
  }

  void hold(const std::string& op, const std::string& key_part, uint64_t nth, bool after,
            int announce_fd) {
    using Op = storage::FaultyObjectStore::Op;
    static const std::pair<const char*, Op> kOps[] = {
        {"put", Op::Put},   {"get", Op::Get},       {"head", Op::Head},
        {"list", Op::List}, {"remove", Op::Remove}, {"multipart", Op::Multipart}};
    const auto found = std::find_if(std::begin(kOps), std::end(kOps),
                                    [&](const auto& entry) { return op == entry.first; });
    if (found == std::end(kOps) || nth == 0) throw nb::value_error("no such request to hold");
    {
      std::lock_guard lock(hold_->mu);
      hold_->held.reset();
      hold_->released = false;
    }
    using Effect = storage::FaultyObjectStore::Effect;
    store_->hold(storage::FaultyObjectStore::Match::op(found->second).key_contains(key_part), nth,
                 after ? Effect::AfterApply : Effect::BeforeApply,
                 [state = hold_, announce_fd](const storage::ObjectPath& key) {
                   std::unique_lock lock(state->mu);
                   state->held = key.text();
                   if (announce_fd >= 0) {
                     const std::string line = "held " + key.text() + "\n";
                     if (write(announce_fd, line.data(), line.size()) < 0) _exit(5);
                   }
                   state->cv.notify_all();
                   state->cv.wait(lock, [&] { return state->released; });
                 });
  }

  std::optional<std::string> wait_held(double seconds) {
    nb::gil_scoped_release released;
    std::unique_lock lock(hold_->mu);
    hold_->cv.wait_for(lock, std::chrono::duration<double>(seconds),
                       [&] { return hold_->held.has_value(); });
    return hold_->held;
  }

  // Drops a hold that no request met.
  void disarm() { store_->clear_faults(); }

  void release() {
    std::lock_guard lock(hold_->mu);
    hold_->released = true;
    hold_->cv.notify_all();
  }

  // Forwards to the Client method `method` (one of client_graph_methods.h).
  template <nb::object (*method)(Client&, PyObject*, PyObject*)>
  nb::object call(nb::args args, nb::kwargs kwargs) {
    return method(*client_, args.ptr(), kwargs.ptr());
  }
  nb::object commit_now() { return commit(*client_); }
  nb::object flush_now() { return flush(*client_); }
  nb::object compact_now() { return compact(*client_); }
  nb::object acompact_now() { return acompact(*client_); }

 private:
  struct HoldState {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::string> held;
    bool released = false;
  };

  std::shared_ptr<HoldState> hold_;
  std::shared_ptr<storage::FaultyObjectStore> store_;
  std::optional<Client> client_;
};

// The calls recorded under `name` so far (0 before the first).
uint64_t profile_calls(const std::string& name) {
  // The registry keeps names by view: look them up in a set that lives as long as the module.
  static std::set<std::string, std::less<>> names;
  const std::string& kept = *names.insert(name).first;
  const std::optional<core::profile::EntryTotals> totals = core::profile::lookup(kept);
  return totals ? totals->calls : 0;
}

// Opens a client and runs the exact full-text search of `label`'s committed nodes: the hits as
// (id text, score) in hit order. Its errors raise as the Client's do.
nb::list exact_full_text_search(const std::string& uri, const std::string& label,
                                const std::vector<std::string>& properties,
                                const std::string& query, std::optional<uint64_t> k) {
  Client client = Client::open(uri, Client::kDefaultCacheBytes);
  std::vector<storage::text::ScoredHit> hits;
  {
    nb::gil_scoped_release released;
    const std::unique_ptr<storage::Snapshot> snapshot =
        client.with_session([](storage::WriterSession& s) { return s.snapshot(); });
    hits = query::text::exact_full_text_search(*snapshot, {label, properties, query, k, {}});
  }
  nb::list out;
  for (const storage::text::ScoredHit& hit : hits) {
    out.append(nb::make_tuple(hit.id.to_string(), hit.score));
  }
  return out;
}

// The full-text tokens of `text`.
std::vector<std::string> text_tokens(const std::string& text) {
  return storage::text::tokenize(text);
}

// The bytes of a version 2 full-text body over (NodeId text, text) documents, in the given order.
nb::bytes text_index_body_bytes(const std::vector<std::pair<std::string, std::string>>& documents) {
  storage::text_v3::TextIndexBody body;
  body.doc_count = static_cast<uint32_t>(documents.size());
  for (size_t doc = 0; doc < documents.size(); ++doc) {
    body.node_ids.push_back(core::NodeId::parse_str(documents[doc].first));
    const std::vector<std::string> tokens = storage::text::tokenize(documents[doc].second);
    body.doc_lengths.push_back(static_cast<uint32_t>(tokens.size()));
    body.total_len += tokens.size();
    for (size_t at = 0; at < tokens.size(); ++at) {
      std::vector<storage::text_v3::TextIndexPosting>& list = body.postings[tokens[at]];
      if (list.empty() || list.back().doc != doc) {
        list.push_back({static_cast<uint32_t>(doc), 0, {}});
      }
      ++list.back().tf;
      list.back().positions.push_back(static_cast<uint32_t>(at));
    }
  }
  const std::string bytes = storage::text_v3::encode_text_index_body(body);
  return nb::bytes(bytes.data(), bytes.size());
}

// Cuts every text `rounds` times without keeping the tokens: (bytes cut, tokens, seconds).
nb::tuple tokenizer_throughput(const std::vector<std::string>& texts, int rounds) {
  struct Counter final : storage::text::TokenSink {
    void token(std::string_view) override { ++tokens; }
    uint64_t tokens = 0;
  } counter;
  uint64_t bytes = 0;
  std::string scratch;
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < rounds; ++round) {
    for (const std::string& text : texts) {
      bytes += text.size();
      storage::text::visit_tokens(text, scratch, counter);
    }
  }
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  return nb::make_tuple(bytes, counter.tokens, seconds.count());
}

// The bytes of a vector graph body over (NodeId text, vector) rows, in the given order: "ZELKVG04"
// (or "ZELKVG03" when `version` is 3) with `metric` as written, the vectors as f32 or, when
// `int8`, quantised, and a navigation graph linking each row to its `nearest` closest under the
// metric's navigation distance and `random_links` random others, entered at ordinal 0.
// `adjacency` and `entry` replace the graph and its entry when given. `filters` maps a property
// to value keys ("b:1", "s:text") and each key to the NodeId texts of its posting, written as
// sparse ordinal lists or, with `dense`, as bitmaps.
using FilterRows = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

nb::bytes vector_graph_body_bytes(
    const std::vector<std::pair<std::string, std::vector<float>>>& rows, const std::string& metric,
    int version, bool int8, size_t nearest, size_t random_links, uint32_t seed,
    std::optional<std::vector<std::vector<uint32_t>>> adjacency, std::optional<uint32_t> entry,
    const FilterRows& filters, bool dense) {
  ann::testing::GraphBodyFields fields;
  fields.version4 = version != 3;
  fields.metric = metric;
  fields.int8 = int8;
  fields.dim = rows.empty() ? 0 : static_cast<uint32_t>(rows.front().second.size());
  std::map<core::NodeId, uint32_t> ordinals;
  std::vector<std::vector<float>> points;
  for (const auto& [id, vector] : rows) {
    fields.ids.push_back(core::NodeId::parse_str(id));
    ordinals.emplace(fields.ids.back(), static_cast<uint32_t>(points.size()));
    points.push_back(vector);
    if (int8) {
      const core::VecI8 q = core::quantize_i8(vector);
      fields.codes.push_back(q.codes);
      fields.scales.push_back(q.scale);
    }
  }
  if (!int8) fields.vectors = points;
  {
    nb::gil_scoped_release released;
    fields.adjacency = adjacency ? std::move(*adjacency)
                                 : ann::testing::metric_neighbour_graph(points, metric, nearest,
                                                                        random_links, seed);
  }
  fields.entry = entry.value_or(0);
  for (const auto& [property, keys] : filters) {
    for (const auto& [key, ids] : keys) {
      std::vector<uint32_t> members;
      for (const std::string& id : ids) {
        const auto found = ordinals.find(core::NodeId::parse_str(id));
        if (found == ordinals.end()) raise_value_error("filter posting names a node without a row");
        members.push_back(found->second);
      }
      std::sort(members.begin(), members.end());
      ann::FilterPosting& posting = fields.filters[property][key];
      if (!dense) {
        posting.ordinals = std::move(members);
        continue;
      }
      posting.kind = ann::FilterPosting::Kind::Dense;
      posting.words.assign((rows.size() + 63) / 64, 0);
      for (const uint32_t o : members) posting.words[o / 64] |= uint64_t{1} << (o % 64);
    }
  }
  const std::string bytes = ann::testing::write_graph_body(fields);
  return nb::bytes(bytes.data(), bytes.size());
}

// The message a vector graph body's decoding fails with, or None when it decodes.
std::optional<std::string> vector_graph_body_error(nb::bytes data) {
  try {
    ann::VectorGraphIndex::decode({static_cast<const char*>(data.data()), data.size()});
  } catch (const core::StorageError& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

// One step of a probe client: ("cypher", text[, params]) through the cypher method, ("flush",)
// through the flush method. The query's result, None for a flush.
nb::object run_client_step(Client& client, nb::handle step) {
  const nb::tuple parts = nb::cast<nb::tuple>(step);
  const std::string kind = nb::cast<std::string>(parts[0]);
  if (kind == "cypher") {
    const nb::tuple args =
        parts.size() > 2 ? nb::make_tuple(parts[1], parts[2]) : nb::make_tuple(parts[1]);
    return cypher(client, args.ptr(), nullptr);
  }
  if (kind == "flush") {
    flush(client);
    return nb::none();
  }
  throw nb::value_error(("unknown step kind " + kind).c_str());
}

// The calls and the summed amounts recorded under each of `names` (zeros for a name never
// recorded). Event entries that carry a quantity record it as their amount.
std::vector<std::pair<uint64_t, uint64_t>> profile_totals_each(nb::handle names) {
  std::vector<std::pair<uint64_t, uint64_t>> totals;
  for (nb::handle name : names) {
    const std::optional<core::profile::EntryTotals> t =
        core::profile::lookup(nb::cast<std::string>(name));
    totals.emplace_back(t ? t->calls : 0, t ? static_cast<uint64_t>(t->total_nanos) : 0);
  }
  return totals;
}

// Opens a client and runs `steps` on it (see run_client_step). Returns, per step, its result and
// for each profile registry entry of `names` the calls and the amount the step added to it.
nb::list cypher_profile_totals(const std::string& uri, nb::handle steps, nb::handle names) {
  Client client = Client::open(uri, Client::kDefaultCacheBytes);
  nb::list out;
  for (nb::handle step : steps) {
    const auto before = profile_totals_each(names);
    nb::object result = run_client_step(client, step);
    const auto after = profile_totals_each(names);
    nb::dict totals;
    size_t i = 0;
    for (nb::handle name : names) {
      totals[name] =
          nb::make_tuple(after[i].first - before[i].first, after[i].second - before[i].second);
      ++i;
    }
    out.append(nb::make_tuple(result, totals));
  }
  return out;
}

// Opens a client and runs `steps` on it (see run_client_step). Returns the budget of the
// client's search segment cache and, per step, its result, the vector segments the cache had
// refused for their weight by the step's end, and the calls the step added to each profile
// registry entry of `names`.
nb::tuple search_cache_refusals_by_step(const std::string& uri, nb::handle steps,
                                        nb::handle names) {
  Client client = Client::open(uri, Client::kDefaultCacheBytes);
  const storage::StorageCaches& caches = *client.caches();
  nb::list out;
  for (nb::handle step : steps) {
    const std::vector<uint64_t> before = profile_calls_each(names);
    nb::object result = run_client_step(client, step);
    const std::vector<uint64_t> after = profile_calls_each(names);
    const nb::dict events = calls_added(names, before, after);
    const uint64_t refusals = caches.counters().at(storage::StorageCacheCounters::kVectorRefusals);
    out.append(nb::make_tuple(result, refusals, events));
  }
  return nb::make_tuple(caches.budgets().search_segments, out);
}

// A client whose reads count into this module's profile registry (profile_calls) and that also
// commits, flushes and compacts: for stores that live only as long as their one client.
class PassClient {
 public:
  explicit PassClient(const std::string& uri)
      : client_(Client::open(uri, Client::kDefaultCacheBytes)) {}

  nb::object run(nb::args args) { return cypher(client_, args.ptr(), nullptr); }
  nb::object commit_now() { return commit(client_); }
  nb::object flush_now() { return flush(client_); }
  nb::object compact_now() { return compact(client_); }

 private:
  Client client_;
};

}  // namespace
}  // namespace zelkra::py

NB_MODULE(_conversion_probe, m) {
  using namespace zelkra::py;
  register_error_translator();
  register_query_result_type(m);
  m.def(
      "property_value", [](nb::handle v) { return py_to_property_value(v).debug(); },
      nb::arg("value").none());
  m.def(
      "property_round_trip",
      [](nb::handle v) { return property_value_to_py(py_to_property_value(v)); },
      nb::arg("value").none());
  m.def("properties", [](nb::handle d) {
    return zelkra::core::Value::map(py_dict_to_properties(dict_arg(d))).debug();
  });
  m.def("value_from_tagged_json", [](const std::string& text) {
    return property_value_to_py(zelkra::core::value_json::value_from_json(text));
  });
  m.def("scan_label_of", [](nb::handle rows) { return node_records_to_list(node_records(rows)); });
  m.def("scan_label_arrow_of", &scan_label_arrow_of);
  m.def("uuid", [](const std::string& text) { return parse_uuid_arg(text).to_string(); });
  m.def("method_args", &method_args);
  // The error of a write that the writer session refuses, as a write method raises it.
  m.def("raise_constraint_violation",
        [](const std::string& text) { throw zelkra::storage::ConstraintViolation(text); });
  m.def("client_cache_stats_after_reads", &client_cache_stats_after_reads);
  m.def("query_result_of", &query_result_of);
  m.def("cypher_planner_stats_builds", &cypher_planner_stats_builds);
  nb::class_<CountingClient>(m, "CountingClient")
      .def(nb::init<std::string>())
      .def("cypher", &CountingClient::run)
      .def("lookup_node", &CountingClient::lookup)
      .def("flush", &CountingClient::flush_now)
      .def("reopen", &CountingClient::reopen);
  nb::class_<HoldingClient>(m, "HoldingClient")
      .def(nb::init<std::string>())
      .def("hold", &HoldingClient::hold, nb::arg("op"), nb::arg("key_part"), nb::arg("nth"),
           nb::arg("after") = false, nb::arg("announce_fd") = -1)
      .def("wait_held", &HoldingClient::wait_held)
      .def("release", &HoldingClient::release)
      .def("disarm", &HoldingClient::disarm)
      .def("cypher", &HoldingClient::call<cypher>)
      .def("upsert_node", &HoldingClient::call<upsert_node>)
      .def("tombstone_node", &HoldingClient::call<tombstone_node>)
      .def("upsert_edge", &HoldingClient::call<upsert_edge>)
      .def("tombstone_edge", &HoldingClient::call<tombstone_edge>)
      .def("lookup_node", &HoldingClient::call<lookup_node>)
      .def("out_edges", &HoldingClient::call<out_edges>)
      .def("in_edges", &HoldingClient::call<in_edges>)
      .def("scan_label", &HoldingClient::call<scan_label>)
      .def("scan_edge_type", &HoldingClient::call<scan_edge_type>)
      .def("scan_label_arrow", &HoldingClient::call<scan_label_arrow>)
      .def("commit", &HoldingClient::commit_now)
      .def("flush", &HoldingClient::flush_now)
      .def("compact", &HoldingClient::compact_now)
      .def("acompact", &HoldingClient::acompact_now);
  m.def("profile_calls", &profile_calls);
  m.def("exact_full_text_search", &exact_full_text_search, nb::arg("uri"), nb::arg("label"),
        nb::arg("properties"), nb::arg("query"), nb::arg("k").none());
  m.def("text_tokens", &text_tokens);
  m.def("tokenizer_throughput", &tokenizer_throughput);
  m.def("text_index_body_bytes", &text_index_body_bytes);
  m.def("cypher_profile_events", &cypher_profile_events);
  m.def("direct_read_events", &direct_read_events);
  m.def("edge_reader_opens_by_call", &edge_reader_opens_by_call);
  m.def("edge_page_cache_by_call", &edge_page_cache_by_call);
  m.def("index_page_cache_by_step", &index_page_cache_by_step);
  m.def("vector_graph_body_bytes", &vector_graph_body_bytes, nb::arg("rows"), nb::arg("metric"),
        nb::arg("version") = 4, nb::arg("int8") = false, nb::arg("nearest") = 16,
        nb::arg("random_links") = 4, nb::arg("seed") = 1, nb::arg("adjacency").none() = nb::none(),
        nb::arg("entry").none() = nb::none(), nb::arg("filters") = FilterRows{},
        nb::arg("dense") = false);
  m.def("vector_graph_body_error", &vector_graph_body_error);
  m.def("cypher_profile_totals", &cypher_profile_totals);
  m.def("search_cache_refusals_by_step", &search_cache_refusals_by_step);
  nb::class_<PassClient>(m, "PassClient")
      .def(nb::init<const std::string&>())
      .def("cypher", &PassClient::run)
      .def("commit", &PassClient::commit_now)
      .def("flush", &PassClient::flush_now)
      .def("compact", &PassClient::compact_now);
}
