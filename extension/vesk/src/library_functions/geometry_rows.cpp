// Geometry, on DuckDB's spatial extension.
#include "library_functions/library_function_rows.hpp"

namespace vesk::library_functions {

std::vector<LibraryFunction> GeometryRows() {
	return {
	    CallRow("st_point", "ST_Point", 2, 2),
	    CallRow("st_distance", "ST_Distance", 2, 2),
	    CallRow("st_area", "ST_Area", 1, 1),
	    CallRow("st_intersects", "ST_Intersects", 2, 2),
	    CallRow("st_centroid", "ST_Centroid", 1, 1),
	    CallRow("st_asgeojson", "ST_AsGeoJSON", 1, 1),
	    CallRow("st_astext", "ST_AsText", 1, 1),
	    CallRow("st_boundary", "ST_Boundary", 1, 1),
	    CallRow("st_buffer", "ST_Buffer", 2, 2),
	    CallRow("st_contains", "ST_Contains", 2, 2),
	    CallRow("st_equals", "ST_Equals", 2, 2),
	    CallRow("st_x", "ST_X", 1, 1),
	    CallRow("st_y", "ST_Y", 1, 1),
	};
}

} // namespace vesk::library_functions
