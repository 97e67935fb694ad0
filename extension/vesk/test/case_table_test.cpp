// The shared query cases, compiled without DuckDB: each case's recorded catalog registrations are
// replayed into a catalog, and its recorded AST must compile with the join optimisations on and off.
// Registered table and column names may appear in the SQL only as quoted identifiers.
//
// Usage: vesk_case_table_test <directory of the case files>
#include "catalog/catalog.hpp"
#include "compiler/compiler.hpp"
#include "json_reader.hpp"
#include "test_harness.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

using vesk::catalog::ForeignKey;
using vesk::catalog::SemanticCatalog;
using vesk::testing::JsonValue;

namespace {

// Test bodies take no arguments, so main stores the directory here before RunAll, and GroupFiles
// reads it from here.
std::string g_cases_dir;

// Element 0 of a recorded call is the function name, so the arguments start at index 1. A JSON
// null becomes an empty string, which keeps later arguments at their positions.
std::vector<std::string> ArgumentsOf(const JsonValue &call) {
	std::vector<std::string> out;
	for (std::size_t i = 1; i < call.array.size(); i++) {
		out.push_back(call.array[i].IsNull() ? std::string() : call.array[i].string);
	}
	return out;
}

// Replays one recorded engine call; foreign keys are stored as the engine stores them once verified.
void Replay(SemanticCatalog &catalog, const JsonValue &call, std::set<std::string> &names) {
	// Arguments are read with at(), so a record with too few of them throws. The test catches that
	// as a replay failure for the one case instead of reading past the end.
	const std::string &function = call.array.at(0).string;
	const auto a = ArgumentsOf(call);
	if (function == "vesk_clear_catalog") {
		catalog.clear();
	} else if (function == "vesk_register_concept") {
		catalog.RegisterConcept(a.at(0), a.at(1), a.at(2), a.at(3));
		// Concepts add their table (argument 1) to names, and properties add their column
		// (argument 2). These are the identifiers later searched for outside quotes; names from
		// relationships, views and constraints are not collected.
		names.insert(a.at(1));
	} else if (function == "vesk_mark_concept_synthetic") {
		catalog.MarkConceptSynthetic(a.at(0));
	} else if (function == "vesk_register_property") {
		catalog.RegisterProperty(a.at(0), a.at(1), a.at(2));
		names.insert(a.at(2));
	} else if (function == "vesk_register_relationship") {
		catalog.RegisterRelationship(a.at(0), a.at(1), a.at(2), a.at(3));
	} else if (function == "vesk_register_relationship_property") {
		catalog.RegisterRelationshipProperty(a.at(0), a.at(1));
	} else if (function == "vesk_register_fk") {
		catalog.RegisterForeignKey(ForeignKey {a.at(0), a.at(1), a.at(2), a.at(3)});
	} else if (function == "vesk_register_view") {
		catalog.RegisterView(a.at(0), a.at(1));
	} else if (function == "vesk_register_constraint") {
		catalog.RegisterConstraint(a.at(0), a.at(1));
	} else {
		// An unrecognised call must stop the replay, because skipping it would compile the case
		// against a catalog that lacks part of what was recorded.
		throw std::runtime_error("The case table records an unknown engine call " + function + ".");
	}
}

// `sql` with every quoted identifier and string literal blanked out.
std::string UnquotedText(const std::string &sql) {
	std::string out;
	char quote = 0;
	for (std::size_t i = 0; i < sql.size(); i++) {
		char c = sql[i];
		if (quote) {
			if (c == quote) {
				// A doubled quote inside a quoted run is an escaped quote, so the run goes on.
				// Both characters yield one space, which makes the result shorter than the input:
				// the six characters \"a\"\"b\" become five spaces.
				if (i + 1 < sql.size() && sql[i + 1] == quote) {
					i++;
				} else {
					quote = 0;
				}
			}
			out.push_back(' ');
		} else if (c == '"' || c == '\'') {
			quote = c;
			out.push_back(' ');
		} else {
			out.push_back(c);
		}
	}
	return out;
}

bool IsWordChar(char c) {
	// The cast is needed because isalnum is undefined for negative values other than EOF. Bytes
	// from 0x80 up count as word characters, so a name that touches a multi-byte UTF-8 letter is
	// not taken for a whole word.
	return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

bool ContainsWord(const std::string &text, const std::string &word) {
	// The search resumes one character after a rejected hit, so a later whole word is still found.
	// For the word id in \"id_2, id\", the hit at 0 fails because an underscore follows, and the
	// hit at 6 succeeds at the end of the text.
	for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
		bool starts = at == 0 || !IsWordChar(text[at - 1]);
		bool ends = at + word.size() >= text.size() || !IsWordChar(text[at + word.size()]);
		if (starts && ends) {
			return true;
		}
	}
	return false;
}

std::vector<std::filesystem::path> GroupFiles() {
	std::vector<std::filesystem::path> out;
	for (const auto &entry : std::filesystem::directory_iterator(g_cases_dir)) {
		if (entry.path().extension() == ".json" && entry.path().filename() != "models.json") {
			out.push_back(entry.path());
		}
	}
	// directory_iterator gives no fixed order, so sorting keeps the order of cases and failures
	// the same between runs.
	std::sort(out.begin(), out.end());
	return out;
}

} // namespace

TEST(EveryRecordedCaseCompilesWithItsIdentifiersQuoted) {
	int compiled = 0;
	for (const auto &path : GroupFiles()) {
		for (const auto &item : vesk::testing::ReadJsonFile(path.string()).array) {
			const std::string name = path.filename().string() + ": " + item.at("name").string;
			const auto &ast = item.at("ast").string;
			// A case recorded with an empty AST has nothing to compile and adds nothing to the
			// count.
			if (ast.empty()) {
				continue;
			}
			SemanticCatalog catalog;
			std::set<std::string> names;
			try {
				for (const auto &call : item.at("catalog").array) {
					Replay(catalog, call, names);
				}
			} catch (const std::exception &error) {
				::vesk::testing::RecordFailure(name.c_str(), 0, std::string("catalog replay: ") + error.what());
				// Compiling against a half-filled catalog would add misleading failures, so the
				// case ends here and the next one starts with a fresh catalog.
				continue;
			}
			// Both settings compile against the same catalog, so a difference between them comes
			// from the option alone. The try block sits inside the loop, so a failure with the
			// optimisations on does not skip the run with them off.
			for (bool join : {true, false}) {
				vesk::compiler::CompileOptions options;
				options.join_optimisations = join;
				try {
					auto result = vesk::compiler::CompileAst(ast, catalog, options);
					compiled++;
					const auto bare = UnquotedText(result.sql);
					for (const auto &identifier : names) {
						if (ContainsWord(bare, identifier)) {
							::vesk::testing::RecordFailure(name.c_str(), 0,
							                               "unquoted identifier " + identifier + " in " + result.sql);
						}
					}
				} catch (const std::exception &error) {
					::vesk::testing::RecordFailure(name.c_str(), 0, std::string("compile: ") + error.what());
				}
			}
		}
	}
	std::cout << compiled << " compiles of recorded cases\n";
	// Without this check, a directory with no usable cases would pass, since the loops above would
	// simply not run.
	CHECK(compiled > 0);
}

int main(int argc, char **argv) {
	if (argc != 2) {
		std::cerr << "usage: vesk_case_table_test <directory of the case files>\n";
		return 2;
	}
	g_cases_dir = argv[1];
	return vesk::testing::RunAll();
}
