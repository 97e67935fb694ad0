#include "text_functions/text_functions.hpp"

#include "capi/scalar_function.hpp"
#include "capi/vector.hpp"
#include "text_functions/python_case.hpp"
#include "text_functions/python_json_check.hpp"

#include <string>
#include <string_view>

namespace vesk {
namespace {

template <std::string (*Convert)(std::string_view)>
void TextToText(duckdb_function_info, duckdb_data_chunk input, duckdb_vector output) {
	capi::StringInput text(input, 0);
	capi::VarcharOutput result(output);
	const idx_t rows = duckdb_data_chunk_get_size(input);
	for (idx_t row = 0; row < rows; row++) {
		if (text.IsNull(row)) {
			result.SetNull(row);
			continue;
		}
		result.Set(row, Convert(text.get(row)));
	}
}

void JsonValid(duckdb_function_info, duckdb_data_chunk input, duckdb_vector output) {
	capi::StringInput text(input, 0);
	capi::BoolOutput result(output);
	const idx_t rows = duckdb_data_chunk_get_size(input);
	for (idx_t row = 0; row < rows; row++) {
		if (text.IsNull(row)) {
			result.SetNull(row);
			continue;
		}
		result.Set(row, text_functions::IsPythonJson(text.get(row)));
	}
}

void RegisterTextToText(duckdb_connection connection, const char *name, capi::ScalarCallback callback) {
	capi::ScalarFunctionBuilder(name)
	    .Parameters({DUCKDB_TYPE_VARCHAR})
	    .Returns(DUCKDB_TYPE_VARCHAR)
	    .Callback(callback)
	    .RegisterOn(connection);
}

} // namespace

void RegisterTextFunctions(duckdb_connection connection) {
	RegisterTextToText(connection, "vesk_python_upper",
	                   capi::ScalarFunction<TextToText<text_functions::PythonUpper>>);
	RegisterTextToText(connection, "vesk_python_lower",
	                   capi::ScalarFunction<TextToText<text_functions::PythonLower>>);
	capi::ScalarFunctionBuilder("vesk_python_json_valid")
	    .Parameters({DUCKDB_TYPE_VARCHAR})
	    .Returns(DUCKDB_TYPE_BOOLEAN)
	    .Callback(capi::ScalarFunction<JsonValid>)
	    .RegisterOn(connection);
}

} // namespace vesk
