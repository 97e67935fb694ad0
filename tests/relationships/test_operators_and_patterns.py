"""Relationship operators and the path-pattern combinators built on them."""

import operator

import pytest

from veldra_duckdb import rpq
from veldra_duckdb.path import RepeatPattern
from veldra_duckdb.relationship import Relationship


@pytest.fixture
def rels(model):
    return [Relationship(model, f"{{Concept:A}} {name} {{Concept:B:{name}}}") for name in ("knows", "likes", "owns")]


def test_user_code_equality_is_identity_for_the_same_object_only(rels):
    a, b, _ = rels
    assert (a == a) is True and (a != a) is False
    assert (a == b).op == "==" and (a != b).op == "!="
    assert len({a, b, a}) == 2


@pytest.mark.parametrize("build, left, op, right", [
    (lambda r: r == 5, "rel", "==", 5),
    (lambda r: 5 == r, "rel", "==", 5),
    (lambda r: 5 < r, "rel", ">", 5),
    (lambda r: r - 2, "rel", "-", 2),
    (lambda r: 2 - r, 2, "-", "rel"),
    (lambda r: r / 2, "rel", "/", 2),
    (lambda r: 3 * r, 3, "*", "rel"),
])
def test_operators_build_nodes_over_the_relationship(rels, build, left, op, right):
    rel = rels[0]
    node = build(rel)
    resolve = lambda side: rel if side == "rel" else side  # noqa: E731
    assert (node.left is resolve(left) or node.left == resolve(left), node.op) == (True, op)
    assert node.right is resolve(right) or node.right == resolve(right)


@pytest.mark.parametrize("apply", [lambda r: 2 / r, lambda r: ~r, lambda r: r | r])
def test_unsupported_operators_fail(rels, apply):
    with pytest.raises(TypeError):
        apply(rels[0])


@pytest.mark.parametrize("args, bounds", [((3,), (3, 3)), ((0, 4), (0, 4)), ((2, 1), (2, 1)), ((-1,), (-1, -1))])
def test_repeat_bounds(rels, args, bounds):
    pattern = rels[0].repeat(*args)
    assert isinstance(pattern, RepeatPattern) and pattern.relation is rels[0]
    assert (pattern.min_hops, pattern.max_hops) == bounds
    assert pattern.pattern.label == "knows"


@pytest.mark.parametrize("args", [(0,), (0, 0), (0, None)])
def test_repeat_of_zero_hops_is_refused(rels, args):
    with pytest.raises(ValueError, match=r"^\.repeat\(0\) means 'exactly 0 hops'"):
        rels[0].repeat(*args)


def test_patterns_regex_and_specs(rels):
    knows, likes, owns = rels
    pattern = knows >> likes.star() >> owns.label("own")
    assert isinstance(pattern, rpq.Seq) and len(pattern.patterns) == 3
    assert pattern.to_regex_string() == "(`knows`) . ((`likes`)*) . (`own`)"
    assert pattern.collect_relationship_specs() == [("knows", "A", "knows"), ("likes", "A", "likes"),
                                                    ("own", "A", "owns")]
    assert (knows.plus().to_regex_string(), knows.opt().to_regex_string()) == ("(`knows`)+", "(`knows`)?")
    assert knows.repeat(1, 4).to_regex_string() == "(`knows`){1,4}"


def test_bad_operands_and_labels(rels):
    with pytest.raises(TypeError, match="^Cannot use int as an RPQ pattern operand$"):
        rels[0] >> 3
    with pytest.raises(ValueError, match="cannot contain a backtick"):
        rels[0].label("a`b")


@pytest.mark.parametrize("method, apply", [
    ("star", operator.methodcaller("star")),
    ("repeat", operator.methodcaller("repeat", 1, 2)),
    ("label", lambda r: r >> r),
])
def test_union_typed_relationship_refuses_patterns(rels, method, apply):
    rel = rels[0]
    rel._is_union_typed = True
    with pytest.raises(NotImplementedError, match=rf"^'knows'\.{method}\(\) -- RPQ traversal through a concept_union"):
        apply(rel)
    assert (rel + 1).op == "+"


_PACKAGE_PROBE = compile("result = (left == right, left != right)", "<package code>", "exec")


@pytest.mark.parametrize("pick_right, identity_answer", [
    (lambda rels, prop: rels[0], (True, False)),
    (lambda rels, prop: rels[1], (False, True)),
    (lambda rels, prop: prop, (False, True)),
    (lambda rels, prop: None, None),
    (lambda rels, prop: 5, None),
])
def test_package_code_compares_members_by_identity(rels, pick_right, identity_answer):
    from veldra_duckdb.property import Property

    prop = Property.__new__(Property)
    namespace = {"__name__": "veldra_duckdb.probe", "left": rels[0], "right": pick_right(rels, prop)}
    exec(_PACKAGE_PROBE, namespace)
    if identity_answer is None:
        assert [node.op for node in namespace["result"]] == ["==", "!="]
    else:
        assert [type(answer) for answer in namespace["result"]] == [bool, bool]
        assert namespace["result"] == identity_answer
