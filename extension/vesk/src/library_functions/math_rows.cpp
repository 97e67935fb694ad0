// Scalar math: rounding, roots, logarithms, trigonometry, bitwise operations.
#include "library_functions/library_function_rows.hpp"

namespace vesk::library_functions {

std::vector<LibraryFunction> MathRows() {
	return {
	    // least/greatest skip NULLs; a NULL value must stay NULL. DuckDB orders NaN above every number, so NaN
	    // would clip to the upper bound: it stays NaN, as in numpy and pandas. The test by type keeps the call
	    // valid for values that are no numbers (dates, texts), which cannot be NaN.
	    TemplateRow("clip",
	                "(CASE WHEN ({0}) < ({1}) THEN ({1}) WHEN ({0}) > ({2}) AND NOT (typeof({0}) IN ('FLOAT', 'DOUBLE') "
	                "AND CAST(({0}) AS VARCHAR) = 'nan') THEN ({2}) ELSE ({0}) END)",
	                3, 3),
	    // DuckDB takes round's digits and factorial's argument as INTEGER only; an Integer member is a BIGINT.
	    TemplateRow("round", "{*:round}", 2, 2),
	    // DuckDB's floor and ceil give a DOUBLE for a whole number, which cannot hold every BIGINT: the value less its
	    // remainder after 1 keeps the value's type, and is exact for every type (a float's remainder is exact). The
	    // round(..., 0) around it gives a decimal the scale 0; infinities and NaN pass unchanged.
	    TemplateRow("floor",
	                "(CASE WHEN NOT isfinite({0}) THEN round({0}, 0) ELSE round((({0}) - ({0}) % 1) - "
	                "(CASE WHEN ({0}) < ({0}) - ({0}) % 1 THEN 1 ELSE 0 END), 0) END)",
	                1, 1),
	    TemplateRow("ceil",
	                "(CASE WHEN NOT isfinite({0}) THEN round({0}, 0) ELSE round((({0}) - ({0}) % 1) + "
	                "(CASE WHEN ({0}) > ({0}) - ({0}) % 1 THEN 1 ELSE 0 END), 0) END)",
	                1, 1),
	    CallRow("abs", "abs", 1, 1),
	    CallRow("sqrt", "sqrt", 1, 1),
	    CallRow("pow", "pow", 2, 2),
	    CallRow("exp", "exp", 1, 1),
	    CallRow("sin", "sin", 1, 1),
	    CallRow("cos", "cos", 1, 1),
	    CallRow("tan", "tan", 1, 1),
	    CallRow("asin", "asin", 1, 1),
	    CallRow("acos", "acos", 1, 1),
	    CallRow("atan", "atan", 1, 1),
	    CallRow("sinh", "sinh", 1, 1),
	    CallRow("cosh", "cosh", 1, 1),
	    CallRow("tanh", "tanh", 1, 1),
	    TemplateRow("factorial", "factorial({0:int32})", 1, 1),
	    ConditionRow(CallRow("isnan", "isnan", 1, 1)),
	    ConditionRow(CallRow("isinf", "isinf", 1, 1)),
	    // DuckDB's log is base 10; the library's log is the natural one.
	    CallRow("log", "ln", 1, 1),
	    TemplateRow("maximum", "greatest({0}, {1})", 2, 2),
	    TemplateRow("minimum", "least({0}, {1})", 2, 2),
	    TemplateRow("modulo", "({0} % {1})", 2, 2),
	    CallRow("coalesce", "coalesce", 1, kAnyArity),
	    // Great-circle distance in kilometres on a sphere of the Earth's mean radius.
	    TemplateRow("haversine",
	                "(2 * 6371.0088 * asin(sqrt(pow(sin(radians(({2}) - ({0})) / 2), 2) + cos(radians({0})) * "
	                "cos(radians({2})) * pow(sin(radians(({3}) - ({1})) / 2), 2))))",
	                4, 4),
	    ConditionRow(TemplateRow("isclose", "(abs(({0}) - ({1})) <= ({2}))", 3, 3)),
	    CallRow("ln", "ln", 1, 1),
	    CallRow("log10", "log10", 1, 1),
	    CallRow("log2", "log2", 1, 1),
	    CallRow("radians", "radians", 1, 1),
	    CallRow("degrees", "degrees", 1, 1),
	    CallRow("pi", "pi", 0, 0),
	    CallRow("sign", "sign", 1, 1),
	    CallRow("acosh", "acosh", 1, 1),
	    CallRow("asinh", "asinh", 1, 1),
	    CallRow("atanh", "atanh", 1, 1),
	    CallRow("random", "random", 0, 0),
	    CallRow("cbrt", "cbrt", 1, 1),
	    CallRow("cot", "cot", 1, 1),
	    CallRow("gamma", "gamma", 1, 1),
	    CallRow("lgamma", "lgamma", 1, 1),
	    CallRow("urand", "random", 0, 0),
	    TemplateRow("bitwise_and", "(({0}) & ({1}))", 2, 2),
	    TemplateRow("bitwise_or", "(({0}) | ({1}))", 2, 2),
	    CallRow("bitwise_xor", "xor", 2, 2),
	    TemplateRow("bitwise_not", "(~({0}))", 1, 1),
	    TemplateRow("bitwise_shift_left", "(({0}) << ({1}))", 2, 2),
	    TemplateRow("bitwise_shift_right", "(({0}) >> ({1}))", 2, 2),
	    CallRow("least", "least", 1, kAnyArity),
	    CallRow("greatest", "greatest", 1, kAnyArity),
	};
}

} // namespace vesk::library_functions
