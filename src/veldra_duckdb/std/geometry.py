"""Spatial functions of the modelling language: each builds a library call that the engine maps to SQL."""

from ..relationship import FunctionCallExpression


def st_point(x_expr, y_expr):
    """Two-dimensional point geometry with these x and y coordinates."""
    return FunctionCallExpression("st_point", [x_expr, y_expr])


def st_distance(geom1, geom2):
    """Two-dimensional Cartesian distance between the two geometries."""
    return FunctionCallExpression("st_distance", [geom1, geom2])


def st_area(geom_expr):
    """Cartesian area of the geometry."""
    return FunctionCallExpression("st_area", [geom_expr])


def st_intersects(geom1, geom2):
    """True when the two geometries intersect."""
    return FunctionCallExpression("st_intersects", [geom1, geom2])


def st_centroid(geom_expr):
    """Geometric centre (centroid) of the geometry."""
    return FunctionCallExpression("st_centroid", [geom_expr])


def st_asgeojson(geom_expr):
    """The geometry serialized in GeoJSON format."""
    return FunctionCallExpression("st_asgeojson", [geom_expr])


def st_astext(geom_expr):
    """The geometry serialized in Well-Known Text (WKT) format."""
    return FunctionCallExpression("st_astext", [geom_expr])


def st_boundary(geom_expr):
    """Boundary of the geometry."""
    return FunctionCallExpression("st_boundary", [geom_expr])


def st_buffer(geom_expr, distance):
    """Geometry of all points within distance of geom_expr."""
    return FunctionCallExpression("st_buffer", [geom_expr, distance])


def st_contains(geom1, geom2):
    """True when geom1 completely contains geom2."""
    return FunctionCallExpression("st_contains", [geom1, geom2])


def st_equals(geom1, geom2):
    """True when the two geometries represent the same spatial structure."""
    return FunctionCallExpression("st_equals", [geom1, geom2])


def st_x(geom_expr):
    """X coordinate of a point geometry."""
    return FunctionCallExpression("st_x", [geom_expr])


def st_y(geom_expr):
    """Y coordinate of a point geometry."""
    return FunctionCallExpression("st_y", [geom_expr])
