"""A value variable bound where the text road's unification cannot substitute it keeps every equality on it.

A link's value in `a.cost(b, k)` or `cost(a, b, k)` and an indexed member's in `a.score(2020, k)` are bound by the
call, and `distinct(..., k)` reads the variable itself; beside them `k == 6` and `k == a.size` are tests. A query
read alone (the engine unifies) and the same query inside union, concat, a rule body or a view concept (the compiler
unifies first) give one answer, worked out here from the stored rows.
"""

import pytest

import veldra_duckdb as vd
from veldra_duckdb.model import Model
from veldra_duckdb.types import Integer

SIZES = {0: 6, 1: 7, 2: 6, 3: 5}
SCORES = {0: 20, 1: 10, 2: 20}
COSTS = {(0, 1): 6, (1, 2): 6, (2, 3): 7, (3, 0): 5, (1, 3): 9}


@pytest.fixture
def towns(monkeypatch):
    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    model = Model()
    town = model.Concept("Town", identify_by={"id": Integer})
    town.size = model.Property(f"{town} has size {Integer:size}")
    town.cost = model.Relationship(f"{town} links to {town:other} at {Integer:cost}")
    town.score = model.Property(f"{town} in {Integer:year} scored {Integer:score}")
    model.define(*[town.new(id=key, size=size) for key, size in SIZES.items()])
    t = town.ref()
    for key, score in SCORES.items():
        vd.where(t.id == key).define(t.score(2020, score))
    for (src, dst), cost in COSTS.items():
        model.define(town.lookup(id=src).cost(town.lookup(id=dst), cost))
    yield model, town
    model.con.close()


def _rows(query):
    return sorted(tuple(row) for row in query.to_df().itertuples(index=False))


# name, the query's filters and columns over (a, b, k), the rows it answers.
CASES = [
    ("dotted link value equals a constant", lambda t, a, b, k: ([a.cost(b, k), k == 6], [a.id, b.id, k]),
     [(s, d, c) for (s, d), c in COSTS.items() if c == 6]),
    ("direct link value equals a member", lambda t, a, b, k: ([t.cost(a, b, k), k == a.size], [a.id, b.id, k]),
     [(s, d, c) for (s, d), c in COSTS.items() if c == SIZES[s]]),
    ("link value equals a constant nowhere taken", lambda t, a, b, k: ([a.cost(b, k), k == 8], [a.id, b.id, k]), []),
    ("indexed member value equals a constant",
     lambda t, a, b, k: ([a.score(2020, k), k == 20], [a.id, a.id.alias("same"), k]),
     [(s, s, v) for s, v in SCORES.items() if v == 20]),
    ("direct indexed member value equals a member",
     lambda t, a, b, k: ([t.score(a, 2020, k), k == a.size + 14], [a.id, a.id.alias("same"), k]),
     [(s, s, v) for s, v in SCORES.items() if v == SIZES[s] + 14]),
    ("member bound variable read in distinct", lambda t, a, b, k: ([a.size == k], [vd.distinct(a.id, k)]),
     [(s, size) for s, size in SIZES.items()]),
]


def _as_rule(model, town, filters, columns):
    found = model.Concept("Found", identify_by={"src": Integer, "dst": Integer, "v": Integer})
    vd.where(*filters).define(found.new(src=columns[0], dst=columns[1], v=columns[2]))
    f = found.ref()
    return _rows(vd.where(f.v == f.v).select(f.src, f.dst, f.v))


def _as_view(model, town, filters, columns):
    seen = model.Concept("Seen", identify_by={"src": Integer, "dst": Integer, "v": Integer})
    model.define(seen, vd.where(*filters).select(columns[0].alias("src"), columns[1].alias("dst"),
                                                 columns[2].alias("v")))
    s = seen.ref()
    return _rows(vd.where(s.v == s.v).select(s.src, s.dst, s.v))


@pytest.mark.parametrize(("name", "build", "expected"), CASES, ids=[case[0] for case in CASES])
def test_equality_on_a_call_bound_variable_holds_on_every_road(towns, name, build, expected):
    model, town = towns

    def query():
        filters, columns = build(town, town.ref(), town.ref(), Integer.ref("k"))
        return vd.where(*filters).select(*columns)

    assert _rows(query()) == sorted(expected)
    assert _rows(vd.union(query(), query())) == sorted(expected)
    assert _rows(vd.concat(query(), query())) == sorted(expected * 2)
    filters, columns = build(town, town.ref(), town.ref(), Integer.ref("k"))
    if len(columns) == 3:
        assert _as_rule(model, town, filters, columns) == sorted(expected)
        filters, columns = build(town, town.ref(), town.ref(), Integer.ref("k"))
        assert _as_view(model, town, filters, columns) == sorted(expected)
