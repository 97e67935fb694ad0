"""The procedure scope: which relations a procedure may write, members declared in its body, and the anchor row."""

import pytest

from veldra_duckdb import procedural
from veldra_duckdb.types import Integer


@pytest.fixture
def nodes(model):
    node = model.Concept("Node", identify_by={"id": Integer})
    node.dist = model.Property(f"{node} has {Integer:dist}")
    node.depth = model.Property(f"{node} has {Integer:depth}")
    model.con.execute("INSERT INTO node (id, dist, depth) VALUES (1, 1, 1), (2, 2, 2)")
    return node


@pytest.mark.parametrize(
    "output",
    [lambda node: node.dist, lambda node: node.dist.prop_obj, lambda node: node.ref().dist],
    ids=["member-reference", "property-object", "reference-on-an-alias"],
)
def test_outputs_may_be_written_through_any_reference(model, rows, nodes, compiled, output):
    compiled.answer("SELECT id AS c0, 0 AS c1 FROM node")
    with model.procedure(output(nodes)) as p:
        p.assign(nodes.ref().dist(0))
    assert rows("SELECT id, dist FROM node") == [(1, 0), (2, 0)]


def test_writing_a_relation_outside_the_scope_is_refused(model, rows, nodes, compiled):
    # assign and upsert compile their source before the check; empty checks first and compiles nothing.
    compiled.answer("SELECT id AS c0, 0 AS c1 FROM node", "SELECT id AS c0, 0 AS c1 FROM node")
    message = r"^Relation 'depth' is neither a procedure output \(pass it as a model\.procedure\(\.\.\.\) argument\)"
    with model.procedure(nodes.dist) as p:
        with pytest.raises(ValueError, match=message):
            p.assign(nodes.ref().depth(0))
        with pytest.raises(ValueError, match=message):
            p.empty(nodes.depth)
        with pytest.raises(ValueError, match=message):
            p.with_arity(0).upsert(nodes.ref().depth(0))
    assert rows("SELECT id, depth FROM node") == [(1, 1), (2, 2)]
    assert len(compiled.queries) == 2


def test_members_declared_in_the_body_are_the_procedures_own(model, rows, nodes, compiled):
    with model.procedure() as p:
        seen = model.Property(f"{nodes} has {Integer:seen}")
        compiled.answer("SELECT id AS c0, id * 10 AS c1 FROM node")
        p.assign(nodes.ref().seen(1))
    assert not isinstance(seen, type(nodes.dist))
    assert rows("SELECT id, seen FROM node") == [(1, 10), (2, 20)]
    # After the scope the model's factories are its own again: a later declaration is not local to it.
    later = model.Property(f"{nodes} has {Integer:later}")
    compiled.answer("SELECT 1 AS c0, 1 AS c1")
    with pytest.raises(ValueError, match="Relation 'later'"):
        p.assign(nodes.ref().later(1))
    assert later.name == "later"


def test_concept_less_properties_share_one_anchor_row(model, rows, compiled):
    with model.procedure() as p:
        first = model.Property(f"{Integer:iter}")
        second = model.Property(f"{Integer:total}")
    with model.procedure() as q:
        third = model.Property(f"{Integer:rounds}")
    assert {type(x).__name__ for x in (first, second, third)} == {"PropertyReference"}
    assert model._proc_singleton is model._concepts["_ProcSingleton"]
    assert rows("SELECT id FROM _procsingleton") == [(0,)]
    compiled.answer("SELECT id AS c0, 7 AS c1 FROM _procsingleton")
    q.assign(third(7))
    assert rows("SELECT id, iter, total, rounds FROM _procsingleton") == [(0, None, None, 7)]
    assert p is not q


def test_factories_are_restored_when_the_body_raises(model, nodes):
    before = (model.Concept, model.Property, model.Relationship)
    with pytest.raises(RuntimeError, match="boom"):
        with model.procedure() as p:
            assert model.Property == p._wrap_property
            raise RuntimeError("boom")
    assert (model.Concept, model.Property, model.Relationship) == before


def test_nested_scopes_count_inner_declarations_in_both(model, rows, nodes, compiled):
    with model.procedure() as outer:
        with model.procedure() as inner:
            mark = model.Property(f"{nodes} has {Integer:mark}")
        assert model.Property == outer._wrap_property
        compiled.answer("SELECT id AS c0, 5 AS c1 FROM node", "SELECT id AS c0, 6 AS c1 FROM node")
        inner.assign(nodes.ref().mark(5))
        outer.assign(nodes.ref().mark(6))
    assert rows("SELECT DISTINCT mark FROM node") == [(6,)]
    assert mark.name == "mark"


@pytest.mark.parametrize(
    ("sql", "expected"),
    [
        ("UPDATE node SET dist = 100 WHERE id = 1", [(1, 100), (2, 2)]),
        (["UPDATE node SET dist = dist + 1", "UPDATE node SET dist = dist * 2"], [(1, 4), (2, 6)]),
        ([], [(1, 1), (2, 2)]),
    ],
    ids=["one-text", "texts-in-order", "empty-list"],
)
def test_raw_sql_runs_at_once_and_marks_rules_dirty(model, rows, nodes, sql, expected):
    model.datalog_dirty = False
    with model.procedure() as p:
        p.raw_sql(sql)
    assert rows("SELECT id, dist FROM node") == expected
    assert model.datalog_dirty is True


def test_bare_property_call_is_refused(model):
    assert procedural.MAX_LOOP_ITERATIONS == 10000
    from veldra_duckdb.compiler.procedural_dml import extract_consequence
    from veldra_duckdb.member_call import PropertyReferenceCall

    bare = model.Property(f"{Integer:loose}")
    with pytest.raises(ValueError, match=r"^Bare \(concept-less\) Property calls must be declared inside"):
        extract_consequence(PropertyReferenceCall(bare, 1))
