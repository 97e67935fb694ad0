/*
 * Both public functions run one loop: it decodes the text to code points, writes each one's table
 * entry or the character itself, and builds UTF-8 again. Lowering also treats the capital sigma
 * apart, because its form depends on its neighbours, which a table keyed by one character cannot
 * express. The lookups are binary searches, so the included tables must stay sorted.
 */
#include "text_functions/python_case.hpp"

#include "text_functions/utf8_code_points.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace vesk::text_functions {

namespace {

struct CaseMapping {
	uint32_t code;
	const char *text;
};

struct CodeRange {
	uint32_t first;
	uint32_t last;
};

#include "text_functions/python_case_tables.inc"

constexpr uint32_t kCapitalSigma = 0x3A3;

template <size_t N>
const char *MappingOf(const CaseMapping (&table)[N], uint32_t code) {
	// Finds the first row whose code is not below the key, so a missing code gives a later row or
	// the end. Null tells the caller to keep the character.
	auto found = std::lower_bound(std::begin(table), std::end(table), code,
	                              [](const CaseMapping &row, uint32_t key) { return row.code < key; });
	return found != std::end(table) && found->code == code ? found->text : nullptr;
}

template <size_t N>
bool InRanges(const CodeRange (&table)[N], uint32_t code) {
	// Ranges must be in order and not overlap: the first one ending at or after the code is the
	// sole candidate.
	auto found = std::lower_bound(std::begin(table), std::end(table), code,
	                              [](const CodeRange &row, uint32_t key) { return row.last < key; });
	return found != std::end(table) && found->first <= code;
}

// The character before `at` and the one after it, skipping case-ignorable ones, are cased and not cased: the
// capital sigma at `at` ends a word.
bool EndsWord(const std::vector<uint32_t> &codes, size_t at) {
	size_t before = at;
	while (before > 0 && InRanges(kCaseIgnorable, codes[before - 1])) {
		before--;
	}
	// In "ΑΣ" the sigma has a cased letter before it and the end after it, so it ends a word; a
	// lone "Σ" has nothing before it and does not.
	if (before == 0 || !InRanges(kCased, codes[before - 1])) {
		return false;
	}
	size_t after = at + 1;
	while (after < codes.size() && InRanges(kCaseIgnorable, codes[after])) {
		after++;
	}
	return after == codes.size() || !InRanges(kCased, codes[after]);
}

template <size_t N>
std::string Mapped(std::string_view text, const CaseMapping (&table)[N], bool final_sigma) {
	const std::vector<uint32_t> codes = CodePoints(text);
	std::string out;
	out.reserve(text.size());
	for (size_t at = 0; at < codes.size(); at++) {
		const uint32_t code = codes[at];
		if (final_sigma && code == kCapitalSigma) {
			AppendUtf8(out, EndsWord(codes, at) ? 0x3C2 : 0x3C3);
			continue;
		}
		const char *mapped = MappingOf(table, code);
		if (mapped != nullptr) {
			out += mapped;
		} else {
			AppendUtf8(out, code);
		}
	}
	return out;
}

} // namespace

std::string PythonUpper(std::string_view text) {
	return Mapped(text, kPythonUpper, false);
}

std::string PythonLower(std::string_view text) {
	return Mapped(text, kPythonLower, true);
}

} // namespace vesk::text_functions
