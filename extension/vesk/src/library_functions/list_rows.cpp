// List values, list operations and vector measures.
#include "library_functions/library_function_rows.hpp"

namespace vesk::library_functions {

std::vector<LibraryFunction> ListRows() {
	return {
	    CallRow("list_value", "list_value", 0, kAnyArity),
	    CallRow("list_append", "list_append", 2, 2),
	    CallRow("list_prepend", "list_prepend", 2, 2),
	    CallRow("list_concat", "list_concat", 2, 2),
	    CallRow("list_slice", "list_slice", 3, 3),
	    CallRow("list_sort", "list_sort", 1, 1),
	    CallRow("list_distinct", "list_distinct", 1, 1),
	    TemplateRow("list_filter", "list_filter({0}, {1:lambda})", 2, 2),
	    ConditionRow(CallRow("list_contains", "list_contains", 2, 2)),
	    CallRow("list_position", "list_position", 2, 2),
	    CallRow("list_reverse", "list_reverse", 1, 1),
	    TemplateRow("list_transform", "list_transform({0}, {1:lambda})", 2, 2),
	    TemplateRow("list_reduce", "list_reduce({0}, {1:lambda})", 2, 2),
	    CallRow("list_dot_product", "list_dot_product", 2, 2),
	    CallRow("list_inner_product", "list_inner_product", 2, 2),
	    // The cosine of a zero vector is undefined (DuckDB answers -1): it is missing. So is the cosine of a vector
	    // missing an element; DuckDB stops the query at a missing element in any row, even one whose answer is not
	    // taken, so the elements DuckDB sees are never missing.
	    TemplateRow("list_cosine_similarity",
	                "(CASE WHEN list_count({0}) < len({0}) OR list_count({1}) < len({1}) THEN NULL "
	                "WHEN list_dot_product(list_transform({0}, lambda e: coalesce(e, 0)), list_transform({0}, lambda e: coalesce(e, 0))) = 0 OR "
	                "list_dot_product(list_transform({1}, lambda e: coalesce(e, 0)), list_transform({1}, lambda e: coalesce(e, 0))) = 0 THEN NULL "
	                "ELSE list_cosine_similarity(list_transform({0}, lambda e: coalesce(e, 0)), list_transform({1}, lambda e: coalesce(e, 0))) END)",
	                2, 2),
	    CallRow("list_distance", "list_distance", 2, 2),
	};
}

} // namespace vesk::library_functions
