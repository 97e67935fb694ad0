// Blobs: UTF-8, base64 and hexadecimal conversions.
#include "library_functions/library_function_rows.hpp"

namespace vesk::library_functions {

std::vector<LibraryFunction> BlobRows() {
	return {
	    CallRow("encode", "encode", 1, 1),
	    // DuckDB decodes UTF-8 only; another encoding is an error, not a silent UTF-8 reading.
	    TemplateRow("decode",
	                "CASE WHEN lower(replace({1}, '-', '')) = 'utf8' THEN decode({0}) "
	                "ELSE error('decode() supports only the encoding utf-8, got ' || coalesce({1}, 'NULL')) END",
	                2, 2),
	    CallRow("base64", "to_base64", 1, 1),
	    CallRow("from_base64", "from_base64", 1, 1),
	    CallRow("hex", "hex", 1, 1),
	    CallRow("unhex", "unhex", 1, 1),
	};
}

} // namespace vesk::library_functions
