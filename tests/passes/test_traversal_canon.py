"""Traversal-variable names made unique within a query and stable across rebuilds.

The traversal classes stand in for path traversals and path-query results: a name, a prefix, a model, and a rename
that declines names whose stub concept is held by something else.
"""

import pytest

from veldra_duckdb.query import Query
from veldra_duckdb.compiler.traversal_canon import canonicalize_traversal_vars


class _Traversal:
    def __init__(self, model, name=None, held=()):
        self.model = model
        if name is not None:
            self._var_name = name
        self.held = set(held)

    def _rebind_traversal_var(self, name):
        if name == "path_var_q9":
            raise RuntimeError("stub creation failed")
        if name not in self.held:
            self._var_name = name


class PathTraversal(_Traversal):
    __module__ = "veldra_duckdb.path"
    _var_prefix = "path_var"


class RpqPathResult(_Traversal):
    __module__ = "veldra_duckdb.rpq"
    _var_prefix = "rpq_var"


def _names(traversals):
    return [t.__dict__.get("_var_name") for t in traversals]


CASES = [
    ("distinct names kept", [(PathTraversal, "path_var_q3"), (RpqPathResult, "rpq_var_q0")],
     ["path_var_q3", "rpq_var_q0"]),
    ("later holder renamed, missing name filled", [(PathTraversal, "path_var_q0"), (PathTraversal, "path_var_q0"),
                                                   (RpqPathResult, "rpq_var_q0"), (RpqPathResult, None)],
     ["path_var_q0", "path_var_q1", "rpq_var_q0", "rpq_var_q1"]),
    ("smallest free index", [(PathTraversal, "path_var_q1"), (PathTraversal, None), (PathTraversal, "path_var_q1")],
     ["path_var_q1", "path_var_q0", "path_var_q2"]),
]


@pytest.mark.parametrize(("name", "given", "expected"), CASES, ids=[case[0] for case in CASES])
def test_names_after_canonicalisation(shop, name, given, expected):
    model = shop.model
    model.__dict__["_traversal_var_gen"] = {"path_var": 4}
    traversals = [cls(model, var) for cls, var in given]
    query = Query(model)
    query.filters = traversals[:1]  # the walk meets filters before projections
    query.projections = traversals[1:]
    canonicalize_traversal_vars(query)
    assert _names(traversals) == expected
    assert model.__dict__["_traversal_var_gen"] == {}
    canonicalize_traversal_vars(query)
    assert _names(traversals) == expected


def test_query_without_traversals_keeps_the_index_map(shop):
    shop.model.__dict__["_traversal_var_gen"] = {"path_var": 2}
    query = Query(shop.model)
    query.projections = [shop.Order.amount]
    canonicalize_traversal_vars(query)
    assert shop.model.__dict__["_traversal_var_gen"] == {"path_var": 2}


def test_declined_name_moves_on(shop):
    first = PathTraversal(shop.model, "path_var_q0")
    blocked = PathTraversal(shop.model, None, held={"path_var_q1", "path_var_q2"})
    query = Query(shop.model)
    query.projections = [first, blocked]
    canonicalize_traversal_vars(query)
    assert _names([first, blocked]) == ["path_var_q0", "path_var_q3"]


def test_model_of_the_first_traversal_is_reset(shop):
    other = type("Holder", (), {})()
    other._traversal_var_gen = {"rpq_var": 1}
    shop.model.__dict__["_traversal_var_gen"] = {"path_var": 1}
    query = Query(shop.model)
    query.projections = [RpqPathResult(None, "rpq_var_q0"), RpqPathResult(other, "rpq_var_q1")]
    canonicalize_traversal_vars(query)
    assert other._traversal_var_gen == {"rpq_var": 1} and shop.model.__dict__["_traversal_var_gen"] == {"path_var": 1}


def test_failed_rename_keeps_earlier_renames_and_the_index_map(shop):
    shop.model.__dict__["_traversal_var_gen"] = {"path_var": 1}
    held = ["path_var_q" + str(i) for i in range(9)]
    first = RpqPathResult(shop.model, "rpq_var_q0")
    second = RpqPathResult(shop.model, "rpq_var_q0")
    failing = PathTraversal(shop.model, None, held=held)
    query = Query(shop.model)
    query.projections = [first, second, failing]
    with pytest.raises(RuntimeError, match="stub creation failed"):
        canonicalize_traversal_vars(query)
    assert _names([first, second, failing]) == ["rpq_var_q0", "rpq_var_q1", None]
    assert shop.model.__dict__["_traversal_var_gen"] == {"path_var": 1}
