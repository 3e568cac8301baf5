/*
 * Holds the static table that describes the Python methods of Client, along with the constructor's
 * parameters and the class doc. Each table entry pairs an argument spec (class name, method name,
 * parameter names, how many of them are required) with a doc string. client_type.cc walks the
 * table once, joins each entry by name to its C++ entry point, and hands the name and doc pointers
 * to the interpreter. Those pointers stay in use as long as the class does, which holds because
 * they point at string literals. The signature inside a doc is only text for display, so a changed
 * parameter must be edited in both the spec and the doc.
 */
#include "zelkra/py/client_methods.h"

#include <cstdlib>

namespace zelkra::py {

namespace {

// Docs are the text signature, "\n--\n\n" and the doc body.
constexpr ClientMethod kMethods[] = {
    {{"Client", "upsert_node", {"label", "id", "properties"}, 3},
     "upsert_node($self, label, id, properties)\n"
     "--\n"
     "\n"
     "Stage a node upsert into the current batch. The node's whole property set\n"
     "becomes `properties`: a property it had and `properties` lacks is removed."},
    {{"Client", "upsert_node_with_labels", {"labels", "id", "properties"}, 3},
     "upsert_node_with_labels($self, labels, id, properties)\n"
     "--\n"
     "\n"
     "Stage a multi-label node upsert into the current batch. `labels` is the\n"
     "full label set the node carries; the node is keyed by `id` alone, so a\n"
     "later upsert with a different set replaces it (last-write-wins). Its whole\n"
     "property set becomes `properties`, as with `upsert_node`."},
    {{"Client", "tombstone_node", {"label", "id"}, 2},
     "tombstone_node($self, label, id)\n"
     "--\n"
     "\n"
     "Stage a node tombstone into the current batch."},
    {{"Client", "upsert_edge", {"edge_type", "src", "dst", "properties"}, 4},
     "upsert_edge($self, edge_type, src, dst, properties)\n"
     "--\n"
     "\n"
     "Stage an edge upsert into the current batch."},
    {{"Client", "load_parquet_nodes", {"label", "path", "commit_every"}, 2},
     "load_parquet_nodes($self, label, path, commit_every=0)\n"
     "--\n"
     "\n"
     "Bulk-load nodes from a Parquet file. Required column `node_id`\n"
     "(`FixedSizeBinary(16)` raw UUID bytes; UUID text is not read); every\n"
     "other column becomes a property. Property columns may be bool,\n"
     "int8 to int64, uint8 to uint32, float, double, date32, timestamp[us],\n"
     "binary, string (large variants too), fixed_size_list<float> (a\n"
     "vector) and list or large_list of these. `commit_every` rows per\n"
     "durability boundary (`0` leaves everything pending for a final\n"
     "`commit()` / `flush()`). Returns the number of rows loaded. This is\n"
     "the file-to-graph fast path, no per-row dict construction. A file\n"
     "the loader cannot take (a missing or mistyped key column, a column\n"
     "of another type) raises ValueError naming the column.\n"
     "\n"
     "Each row replaces its node's whole property set: a file holding only\n"
     "`node_id` and one column leaves existing nodes with that property alone."},
    {{"Client", "load_parquet_edges", {"edge_type", "path", "commit_every"}, 2},
     "load_parquet_edges($self, edge_type, path, commit_every=0)\n"
     "--\n"
     "\n"
     "Bulk-load edges from a Parquet file. Required columns `src` / `dst`\n"
     "(`FixedSizeBinary(16)` endpoint UUIDs); every other column becomes a\n"
     "property, typed as for `load_parquet_nodes`. Endpoints are not looked\n"
     "up: an edge whose nodes do not exist is loaded all the same and listed\n"
     "by `scan_edge_type`, `out_edges` and `in_edges`, while Cypher patterns\n"
     "that bind its endpoints find no node there; so load the node files\n"
     "first. Returns the number of edges loaded."},
    {{"Client", "tombstone_edge", {"edge_type", "src", "dst"}, 3},
     "tombstone_edge($self, edge_type, src, dst)\n"
     "--\n"
     "\n"
     "Stage an edge tombstone into the current batch."},
    {{"Client", "commit", {}, 0},
     "commit($self)\n"
     "--\n"
     "\n"
     "Durably commit the current batch (WAL append + manifest CAS).\n"
     "Returns the last LSN persisted, or `None` when the batch was empty."},
    {{"Client", "flush", {}, 0},
     "flush($self)\n"
     "--\n"
     "\n"
     "Commit the staged writes (as `commit()` does), then write the memtable\n"
     "into L0 SSTs."},
    {{"Client", "compact", {}, 0},
     "compact($self)\n"
     "--\n"
     "\n"
     "Run one leveled compaction pass.\n"
     "\n"
     "The expensive prepare phase (object reads, row merging, vector/full-text\n"
     "index builds, and object writes) runs without the writer mutex. The\n"
     "mutex is held only while capturing a basis and while installing the\n"
     "prepared manifest update. Returns a dict describing the pass."},
    {{"Client", "acompact", {}, 0},
     "acompact($self)\n"
     "--\n"
     "\n"
     "Async sibling of [`Client::compact`]. Returns the same report dict."},
    {{"Client", "lookup_node", {"label", "id"}, 2},
     "lookup_node($self, label, id)\n"
     "--\n"
     "\n"
     "Look up a single node by `(label, id)`."},
    {{"Client", "out_edges", {"edge_type", "src"}, 2},
     "out_edges($self, edge_type, src)\n"
     "--\n"
     "\n"
     "All outgoing edges of `(edge_type, src)`."},
    {{"Client", "in_edges", {"edge_type", "dst"}, 2},
     "in_edges($self, edge_type, dst)\n"
     "--\n"
     "\n"
     "All incoming edges of `(edge_type, dst)`."},
    {{"Client", "scan_label", {"label"}, 1},
     "scan_label($self, label)\n"
     "--\n"
     "\n"
     "All nodes under `label` (memtable + SSTs, last-write-wins)."},
    {{"Client", "scan_edge_type", {"edge_type"}, 1},
     "scan_edge_type($self, edge_type)\n"
     "--\n"
     "\n"
     "All edges of `edge_type` (memtable + SSTs, last-write-wins)."},
    {{"Client", "merge_nodes", {"label", "rows"}, 2},
     "merge_nodes($self, label, rows)\n"
     "--\n"
     "\n"
     "Stage a batch of node upserts with a single hop onto the runtime and a\n"
     "single take of the writer mutex. Each row is a `dict[str, Any]` that\n"
     "must contain a string `id` holding a UUID; all its other keys become\n"
     "node properties.\n"
     "\n"
     "Returns the count of staged rows. Like `upsert_node`, each row replaces\n"
     "its node's whole property set, and the mutations become durable only\n"
     "after a later `commit`."},
    {{"Client", "merge_edges", {"edge_type", "rows"}, 2},
     "merge_edges($self, edge_type, rows)\n"
     "--\n"
     "\n"
     "Stage a batch of edge upserts. Each row needs `src` and `dst`\n"
     "UUID strings; the remaining keys become edge properties.\n"
     "\n"
     "Like `upsert_edge`, the mutations become durable only after a later `commit`."},
    {{"Client", "scan_label_arrow", {"label"}, 1},
     "scan_label_arrow($self, label)\n"
     "--\n"
     "\n"
     "Scan every node under `label` and return the result as a\n"
     "`pyarrow.Table`. Columns: `id`, `label`, `lsn`,\n"
     "`schema_version`, then the union of property keys across the\n"
     "scanned views (missing keys are filled with `None`)."},
    {{"Client",
      "load_vault",
      {"path", "label", "edge_type", "commit_every", "prune", "placeholders"},
      1},
     "load_vault($self, path, label=\"Note\", edge_type=\"LINKS_TO\", commit_every=1000, "
     "prune=False, placeholders=False)\n"
     "--\n"
     "\n"
     "Load an Obsidian-style markdown vault into this namespace as a graph.\n"
     "\n"
     "Each `.md` note under `path` becomes a node (default label `Note`),\n"
     "each `[[wikilink]]` an edge (default type `LINKS_TO`), and YAML\n"
     "frontmatter becomes node properties; the raw note body is kept as a\n"
     "`body` property. Unlike `upsert_node` / `upsert_edge`, this commits\n"
     "the load before returning, so the graph is durable on exit.\n"
     "\n"
     "With `prune=True` the load mirrors the vault: notes and links removed\n"
     "from `path` since a previous load are tombstoned, so the graph stays a\n"
     "faithful index. The default (`prune=False`) is additive. A reload\n"
     "replaces each note's node whole: front matter removed from a note, and\n"
     "properties set on its node by other means, are gone.\n"
     "\n"
     "Each note's string tags also become shared `:Tag` nodes linked by\n"
     "`:TAGGED` edges, so tag traversals run on the graph. With\n"
     "`placeholders=True`, links/embeds whose target has no real note get a\n"
     "stub `:Note` (`placeholder: true`) so unresolved references show up.\n"
     "\n"
     "Returns a dict with `notes_loaded`, `links_resolved`, `links_dangling`,\n"
     "`embeds_resolved`, `embeds_dangling`, `name_collisions`,\n"
     "`aliases_registered`, `notes_pruned`, `links_pruned`, `embeds_pruned`,\n"
     "`tags_loaded`, `tag_links`, `tags_pruned`, `tag_links_pruned`,\n"
     "`subtag_edges`, `subtag_edges_pruned`, `placeholders_created`,\n"
     "`commit_batches` (every commit the load made, the final one included),\n"
     "`notes_skipped` and `values_as_text`.\n"
     "\n"
     "Only regular files are read. A note left out (a pipe or device named\n"
     "like a note, a folder that cannot be read, a note whose front matter\n"
     "breaks a safety limit, a name that gives no key) fails only itself: it\n"
     "counts in `notes_skipped` and is named in a RuntimeWarning. A\n"
     "front-matter number that no property value holds (an integer outside\n"
     "64 bits, .nan, .inf) is kept as its source text, counted in\n"
     "`values_as_text` and named in a RuntimeWarning."},
    {{"Client", "cypher", {"query", "params"}, 1},
     "cypher($self, query, params=None)\n"
     "--\n"
     "\n"
     "Run a Cypher query synchronously and return a [`QueryResult`].\n"
     "\n"
     "`params` is an optional `dict[str, Any]` whose values are\n"
     "converted to [`zelkra_query::RuntimeValue`] (`None`, `bool`,\n"
     "`int`, `float`, `str`, `bytes`, `list`, `dict`,\n"
     "`datetime.date`, `datetime.datetime` are all accepted; pass\n"
     "`list[float]` for vector parameters).\n"
     "\n"
     "Writes (CREATE / SET / DELETE / MERGE / REMOVE) are durably\n"
     "committed (WAL append + manifest CAS) **before this method\n"
     "returns** \u2014 the executor calls `commit_batch()` internally at\n"
     "the end of every write plan. Call `client.flush()` to push the\n"
     "memtable into L0 SSTs once enough writes have accumulated.\n"
     "\n"
     "Vector search (`search.vector`, `search.hybrid`,\n"
     "`db.index.vector.queryNodes`) is approximate over an index base that\n"
     "compaction built: the default `ef` finds from about 5% (unclustered\n"
     "vectors) to 80% (tight clusters) of the true top 10; a higher `ef`\n"
     "reads more pages for more recall (docs/python.md gives the figures)."},
    {{"Client", "acypher", {"query", "params"}, 1},
     "acypher($self, query, params=None)\n"
     "--\n"
     "\n"
     "Async sibling of [`Client::cypher`]. Returns a Python coroutine\n"
     "that resolves to a [`QueryResult`]."},
    {{"Client", "cache_stats", {}, 0},
     "cache_stats($self)\n"
     "--\n"
     "\n"
     "Return `(hits, misses, inserts, usage_bytes)` for the cache. The\n"
     "result also has the named field `search_fallbacks` (not part of the\n"
     "tuple): searches that read the nodes because a search object was\n"
     "damaged or missing (each such object is also named once on stderr)."},
    {{"Client", "namespace_prefix", {}, 0},
     "namespace_prefix($self)\n"
     "--\n"
     "\n"
     ""},
    {{"Client", "store_repr", {}, 0},
     "store_repr($self)\n"
     "--\n"
     "\n"
     "Inspect the absolute URI form of the underlying store, for\n"
     "debugging."},
};

// The final 1 is the number of required parameters: uri must be given, cache_bytes may be left
// out. The order of the names is a contract with client_new, which reads the bound values by
// position: slot 0 is converted as the text uri and slot 1 as the unsigned cache size. Swapping
// the names here without changing client_new would send each value to the wrong conversion. The
// spec stands apart from kMethods because construction goes through the type's Py_tp_new slot, not
// through its method table.
constexpr ArgSpec kConstructorArgs{"Client", "__new__", {"uri", "cache_bytes"}, 1};

}  // namespace

// The first line up to the "--" marker is the signature that the interpreter splits off, and it
// does so only when the text starts with the type's own name and an opening parenthesis; renaming
// the class means changing it here too. The signature shows None for cache_bytes, while client_new
// uses Client::kDefaultCacheBytes when that slot holds its default. A const pointer at namespace
// scope would normally be private to this file; the extern declaration in the included header is
// what lets client_type.cc link against it.
const char* const kClientDoc =
    "Client(uri, cache_bytes=None)\n--\n\n"
    "A namespace handle: the object store, the writer session and the runtime that drives\n"
    "every storage call from synchronous Python.\n\n"
    "One writer per namespace: opening a second Client on the same namespace fences this\n"
    "one, whose later commits (and flushes) then raise RuntimeError.";

// The span takes its length from the array, so a new entry needs no count updated, and it stays
// valid for the whole run. Its order becomes the order of the class's methods: load_vault stands
// seventh in kEntries in client_type.cc but is registered after scan_label_arrow, as here. An
// entry whose name has no match in kEntries is skipped. Whether an entry lists parameters also
// selects its calling convention, so giving commit a parameter here requires a keyword entry point
// there; otherwise the interpreter would call the function with the wrong arguments.
std::span<const ClientMethod> client_methods() { return kMethods; }

// Scans the table from the front and returns the address of the first match, so a name listed
// twice would always give its earlier entry. The result points into static storage: callers may
// keep it and must not free it. A lookup for "flush" passes eight entries and returns the ninth.
const ClientMethod* find_client_method(std::string_view name) {
  // The loop variable must stay a reference. With a copy, the address returned below would point
  // at a local that is gone once the function returns.
  for (const ClientMethod& m : kMethods) {
    // The comparison covers length and content and is case-sensitive, so "upsert_node" does not
    // match "upsert_node_with_labels", although it is a prefix of it.
    if (m.name() == name) return &m;
  }
  // Reached only after the whole table was compared; an empty name ends here too, since no entry
  // has one.
  return nullptr;
}

// Meant for names fixed in the C++ code. The reference it returns cannot express a missing entry,
// so a name that may be unknown belongs in find_client_method, whose null result the caller can
// test.
const ClientMethod& client_method(std::string_view name) {
  const ClientMethod* m = find_client_method(name);
  // An abort is not an exception: the catch block of a method entry cannot turn it into a Python
  // error, and it ends the whole interpreter process without running destructors or exit handlers.
  // A misspelled name therefore stops at the lookup instead of dereferencing null on the next
  // line.
  if (m == nullptr) std::abort();
  return *m;
}

// The spec has internal linkage, so this accessor is how client_new reaches it, on each
// construction, to bind the arguments. The reference is to a constant that lives for the whole
// run, so it can be used from any thread without locking.
const ArgSpec& client_constructor_args() { return kConstructorArgs; }

}  // namespace zelkra::py
