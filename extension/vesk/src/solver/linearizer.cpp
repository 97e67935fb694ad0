#include "solver/linearizer.hpp"

#include "common/sql_quote.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>

namespace vesk::solver {

namespace {

using ast::Node;
using ast::NodeCode;

constexpr double kInfinity = std::numeric_limits<double>::infinity();

std::string number_text(double value) {
	char buffer[64];
	std::snprintf(buffer, sizeof(buffer), "%.17g", value);
	return buffer;
}

std::optional<double> parse_number(const std::string &text) {
	if (text.empty()) {
		return std::nullopt;
	}
	double parsed = 0;
	auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
	if (error == std::errc() && end == text.data() + text.size()) {
		return parsed;
	}
	try {
		size_t used = 0;
		double value = std::stod(text, &used);
		if (used == text.size()) {
			return value;
		}
	} catch (const std::exception &) {
	}
	return std::nullopt;
}

using capi::ResultColumns;

const std::optional<std::string> &text_at(const ResultColumns &result, size_t column, size_t row) {
	return result.texts[column][row];
}

// The number in `column` of `row`, or nullopt for NULL. A DOUBLE column is read as is; a text column
// is parsed. `rejected`, when the result has it, is a text column holding the values SQL could not
// read as numbers. `what` names the value in the message of a fault; it is only called then.
template <class Describe>
std::optional<double> number_at(const ResultColumns &result, size_t column, size_t row, size_t rejected,
                                const Describe &what) {
	const std::optional<std::string> *text = nullptr;
	if (result.numeric[column]) {
		if (const auto &number = result.numbers[column][row]) {
			return number;
		}
		if (rejected < result.texts.size() && !result.numeric[rejected]) {
			text = &result.texts[rejected][row];
		}
	} else {
		text = &result.texts[column][row];
	}
	if (text == nullptr || !*text) {
		return std::nullopt;
	}
	auto value = parse_number(**text);
	if (!value) {
		throw ModelError(what() + " is not a number: '" + **text + "'");
	}
	return value;
}

constexpr size_t kNoColumn = std::numeric_limits<size_t>::max();

struct VariableInfo {
	std::string name;
	std::string concept_name;
	std::string member;
	std::unordered_map<std::string, int> columns; // key text -> column
};

// A data coefficient (product of factors and a scalar) times an occurrence of a variable, or a
// data constant when `variable` is -1.
struct Term {
	std::vector<std::string> factors; // AST texts
	double scalar = 1;
	int variable = -1;
	const Node *occurrence = nullptr; // the variable's column node (or the value bound by a bridge call)
	std::vector<std::string> key_aliases; // the aliases whose identities give the instance key
	const Node *aggregate = nullptr;  // the enclosing sum, if any
	// A second variable occurrence: the term is a product of two variables (objectives only).
	int variable2 = -1;
	const Node *occurrence2 = nullptr;
	std::vector<std::string> key_aliases2;
};

class Linearizer {
public:
	Linearizer(const Node &problem, const catalog::SemanticCatalog &catalog, const DataAccess &data)
	    : problem_(problem), catalog_(catalog), data_(data) {
	}

	LinearizedProblem run() {
		if (problem_.code != NodeCode::Problem || problem_.size() != 4) {
			throw ModelError("The problem AST must be one problem node with its variable, constraint, objective and "
			                 "reference sections.");
		}
		for (const auto &reference : problem_.child(3).children) {
			if (reference->code == NodeCode::Scan) {
				aliases_.emplace(reference->name, reference.get());
			}
		}
		for (const auto &variable : problem_.child(0).children) {
			add_variable(*variable);
		}
		for (const auto &constraint : problem_.child(1).children) {
			add_constraint(*constraint);
		}
		if (problem_.child(2).size() > 1) {
			throw ModelError("A problem has at most one objective.");
		}
		for (const auto &objective : problem_.child(2).children) {
			add_objective(*objective);
		}
		return std::move(result_);
	}

private:
	// --- names and aliases -------------------------------------------------------------------------

	const Node &scan_of(const std::string &alias, const std::string &where) const {
		auto found = aliases_.find(alias);
		if (found == aliases_.end()) {
			throw ModelError(where + ": the alias '" + alias + "' is not among the problem's concept references.");
		}
		return *found->second;
	}

	// The identity columns of a concept, in the identity's order ("id" for a concept without one).
	std::vector<std::string> key_members(const std::string &concept_name, const std::string &where) const {
		auto concept_entry = catalog_.find_concept(concept_name);
		if (!concept_entry) {
			throw ModelError(where + ": the concept '" + concept_name + "' is not registered with the engine.");
		}
		if (concept_entry->key_columns.empty()) {
			return {"id"};
		}
		return concept_entry->key_columns;
	}

	size_t key_parts(const std::string &alias, const std::string &where) const {
		return key_members(scan_of(alias, where).value, where).size();
	}

	// The projections of an alias's identity: one per identity member, in the identity's order.
	std::vector<std::string> key_nodes(const std::string &alias, const std::string &where) const {
		std::vector<std::string> out;
		for (const auto &member : key_members(scan_of(alias, where).value, where)) {
			out.push_back("[1," + escape(member) + "," + escape(alias) + "]");
		}
		return out;
	}

	void add_key_nodes(std::vector<std::string> &projections, const std::string &alias, const std::string &where) const {
		for (auto &node : key_nodes(alias, where)) {
			projections.push_back(std::move(node));
		}
	}

	static std::string escape(const std::string &text) {
		static const char *hex = "0123456789ABCDEF";
		std::string out;
		for (unsigned char c : text) {
			if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~' || c == '/') {
				out.push_back(static_cast<char>(c));
			} else {
				out.push_back('%');
				out.push_back(hex[c >> 4]);
				out.push_back(hex[c & 15]);
			}
		}
		return out;
	}

	// Aliases read anywhere under `node`, in first-read order; `skip_sums` leaves out what sums read
	// except their grouping.
	void collect_aliases(const Node &node, std::vector<std::string> &out, bool skip_sums = false) const {
		if (skip_sums && is_sum(node)) {
			// A sum's grouping (.per) is part of the row's binding; the rest is summed over.
			for (size_t i = 1; i < node.size(); i++) {
				if (node.child(i).code == NodeCode::Grouping) {
					collect_aliases(node.child(i), out);
				}
			}
			return;
		}
		auto add = [&](const std::string &alias) {
			if (aliases_.count(alias) != 0 && std::find(out.begin(), out.end(), alias) == out.end()) {
				out.push_back(alias);
			}
		};
		if (node.code == NodeCode::Column || node.code == NodeCode::Scan) {
			add(node.code == NodeCode::Column ? node.value : node.name);
		}
		if (is_bridge_call(node)) {
			// A call of a member stored in a bridge reads its source alias and its target alias.
			add(node.value);
			add(node.child(0).value);
		}
		for (const auto &child : node.children) {
			collect_aliases(*child, out, skip_sums);
		}
	}

	static bool is_bridge_call(const Node &node) {
		return node.code == NodeCode::ValueRelationshipCall && node.size() >= 2 &&
		       node.child(0).code == NodeCode::Constant;
	}

	// The bridge calls under `node` whose value place holds a primitive variable: each binds it to
	// the value of one bridge row.
	static void collect_bridge_calls(const Node &node, std::vector<const Node *> &out) {
		if (is_bridge_call(node) && node.child(1).code == NodeCode::Scan && node.child(1).value == "Primitive") {
			out.push_back(&node);
		}
		for (const auto &child : node.children) {
			collect_bridge_calls(*child, out);
		}
	}

	// Every alias that `node` reads is one of the problem's references.
	void check_aliases(const Node &node, const std::string &where) const {
		if (node.code == NodeCode::Column && !node.value.empty() && aliases_.count(node.value) == 0) {
			throw ModelError(where + ": the term " + node.value + "." + node.name + " reads the alias '" + node.value +
			                 "', which is not among the problem's concept references.");
		}
		for (const auto &child : node.children) {
			check_aliases(*child, where);
		}
	}

	static bool is_sum(const Node &node) {
		return node.code == NodeCode::FunctionCall && node.name == "sum";
	}

	static bool is_aggregate_name(const std::string &name) {
		static const std::set<std::string> names = {"sum", "min", "max", "count", "avg", "mean"};
		return names.count(name) != 0;
	}

	// `concept_name` and every concept it extends, each once, nearest first.
	std::vector<std::string> lineage(const std::string &concept_name) const {
		std::vector<std::string> out {concept_name};
		for (size_t i = 0; i < out.size(); i++) {
			if (auto entry = catalog_.find_concept(out[i])) {
				for (const auto &parent : entry->parents) {
					if (std::find(out.begin(), out.end(), parent) == out.end()) {
						out.push_back(parent);
					}
				}
			}
		}
		return out;
	}

	// True when `concept_name` is `ancestor` or one of its subtypes.
	bool is_kind_of(const std::string &concept_name, const std::string &ancestor) const {
		auto concepts = lineage(concept_name);
		return std::find(concepts.begin(), concepts.end(), ancestor) != concepts.end();
	}

	// The bridge relationship `name` of `concept_name`, registered on it or on a concept it extends.
	std::optional<catalog::Relationship> bridge_relationship(const std::string &concept_name,
	                                                         const std::string &name) const {
		for (const auto &current : lineage(concept_name)) {
			auto relationship = catalog_.find_relationship(current, name);
			if (relationship && relationship->mapping.kind == catalog::MappingKind::JoinTable) {
				return relationship;
			}
		}
		return std::nullopt;
	}

	// The bridge call that binds the primitive variable `name` in the current constraint or objective.
	const Node *binding_call(const std::string &name) const {
		for (const Node *call : bridge_calls_) {
			if (call->child(1).name == name) {
				return call;
			}
		}
		return nullptr;
	}

	// The variable that `node` reads, or -1: a read of the variable's member through its concept or a
	// subtype of it, or a value bound by a call of the bridge member that the variable's domain covers.
	int variable_of(const Node &node) const {
		if (node.code == NodeCode::Scan && node.value == "Primitive") {
			const Node *call = binding_call(node.name);
			return call == nullptr ? -1 : bridge_variable_of(*call);
		}
		if (node.code != NodeCode::Column) {
			return -1;
		}
		auto scan = aliases_.find(node.value);
		if (scan == aliases_.end()) {
			return -1;
		}
		for (size_t i = 0; i < variables_.size(); i++) {
			if (variables_[i].member == node.name && is_kind_of(scan->second->value, variables_[i].concept_name)) {
				return static_cast<int>(i);
			}
		}
		return -1;
	}

	int bridge_variable_of(const Node &call) const {
		auto source = aliases_.find(call.value);
		if (source == aliases_.end()) {
			return -1;
		}
		auto relationship = bridge_relationship(source->second->value, call.name);
		if (!relationship || !relationship->mapping.value_column) {
			return -1;
		}
		const auto &mapping = relationship->mapping;
		for (size_t i = 0; i < variables_.size(); i++) {
			auto domain = catalog_.find_concept(variables_[i].concept_name);
			auto member = catalog_.find_property(variables_[i].concept_name, variables_[i].member);
			if (domain && member && domain->table == mapping.table && member->column == *mapping.value_column &&
			    domain->key_columns == std::vector<std::string> {mapping.source_key, mapping.target_key}) {
				if (mapping.source_qualified || mapping.target_qualified) {
					throw ModelError(reading_ + ": the bridge member " + call.value + "." + call.name +
					                 " stores qualified keys, which a decision variable over it does not read.");
				}
				return static_cast<int>(i);
			}
		}
		return -1;
	}

	// The aliases whose identities, in order, give the key of the instance that `node` reads.
	std::vector<std::string> occurrence_aliases(const Node &node) const {
		if (node.code == NodeCode::Scan) {
			const Node *call = binding_call(node.name);
			return {call->value, call->child(0).value};
		}
		return {node.value};
	}

	bool contains_variable(const Node &node) const {
		if (variable_of(node) >= 0) {
			return true;
		}
		for (const auto &child : node.children) {
			if (contains_variable(*child)) {
				return true;
			}
		}
		return false;
	}

	// --- queries -------------------------------------------------------------------------------------

	std::string query_ast(const std::vector<std::string> &projections, const std::vector<const Node *> &filters,
	                      const std::vector<std::string> &aliases, const std::string &where) const {
		std::string text = "[9,,,[10,,,";
		for (const auto &projection : projections) {
			text += projection;
		}
		text += "][11,,,";
		for (const Node *filter : filters) {
			text += ast::PrintAst(*filter);
		}
		text += "][12,,,][13,,,";
		for (const auto &alias : aliases) {
			text += ast::PrintAst(scan_of(alias, where));
		}
		text += "][15,,,]]";
		return text;
	}

	// Runs the compiled query with its columns renamed c1..cn and read by `select_list` (keys cast to
	// text, numbers to DOUBLE). `distinct` drops repeated rows first.
	ResultColumns run_query(const std::string &query_ast_text, size_t columns, const std::string &select_list,
	                   const std::string &order_by, bool distinct = false) const {
		std::string sql = data_.compile(query_ast_text);
		std::string names;
		for (size_t i = 1; i <= columns; i++) {
			names += (i > 1 ? ", c" : "c") + std::to_string(i);
		}
		std::string source = "(" + sql + ") AS q(" + names + ")";
		if (distinct) {
			source = "(SELECT DISTINCT * FROM " + source + ") AS q";
		}
		std::string text = "SELECT " + select_list + " FROM " + source;
		if (!order_by.empty()) {
			text += " ORDER BY " + order_by;
		}
		return data_.query(text);
	}

	static std::string escaped_part(const std::string &sql) {
		return "replace(replace(CAST(" + sql + " AS VARCHAR), '\\', '\\\\'), '_', '\\_')";
	}

	// The key text of an identity projected in the columns c<first>..: the identity itself, or for a
	// composite identity its text (escaped parts joined by '_'), the same text the write-back compares.
	static std::string key_text(size_t first, size_t parts) {
		if (parts <= 1) {
			return "CAST(c" + std::to_string(first) + " AS VARCHAR)";
		}
		std::string text = "CONCAT_WS('_'";
		for (size_t column = first; column < first + parts; column++) {
			text += ", " + escaped_part("c" + std::to_string(column));
		}
		return text + ")";
	}

	// The row key over the identities of `aliases`, projected from c1 on: the key itself for one alias,
	// else the escaped keys joined by '_'.
	std::string row_key_sql(const std::vector<std::string> &aliases, const std::string &where) const {
		if (aliases.empty()) {
			return "''";
		}
		if (aliases.size() == 1) {
			return key_text(1, key_parts(aliases[0], where));
		}
		std::string text = "CONCAT_WS('_'";
		size_t column = 1;
		for (const auto &alias : aliases) {
			size_t parts = key_parts(alias, where);
			text += ", " + escaped_part(key_text(column, parts));
			column += parts;
		}
		return text + ")";
	}

	size_t key_columns_of(const std::vector<std::string> &aliases, const std::string &where) const {
		size_t total = 0;
		for (const auto &alias : aliases) {
			total += key_parts(alias, where);
		}
		return total;
	}

	static std::string column_list(size_t first, size_t count) {
		std::string text;
		for (size_t column = first; column < first + count; column++) {
			text += (column == first ? "c" : ", c") + std::to_string(column);
		}
		return text;
	}

	// --- variables -----------------------------------------------------------------------------------

	void add_variable(const Node &node) {
		if (node.code != NodeCode::FunctionCall || node.size() < 4) {
			throw ModelError("A variable node needs its bounds, its concept and its member.");
		}
		VariableInfo info;
		info.name = node.name;
		info.concept_name = node.child(2).name;
		info.member = node.child(3).name;
		const std::string where = "Variable '" + info.name + "'";
		VariableKind kind;
		if (node.value == "cont") {
			kind = VariableKind::CONTINUOUS;
		} else if (node.value == "int") {
			kind = VariableKind::INTEGER;
		} else if (node.value == "bin") {
			kind = VariableKind::BINARY;
		} else {
			throw ModelError(where + ": unknown kind '" + node.value + "' (expected cont, int or bin).");
		}
		std::string alias = base_alias(info.concept_name, where);
		check_aliases(node.child(0), where);
		check_aliases(node.child(1), where);
		if (node.size() > 4) {
			check_aliases(node.child(4), where);
		}
		std::vector<const Node *> filters;
		if (node.size() > 4 && node.child(4).code == NodeCode::Filters) {
			for (const auto &filter : node.child(4).children) {
				filters.push_back(filter.get());
			}
		}
		std::vector<std::string> aliases {alias};
		collect_aliases(node.child(0), aliases);
		collect_aliases(node.child(1), aliases);
		for (const Node *filter : filters) {
			collect_aliases(*filter, aliases);
		}
		std::vector<std::string> projections = key_nodes(alias, where);
		const size_t parts = projections.size();
		projections.push_back(bound_text(node.child(0)));
		projections.push_back(bound_text(node.child(1)));
		const std::string lower = "c" + std::to_string(parts + 1);
		const std::string upper = "c" + std::to_string(parts + 2);
		// Rows repeated by a join of the filters are not dropped in SQL: the first row of a key makes its
		// column and the others are passed over below.
		auto rows = run_query(query_ast(projections, filters, aliases, where), parts + 2,
		                      key_text(1, parts) + ", " + as_number(lower) + ", " + as_number(upper) + ", " +
		                          unreadable_number(lower) + ", " + unreadable_number(upper),
		                      column_list(1, parts));
		info.columns.reserve(rows.rows);
		result_.model.columns.reserve(result_.model.columns.size() + rows.rows);
		for (size_t row = 0; row < rows.rows; row++) {
			const auto &key = text_at(rows, 0, row);
			if (!key) {
				continue;
			}
			Column column;
			column.variable = info.name;
			column.key = *key;
			column.kind = kind;
			column.lower = number_at(rows, 1, row, 3, [&] {
				               return where + ": the lower bound of instance " + column.key;
			               }).value_or(-kInfinity);
			column.upper = number_at(rows, 2, row, 4, [&] {
				               return where + ": the upper bound of instance " + column.key;
			               }).value_or(kInfinity);
			if (kind == VariableKind::BINARY) {
				column.lower = std::max(column.lower, 0.0);
				column.upper = std::min(column.upper, 1.0);
			}
			if (info.columns.emplace(column.key, static_cast<int>(result_.model.columns.size())).second) {
				result_.model.columns.push_back(std::move(column));
			}
		}
		variables_.push_back(std::move(info));
	}

	// A value read as a number through its text, so that any type binds; NULL when the text is no number.
	static std::string as_number(const std::string &column) {
		return "TRY_CAST(CAST(" + column + " AS VARCHAR) AS DOUBLE)";
	}

	// The text of a value that `as_number` could not read, else NULL; its fault is reported with that text.
	static std::string unreadable_number(const std::string &column) {
		return "CASE WHEN " + column + " IS NOT NULL AND (" + as_number(column) + ") IS NULL THEN CAST(" + column +
		       " AS VARCHAR) END";
	}

	// A missing bound travels as the NULL marker, which the query compiler reads as no literal.
	static std::string bound_text(const Node &bound) {
		if (bound.code == NodeCode::Constant && bound.value == "NULL" && bound.size() == 0) {
			return "[5,,null]";
		}
		return ast::PrintAst(bound);
	}

	std::string base_alias(const std::string &concept_name, const std::string &where) const {
		auto concept_entry = catalog_.find_concept(concept_name);
		const Node *first = nullptr;
		for (const auto &[alias, scan] : aliases_) {
			if (scan->value != concept_name) {
				continue;
			}
			if (concept_entry && alias == concept_entry->table) {
				return alias;
			}
			if (first == nullptr) {
				first = scan;
			}
		}
		if (first == nullptr) {
			throw ModelError(where + ": its concept '" + concept_name + "' is not among the problem's concept references.");
		}
		return first->name;
	}

	// --- linear expressions --------------------------------------------------------------------------

	static std::string describe_term(const Node &node) {
		if (node.code == NodeCode::Column) {
			return node.value + "." + node.name;
		}
		if (node.code == NodeCode::FunctionCall || node.code == NodeCode::InfixOperator) {
			return node.name + "(...)";
		}
		return ast::NodeCodeName(node.code);
	}

	std::vector<Term> terms_of(const Node &node, const Node *aggregate, const std::string &where) const {
		if (!contains_variable(node)) {
			Term term;
			term.aggregate = aggregate;
			auto number = node.code == NodeCode::Constant ? parse_number(node.value) : std::nullopt;
			if (number) {
				term.scalar = *number;
			} else {
				term.factors.push_back(ast::PrintAst(node));
			}
			return {term};
		}
		int variable = variable_of(node);
		if (variable >= 0) {
			Term term;
			term.variable = variable;
			term.occurrence = &node;
			term.key_aliases = occurrence_aliases(node);
			term.aggregate = aggregate;
			return {term};
		}
		if (node.code == NodeCode::InfixOperator && node.size() == 2) {
			const std::string &op = node.name;
			if (op == "+" || op == "-") {
				auto left = terms_of(node.child(0), aggregate, where);
				auto right = terms_of(node.child(1), aggregate, where);
				for (auto &term : right) {
					if (op == "-") {
						term.scalar = -term.scalar;
					}
					left.push_back(std::move(term));
				}
				return left;
			}
			if (op == "*") {
				bool left_variable = contains_variable(node.child(0));
				bool right_variable = contains_variable(node.child(1));
				if (left_variable && right_variable) {
					if (!allow_products_) {
						throw ModelError(where + ": the term " + describe_term(node) +
						                 " multiplies two decision variables; only linear terms are solved here.");
					}
					return product_terms(terms_of(node.child(0), aggregate, where),
					                     terms_of(node.child(1), aggregate, where), node, where);
				}
				const Node &variable_side = left_variable ? node.child(0) : node.child(1);
				const Node &data_side = left_variable ? node.child(1) : node.child(0);
				auto terms = terms_of(variable_side, aggregate, where);
				auto number = data_side.code == NodeCode::Constant ? parse_number(data_side.value) : std::nullopt;
				for (auto &term : terms) {
					if (number) {
						term.scalar *= *number;
					} else {
						term.factors.push_back(ast::PrintAst(data_side));
					}
				}
				return terms;
			}
			if (op == "/") {
				if (contains_variable(node.child(1))) {
					throw ModelError(where + ": a decision variable stands in the divisor of " +
					                 describe_term(node.child(1)) + "; only linear terms are solved here.");
				}
				auto terms = terms_of(node.child(0), aggregate, where);
				auto number = node.child(1).code == NodeCode::Constant ? parse_number(node.child(1).value) : std::nullopt;
				for (auto &term : terms) {
					if (number) {
						term.scalar /= *number;
					} else {
						term.factors.push_back("[2,%2F,,[5,,1.0]" + ast::PrintAst(node.child(1)) + "]");
					}
				}
				return terms;
			}
		}
		if (node.code == NodeCode::FunctionCall && is_aggregate_name(node.name)) {
			if (node.name != "sum") {
				throw ModelError(where + ": a decision variable stands inside " + node.name +
				                 "(...); only sums of decision variables are solved here.");
			}
			if (aggregate != nullptr) {
				throw ModelError(where + ": a sum of decision variables inside another sum is not solved here.");
			}
			return terms_of(node.child(0), &node, where);
		}
		throw ModelError(where + ": the term " + describe_term(node) +
		                 " combines decision variables in a way the solver does not take (only sums of data times "
		                 "variables are solved).");
	}

	// Every product of a term of `left` with a term of `right`; at most two variables per product.
	static std::vector<Term> product_terms(const std::vector<Term> &left, const std::vector<Term> &right,
	                                       const Node &node, const std::string &where) {
		std::vector<Term> out;
		for (const auto &a : left) {
			for (const auto &b : right) {
				if (a.variable2 >= 0 || b.variable2 >= 0 || (a.variable >= 0 && b.variable >= 0 && a.aggregate != b.aggregate)) {
					throw ModelError(where + ": the term " + describe_term(node) +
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

	// Sums the terms into one linear expression per row key; products of two variables go to `quadratic`.
	std::map<std::string, LinearExpression> evaluate(const std::vector<Term> &terms,
	                                                 const std::vector<std::string> &outer_aliases,
	                                                 const std::vector<const Node *> &outer_filters,
	                                                 const std::string &where,
	                                                 std::map<std::pair<int, int>, double> *quadratic = nullptr) const {
		std::map<std::string, LinearExpression> rows;
		// Per row key, every (column, coefficient) read; column -1 is a data constant. Merged once at the end.
		std::unordered_map<std::string, std::vector<std::pair<int, double>>> sums;
		const std::string no_key;
		for (const auto &term : terms) {
			if (term.factors.empty() && term.variable < 0 && term.aggregate == nullptr) {
				constant_for_all_ += term.scalar;
				continue;
			}
			std::vector<std::string> projections;
			std::vector<std::string> aliases = outer_aliases;
			for (const auto &alias : outer_aliases) {
				add_key_nodes(projections, alias, where);
			}
			for (const auto *key_aliases : {&term.key_aliases, &term.key_aliases2}) {
				for (const auto &alias : *key_aliases) {
					add_key_nodes(projections, alias, where);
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
				collect_aliases(*term.aggregate, aliases);
				for (size_t i = 1; i < term.aggregate->size(); i++) {
					if (term.aggregate->child(i).code == NodeCode::Filters) {
						for (const auto &filter : term.aggregate->child(i).children) {
							filters.push_back(filter.get());
						}
					}
				}
			}
			for (const auto &factor_alias : factor_aliases(term)) {
				if (std::find(aliases.begin(), aliases.end(), factor_alias) == aliases.end()) {
					aliases.push_back(factor_alias);
				}
			}
			size_t key_count = key_columns_of(outer_aliases, where);
			size_t columns = projections.size();
			std::string select = row_key_sql(outer_aliases, where);
			size_t first_parts = key_columns_of(term.key_aliases, where);
			if (term.variable >= 0) {
				select += ", " + key_text(key_count + 1, first_parts);
			} else {
				select += ", ''";
			}
			if (term.variable2 >= 0) {
				select += ", " + key_text(key_count + first_parts + 1, key_columns_of(term.key_aliases2, where));
			} else {
				select += ", ''";
			}
			select += ", CAST(c" + std::to_string(columns) + " AS DOUBLE) * " + number_text(term.scalar);
			auto result = run_query(query_ast(projections, filters, aliases, where), columns, select, "");
			for (size_t row = 0; row < result.rows; row++) {
				auto coefficient_value =
				    number_at(result, 3, row, kNoColumn, [&] { return where + ": a coefficient"; });
				if (!coefficient_value) {
					continue; // a NULL coefficient adds nothing, as in a SQL sum
				}
				const double value = *coefficient_value;
				const auto &row_text = text_at(result, 0, row);
				const std::string &row_key = row_text ? *row_text : no_key;
				const auto &first_key = text_at(result, 1, row);
				if (term.variable2 >= 0) {
					const auto &second_key = text_at(result, 2, row);
					const auto &first = variables_[term.variable].columns;
					const auto &second = variables_[term.variable2].columns;
					auto a = first.find(first_key ? *first_key : no_key);
					auto b = second.find(second_key ? *second_key : no_key);
					if (a != first.end() && b != second.end() && quadratic != nullptr) {
						(*quadratic)[{a->second, b->second}] += value;
					}
					continue;
				}
				if (term.variable < 0) {
					sums[row_key].emplace_back(-1, value);
					continue;
				}
				const auto &columns_of = variables_[term.variable].columns;
				auto column = columns_of.find(first_key ? *first_key : no_key);
				if (column == columns_of.end()) {
					continue; // not an instance of the variable (its filters left it out)
				}
				sums[row_key].emplace_back(column->second, value);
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

	std::vector<std::string> factor_aliases(const Term &term) const {
		std::vector<std::string> out;
		for (const auto &factor : term.factors) {
			auto node = ast::ParseAst(factor);
			collect_aliases(*node, out);
		}
		return out;
	}

	// --- constraints and the objective ---------------------------------------------------------------

	static std::optional<Comparison> comparison_of(const Node &expression) {
		static const std::map<std::string, Comparison> comparisons = {
		    {"<=", Comparison::LESS_EQUAL}, {">=", Comparison::GREATER_EQUAL}, {"=", Comparison::EQUAL},
		    {"==", Comparison::EQUAL},      {"<", Comparison::LESS},           {">", Comparison::GREATER},
		    {"!=", Comparison::NOT_EQUAL}};
		auto found = comparisons.find(expression.name);
		if (expression.code != NodeCode::InfixOperator || expression.size() != 2 || found == comparisons.end()) {
			return std::nullopt;
		}
		return found->second;
	}

	// lhs - rhs of a comparison, as terms.
	std::vector<Term> comparison_terms(const Node &expression, const std::string &where) const {
		auto terms = terms_of(expression.child(0), nullptr, where);
		for (auto &term : terms_of(expression.child(1), nullptr, where)) {
			term.scalar = -term.scalar;
			terms.push_back(std::move(term));
		}
		return terms;
	}

	void add_constraint(const Node &node) {
		const std::string where = "Constraint '" + node.name + "'";
		if (node.size() < 1) {
			throw ModelError(where + " has no expression.");
		}
		const Node &expression = node.child(0);
		check_aliases(node, where);
		bridge_calls_.clear();
		collect_bridge_calls(node, bridge_calls_);
		reading_ = where;
		std::vector<const Node *> filters;
		for (size_t i = 1; i < node.size(); i++) {
			if (node.child(i).code == NodeCode::Filters) {
				for (const auto &filter : node.child(i).children) {
					filters.push_back(filter.get());
				}
			}
		}
		if (expression.code == NodeCode::FunctionCall &&
		    (expression.name == "all_different" || expression.name == "sos1" || expression.name == "sos2")) {
			add_set_constraint(node.name, expression, filters, where);
			return;
		}
		bool implication = expression.code == NodeCode::InfixOperator && expression.name == "implies" &&
		                   expression.size() == 2;
		auto comparison = comparison_of(expression);
		if (!implication && !comparison) {
			throw ModelError(where + ": its expression must compare two sides (<=, >=, ==, <, >, !=) or be an "
			                         "implies, all_different, sos1 or sos2 constraint, not " +
			                 describe_term(expression) + ".");
		}
		if (implication && (!comparison_of(expression.child(0)) || !comparison_of(expression.child(1)))) {
			throw ModelError(where + ": implies() needs a comparison on each side (e.g. x == 1 and y <= 5).");
		}
		std::vector<std::string> outer;
		collect_aliases(expression, outer, true);
		for (const Node *filter : filters) {
			collect_aliases(*filter, outer);
		}
		auto keys = row_keys(outer, filters, where);
		if (implication) {
			auto condition = rows_of(comparison_terms(expression.child(0), where), outer, filters, where);
			auto consequence = rows_of(comparison_terms(expression.child(1), where), outer, filters, where);
			for (const auto &key : keys) {
				ConstraintInstance instance;
				instance.name = node.name;
				instance.key = key;
				instance.kind = ConstraintKind::IMPLIES;
				instance.rows.push_back(Row {condition[key], *comparison_of(expression.child(0))});
				instance.rows.push_back(Row {consequence[key], *comparison_of(expression.child(1))});
				result_.model.constraints.push_back(std::move(instance));
			}
			return;
		}
		auto rows = rows_of(comparison_terms(expression, where), outer, filters, where);
		for (const auto &key : keys) {
			ConstraintInstance instance;
			instance.name = node.name;
			instance.key = key;
			instance.kind = ConstraintKind::LINEAR;
			instance.rows.push_back(Row {rows[key], *comparison});
			result_.model.constraints.push_back(std::move(instance));
		}
	}

	// The terms summed per row key, data constants included.
	std::map<std::string, LinearExpression> rows_of(const std::vector<Term> &terms,
	                                                const std::vector<std::string> &outer,
	                                                const std::vector<const Node *> &filters,
	                                                const std::string &where) const {
		constant_for_all_ = 0;
		auto rows = evaluate(terms, outer, filters, where);
		std::map<std::string, LinearExpression> out;
		for (const auto &key : row_keys_cache_) {
			LinearExpression linear = rows.count(key) ? rows[key] : LinearExpression {};
			linear.constant += constant_for_all_;
			out[key] = std::move(linear);
		}
		return out;
	}

	// all_different / sos1 / sos2 over the instances of one decision variable (those the filters admit).
	void add_set_constraint(const std::string &name, const Node &expression, const std::vector<const Node *> &filters,
	                        const std::string &where) {
		int variable = expression.size() == 1 && expression.child(0).code == NodeCode::Column
		                   ? variable_of(expression.child(0))
		                   : -1;
		if (variable < 0) {
			throw ModelError(where + ": " + expression.name + "(...) takes one decision variable, not " +
			                 (expression.size() == 1 ? describe_term(expression.child(0)) : std::string("several terms")) +
			                 ".");
		}
		const std::string alias = expression.child(0).value;
		std::vector<int> columns;
		if (filters.empty()) {
			for (size_t c = 0; c < result_.model.columns.size(); c++) {
				if (result_.model.columns[c].variable == variables_[variable].name) {
					columns.push_back(static_cast<int>(c));
				}
			}
		} else {
			std::vector<std::string> aliases {alias};
			for (const Node *filter : filters) {
				collect_aliases(*filter, aliases);
			}
			const size_t parts = key_parts(alias, where);
			auto rows = run_query(query_ast(key_nodes(alias, where), filters, aliases, where), parts, key_text(1, parts),
			                      column_list(1, parts), true);
			for (size_t row = 0; row < rows.rows; row++) {
				const auto &key = text_at(rows, 0, row);
				auto column = key ? variables_[variable].columns.find(*key) : variables_[variable].columns.end();
				if (column != variables_[variable].columns.end()) {
					columns.push_back(column->second);
				}
			}
		}
		ConstraintInstance instance;
		instance.name = name;
		instance.kind = expression.name == "all_different" ? ConstraintKind::ALL_DIFFERENT
		                : expression.name == "sos1"        ? ConstraintKind::SOS1
		                                                   : ConstraintKind::SOS2;
		instance.columns = std::move(columns);
		result_.model.constraints.push_back(std::move(instance));
	}

	// Every binding of the outer aliases is a row, also one that no term reaches.
	std::vector<std::string> row_keys(const std::vector<std::string> &outer, const std::vector<const Node *> &filters,
	                                  const std::string &where) {
		std::vector<std::string> keys;
		if (outer.empty()) {
			keys.push_back("");
		} else {
			std::vector<std::string> projections;
			for (const auto &alias : outer) {
				add_key_nodes(projections, alias, where);
			}
			auto rows = run_query(query_ast(projections, filters, outer, where), projections.size(),
			                      row_key_sql(outer, where), "", true);
			for (size_t row = 0; row < rows.rows; row++) {
				const auto &key = text_at(rows, 0, row);
				keys.push_back(key ? *key : "");
			}
		}
		row_keys_cache_ = keys;
		return keys;
	}

	void add_objective(const Node &node) {
		const std::string where = "Objective (" + node.name + ")";
		if (node.name != "minimize" && node.name != "maximize") {
			throw ModelError(where + ": the sense must be minimize or maximize.");
		}
		if (node.size() != 1) {
			throw ModelError(where + " needs exactly one expression.");
		}
		check_aliases(node.child(0), where);
		bridge_calls_.clear();
		collect_bridge_calls(node, bridge_calls_);
		reading_ = where;
		allow_products_ = true;
		auto terms = terms_of(node.child(0), nullptr, where);
		allow_products_ = false;
		std::vector<std::string> outer;
		collect_aliases(node.child(0), outer, true);
		constant_for_all_ = 0;
		std::map<std::pair<int, int>, double> quadratic;
		auto rows = evaluate(terms, outer, {}, where, &quadratic);
		Objective objective;
		objective.maximize = node.name == "maximize";
		objective.linear.constant = constant_for_all_;
		std::map<int, double> totals;
		for (const auto &[key, expression] : rows) {
			(void)key;
			objective.linear.constant += expression.constant;
			for (const auto &[column, value] : expression.terms) {
				totals[column] += value;
			}
		}
		for (const auto &[column, value] : totals) {
			objective.linear.terms.emplace_back(column, value);
		}
		for (const auto &[columns, value] : quadratic) {
			if (value != 0) {
				objective.quadratic.push_back(QuadraticTerm {columns.first, columns.second, value});
			}
		}
		result_.model.objective = std::move(objective);
	}

	const Node &problem_;
	const catalog::SemanticCatalog &catalog_;
	const DataAccess &data_;
	std::map<std::string, const Node *> aliases_;
	std::vector<VariableInfo> variables_;
	LinearizedProblem result_;
	mutable double constant_for_all_ = 0;
	bool allow_products_ = false;
	std::vector<std::string> row_keys_cache_;
	std::vector<const Node *> bridge_calls_; // of the constraint or objective being read
	std::string reading_;                     // which one it is, for messages
};

} // namespace

LinearizedProblem linearize(const ast::Node &problem, const catalog::SemanticCatalog &catalog,
                            const DataAccess &data) {
	return Linearizer(problem, catalog, data).run();
}

} // namespace vesk::solver
