"""The spatial extension is loaded when a query's AST calls a geometry function, and only then."""

import pytest

from veldra_duckdb import Float, Integer, Model, geometry_module, select, strings


def _spatial_loaded(model):
    rows = model.con.execute("SELECT loaded FROM duckdb_extensions() WHERE extension_name = 'spatial'").fetchall()
    return rows == [(True,)]


def _compile_through(road, query):
    if road == "scan":
        from veldra_duckdb.query_materialize import _prepared_ast

        _prepared_ast(query)
        return
    from veldra_duckdb.compiler.main import compile_query

    try:
        compile_query(query)
    except Exception:
        pass  # loading happens before the engine compiles; its answer does not matter here


@pytest.mark.parametrize("road", ["scan", "compile"])
@pytest.mark.parametrize(
    "projection, loads",
    [
        (lambda t: geometry_module.st_x(geometry_module.st_point(t.x, t.x)), True),
        (lambda t: strings.upper(strings.concat(t.x, "st_")), False),
        (lambda t: t.x, False),
    ],
    ids=["geometry", "text-mentioning-st_", "plain"],
)
def test_spatial_loads_only_for_geometry_calls(road, projection, loads):
    model = Model()
    item = model.Concept("Item", identify_by={"id": Integer})
    item.x = model.Property(f"{item} has {Float:x}")
    t = item.ref()
    assert not _spatial_loaded(model)
    _compile_through(road, select(t.id, projection(t)))
    assert _spatial_loaded(model) is loads
