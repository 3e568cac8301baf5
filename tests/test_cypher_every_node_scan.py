"""A filtered scan of every node (`MATCH (n) WHERE ...`) answers as the plain road does.

The scan of every node reads each node table row once whatever its labels and tests the
filter's cells before any row's ids, tombstones or labels (ZELKRA_EVERY_NODE_SCAN; with it off,
each label's columns are read in turn and a node without a label sends the query to the record
scan). Random selective filters over nodes without a label, of one label and of several, in
three flushed tables of small row groups and pages (two of them with overlapping key ranges),
with deletes and relabels before the flushes and a memtable over the tables (new nodes, rewrites,
relabels, deletes), answer as the plain form (every property read `n.p` written `[n.p][0]`, which
no scan takes) and as the road switched off, cold and warm.
"""

import itertools
import random
import uuid

import pytest

from test_cypher_scan_filters import typed
from zelkra import Client

ROW_GROUP_ROWS = 300
LABELS = [[], [], ["P"], ["P", "Q"], ["Q"], ["R", "P"]]
X_VALUES = [1, 1.0, "1", None, 2**63 - 1, -(2**63), "abc", "", 2.5, -0.0, True, "MISSING", 0]
SHAPES = [
    "MATCH (n) WHERE {f} RETURN n.k AS k, n.x AS x, n.f AS f, labels(n) AS l ORDER BY k",
    "MATCH (n) WHERE {f} RETURN count(*) AS c, sum(n.k) AS s, count(n.x) AS x",
    "MATCH (n) WHERE {f} RETURN n.k AS k LIMIT 3",
    # the columnar pipeline's scan start: a grouping and a DISTINCT projection
    "MATCH (n) WHERE {f} RETURN n.x AS x, count(*) AS c, min(n.k) AS k",
    "MATCH (n) WHERE {f} RETURN DISTINCT n.f AS f, n.s AS s",
]


def key(i):
    return str(uuid.UUID(int=i + 1))


def node_properties(i, rng):
    props = {"k": i, "f": rng.choice([None, 0.5, 1.5, float(i)]), "s": f"s{rng.randrange(300)}"}
    if props["f"] is None:
        del props["f"]
    value = rng.choice(X_VALUES)
    if value != "MISSING":
        props["x"] = value
    return props


def write(client, ids, rng):
    for i in ids:
        client.upsert_node_with_labels(rng.choice(LABELS), key(i), node_properties(i, rng))
    client.commit()


def build(uri, rng, nodes, overlay):
    """Three flushes, with `overlay` the last two of interleaved ids (overlapping key ranges) and
    a memtable over them all; without, of disjoint ids and no memtable (the scan then tests the
    cells of each row group before its fixed columns)."""
    client = Client(uri)
    first, rest = list(range(nodes // 3)), list(range(nodes // 3, nodes))
    later = [rest[0::2], rest[1::2]] if overlay else [rest[: len(rest) // 2], rest[len(rest) // 2:]]
    for ids in [first] + later:
        write(client, ids, rng)
        write(client, rng.sample(ids, len(ids) // 10), rng)  # relabels and rewrites
        for i in rng.sample(ids, len(ids) // 8):
            client.tombstone_node("P", key(i))
        client.commit()
        client.flush()
    if not overlay:
        return client
    write(client, rng.sample(range(nodes), 40) + list(range(nodes, nodes + 20)), rng)
    for i in rng.sample(range(nodes), 15):
        client.tombstone_node("P", key(i))
    client.commit()
    return client


def anchored_filter(rng, nodes):
    """A filter that keeps few nodes: an anchor on the unique `k` (often at a row-group edge),
    sometimes joined to a condition on the mixed-kind `x` or the float `f`."""
    edge = ROW_GROUP_ROWS * rng.randrange(1, nodes // ROW_GROUP_ROWS) + rng.choice([-1, 0, 1])
    a = rng.choice([edge, rng.randrange(nodes + 20)])
    anchor = rng.choice([f"n.k = {a}", f"n.k >= {a} AND n.k < {a + rng.randrange(1, 30)}",
                         f"n.k IN [{a}, {rng.randrange(nodes)}, {nodes + 3}]",
                         f"n.s = 's{rng.randrange(300)}'"])
    extra = rng.choice(["", " AND n.x IS NOT NULL", " AND n.f > 0.7", " AND NOT n.x = 1",
                        " AND n.x < 2", f" OR n.k = {rng.randrange(nodes)}"])
    if rng.random() < 0.2:  # a filter that keeps many nodes
        return rng.choice(["n.f > 0.7", "n.x IS NULL OR n.f >= 1.5", f"n.k < {nodes // 2}"])
    return anchor + extra


def rows(client, query):
    try:
        return [typed(r) for r in client.cypher(query).rows()]
    except Exception as error:  # noqa: BLE001 (an error is an answer to compare)
        return f"{type(error).__name__}: {error}"


def profiled(probe, uri, query, events, monkeypatch, switch):
    """The result of `query` and the counts of `events`, with ZELKRA_EVERY_NODE_SCAN at `switch`
    (None: unset)."""
    if switch is None:
        monkeypatch.delenv("ZELKRA_EVERY_NODE_SCAN", raising=False)
    else:
        monkeypatch.setenv("ZELKRA_EVERY_NODE_SCAN", switch)
    [(result, counts)] = probe.cypher_profile_events(uri, [("cypher", query)], events)
    return result, counts


def plain(query):
    return query.replace("n.k", "[n.k][0]").replace("n.x", "[n.x][0]").replace(
        "n.f", "[n.f][0]").replace("n.s", "[n.s][0]")


@pytest.mark.parametrize("seed", [5, 6])
def test_a_scan_of_every_node_answers_as_the_plain_road(tmp_path, monkeypatch, seed):
    monkeypatch.setenv("ZELKRA_NODE_SST_ROW_GROUP_ROWS", str(ROW_GROUP_ROWS))
    monkeypatch.setenv("ZELKRA_NODE_PROPERTY_PAGE_TARGET_BYTES", "2000")
    monkeypatch.delenv("ZELKRA_EVERY_NODE_SCAN", raising=False)
    rng = random.Random(seed)
    nodes = 2700
    uris = {overlay: f"file://{tmp_path}?ns=every{int(overlay)}" for overlay in (True, False)}
    warms = {overlay: build(uri, rng, nodes, overlay) for overlay, uri in uris.items()}
    differing = []
    for _ in range(25):
        f = anchored_filter(rng, nodes)
        for (overlay, uri), shape in itertools.product(uris.items(), SHAPES):
            warm = warms[overlay]
            query = shape.format(f=f)
            want = rows(warm, plain(query))
            assert not isinstance(want, str), (query, want)
            got = {"warm": rows(warm, query), "warm again": rows(warm, query)}
            if shape == SHAPES[0]:
                got["cold"] = rows(Client(uri), query)
            monkeypatch.setenv("ZELKRA_EVERY_NODE_SCAN", "0")
            got["off"] = rows(warm, query)
            monkeypatch.delenv("ZELKRA_EVERY_NODE_SCAN")
            for how, answer in got.items():
                if answer != want:
                    differing.append(f"{how} ({uri}): {query}\n  got  {str(answer)[:300]}\n"
                                     f"  want {str(want)[:300]}")
    assert not differing, "\n".join(differing)

    # Over one flushed table without a memtable over it, the road runs cold (a fresh client) and
    # leaves the fixed columns of the row groups where nothing passes unread; switched off it does
    # not run.
    del warm, warms
    uri = uris[False]
    probe = pytest.importorskip("zelkra._conversion_probe")
    events = ["ColumnFilteredScan.every_node", "ColumnFilteredScan.answer",
              "NodeTableScan.fixed_unread", "Columnar.every_node_scan", "Columnar.scan_lookups",
              "Columnar.scan_cells"]
    query = f"MATCH (n) WHERE n.k >= {ROW_GROUP_ROWS * 2 - 1} AND n.k < {ROW_GROUP_ROWS * 2 + 1} " \
            "RETURN n.k AS k, labels(n) AS l ORDER BY k"
    answers = {}
    for switch in (None, "0"):
        result, counts = profiled(probe, uri, query, events, monkeypatch, switch)
        answers[switch] = result.rows()
        if switch is None:
            assert counts["ColumnFilteredScan.every_node"] == 1, counts
            assert counts["ColumnFilteredScan.answer"] == 1, counts
            assert counts["NodeTableScan.fixed_unread"] > 0, counts
        else:
            assert counts["ColumnFilteredScan.every_node"] == 0, counts
    assert answers[None] == answers["0"]
    assert answers[None] == Client(uri).cypher(plain(query)).rows()

    # The pipeline's scan start of every node (nodes without a label among them): the few nodes
    # a selective filter keeps are looked up, a broad filter's are kept as cells, both from one
    # scan of every node; switched off, each label's columns cannot hold the nodes without a
    # label and the record scan answers. (The column road of filtered aggregations, which reads
    # one scan of every node of its own, is off here.)
    monkeypatch.setenv("ZELKRA_EVERY_NODE_AGGREGATES", "0")
    pipeline = [(f"MATCH (n) WHERE n.k >= {ROW_GROUP_ROWS} AND n.k < {ROW_GROUP_ROWS + 3} "
                 "RETURN n.x AS x, count(*) AS c, min(n.k) AS k", "Columnar.scan_lookups"),
                ("MATCH (n) WHERE n.f > 0.7 RETURN n.x AS x, count(*) AS c, min(n.k) AS k",
                 "Columnar.scan_cells")]
    for query, road in pipeline:
        answers = {}
        for switch in (None, "0"):
            result, counts = profiled(probe, uri, query, events, monkeypatch, switch)
            answers[switch] = sorted(map(typed, result.rows()), key=repr)
            taken = counts["Columnar.every_node_scan"], counts[road]
            assert taken == ((1, 1) if switch is None else (0, 0)), (query, counts)
        assert answers[None] == answers["0"], query
        assert answers[None] == sorted(map(typed, Client(uri).cypher(plain(query)).rows()),
                                       key=repr), query
