"""A filtered scan start (of one label or of every node) that keeps too many nodes to look them
up reads its passing nodes' cells from a scan that decodes the filter's columns first and the
other read columns only in the batches where a row passes, and that takes each property's cells
an earlier scan kept (ZELKRA_SCAN_FILTER_COLUMNS_FIRST); without a label, from one more scan of
every node rather than each label's columns (ZELKRA_EVERY_NODE_CELLS_FIRST).

Random range filters, alone and with a hop whose far node is screened, over three flushed tables
of small row groups and pages (two with overlapping key ranges), deletes and relabels before the
flushes, a memtable over them, and a property of mixed kinds, answer as the roads switched off,
as the row executor (ZELKRA_COLUMNAR=0) and as the plain form that no scan takes; cold and warm.
"""

import random
import uuid

import pytest

from test_cypher_scan_filters import typed
from zelkra import Client

ROW_GROUP_ROWS = 300
NODES = 2400
LABELS = [[], ["P"], ["P"], ["P", "Q"], ["Q"]]
# every scalar kind, mixed in one property
X_VALUES = [1, 2.5, "1", None, True, False, -(2**63), "abc", "", -0.0, 7, "MISSING"]
SWITCHES = ["ZELKRA_SCAN_FILTER_COLUMNS_FIRST", "ZELKRA_EVERY_NODE_CELLS_FIRST"]
SHAPES = [
    "MATCH (n{label}) WHERE {f} RETURN n.x AS x, count(*) AS c, min(n.k) AS k, max(n.s) AS s",
    "MATCH (n{label}) WHERE {f} RETURN DISTINCT n.b AS b, n.f AS f",
    "MATCH (n{label})--(m:P) WHERE {f} AND m.s ENDS WITH '7' "
    "RETURN DISTINCT m.x AS x, n.f AS f ORDER BY f DESC, x LIMIT 25",
    "MATCH (n{label})-[:E]->(m) WHERE {f} AND m.b = true RETURN n.s AS s, count(*) AS c",
]


def key(i):
    return str(uuid.UUID(int=i + 1))


def node_properties(i, rng):
    props = {"k": i, "f": rng.choice([None, 0.5, 1.5, float(i)]), "s": f"s{rng.randrange(300)}",
             "b": rng.choice([True, False, None])}
    value = rng.choice(X_VALUES)
    if value != "MISSING":
        props["x"] = value
    return {k: v for k, v in props.items() if v is not None}


def write(client, ids, rng, labels):
    for i in ids:
        client.upsert_node_with_labels(rng.choice(labels), key(i), node_properties(i, rng))
    client.commit()


def build(uri, rng, overlay, labels=LABELS):
    """Three flushes with edges, with `overlay` the last two of interleaved ids (overlapping key
    ranges) and a memtable over them all; without, of disjoint ids and no memtable."""
    client = Client(uri)
    first, rest = list(range(NODES // 3)), list(range(NODES // 3, NODES))
    later = [rest[0::2], rest[1::2]] if overlay else [rest[: len(rest) // 2], rest[len(rest) // 2:]]
    written = []
    for ids in [first] + later:
        write(client, ids, rng, labels)
        write(client, rng.sample(ids, len(ids) // 10), rng, labels)  # relabels and rewrites
        written += ids
        for _ in range(len(ids)):
            client.upsert_edge("E", key(rng.choice(ids)), key(rng.choice(written)), {})
        for i in rng.sample(ids, len(ids) // 8):
            client.tombstone_node("P", key(i))
        client.commit()
        client.flush()
    if overlay:
        write(client, rng.sample(range(NODES), 40) + list(range(NODES, NODES + 20)), rng, labels)
        for i in rng.sample(range(NODES), 15):
            client.tombstone_node("P", key(i))
        client.commit()
    return client


def range_filter(rng):
    """A range on the unique `k` that keeps too many nodes to look up, often across a row-group
    edge, sometimes with a condition on the mixed-kind `x` or the float `f`."""
    low = ROW_GROUP_ROWS * rng.randrange(1, NODES // ROW_GROUP_ROWS) - rng.randrange(100)
    f = f"n.k >= {low} AND n.k < {low + rng.randrange(90, 400)}"
    return f + rng.choice(["", " AND n.x IS NOT NULL", " AND n.f > 0.7", " AND NOT n.x = 1",
                           " AND n.x < 2", " AND n.s STARTS WITH 's1'"])


def rows(client, query):
    try:
        return sorted((typed(r) for r in client.cypher(query).rows()), key=repr)
    except Exception as error:  # noqa: BLE001 (an error is an answer to compare)
        return f"{type(error).__name__}: {error}"


def plain(query):
    for p in "kxfsb":
        query = query.replace(f"n.{p} ", f"[n.{p}][0] ")
    return query


@pytest.mark.parametrize("seed", [3, 4])
def test_filtered_scan_starts_answer_as_the_plain_roads(tmp_path, monkeypatch, seed):
    monkeypatch.setenv("ZELKRA_NODE_SST_ROW_GROUP_ROWS", str(ROW_GROUP_ROWS))
    monkeypatch.setenv("ZELKRA_NODE_PROPERTY_PAGE_TARGET_BYTES", "2000")
    for name in SWITCHES + ["ZELKRA_COLUMNAR"]:
        monkeypatch.delenv(name, raising=False)
    rng = random.Random(seed)
    uris = {overlay: f"file://{tmp_path}?ns=g{int(overlay)}" for overlay in (True, False)}
    clients = {overlay: build(uri, rng, overlay) for overlay, uri in uris.items()}
    differing = []
    for n in range(12):
        f = range_filter(rng)
        for overlay, uri in uris.items():
            warm = clients[overlay]
            for shape in SHAPES:
                query = shape.format(f=f, label=rng.choice(["", ":P"]))
                want = rows(warm, plain(query))
                assert not isinstance(want, str), (query, want)
                got = {"warm": rows(warm, query), "warm again": rows(warm, query)}
                if n % 4 == 0:
                    got["cold"] = rows(Client(uri), query)
                for name, how in [(SWITCHES, "switches off"), (["ZELKRA_COLUMNAR"], "row road")]:
                    for switch in name:
                        monkeypatch.setenv(switch, "0")
                    got[how] = rows(warm, query)
                    for switch in name:
                        monkeypatch.delenv(switch)
                for how, answer in got.items():
                    if answer != want:
                        differing.append(f"{how} ({uri}): {query}\n  got  {str(answer)[:300]}\n"
                                         f"  want {str(want)[:300]}")
    assert not differing, "\n".join(differing)


EVENTS = ["Columnar.every_node_scan", "Columnar.every_label_scan", "NodeTableScan.cells_unread",
          "NodeTableScan.decoded_cells", "NodeTableScan.kept_cells"]


@pytest.mark.parametrize("label", ["", ":P"])
def test_second_call_takes_the_kept_cells_and_the_rest_stay_unread(tmp_path, monkeypatch, label):
    """Over disjoint flushed tables (every node labelled, so that each label's columns could hold
    them all), the first call decodes the filter's cells and, only in the batches where a row
    passes, the others; the second call of the same client decodes nothing. Switched off, the
    first call decodes every read column of every batch before the filter, and a scan of every
    node reads each label's columns."""
    probe = pytest.importorskip("zelkra._conversion_probe")
    monkeypatch.setenv("ZELKRA_NODE_SST_ROW_GROUP_ROWS", str(ROW_GROUP_ROWS))
    monkeypatch.setenv("ZELKRA_NODE_PROPERTY_PAGE_TARGET_BYTES", "2000")
    uri = f"file://{tmp_path}?ns=g"
    client = build(uri, random.Random(9), overlay=False, labels=[["P"], ["P", "Q"], ["Q"]])
    del client
    low = ROW_GROUP_ROWS * 3 - 50
    query = (f"MATCH (n{label})-[:E]->(m) WHERE n.k >= {low} AND n.k < {low + 1200} "
             "RETURN n.x AS x, count(*) AS c, max(n.s) AS s")
    want = rows(Client(uri), plain(query))
    for switch in (None, "0"):
        for name in SWITCHES:
            if switch is None:
                monkeypatch.delenv(name, raising=False)
            else:
                monkeypatch.setenv(name, switch)
        (first, cold), (second, warm) = probe.cypher_profile_events(
            uri, [("cypher", query)] * 2, EVENTS)
        for result in (first, second):
            assert sorted(map(typed, result.rows()), key=repr) == want, switch
        if switch is None:
            if not label:
                assert (cold["Columnar.every_node_scan"], cold["Columnar.every_label_scan"]) == \
                    (1, 0), cold
            assert cold["NodeTableScan.cells_unread"] > 0, cold
            assert cold["NodeTableScan.decoded_cells"] > 0, cold
            assert warm["NodeTableScan.decoded_cells"] == 0, warm
            assert warm["NodeTableScan.kept_cells"] > 0, warm
        else:
            assert cold["NodeTableScan.cells_unread"] == 0, cold
            if not label:
                assert cold["Columnar.every_node_scan"] == 0, cold
                assert cold["Columnar.every_label_scan"] == 1, cold
