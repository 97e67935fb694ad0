// The linearizer's pass object (linearizer.hpp says what it computes), its member functions grouped by job:
//   linearizer.cpp          the order of the pass (run), the problem's names and aliases, the data queries;
//   decision_variables.cpp  the instances and bounds of each decision variable as columns;
//   linear_terms.cpp        expressions as terms (data coefficient times a variable) and their rows per key;
//   constraint_rows.cpp     constraints and the objective as rows.
// Internal to solver/.
#pragma once

#include "solver/key_index.hpp"
#include "solver/linearizer.hpp"

#include <limits>
#include <map>
#include <optional>
#include <unordered_map>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vesk::solver {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

std::string NumberText(double value);
std::optional<double> ParseNumber(const std::string &text);

inline const std::optional<std::string> &TextAt(const ResultColumns &result, size_t column, size_t row) {
	return result.texts[column][row];
}

// The number in `column` of `row`, or nullopt for NULL. A DOUBLE column is read as is; a text column
// is parsed. `rejected`, when the result has it, is a text column holding the values SQL could not
// read as numbers. `what` names the value in the message of a fault; it is only called then.
template <class Describe>
std::optional<double> NumberAt(const ResultColumns &result, size_t column, size_t row, size_t rejected,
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
	auto value = ParseNumber(**text);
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
	const ast::Node *occurrence = nullptr; // the variable's column node (or the value bound by a bridge call)
	std::vector<std::string> key_aliases;  // the aliases whose identities give the instance key
	const ast::Node *aggregate = nullptr;  // the enclosing sum, if any
	// A second variable occurrence: the term is a product of two variables (objectives only).
	int variable2 = -1;
	const ast::Node *occurrence2 = nullptr;
	std::vector<std::string> key_aliases2;
};

class Linearizer {
public:
	Linearizer(const ast::Node &problem, const catalog::SemanticCatalog &catalog, const DataAccess &data)
	    : problem_(problem), catalog_(catalog), data_(data) {
	}

	LinearizedProblem Run();

private:
	// --- names and aliases (linearizer.cpp) -------------------------------------------------------------------------

	const ast::Node &ScanOf(const std::string &alias, const std::string &where) const;

	// The identity columns of a concept, in the identity's order ("id" for a concept without one).
	std::vector<std::string> KeyMembers(const std::string &concept_name, const std::string &where) const;

	size_t KeyParts(const std::string &alias, const std::string &where) const;

	// The projections of an alias's identity: one per identity member, in the identity's order.
	std::vector<std::string> KeyNodes(const std::string &alias, const std::string &where) const;

	void AddKeyNodes(std::vector<std::string> &projections, const std::string &alias, const std::string &where) const;

	static std::string Escape(const std::string &text);

	// Aliases read anywhere under `node`, in first-read order; `skip_sums` leaves out what sums read
	// except their grouping. The entity an existence test ranges over (`exists(t).where(...)`, a count of a
	// scan compared with 0) is the test's own, no alias of the row it filters: it is left out, and the alias
	// its path starts from, which the test is correlated with, is read.
	void CollectAliases(const ast::Node &node, std::vector<std::string> &out, bool skip_sums = false) const;

	// The scan an existence test ranges over, or nullptr for any other node.
	static const ast::Node *ExistenceScan(const ast::Node &node);

	// The aliases of the existence tests' own scans under `node`: a query reading `node` lists them in its FROM,
	// where the query compiler binds each in its test alone.
	void CollectExistenceAliases(const ast::Node &node, std::vector<std::string> &out) const;

	static bool IsBridgeCall(const ast::Node &node);

	// The bridge calls under `node` whose value place holds a primitive variable: each binds it to
	// the value of one bridge row.
	static void CollectBridgeCalls(const ast::Node &node, std::vector<const ast::Node *> &out);

	// Every alias that `node` reads is one of the problem's references.
	void CheckAliases(const ast::Node &node, const std::string &where) const;

	static bool IsSum(const ast::Node &node);

	static bool IsAggregateName(const std::string &name);

	static bool IsAggregate(const ast::Node &node);

	// A part of an aggregate's grouping that names a concept (`.per(Job)`), not a member's value (`.per(o.grp)`).
	static bool IsEntityGrouping(const ast::Node &part);

	// The parts of an aggregate's grouping that are values (members read), in order.
	static std::vector<const ast::Node *> ValueKeys(const ast::Node &aggregate);

	// The outermost aggregates under `node` grouped by a value.
	static void CollectValueAggregates(const ast::Node &node, std::vector<const ast::Node *> &out);

	// The AST text of data read by a term. Its aggregates (not those inside another) aggregate what the
	// constraint's filters on the aliases they read admit, as the constraint's sums of variables do; a sum
	// over no rows is 0.
	std::string DataText(const ast::Node &node) const;

	static bool ContainsAggregate(const ast::Node &node);

	void PrepareAggregates(ast::Node &parent) const;

	// Appends to the aggregate's own filters the constraint's filters that read what it aggregates over and
	// otherwise only the row's aliases.
	void AddInnerFilters(ast::Node &aggregate) const;

	// `concept_name` and every concept it extends, each once, nearest first.
	std::vector<std::string> Lineage(const std::string &concept_name) const;

	// True when `concept_name` is `ancestor` or one of its subtypes.
	bool IsKindOf(const std::string &concept_name, const std::string &ancestor) const;

	// The bridge relationship `name` of `concept_name`, registered on it or on a concept it extends.
	std::optional<catalog::Relationship> BridgeRelationship(const std::string &concept_name,
	                                                        const std::string &name) const;

	// The bridge call that binds the primitive variable `name` in the current constraint or objective.
	const ast::Node *BindingCall(const std::string &name) const;

	// The variable that `node` reads, or -1: a read of the variable's member through its concept or a
	// subtype of it, or a value bound by a call of the bridge member that the variable's domain covers.
	int VariableOf(const ast::Node &node) const;

	int BridgeVariableOf(const ast::Node &call) const;

	// The aliases whose identities, in order, give the key of the instance that `node` reads.
	std::vector<std::string> OccurrenceAliases(const ast::Node &node) const;

	// The first read under `node` of a decision variable's member through its concept, a subtype or a
	// supertype of it (where the member is partly stored data), or nullptr. A bridge call binding a
	// variable's value is not a read: the value it binds is the variable.
	const ast::Node *VariableMemberRead(const ast::Node &node) const;

	// A filter, grouping or bound is evaluated on stored data before the solve: a decision variable read
	// there would be read as its old stored value, so it is refused.
	void RefuseVariableRead(const ast::Node &node, const std::string &what, const std::string &where) const;

	// A read of a variable's member that is not the variable itself: through a supertype of the
	// variable's concept, where rows outside the variable hold stored values.
	void RefusePartialRead(const ast::Node &node, const std::string &where) const;

	bool ContainsVariable(const ast::Node &node) const;

	// The member read that the reference `scan` was reached through (its path), or nullptr for a reference that
	// ranges over its whole concept.
	static const ast::Node *PathOf(const ast::Node &scan);

	// `aliases` and, after them, the aliases their references were reached from, transitively: a reference
	// reached through a member path ranges over the rows that path reaches, so every query that reads it
	// joins along the path. A path the query compiler cannot join along is refused.
	std::vector<std::string> WithPathSources(std::vector<std::string> aliases, const std::string &where) const;

	// --- queries (linearizer.cpp) -----------------------------------------------------------------------------------

	std::string QueryAst(const std::vector<std::string> &projections, const std::vector<const ast::Node *> &filters,
	                     const std::vector<std::string> &aliases, const std::string &where) const;

	// Runs the compiled query with its columns renamed c1..cn and read by `select_list` (keys cast to
	// text, numbers to DOUBLE). `distinct` drops repeated rows first.
	ResultColumns RunQuery(const std::string &query_ast_text, size_t columns, const std::string &select_list,
	                       const std::string &order_by, bool distinct = false) const;

	std::string QueryText(const std::string &query_ast_text, size_t columns, const std::string &select_list,
	                      bool distinct = false) const;

	// The text of one key value: its VARCHAR cast, with a floating -0.0 as 0.0. SQL takes the two for one value
	// (a GROUP BY gives them one group, keyed by either), so the keys of a group and of its members agree.
	static std::string ValueText(const std::string &sql);

	// The VARCHAR `text` with its backslashes doubled and its underscores escaped: a part of a joined key.
	static std::string EscapedText(const std::string &text);

	// The escaped text of one key value (ValueText, then EscapedText).
	static std::string EscapedPart(const std::string &sql);

	// The key text of an identity projected in the columns c<first>..: the identity itself, or for a
	// composite identity its text (escaped parts joined by '_'), the same text the write-back compares.
	static std::string KeyText(size_t first, size_t parts);

	// The key of `alias`'s identity projected from c<first> on, as it is read: an integer identity of one part
	// as the integer itself (the result is read as its decimal text, the text a cast would give, without DuckDB
	// casting every row), any other as KeyText.
	std::string KeySql(const std::string &alias, size_t first, const std::string &where) const;

	// Learns, in one statement, which of the problem's concepts have an identity of one integer part.
	void FindIntegerKeys();

	// The row key over the identities of `aliases`, projected from c1 on: the key itself for one alias,
	// else the escaped keys joined by '_'.
	std::string RowKeySql(const std::vector<std::string> &aliases, const std::string &where, size_t first = 1) const;

	// The row key over the identities of `aliases` projected from c<first> on and then `values` values: with no
	// values the key of RowKeySql, else every part escaped and joined by '_' (a missing value as \N), a
	// lone value as its text.
	std::string GroupKeySql(const std::vector<std::string> &aliases, size_t values, const std::string &where,
	                        size_t first = 1) const;

	// SQL text 'true' when one of the columns c<first>.. (`count` of them) is NULL, else 'false'.
	static std::string AnyMissing(size_t first, size_t count);

	// Whether the term's rows are keyed by the constraint's value grouping as well (it sums or aggregates per
	// those values); a term that is not applies to every row of its binding of the outer aliases.
	bool ValueKeyed(const Term &term) const;

	size_t KeyColumnsOf(const std::vector<std::string> &aliases, const std::string &where) const;

	static std::string ColumnList(size_t first, size_t count);

	// --- variables (decision_variables.cpp) -------------------------------------------------------------------------

	void AddVariable(const ast::Node &node);

	// Variables over the same member (each with its own filters) are one member to the constraints and the
	// objective: every read reaches the first variable's map, which then holds the instances of all of
	// them. An instance taken by two of them would give the member two values.
	void JoinVariablesOverOneMember(const VariableInfo &info);

	// How a variable's bound is read: one number (or none) for all instances, or a column of its query
	// (`value`, and `rejected` holding the texts that are no number).
	struct BoundRead {
		std::optional<std::optional<double>> constant;
		std::string source;
		size_t value = 0;
		size_t rejected = 0;
	};

	// `bound` as a constant when it is a literal finite number or missing; else adds its column to `select`.
	static BoundRead GetBoundRead(const ast::Node &bound, const std::string &source, std::string &select,
	                              size_t &next_column);
	// The variable's instances among the rows of its concept, its filters and the references its bounds read,
	// with those bounds. Given `order`, only the instances `info` has no column for yet are added, and every
	// instance's key is appended to `order` once, in the order read.
	void ReadInstances(VariableInfo &info, const std::string &alias, const ast::Node &lower_bound,
	                   const ast::Node &upper_bound, const std::vector<const ast::Node *> &filters,
	                   VariableKind kind, const std::string &where, std::vector<std::string> *order);

	template <class Describe>
	static std::optional<double> BoundAt(const BoundRead &bound, const ResultColumns &rows, size_t row,
	                                     const Describe &what);

	// A value read as a number through its text, so that any type binds; NULL when the text is no number.
	static std::string AsNumber(const std::string &column);

	// The text of a value that `AsNumber` could not read, else NULL; its fault is reported with that text.
	static std::string UnreadableNumber(const std::string &column);

	// A missing bound travels as the NULL marker, which the query compiler reads as no literal.
	static std::string BoundText(const ast::Node &bound);

	std::string BaseAlias(const std::string &concept_name, const std::string &where) const;

	// --- linear expressions (linear_terms.cpp) ----------------------------------------------------------------------

	static std::string DescribeTerm(const ast::Node &node);

	std::vector<Term> TermsOf(const ast::Node &node, const ast::Node *aggregate, const std::string &where) const;

	// Every product of a term of `left` with a term of `right`; at most two variables per product.
	static std::vector<Term> ProductTerms(const std::vector<Term> &left, const std::vector<Term> &right,
	                                      const ast::Node &node, const std::string &where);

	// The query of one term's rows, tagged `index`: the tag, the row key, the variable's key (or ''), the
	// second variable's key (or '') and the coefficient.
	std::string TermQuery(const Term &term, size_t index, const std::vector<std::string> &outer_aliases,
	                      const std::vector<const ast::Node *> &outer_filters, const std::string &where) const;

	// Sums the terms into one linear expression per row key; products of two variables go to `quadratic`.
	std::map<std::string, LinearExpression> Evaluate(const std::vector<Term> &terms,
	                                                 const std::vector<std::string> &outer_aliases,
	                                                 const std::vector<const ast::Node *> &outer_filters,
	                                                 const std::string &where,
	                                                 std::map<std::pair<int, int>, double> *quadratic = nullptr) const;

	// The stored data a term multiplies its variable by, as the members it reads ("item.cost").
	static std::string DescribeData(const Term &term);

	static std::string RowOf(const std::string &row_key, const std::optional<std::string> &instance);

	std::vector<std::string> FactorAliases(const Term &term) const;

	// --- constraints and the objective (constraint_rows.cpp) --------------------------------------------------------

	static std::optional<Comparison> ComparisonOf(const ast::Node &expression);

	static Comparison Mirrored(Comparison comparison);

	// A comparison as one row: the side with the decision variables minus the other side, so that
	// `lo <= x` and `x >= lo` are the same row and their shadow prices agree. With variables on both
	// sides (or none) the row is left side minus right side, as written.
	Row OrientedRow(const ast::Node &expression, const std::string &where, std::vector<Term> &terms) const;

	// The rows of a comparison per row key, oriented as `OrientedRow` says.
	std::pair<std::map<std::string, LinearExpression>, Comparison>
	ComparisonRows(const ast::Node &expression, const std::vector<std::string> &outer,
	               const std::vector<const ast::Node *> &filters, const std::string &where) const;

	// A filter of a constraint that reads an alias only its sums read (as in `where(R.market == M)` around
	// `sum(R.flow).per(M) >= M.demand`) restricts what those sums add up, not which rows there are.
	void SplitFilters(const ast::Node &expression, const std::vector<const ast::Node *> &filters,
	                  std::vector<std::string> &outer, std::vector<const ast::Node *> &outer_filters) const;

	void AddConstraint(const ast::Node &node);

	// The terms summed per row key, data constants included.
	std::map<std::string, LinearExpression> RowsOf(const std::vector<Term> &terms,
	                                               const std::vector<std::string> &outer,
	                                               const std::vector<const ast::Node *> &filters,
	                                               const std::string &where) const;

	// all_different / sos1 / sos2 over the instances of one decision variable (those the filters admit):
	// one set, or with `.per(...)` one set per group, keyed by the group.
	void AddSetConstraint(const std::string &name, const ast::Node &expression, std::vector<const ast::Node *> filters,
	                      const std::string &where);

	void ClearValueGrouping();

	// Reads the values the constraint's aggregates are grouped by into value_keys_; refuses aggregates grouped
	// by different values, and a value of an alias the row reads outside the aggregate.
	void ReadValueGrouping(const ast::Node &expression, const std::vector<std::string> &outer, const std::string &where);

	// The rows of a constraint grouped by values: each distinct binding of the outer aliases and the values that
	// an aggregate grouped by them reads (under the constraint's filters and its own), in key order. A group
	// whose value is missing keys no row: a row whose data is missing states nothing.
	std::vector<std::string> ValueRowKeys(const std::vector<std::string> &outer,
	                                      const std::vector<const ast::Node *> &filters, const std::string &where);

	// Every binding of the outer aliases is a row, also one that no term reaches: into row_keys_cache_, at once
	// or, for rows grouped by concepts alone, with the constraint's first statement of terms.
	void RowKeys(const std::vector<std::string> &outer, const std::vector<const ast::Node *> &filters,
	             const std::string &where);
	// Whether the rows of `aliases` under `filters` are the rows of one table that keeps each entity once (its key
	// is its primary key): one alias over its whole concept, no filters. Its keys are read without a DISTINCT.
	bool ScansOneKeyedTable(const std::vector<std::string> &aliases, const std::vector<const ast::Node *> &filters,
	                        const std::string &where) const;
	// Runs the pending query of row keys, if one is left.
	void ReadPendingRowKeys() const;

	void AddObjective(const ast::Node &node);

	const ast::Node &problem_;
	const catalog::SemanticCatalog &catalog_;
	const DataAccess &data_;
	std::map<std::string, const ast::Node *> aliases_;
	// Concepts whose identity is one integer column (of a type that every integer type widens to without
	// leaving the signed 64-bit range): their keys are read as integers.
	std::set<std::string> integer_keyed_;
	std::vector<VariableInfo> variables_;
	LinearizedProblem result_;
	mutable double constant_for_all_ = 0;
	bool allow_products_ = false;
	bool reading_objective_ = false;
	// The row keys of the constraint being read whose data is missing; the filters its sums take on.
	mutable std::unordered_set<std::string> unstated_;
	mutable std::vector<const ast::Node *> inner_filters_;
	mutable std::vector<std::string> outer_aliases_; // the row's aliases of the constraint being read
	// The row keys of the constraint being read. Those of rows grouped by concepts alone come with its first
	// statement of terms: `pending_row_keys_` holds their query until that statement runs.
	mutable std::vector<std::string> row_keys_cache_;
	mutable std::string pending_row_keys_;
	// The values the constraint being read is grouped by (`.per(item.grp)`), empty when it is grouped by
	// concepts only; the aggregates grouped by them; per key of the outer aliases, the row keys it has.
	std::vector<const ast::Node *> value_keys_;
	std::vector<const ast::Node *> value_aggregates_;
	std::unordered_map<std::string, std::vector<std::string>> rows_of_outer_;
	std::vector<const ast::Node *> bridge_calls_; // of the constraint or objective being read
	std::string reading_;                         // which one it is, for messages
};

} // namespace vesk::solver
