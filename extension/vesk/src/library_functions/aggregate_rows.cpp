// Aggregates, ranks, windows and the grouping bitmasks of rollup queries.
#include "library_functions/library_function_rows.hpp"

namespace vesk::library_functions {

// Lists the aggregate, window and grouping functions, each row pairing a library name with the
// DuckDB function that computes it and the fewest and most arguments it takes. Several names may
// share one DuckDB function: top and bottom both use row_number, and cumsum_asc and sum_over both
// use sum. Such rows differ in nothing but the name, so the ordering or frame that sets them apart
// is not recorded here.
std::vector<LibraryFunction> AggregateRows() {
	// The bounds are inclusive: lag with 1 and 3 takes its argument alone or with an offset and a
	// default, nth_value with 2 and 2 needs exactly two, and count with 0 and 1 also works without
	// an argument, counting rows.
	return {
	    AggregateRow("count", "count", 0, 1),
	    AggregateRow("sum", "sum", 1, 1),
	    AggregateRow("min", "min", 1, 1),
	    AggregateRow("max", "max", 1, 1),
	    AggregateRow("avg", "avg", 1, 1),
	    AggregateRow("product", "product", 1, 1),
	    AggregateRow("stddev_samp", "stddev_samp", 1, 1),
	    // The separator travels beside the argument; the compiler passes it as the second argument.
	    AggregateRow("string_join", "string_agg", 1, 2),
	    AggregateRow("median", "median", 1, 1),
	    AggregateRow("mode", "mode", 1, 1),
	    AggregateRow("entropy", "entropy", 1, 1),
	    AggregateRow("stddev_pop", "stddev_pop", 1, 1),
	    AggregateRow("var_pop", "var_pop", 1, 1),
	    AggregateRow("var_samp", "var_samp", 1, 1),
	    AggregateRow("approx_count_distinct", "approx_count_distinct", 1, 1),

	    WindowRow("rank", "rank", 0, 0),
	    WindowRow("dense_rank", "dense_rank", 0, 0),
	    WindowRow("percent_rank", "percent_rank", 0, 0),
	    WindowRow("cume_dist", "cume_dist", 0, 0),
	    WindowRow("row_number", "row_number", 0, 0),
	    WindowRow("first_value", "first_value", 1, 1),
	    WindowRow("last_value", "last_value", 1, 1),
	    WindowRow("nth_value", "nth_value", 2, 2),
	    // Per-partition top-k: the row's place in its partition, kept while it is within the limit.
	    WindowRow("top", "row_number", 0, 0),
	    WindowRow("bottom", "row_number", 0, 0),
	    WindowRow("top_distinct", "dense_rank", 0, 0),
	    WindowRow("bottom_distinct", "dense_rank", 0, 0),
	    WindowRow("cumsum_asc", "sum", 1, 1),
	    WindowRow("cummax_asc", "max", 1, 1),
	    WindowRow("cummin_asc", "min", 1, 1),
	    WindowRow("sum_over", "sum", 1, 1),
	    WindowRow("avg_over", "avg", 1, 1),
	    WindowRow("min_over", "min", 1, 1),
	    WindowRow("max_over", "max", 1, 1),
	    WindowRow("count_over", "count", 0, 1),
	    WindowRow("median_over", "median", 1, 1),
	    WindowRow("mode_over", "mode", 1, 1),
	    WindowRow("stddev_samp_over", "stddev_samp", 1, 1),
	    WindowRow("stddev_pop_over", "stddev_pop", 1, 1),
	    WindowRow("var_samp_over", "var_samp", 1, 1),
	    WindowRow("var_pop_over", "var_pop", 1, 1),
	    // Argument, offset, default.
	    WindowRow("lag", "lag", 1, 3),
	    WindowRow("lead", "lead", 1, 3),

	    CallRow("grouping", "grouping", 1, kAnyArity),
	    CallRow("grouping_id", "grouping_id", 1, kAnyArity),
	};
}

} // namespace vesk::library_functions
