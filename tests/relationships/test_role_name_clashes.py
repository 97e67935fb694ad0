"""A relationship whose reading names a member its concept has from another relationship is refused when
declared, naming both readings; the first relationship keeps its member, its table and its answers."""

import pytest

from veldra_duckdb import JoinTable, where
from veldra_duckdb.types import Integer


@pytest.fixture
def real_model(monkeypatch):
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    m = Model()
    yield m
    m.con.close()


_SECOND = [
    pytest.param(lambda node: f"{node} points at {node:dst}", {}, id="other verb"),
    pytest.param(lambda node: f"{node} points at {node:dst}", {"mapped_to": JoinTable("pointer", "a", "b")},
                 id="other table"),
    pytest.param(lambda node: f"{node} weighs {node:dst} {Integer:w}", {}, id="weighted"),
]


@pytest.mark.parametrize("second, options", _SECOND)
def test_a_second_reading_reusing_a_role_name_is_refused(real_model, second, options):
    node = real_model.Concept("Node", identify_by={"id": Integer})
    edge = real_model.Relationship(f"{node} links to {node:dst}", mapped_to=JoinTable("edge", "src", "dst"))
    real_model.con.execute("INSERT INTO node VALUES (1), (2), (3)")
    real_model.con.execute("INSERT INTO edge VALUES (1, 2), (2, 3)")
    with pytest.raises(ValueError, match=r"names the member 'dst' of the concept 'Node'.*links to") as refusal:
        real_model.Relationship(second(node), **options)
    assert "points at" in str(refusal.value) or "weighs" in str(refusal.value)
    assert node.properties["dst"] is edge
    n, o = node.ref(), node.ref()
    frame = where(edge(n, o)).select(n.id, o.id).to_df()
    assert sorted(map(tuple, frame.values.tolist())) == [(1, 2), (2, 3)]
    with real_model.procedure(edge) as p:
        p.assign(edge(n, o), edge(o, n))
    assert sorted(real_model.con.execute("SELECT src, dst FROM edge").fetchall()) == [(2, 1), (3, 2)]


def test_the_same_reading_declared_again_still_names_its_member(real_model):
    node = real_model.Concept("Node", identify_by={"id": Integer})
    real_model.Relationship(f"{node} links to {node:dst}")
    again = real_model.Relationship(f"{node} links to {node:dst}")
    assert node.properties["dst"] is again
