"""Many facts whose fields look up other entities in one define: the same rows as the frame road, at any count."""

import random

import pandas as pd
import pytest

from loader_support import rows
from veldra_duckdb.types import Integer, String

SHAPES = ["identified-by-its-ends", "ends-in-join-tables", "ends-in-key-columns"]


def _declare(model, shape):
    node = model.Concept("Node", identify_by={"id": Integer})
    model.Property("{Concept:Node} has {Primitive:String:name}")
    if shape == "identified-by-its-ends":
        edge = model.Concept("Edge", identify_by={"src": node, "dst": node})
    else:
        edge = model.Concept("Edge", identify_by={"eid": Integer})
        if shape == "ends-in-join-tables":
            edge.src = model.Relationship(f"{edge} from {node:src}")
            edge.dst = model.Relationship(f"{edge} to {node:dst}")
        else:
            model.Property("{Concept:Edge} has {Concept:Node:src}")
            model.Property("{Concept:Edge} has {Concept:Node:dst}")
    return node, edge


def _read_pairs(model, node, edge):
    e, a, b = edge.ref(), node.ref("a"), node.ref("b")
    frame = model.where(e.src(a), e.dst(b)).select(a.id, b.id).to_df()
    return sorted(map(tuple, frame.itertuples(index=False)))


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("count", [1, 600, 2500])
def test_lookup_facts_give_the_frame_roads_rows(monkeypatch, shape, count):
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    rng = random.Random(count)
    nodes = 200
    pairs = sorted({(rng.randrange(nodes), rng.randrange(nodes)) for _ in range(count)})
    got = {}
    for road in ("facts", "frame"):
        model = Model()
        node, edge = _declare(model, shape)
        model.define(*[node.new(id=i, name=f"n{i}") for i in range(nodes)])
        if road == "facts":
            model.define(*[edge.new(eid=i, src=node.lookup(id=s), dst=node.lookup(name=f"n{d}"))
                           if shape != "identified-by-its-ends" else
                           edge.new(src=node.lookup(id=s), dst=node.lookup(id=d))
                           for i, (s, d) in enumerate(pairs)])
        else:
            data = model.data(pd.DataFrame({"eid": range(len(pairs)), "s": [p[0] for p in pairs],
                                            "d": [p[1] for p in pairs]}))
            if shape == "identified-by-its-ends":
                model.define(edge.new(src=node.lookup(id=data.s), dst=node.lookup(id=data.d)))
            else:
                model.define(edge.new(eid=data.eid, src=node.lookup(id=data.s), dst=node.lookup(id=data.d)))
        got[road] = _read_pairs(model, node, edge)
        model.con.close()
    assert got["facts"] == got["frame"] == pairs


def test_a_lookup_that_finds_nothing_in_a_large_load_is_refused_and_nothing_stays(model):
    node, edge = _declare(model, "ends-in-join-tables")
    model.define(*[node.new(id=i, name=f"n{i}") for i in range(50)])
    facts = [edge.new(eid=i, src=node.lookup(id=i % 50), dst=node.lookup(id=(i + 1) % 50)) for i in range(700)]
    facts[650] = edge.new(eid=650, src=node.lookup(id=3), dst=node.lookup(id=99))
    with pytest.raises(ValueError, match=r"sets 'dst' to Node\.lookup\(id=99\), which matches no row"):
        model.define(*facts)
        model.flush_pending_rules()
    assert rows(model, "edge") == []
    assert model.con.execute("SELECT count(*) FROM rel_edge_src_node").fetchone() == (0,)


def test_a_lookup_by_a_field_that_names_several_entities_is_refused(model):
    node, edge = _declare(model, "ends-in-key-columns")
    model.define(node.new(id=1, name="twin"), node.new(id=2, name="twin"), node.new(id=3, name="solo"))
    with pytest.raises(Exception, match=r"A lookup of Node by name matches more than one row"):
        model.define(edge.new(eid=1, src=node.lookup(name="solo"), dst=node.lookup(name="twin")))
        model.flush_pending_rules()
    assert rows(model, "edge") == []


@pytest.mark.parametrize(
    "weights",
    [pytest.param([1.5, 2.0, 3.25, None], id="one-kind-with-missing"),
     pytest.param([1, 2.5, None, 4], id="mixed-kinds")],
)
def test_lookup_rows_keep_their_other_values_and_a_lookup_of_nothing_gives_null(model, weights):
    node, edge = _declare(model, "ends-in-key-columns")
    model.Property("{Concept:Edge} has {Primitive:Float:weight}")
    model.define(*[node.new(id=i, name=f"n{i}") for i in range(3)])
    names = ["n0", "n1", None, "n2"]
    model.define(*[edge.new(eid=i, weight=w, src=node.lookup(id=i % 3), dst=node.lookup(name=n))
                   for i, (w, n) in enumerate(zip(weights, names))])
    e, a, b = edge.ref(), node.ref("a"), node.ref("b")
    stored = model.where(e.src(a)).select(e.eid, e.weight, a.id).to_df()
    assert sorted(map(tuple, stored.itertuples(index=False)), key=lambda row: row[0]) == [
        (i, w, i % 3) if w is not None else (i, pytest.approx(float("nan"), nan_ok=True), i % 3)
        for i, w in enumerate(weights)]
    ends = model.where(e.dst(b)).select(e.eid, b.id).to_df()
    assert sorted(map(tuple, ends.itertuples(index=False))) == [(0, 0), (1, 1), (3, 2)]


def test_large_lookup_loads_beside_a_reading_thread(model):
    import threading

    node, edge = _declare(model, "ends-in-join-tables")
    model.define(*[node.new(id=i, name=f"n{i}") for i in range(100)])
    errors, counts = [], []

    def write():
        try:
            for round_ in range(3):
                model.define(*[edge.new(eid=round_ * 1000 + i, src=node.lookup(id=i % 100),
                                        dst=node.lookup(id=(i * 3) % 100)) for i in range(600)])
                model.flush_pending_rules()
        except Exception as error:  # collected: the assertion shows it
            errors.append(repr(error))

    def read():
        try:
            for _ in range(40):
                counts.append(len(model.select(node.id).to_df()))
        except Exception as error:  # collected: the assertion shows it
            errors.append(repr(error))

    threads = [threading.Thread(target=write), threading.Thread(target=read)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    assert errors == [] and set(counts) == {100}
    assert model.con.execute("SELECT count(*) FROM rel_edge_src_node").fetchone() == (1800,)
