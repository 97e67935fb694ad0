// Linear expressions: the terms of an expression, and the rows per key that one query over all terms reads.
#include "solver/linearizer_pass.hpp"

#include "common/sql_writer.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace vesk::solver {

using ast::Node;
using ast::NodeCode;

std::string Linearizer::DescribeTerm(const Node &node) {
	if (node.code == NodeCode::Column) {
		return node.value + "." + node.name;
	}
	if (node.code == NodeCode::FunctionCall || node.code == NodeCode::InfixOperator) {
		return node.name + "(...)";
	}
	return ast::NodeCodeName(node.code);
}

std::vector<Term> Linearizer::TermsOf(const Node &node, const Node *aggregate, const std::string &where) const {
	if (!ContainsVariable(node)) {
		RefusePartialRead(node, where);
		Term term;
		term.aggregate = aggregate;
		auto number = node.code == NodeCode::Constant ? ParseNumber(node.value) : std::nullopt;
		if (number) {
			term.scalar = *number;
		} else {
			term.factors.push_back(DataText(node));
		}
		return {term};
	}
	int variable = VariableOf(node);
	if (variable >= 0) {
		Term term;
		term.variable = variable;
		term.occurrence = &node;
		term.key_aliases = OccurrenceAliases(node);
		term.aggregate = aggregate;
		return {term};
	}
	if (node.code == NodeCode::InfixOperator && node.size() == 2) {
		const std::string &op = node.name;
		if (op == "+" || op == "-") {
			auto left = TermsOf(node.Child(0), aggregate, where);
			auto right = TermsOf(node.Child(1), aggregate, where);
			for (auto &term : right) {
				if (op == "-") {
					term.scalar = -term.scalar;
				}
				left.push_back(std::move(term));
			}
			return left;
		}
		if (op == "*") {
			bool left_variable = ContainsVariable(node.Child(0));
			bool right_variable = ContainsVariable(node.Child(1));
			if (left_variable && right_variable) {
				if (!allow_products_) {
					throw ModelError(where + ": the term " + DescribeTerm(node) +
					                 " multiplies two decision variables; only linear terms are solved here.");
				}
				return ProductTerms(TermsOf(node.Child(0), aggregate, where), TermsOf(node.Child(1), aggregate, where),
				                    node, where);
			}
			const Node &variable_side = left_variable ? node.Child(0) : node.Child(1);
			const Node &data_side = left_variable ? node.Child(1) : node.Child(0);
			auto terms = TermsOf(variable_side, aggregate, where);
			auto number = data_side.code == NodeCode::Constant ? ParseNumber(data_side.value) : std::nullopt;
			for (auto &term : terms) {
				if (number) {
					term.scalar *= *number;
				} else {
					term.factors.push_back(DataText(data_side));
				}
			}
			return terms;
		}
		if (op == "/") {
			if (ContainsVariable(node.Child(1))) {
				throw ModelError(where + ": a decision variable stands in the divisor of " +
				                 DescribeTerm(node.Child(1)) + "; only linear terms are solved here.");
			}
			auto terms = TermsOf(node.Child(0), aggregate, where);
			auto number = node.Child(1).code == NodeCode::Constant ? ParseNumber(node.Child(1).value) : std::nullopt;
			for (auto &term : terms) {
				if (number) {
					term.scalar /= *number;
				} else {
					term.factors.push_back("[2,%2F,,[5,,1.0]" + DataText(node.Child(1)) + "]");
				}
			}
			return terms;
		}
	}
	if (node.code == NodeCode::FunctionCall && IsAggregateName(node.name)) {
		if (node.name != "sum") {
			throw ModelError(where + ": a decision variable stands inside " + node.name +
			                 "(...); only sums of decision variables are solved here.");
		}
		if (aggregate != nullptr) {
			throw ModelError(where + ": a sum of decision variables inside another sum is not solved here.");
		}
		for (size_t i = 1; i < node.size(); i++) {
			RefuseVariableRead(node.Child(i),
			                   "the " + std::string(node.Child(i).code == NodeCode::Grouping ? "grouping" : "filter") +
			                       " of " + DescribeTerm(node),
			                   where);
		}
		return TermsOf(node.Child(0), &node, where);
	}
	throw ModelError(where + ": the term " + DescribeTerm(node) +
	                 " combines decision variables in a way the solver does not take (only sums of data times "
	                 "variables are solved).");
}

std::vector<Term> Linearizer::ProductTerms(const std::vector<Term> &left, const std::vector<Term> &right,
                                           const Node &node, const std::string &where) {
	std::vector<Term> out;
	for (const auto &a : left) {
		for (const auto &b : right) {
			if (a.variable2 >= 0 || b.variable2 >= 0 ||
			    (a.variable >= 0 && b.variable >= 0 && a.aggregate != b.aggregate)) {
				throw ModelError(where + ": the term " + DescribeTerm(node) +
				                 " multiplies more than two decision variables; only quadratic objectives are solved.");
			}
			Term term = a;
			term.scalar *= b.scalar;
			term.factors.insert(term.factors.end(), b.factors.begin(), b.factors.end());
			if (term.aggregate == nullptr) {
				term.aggregate = b.aggregate;
			}
			if (b.variable >= 0) {
				if (term.variable < 0) {
					term.variable = b.variable;
					term.occurrence = b.occurrence;
					term.key_aliases = b.key_aliases;
				} else {
					term.variable2 = b.variable;
					term.occurrence2 = b.occurrence;
					term.key_aliases2 = b.key_aliases;
				}
			}
			out.push_back(std::move(term));
		}
	}
	return out;
}

std::string Linearizer::TermQuery(const Term &term, size_t index, const std::vector<std::string> &outer_aliases,
                                  const std::vector<const Node *> &outer_filters, const std::string &where) const {
	std::vector<std::string> projections;
	std::vector<std::string> aliases = outer_aliases;
	for (const auto &alias : outer_aliases) {
		AddKeyNodes(projections, alias, where);
	}
	// A term grouped by the constraint's values reads them on its own rows; any other term is one per binding
	// of the outer aliases, and Evaluate hands it to every row of that binding.
	const size_t values = !value_keys_.empty() && ValueKeyed(term) ? value_keys_.size() : 0;
	if (values > 0 && term.aggregate == nullptr && !outer_aliases.empty()) {
		throw ModelError(where + ": " + DescribeData(term) +
		                 " is aggregated per a member's value in a constraint whose rows also range over '" +
		                 outer_aliases[0] + "'; aggregate data per a value only in a constraint grouped by values alone.");
	}
	for (size_t i = 0; i < values; i++) {
		projections.push_back(ast::PrintAst(*value_keys_[i]));
	}
	for (const auto *key_aliases : {&term.key_aliases, &term.key_aliases2}) {
		for (const auto &alias : *key_aliases) {
			AddKeyNodes(projections, alias, where);
			if (std::find(aliases.begin(), aliases.end(), alias) == aliases.end()) {
				aliases.push_back(alias);
			}
		}
	}
	std::string coefficient = "[5,,1]";
	for (const auto &factor : term.factors) {
		coefficient = coefficient == "[5,,1]" ? factor : "[2,%2A,," + coefficient + factor + "]";
	}
	projections.push_back(coefficient);
	std::vector<const Node *> filters = outer_filters;
	if (term.aggregate != nullptr) {
		filters.insert(filters.end(), inner_filters_.begin(), inner_filters_.end());
		for (const Node *filter : inner_filters_) {
			CollectAliases(*filter, aliases);
		}
		CollectAliases(*term.aggregate, aliases);
		for (size_t i = 1; i < term.aggregate->size(); i++) {
			if (term.aggregate->Child(i).code == NodeCode::Filters) {
				for (const auto &filter : term.aggregate->Child(i).children) {
					filters.push_back(filter.get());
				}
			}
		}
	}
	for (const auto &factor_alias : FactorAliases(term)) {
		if (std::find(aliases.begin(), aliases.end(), factor_alias) == aliases.end()) {
			aliases.push_back(factor_alias);
		}
	}
	size_t key_count = KeyColumnsOf(outer_aliases, where) + values;
	size_t columns = projections.size();
	std::string select = GroupKeySql(outer_aliases, values, where);
	size_t first_parts = KeyColumnsOf(term.key_aliases, where);
	// A missing key is NULL, which leaves the column the type of the keys the other terms read.
	auto variable_key = [&](const std::vector<std::string> &key_aliases, size_t first) {
		return key_aliases.size() == 1 ? KeySql(key_aliases[0], first, where)
		                               : KeyText(first, KeyColumnsOf(key_aliases, where));
	};
	if (term.variable >= 0) {
		select += ", " + variable_key(term.key_aliases, key_count + 1);
	} else {
		select += ", NULL";
	}
	if (term.variable2 >= 0) {
		select += ", " + variable_key(term.key_aliases2, key_count + first_parts + 1);
	} else {
		select += ", NULL";
	}
	select += ", CAST(c" + std::to_string(columns) + " AS DOUBLE) * " + NumberText(term.scalar);
	// Outside a sum a term is read once per binding of the row's aliases, which its projection holds: the
	// rows that the joins along member paths repeat it on are one. A sum reads every row the joins give.
	const bool once_per_row = term.aggregate == nullptr &&
	                          (values > 0 || WithPathSources(aliases, where).size() > aliases.size());
	return QueryText(QueryAst(projections, filters, aliases, where), columns,
	                 "CAST(" + std::to_string(index) + " AS DOUBLE), " + select, once_per_row);
}

std::map<std::string, LinearExpression> Linearizer::Evaluate(const std::vector<Term> &terms,
                                                             const std::vector<std::string> &outer_aliases,
                                                             const std::vector<const Node *> &outer_filters,
                                                             const std::string &where,
                                                             std::map<std::pair<int, int>, double> *quadratic) const {
	std::map<std::string, LinearExpression> rows;
	// Per row key, every (column, coefficient) read; column -1 is a data constant. Merged once at the end.
	std::unordered_map<std::string, std::vector<std::pair<int, double>>> sums;
	const std::string no_key;
	// Every term's rows come from one statement: each term's query tagged with its place in `read`.
	std::vector<const Term *> read;
	std::string combined;
	for (const auto &term : terms) {
		if (term.factors.empty() && term.variable < 0 && term.aggregate == nullptr) {
			constant_for_all_ += term.scalar;
			continue;
		}
		combined +=
		    (read.empty() ? "" : " UNION ALL ") + TermQuery(term, read.size(), outer_aliases, outer_filters, where);
		read.push_back(&term);
	}
	// The constraint's row keys still to read come with the terms, tagged -1.
	const bool with_row_keys = !read.empty() && !pending_row_keys_.empty();
	if (with_row_keys) {
		combined += " UNION ALL SELECT CAST(-1 AS DOUBLE), row_key, NULL, NULL, CAST(NULL AS DOUBLE) FROM (" +
		            pending_row_keys_ + ") AS row_keys(row_key)";
		pending_row_keys_.clear();
	}
	const ResultColumns result = read.empty() ? ResultColumns {} : data_.query(combined);
	// The rows of each term, in the order the statement gave them.
	std::vector<std::vector<size_t>> rows_of_term(read.size());
	for (size_t row = 0; row < result.rows; row++) {
		auto tag = NumberAt(result, 0, row, kNoColumn, [&] { return where + ": a term's tag"; });
		if (with_row_keys && tag && *tag == -1) {
			const auto &key = TextAt(result, 1, row);
			row_keys_cache_.push_back(key ? *key : "");
			continue;
		}
		if (!tag || *tag < 0 || static_cast<size_t>(*tag) >= read.size()) {
			throw ModelError(where + ": a term's rows came back without their tag.");
		}
		rows_of_term[static_cast<size_t>(*tag)].push_back(row);
	}
	// Data missing from a row is told apart only once every row key is known.
	ReadPendingRowKeys();
	for (size_t index = 0; index < read.size(); index++) {
		const Term &term = *read[index];
		// Data read outside a sum belongs to its row: in a constraint, a row without it states nothing.
		const bool row_data = term.aggregate == nullptr && !term.factors.empty();
		std::unordered_set<std::string> stated;
		// Rows of one row key tend to come together (all of them in an objective): the last key's entries
		// are kept at hand.
		const std::string *last_key = nullptr;
		std::vector<std::pair<int, double>> *last_entries = nullptr;
		auto entries_of = [&](const std::string &row_key) -> std::vector<std::pair<int, double>> & {
			if (last_key == nullptr || *last_key != row_key) {
				last_entries = &sums[row_key];
				last_key = &row_key;
			}
			return *last_entries;
		};
		// A term that is not grouped by the constraint's values holds for every row of its outer binding.
		const bool spread = !value_keys_.empty() && !ValueKeyed(term);
		const std::vector<std::string> no_rows;
		auto rows_of = [&](const std::string &row_key) -> const std::vector<std::string> & {
			auto found = rows_of_outer_.find(row_key);
			return found == rows_of_outer_.end() ? no_rows : found->second;
		};
		auto add = [&](const std::string &row_key, int column, double value) {
			if (!spread) {
				entries_of(row_key).emplace_back(column, value);
				return;
			}
			for (const auto &key : rows_of(row_key)) {
				entries_of(key).emplace_back(column, value);
			}
		};
		// The row (or, for a spread term, the rows of its binding) has this term's data.
		auto state = [&](const std::string &row_key) {
			if (spread) {
				stated.insert(rows_of(row_key).begin(), rows_of(row_key).end());
			} else {
				stated.insert(row_key);
			}
		};
		for (size_t row : rows_of_term[index]) {
			auto coefficient_value = NumberAt(result, 4, row, kNoColumn, [&] { return where + ": a coefficient"; });
			const auto &row_text = TextAt(result, 1, row);
			const std::string &row_key = row_text ? *row_text : no_key;
			const auto &first_key = TextAt(result, 2, row);
			const auto &second_key = TextAt(result, 3, row);
			// The columns of the term's variables at this row; -1 where the row is no instance of its variable
			// (its filters left it out), a row whose data is never read.
			const int column =
			    term.variable < 0 ? -1 : variables_[term.variable].columns.find(first_key ? *first_key : no_key);
			const int column2 =
			    term.variable2 < 0 ? -1 : variables_[term.variable2].columns.find(second_key ? *second_key : no_key);
			const bool instance = (term.variable < 0 || column >= 0) && (term.variable2 < 0 || column2 >= 0);
			if (!instance) {
				// The term's variable has no instance here, so the term adds nothing, whatever its data hold
				// (missing, NaN or a number): the row is stated by its other terms and its constant, as it
				// would be with a number in that data.
				if (row_data) {
					state(row_key);
				}
				continue;
			}
			if (!coefficient_value) {
				if ((row_data && !reading_objective_) || (term.variable < 0 && !row_data)) {
					continue; // a summed NULL datum adds nothing, as in a SQL sum
				}
				throw ModelError(where + ": " + DescribeData(term) + " is NULL" +
				                 RowOf(row_key, term.variable >= 0 ? first_key : std::nullopt) +
				                 "; a missing coefficient has no value to solve with, so give it one or "
				                 "filter that row out.");
			}
			const double value = *coefficient_value;
			if (!std::isfinite(value)) {
				throw ModelError(where + ": " + DescribeData(term) + " is " + (std::isnan(value) ? "NaN" : "infinite") +
				                 RowOf(row_key, term.variable >= 0 ? first_key : std::nullopt) +
				                 "; the solver takes finite numbers only.");
			}
			if (row_data) {
				state(row_key);
			}
			if (term.variable2 >= 0) {
				if (quadratic != nullptr) {
					(*quadratic)[{column, column2}] += value;
				}
				continue;
			}
			add(row_key, column, value);
		}
		if (row_data && !reading_objective_) {
			for (const auto &key : row_keys_cache_) {
				if (stated.count(key) == 0) {
					unstated_.insert(key);
				}
			}
		}
	}
	for (auto &[key, entries] : sums) {
		std::stable_sort(entries.begin(), entries.end(),
		                 [](const auto &a, const auto &b) { return a.first < b.first; });
		LinearExpression expression;
		for (size_t i = 0; i < entries.size();) {
			const int column = entries[i].first;
			double total = 0;
			for (; i < entries.size() && entries[i].first == column; i++) {
				total += entries[i].second;
			}
			if (column < 0) {
				expression.constant += total;
			} else if (total != 0) {
				expression.terms.emplace_back(column, total);
			}
		}
		rows.emplace(key, std::move(expression));
	}
	return rows;
}

std::string Linearizer::DescribeData(const Term &term) {
	std::vector<std::string> members;
	std::function<void(const Node &)> visit = [&](const Node &node) {
		if (node.code == NodeCode::Column) {
			std::string text = node.value + "." + node.name;
			if (std::find(members.begin(), members.end(), text) == members.end()) {
				members.push_back(text);
			}
		}
		for (const auto &child : node.children) {
			visit(*child);
		}
	};
	for (const auto &factor : term.factors) {
		visit(*ast::ParseAst(factor));
	}
	if (members.empty()) {
		return "a coefficient";
	}
	std::string text = "the data ";
	for (size_t i = 0; i < members.size(); i++) {
		text += (i > 0 ? " * " : "") + members[i];
	}
	return text;
}

std::string Linearizer::RowOf(const std::string &row_key, const std::optional<std::string> &instance) {
	std::string text;
	if (!row_key.empty()) {
		text += " in the row with key " + row_key;
	}
	if (instance) {
		text += std::string(text.empty() ? " at" : ",") + " the variable instance with key " + *instance;
	}
	return text;
}

std::vector<std::string> Linearizer::FactorAliases(const Term &term) const {
	std::vector<std::string> out;
	for (const auto &factor : term.factors) {
		auto node = ast::ParseAst(factor);
		CollectAliases(*node, out);
	}
	return out;
}

} // namespace vesk::solver
