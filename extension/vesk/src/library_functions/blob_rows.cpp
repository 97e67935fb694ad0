// Blobs: text encodings, base64 and hexadecimal conversions.
#include "library_functions/library_function_rows.hpp"

namespace vesk::library_functions {

namespace {

// Python's decodings of three encodings, by the names Python gives them (lower case, blanks and hyphens read as
// underscores): UTF-8 is DuckDB's own decode, which refuses bytes that are no UTF-8; Latin-1 reads each byte as the
// character of that number; ASCII refuses a byte above 127. Any other encoding is refused, never read as UTF-8.
std::string DecodeTemplate() {
	const std::string name = "lower(replace(replace({1}, '-', '_'), ' ', '_'))";
	return "(CASE WHEN " + name + " IN ('utf_8', 'utf8', 'u8', 'utf', 'cp65001') THEN decode({0}) WHEN " + name +
	       " IN ('latin_1', 'latin1', 'latin', 'l1', 'iso8859_1', 'iso_8859_1', 'iso8859', '8859', 'cp819', 'ibm819') "
	       "THEN array_to_string(list_transform(generate_series(1, octet_length({0})), lambda i: "
	       "chr(CAST(CAST('0x' || substr(hex({0}), 2 * i - 1, 2) AS BIGINT) AS INTEGER))), '') WHEN " + name +
	       " IN ('ascii', 'us_ascii', '646', 'us') THEN CASE WHEN regexp_full_match(hex({0}), '(?:[0-7].)*') THEN "
	       "decode({0}) ELSE error('decode() cannot read the blob as ascii: it holds a byte above 127') END "
	       "ELSE error('decode() reads the encodings utf-8, latin-1 and ascii, not ' || coalesce({1}, 'NULL')) END)";
}

} // namespace

std::vector<LibraryFunction> BlobRows() {
	return {
	    CallRow("encode", "encode", 1, 1),
	    TemplateRow("decode", DecodeTemplate(), 2, 2),
	    CallRow("base64", "to_base64", 1, 1),
	    CallRow("from_base64", "from_base64", 1, 1),
	    CallRow("hex", "hex", 1, 1),
	    CallRow("unhex", "unhex", 1, 1),
	};
}

} // namespace vesk::library_functions
