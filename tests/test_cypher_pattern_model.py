"""MATCH against a brute-force model of pattern matching. Small random graphs (every node N,
some also A or B, R and S relationships, self-loops included) are written to a namespace kept in
the memtable and to one flushed in part; random MATCH clauses of one or two pattern parts with
one to three hops (directed or not, typed or not, some of variable length, some nodes labelled,
some named twice so that the pattern closes on itself), some with a pattern predicate or EXISTS
on a bound node at any position of the predicate's pattern, run under the row executor, the
factorised one and the multiway join, some as a count(*) that the counted roads answer. Their
rows must be the model's as multisets: within one MATCH (and within one predicate) no
relationship is matched twice, across hops and pattern parts alike; a zero-hop match binds its
target to the whole source node."""

import random

import pytest

from zelkra import Client

ROADS = {
    "row": {},
    "factorized": {"ZELKRA_FACTORIZE": "1"},
    "multiway": {"ZELKRA_FACTORIZE": "1", "ZELKRA_WCOJ": "1"},
}
SEEDS = (5, 23, 61, 97, 131)
QUERIES_PER_GRAPH = 40
TYPES = {"": None, ":R": ("R",), ":S": ("S",), ":R|S": ("R", "S")}
RANGES = {"": None, "*0..1": (0, 1), "*1..2": (1, 2), "*0..2": (0, 2)}


class Graph:
    def __init__(self, rng):
        count = rng.randint(4, 7)
        self.labels = {i: rng.choice([(), ("A",), ("B",), ("A", "B")]) for i in range(count)}
        edges = set()
        for _ in range(rng.randint(2 * count, 3 * count + 2)):
            src = rng.randrange(count)
            dst = src if rng.random() < 0.15 else rng.randrange(count)
            edges.add((rng.choice("RS"), src, dst))
        self.edges = sorted(edges)

    def steps(self, node, direction, types):
        """(edge, other end) for every way one hop leaves `node`; an undirected hop takes a
        self-loop once."""
        for edge in self.edges:
            kind, src, dst = edge
            if types is not None and kind not in types:
                continue
            if direction != "<-" and src == node:
                yield edge, dst
            elif direction != "->" and dst == node:
                yield edge, src


def write(client, graph, flush):
    for labels in sorted(set(graph.labels.values())):
        rows = [{"i": i} for i, have in graph.labels.items() if have == labels]
        tag = "".join(":" + label for label in ("N",) + labels)
        client.cypher(f"UNWIND $rows AS r CREATE (n{tag}) SET n = r", {"rows": rows})
    half = len(graph.edges) // 2 if flush else 0
    for part in (graph.edges[:half], graph.edges[half:]):
        for kind in "RS":
            rows = [{"a": a, "b": b} for k, a, b in part if k == kind]
            client.cypher(f"UNWIND $rows AS r MATCH (a:N {{i: r.a}}), (b:N {{i: r.b}}) "
                          f"CREATE (a)-[:{kind}]->(b)", {"rows": rows})
        if flush and part is not graph.edges[half:]:
            client.flush()


# A pattern part: nodes [(name, label or None)], hops [(direction, types, range)].

def random_part(rng, names, hops):
    def node(first):
        if names and rng.random() < (0.7 if first else 0.3):
            return (rng.choice(names), None)
        name = f"n{len(names)}"
        names.append(name)
        return (name, rng.choice([None, None, "A", "B"]))

    nodes = [node(True)]
    steps = []
    for _ in range(hops):
        steps.append((rng.choice(["->", "<-", "--"]), rng.choice(list(TYPES)),
                      rng.choice(["", "", "", "", "*0..1", "*1..2", "*0..2"])))
        nodes.append(node(False))
    return nodes, steps


def part_text(nodes, steps, anonymous=()):
    def node(name, label):
        shown = "" if name in anonymous else name
        return f"({shown}{':' + label if label else ''})"

    out = node(*nodes[0])
    for (direction, types, length), target in zip(steps, nodes[1:]):
        inner = f"[{types}{length}]"
        out += {"->": f"-{inner}->", "<-": f"<-{inner}-", "--": f"-{inner}-"}[direction]
        out += node(*target)
    return out


def model_matches(graph, parts, binding):
    """Every binding of the parts' node names (one per match, repeats kept) extending
    `binding`, no edge twice across all hops."""
    out = []

    def fits(name, label, node, bound):
        if name in bound and bound[name] != node:
            return False
        return label is None or label in graph.labels[node]

    def walk(node, direction, types, hops, used):
        """(end, edges) of every walk of exactly `hops` steps without repeated edges."""
        if hops == 0:
            yield node, ()
            return
        for edge, other in graph.steps(node, direction, types):
            if edge in used:
                continue
            for end, rest in walk(other, direction, types, hops - 1, used | {edge}):
                yield end, (edge,) + rest

    def part(index, bound, used):
        if index == len(parts):
            out.append(dict(bound))
            return
        nodes, steps = parts[index]
        name, label = nodes[0]
        for start in graph.labels:
            if fits(name, label, start, bound):
                hop(index, 0, start, {**bound, name: start}, used)

    def hop(index, step, node, bound, used):
        nodes, steps = parts[index]
        if step == len(steps):
            part(index + 1, bound, used)
            return
        direction, types, length = steps[step]
        lo, hi = RANGES[length] or (1, 1)
        name, label = nodes[step + 1]
        for hops in range(lo, hi + 1):
            for end, edges in walk(node, direction, TYPES[types], hops, used):
                if fits(name, label, end, bound):
                    hop(index, step + 1, end, {**bound, name: end}, used | set(edges))

    part(0, dict(binding), frozenset())
    return out


def random_predicate(rng, anchor):
    """A pattern predicate over the bound node `anchor` at a random position, in its text form
    and as a model part; the other nodes are new and unnamed."""
    hops = rng.randint(1, 2)
    at = rng.randint(0, hops)
    nodes = [(anchor, None) if k == at else (f"p{k}", rng.choice([None, None, "A", "B"]))
             for k in range(hops + 1)]
    steps = [(rng.choice(["->", "<-", "--"]), rng.choice(list(TYPES)), "")
             for _ in range(hops)]
    text = part_text(nodes, steps, anonymous={f"p{k}" for k in range(hops + 1)})
    form = rng.choice(["plain", "not", "exists", "not exists"])
    if form == "plain":
        where = text
    elif form == "not":
        where = f"NOT {text}"
    elif form == "exists":
        where = f"EXISTS {{ MATCH {text} }}"
    else:
        where = f"NOT EXISTS {{ MATCH {text} }}"
    return where, (nodes, steps), form.startswith("not")


def random_query(rng, graph):
    names = []
    parts = [random_part(rng, names, rng.randint(1, 3))]
    if rng.random() < 0.35:
        parts.append(random_part(rng, names, rng.randint(1, 2)))
    uses = [name for nodes, _ in parts for name, _ in nodes]
    anonymous = {n for n in names if uses.count(n) == 1 and rng.random() < 0.3}
    if len(anonymous) == len(names):
        anonymous.discard(names[0])
    returned = [n for n in names if n not in anonymous]
    text = "MATCH " + ", ".join(part_text(n, s, anonymous) for n, s in parts)
    predicate = None
    if rng.random() < 0.35:
        anchor = rng.choice(returned)
        where, pattern, negated = random_predicate(rng, anchor)
        text += f" WHERE {where}"
        predicate = (anchor, pattern, negated)
    # A count reads no name of the pattern: the counted roads may answer it.
    counted = rng.random() < 0.25
    if counted:
        text += " RETURN count(*) AS c"
    else:
        text += " RETURN " + ", ".join(f"{n}.i AS {n}" for n in returned)

    rows = []
    for binding in model_matches(graph, parts, {}):
        if predicate:
            anchor, pattern, negated = predicate
            found = bool(model_matches(graph, [pattern], {anchor: binding[anchor]}))
            if found == negated:
                continue
        rows.append(tuple(binding[n] for n in returned))
    return text, [(len(rows),)] if counted else sorted(rows)


def engine_rows(client, query, env, monkeypatch):
    for name in ("ZELKRA_FACTORIZE", "ZELKRA_WCOJ"):
        monkeypatch.delenv(name, raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    try:
        return sorted(tuple(row.values()) for row in client.cypher(query).rows())
    except Exception as error:  # noqa: BLE001 (a failing road is reported as its answer)
        return f"{type(error).__name__}: {error}"


@pytest.mark.parametrize("seed", SEEDS)
def test_match_rows_are_the_models(seed, tmp_path, monkeypatch):
    rng = random.Random(seed)
    graph = Graph(rng)
    clients = {}
    for flush in (False, True):
        client = Client(f"file://{tmp_path}?ns={'flushed' if flush else 'memtable'}")
        write(client, graph, flush)
        clients["flushed" if flush else "memtable"] = client
    failures = []
    for _ in range(QUERIES_PER_GRAPH):
        query, want = random_query(rng, graph)
        for namespace, client in clients.items():
            for road, env in ROADS.items():
                got = engine_rows(client, query, env, monkeypatch)
                if got != want:
                    failures.append(f"{namespace}/{road}: {query}\n  want {want}\n  got  {got}")
    assert not failures, f"graph {graph.labels} {graph.edges}\n" + "\n".join(failures[:12])
