"""Random Cypher query shapes over one small schema, shared by the shape benchmark
(bench/cypher_shapes.py, against kuzu) and the road differential test
(tests/test_cypher_shape_differential.py).

The schema: User nodes (id, name, age, score, city) and Post nodes (id, title, likes, score,
lang); FOLLOWS relationships from User to User (since) and LIKES from User to Post (stars).
Every node has a unique integer `id`; every other property may be missing (null). Between two
nodes there is at most one relationship of a type in a direction, and none from a node to
itself.

A shape (3 hops at most in all) is drawn by `random_shape(rng, sizes)`: a MATCH of 0 to 3 hops
(labels on any node or none, one type, two types or any type per hop, either direction or none),
a WHERE over the bound nodes' properties (comparisons, ranges, STARTS WITH / ENDS WITH /
CONTAINS, IN, IS NULL / IS NOT NULL, AND / OR / NOT), then maybe an OPTIONAL MATCH of one or two
hops (maybe with a WHERE of its own), maybe a WITH (grouping, a DISTINCT or a plain projection of nodes) followed by one more hop, and
a RETURN of rows, groups (count, sum, avg, min, max, collect) or global aggregates, with
DISTINCT or ORDER BY ... LIMIT.
Every ORDER BY orders the rows totally (it names every column of a plain RETURN, or every
grouping key; a float sum or average, whose last digits depend on the order of adding, is never
a sort key), so answers compare in order.

`Shape.render(engine)` gives the text for "zelkra", for "kuzu" or for "plain": kuzu matches a
relationship twice within one MATCH where Cypher does not, so its text names the hops that could
meet the same relationship and requires their ids to differ; "plain" is the Zelkra text that no
fast road can take, for comparisons of the roads against the row executor: every property read
is `[x.p][0]` (no scan takes it as a predicate, no column road reads it) and every MATCH has the
always true `size([a, b, ...]) > 0` over all its nodes, a filter that sits above its last hop,
so no count, column or expansion road finds its operator right over a scan or an Expand.

`normal_rows(rows, ordered)` brings answers of either engine to one form: kuzu's Decimal sums
as integers (or floats), lists (collect's order is unspecified) sorted, the rows sorted unless
the shape orders them; `same_rows` compares two such answers with a relative tolerance on floats."""

import decimal
import math
import random
import re
from dataclasses import dataclass, field

WORDS = ["ada", "bob", "cleo", "dan", "eve", "fay", "gus", "hal", "ivy", "jon", "kit", "lou",
         "max", "ned", "ola", "pam"]
CITIES = ["oslo", "rome", "lima", "kyiv", "bern", "doha", "riga", "baku", "lome", "suva",
          "apia", "male"]
LANGS = ["en", "fr", "de", "es", "pt", "it"]

# kind -> property -> type; "id" is every node's and never null.
KINDS = {
    "User": {"id": "int", "name": "str", "age": "int", "score": "float", "city": "str"},
    "Post": {"id": "int", "title": "str", "likes": "int", "score": "float", "lang": "str"},
}
# type -> (start kind, end kind, property, property type)
RELS = {"FOLLOWS": ("User", "User", "since", "int"), "LIKES": ("User", "Post", "stars", "int")}
# properties with few values: grouping keys and DISTINCT columns that keep answers small
LOW_CARD = {"city", "lang", "age"}


# ---- the data ----

def user_row(i, rng):
    """The properties of the User of id `i`; a value None means the property is missing."""
    return {
        "id": i,
        "name": None if rng.random() < 0.05 else
        WORDS[i % 16] + WORDS[(i // 16) % 16] + str(i % 7),
        "age": None if rng.random() < 0.1 else 18 + rng.randrange(63),
        "score": None if rng.random() < 0.1 else round(rng.random() * 100, 2),
        "city": None if rng.random() < 0.05 else rng.choice(CITIES),
    }


def post_row(i, rng):
    return {
        "id": i,
        "title": None if rng.random() < 0.05 else
        WORDS[(i * 7) % 16] + "-" + WORDS[(i // 3) % 16] + str(i % 11),
        "likes": None if rng.random() < 0.1 else int(rng.random() ** 3 * 1000),
        "score": None if rng.random() < 0.1 else round(rng.random() * 10, 1),
        "lang": None if rng.random() < 0.05 else rng.choice(LANGS),
    }


# ---- the shapes ----

@dataclass
class Node:
    var: str
    kinds: set  # the kinds it may be, from its label and its relationships
    label: str | None = None
    nullable: bool = False  # bound by an OPTIONAL MATCH


@dataclass
class Hop:
    left: str  # variable on the left of the pattern text
    right: str
    types: list  # [] means any type
    direction: str  # "->", "<-" or "-"
    rel: str | None = None  # variable, when a filter or the kuzu text names it
    rel_filter: str | None = None  # a predicate text with {r} for the relationship


@dataclass
class Clause:
    optional: bool
    start: Node | None  # the first node of the chain; bound earlier when `bound` holds
    hops: list
    nodes: list  # the chain's nodes, in order
    where: list = field(default_factory=list)  # predicate texts
    bound: bool = False


@dataclass
class Shape:
    clauses: list  # Clause or a WITH text, in order
    ret: str
    order: str = ""
    limit: int | None = None
    ordered: bool = False

    def render(self, engine):
        parts = []
        for i, c in enumerate(self.clauses):
            if isinstance(c, str):
                parts.append(plain_text(c) if engine == "plain" else c)
                continue
            parts.append(render_clause(c, engine, i))
        ret = plain_text(self.ret) if engine == "plain" else self.ret
        parts.append(ret)
        if self.order:
            parts.append("ORDER BY " + self.order)
        if self.limit is not None:
            parts.append(f"LIMIT {self.limit}")
        return " ".join(parts)


def node_text(n, with_label):
    return f"({n.var}:{n.label})" if n.label and with_label else f"({n.var})"


def hop_text(h, name):
    inner = ""
    if name:
        inner += name
    if h.types:
        inner += ":" + "|".join(h.types)
    body = f"[{inner}]" if inner else ""
    if h.direction == "->":
        return f"-{body}->"
    if h.direction == "<-":
        return f"<-{body}-"
    return f"-{body}-"


def may_share(a, b):
    """Whether two hops of one MATCH may meet the same relationship."""
    return not a.types or not b.types or bool(set(a.types) & set(b.types))


def render_clause(c, engine, index):
    kuzu = engine == "kuzu"
    names = {}
    distinct = []
    if kuzu:
        for i, a in enumerate(c.hops):
            for b in c.hops[i + 1:]:
                if may_share(a, b):
                    distinct.append((a, b))
    for i, h in enumerate(c.hops):
        if h.rel:
            names[i] = h.rel
    for a, b in distinct:
        for h in (a, b):
            k = c.hops.index(h)
            names.setdefault(k, f"q{index}{k}")
    text = "OPTIONAL MATCH " if c.optional else "MATCH "
    first = c.nodes[0]
    text += node_text(first, not c.bound)
    for i, h in enumerate(c.hops):
        nxt = c.nodes[i + 1]
        text += hop_text(h, names.get(i)) + node_text(nxt, True)
    where = [plain_text(w) if engine == "plain" else w for w in c.where]
    for i, h in enumerate(c.hops):
        if h.rel_filter:
            f = h.rel_filter.format(r=names[i])
            where.append(plain_text(f) if engine == "plain" else f)
    for a, b in distinct:
        where.append(f"id({names[c.hops.index(a)]}) <> id({names[c.hops.index(b)]})")
    if engine == "plain":
        # always true, but it reads every node of the clause, so it filters above the last
        # hop and the scan: no road finds its operator right over an Expand or a NodeScan
        where.append(f"size([{', '.join(n.var for n in c.nodes)}]) > 0")
    if where:
        text += " WHERE " + " AND ".join(f"({w})" if " OR " in w else w for w in where)
    return text


def plain_text(text):
    """The text with every property read `x.p` as `[x.p][0]`: the same values, but no scan
    takes the predicate and no column road reads the property."""
    return re.sub(r"\b([a-z]\w*)\.([a-z]\w*)\b", r"[\1.\2][0]", text)


def literal(value):
    if isinstance(value, str):
        return "'" + value + "'"
    if isinstance(value, float):
        return repr(value)
    return str(value)


class Drawer:
    """Draws constants that hit the generated data: `sizes` gives {"User": count, "Post":
    count}; Users have ids 0..users-1, Posts the ids after them."""

    def __init__(self, rng, sizes):
        self.rng = rng
        self.sizes = sizes

    def id_range(self, kinds):
        lo, hi = 0, self.sizes["User"] + self.sizes["Post"]
        if kinds == {"User"}:
            hi = self.sizes["User"]
        elif kinds == {"Post"}:
            lo = self.sizes["User"]
        return lo, hi

    def value(self, kinds, prop):
        r = self.rng
        if prop == "id":
            lo, hi = self.id_range(kinds)
            return r.randrange(lo, max(lo + 1, hi))
        if prop == "name":
            return r.choice(WORDS) + r.choice(WORDS) + str(r.randrange(7))
        if prop == "title":
            return r.choice(WORDS) + "-" + r.choice(WORDS) + str(r.randrange(11))
        if prop == "age":
            return 18 + r.randrange(63)
        if prop == "likes":
            return int(r.random() ** 3 * 1000)
        if prop == "score":
            return round(r.random() * (10 if kinds == {"Post"} else 100), 1)
        if prop == "city":
            return r.choice(CITIES)
        if prop == "lang":
            return r.choice(LANGS)
        if prop == "since":
            return 2000 + r.randrange(25)
        if prop == "stars":
            return 1 + r.randrange(5)
        raise KeyError(prop)

    def text_part(self, prop, where):
        r = self.rng
        if prop in ("name", "title"):
            if where == "start":
                return r.choice(WORDS)[: r.choice((1, 2, 3))]
            if where == "end":
                return str(r.randrange(7 if prop == "name" else 11))
            return r.choice(WORDS)[1:3]
        value = self.value(set(), prop)
        if where == "start":
            return value[:1]
        if where == "end":
            return value[-1:]
        return value[1:3]


def props_of(kinds):
    out = {}
    for k in sorted(kinds):
        out.update(KINDS[k])
    return out


def predicate(rng, draw, node, selective=False):
    """One predicate text over a property of `node`."""
    props = props_of(node.kinds)
    if selective:
        lo, hi = draw.id_range(node.kinds)
        span = max(1, (hi - lo) // rng.choice((50, 200, 1000)))
        start = rng.randrange(lo, max(lo + 1, hi - span))
        form = rng.choice(("range", "in", "eq"))
        if form == "range":
            return f"{node.var}.id >= {start} AND {node.var}.id < {start + span}"
        if form == "in":
            ids = sorted({rng.randrange(lo, max(lo + 1, hi)) for _ in range(rng.randrange(1, 6))})
            return f"{node.var}.id IN [{', '.join(map(str, ids))}]"
        return f"{node.var}.id = {start}"
    prop = rng.choice(sorted(p for p in props if p != "id") or ["id"])
    kind = props[prop]
    x = f"{node.var}.{prop}"
    roll = rng.random()
    if roll < 0.08:
        return f"{x} IS NULL"
    if roll < 0.16:
        return f"{x} IS NOT NULL"
    if kind == "str":
        form = rng.choice(("eq", "ne", "starts", "ends", "contains", "in", "lt"))
        if form == "starts":
            return f"{x} STARTS WITH {literal(draw.text_part(prop, 'start'))}"
        if form == "ends":
            return f"{x} ENDS WITH {literal(draw.text_part(prop, 'end'))}"
        if form == "contains":
            return f"{x} CONTAINS {literal(draw.text_part(prop, 'middle'))}"
        if form == "in":
            values = sorted({draw.value(node.kinds, prop) for _ in range(rng.randrange(1, 4))})
            return f"{x} IN [{', '.join(map(literal, values))}]"
        op = {"eq": "=", "ne": "<>", "lt": rng.choice(("<", ">="))}[form]
        return f"{x} {op} {literal(draw.value(node.kinds, prop))}"
    form = rng.choice(("cmp", "cmp", "range", "in" if kind == "int" else "cmp"))
    if form == "range":
        a, b = sorted((draw.value(node.kinds, prop), draw.value(node.kinds, prop)))
        return f"{x} >= {literal(a)} AND {x} < {literal(b)}"
    if form == "in":
        values = sorted({draw.value(node.kinds, prop) for _ in range(rng.randrange(1, 5))})
        return f"{x} IN [{', '.join(map(literal, values))}]"
    op = rng.choice(("=", "<>", "<", "<=", ">", ">="))
    return f"{x} {op} {literal(draw.value(node.kinds, prop))}"


def filter_text(rng, draw, nodes):
    """One to three predicates over the given nodes joined by AND / OR, maybe one negated."""
    parts = []
    for _ in range(rng.choice((1, 1, 1, 2, 2, 3))):
        p = predicate(rng, draw, rng.choice(nodes))
        if rng.random() < 0.1:
            p = f"NOT ({p})"
        parts.append(p)
    if len(parts) == 1:
        return parts[0]
    joined = parts[0]
    for p in parts[1:]:
        op = rng.choice(("AND", "AND", "OR"))
        if op == "OR":
            joined = f"({joined} OR {p})"
        else:
            joined = f"{joined} AND {p}"
    return joined


def hop_options(kinds):
    """(types, direction, next kinds) a hop may take from a node of the given kinds."""
    out = []
    if "User" in kinds:
        out += [(["FOLLOWS"], "->", {"User"}), (["FOLLOWS"], "<-", {"User"}),
                (["FOLLOWS"], "-", {"User"}), (["LIKES"], "->", {"Post"}),
                (["FOLLOWS", "LIKES"], "->", {"User", "Post"})]
    if "Post" in kinds:
        out += [(["LIKES"], "<-", {"User"}), (["LIKES"], "-", {"User"})]
    if "User" in kinds:
        out += [([], "-", {"User", "Post"}), ([], "<-", {"User"})]
    return out


def draw_hop(rng, start, var, rel_name):
    types, direction, kinds = rng.choice(hop_options(start.kinds))
    if not types and direction == "<-" and start.kinds != {"User"}:
        kinds = {"User"}
    node = Node(var, set(kinds))
    if rng.random() < 0.5:
        node.label = rng.choice(sorted(kinds))
        node.kinds = {node.label}
    hop = Hop(start.var, var, types, direction)
    if len(types) == 1 and rng.random() < 0.15:
        prop = RELS[types[0]][2]
        hop.rel = rel_name
        value = 2000 + rng.randrange(25) if prop == "since" else 1 + rng.randrange(5)
        hop.rel_filter = "{r}." + prop + " " + rng.choice(("<", ">=", "=", "<>")) + f" {value}"
    return hop, node


def start_node(rng, var):
    kind = rng.choice(("User", "User", "Post", None))
    if kind is None:
        return Node(var, {"User", "Post"})
    if rng.random() < 0.75:
        return Node(var, {kind}, kind)
    return Node(var, {kind})


def narrow(nodes, hops):
    """The kinds each node may be once its hops are known (an unlabelled start that follows
    FOLLOWS out is a User); kuzu refuses a property read that no possible kind has."""
    for h, (a, b) in zip(hops, zip(nodes, nodes[1:])):
        if not h.types:
            if h.direction == "<-":
                b.kinds &= {"User"}
            continue
        starts, ends = set(), set()
        for t in h.types:
            s, e = RELS[t][:2]
            if h.direction == "->":
                starts.add(s)
                ends.add(e)
            elif h.direction == "<-":
                starts.add(e)
                ends.add(s)
            else:
                starts |= {s, e}
                ends |= {s, e}
        a.kinds &= starts
        b.kinds &= ends


def estimated_rows(nodes, hops, sizes, anchored):
    rows = (sizes["User"] + sizes["Post"]) if len(nodes[0].kinds) > 1 else sizes[
        next(iter(nodes[0].kinds))]
    if anchored:
        rows = max(1.0, rows / 200)
    degree = max(1.0, sizes.get("degree", 5))
    for h in hops:
        rows *= degree * (2 if h.direction == "-" or not h.types else 1)
    return rows


AGGS = ("count", "countprop", "countdistinct", "sum", "avg", "min", "max", "collect")


def random_shape(rng, sizes, max_rows=2_000_000, peer=False):
    """One random shape. `sizes`: {"User": n, "Post": n, "degree": mean out-degree}; shapes
    whose pattern would build about more than `max_rows` rows get a selective filter on the
    first node's id. With `peer`, sum and collect read only the id of a node that is never null:
    over nothing but nulls kuzu answers null where Cypher sums to 0 and collects [].

    About half the shapes with an OPTIONAL MATCH are replaced by one whose OPTIONAL MATCH has
    one or two hops and mostly a filter of its own, drawn from a second generator seeded by
    the first one's state: the first generator draws exactly what it drew before, so a seed
    keeps every other shape it gave."""
    side = random.Random(hash(rng.getstate()[1]))
    shape = draw_shape(rng, sizes, max_rows, peer)
    if any(isinstance(c, Clause) and c.optional for c in shape.clauses) and side.random() < 0.5:
        return draw_shape(side, sizes, max_rows, peer, deep_optional=True)
    return shape


def draw_shape(rng, sizes, max_rows, peer, deep_optional=False):
    """A shape as random_shape describes; with `deep_optional`, one with an OPTIONAL MATCH of
    one or two hops."""
    draw = Drawer(rng, sizes)
    var_names = iter("abcdefgh")
    rel_names = iter(["r1", "r2", "r3", "r4"])
    if deep_optional:
        total_hops = rng.choice((1, 1, 2, 2, 2, 3, 3))
        use_optional, use_with = True, False
        optional_hops = 2 if total_hops >= 2 and rng.random() < 0.6 else 1
    else:
        total_hops = rng.choice((0, 1, 1, 2, 2, 2, 3, 3))
        use_optional = total_hops >= 1 and rng.random() < 0.2
        use_with = total_hops >= 1 and not use_optional and rng.random() < 0.25
        optional_hops = 1
    main_hops = total_hops - (optional_hops if use_optional or use_with else 0)

    nodes = [start_node(rng, next(var_names))]
    hops = []
    for _ in range(main_hops):
        hop, node = draw_hop(rng, nodes[-1], next(var_names), next(rel_names))
        hops.append(hop)
        nodes.append(node)
    narrow(nodes, hops)
    if any(not n.kinds for n in nodes):
        return draw_shape(rng, sizes, max_rows, peer, deep_optional)
    main = Clause(False, nodes[0], hops, nodes)
    deep = None
    if deep_optional:
        # The optional chain is drawn first, so the anchoring below counts its rows too.
        deep = draw_optional_chain(rng, rng.choice(nodes), optional_hops, var_names, rel_names)
        if deep is None:
            return draw_shape(rng, sizes, max_rows, peer, deep_optional)
        estimate = estimated_rows(nodes + deep[1][1:], hops + deep[0], sizes, False)
    else:
        estimate = estimated_rows(nodes, hops, sizes, False)
    anchored = estimate > max_rows or (main_hops >= 1 and rng.random() < 0.3)
    if anchored:
        main.where.append(predicate(rng, draw, nodes[0], selective=True))
    if rng.random() < 0.6:
        main.where.append(filter_text(rng, draw, nodes))
    clauses = [main]
    bound = list(nodes)  # the nodes a RETURN may read
    counts = []  # names of integer columns made by a WITH

    if deep is not None:
        opt_hops, opt_nodes = deep
        c = Clause(True, opt_nodes[0], opt_hops, opt_nodes, bound=True)
        if rng.random() < 0.7:
            c.where.append(predicate(rng, draw, rng.choice(opt_nodes[1:])))
        clauses.append(c)
        for node in opt_nodes[1:]:
            node.nullable = True
            bound.append(node)
    elif use_optional:
        start = rng.choice(bound)
        hop, node = draw_hop(rng, start, next(var_names), next(rel_names))
        narrow([Node(start.var, set(start.kinds)), node], [hop])
        if not node.kinds:
            return draw_shape(rng, sizes, max_rows, peer, deep_optional)
        c = Clause(True, start, [hop], [start, node], bound=True)
        if rng.random() < 0.5:
            c.where.append(predicate(rng, draw, node))
        clauses.append(c)
        node.nullable = True
        bound.append(node)
    if use_with:
        kept = rng.sample(bound, min(len(bound), rng.choice((1, 1, 2))))
        form = rng.choice(("group", "distinct", "plain"))
        names = ", ".join(n.var for n in kept)
        if form == "group":
            least = rng.choice((1, 2, 3))
            clauses.append(f"WITH {names}, count(*) AS cnt WHERE cnt >= {least}")
            counts.append("cnt")
        elif form == "distinct":
            clauses.append(f"WITH DISTINCT {names}")
        else:
            clauses.append(f"WITH {names}")
        start = rng.choice(kept)
        hop, node = draw_hop(rng, start, next(var_names), next(rel_names))
        narrow([Node(start.var, set(start.kinds)), node], [hop])
        if not node.kinds:
            return draw_shape(rng, sizes, max_rows, peer, deep_optional)
        c = Clause(False, start, [hop], [start, node], bound=True)
        if rng.random() < 0.5:
            c.where.append(predicate(rng, draw, node))
        clauses.append(c)
        bound = kept + [node]

    return draw_return(rng, clauses, bound, counts, peer)


def draw_optional_chain(rng, start, count, var_names, rel_names):
    """`count` hops from the bound node `start` and their new nodes ([start, ...]), narrowed;
    None when a node can be of no kind."""
    nodes = [start]
    hops = []
    for _ in range(count):
        hop, node = draw_hop(rng, nodes[-1], next(var_names), next(rel_names))
        hops.append(hop)
        nodes.append(node)
    chain = [Node(start.var, set(start.kinds))] + nodes[1:]
    narrow(chain, hops)
    if any(not n.kinds for n in chain):
        return None
    return hops, nodes


def column_of(rng, node, low_card=False):
    props = props_of(node.kinds)
    choices = sorted(p for p in props if not low_card or p in LOW_CARD)
    if not choices:
        choices = ["id"]
    prop = rng.choice(choices)
    return f"{node.var}.{prop}", props[prop]


def draw_return(rng, clauses, bound, counts, peer):
    mode = rng.choice(("rows", "rows", "group", "group", "group", "global"))
    far = bound[-1]
    if mode == "rows":
        cols = []
        kinds = []
        distinct = rng.random() < 0.3
        for i in range(rng.choice((1, 2, 3))):
            node = far if i == 0 or rng.random() < 0.5 else rng.choice(bound)
            expr, kind = column_of(rng, node, low_card=distinct and rng.random() < 0.7)
            if expr not in cols:
                cols.append(expr)
                kinds.append(kind)
        for name in counts:
            if rng.random() < 0.5:
                cols.append(name)
                kinds.append("int")
        aliases = [f"c{i}" for i in range(len(cols))]
        ret = ("RETURN DISTINCT " if distinct else "RETURN ") + ", ".join(
            f"{c} AS {a}" for c, a in zip(cols, aliases))
        small = distinct and all(c.split(".")[-1] in LOW_CARD for c in cols)
        if small and rng.random() < 0.5:
            return Shape(clauses, ret, ordered=False)
        order = ", ".join(f"{a} {rng.choice(('ASC', 'DESC'))}" for a in rng.sample(aliases,
                                                                                 len(aliases)))
        return Shape(clauses, ret, order, rng.choice((1, 10, 25, 100)), ordered=True)

    keys = []  # (text, alias)
    if mode == "group":
        for _ in range(rng.choice((1, 1, 2))):
            node = rng.choice(bound)
            if rng.random() < 0.4:
                keys.append((f"{node.var}.id", f"k{len(keys)}", "node"))
            else:
                expr, _ = column_of(rng, node, low_card=rng.random() < 0.7)
                keys.append((expr, f"k{len(keys)}", "prop"))
        seen = set()
        keys = [k for k in keys if not (k[0] in seen or seen.add(k[0]))]
    aggs = []  # (text, alias, exact): exact when its value does not depend on summing order
    grouped_by_node = any(k[2] == "node" for k in keys)
    for _ in range(rng.choice((1, 2, 3))):
        kind = rng.choice(AGGS)
        node = rng.choice(bound)
        expr, vtype = column_of(rng, node)
        alias = f"a{len(aggs)}"
        if kind == "count":
            aggs.append(("count(*)", alias, True))
        elif kind == "countprop":
            aggs.append((f"count({expr})", alias, True))
        elif kind == "countdistinct":
            aggs.append((f"count(DISTINCT {expr})", alias, True))
        elif peer and kind in ("sum", "collect"):
            sure = [n for n in bound if not n.nullable]
            if (kind == "sum" or grouped_by_node) and sure:
                aggs.append((f"{kind}({rng.choice(sure).var}.id)", alias,
                             True if kind == "sum" else None))
            else:
                aggs.append(("count(*)", alias, True))
        elif kind in ("sum", "avg"):
            nums = [p for p, t in props_of(node.kinds).items() if t in ("int", "float")]
            prop = rng.choice(sorted(nums))
            exact = props_of(node.kinds)[prop] == "int"
            aggs.append((f"{kind}({node.var}.{prop})", alias, exact))
        elif kind in ("min", "max"):
            aggs.append((f"{kind}({expr})", alias, True))
        elif grouped_by_node:
            aggs.append((f"collect({expr})", alias, None))
        else:
            aggs.append(("count(*)", alias, True))
    # DISTINCT aggregates last: kuzu 0.11.3 answers 0 or null for the aggregates of a grouped
    # RETURN that follow a count(DISTINCT ...)
    aggs.sort(key=lambda agg: "DISTINCT" in agg[0])
    items = [f"{t} AS {a}" for t, a, _ in keys] + [f"{t} AS {a}" for t, a, _ in aggs]
    ret = "RETURN " + ", ".join(items)
    if not keys:
        return Shape(clauses, ret, ordered=False)
    if all(k[2] == "prop" and k[0].split(".")[-1] in LOW_CARD for k in keys) and len(keys) == 1:
        return Shape(clauses, ret, ordered=False)
    # a total order: group keys are unique per row; exact aggregates may come first
    first = [a for _, a, exact in aggs if exact and rng.random() < 0.5]
    order_cols = first + [a for _, a, _ in keys]
    order = ", ".join(f"{c} {rng.choice(('ASC', 'DESC'))}" for c in order_cols)
    return Shape(clauses, ret, order, rng.choice((5, 10, 50)), ordered=True)


# ---- answers ----

def normal_value(value):
    if isinstance(value, bool) or value is None or isinstance(value, str):
        return value
    if isinstance(value, decimal.Decimal):
        return int(value) if value == value.to_integral_value() else float(value)
    if isinstance(value, (int, float)):
        return value
    if isinstance(value, (list, tuple)):
        return sorted((normal_value(v) for v in value), key=sort_key)
    raise TypeError(f"unexpected value {value!r}")


def sort_key(value):
    """A key that orders values of mixed kinds, floats coarsely so close sums sort together."""
    if value is None:
        return (0, "")
    if isinstance(value, bool):
        return (1, value)
    if isinstance(value, (int, float)):
        return (2, float(f"{float(value):.6g}") if math.isfinite(value) else value)
    if isinstance(value, str):
        return (3, value)
    return (4, tuple(sort_key(v) for v in value))


def normal_rows(rows, ordered):
    """Rows (sequences of values) in the common form: tuples of normal values, sorted unless
    `ordered`."""
    out = [tuple(normal_value(v) for v in row) for row in rows]
    return out if ordered else sorted(out, key=lambda r: tuple(sort_key(v) for v in r))


def same_value(a, b):
    if isinstance(a, bool) or isinstance(b, bool):
        return a is b
    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        if isinstance(a, int) and isinstance(b, int):
            return a == b
        return math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-9)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same_value(x, y) for x, y in zip(a, b))
    return a == b


def same_rows(got, want):
    return len(got) == len(want) and all(
        len(g) == len(w) and all(same_value(x, y) for x, y in zip(g, w))
        for g, w in zip(got, want))


def shapes(seed, count, sizes, peer=False):
    rng = random.Random(seed)
    return [random_shape(rng, sizes, peer=peer) for _ in range(count)]
