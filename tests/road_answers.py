"""A query's answer on one road, for the differential tests that compare roads: its rows as
reprs, or the error's type and text, since a failing road is reported as its answer."""

import cypher_shape_grammar as grammar
from environment_settings import set_switches


def rows_or_error(client, query, params=None):
    try:
        return [tuple(repr(v) for v in r.values()) for r in client.cypher(query, params).rows()]
    except Exception as error:  # noqa: BLE001
        return f"{type(error).__name__}: {error}"


def answer_under(client, query, ordered, monkeypatch, unset, switches):
    """The answer with the `unset` switches cleared and `switches` set; rows sorted unless the
    query orders them."""
    set_switches(monkeypatch, {**dict.fromkeys(unset), **switches})
    rows = rows_or_error(client, query)
    return rows if ordered or isinstance(rows, str) else sorted(rows)


def shape_answer(client, query, ordered, monkeypatch, unset, switches):
    """As answer_under, in the common form of the shape grammar (cypher_shape_grammar.py)."""
    set_switches(monkeypatch, {**dict.fromkeys(unset), **switches})
    try:
        rows = [list(r.values()) for r in client.cypher(query).rows()]
    except Exception as error:  # noqa: BLE001
        return f"{type(error).__name__}: {error}"
    return grammar.normal_rows(rows, ordered)
