#include "compiler/expression_compiler.hpp"

#include "compiler/expression_parts.hpp"
#include "compiler/ast_queries.hpp"
#include "compiler/binder.hpp"
#include "compiler/query_compiler.hpp"
#include "common/sql_keywords.hpp"
#include "common/sql_writer.hpp"
#include "library_functions/library_call_sql.hpp"
#include "library_functions/library_functions.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <cctype>

namespace vesk::compiler {

using ast::Node;
using ast::NodeCode;

void MergeFlags(Sql &into, const Sql &from) {
	into.aggregate = into.aggregate || from.aggregate;
	into.window = into.window || from.window;
	into.over_groups = into.over_groups || from.over_groups;
	into.whole_comparison = into.whole_comparison || from.whole_comparison;
	into.orders_rows = into.orders_rows || from.orders_rows;
	into.subquery = into.subquery || from.subquery;
	into.engine_text = into.engine_text || from.engine_text;
	into.deps.insert(from.deps.begin(), from.deps.end());
}

namespace {

// Letters, digits and underscores, not starting with a digit.
bool WordIdentifier(const std::string &name) {
	if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) {
		return false;
	}
	return std::all_of(name.begin(), name.end(),
	                   [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// A name the database writes without quotes when it names a column: a word that is no keyword of its grammar (it
// writes `proj."cost"`).
bool PlainIdentifier(const std::string &name) {
	return WordIdentifier(name) && !sql::IsKeyword(name);
}

// `name` as the database writes it in a column's name: quoted unless it is a plain identifier.
std::string ShownName(const std::string &name) {
	return PlainIdentifier(name) ? name : sql::Ident(name);
}

// `text` with the quotes of plain identifiers left out, as the database prints an expression it names a column by
// ("Person_1"."s" reads Person_1.s, "p"."cost" reads p."cost"); quoted texts stay as they are. With `as_written`,
// every word loses its quotes, keywords too: a library call is named as the user wrote it (`upper(emp.name)`).
std::string WithoutNeedlessQuotes(const std::string &text, bool as_written = false) {
	std::string out;
	size_t i = 0;
	while (i < text.size()) {
		char quote = text[i];
		if (quote != '\'' && quote != '"') {
			out.push_back(text[i++]);
			continue;
		}
		size_t end = i + 1;
		std::string inner;
		while (end < text.size()) {
			if (text[end] == quote && end + 1 < text.size() && text[end + 1] == quote) {
				inner += std::string(2, quote);
				end += 2;
			} else if (text[end] == quote) {
				break;
			} else {
				inner.push_back(text[end++]);
			}
		}
		bool plain = as_written ? WordIdentifier(inner) : PlainIdentifier(inner);
		out += quote == '"' && plain ? inner : text.substr(i, end + 1 - i);
		i = end + 1;
	}
	return out;
}

} // namespace

std::string PathReadAs(QueryState &state, const Node &column) {
	if (column.code != NodeCode::Column || column.size() != 0) {
		return "";
	}
	for (QueryState *s = &state; s != nullptr; s = s->parent) {
		if (const AliasEntry *entry = s->FindAlias(column.value)) {
			return entry->read_as.empty() ? "" : entry->read_as + "." + column.name;
		}
	}
	return "";
}

namespace {

using PathOf = std::function<std::string(const Node &column)>;

std::string Written(const Node &node, const PathOf &path_of) {
	switch (node.code) {
	case NodeCode::Scan:
		return node.value == "Primitive" ? "" : node.name;
	case NodeCode::Column:
		if (node.size() != 0 || node.value.find('\x01') != std::string::npos) {
			return "";
		}
		if (std::string path = path_of(node); !path.empty()) {
			return path;
		}
		return ShownName(node.value) + "." + ShownName(node.name);
	case NodeCode::Constant: {
		auto literal = node.name.empty() ? sql::RenderConstant(node.value) : std::nullopt;
		return literal ? *literal : "";
	}
	case NodeCode::Alias:
		return node.value;
	case NodeCode::InfixOperator: {
		if (node.size() != 2) {
			return "";
		}
		std::string left = Written(node.Child(0), path_of);
		std::string right = Written(node.Child(1), path_of);
		return left.empty() || right.empty() ? "" : "(" + left + " " + node.name + " " + right + ")";
	}
	case NodeCode::FunctionCall: {
		bool aggregate = IsAggregateCall(node);
		if (!aggregate && !library_functions::FindLibraryFunction(node.name)) {
			return "";
		}
		std::vector<std::string> args;
		for (const auto &child : node.children) {
			if (aggregate && (child->code == NodeCode::Filters || child->code == NodeCode::Grouping ||
			                  (child->code == NodeCode::Constant && !child->name.empty()))) {
				continue;
			}
			const Node *value = child.get();
			std::string quantifier;
			if (aggregate && value->code == NodeCode::FunctionCall && value->name == "distinct" && value->size() == 1) {
				quantifier = "DISTINCT ";
				value = &value->Child(0);
			}
			std::string text = Written(*value, path_of);
			if (text.empty()) {
				return "";
			}
			args.push_back(quantifier + text);
		}
		if (aggregate && args.size() != 1) {
			return "";
		}
		std::string out = node.name + "(";
		for (size_t i = 0; i < args.size(); i++) {
			out += (i == 0 ? "" : ", ") + args[i];
		}
		return out + ")";
	}
	default:
		return "";
	}
}

} // namespace

std::string WrittenText(const Node &node, QueryState *state) {
	return Written(node, [&](const Node &column) { return state == nullptr ? "" : PathReadAs(*state, column); });
}

std::string WrittenTextOver(const Node &node, const Node &from) {
	// Each navigation of the FROM list: the alias it binds -> (the alias it leaves from, the member it follows).
	std::map<std::string, std::pair<std::string, std::string>> hops;
	for (const auto &item : from.children) {
		for (const auto &child : item->children) {
			const Node *column = child.get();
			if (column->code == NodeCode::Alias && column->size() == 1) {
				column = &column->Child(0);
			}
			if (column->code == NodeCode::Column) {
				hops[item->name] = {column->value, column->name};
			}
		}
	}
	std::function<std::string(const std::string &, size_t)> path = [&](const std::string &alias, size_t depth) {
		auto hop = hops.find(alias);
		if (hop == hops.end() || depth > hops.size()) {
			return alias;
		}
		return path(hop->second.first, depth + 1) + "." + hop->second.second;
	};
	return Written(node, [&](const Node &column) {
		return hops.count(column.value) == 0 ? "" : path(column.value, 0) + "." + column.name;
	});
}

std::string ShownText(const Node &node, const Sql &compiled) {
	if (!compiled.shown.empty()) {
		return compiled.shown;
	}
	const std::string text = WithoutNeedlessQuotes(compiled.text);
	// A library call's SQL stands in brackets of its own, which the database leaves out when it names a column.
	bool library_call = node.code == NodeCode::FunctionCall && library_functions::FindLibraryFunction(node.name);
	if (library_call && text.size() >= 2 && text.front() == '(' && text.back() == ')') {
		return text.substr(1, text.size() - 2);
	}
	return text;
}

namespace {

std::string At(const Node &node) {
	return " (AST offset " + std::to_string(node.offset) + ")";
}

} // namespace

[[noreturn]] void Refuse(const Node &node, const std::string &what) {
	throw CompileError("The " + std::string(ast::NodeCodeName(node.code)) + " node " + what + At(node) + ".");
}

void ExpectChildren(const Node &node, size_t count) {
	if (node.size() != count) {
		Refuse(node, "\"" + node.name + "\" needs " + std::to_string(count) + " child nodes but has " +
		                 std::to_string(node.size()));
	}
}

namespace {

bool IsBooleanShaped(const Node &node);

// A call whose SQL value is BOOLEAN: a negation, a library function that is a condition (startswith, like,
// regex_match, ...), a cast to BOOLEAN, or a coalesce whose first argument is a condition.
bool IsConditionCall(const Node &node) {
	if (node.name == "NOT") {
		return true;
	}
	std::string lower = sql::ToLower(node.name);
	if (lower == "coalesce") {
		return node.size() > 0 && IsBooleanShaped(node.Child(0));
	}
	if (lower == "cast" || lower == "try_cast") {
		if (node.size() != 2 || node.Child(1).code != NodeCode::Constant) {
			return false;
		}
		std::string type = sql::ToLower(node.Child(1).value);
		return type == "'boolean'" || type == "'bool'";
	}
	auto function = library_functions::FindLibraryFunction(node.name);
	if (!function) {
		function = library_functions::FindLibraryFunction(lower);
	}
	return function && function->condition;
}

bool IsBooleanShaped(const Node &node) {
	switch (node.code) {
	case NodeCode::InfixOperator:
		return sql::IsComparisonOperator(node.name);
	case NodeCode::Conjunction:
	case NodeCode::Disjunction:
	case NodeCode::PostfixOperator:
	case NodeCode::RelationshipCall:
	case NodeCode::ValueRelationshipCall:
		return true;
	case NodeCode::FunctionCall:
		return IsConditionCall(node);
	default:
		return false;
	}
}

} // namespace

bool IsAggregateWord(const std::string &lower) {
	static const char *const WORDS[] = {"count", "sum", "min", "max", "avg", "product", "stddev_samp", "string_join"};
	for (const char *word : WORDS) {
		if (lower == word) {
			return true;
		}
	}
	auto row = library_functions::FindLibraryFunction(lower);
	return row && row->aggregate && !row->sql_function.empty();
}

namespace {

// The text of a quoted CONSTANT value ('...' with doubled quotes), or nullopt for any other value.
std::optional<std::string> QuotedText(const std::string &value) {
	if (value.size() < 2 || value.front() != '\'' || value.back() != '\'') {
		return std::nullopt;
	}
	std::string text;
	for (size_t i = 1; i + 1 < value.size(); i++) {
		text.push_back(value[i]);
		if (value[i] == '\'' && i + 2 < value.size() && value[i + 1] == '\'') {
			i++;
		}
	}
	return text;
}

Sql Compile(QueryState &state, const Node &node, Context context);

} // namespace

Sql Joined(QueryState &state, const std::vector<const Node *> &nodes, const std::string &separator, Context context) {
	Sql out;
	for (size_t i = 0; i < nodes.size(); i++) {
		Sql part = Compile(state, *nodes[i], context);
		out.text += (i == 0 ? "" : separator) + part.text;
		MergeFlags(out, part);
	}
	return out;
}

std::vector<const Node *> Children(const Node &node) {
	std::vector<const Node *> out;
	for (const auto &child : node.children) {
		out.push_back(child.get());
	}
	return out;
}

namespace {

// An entity compared with a relationship member whose bridge stores qualified target keys is compared
// by its qualified key; empty text when `entity` and `member` are not such a pair.
Sql QualifiedKeyIfCompared(QueryState &state, const Node &member, const Node &entity) {
	if (member.code != NodeCode::Column || !member.children.empty() || entity.code != NodeCode::Scan ||
	    entity.value == "Primitive" || !MemberHoldsQualifiedKeys(state, member.value, member.name)) {
		return Sql {};
	}
	return QualifiedAliasKey(state, entity.name, entity);
}

bool IsBoundPrimitive(const QueryState &state, const std::string &name);

// X.values(s, v): v is X's solved value in solution s, read from the variable's solution table by the
// instance's key. An unbound primitive v is bound to that value; anything else is compared with it.
Sql CompileSolutionValues(QueryState &state, const Node &node) {
	ExpectChildren(node, 3);
	const Node &variable = node.Child(0);
	if (variable.code != NodeCode::Scan || variable.value == "Primitive") {
		Refuse(node, "reads solved values of something that is not a decision variable");
	}
	auto solution = state.shared.catalog.FindConcept("vesk_sol_" + sql::ToLower(variable.value));
	if (!solution) {
		Refuse(node, "reads solved values of \"" + variable.value + "\", which is not a decision variable");
	}
	Sql key = AliasKey(state, variable.name, variable);
	Sql index = Compile(state, node.Child(2), Context::Value);
	Sql value;
	value.text = "(SELECT vesk_sol.val FROM " + sql::Ident(solution->table) +
	             " AS vesk_sol WHERE vesk_sol.key_id = CAST(" + key.text +
	             " AS VARCHAR) AND vesk_sol.sol_index = " + index.text + ")";
	MergeFlags(value, key);
	MergeFlags(value, index);
	const Node &value_node = node.Child(1);
	Sql out;
	if (value_node.code == NodeCode::Scan && value_node.value == "Primitive" &&
	    !IsBoundPrimitive(state, value_node.name)) {
		state.primitive_bindings[value_node.name] = value;
		out.text = "(" + value.text + " IS NOT NULL)";
		MergeFlags(out, value);
		return out;
	}
	Sql target = Compile(state, value_node, Context::Value);
	out.text = "(" + target.text + " = " + value.text + ")";
	MergeFlags(out, target);
	MergeFlags(out, value);
	return out;
}

Sql CompileInfix(QueryState &state, const Node &node) {
	if (node.name == "vesk_values") {
		return CompileSolutionValues(state, node);
	}
	ExpectChildren(node, 2);
	auto op = sql::InfixOperatorSql(node.name);
	if (!op) {
		Refuse(node, "has the operator \"" + node.name + "\", which is not an allowed operator");
	}
	Sql left = QualifiedKeyIfCompared(state, node.Child(1), node.Child(0));
	if (left.text.empty()) {
		left = Compile(state, node.Child(0), Context::Value);
	}
	const Node &right_node = node.Child(1);
	Sql out;
	if (*op == "IN" || *op == "NOT IN") {
		Sql right;
		if (right_node.code == NodeCode::List) {
			if (right_node.size() == 0) {
				out.text = *op == "IN" ? "FALSE" : "TRUE";
				MergeFlags(out, left);
				out.text = "(" + left.text + " IS NULL AND FALSE OR " + out.text + ")";
				return out;
			}
			right = Joined(state, Children(right_node), ", ", Context::Value);
		} else if (right_node.code == NodeCode::Query || right_node.code == NodeCode::UnionQuery) {
			right.text = CompileNestedQuery(state, right_node);
		} else {
			right = Compile(state, right_node, Context::Value);
		}
		out.text = "(" + left.text + " " + *op + " (" + right.text + "))";
		MergeFlags(out, left);
		MergeFlags(out, right);
		return out;
	}
	Sql right = QualifiedKeyIfCompared(state, node.Child(0), right_node);
	if (right.text.empty()) {
		right = Compile(state, right_node, Context::Value);
	}
	out.text = "(" + left.text + " " + *op + " " + right.text + ")";
	MergeFlags(out, left);
	MergeFlags(out, right);
	// A value read through the engine's own aliases (a link's value, read by a subquery over its bridge) would name
	// the column by SQL the user never wrote: the whole is named by the operands as shown.
	bool reads_own_aliases = left.text.find('\x01') != std::string::npos || right.text.find('\x01') != std::string::npos ||
	                         left.engine_text || right.engine_text;
	if (reads_own_aliases && (!left.shown.empty() || !right.shown.empty())) {
		out.shown = "(" + ShownText(node.Child(0), left) + " " + *op + " " + ShownText(right_node, right) + ")";
	}
	return out;
}

Sql CompileConstant(const Node &node) {
	if (!node.name.empty()) {
		Refuse(node, "is the option \"" + node.name + "\", which is not a value");
	}
	auto literal = sql::RenderConstant(node.value);
	if (!literal) {
		Refuse(node,
		       "holds \"" + node.value + "\", which is not a literal (a number, a quoted text, True, False or null)");
	}
	Sql sql;
	sql.text = *literal;
	return sql;
}

Sql CompileLibraryCall(QueryState &state, const Node &node) {
	auto function = library_functions::FindLibraryFunction(node.name);
	if (!function) {
		function = library_functions::FindLibraryFunction(sql::ToLower(node.name));
	}
	if (!function) {
		Refuse(node, "calls \"" + node.name + "\", which is not a library function");
	}
	std::vector<library_functions::LibraryCallArgument> args;
	Sql out;
	std::vector<std::string> shown_args;
	// A call whose SQL is not the library function of that name is named as the user wrote it.
	bool renamed = !function->sql_function.empty() && sql::ToLower(function->sql_function) != sql::ToLower(node.name);
	bool shown_differs = !function->sql_template.empty() || renamed;
	for (const auto &child : node.children) {
		Sql compiled = Compile(state, *child, Context::Value);
		MergeFlags(out, compiled);
		shown_differs = shown_differs || !compiled.shown.empty();
		shown_args.push_back(WithoutNeedlessQuotes(ShownText(*child, compiled), true));
		library_functions::LibraryCallArgument arg;
		arg.sql = compiled.text;
		if (child->code == NodeCode::Constant && child->name.empty()) {
			const std::string &value = child->value;
			if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
				std::string text;
				for (size_t i = 1; i + 1 < value.size(); i++) {
					text.push_back(value[i]);
					if (value[i] == '\'' && i + 2 < value.size() && value[i + 1] == '\'') {
						i++;
					}
				}
				arg.text = text;
			} else if (sql::RenderConstant(value) && value.find_first_of("0123456789") != std::string::npos &&
			           value.find_first_not_of("+-.0123456789eE") == std::string::npos) {
				arg.number = value;
			}
		}
		args.push_back(std::move(arg));
	}
	try {
		out.text = "(" + library_functions::RenderLibraryCall(*function, args) + ")";
	} catch (const library_functions::LibraryCallError &error) {
		std::string reason = error.what();
		if (!reason.empty() && reason.back() == '.') {
			reason.pop_back(); // the refusal ends the sentence
		}
		Refuse(node, "calls \"" + node.name + "\" wrongly: " + reason);
	}
	if (function->aggregate) {
		out.aggregate = true;
	}
	if (function->window) {
		out.window = true;
	}
	if (shown_differs) {
		out.shown = node.name + "(";
		for (size_t i = 0; i < shown_args.size(); i++) {
			out.shown += (i == 0 ? "" : ", ") + shown_args[i];
		}
		out.shown += ")";
	}
	return out;
}

Sql CompileFunctionCall(QueryState &state, const Node &node, Context context) {
	const std::string &word = node.name;
	if (word == "NOT") {
		ExpectChildren(node, 1);
		const Node &operand = node.Child(0);
		if (operand.code == NodeCode::PostfixOperator && operand.name == "IS NOT NULL" && operand.size() == 1) {
			// The plain form: the database pushes an IS NULL into its scan, not a negated IS NOT NULL.
			Sql value = Compile(state, operand.Child(0), Context::Value);
			value.text = "(" + value.text + " IS NULL)";
			return value;
		}
		Sql inner = Compile(state, operand, Context::Condition);
		Sql out = inner;
		out.text = "(NOT " + inner.text + ")";
		return out;
	}
	if (word.empty()) {
		// One arm of a case chain: the value when every condition holds.
		if (node.size() == 0) {
			Refuse(node, "is a case arm without a value");
		}
		Sql value = Compile(state, node.Child(0), Context::Value);
		Sql out;
		MergeFlags(out, value);
		std::string conditions;
		for (size_t i = 1; i < node.size(); i++) {
			const Node &child = node.Child(i);
			if (child.code != NodeCode::Filters) {
				Refuse(node, "is a case arm with an unexpected child");
			}
			Sql conds = Joined(state, Children(child), " AND ", Context::Condition);
			MergeFlags(out, conds);
			if (!conds.text.empty()) {
				conditions += (conditions.empty() ? "" : " AND ") + conds.text;
			}
		}
		out.text =
		    conditions.empty() ? value.text : "CASE WHEN " + conditions + " THEN " + value.text + " ELSE NULL END";
		return out;
	}
	if (word == "raw_source") {
		// The query author's own SQL text, trusted as the SQL they run on the connection themselves, spliced as one
		// parenthesised expression. It must never carry outside input; nothing else bypasses the allow-list.
		if (node.size() != 1 || node.Child(0).code != NodeCode::Constant || !node.Child(0).name.empty()) {
			Refuse(node, "\"raw_source\" takes exactly one SQL text");
		}
		auto source = QuotedText(node.Child(0).value);
		if (!source || source->find_first_not_of(" \t\r\n") == std::string::npos) {
			Refuse(node, "\"raw_source\" takes exactly one SQL text");
		}
		Sql out;
		out.text = "(" + *source + ")";
		return out;
	}
	if (word == "coalesce") {
		if (node.size() == 0) {
			Refuse(node, "\"coalesce\" needs at least one argument");
		}
		Sql args = Joined(state, Children(node), ", ", Context::Value);
		args.text = "coalesce(" + args.text + ")";
		return args;
	}
	if (word == "join") {
		if (node.size() < 2) {
			Refuse(node, "\"join\" needs a separator and at least one item");
		}
		Sql args = Joined(state, Children(node), ", ", Context::Value);
		args.text = "concat_ws(" + args.text + ")";
		return args;
	}
	if (word == "distinct") {
		Refuse(node, "\"distinct\" may only stand as a projection or inside an aggregate");
	}
	std::string lower = sql::ToLower(word);
	if (IsAggregateWord(lower)) {
		return CompileAggregate(state, node, lower);
	}
	bool matched = false;
	Sql window = CompileWindow(state, node, word, matched);
	if (matched) {
		return window;
	}
	if (word == "sort_keys" || word.rfind("sort_key_", 0) == 0 || word == "string_join_sep" || word == "lag_offset" ||
	    word == "lag_default" || word == "window_index") {
		Refuse(node, "\"" + word + "\" stands where a value was expected");
	}
	(void)context;
	return CompileLibraryCall(state, node);
}

Sql CompileRelationshipCall(QueryState &state, const Node &node) {
	if (node.size() == 0 || node.Child(0).code != NodeCode::Constant) {
		Refuse(node, "\"" + node.name + "\" has no target alias");
	}
	for (const auto &child : node.children) {
		if (child->code == NodeCode::Options) {
			Refuse(node, "\"" + node.name +
			                 "\" calls a graph algorithm under OR, NOT or inside a value; a graph call must stand as a "
			                 "filter of its own");
		}
	}
	auto link = ResolveLink(state, node.name, node.value, node.Child(0).value, node);
	return LinkCondition(state, link, {});
}

bool IsBoundPrimitive(const QueryState &state, const std::string &name) {
	for (const QueryState *s = &state; s != nullptr; s = s->parent) {
		if (s->primitive_bindings.count(name) != 0) {
			return true;
		}
	}
	return false;
}

// A value link's conditions on its bridge row, besides the two ends: the value (unless the call binds it) and the
// index roles.
struct ValueLinkParts {
	RelationshipLink link;
	std::vector<Sql> extra;
	// The primitive variable in the value place that nothing bound yet; empty when the value is compared.
	std::string bound_name;
};

ValueLinkParts ResolveValueLink(QueryState &state, const Node &node) {
	if (node.size() < 2 || node.Child(0).code != NodeCode::Constant) {
		Refuse(node, "\"" + node.name + "\" needs a target alias and a value");
	}
	ValueLinkParts parts;
	parts.link = ResolveLink(state, node.name, node.value, node.Child(0).value, node);
	const auto &mapping = parts.link.relationship.mapping;
	if (mapping.kind != catalog::MappingKind::JoinTable || !mapping.value_column) {
		Refuse(node, "\"" + node.name + "\" is not stored with a value column");
	}
	std::string bridge = HopAlias(parts.link.source_alias, parts.link.relationship.name, parts.link.target_alias);
	// A primitive variable in the value place that nothing bound yet is bound here, to the value of the bridge row
	// of the pair, rather than compared.
	const Node &value_node = node.Child(1);
	bool binds_value = value_node.code == NodeCode::Scan && value_node.value == "Primitive" &&
	                   !IsBoundPrimitive(state, value_node.name);
	if (binds_value) {
		parts.bound_name = value_node.name;
	} else {
		Sql value = Compile(state, value_node, Context::Value);
		value.text = sql::QualifiedColumn(bridge, *mapping.value_column) + " = " + value.text;
		parts.extra.push_back(value);
	}
	if (node.size() - 2 != mapping.index_keys.size()) {
		Refuse(node, "\"" + node.name + "\" gives " + std::to_string(node.size() - 2) + " index values for " +
		                 std::to_string(mapping.index_keys.size()) + " index roles");
	}
	for (size_t i = 2; i < node.size(); i++) {
		Sql index = Compile(state, node.Child(i), Context::Value);
		index.text = sql::QualifiedColumn(bridge, mapping.index_keys[i - 2]) + " = " + index.text;
		parts.extra.push_back(index);
	}
	return parts;
}

Sql CompileValueRelationshipCall(QueryState &state, const Node &node) {
	ValueLinkParts parts = ResolveValueLink(state, node);
	if (!parts.bound_name.empty()) {
		state.primitive_bindings[parts.bound_name] = LinkValue(state, parts.link, parts.extra);
	}
	return LinkCondition(state, parts.link, parts.extra);
}

Sql CompileDisjunction(QueryState &state, const Node &node, Context context) {
	ExpectChildren(node, 2);
	const Node &left_node = node.Child(0);
	// "|" after a value (an optional member, an aggregate, a literal) is a default, not OR; after a condition (a
	// comparison, a call whose value is BOOLEAN) it is OR.
	bool is_default =
	    !IsBooleanShaped(left_node) && !(context == Context::Condition && left_node.code == NodeCode::Column);
	Sql left = Compile(state, left_node, is_default ? Context::Value : Context::Condition);
	Sql right = Compile(state, node.Child(1), is_default ? Context::Value : Context::Condition);
	Sql out;
	out.text =
	    is_default ? "coalesce(" + left.text + ", " + right.text + ")" : "(" + left.text + " OR " + right.text + ")";
	MergeFlags(out, left);
	MergeFlags(out, right);
	return out;
}

Sql Compile(QueryState &state, const Node &node, Context context) {
	RefuseWhenStackIsNearlyFull();
	if (auto replaced = state.replaced.find(&node); replaced != state.replaced.end()) {
		Sql sql;
		sql.text = replaced->second;
		if (auto deps = state.replaced_deps.find(&node); deps != state.replaced_deps.end()) {
			sql.deps = deps->second;
		}
		sql.subquery = state.replaced_subqueries.count(&node) != 0;
		// Named as the user wrote the value it stands for, never by the engine's relation it reads.
		if (auto shown = state.replaced_shown.find(&node); shown != state.replaced_shown.end()) {
			sql.shown = shown->second;
		} else if (IsAggregateCall(node) && sql.text.rfind('#', 0) != 0) {
			sql.shown = WrittenText(node, &state);
		}
		sql.engine_text = !sql.shown.empty();
		return sql;
	}
	switch (node.code) {
	case NodeCode::Scan: {
		if (node.value == "Primitive") {
			for (QueryState *s = &state; s != nullptr; s = s->parent) {
				auto it = s->primitive_bindings.find(node.name);
				if (it != s->primitive_bindings.end()) {
					Sql bound = it->second;
					if (s != &state) {
						for (const auto &dep : bound.deps) {
							state.NoteOuterRead(s, dep);
						}
						bound.deps.clear();
					}
					return bound;
				}
			}
			Refuse(node, "reads the primitive variable \"" + node.name + "\", which no equality binds");
		}
		return AliasKey(state, node.name, node);
	}
	case NodeCode::Column: {
		std::vector<Sql> index_values;
		for (const auto &child : node.children) {
			index_values.push_back(Compile(state, *child, Context::Value));
		}
		Sql out = MemberColumn(state, node.value, node.name, index_values, node);
		for (const auto &index : index_values) {
			MergeFlags(out, index);
		}
		if (std::string path = PathReadAs(state, node); !path.empty() && out.shown.empty()) {
			out.shown = path;
			out.engine_text = true; // the hop's alias is the engine's
		}
		return out;
	}
	case NodeCode::InfixOperator:
		return CompileInfix(state, node);
	case NodeCode::Conjunction: {
		ExpectChildren(node, 2);
		Sql out = Joined(state, Children(node), " AND ", Context::Condition);
		out.text = "(" + out.text + ")";
		return out;
	}
	case NodeCode::Disjunction:
		return CompileDisjunction(state, node, context);
	case NodeCode::Constant:
		return CompileConstant(node);
	case NodeCode::FunctionCall:
		return CompileFunctionCall(state, node, context);
	case NodeCode::Alias: {
		ExpectChildren(node, 1);
		Sql out = Compile(state, node.Child(0), context);
		// A computed member read inside an expression: its value says how the member reads ("item.spend").
		if (!node.value.empty()) {
			out.shown = node.value;
			out.engine_text = true;
		}
		return out;
	}
	case NodeCode::PostfixOperator: {
		if (node.name != "IS NOT NULL") {
			Refuse(node, "has the operator \"" + node.name + "\"; only \"IS NOT NULL\" is allowed");
		}
		ExpectChildren(node, 1);
		Sql inner = Compile(state, node.Child(0), Context::Value);
		inner.text = "(" + inner.text + " IS NOT NULL)";
		return inner;
	}
	case NodeCode::Query:
	case NodeCode::UnionQuery: {
		Sql out;
		out.text = "(" + CompileNestedQuery(state, node) + ")";
		return out;
	}
	case NodeCode::RelationshipCall:
		return CompileRelationshipCall(state, node);
	case NodeCode::ValueRelationshipCall:
		return CompileValueRelationshipCall(state, node);
	case NodeCode::List: {
		Sql out = Joined(state, Children(node), ", ", Context::Value);
		out.text = "[" + out.text + "]";
		return out;
	}
	case NodeCode::EntityCreation:
		Refuse(node, "creates an entity, which a query cannot do");
	case NodeCode::Options:
		Refuse(node, "\"" + node.name + "\" stands where a value was expected");
	case NodeCode::Projections:
	case NodeCode::Filters:
	case NodeCode::Grouping:
	case NodeCode::FromList:
	case NodeCode::CommonTableExpressions:
		Refuse(node, "is a part of a query and stands where a value was expected");
	}
	Refuse(node, "has an unknown kind");
}

} // namespace

Sql CompileExpression(QueryState &state, const ast::Node &node, Context context) {
	return Compile(state, node, context);
}

std::vector<Sql> CompileSortKeys(QueryState &state, const std::vector<const ast::Node *> &keys, bool invert) {
	std::vector<Sql> out;
	for (const Node *key : keys) {
		if (key->code != NodeCode::FunctionCall || key->name.rfind("sort_key_", 0) != 0 || key->size() != 1) {
			Refuse(*key, "stands among sort keys but is no sort_key_ASC or sort_key_DESC node");
		}
		auto direction = sql::SortDirectionSql(key->name.substr(9));
		if (!direction) {
			Refuse(*key, "has the sort direction \"" + key->name.substr(9) + "\"; expected ASC or DESC");
		}
		if (invert) {
			direction = *direction == "ASC" ? "DESC" : "ASC";
		}
		Sql sql = Compile(state, key->Child(0), Context::Value);
		sql.text += " " + *direction + " NULLS LAST";
		out.push_back(sql);
	}
	return out;
}

std::string CompileNestedQuery(QueryState &state, const ast::Node &query) {
	return CompileQueryBlock(state.shared, &state, query);
}

void JoinValueRelationshipCall(QueryState &state, const Node &node) {
	ValueLinkParts parts = ResolveValueLink(state, node);
	auto value = AddValueLinkToJoins(state, parts.link, parts.extra);
	if (!value) {
		// The pair's bridge row is joined already (by another call on the same link): this call tests its own row.
		if (!parts.bound_name.empty()) {
			state.primitive_bindings[parts.bound_name] = LinkValue(state, parts.link, parts.extra);
		}
		Condition condition;
		condition.sql = LinkCondition(state, parts.link, parts.extra);
		state.conditions.push_back(std::move(condition));
		return;
	}
	if (!parts.bound_name.empty()) {
		state.primitive_bindings[parts.bound_name] = *value;
	}
}

} // namespace vesk::compiler
