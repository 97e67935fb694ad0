/*
 * Compiles a rule's body with other projections and edits the SQL text that comes out. CompileBody
 * prints the body's AST again with its projections swapped and gives that text to the compiler.
 * ReplaceAliasedTableReads is the one scanner of SQL text; the other table-read functions wrap it,
 * so redirecting, listing and counting agree on what a read is. The scanner goes by characters,
 * not by a parse, and matches only table names in double quotes.
 */
#include "datalog/rule_sql.hpp"

#include "common/sql_writer.hpp"
#include "datalog/rule_dependencies.hpp"

#include <cctype>
#include <vector>

namespace vesk::datalog {
namespace {

using ast::Node;
using ast::NodeCode;

// The body query with the given projections in place of its own.
std::string WithProjections(const Node &body, const std::string &projections) {
	std::string out = "[9," + ast::EncodeField(body.name) + "," + ast::EncodeField(body.value);
	if (body.comma_before_children) {
		out += ",";
	}
	for (const auto &child : body.children) {
		// The swap needs an existing projections node; a body without one is printed with no
		// projections added.
		out += child->code == NodeCode::Projections ? "[10,,," + projections + "]" : ast::PrintAst(*child);
	}
	return out + "]";
}

} // namespace

std::map<std::string, std::string> ScanConcepts(const Node &node) {
	std::map<std::string, std::string> concepts;
	std::vector<const Node *> pending {&node};
	while (!pending.empty()) {
		const Node *current = pending.back();
		pending.pop_back();
		if (current->code == NodeCode::Scan && !current->name.empty()) {
			concepts.emplace(current->name, current->value);
		}
		for (const auto &child : current->children) {
			pending.push_back(child.get());
		}
	}
	return concepts;
}

std::optional<std::string> KeyMember(const catalog::SemanticCatalog &catalog, const std::string &concept_name) {
	auto found = catalog.FindConcept(concept_name);
	if (!found || found->key_columns.size() != 1) {
		return std::nullopt;
	}
	for (const auto &property : catalog.PropertiesOf(concept_name)) {
		if (property.column == found->key_columns[0]) {
			return property.name;
		}
	}
	return std::nullopt;
}

std::optional<std::string> CompileBody(const DatalogRule &rule, const std::string &projections,
                                       const catalog::SemanticCatalog &catalog,
                                       const compiler::CompileOptions &options) {
	try {
		return compiler::CompileAst(WithProjections(*rule.body, projections), catalog, options).sql;
	} catch (const compiler::CompileError &) {
		// Only CompileError means refused; any other exception passes to the caller.
		return std::nullopt;
	}
}

bool ReadsArePlain(const DatalogRule &rule, bool aggregates_allowed) {
	for (const auto &read : DependenciesOf(rule).reads) {
		// An existence test is a count compared with 0: where aggregates are folded, it is folded as one.
		const bool folded = read.kind == ReadKind::Aggregate || read.in_test;
		// Folding is tested first, so a read inside count(...) = 0, though its kind is Negated,
		// passes when aggregates are allowed and fails otherwise. A negated read outside such a
		// test fails in both cases.
		if (folded ? !aggregates_allowed : read.kind == ReadKind::Negated) {
			return false;
		}
	}
	return true;
}

namespace {

// The alias a table read at `from` declares ("<table>" [AS] "<alias>"), or "" when it declares none.
std::string AliasAfter(const std::string &sql, size_t from) {
	// AS may be in any case, but only a quoted alias is recognised: from AS "a""b" the result is
	// a"b, the doubled quote standing for one, while an unquoted or unterminated alias counts as
	// none.
	size_t i = from;
	auto skip_spaces = [&] {
		while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) {
			i++;
		}
	};
	skip_spaces();
	if (i + 2 <= sql.size() && std::toupper(static_cast<unsigned char>(sql[i])) == 'A' &&
	    std::toupper(static_cast<unsigned char>(sql[i + 1])) == 'S' &&
	    (i + 2 == sql.size() || std::isspace(static_cast<unsigned char>(sql[i + 2])))) {
		i += 2;
		skip_spaces();
	}
	if (i >= sql.size() || sql[i] != '"') {
		return "";
	}
	std::string alias;
	for (size_t j = i + 1; j < sql.size(); j++) {
		if (sql[j] == '"') {
			if (j + 1 < sql.size() && sql[j + 1] == '"') {
				alias.push_back('"');
				j++;
				continue;
			}
			return alias;
		}
		alias.push_back(sql[j]);
	}
	return "";
}

} // namespace

std::string ReplaceTableReads(const std::string &sql, const std::string &table,
                              const std::function<std::string(size_t)> &replacement) {
	return ReplaceAliasedTableReads(sql, table, [&](size_t n, const std::string &) { return replacement(n); });
}

std::vector<std::string> TableReadAliases(const std::string &sql, const std::string &table) {
	std::vector<std::string> aliases;
	// The rewritten text is thrown away; only the aliases the callback gathers matter.
	ReplaceAliasedTableReads(sql, table, [&](size_t, const std::string &alias) {
		aliases.push_back(alias);
		return std::string();
	});
	return aliases;
}

std::string ReplaceAliasedTableReads(const std::string &sql, const std::string &table,
                                     const std::function<std::string(size_t, const std::string &)> &replacement) {
	size_t count = 0;
	std::string out;
	std::string last_word;
	size_t i = 0;
	const size_t n = sql.size();
	while (i < n) {
		const char c = sql[i];
		// Literals and quoted names are taken whole, so FROM "t" inside a string cannot match.
		// Doubled quotes are reduced in `inner`, hence `table` is compared as the raw name, while
		// text that is not replaced is copied unchanged.
		if (c == '\'' || c == '"') {
			size_t j = i + 1;
			std::string inner;
			while (j < n) {
				if (sql[j] == c) {
					if (j + 1 < n && sql[j + 1] == c) {
						inner.push_back(c);
						j += 2;
						continue;
					}
					break;
				}
				inner.push_back(sql[j++]);
			}
			j = j < n ? j + 1 : n;
			// Only the quoted name is replaced. AliasAfter looks ahead without moving `i`, so with
			// table t, FROM "t" AS "a" calls replacement(0, a) and AS "a" is still copied behind
			// its result.
			if (c == '"' && inner == table && (last_word == "FROM" || last_word == "JOIN")) {
				out += replacement(count++, AliasAfter(sql, j));
			} else {
				out.append(sql, i, j - i);
			}
			last_word.clear();
			i = j;
			continue;
		}
		if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
			size_t j = i;
			while (j < n && (std::isalnum(static_cast<unsigned char>(sql[j])) || sql[j] == '_')) {
				j++;
			}
			last_word.clear();
			for (size_t k = i; k < j; k++) {
				last_word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(sql[k]))));
			}
			out.append(sql, i, j - i);
			i = j;
			continue;
		}
		out.push_back(c);
		// Spaces keep the link to FROM or JOIN and any other character breaks it, so in FROM
		// "s"."t" the name after the dot is not taken as a read of t.
		if (!std::isspace(static_cast<unsigned char>(c))) {
			last_word.clear();
		}
		i++;
	}
	return out;
}

size_t CountTableReads(const std::string &sql, const std::string &table) {
	return TableReadAliases(sql, table).size();
}

} // namespace vesk::datalog
