"""Path-pattern methods of member references: hop ranges, labels, quantifiers, `>>`, and the union refusal."""

import pytest
from expression_support import Concept, Relationship

from veldra_duckdb import expression as ex
from veldra_duckdb.parameter import Parameter


@pytest.fixture
def knows(model):
    person = Concept(model, "Person")
    person.declare("knows", Relationship(is_concept_to_concept=True, target_concept_name="Person"))
    person.declare("member_of", Relationship(is_concept_to_concept=True, target_concept_name="Group",
                                             _is_union_typed=True))
    return person


@pytest.mark.parametrize(
    ("build", "kind", "bounds"),
    [
        (lambda r: r.repeat(3), "repeat_pattern", (3, 3)),
        (lambda r: r.repeat(3, None), "repeat_pattern", (3, 3)),
        (lambda r: r.repeat(0, 2), "repeat_pattern", (0, 2)),
        (lambda r: r.repeat(0, 1), "repeat_pattern", (0, 1)),
        (lambda r: r.star(), "repeat", (0, None)),
        (lambda r: r.plus(), "repeat", (1, None)),
        (lambda r: r.opt(), "repeat", (0, 1)),
    ],
)
def test_repetitions(knows, build, kind, bounds):
    pattern = build(knows.knows)
    assert (pattern.kind, pattern.args[1:]) == (kind, bounds)
    assert isinstance(pattern.args[0], ex.PropertyReference)


def test_node_bounds_pass_through_without_a_truth_test(knows):
    hops = Parameter("hops")
    pattern = knows.knows.repeat(hops)
    assert pattern.args[1] is hops and pattern.args[2] is hops


@pytest.mark.parametrize("bounds", [(0,), (0, None), (0, 0)])
def test_repeat_of_zero_hops_is_refused(knows, bounds):
    with pytest.raises(ValueError, match=r"^\.repeat\(0\) means 'exactly 0 hops'"):
        knows.knows.repeat(*bounds)


@pytest.mark.parametrize("method", ["repeat", "label", "star", "plus", "opt"])
def test_union_typed_members_are_refused_first(knows, method):
    arguments = (0,) if method == "repeat" else ()
    message = f"'member_of'.{method}() -- RPQ traversal through a concept_union(...)-typed relationship"
    with pytest.raises(NotImplementedError, match=message.replace("(", r"\(").replace(")", r"\)").replace(".", r"\.")):
        getattr(knows.member_of, method)(*arguments)


def test_sequences_go_through_the_default_label(knows):
    forward = knows.knows >> knows.member_of
    assert (forward.kind, forward.args[0].kind, forward.args[1]._name) == ("seq", "label", "member_of")
    backward = "start" >> knows.knows
    assert (backward.args[0], backward.args[1].kind) == ("start", "label")
    with pytest.raises(NotImplementedError, match=r"'member_of'\.label\(\)"):
        knows.member_of >> knows.knows  # noqa: B018


def test_label_takes_an_explicit_name(knows):
    assert knows.knows.label("k").args[1:] == ("k",)
    assert knows.knows.label().args[1:] == (None,)
