"""A view concept takes no subtypes: extending one, or making a concept with subtypes a view, is refused in words
before anything changes, where creating the subtype's members used to fail on a table the view had dropped."""

import pytest

from veldra_duckdb.types import String


def _base(model):
    B = model.Concept("B", identify_by={"id": String})
    B.kind = model.Property(f"{B} has {String:kind}")
    model.define(*[B.new(id=key, kind="in" if key != "z" else "out") for key in "abz"])
    V = model.Concept("V", identify_by={"id": String})
    return B, V


def _as_view(model, B, V):
    b = B.ref()
    return model.define(V, model.where(b.kind == "in").select(b.id.alias("id")))


def _ids(model, concept):
    return sorted(model.select(concept.ref().id).to_df().iloc[:, 0])


def test_extending_a_view_concept_is_refused_and_the_view_still_answers(model):
    B, V = _base(model)
    _as_view(model, B, V)
    with pytest.raises(ValueError, match=r"Concept 'Act' cannot extend 'V', a view concept \(model.define\(V, query\)\)"
                                         r".*another view concept instead"):
        model.Concept("Act", extends=[V])
    assert "Act" not in model._concepts
    assert _ids(model, V) == ["a", "b"]


def test_making_a_concept_with_subtypes_a_view_is_refused_and_both_still_answer(model):
    B, V = _base(model)
    Act = model.Concept("Act", extends=[V])
    with pytest.raises(ValueError, match=r"define\(V, query\) would make 'V' a view concept, but 'Act' extends it"):
        _as_view(model, B, V)
    model.define(V.new(id="q"), Act.new(id="a"))
    assert _ids(model, Act) == ["a"]
    assert _ids(model, V) == ["a", "q"]
