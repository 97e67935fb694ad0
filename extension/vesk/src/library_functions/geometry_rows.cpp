// Geometry, on DuckDB's spatial extension. Geometry arguments are cast to GEOMETRY, so members holding
// Well-Known Text work as geometries; a GEOMETRY value passes unchanged.
#include "library_functions/library_function_rows.hpp"

namespace vesk::library_functions {

std::vector<LibraryFunction> GeometryRows() {
	return {
	    CallRow("st_point", "ST_Point", 2, 2),
	    // The distance from an empty geometry is undefined (DuckDB answers 0): it is missing.
	    TemplateRow("st_distance",
	                "(CASE WHEN ST_IsEmpty(CAST({0} AS GEOMETRY)) OR ST_IsEmpty(CAST({1} AS GEOMETRY)) THEN NULL "
	                "ELSE ST_Distance(CAST({0} AS GEOMETRY), CAST({1} AS GEOMETRY)) END)",
	                2, 2),
	    TemplateRow("st_area", "ST_Area(CAST({0} AS GEOMETRY))", 1, 1),
	    ConditionRow(TemplateRow("st_intersects", "ST_Intersects(CAST({0} AS GEOMETRY), CAST({1} AS GEOMETRY))", 2, 2)),
	    TemplateRow("st_centroid", "ST_Centroid(CAST({0} AS GEOMETRY))", 1, 1),
	    TemplateRow("st_asgeojson", "ST_AsGeoJSON(CAST({0} AS GEOMETRY))", 1, 1),
	    TemplateRow("st_astext", "ST_AsText(CAST({0} AS GEOMETRY))", 1, 1),
	    TemplateRow("st_boundary", "ST_Boundary(CAST({0} AS GEOMETRY))", 1, 1),
	    TemplateRow("st_buffer", "ST_Buffer(CAST({0} AS GEOMETRY), {1})", 2, 2),
	    ConditionRow(TemplateRow("st_contains", "ST_Contains(CAST({0} AS GEOMETRY), CAST({1} AS GEOMETRY))", 2, 2)),
	    ConditionRow(TemplateRow("st_equals", "ST_Equals(CAST({0} AS GEOMETRY), CAST({1} AS GEOMETRY))", 2, 2)),
	    TemplateRow("st_x", "ST_X(CAST({0} AS GEOMETRY))", 1, 1),
	    TemplateRow("st_y", "ST_Y(CAST({0} AS GEOMETRY))", 1, 1),
	};
}

} // namespace vesk::library_functions
