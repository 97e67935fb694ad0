"""Helpers of the rule tests: whether the query road is built, sorted rows of a statement, a weighted graph model
and best-path fixpoints computed here."""

import importlib.util

import pytest


def query_road_missing():
    """Why queries cannot run end to end yet (a module of the compile road is missing), or None."""
    for module in ("ast_serializer_query", "query_prepasses", "traversal_canon", "sql_postprocess"):
        if importlib.util.find_spec(f"veldra_duckdb.compiler.{module}") is None:
            return f"compiler/{module} is not built yet"
    return None


needs_query_road = pytest.mark.skipif(query_road_missing() is not None, reason=str(query_road_missing()))


def engine_cannot_answer_queries(model):
    """Why the engine cannot answer a query yet (it serves no compiled query under its scan name), or None."""
    import duckdb

    from veldra_duckdb.types import Integer

    probe = model.Concept("RoadProbe", identify_by={"n": Integer})
    try:
        model.where().select(probe.n).to_df()
    except (duckdb.CatalogException, duckdb.BinderException) as exc:
        if "vesk_query_" in str(exc) or "not built" in str(exc):
            return "the engine does not answer compiled queries yet"
        raise
    finally:
        model.con.execute("DROP TABLE IF EXISTS roadprobe")
    return None


def rows(model, sql):
    """The rows of a statement, sorted, for comparisons that do not depend on storage order."""
    return sorted(model.con.execute(sql).fetchall(), key=repr)


def weighted_model(model, edges, weight_type="Float"):
    """Nodes and weighted edges (an Edge concept holding its ends and weight), a value member per node."""
    from veldra_duckdb.types import Integer

    node = model.Concept("Node", identify_by={"nid": Integer})
    edge = model.Concept("Edge", identify_by={"eid": Integer})
    model.Property("{Concept:Edge} has {Primitive:Integer:src}")
    model.Property("{Concept:Edge} has {Primitive:Integer:dst}")
    model.Property("{Concept:Edge} has {Primitive:Float:w}")
    model.Property("{Concept:Node} has {Primitive:" + weight_type + ":val}")
    keys = sorted({n for s, t, _ in edges for n in (s, t)})
    model.define(*[node.new(nid=k) for k in keys])
    model.define(*[edge.new(eid=i, src=s, dst=t, w=w) for i, (s, t, w) in enumerate(edges)])
    return node, edge


def best_paths(edges, start, combine, better, seed):
    """Bellman-Ford style fixpoint over every path from ``start``: node -> best value."""
    return best_paths_from(edges, {start: seed}, combine, better)


def best_paths_from(edges, seeds, combine, better):
    """The same fixpoint from several starts, ``seeds`` mapping each start to its value."""
    best = dict(seeds)
    changed = True
    while changed:
        changed = False
        for s, t, w in edges:
            if s in best:
                value = combine(best[s], w)
                if t not in best or better(value, best[t]):
                    best[t] = value
                    changed = True
    return best
