#include "compiler/expression_compiler.hpp"

#include "compiler/binder.hpp"
#include "compiler/query_compiler.hpp"
#include "common/sql_writer.hpp"
#include "library_functions/library_call_sql.hpp"
#include "library_functions/library_functions.hpp"

namespace vesk::compiler {

using ast::Node;
using ast::NodeCode;

void MergeFlags(Sql &into, const Sql &from) {
	into.aggregate = into.aggregate || from.aggregate;
	into.window = into.window || from.window;
	into.deps.insert(from.deps.begin(), from.deps.end());
}

namespace {

std::string At(const Node &node) {
	return " (AST offset " + std::to_string(node.offset) + ")";
}

[[noreturn]] void Refuse(const Node &node, const std::string &what) {
	throw CompileError("The " + std::string(ast::NodeCodeName(node.code)) + " node " + what + At(node) + ".");
}

void ExpectChildren(const Node &node, size_t count) {
	if (node.size() != count) {
		Refuse(node, "\"" + node.name + "\" needs " + std::to_string(count) + " child nodes but has " +
		                 std::to_string(node.size()));
	}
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
		return node.name == "NOT";
	default:
		return false;
	}
}

}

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
	const Node &variable = node.child(0);
	if (variable.code != NodeCode::Scan || variable.value == "Primitive") {
		Refuse(node, "reads solved values of something that is not a decision variable");
	}
	auto solution = state.shared.catalog.find_concept("vesk_sol_" + sql::ToLower(variable.value));
	if (!solution) {
		Refuse(node, "reads solved values of \"" + variable.value + "\", which is not a decision variable");
	}
	Sql key = AliasKey(state, variable.name, variable);
	Sql index = Compile(state, node.child(2), Context::Value);
	Sql value;
	value.text = "(SELECT vesk_sol.val FROM " + sql::Ident(solution->table) + " AS vesk_sol WHERE vesk_sol.key_id = CAST(" +
	             key.text + " AS VARCHAR) AND vesk_sol.sol_index = " + index.text + ")";
	MergeFlags(value, key);
	MergeFlags(value, index);
	const Node &value_node = node.child(1);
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
	Sql left = QualifiedKeyIfCompared(state, node.child(1), node.child(0));
	if (left.text.empty()) {
		left = Compile(state, node.child(0), Context::Value);
	}
	const Node &right_node = node.child(1);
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
	Sql right = QualifiedKeyIfCompared(state, node.child(0), right_node);
	if (right.text.empty()) {
		right = Compile(state, right_node, Context::Value);
	}
	out.text = "(" + left.text + " " + *op + " " + right.text + ")";
	MergeFlags(out, left);
	MergeFlags(out, right);
	return out;
}

Sql CompileConstant(const Node &node) {
	if (!node.name.empty()) {
		Refuse(node, "is the option \"" + node.name + "\", which is not a value");
	}
	auto literal = sql::RenderConstant(node.value);
	if (!literal) {
		Refuse(node, "holds \"" + node.value + "\", which is not a literal (a number, a quoted text, True, False or null)");
	}
	Sql sql;
	sql.text = *literal;
	return sql;
}

// PARTITION BY and ORDER BY of a window from its GROUPING and sort_keys children.
std::string OverClause(QueryState &state, const Node *grouping, const Node *sort_keys, Sql &flags,
                       const std::string &frame) {
	std::string over = "OVER (";
	if (grouping != nullptr && grouping->size() > 0) {
		Sql parts = Joined(state, Children(*grouping), ", ", Context::Value);
		over += "PARTITION BY " + parts.text;
		MergeFlags(flags, parts);
	}
	if (sort_keys != nullptr && sort_keys->size() > 0) {
		auto keys = CompileSortKeys(state, Children(*sort_keys), false);
		over += std::string(over.size() > 6 ? " " : "") + "ORDER BY ";
		for (size_t i = 0; i < keys.size(); i++) {
			over += (i == 0 ? "" : ", ") + keys[i].text;
			MergeFlags(flags, keys[i]);
		}
		if (!frame.empty()) {
			over += " " + frame;
		}
	} else if (!frame.empty() && frame.find("UNBOUNDED FOLLOWING") != std::string::npos) {
		over += std::string(over.size() > 6 ? " " : "") + "ORDER BY 1 " + frame;
	}
	over += ")";
	return over;
}

struct WindowParts {
	const Node *argument = nullptr;
	const Node *grouping = nullptr;
	const Node *sort_keys = nullptr;
	const Node *offset = nullptr;
	const Node *fallback = nullptr;
	const Node *index = nullptr;
};

WindowParts SplitWindow(const Node &node) {
	WindowParts parts;
	for (const auto &child : node.children) {
		if (child->code == NodeCode::Grouping) {
			parts.grouping = child.get();
		} else if (child->code == NodeCode::FunctionCall && child->name == "sort_keys") {
			parts.sort_keys = child.get();
		} else if (child->code == NodeCode::FunctionCall && child->name == "lag_offset" && child->size() == 1) {
			parts.offset = &child->child(0);
		} else if (child->code == NodeCode::FunctionCall && child->name == "lag_default" && child->size() == 1) {
			parts.fallback = &child->child(0);
		} else if (child->code == NodeCode::FunctionCall && child->name == "window_index" && child->size() == 1) {
			parts.index = &child->child(0);
		} else if (parts.argument == nullptr) {
			parts.argument = child.get();
		} else {
			Refuse(node, "\"" + node.name + "\" has an unexpected extra child");
		}
	}
	return parts;
}

Sql WindowCall(QueryState &state, const Node &node, const std::string &function, bool needs_argument,
               const std::string &frame, const std::vector<std::string> &extra_args = {}) {
	WindowParts parts = SplitWindow(node);
	Sql out;
	std::string args;
	if (parts.argument != nullptr) {
		Sql arg = Compile(state, *parts.argument, Context::Value);
		MergeFlags(out, arg);
		args = arg.text;
	} else if (needs_argument) {
		Refuse(node, "\"" + node.name + "\" needs an argument");
	}
	for (const auto &extra : extra_args) {
		args += (args.empty() ? "" : ", ") + extra;
	}
	std::string over = OverClause(state, parts.grouping, parts.sort_keys, out, frame);
	out.text = function + "(" + args + ") " + over;
	out.aggregate = false;
	out.window = true;
	return out;
}

Sql CompileWindow(QueryState &state, const Node &node, const std::string &word, bool &matched) {
	matched = true;
	static const char *const RANKS[] = {"rank", "dense_rank", "percent_rank", "cume_dist", "row_number"};
	for (const char *rank : RANKS) {
		if (word == rank) {
			return WindowCall(state, node, rank, false, "");
		}
	}
	const std::string running = "ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW";
	const std::string whole = "ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING";
	if (word == "cumsum_asc") {
		return WindowCall(state, node, "sum", true, running);
	}
	if (word == "cummax_asc") {
		return WindowCall(state, node, "max", true, running);
	}
	if (word == "cummin_asc") {
		return WindowCall(state, node, "min", true, running);
	}
	static const std::pair<const char *, const char *> OVERS[] = {
	    {"sum_over", "sum"}, {"avg_over", "avg"}, {"min_over", "min"}, {"max_over", "max"}, {"count_over", "count"}};
	for (const auto &row : OVERS) {
		if (word == row.first) {
			WindowParts parts = SplitWindow(node);
			if (parts.argument == nullptr && word != "count_over") {
				Refuse(node, "\"" + word + "\" needs an argument");
			}
			Sql out;
			std::string arg = "*";
			if (parts.argument != nullptr) {
				Sql compiled = Compile(state, *parts.argument, Context::Value);
				MergeFlags(out, compiled);
				arg = compiled.text;
			}
			out.text = std::string(row.second) + "(" + arg + ") " + OverClause(state, parts.grouping, nullptr, out, "");
			out.window = true;
			out.aggregate = false;
			return out;
		}
	}
	if (word == "first_value" || word == "last_value" || word == "nth_value") {
		WindowParts parts = SplitWindow(node);
		std::vector<std::string> extra;
		Sql flags;
		if (word == "nth_value") {
			if (parts.index == nullptr) {
				Refuse(node, "\"nth_value\" needs a window_index child");
			}
			Sql index = Compile(state, *parts.index, Context::Value);
			MergeFlags(flags, index);
			extra.push_back(index.text);
		}
		Sql out = WindowCall(state, node, word, true, whole, extra);
		MergeFlags(out, flags);
		return out;
	}
	if (word == "lag" || word == "lead") {
		WindowParts parts = SplitWindow(node);
		std::vector<std::string> extra;
		Sql flags;
		std::string offset = "1";
		if (parts.offset != nullptr) {
			Sql compiled = Compile(state, *parts.offset, Context::Value);
			MergeFlags(flags, compiled);
			offset = compiled.text;
		}
		extra.push_back(offset);
		if (parts.fallback != nullptr) {
			Sql compiled = Compile(state, *parts.fallback, Context::Value);
			MergeFlags(flags, compiled);
			extra.push_back(compiled.text);
		}
		Sql out = WindowCall(state, node, word, true, "", extra);
		MergeFlags(out, flags);
		return out;
	}
	if (word == "top" || word == "bottom" || word == "top_distinct" || word == "bottom_distinct") {
		// A per-partition limit: the row's place within its partition, compared with the limit.
		auto limit = sql::RenderCount(node.value);
		if (!limit) {
			Refuse(node, "\"" + word + "\" has the limit \"" + node.value + "\", which is not a whole number");
		}
		WindowParts parts = SplitWindow(node);
		bool bottom = word.rfind("bottom", 0) == 0;
		bool distinct = word.find("distinct") != std::string::npos;
		Sql out;
		std::string over = "OVER (";
		if (parts.grouping != nullptr && parts.grouping->size() > 0) {
			Sql groups = Joined(state, Children(*parts.grouping), ", ", Context::Value);
			MergeFlags(out, groups);
			over += "PARTITION BY " + groups.text;
		}
		if (parts.sort_keys != nullptr && parts.sort_keys->size() > 0) {
			auto keys = CompileSortKeys(state, Children(*parts.sort_keys), bottom);
			over += std::string(over.size() > 6 ? " " : "") + "ORDER BY ";
			for (size_t i = 0; i < keys.size(); i++) {
				over += (i == 0 ? "" : ", ") + keys[i].text;
				MergeFlags(out, keys[i]);
			}
		}
		over += ")";
		out.text = std::string("(") + (distinct ? "dense_rank()" : "row_number()") + " " + over + " <= " + *limit + ")";
		out.aggregate = false;
		out.window = true;
		return out;
	}
	matched = false;
	return Sql {};
}

Sql CompileAggregate(QueryState &state, const Node &node, const std::string &word) {
	const Node *argument = nullptr;
	const Node *filters = nullptr;
	const Node *separator = nullptr;
	bool scalar = false;
	for (const auto &child : node.children) {
		if (child->code == NodeCode::Filters) {
			filters = child.get();
		} else if (child->code == NodeCode::Grouping) {
			// The query's grouping already holds the aggregate's own grouping.
		} else if (child->code == NodeCode::Constant && child->name == "vesk_scalar_agg") {
			scalar = child->value == "true";
		} else if (child->code == NodeCode::FunctionCall && child->name == "string_join_sep" && child->size() == 1) {
			separator = &child->child(0);
		} else if (argument == nullptr) {
			argument = child.get();
		} else {
			Refuse(node, "\"" + word + "\" has more than one argument");
		}
	}
	Sql out;
	std::string arg_text;
	bool distinct = false;
	bool count_marker = false;
	std::string counted_alias;
	if (argument != nullptr) {
		const Node *value = argument;
		if (value->code == NodeCode::FunctionCall && value->name == "distinct") {
			if (value->size() != 1) {
				Refuse(*value, "\"distinct\" inside an aggregate takes exactly one expression");
			}
			distinct = true;
			value = &value->child(0);
		}
		Sql arg = Compile(state, *value, Context::Value);
		if (arg.aggregate) {
			Refuse(node, "\"" + word + "\" has an aggregate inside its argument");
		}
		MergeFlags(out, arg);
		arg_text = arg.text;
		// Counting a concept counts its entities, however often joins repeat them. In a top-level block
		// the DISTINCT is decided once the block's joins are known.
		if (value->code == NodeCode::Scan && word == "count") {
			distinct = true;
			count_marker = state.FindAlias(value->name) != nullptr;
			counted_alias = value->name;
		}
		const AliasEntry *counted =
		    value->code == NodeCode::Scan && word == "count" ? state.FindAlias(value->name) : nullptr;
		if (counted != nullptr && counted->synthetic && state.aliases.size() == 1 && state.joins.empty()) {
			arg_text = "*";
			distinct = false;
			count_marker = false;
		}
	}
	std::string function = word == "string_join" ? "string_agg" : word;
	if (auto row = library_functions::FindLibraryFunction(word); row && row->aggregate && !row->sql_function.empty()) {
		function = row->sql_function;
	}
	std::string call;
	if (word == "count" && argument == nullptr) {
		call = "count(*)";
	} else {
		if (argument == nullptr) {
			Refuse(node, "\"" + word + "\" needs an argument");
		}
		std::string quantifier =
		    count_marker ? CountDistinctMarker(counted_alias) : std::string(distinct ? "DISTINCT " : "");
		call = function + "(" + quantifier + arg_text;
		if (word == "string_join") {
			Sql sep;
			sep.text = "''";
			if (separator != nullptr) {
				sep = Compile(state, *separator, Context::Value);
			}
			call += ", " + sep.text;
			MergeFlags(out, sep);
		}
		call += ")";
	}
	if (filters != nullptr && filters->size() > 0 && state.filters_in_where != &node) {
		Sql conditions = Joined(state, Children(*filters), " AND ", Context::Condition);
		call += " FILTER (WHERE " + conditions.text + ")";
		MergeFlags(out, conditions);
	}
	out.window = false;
	out.aggregate = true;
	if (scalar && state.grouped) {
		state.scalar_aggregates.push_back(call);
		Sql placeholder;
		placeholder.text = ScalarPlaceholder(state.scalar_aggregates.size() - 1);
		return placeholder;
	}
	out.text = call;
	return out;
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
	for (const auto &child : node.children) {
		Sql compiled = Compile(state, *child, Context::Value);
		MergeFlags(out, compiled);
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
		Refuse(node, "calls \"" + node.name + "\" wrongly: " + error.what());
	}
	if (function->aggregate) {
		out.aggregate = true;
	}
	if (function->window) {
		out.window = true;
	}
	return out;
}

Sql CompileFunctionCall(QueryState &state, const Node &node, Context context) {
	const std::string &word = node.name;
	if (word == "NOT") {
		ExpectChildren(node, 1);
		Sql inner = Compile(state, node.child(0), Context::Condition);
		Sql out = inner;
		out.text = "(NOT " + inner.text + ")";
		return out;
	}
	if (word.empty()) {
		// One arm of a case chain: the value when every condition holds.
		if (node.size() == 0) {
			Refuse(node, "is a case arm without a value");
		}
		Sql value = Compile(state, node.child(0), Context::Value);
		Sql out;
		MergeFlags(out, value);
		std::string conditions;
		for (size_t i = 1; i < node.size(); i++) {
			const Node &child = node.child(i);
			if (child.code != NodeCode::Filters) {
				Refuse(node, "is a case arm with an unexpected child");
			}
			Sql conds = Joined(state, Children(child), " AND ", Context::Condition);
			MergeFlags(out, conds);
			if (!conds.text.empty()) {
				conditions += (conditions.empty() ? "" : " AND ") + conds.text;
			}
		}
		out.text = conditions.empty() ? value.text : "CASE WHEN " + conditions + " THEN " + value.text + " ELSE NULL END";
		return out;
	}
	if (word == "raw_source") {
		// The query author's own SQL text, trusted as the SQL they run on the connection themselves, spliced as one
		// parenthesised expression. It must never carry outside input; nothing else bypasses the allow-list.
		if (node.size() != 1 || node.child(0).code != NodeCode::Constant || !node.child(0).name.empty()) {
			Refuse(node, "\"raw_source\" takes exactly one SQL text");
		}
		auto source = QuotedText(node.child(0).value);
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
	if (word == "sort_keys" || word.rfind("sort_key_", 0) == 0 || word == "string_join_sep" ||
	    word == "lag_offset" || word == "lag_default" || word == "window_index") {
		Refuse(node, "\"" + word + "\" stands where a value was expected");
	}
	(void)context;
	return CompileLibraryCall(state, node);
}

Sql CompileRelationshipCall(QueryState &state, const Node &node) {
	if (node.size() == 0 || node.child(0).code != NodeCode::Constant) {
		Refuse(node, "\"" + node.name + "\" has no target alias");
	}
	for (const auto &child : node.children) {
		if (child->code == NodeCode::Options) {
			Refuse(node, "\"" + node.name + "\" calls a graph algorithm under OR, NOT or inside a value; a graph call must stand as a filter of its own");
		}
	}
	auto link = ResolveLink(state, node.name, node.value, node.child(0).value, node);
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

Sql CompileValueRelationshipCall(QueryState &state, const Node &node) {
	if (node.size() < 2 || node.child(0).code != NodeCode::Constant) {
		Refuse(node, "\"" + node.name + "\" needs a target alias and a value");
	}
	auto link = ResolveLink(state, node.name, node.value, node.child(0).value, node);
	const auto &mapping = link.relationship.mapping;
	if (mapping.kind != catalog::MappingKind::JoinTable || !mapping.value_column) {
		Refuse(node, "\"" + node.name + "\" is not stored with a value column");
	}
	std::string bridge = HopAlias(link.source_alias, link.relationship.name, link.target_alias);
	std::vector<Sql> extra;
	// A primitive variable in the value place that nothing bound yet is bound here, to the value of the one bridge
	// row of the pair (the bridge's key is its ends and index roles), rather than compared.
	const Node &value_node = node.child(1);
	bool binds_value = value_node.code == NodeCode::Scan && value_node.value == "Primitive" &&
	                   !IsBoundPrimitive(state, value_node.name);
	if (!binds_value) {
		Sql value = Compile(state, value_node, Context::Value);
		value.text = sql::QualifiedColumn(bridge, *mapping.value_column) + " = " + value.text;
		extra.push_back(value);
	}
	if (node.size() - 2 != mapping.index_keys.size()) {
		Refuse(node, "\"" + node.name + "\" gives " + std::to_string(node.size() - 2) + " index values for " +
		                 std::to_string(mapping.index_keys.size()) + " index roles");
	}
	for (size_t i = 2; i < node.size(); i++) {
		Sql index = Compile(state, node.child(i), Context::Value);
		index.text = sql::QualifiedColumn(bridge, mapping.index_keys[i - 2]) + " = " + index.text;
		extra.push_back(index);
	}
	if (binds_value) {
		state.primitive_bindings[value_node.name] = LinkValue(state, link, extra);
	}
	return LinkCondition(state, link, extra);
}

Sql CompileDisjunction(QueryState &state, const Node &node, Context context) {
	ExpectChildren(node, 2);
	const Node &left_node = node.child(0);
	// "|" after a value (an optional member, an aggregate, a literal) is a default, not OR.
	bool is_default = !IsBooleanShaped(left_node) &&
	                  !(context == Context::Condition && left_node.code == NodeCode::Column);
	Sql left = Compile(state, left_node, is_default ? Context::Value : Context::Condition);
	Sql right = Compile(state, node.child(1), is_default ? Context::Value : Context::Condition);
	Sql out;
	out.text = is_default ? "coalesce(" + left.text + ", " + right.text + ")" : "(" + left.text + " OR " + right.text + ")";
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
	case NodeCode::Alias:
		ExpectChildren(node, 1);
		return Compile(state, node.child(0), context);
	case NodeCode::PostfixOperator: {
		if (node.name != "IS NOT NULL") {
			Refuse(node, "has the operator \"" + node.name + "\"; only \"IS NOT NULL\" is allowed");
		}
		ExpectChildren(node, 1);
		Sql inner = Compile(state, node.child(0), Context::Value);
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
		Sql sql = Compile(state, key->child(0), Context::Value);
		sql.text += " " + *direction + " NULLS LAST";
		out.push_back(sql);
	}
	return out;
}

std::string CompileNestedQuery(QueryState &state, const ast::Node &query) {
	return CompileQueryBlock(state.shared, &state, query);
}

} // namespace vesk::compiler
