/*
 * Exposes plain text conversions as DuckDB scalar functions of one VARCHAR argument. A single
 * template walks the rows of a chunk, and its two parameters, the output writer and the
 * conversion, make a separate callback for each SQL function. The return type given at
 * registration must match the output writer of that callback.
 */
#include "text_functions/text_functions.hpp"

#include "capi/scalar_function.hpp"
#include "capi/vector.hpp"
#include "text_functions/python_case.hpp"
#include "text_functions/python_json_check.hpp"

#include <string>
#include <string_view>

namespace vesk {
namespace {

// Each row's text given to `Convert`, its answer written by `Output`; a NULL text gives NULL.
template <class Output, auto Convert>
void PerText(duckdb_function_info, duckdb_data_chunk input, duckdb_vector output) {
	capi::StringInput text(input, 0);
	Output result(output);
	const idx_t rows = duckdb_data_chunk_get_size(input);
	for (idx_t row = 0; row < rows; row++) {
		// The NULL test comes before the text is read, so a conversion receives real text in each
		// call.
		if (text.IsNull(row)) {
			result.SetNull(row);
			continue;
		}
		result.Set(row, Convert(text.get(row)));
	}
}

void RegisterPerText(duckdb_connection connection, const char *name, duckdb_type returns,
                     capi::ScalarCallback callback) {
	capi::ScalarFunctionBuilder(name)
	    .Parameters({DUCKDB_TYPE_VARCHAR})
	    .Returns(returns)
	    .Callback(callback)
	    .RegisterOn(connection);
}

} // namespace

// A new function needs a conversion taking a string view, an output class for its result, and the
// matching DuckDB type.
void RegisterTextFunctions(duckdb_connection connection) {
	RegisterPerText(connection, "vesk_python_upper", DUCKDB_TYPE_VARCHAR,
	                capi::ScalarFunction<PerText<capi::VarcharOutput, text_functions::PythonUpper>>);
	RegisterPerText(connection, "vesk_python_lower", DUCKDB_TYPE_VARCHAR,
	                capi::ScalarFunction<PerText<capi::VarcharOutput, text_functions::PythonLower>>);
	RegisterPerText(connection, "vesk_python_json_valid", DUCKDB_TYPE_BOOLEAN,
	                capi::ScalarFunction<PerText<capi::BoolOutput, text_functions::IsPythonJson>>);
}

} // namespace vesk
