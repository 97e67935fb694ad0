#include "solver/linearizer.hpp"

#include "common/sql_writer.hpp"
#include "solver/key_index.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <set>
#include <functional>
#include <unordered_map>
#include <unordered_set>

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
	KeyIndex columns; // key text -> column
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
		for (const auto &variable : problem_.child(0).children) {
			const std::string where = "Variable '" + variable->name + "'";
			for (size_t i = 0; i < variable->size(); i++) {
				if (i == 2 || i == 3) {
					continue; // its concept and its member
				}
				refuse_variable_read(variable->child(i), i < 2 ? "its bound" : "its filter", where);
			}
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

	// The first read under `node` of a decision variable's member through its concept, a subtype or a
	// supertype of it (where the member is partly stored data), or nullptr. A bridge call binding a
	// variable's value is not a read: the value it binds is the variable.
	const Node *variable_member_read(const Node &node) const {
		if (node.code == NodeCode::Column) {
			auto scan = aliases_.find(node.value);
			if (scan != aliases_.end()) {
				for (const auto &variable : variables_) {
					if (variable.member == node.name && (is_kind_of(scan->second->value, variable.concept_name) ||
					                                     is_kind_of(variable.concept_name, scan->second->value))) {
						return &node;
					}
				}
			}
		}
		for (const auto &child : node.children) {
			if (const Node *read = variable_member_read(*child)) {
				return read;
			}
		}
		return nullptr;
	}

	// A filter, grouping or bound is evaluated on stored data before the solve: a decision variable read
	// there would be read as its old stored value, so it is refused.
	void refuse_variable_read(const Node &node, const std::string &what, const std::string &where) const {
		if (const Node *read = variable_member_read(node)) {
			throw ModelError(where + ": " + what + " reads the decision variable " + describe_term(*read) +
			                 ", which is decided by this solve and cannot select rows, group them or bound "
			                 "another variable; state it as a constraint instead.");
		}
	}

	// A read of a variable's member that is not the variable itself: through a supertype of the
	// variable's concept, where rows outside the variable hold stored values.
	void refuse_partial_read(const Node &node, const std::string &where) const {
		const Node *read = variable_member_read(node);
		if (read == nullptr || read->code != NodeCode::Column) {
			return;
		}
		auto scan = aliases_.find(read->value);
		for (const auto &variable : variables_) {
			if (variable.member == read->name && is_kind_of(variable.concept_name, scan->second->value)) {
				throw ModelError(where + ": the term " + describe_term(*read) + " reads the member '" + read->name +
				                 "' through the concept " + scan->second->value + ", but the decision variable '" +
				                 variable.name + "' over it is declared on " + variable.concept_name +
				                 ", a subtype; read it through " + variable.concept_name +
				                 " or declare the variable on " + scan->second->value + ".");
			}
		}
		refuse_variable_read(node, "the term " + describe_term(node), where);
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
		std::string text = query_text(query_ast_text, columns, select_list, distinct);
		if (!order_by.empty()) {
			text += " ORDER BY " + order_by;
		}
		return data_.query(text);
	}

	std::string query_text(const std::string &query_ast_text, size_t columns, const std::string &select_list,
	                       bool distinct = false) const {
		std::string sql = data_.compile(query_ast_text);
		std::string names;
		for (size_t i = 1; i <= columns; i++) {
			names += (i > 1 ? ", c" : "c") + std::to_string(i);
		}
		std::string source = "(" + sql + ") AS q(" + names + ")";
		if (distinct) {
			source = "(SELECT DISTINCT * FROM " + source + ") AS q";
		}
		return "SELECT " + select_list + " FROM " + source;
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
		// A bound that is one number (or missing) for every instance is not read per row: only the key
		// (and the bounds that read data) travel through the sort by key.
		std::string select = key_text(1, parts);
		size_t next_column = 1;
		BoundRead lower = bound_read(node.child(0), "c" + std::to_string(parts + 1), select, next_column);
		BoundRead upper = bound_read(node.child(1), "c" + std::to_string(parts + 2), select, next_column);
		// After the key and the bounds read per row come, in the same order, their texts that are no number.
		const size_t read_bounds = next_column - 1;
		for (BoundRead *bound : {&lower, &upper}) {
			if (!bound->constant) {
				bound->rejected = bound->value + read_bounds;
				select += ", " + unreadable_number(bound->source);
			}
		}
		// Rows repeated by a join of the filters are not dropped in SQL: the first row of a key makes its
		// column and the others are passed over below.
		auto rows = run_query(query_ast(projections, filters, aliases, where), parts + 2, select, column_list(1, parts));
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
			column.lower = bound_at(lower, rows, row, [&] {
				               return where + ": the lower bound of instance " + column.key;
			               }).value_or(-kInfinity);
			column.upper = bound_at(upper, rows, row, [&] {
				               return where + ": the upper bound of instance " + column.key;
			               }).value_or(kInfinity);
			if (std::isnan(column.lower) || std::isnan(column.upper)) {
				throw ModelError(where + ": the " + (std::isnan(column.lower) ? "lower" : "upper") +
				                 " bound of instance " + column.key + " is NaN; a bound is a number or missing.");
			}
			if (kind == VariableKind::BINARY) {
				column.lower = std::max(column.lower, 0.0);
				column.upper = std::min(column.upper, 1.0);
			}
			if (info.columns.emplace(column.key, static_cast<int>(result_.model.columns.size())).second) {
				result_.model.columns.push_back(std::move(column));
			}
		}
		join_variables_over_one_member(info);
		variables_.push_back(std::move(info));
	}

	// Variables over the same member (each with its own filters) are one member to the constraints and the
	// objective: every read reaches the first variable's map, which then holds the instances of all of
	// them. An instance taken by two of them would give the member two values.
	void join_variables_over_one_member(const VariableInfo &info) {
		for (auto &earlier : variables_) {
			if (earlier.concept_name != info.concept_name || earlier.member != info.member) {
				continue;
			}
			for (const auto &[key, column] : info.columns.entries()) {
				auto [found, added] = earlier.columns.emplace(key, column);
				if (!added) {
					throw ModelError("Variable '" + info.name + "': the instance " + key + " of " + info.concept_name +
					                 "." + info.member + " is already an instance of the variable '" +
					                 result_.model.columns[found].variable +
					                 "'; give the two variables filters that do not overlap.");
				}
			}
			return;
		}
	}

	// How a variable's bound is read: one number (or none) for all instances, or a column of its query
	// (`value`, and `rejected` holding the texts that are no number).
	struct BoundRead {
		std::optional<std::optional<double>> constant;
		std::string source;
		size_t value = 0;
		size_t rejected = 0;
	};

	// `bound` as a constant when it is a literal finite number or missing; else adds its column to `select`.
	static BoundRead bound_read(const Node &bound, const std::string &source, std::string &select, size_t &next_column) {
		BoundRead read;
		read.source = source;
		if (bound.code == NodeCode::Constant && bound.size() == 0) {
			if (bound.value == "NULL") {
				read.constant = std::optional<double> {};
				return read;
			}
			double parsed = 0;
			const char *end = bound.value.data() + bound.value.size();
			auto [stop, error] = std::from_chars(bound.value.data(), end, parsed);
			if (error == std::errc() && stop == end && std::isfinite(parsed)) {
				read.constant = std::optional<double> {parsed};
				return read;
			}
		}
		select += ", " + as_number(source);
		read.value = next_column++;
		return read;
	}

	template <class Describe>
	static std::optional<double> bound_at(const BoundRead &bound, const ResultColumns &rows, size_t row,
	                                      const Describe &what) {
		if (bound.constant) {
			return *bound.constant;
		}
		return number_at(rows, bound.value, row, bound.rejected, what);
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
			refuse_partial_read(node, where);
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
			for (size_t i = 1; i < node.size(); i++) {
				refuse_variable_read(node.child(i), "the " + std::string(node.child(i).code == NodeCode::Grouping
				                                                             ? "grouping"
				                                                             : "filter") +
				                                        " of " + describe_term(node),
				                     where);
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

	// The query of one term's rows, tagged `index`: the tag, the row key, the variable's key (or ''), the
	// second variable's key (or '') and the coefficient.
	std::string term_query(const Term &term, size_t index, const std::vector<std::string> &outer_aliases,
	                       const std::vector<const Node *> &outer_filters, const std::string &where) const {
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
			filters.insert(filters.end(), inner_filters_.begin(), inner_filters_.end());
			for (const Node *filter : inner_filters_) {
				collect_aliases(*filter, aliases);
			}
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
		return query_text(query_ast(projections, filters, aliases, where), columns,
		                  "CAST(" + std::to_string(index) + " AS DOUBLE), " + select);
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
		// Every term's rows come from one statement: each term's query tagged with its place in `read`.
		std::vector<const Term *> read;
		std::string combined;
		for (const auto &term : terms) {
			if (term.factors.empty() && term.variable < 0 && term.aggregate == nullptr) {
				constant_for_all_ += term.scalar;
				continue;
			}
			combined += (read.empty() ? "" : " UNION ALL ") +
			            term_query(term, read.size(), outer_aliases, outer_filters, where);
			read.push_back(&term);
		}
		const ResultColumns result = read.empty() ? ResultColumns {} : data_.query(combined);
		// The rows of each term, in the order the statement gave them.
		std::vector<std::vector<size_t>> rows_of_term(read.size());
		for (size_t row = 0; row < result.rows; row++) {
			auto tag = number_at(result, 0, row, kNoColumn, [&] { return where + ": a term's tag"; });
			if (!tag || *tag < 0 || static_cast<size_t>(*tag) >= read.size()) {
				throw ModelError(where + ": a term's rows came back without their tag.");
			}
			rows_of_term[static_cast<size_t>(*tag)].push_back(row);
		}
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
			for (size_t row : rows_of_term[index]) {
				auto coefficient_value =
				    number_at(result, 4, row, kNoColumn, [&] { return where + ": a coefficient"; });
				const auto &row_text = text_at(result, 1, row);
				const std::string &row_key = row_text ? *row_text : no_key;
				const auto &first_key = text_at(result, 2, row);
				if (!coefficient_value) {
					if ((row_data && !reading_objective_) || (term.variable < 0 && !row_data)) {
						continue; // a summed NULL datum adds nothing, as in a SQL sum
					}
					throw ModelError(where + ": " + describe_data(term) + " is NULL" +
					                 row_of(row_key, term.variable >= 0 ? first_key : std::nullopt) +
					                 "; a missing coefficient has no value to solve with, so give it one or "
					                 "filter that row out.");
				}
				const double value = *coefficient_value;
				if (!std::isfinite(value)) {
					throw ModelError(where + ": " + describe_data(term) + " is " +
					                 (std::isnan(value) ? "NaN" : "infinite") +
					                 row_of(row_key, term.variable >= 0 ? first_key : std::nullopt) +
					                 "; the solver takes finite numbers only.");
				}
				if (row_data) {
					stated.insert(row_key);
				}
				if (term.variable2 >= 0) {
					const auto &second_key = text_at(result, 3, row);
					const auto &first = variables_[term.variable].columns;
					const auto &second = variables_[term.variable2].columns;
					int a = first.find(first_key ? *first_key : no_key);
					int b = second.find(second_key ? *second_key : no_key);
					if (a >= 0 && b >= 0 && quadratic != nullptr) {
						(*quadratic)[{a, b}] += value;
					}
					continue;
				}
				if (term.variable < 0) {
					entries_of(row_key).emplace_back(-1, value);
					continue;
				}
				const auto &columns_of = variables_[term.variable].columns;
				int column = columns_of.find(first_key ? *first_key : no_key);
				if (column < 0) {
					continue; // not an instance of the variable (its filters left it out)
				}
				entries_of(row_key).emplace_back(column, value);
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

	// The stored data a term multiplies its variable by, as the members it reads ("item.cost").
	static std::string describe_data(const Term &term) {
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

	static std::string row_of(const std::string &row_key, const std::optional<std::string> &instance) {
		std::string text;
		if (!row_key.empty()) {
			text += " in the row with key " + row_key;
		}
		if (instance) {
			text += std::string(text.empty() ? " at" : ",") + " the variable instance with key " + *instance;
		}
		return text;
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

	static Comparison mirrored(Comparison comparison) {
		switch (comparison) {
		case Comparison::LESS_EQUAL:
			return Comparison::GREATER_EQUAL;
		case Comparison::GREATER_EQUAL:
			return Comparison::LESS_EQUAL;
		case Comparison::LESS:
			return Comparison::GREATER;
		case Comparison::GREATER:
			return Comparison::LESS;
		default:
			return comparison;
		}
	}

	// A comparison as one row: the side with the decision variables minus the other side, so that
	// `lo <= x` and `x >= lo` are the same row and their shadow prices agree. With variables on both
	// sides (or none) the row is left side minus right side, as written.
	Row oriented_row(const Node &expression, const std::string &where, std::vector<Term> &terms) const {
		Comparison comparison = *comparison_of(expression);
		bool swap = !contains_variable(expression.child(0)) && contains_variable(expression.child(1));
		const Node &first = expression.child(swap ? 1 : 0);
		const Node &second = expression.child(swap ? 0 : 1);
		terms = terms_of(first, nullptr, where);
		for (auto &term : terms_of(second, nullptr, where)) {
			term.scalar = -term.scalar;
			terms.push_back(std::move(term));
		}
		return Row {LinearExpression {}, swap ? mirrored(comparison) : comparison};
	}

	// The rows of a comparison per row key, oriented as `oriented_row` says.
	std::pair<std::map<std::string, LinearExpression>, Comparison>
	comparison_rows(const Node &expression, const std::vector<std::string> &outer,
	                const std::vector<const Node *> &filters, const std::string &where) const {
		std::vector<Term> terms;
		Row row = oriented_row(expression, where, terms);
		return {rows_of(terms, outer, filters, where), row.comparison};
	}

	// A filter of a constraint that reads an alias only its sums read (as in `where(R.market == M)` around
	// `sum(R.flow).per(M) >= M.demand`) restricts what those sums add up, not which rows there are.
	void split_filters(const Node &expression, const std::vector<const Node *> &filters,
	                   std::vector<std::string> &outer, std::vector<const Node *> &outer_filters) const {
		collect_aliases(expression, outer, true);
		std::vector<std::string> everything;
		collect_aliases(expression, everything);
		inner_filters_.clear();
		for (const Node *filter : filters) {
			std::vector<std::string> read;
			collect_aliases(*filter, read);
			bool summed_only = std::any_of(read.begin(), read.end(), [&](const std::string &alias) {
				return std::find(outer.begin(), outer.end(), alias) == outer.end() &&
				       std::find(everything.begin(), everything.end(), alias) != everything.end();
			});
			if (summed_only) {
				inner_filters_.push_back(filter);
			} else {
				outer_filters.push_back(filter);
			}
		}
		for (const Node *filter : outer_filters) {
			collect_aliases(*filter, outer);
		}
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
		for (const Node *filter : filters) {
			refuse_variable_read(*filter, "the filter " + describe_term(*filter), where);
		}
		if (expression.code == NodeCode::FunctionCall &&
		    (expression.name == "all_different" || expression.name == "sos1" || expression.name == "sos2")) {
			add_set_constraint(node.name, expression, filters, where);
			return;
		}
		bool implication = expression.code == NodeCode::InfixOperator && expression.name == "implies" &&
		                   expression.size() == 2;
		bool comparison = comparison_of(expression).has_value();
		if (!implication && !comparison) {
			throw ModelError(where + ": its expression must compare two sides (<=, >=, ==, <, >, !=) or be an "
			                         "implies, all_different, sos1 or sos2 constraint, not " +
			                 describe_term(expression) + ".");
		}
		if (implication && (!comparison_of(expression.child(0)) || !comparison_of(expression.child(1)))) {
			throw ModelError(where + ": implies() needs a comparison on each side (e.g. x == 1 and y <= 5).");
		}
		std::vector<std::string> outer;
		std::vector<const Node *> outer_filters;
		split_filters(expression, filters, outer, outer_filters);
		auto keys = row_keys(outer, outer_filters, where);
		unstated_.clear();
		if (implication) {
			auto condition = comparison_rows(expression.child(0), outer, outer_filters, where);
			auto consequence = comparison_rows(expression.child(1), outer, outer_filters, where);
			for (const auto &key : keys) {
				if (unstated_.count(key) != 0) {
					continue;
				}
				ConstraintInstance instance;
				instance.name = node.name;
				instance.key = key;
				instance.kind = ConstraintKind::IMPLIES;
				instance.rows.push_back(Row {condition.first[key], condition.second});
				instance.rows.push_back(Row {consequence.first[key], consequence.second});
				result_.model.constraints.push_back(std::move(instance));
			}
			inner_filters_.clear();
			return;
		}
		auto rows = comparison_rows(expression, outer, outer_filters, where);
		for (const auto &key : keys) {
			// A row whose data is missing (a NULL read outside a sum) states nothing, as a requirement does.
			if (unstated_.count(key) != 0) {
				continue;
			}
			ConstraintInstance instance;
			instance.name = node.name;
			instance.key = key;
			instance.kind = ConstraintKind::LINEAR;
			instance.rows.push_back(Row {rows.first[key], rows.second});
			result_.model.constraints.push_back(std::move(instance));
		}
		inner_filters_.clear();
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

	// all_different / sos1 / sos2 over the instances of one decision variable (those the filters admit):
	// one set, or with `.per(...)` one set per group, keyed by the group.
	void add_set_constraint(const std::string &name, const Node &expression, std::vector<const Node *> filters,
	                        const std::string &where) {
		int variable = expression.size() >= 1 && expression.child(0).code == NodeCode::Column
		                   ? variable_of(expression.child(0))
		                   : -1;
		std::vector<std::string> group_aliases;
		for (size_t i = 1; i < expression.size() && variable >= 0; i++) {
			const Node &part = expression.child(i);
			if (part.code == NodeCode::Filters) {
				for (const auto &filter : part.children) {
					refuse_variable_read(*filter, "the filter " + describe_term(*filter), where);
					filters.push_back(filter.get());
				}
			} else if (part.code == NodeCode::Grouping) {
				refuse_variable_read(part, "the grouping", where);
				collect_aliases(part, group_aliases);
			} else {
				variable = -1;
			}
		}
		if (variable < 0) {
			throw ModelError(where + ": " + expression.name + "(...) takes one decision variable, not " +
			                 (expression.size() == 1 ? describe_term(expression.child(0)) : std::string("several terms")) +
			                 ".");
		}
		const std::string alias = expression.child(0).value;
		const auto &instances = variables_[variable].columns;
		ConstraintKind kind = expression.name == "all_different" ? ConstraintKind::ALL_DIFFERENT
		                      : expression.name == "sos1"        ? ConstraintKind::SOS1
		                                                         : ConstraintKind::SOS2;
		// Group key -> the set's columns, in the order of the variable's keys.
		std::map<std::string, std::vector<int>> sets;
		if (filters.empty() && group_aliases.empty()) {
			auto &columns = sets[""];
			for (const auto &[key, column] : instances.entries()) {
				columns.push_back(column);
			}
		} else {
			group_aliases.erase(std::remove(group_aliases.begin(), group_aliases.end(), alias), group_aliases.end());
			std::vector<std::string> aliases {alias};
			aliases.insert(aliases.end(), group_aliases.begin(), group_aliases.end());
			std::vector<std::string> projections = key_nodes(alias, where);
			const size_t parts = projections.size();
			for (const auto &group : group_aliases) {
				add_key_nodes(projections, group, where);
			}
			for (const Node *filter : filters) {
				collect_aliases(*filter, aliases);
			}
			std::string select = key_text(1, parts);
			if (!group_aliases.empty()) {
				std::string group_key = "CONCAT_WS('_'";
				size_t column = parts + 1;
				for (const auto &group : group_aliases) {
					size_t group_parts = key_parts(group, where);
					group_key += ", " + (group_aliases.size() == 1 ? key_text(column, group_parts)
					                                               : escaped_part(key_text(column, group_parts)));
					column += group_parts;
				}
				select += ", " + group_key + ")";
			} else {
				select += ", ''";
			}
			auto rows = run_query(query_ast(projections, filters, aliases, where), projections.size(), select,
			                      column_list(1, projections.size()), true);
			for (size_t row = 0; row < rows.rows; row++) {
				const auto &key = text_at(rows, 0, row);
				const auto &group = text_at(rows, 1, row);
				int column = key ? instances.find(*key) : -1;
				if (column >= 0) {
					sets[group ? *group : ""].push_back(column);
				}
			}
		}
		if (sets.empty() && group_aliases.empty()) {
			sets[""];
		}
		for (auto &[group, columns] : sets) {
			std::sort(columns.begin(), columns.end());
			columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
			ConstraintInstance instance;
			instance.name = name;
			instance.key = group;
			instance.kind = kind;
			instance.columns = std::move(columns);
			result_.model.constraints.push_back(std::move(instance));
		}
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
		reading_objective_ = true;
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
		// Per column, the total over the rows (in the rows' order) and whether any row reached it.
		std::vector<double> totals(result_.model.columns.size(), 0.0);
		std::vector<bool> reached(result_.model.columns.size(), false);
		for (const auto &[key, expression] : rows) {
			(void)key;
			objective.linear.constant += expression.constant;
			for (const auto &[column, value] : expression.terms) {
				totals[column] += value;
				reached[column] = true;
			}
		}
		for (size_t column = 0; column < totals.size(); column++) {
			if (reached[column]) {
				objective.linear.terms.emplace_back(static_cast<int>(column), totals[column]);
			}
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
	bool reading_objective_ = false;
	// The row keys of the constraint being read whose data is missing; the filters its sums take on.
	mutable std::unordered_set<std::string> unstated_;
	mutable std::vector<const Node *> inner_filters_;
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
