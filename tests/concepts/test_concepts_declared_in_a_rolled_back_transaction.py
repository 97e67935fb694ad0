"""A concept declared inside a transaction of the model's connection: a ROLLBACK (by SQL or by the connection's
rollback()) takes its table, and the model forgets it, so that queries and defines of the other concepts answer
as before; the forgotten concept is refused in words, and declared again it makes its table anew. A COMMIT keeps
it."""

import pytest

from veldra_duckdb import where
from veldra_duckdb.model import Model
from veldra_duckdb.types import Integer, String


def _begin(model, road):
    model.con.execute("BEGIN") if road == "SQL" else model.con.begin()


def _rollback(model, road):
    model.con.execute("ROLLBACK") if road == "SQL" else model.con.rollback()


def _ids(concept):
    return sorted(where(concept.id >= 0).select(concept.id).to_df()["id"].tolist())


DECLARATIONS = {
    "a concept": lambda model, node: model.Concept("Extra", identify_by={"k": String}),
    "a concept with a member": lambda model, node: _with_member(model.Concept("Extra", identify_by={"k": String})),
    "a subtype with its own identity": lambda model, node: model.Concept(
        "Extra", extends=[node], identify_by={"k": String}),
}


def _with_member(extra):
    extra.size = extra.model.Property(f"{extra} has {Integer:size}")
    return extra


@pytest.mark.parametrize("road", ["SQL", "API"])
@pytest.mark.parametrize("declaration", list(DECLARATIONS))
def test_a_concept_declared_in_a_rolled_back_transaction_is_forgotten(declaration, road):
    model = Model()
    try:
        node = model.Concept("Node", identify_by={"id": Integer})
        model.define(*[node.new(id=i) for i in range(3)])
        _begin(model, road)
        model.con.execute("INSERT INTO node (id) VALUES (7)")
        extra = DECLARATIONS[declaration](model, node)
        _rollback(model, road)
        assert _ids(node) == [0, 1, 2]
        model.define(node.new(id=5))
        assert _ids(node) == [0, 1, 2, 5]
        assert "Extra" not in model._concepts
        with pytest.raises(ValueError, match=r"The concept 'Extra' was declared inside a transaction that was rolled "
                                             r"back.*declare it again"):
            where(extra.k != "").select(extra.k).to_df()
        with pytest.raises(ValueError, match=r"The concept 'Extra' was declared inside a transaction that was rolled "
                                             r"back"):
            model.define(extra.new(k="x"))
        assert model.con.execute("SELECT count(*) FROM node").fetchall() == [(4,)]
        again = model.Concept("Extra", identify_by={"k": String})
        assert again is not extra
        model.define(again.new(k="y"))
        assert where(again.k != "").select(again.k).to_df()["k"].tolist() == ["y"]
        assert _ids(node) == [0, 1, 2, 5]
    finally:
        model.con.close()


@pytest.mark.parametrize("road", ["SQL", "API"])
def test_a_concept_declared_in_a_committed_transaction_stays(road):
    model = Model()
    try:
        node = model.Concept("Node", identify_by={"id": Integer})
        model.define(node.new(id=1))
        _begin(model, road)
        extra = model.Concept("Extra", identify_by={"k": String})
        model.con.execute("COMMIT") if road == "SQL" else model.con.commit()
        model.define(extra.new(k="x"))
        assert where(extra.k != "").select(extra.k).to_df()["k"].tolist() == ["x"]
        model.con.execute("BEGIN")
        model.con.execute("ROLLBACK")  # a later transaction's roll back leaves what the earlier one committed
        assert where(extra.k != "").select(extra.k).to_df()["k"].tolist() == ["x"]
        assert _ids(node) == [1]
    finally:
        model.con.close()
