import json

import pytest

from library_sql_support import Approx, Raises, Sql, check_cases, needs_render_tool
from veldra_duckdb.std.spatial_extension import load_spatial, uses_geometry

pytestmark = needs_render_tool

SQUARE = Sql("ST_GeomFromText('POLYGON((0 0, 4 0, 4 4, 0 4, 0 0))')")
INNER = Sql("ST_GeomFromText('POLYGON((1 1, 2 1, 2 2, 1 2, 1 1))')")
FAR = Sql("ST_GeomFromText('POLYGON((10 10, 11 10, 11 11, 10 11, 10 10))')")
P = Sql("ST_Point(3, 4)")
ORIGIN = Sql("ST_Point(0, 0)")

CASES = [
    ("st_x", [P], 3.0),
    ("st_y", [P], 4.0),
    ("st_distance", [ORIGIN, P], 5.0),
    ("st_distance", [SQUARE, FAR], Approx(2 ** 0.5 * 6)),
    ("st_area", [SQUARE], 16.0),
    ("st_area", [P], 0.0),
    ("st_intersects", [SQUARE, INNER], True),
    ("st_intersects", [SQUARE, FAR], False),
    ("st_contains", [SQUARE, INNER], True),
    ("st_contains", [INNER, SQUARE], False),
    ("st_contains", [SQUARE, Sql("ST_Point(5, 5)")], False),
    ("st_equals", [SQUARE, Sql("ST_GeomFromText('POLYGON((4 4, 0 4, 0 0, 4 0, 4 4))')")], True),
    ("st_astext", [Sql("ST_Point(1.5, 2)")], "POINT (1.5 2)"),
    ("st_astext", [Sql("ST_Centroid(ST_GeomFromText('POLYGON((0 0, 4 0, 4 4, 0 4, 0 0))'))")], "POINT (2 2)"),
    ("st_astext", [Sql("ST_Boundary(ST_GeomFromText('POLYGON((0 0, 1 0, 1 1, 0 0))'))")], "LINESTRING (0 0, 1 0, 1 1, 0 0)"),
    ("st_x", [Sql("NULL::GEOMETRY")], None),
    # The distance from an empty geometry is undefined: missing, not 0.
    ("st_distance", [Sql("ST_GeomFromText('POINT EMPTY')"), P], None),
    ("st_distance", [SQUARE, Sql("ST_GeomFromText('GEOMETRYCOLLECTION EMPTY')")], None),
    ("st_distance", [Sql("'POLYGON EMPTY'"), Sql("'POINT (1 1)'")], None),
]


@pytest.fixture
def spatial_con(con):
    load_spatial(con)
    return con


def test_geometry_functions_in_duckdb(spatial_con):
    check_cases(spatial_con, CASES)


def test_geometries_written_as_geojson_and_built_from_points(spatial_con):
    from library_sql_support import render_calls

    (_, point), = render_calls([("st_point", [1.5, 2])])
    (_, geojson), (_, centroid), (_, buffered) = render_calls(
        [("st_asgeojson", [Sql(point)]), ("st_centroid", [SQUARE]), ("st_buffer", [Sql(point), 1.0])]
    )
    (_, area) = render_calls([("st_area", [Sql(buffered)])])[0]
    (_, centroid_json) = render_calls([("st_asgeojson", [Sql(centroid)])])[0]
    point_json, square_centre, buffer_area = spatial_con.execute(
        f"SELECT {geojson}, {centroid_json}, {area}"
    ).fetchone()
    assert json.loads(point_json) == {"type": "Point", "coordinates": [1.5, 2.0]}
    assert json.loads(square_centre) == {"type": "Point", "coordinates": [2.0, 2.0]}
    assert 3.1 < buffer_area < 3.15


@pytest.mark.parametrize(
    "ast, expected",
    [("[6,st_point,,[5,,1][5,,2]]", True), ("[6,strip,,[5,,%27st_x%27]]", False), ("[6,sum,,]", False)],
)
def test_geometry_calls_are_found_in_the_ast(ast, expected):
    assert uses_geometry(ast) is expected


WKT_CASES = [
    ("st_area", [Sql("'POLYGON((0 0, 4 0, 4 4, 0 4, 0 0))'")], 16.0),
    ("st_contains", [Sql("'POLYGON((0 0, 4 0, 4 4, 0 4, 0 0))'"), Sql("ST_Point(1, 1)")], True),
    ("st_intersects", [Sql("'LINESTRING(0 0, 2 2)'"), Sql("'LINESTRING(0 2, 2 0)'")], True),
    ("st_astext", [Sql("'POINT(1 2)'")], "POINT (1 2)"),
    ("st_x", [Sql("'POINT(7 8)'")], 7.0),
    ("st_area", [Sql("'not a geometry'")], Raises("")),
    ("st_area", [Sql("NULL::VARCHAR")], None),
]


def test_well_known_text_values_are_read_as_geometries(spatial_con):
    check_cases(spatial_con, WKT_CASES)
