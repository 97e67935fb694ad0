// The incremental views of one database, held in memory for the life of the database: each view's
// rules, typed copies of the base rows its rules read (only the columns they read), its seeds (rows
// written into the view itself) and its contents with their payloads.
//
// Semirings: "boolean" (set semantics), "natural" (counts), "tropical" (min over paths of the sum
// along a path) and "real" (sum over paths of the product along a path). Boolean and tropical views
// follow inserts incrementally (semi-naive from the new rows); a Boolean view follows a deletion by
// removing what the row derived and re-deriving what still holds; every other change recomputes the
// view from its stored base rows and seeds. Base rows of a weighted view are keyed by the columns the rules
// read, so inserting an existing key updates its payload.
//
// Not thread-safe: the SQL functions hold one lock around every call, except that `Load`s of rows into different
// relations (a base table's, a view's contents) may run side by side, each under a lock of its relation.
#pragma once

#include "incremental_views/column_values.hpp"
#include "incremental_views/rule_parser.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vesk::incremental_views {

enum class Semiring { Boolean, Natural, Tropical, Real };

// One stored value in its normal text form; NULL is kNull and never equals anything.
using Row = std::vector<std::string>;
extern const std::string kNull;

struct RowHash {
	std::size_t operator()(const Row &row) const;
};

Semiring ParseSemiring(const std::string &name);

// One row of a change set: present now with this payload (sign 1), or gone (sign -1, its former payload).
struct Change {
	Row row;
	int sign;
	double payload;
};

// Rows with payloads, with hash indexes on column sets built on first use and kept up to date. Once asked
// to, it also remembers which rows changed since the changes were last taken.
class Relation {
public:
	using Rows = std::unordered_map<Row, double, RowHash>;
	const Rows &GetRows() const {
		return rows_;
	}
	const double *find(const Row &row) const;
	void Put(const Row &row, double payload);
	void Put(Row &&row, double payload);
	void erase(const Row &row);
	// Puts `row` back as it was (absent when `payload` is none) after a change that failed part way; drops the
	// indexes, which that change may have left behind.
	void Restore(const Row &row, std::optional<double> payload);
	void clear();
	// Rows whose `columns` hold `key`.
	const std::vector<Row> *Lookup(const std::vector<std::size_t> &columns, const Row &key);
	// Starts (or restarts) remembering changes from the rows held now.
	void TrackChanges();
	bool TracksChanges() const {
		return tracking_;
	}
	// The rows added, removed or given another payload since the last call (or `TrackChanges`); forgets them.
	std::vector<Change> TakeChanges();

private:
	using Index = std::unordered_map<Row, std::vector<Row>, RowHash>;
	void Remember(const Row &row);
	void AddToIndexes(const Row &row);
	Rows rows_;
	bool tracking_ = false;
	// Each row touched since the changes were last taken, with the payload it held then (none: absent).
	std::unordered_map<Row, std::optional<double>, RowHash> before_;
	std::map<std::vector<std::size_t>, Index> indexes_;
};

struct Atom {
	bool self = false;
	std::string base; // lowered base-table name when not self
};

struct ColumnAt {
	std::size_t atom;
	std::size_t column;
};

struct HeadItem {
	bool literal = false;
	ColumnAt column {};
	std::string value;
};

struct CompiledRule {
	std::vector<Atom> atoms;
	std::vector<std::pair<ColumnAt, ColumnAt>> joins;
	std::vector<std::pair<ColumnAt, std::string>> filters;
	std::vector<HeadItem> head;
	bool Recursive() const;
};

struct BaseTable {
	std::string name;
	std::vector<Column> table_columns; // every column of the table, in table order
	std::vector<std::size_t> read;     // the columns the rules read, in stored order
	Relation relation;
	// Boolean views over a table with columns no rule reads: how many whole rows give each stored row.
	std::unordered_map<Row, std::size_t, RowHash> whole_rows;
	std::unordered_map<Row, std::size_t, RowHash> support;
};

struct View {
	std::string name;
	Semiring semiring;
	std::vector<Column> columns;
	std::vector<std::string> rule_sql;
	std::vector<CompiledRule> rules;
	std::map<std::string, BaseTable> bases;
	std::unordered_map<Row, double, RowHash> seeds;
	Relation contents;
};

// Describes the columns of a base table: (name, SQL type) in table order; empty when there is no such table.
using TableColumns = std::vector<std::pair<std::string, std::string>>;

// One row checked against its columns and brought to its stored form, not yet applied (see ViewStore::prepare).
struct PreparedChange {
	View *view = nullptr;
	BaseTable *base = nullptr; // none: a row written into the view itself (a seed)
	std::string table_key;
	int op = 1;
	Row whole; // every column of the base table's row
	Row row;   // the columns the rules read (the view's columns for a seed)
	double payload = 1.0;
	bool reaches_view = true; // false: the view does not read the table
};

class ViewStore {
public:
	// Creates (or replaces) a view. `columns` empty: the view's columns are its first rule's items.
	void Create(const std::string &name, const std::vector<std::pair<std::string, std::string>> &columns,
	            const std::string &rule_sql, Semiring semiring, const std::map<std::string, TableColumns> &tables);
	// Creates (or replaces) a view with all its rules at once; a rule refused leaves any view of that name as it was.
	void Create(const std::string &name, const std::vector<std::pair<std::string, std::string>> &columns,
	            const std::vector<std::string> &rule_sqls, Semiring semiring,
	            const std::map<std::string, TableColumns> &tables);
	void AddRule(const std::string &view, const std::string &rule_sql,
	             const std::map<std::string, TableColumns> &tables);
	// Where `Load` puts rows named by a view and a table: one of the view's base tables, or the view itself
	// (`base` none); `reaches` false when the view does not read the table. Refuses a view that does not exist.
	struct LoadTarget {
		View *view = nullptr;
		BaseTable *base = nullptr;
		bool reaches = true;
		const std::vector<Column> &Columns() const {
			return base == nullptr ? view->columns : base->table_columns;
		}
	};
	LoadTarget FindLoadTarget(const std::string &view, const std::string &table);
	// Puts a row (every column of the base table, or the view's columns, each checked and normalised by
	// CheckedValue) in place without deriving anything from it: a base table's row joins the rows the view reads,
	// and a row of the view itself joins its contents (not its seeds). For a caller that computed the view's
	// fixpoint itself from the same base rows: once every base row and every row of that fixpoint is loaded, the
	// view follows later changes as if it had derived them. Only for a view `CheckLoadable` accepts (the caller
	// checks).
	void Load(const LoadTarget &target, Row whole);
	// Refuses (ViewError) a view that is not Boolean, or whose rules compare columns of different kinds or of a
	// floating kind: there the engine's text-keyed matches and SQL's typed ones can part.
	static void CheckLoadable(const View &view);
	// One row written to (op 1) or removed from (op -1) `table`; a row written to the view itself is a seed.
	// Returns false when the view does not read the table. `Prepare` then `Apply`.
	bool Propagate(const std::string &view, const std::string &table, int op,
	               const std::vector<std::optional<std::string>> &values, const std::optional<std::string> &payload);
	// Checks a row against the columns it fills and its payload, changing nothing; throws ViewError naming the
	// value at fault. Valid until the next create or add_rule.
	PreparedChange Prepare(const std::string &view, const std::string &table, int op,
	                       const std::vector<std::optional<std::string>> &values,
	                       const std::optional<std::string> &payload);
	// Applies a prepared row, all or nothing: a failure part way (no fixpoint, memory) puts back what it changed,
	// recomputes the view's contents and rethrows. Returns false when the view does not read the table.
	bool Apply(const PreparedChange &change);
	// Applies prepared rows in order, each as `Apply` would. A run of inserts into one base table of a Boolean
	// view is taken as one set: its rows are stored, then what they derive is derived in one semi-naive pass,
	// which reaches the same contents as one row at a time. A failure part way puts back every row of the run,
	// recomputes the view and rethrows (the rows applied before the run stay). Returns `Apply`'s answer per row.
	std::vector<bool> ApplyAll(const std::vector<PreparedChange> &changes);
	std::vector<std::string> ViewsForTable(const std::string &table, bool boolean_only) const;
	const View &GetView(const std::string &name) const;
	// Starts remembering the view's changes from its rows now; `TakeChanges` then hands them out.
	void TrackChanges(const std::string &view);
	// Refused for a view whose changes are not remembered.
	std::vector<Change> TakeChanges(const std::string &view);
	// Base tables a rule reads that are not the view itself (lowered names), for the callers' schema look-ups.
	static std::vector<std::string> TablesRead(const std::string &view, const std::string &rule_sql);
	std::size_t StoredRows() const;

private:
	View &find(const std::string &name);
	void CompileRule(View &view, const std::string &rule_sql, const std::map<std::string, TableColumns> &tables);
	void Recompute(View &view);
	void DeriveFrom(View &view, std::vector<std::pair<Row, double>> delta);
	void Retract(View &view, const std::string &table, const Row &row);
	void ApplySeed(View &view, const PreparedChange &change);
	void ApplyBaseRow(View &view, const PreparedChange &change);
	void ApplyBooleanInserts(const PreparedChange *first, const PreparedChange *last);
	std::map<std::string, std::unique_ptr<View>> views_;
};

} // namespace vesk::incremental_views
