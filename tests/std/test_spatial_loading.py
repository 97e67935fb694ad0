"""The spatial extension is loaded when a query's AST calls a geometry function, and only then."""

import pytest

from veldra_duckdb import Float, Integer, Model, String, geometry_module, select, strings
from veldra_duckdb.std import numbers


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


def test_a_distance_filter_keeps_no_empty_shape_and_try_cast_reads_bad_text_as_missing():
    model = Model()
    place = model.Concept("Place", identify_by={"id": Integer})
    place.shape = model.Property(f"{place} has {String:shape}")
    shapes = ["POINT (0 0)", "POINT EMPTY", "POLYGON EMPTY", "POINT (5 5)", "LINESTRING (0 1, 1 1)"]
    model.define(*(place.new(id=i, shape=text) for i, text in enumerate(shapes)))
    p = place.ref()
    near = model.where(geometry_module.st_distance(p.shape, geometry_module.st_point(0, 0)) < 2).select(p.id)
    assert sorted(near.to_df()["id"]) == [0, 4]
    model.define(place.new(id=9, shape="not a shape"))
    parsed = model.select(p.id, numbers.try_cast(p.shape, "GEOMETRY").alias("g")).to_df().sort_values("id")
    assert parsed["g"].isna().tolist() == [False, False, False, False, False, True]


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
