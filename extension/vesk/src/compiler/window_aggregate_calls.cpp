// Aggregate and window function calls: their OVER clauses, frames, arguments, filters and groupings.
#include "compiler/expression_parts.hpp"

#include "compiler/ast_queries.hpp"
#include "compiler/binder.hpp"
#include "compiler/query_compiler.hpp"
#include "common/sql_writer.hpp"
#include "library_functions/library_call_sql.hpp"
#include "library_functions/library_functions.hpp"

#include <algorithm>

namespace vesk::compiler {

using ast::Node;
using ast::NodeCode;

namespace {

bool EndsWith(const std::string &text, const std::string &suffix) {
	return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The ORDER BY list of a window's sort keys (inverted for a bottom limit).
//
// A row number compared with 1 is one row per partition, which DuckDB (1.5) computes as an arg_min / arg_max
// aggregate instead of a window; over a missing sort value that aggregate can keep the wrong row. One sort key is
// then written as a struct that is never missing, whether the value is present first, the value second: the same
// order (present values first, as NULLS LAST gives), and the same fast aggregate. `written`, when given, receives the
// list as the keys read, which names the column.
std::string OrderByList(QueryState &state, const Node &sort_keys, bool invert, bool one_row_number, Sql &flags,
                        std::string *written = nullptr) {
	auto keys = CompileSortKeys(state, Children(sort_keys), invert);
	std::string order = "ORDER BY ";
	for (size_t i = 0; i < keys.size(); i++) {
		order += (i == 0 ? "" : ", ") + keys[i].text;
		MergeFlags(flags, keys[i]);
	}
	if (written != nullptr) {
		*written = order;
	}
	static const std::string DESCENDING = " DESC NULLS LAST";
	static const std::string ASCENDING = " ASC NULLS LAST";
	if (one_row_number && keys.size() == 1) {
		const std::string &text = keys.front().text;
		bool descending = EndsWith(text, DESCENDING);
		if (descending || EndsWith(text, ASCENDING)) {
			std::string value = text.substr(0, text.size() - (descending ? DESCENDING : ASCENDING).size());
			return descending ? "ORDER BY {'present': (" + value + ") IS NOT NULL, 'value': " + value + "} DESC"
			                  : "ORDER BY {'missing': (" + value + ") IS NULL, 'value': " + value + "} ASC";
		}
	}
	return order;
}

// PARTITION BY and ORDER BY of a window from its GROUPING and sort_keys children; `written`, when given, receives
// the clause with the ORDER BY list as the keys read.
std::string OverClause(QueryState &state, const Node *grouping, const Node *sort_keys, Sql &flags,
                       const std::string &frame, bool row_number = false, std::string *written = nullptr) {
	std::string over = "OVER (";
	if (grouping != nullptr && grouping->size() > 0) {
		Sql parts = Joined(state, Children(*grouping), ", ", Context::Value);
		over += "PARTITION BY " + parts.text;
		MergeFlags(flags, parts);
	}
	std::string as_read = over;
	if (sort_keys != nullptr && sort_keys->size() > 0) {
		std::string separator = over.size() > 6 ? " " : "";
		std::string order_as_read;
		over += separator + OrderByList(state, *sort_keys, false, row_number, flags, &order_as_read);
		as_read += separator + order_as_read;
		if (!frame.empty()) {
			over += " " + frame;
			as_read += " " + frame;
		}
	} else if (!frame.empty() && frame.find("UNBOUNDED FOLLOWING") != std::string::npos) {
		over += std::string(over.size() > 6 ? " " : "") + "ORDER BY 1 " + frame;
		as_read = over;
	}
	over += ")";
	if (written != nullptr) {
		*written = as_read + ")";
	}
	return over;
}

struct WindowParts {
	const Node *argument = nullptr;
	const Node *grouping = nullptr;
	const Node *sort_keys = nullptr;
	const Node *offset = nullptr;
	const Node *fallback = nullptr;
	const Node *index = nullptr;
	// The window form the library gives a grouped aggregate beside rows: named as that aggregate.
	bool grouped_form = false;
};

WindowParts SplitWindow(const Node &node) {
	WindowParts parts;
	for (const auto &child : node.children) {
		if (child->code == NodeCode::Constant && child->name == "vesk_grouped_form") {
			parts.grouped_form = child->value == "true";
		} else if (child->code == NodeCode::Grouping) {
			parts.grouping = child.get();
		} else if (child->code == NodeCode::FunctionCall && child->name == "sort_keys") {
			parts.sort_keys = child.get();
		} else if (child->code == NodeCode::FunctionCall && child->name == "lag_offset" && child->size() == 1) {
			parts.offset = &child->Child(0);
		} else if (child->code == NodeCode::FunctionCall && child->name == "lag_default" && child->size() == 1) {
			parts.fallback = &child->Child(0);
		} else if (child->code == NodeCode::FunctionCall && child->name == "window_index" && child->size() == 1) {
			parts.index = &child->Child(0);
		} else if (parts.argument == nullptr) {
			parts.argument = child.get();
		} else {
			Refuse(node, "\"" + node.name + "\" has an unexpected extra child");
		}
	}
	return parts;
}

// The whole's aggregate `call` that a filter compares each row with, as a scalar subquery over the rows the block's
// other row filters keep (resolved at emit). DuckDB (1.5) can fail on the window over all rows in QUALIFY after an
// insert ("Attempted to access index 0 within vector of size 0"); the subquery is the same value.
Sql WholeAggregateOfRowFilter(QueryState &state, const std::string &call, const Sql &argument) {
	auto same = std::find_if(state.scalar_aggregates.begin(), state.scalar_aggregates.end(),
	                         [&](const BlockAggregate &a) { return a.in_row_filter && a.call == call; });
	if (same == state.scalar_aggregates.end()) {
		BlockAggregate whole;
		whole.call = call;
		whole.in_row_filter = true;
		state.scalar_aggregates.push_back(std::move(whole));
		same = state.scalar_aggregates.end() - 1;
	}
	Sql placeholder;
	placeholder.text = ScalarPlaceholder(static_cast<size_t>(same - state.scalar_aggregates.begin()));
	// Tested after the joins, never in a join's ON: its subquery reads the rows of the whole block.
	placeholder.subquery = true;
	placeholder.whole_comparison = true;
	placeholder.shown = argument.shown;
	placeholder.engine_text = true;
	return placeholder;
}

Sql WindowCall(QueryState &state, const Node &node, const std::string &function, bool needs_argument,
               const std::string &frame, const std::vector<std::string> &extra_args = {}) {
	WindowParts parts = SplitWindow(node);
	Sql out;
	std::string args;
	if (parts.argument != nullptr) {
		Sql arg = CompileExpression(state, *parts.argument, Context::Value);
		MergeFlags(out, arg);
		args = arg.text;
	} else if (needs_argument) {
		Refuse(node, "\"" + node.name + "\" needs an argument");
	}
	for (const auto &extra : extra_args) {
		args += (args.empty() ? "" : ", ") + extra;
	}
	std::string written;
	std::string over = OverClause(state, parts.grouping, parts.sort_keys, out, frame, function == "row_number", &written);
	out.text = function + "(" + args + ") " + over;
	if (written != over) {
		// Named as its keys read, not by the form its one-row filter takes.
		Sql as_read;
		as_read.text = function + "(" + args + ") " + written;
		out.shown = ShownText(node, as_read);
	}
	out.over_groups = out.over_groups || out.aggregate;
	out.aggregate = false;
	out.window = true;
	out.orders_rows = true;
	return out;
}

// An aggregate has one value per group of its query's rows, and no grouping of those values of its own. Its window
// form over the inner aggregate computes the outer one over the inner one's groups, which is what such a call means.
[[noreturn]] void RefuseAggregateOfAggregate(const Node &node, const std::string &word) {
	static const char *const WINDOWED[] = {"count", "sum", "avg", "min", "max"};
	bool windowed = std::any_of(std::begin(WINDOWED), std::end(WINDOWED), [&](const char *w) { return word == w; });
	std::string advice =
	    windowed ? " To aggregate the values another aggregate has per group, write the window form over it: " + word +
	                   "_over(<aggregate>).per(<keys>) in place of " + word +
	                   "(<aggregate>).per(<keys>); it computes over the other aggregate's groups and keeps the query's."
	             : " Only count, sum, avg, min and max have a window form (count_over, sum_over, avg_over, min_over, "
	               "max_over) that aggregates the values another aggregate has per group; for \"" +
	                   word + "\", select the inner aggregate in a query of its own and aggregate that query's column, as in " +
	                   word + "(union(<query>)[<column>]).";
	throw CompileError("The " + std::string(ast::NodeCodeName(node.code)) + " node \"" + word +
	                   "\" has an aggregate inside its argument (AST offset " + std::to_string(node.offset) + ")." +
	                   advice);
}

// An aggregate's argument: `distinct(x)` reads x's values once each, and `distinct(x, y)` each (x, y) row once,
// which only a count can take (as one row value). `value` is the node whose values are read.
struct AggregateArgument {
	Sql sql;
	bool distinct = false;
	const Node *value = nullptr;
};

AggregateArgument CompileAggregateArgument(QueryState &state, const Node &argument, const std::string &word) {
	AggregateArgument out;
	out.value = &argument;
	if (argument.code != NodeCode::FunctionCall || argument.name != "distinct") {
		out.sql = CompileExpression(state, argument, Context::Value);
		return out;
	}
	if (argument.size() == 0) {
		Refuse(argument, "\"distinct\" inside an aggregate needs an expression");
	}
	out.distinct = true;
	if (argument.size() == 1) {
		out.value = &argument.Child(0);
		out.sql = CompileExpression(state, *out.value, Context::Value);
		return out;
	}
	if (word != "count" && word != "count_over") {
		Refuse(argument, "\"distinct\" of several expressions can only be counted (count(distinct(a, b)) counts "
		                 "each (a, b) once); \"" + word + "\" takes distinct(<one expression>)");
	}
	out.sql = Joined(state, Children(argument), ", ", Context::Value);
	out.sql.text = "(" + out.sql.text + ")";
	return out;
}

} // namespace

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
	    {"sum_over", "sum"}, {"avg_over", "avg"}, {"min_over", "min"}, {"max_over", "max"}, {"count_over", "count"},
	    // The window forms of a group's other aggregates, which the library gives one beside rows its keys do not
	    // determine (the group's value on each row).
	    {"median_over", "median"}, {"mode_over", "mode"}, {"stddev_samp_over", "stddev_samp"},
	    {"stddev_pop_over", "stddev_pop"}, {"var_samp_over", "var_samp"}, {"var_pop_over", "var_pop"}};
	for (const auto &row : OVERS) {
		if (word == row.first) {
			WindowParts parts = SplitWindow(node);
			if (parts.argument == nullptr && word != "count_over") {
				Refuse(node, "\"" + word + "\" needs an argument");
			}
			Sql out;
			std::string arg = "*";
			if (parts.argument != nullptr) {
				AggregateArgument compiled = CompileAggregateArgument(state, *parts.argument, word);
				MergeFlags(out, compiled.sql);
				arg = (compiled.distinct ? "DISTINCT " : "") + compiled.sql.text;
				// A count of entities per group is named as the user wrote it, as the grouped count is.
				if (word == "count_over" && compiled.value->code == NodeCode::Scan) {
					out.shown = "count(" + compiled.value->name + ")";
				} else if (parts.grouped_form) {
					out.shown = std::string(row.second) + "(" + (compiled.distinct ? "DISTINCT " : "") +
					            ShownText(*compiled.value, compiled.sql) + ")";
				}
				// The grouped aggregate's window form is the engine's: arithmetic over it is named by the aggregate.
				out.engine_text = out.engine_text || parts.grouped_form;
			}
			bool whole = parts.grouping == nullptr || parts.grouping->size() == 0;
			if (whole && state.compiling_filters && !out.aggregate && !out.window) {
				return WholeAggregateOfRowFilter(state, std::string(row.second) + "(" + arg + ")", out);
			}
			out.text = std::string(row.second) + "(" + arg + ") " + OverClause(state, parts.grouping, nullptr, out, "");
			out.over_groups = out.over_groups || out.aggregate;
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
			Sql index = CompileExpression(state, *parts.index, Context::Value);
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
			Sql compiled = CompileExpression(state, *parts.offset, Context::Value);
			MergeFlags(flags, compiled);
			offset = compiled.text;
		}
		extra.push_back(offset);
		if (parts.fallback != nullptr) {
			Sql compiled = CompileExpression(state, *parts.fallback, Context::Value);
			MergeFlags(flags, compiled);
			extra.push_back(compiled.text);
		}
		Sql out = WindowCall(state, node, word, true, "", extra);
		MergeFlags(out, flags);
		return out;
	}
	if (word == "top" || word == "bottom" || word == "top_distinct" || word == "bottom_distinct") {
		// A per-partition limit: the row's place within its partition, compared with the limit.
		auto limit = sql::RenderLimit(node.value);
		if (!limit) {
			Refuse(node, "\"" + word + "\" has the limit \"" + node.value + "\", which is neither a whole number nor a "
			             "parameter");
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
			// A literal limit above 1 is left to DuckDB's top-n rewrite, which keeps those rows right.
			bool one_row = !distinct && (!sql::RenderCount(*limit) || std::stoull(*limit) == 1);
			over += std::string(over.size() > 6 ? " " : "") + OrderByList(state, *parts.sort_keys, bottom, one_row, out);
		}
		over += ")";
		out.text = std::string("(") + (distinct ? "dense_rank()" : "row_number()") + " " + over + " <= " + *limit + ")";
		out.over_groups = out.over_groups || out.aggregate;
		out.aggregate = false;
		out.window = true;
		out.orders_rows = true;
		return out;
	}
	matched = false;
	return Sql {};
}

namespace {

bool BoundInScope(QueryState &state, const std::string &alias) {
	for (QueryState *s = &state; s != nullptr; s = s->parent) {
		if (s->FindAlias(alias) != nullptr || s->FindJoin(alias) != nullptr) {
			return true;
		}
	}
	return false;
}

// Whether `node` holds an aggregate grouped by an entity that only that aggregate reads (the club of
// avg(sum(x).per(company, club)).per(company)): computed once per row of the enclosing block, such an aggregate would
// fold its groups into one value instead of giving the enclosing aggregate one value per group.
bool HoldsAggregateGroupedByItsOwn(QueryState &state, const Node &node) {
	if (node.code == NodeCode::Query || node.code == NodeCode::UnionQuery || IsWindowCall(node)) {
		return false;
	}
	if (IsAggregateCall(node)) {
		for (const auto &child : node.children) {
			if (child->code != NodeCode::Grouping) {
				continue;
			}
			std::set<std::string> grouped;
			AliasesRead(*child, grouped);
			if (std::any_of(grouped.begin(), grouped.end(),
			                [&](const std::string &alias) { return !BoundInScope(state, alias); })) {
				return true;
			}
		}
	}
	return std::any_of(node.children.begin(), node.children.end(),
	                   [&](const std::unique_ptr<Node> &child) { return HoldsAggregateGroupedByItsOwn(state, *child); });
}

// Whether `node` holds an existence test (exists(b).per(a) compared with 0) grouped by an entity that only the test
// reads.
bool HoldsExistenceTestGroupedByItsOwn(QueryState &state, const Node &node) {
	if (node.code == NodeCode::Query || node.code == NodeCode::UnionQuery || IsWindowCall(node)) {
		return false;
	}
	if (IsExistenceTest(node) && HoldsAggregateGroupedByItsOwn(state, node.Child(0))) {
		return true;
	}
	return std::any_of(node.children.begin(), node.children.end(), [&](const std::unique_ptr<Node> &child) {
		return HoldsExistenceTestGroupedByItsOwn(state, *child);
	});
}

} // namespace

Sql CompileAggregate(QueryState &state, const Node &node, const std::string &word) {
	const Node *argument = nullptr;
	const Node *filters = nullptr;
	const Node *separator = nullptr;
	const Node *grouping = nullptr;
	bool scalar = false;
	for (const auto &child : node.children) {
		if (child->code == NodeCode::Filters) {
			filters = child.get();
		} else if (child->code == NodeCode::Grouping) {
			// The query's grouping holds the aggregate's own; a marked one is at a coarser grain of its own.
			grouping = child.get();
		} else if (child->code == NodeCode::Constant && child->name == "vesk_scalar_agg") {
			scalar = child->value == "true";
		} else if (child->code == NodeCode::FunctionCall && child->name == "string_join_sep" && child->size() == 1) {
			separator = &child->Child(0);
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
	bool counted_rows_keyed = false;
	std::string counted_alias;
	// The aggregate as the user wrote it, where its SQL reads otherwise (a count of entities, an argument shown
	// otherwise): names an unaliased result column.
	std::string shown;
	if (argument != nullptr) {
		if (HoldsExistenceTestGroupedByItsOwn(state, *argument)) {
			throw CompileError("The existence test inside the argument of \"" + word + "\" is grouped by .per(...) "
			                   "keys that only the test reads (AST offset " + std::to_string(node.offset) +
			                   "), so \"" + word + "\" has no rows of those keys to run over. Count the rows that "
			                   "pass the test instead, as in count(a).where(exists(b).per(a).where(...)).");
		}
		if (HoldsAggregateGroupedByItsOwn(state, *argument)) {
			throw CompileError("The " + std::string(ast::NodeCodeName(node.code)) + " node \"" + word +
			                   "\" has an aggregate inside its argument grouped by an entity that only that aggregate "
			                   "reads (AST offset " + std::to_string(node.offset) + "). Select the inner aggregate "
			                   "with all of its keys in a query of its own and aggregate that query's column, as in " +
			                   word + "(u[2]).per(u[0]) with u = union(where(...).select(<key>, <own key>, "
			                   "<aggregate>)).");
		}
		AggregateArgument compiled = CompileAggregateArgument(state, *argument, word);
		const Node *value = compiled.value;
		distinct = compiled.distinct;
		Sql &arg = compiled.sql;
		if (arg.aggregate) {
			RefuseAggregateOfAggregate(node, word);
		}
		MergeFlags(out, arg);
		arg_text = arg.text;
		if (!arg.shown.empty()) {
			shown = word + "(" + (distinct ? "DISTINCT " : "") + arg.shown + ")";
		}
		// Counting a concept counts its entities, however often joins repeat them. In a top-level block
		// the DISTINCT is decided once the block's joins are known.
		if (value->code == NodeCode::Scan && word == "count") {
			distinct = true;
			const AliasEntry *entry = state.FindAlias(value->name);
			count_marker = entry != nullptr;
			counted_rows_keyed = entry != nullptr && entry->kind == AliasKind::Concept && entry->rows_keyed &&
			                     !entry->synthetic && !entry->derived;
			counted_alias = value->name;
			shown = "count(" + value->name + ")";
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
		// A count of entities whose table keeps them one per row may come to count(*) once the joins are known.
		call = count_marker && counted_rows_keyed ? function + "(" + CountEntitiesMarker(counted_alias, arg_text)
		                                          : function + "(" + quantifier + arg_text;
		if (word == "string_join") {
			Sql sep;
			sep.text = "''";
			if (separator != nullptr) {
				sep = CompileExpression(state, *separator, Context::Value);
			}
			call += ", " + sep.text;
			MergeFlags(out, sep);
		}
		call += ")";
	}
	if (filters != nullptr && filters->size() > 0 && state.filters_in_where != &node) {
		// Named by the call as written: its own conditions do not name it.
		shown = WrittenText(node, &state);
		Sql conditions = Joined(state, Children(*filters), " AND ", Context::Condition);
		call += " FILTER (WHERE " + conditions.text + ")";
		MergeFlags(out, conditions);
	}
	out.window = false;
	out.aggregate = true;
	if (scalar && state.grouped) {
		BlockAggregate apart;
		apart.call = call;
		if (grouping != nullptr && grouping->size() > 0) {
			for (const auto &key : grouping->children) {
				apart.keys.push_back(CompileExpression(state, *key, Context::Value).text);
			}
		}
		// One aggregate written twice (a projection and a filter) is computed once.
		auto same = std::find_if(state.scalar_aggregates.begin(), state.scalar_aggregates.end(),
		                         [&](const BlockAggregate &a) { return a.call == apart.call && a.keys == apart.keys; });
		if (same == state.scalar_aggregates.end()) {
			apart.alias = apart.keys.empty() ? "" : state.FreshAlias("grain");
			state.scalar_aggregates.push_back(std::move(apart));
			same = state.scalar_aggregates.end() - 1;
		}
		// The placeholder stands for a value per group: a filter that reads it belongs to HAVING, and the
		// subquery it becomes reads the block's WHERE.
		Sql placeholder;
		placeholder.text = ScalarPlaceholder(static_cast<size_t>(same - state.scalar_aggregates.begin()));
		placeholder.aggregate = true;
		// Named as the aggregate alone is, not by the subquery the placeholder becomes.
		Sql alone;
		alone.text = call;
		placeholder.shown = shown.empty() ? ShownText(node, alone) : shown;
		return placeholder;
	}
	out.text = call;
	out.shown = shown;
	return out;
}

} // namespace vesk::compiler
