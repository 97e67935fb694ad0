// Text functions.
#include "library_functions/library_function_rows.hpp"

namespace vesk::library_functions {

namespace {

// The characters Python's str.strip removes by default (those str.isspace counts), as an SQL text.
constexpr const char *kWhitespace =
    "(chr(9) || chr(10) || chr(11) || chr(12) || chr(13) || chr(28) || chr(29) || chr(30) || chr(31) || ' ' || "
    "chr(133) || chr(160) || chr(5760) || chr(8192) || chr(8193) || chr(8194) || chr(8195) || chr(8196) || chr(8197) || "
    "chr(8198) || chr(8199) || chr(8200) || chr(8201) || chr(8202) || chr(8232) || chr(8233) || chr(8239) || "
    "chr(8287) || chr(12288))";

// American Soundex: the first letter, then the codes of the following consonants, with neighbouring equal codes
// (also across h and w) written once, vowels dropped, padded with zeros to four characters. Letters outside A-Z
// are ignored; a text without any gives the empty text.
constexpr const char *kSoundex =
    "list_transform([regexp_replace(upper({0}), '[^A-Z]', '', 'g')], lambda s: CASE WHEN s = '' THEN '' ELSE "
    "rpad(left(s, 1) || array_to_string(list_filter(list_transform([list_transform(string_split(s, ''), "
    "lambda ch, i: CASE WHEN ch IN ('B', 'F', 'P', 'V') THEN '1' "
    "WHEN ch IN ('C', 'G', 'J', 'K', 'Q', 'S', 'X', 'Z') THEN '2' WHEN ch IN ('D', 'T') THEN '3' "
    "WHEN ch = 'L' THEN '4' WHEN ch IN ('M', 'N') THEN '5' WHEN ch = 'R' THEN '6' "
    "WHEN ch IN ('H', 'W') AND i > 1 THEN 'h' ELSE '0' END)], "
    "lambda cs: list_filter(list_filter(cs, lambda c: c <> 'h'), "
    "lambda c, i: i = 1 OR c <> list_filter(cs, lambda d: d <> 'h')[i - 1]))[1][2:], lambda c: c <> '0'), ''), "
    "4, '0') END)[1]";

// Levenshtein distance counted in characters (DuckDB's own counts bytes); NULL when either text is NULL. Texts of
// single-byte characters use the built-in at once. Other texts have their characters renumbered to single-byte ones
// (the distance depends only on which characters are equal), while the two texts use at most 127 distinct ones;
// beyond that the classic row-by-row table is built, one row per character of the first text.
constexpr const char *kLevenshtein =
    "CASE WHEN ({0}) IS NULL OR ({1}) IS NULL THEN NULL "
    "WHEN strlen({0}) = length({0}) AND strlen({1}) = length({1}) THEN levenshtein({0}, {1}) "
    "ELSE coalesce("
    "list_transform([list_distinct(string_split(({0}) || ({1}), ''))], lambda alphabet: CASE "
    "WHEN len(alphabet) > 127 THEN NULL ELSE levenshtein("
    "array_to_string(list_transform(string_split({0}, ''), lambda ch: chr(list_position(alphabet, ch))), ''), "
    "array_to_string(list_transform(string_split({1}, ''), lambda ch: chr(list_position(alphabet, ch))), '')) END)[1], "
    "list_reduce(list_transform(string_split({0}, ''), lambda ch, i: [i]), "
    "lambda row, step: list_reduce(list_transform(string_split({1}, ''), lambda ch, j: [j]), "
    "lambda acc, j: list_append(acc, least(row[j[1] + 1] + 1, acc[-1] + 1, row[j[1]] + "
    "CASE WHEN string_split({0}, '')[step[1]] = string_split({1}, '')[j[1]] THEN 0 ELSE 1 END)), [step[1]]), "
    "generate_series(0, length({1})))[-1]) END";

// Python's fnmatch, by characters: * any text, ? one character, [...] a set of characters and ranges, [!...] its
// complement; a [ that opens no set is itself. The pattern is read into a regular expression the way fnmatch reads it:
// from the start of the set, a character followed by - and another character is a range, unless it runs backwards
// (then neither end is in the set); every other character is itself; an empty set matches nothing, an empty
// complement any character. (The set is read by regexp_extract_all, not by a lambda that captures another lambda's
// parameter: DuckDB 1.5 mixes up such captures between the rows of a vector.)
constexpr const char *kGlob =
    "regexp_full_match(({0}), '(?s)' || array_to_string(list_transform(regexp_extract_all(({1}), "
    "'(?s)\\[(?:!\\][^\\]]*|![^\\]]+|\\][^\\]]*|[^\\]!][^\\]]*)\\]|.'), lambda t: CASE WHEN t = '*' THEN '.*' WHEN "
    "t = '?' THEN '.' WHEN length(t) = 1 THEN regexp_escape(t) WHEN "
    "array_to_string(list_transform(regexp_extract_all(CASE WHEN t[2] = '!' THEN t[3:-2] ELSE t[2:-2] "
    "END, '(?s).-.|.'), lambda u: CASE WHEN length(u) = 1 THEN regexp_escape(u) WHEN u[1] <= u[3] THEN "
    "regexp_escape(u[1]) || '-' || regexp_escape(u[3]) ELSE '' END), '') <> '' THEN '[' || CASE WHEN t[2] "
    "= '!' THEN '^' ELSE '' END || array_to_string(list_transform(regexp_extract_all(CASE WHEN t[2] = '!' "
    "THEN t[3:-2] ELSE t[2:-2] END, '(?s).-.|.'), lambda u: CASE WHEN length(u) = 1 THEN regexp_escape(u) "
    "WHEN u[1] <= u[3] THEN regexp_escape(u[1]) || '-' || regexp_escape(u[3]) ELSE '' END), '') || ']' "
    "WHEN t[2] = '!' THEN '.' ELSE '\\z.' END), ''))";

std::string WithWhitespaceDefault(const std::string &call) {
	return call + "({0}, {1=" + kWhitespace + "})";
}

} // namespace

std::vector<LibraryFunction> StringRows() {
	return {
	    CallRow("length", "length", 1, 1),
	    // Python's case mappings: upper("ß") is "SS", and a capital sigma ending a word lowers to a final sigma.
	    CallRow("lower", "vesk_python_lower", 1, 1),
	    CallRow("upper", "vesk_python_upper", 1, 1),
	    TemplateRow("strip", std::string("trim({0}, ") + kWhitespace + ")", 1, 1),
	    CallRow("concat", "concat", 2, 2),
	    // Written as the separator followed by the items.
	    CallRow("join", "concat_ws", 1, kAnyArity),
	    CallRow("replace", "replace", 3, 3),
	    ConditionRow(TemplateRow("like", "(({0}) LIKE ({1}))", 2, 2)),
	    ConditionRow(CallRow("startswith", "starts_with", 2, 2)),
	    ConditionRow(CallRow("endswith", "ends_with", 2, 2)),
	    CallRow("split_part", "split_part", 3, 3),
	    ConditionRow(CallRow("contains", "contains", 2, 2)),
	    CallRow("substring", "substring", 2, 3),
	    TemplateRow("levenshtein", kLevenshtein, 2, 2),
	    CallRow("split", "string_split", 2, 2),
	    ConditionRow(TemplateRow("regex_match", "regexp_matches({0}, {1:python_regex})", 2, 2)),
	    TemplateRow("soundex", kSoundex, 1, 1),
	    CallRow("instr", "instr", 2, 2),
	    CallRow("left", "left", 2, 2),
	    CallRow("right", "right", 2, 2),
	    // DuckDB takes the width and the code point as INTEGER only: an Integer member is a BIGINT.
	    TemplateRow("lpad", "lpad({0}, {1:int32}, {2})", 3, 3),
	    TemplateRow("rpad", "rpad({0}, {1:int32}, {2})", 3, 3),
	    TemplateRow("trim", WithWhitespaceDefault("trim"), 1, 2),
	    TemplateRow("ltrim", WithWhitespaceDefault("ltrim"), 1, 2),
	    TemplateRow("rtrim", WithWhitespaceDefault("rtrim"), 1, 2),
	    CallRow("md5", "md5", 1, 1),
	    CallRow("sha256", "sha256", 1, 1),
	    CallRow("reverse", "reverse", 1, 1),
	    CallRow("repeat", "repeat", 2, 2),
	    CallRow("ascii", "ascii", 1, 1),
	    TemplateRow("chr", "chr({0:int32})", 1, 1),
	    ConditionRow(TemplateRow("ilike", "(({0}) ILIKE ({1}))", 2, 2)),
	    ConditionRow(TemplateRow("glob", kGlob, 2, 2)),
	};
}

} // namespace vesk::library_functions
