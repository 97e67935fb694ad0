/*
 * Registers SQL functions that create, feed and read incremental views kept in one store per
 * registration. Scalar callbacks unpack a DuckDB chunk, check its arguments and call the store;
 * the creating ones first ask the engine for the columns of the tables a rule reads, before taking
 * the store's lock. Changes arrive either as single propagated rows, checked as a chunk and then
 * applied together, or as bulk loads that are checked unlocked and then checked against the store
 * again. The table functions go through bind, init and scan: a plain read copies the rows at bind,
 * while a read of changes takes them from the store at init. All callbacks share one
 * IncrementalViews object, and its mutex decides which of them may overlap.
 */
#include "incremental_views/incremental_view_functions.hpp"

#include "capi/caller.hpp"
#include "capi/list_io.hpp"
#include "capi/scalar_function.hpp"
#include "capi/table_parameters.hpp"
#include "capi/vector.hpp"
#include "incremental_views/view_store.hpp"

#include <array>
#include <memory>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesk {
namespace {

using incremental_views::Row;
using incremental_views::ViewStore;

// The state behind the registered functions. Each function's extra info owns a shared_ptr to the
// same object, so it lives until the last of them is destroyed.
struct IncrementalViews {
	DatabaseStatePtr state;
	// Held exclusively by every call that reads or changes the store, except loads: they hold it shared and put
	// their rows under the stripe lock of the relation they fill, so loads of different tables run side by side.
	std::shared_mutex mutex;
	// Two relations whose addresses fall on the same stripe only wait for each other; rows are
	// never mixed, because the stripe guards access and does not choose where a row goes.
	std::array<std::mutex, 16> load_stripes;
	ViewStore store;

	// The key is the address of the relation being filled: the base table if the target has one,
	// otherwise the view's own contents. Loads into the same relation therefore always meet on the
	// same mutex. With 16 stripes, a hash of 35 picks stripe 3.
	std::mutex &StripeOf(const ViewStore::LoadTarget &target) {
		const void *filled = target.base != nullptr ? static_cast<const void *>(target.base)
		                                            : static_cast<const void *>(&target.view->contents);
		return load_stripes[std::hash<const void *>()(filled) % load_stripes.size()];
	}
};
using IncrementalViewsPtr = std::shared_ptr<IncrementalViews>;

// The reference stays valid for the whole callback because the function's extra info keeps its own
// share of the object.
IncrementalViews &ViewsOf(duckdb_function_info info) {
	return *capi::FunctionExtraInfo<IncrementalViewsPtr>(info);
}

// Makes a name usable as a quoted identifier by doubling every quote inside it: a"b becomes
// "a""b". Without this, a table or schema name containing a quote would end the identifier early.
std::string QuotedName(const std::string &name) {
	std::string quoted = "\"";
	for (char c : name) {
		quoted += c;
		if (c == '"') {
			quoted += '"';
		}
	}
	return quoted + "\"";
}

// The columns of `table` (a lowered name) as the engine's own connection sees them (committed tables): the table an
// unqualified name stands for there, in the database's own catalog. A table of the same name in an attached database
// or another schema is another table, whose columns must not be counted with it. The table is found in
// duckdb_tables() and described by DESCRIBE: duckdb_columns() costs several milliseconds the first time a connection
// reads it. A name no table has (a view, say) is looked up in duckdb_columns() after all.
incremental_views::TableColumns DescribeTable(capi::Connection &connection, const std::string &table) {
	incremental_views::TableColumns columns;
	// False sorts before true, so a table in the current schema comes first and the other schemas
	// follow by name. With tables in schemas a and main, and main current, LIMIT 1 keeps the one
	// in main.
	auto found = connection.QueryTextRows(
	    "SELECT CAST(database_name AS VARCHAR), CAST(schema_name AS VARCHAR), CAST(table_name AS VARCHAR) "
	    "FROM duckdb_tables() WHERE lower(table_name) = $1 AND NOT internal AND database_name = current_database() "
	    "ORDER BY schema_name <> current_schema(), schema_name LIMIT 1",
	    {table});
	// The cells are optional, and all three parts of the name are needed to address the table; if
	// one is missing the slower look-up below answers instead.
	if (!found.empty() && found[0][0] && found[0][1] && found[0][2]) {
		// DESCRIBE takes an identifier, not a bound parameter, so the name is spliced into the
		// text and each part has to go through QuotedName.
		auto rows = connection.QueryTextRows("SELECT CAST(column_name AS VARCHAR), CAST(column_type AS VARCHAR) FROM "
		                                     "(DESCRIBE " +
		                                         QuotedName(*found[0][0]) + "." + QuotedName(*found[0][1]) + "." +
		                                         QuotedName(*found[0][2]) + ")",
		                                     {});
		for (auto &row : rows) {
			// A type that comes back NULL is treated as VARCHAR.
			columns.emplace_back(row[0].value_or(""), row[1].value_or("VARCHAR"));
		}
		return columns;
	}
	// The same schema preference as above, but without LIMIT, since each row is one column.
	// Sorting by schema before column_index keeps the columns of one schema together and in
	// declared order.
	auto rows = connection.QueryTextRows(
	    "SELECT CAST(column_name AS VARCHAR), CAST(data_type AS VARCHAR), CAST(schema_name AS VARCHAR) "
	    "FROM duckdb_columns() WHERE lower(table_name) = $1 AND NOT internal "
	    "AND database_name = current_database() "
	    "ORDER BY schema_name <> current_schema(), schema_name, column_index",
	    {table});
	for (auto &row : rows) {
		// The first row's schema is the preferred one, and a change of schema means its columns
		// are complete. Going on would append the columns of a like-named relation in another
		// schema.
		if (row[2] != rows.front()[2]) {
			break;
		}
		columns.emplace_back(row[0].value_or(""), row[1].value_or("VARCHAR"));
	}
	// Empty when the name matches nothing in the current database; no error is raised here.
	return columns;
}

// The columns of each table the rules `sqls` read (see DescribeTable), each table described once.
std::map<std::string, incremental_views::TableColumns> DescribeTables(IncrementalViews &views, uint64_t caller,
                                                                      const std::string &view,
                                                                      const std::vector<std::string> &sqls) {
	// Runs queries through the database state, so callers invoke it before they lock the store's
	// mutex. The map doubles as the record of what has been described, so a table read by several
	// rules costs one look-up.
	std::map<std::string, incremental_views::TableColumns> tables;
	for (auto &sql : sqls) {
		for (auto &table : ViewStore::TablesRead(view, sql)) {
			if (tables.count(table) > 0) {
				continue;
			}
			tables[table] = views.state->RunForCaller(caller, "the incremental view's table look-up",
			                                          [&](auto &c) { return DescribeTable(c, table); });
		}
	}
	return tables;
}

// The form for a single rule; it wraps the text in a one-element list.
std::map<std::string, incremental_views::TableColumns> DescribeTables(IncrementalViews &views, uint64_t caller,
                                                                      const std::string &view, const std::string &sql) {
	return DescribeTables(views, caller, view, std::vector<std::string> {sql});
}

// Runs `body(arguments)` for each row with its VARCHAR arguments, described by `described`. Every row's
// arguments are read first, so a NULL or a text past its bound is refused before any row runs.
template <std::size_t Arity, class Body>
void ForEachRow(duckdb_data_chunk input, duckdb_vector output, const std::array<capi::Argument, Arity> &described,
                Body body) {
	// One reader per argument column, in the order of `described`, so entry i of the array must
	// describe SQL parameter i.
	std::vector<capi::StringInput> columns;
	for (idx_t column = 0; column < Arity; column++) {
		columns.emplace_back(input, column);
	}
	capi::BoolOutput result(output);
	const idx_t rows = duckdb_data_chunk_get_size(input);
	// Texts are copied out for the whole chunk first; the second loop starts only when every one
	// of them has passed.
	std::vector<std::vector<std::string>> read(rows, std::vector<std::string>(Arity));
	for (idx_t row = 0; row < rows; row++) {
		for (std::size_t i = 0; i < Arity; i++) {
			read[row][i] = columns[i].Required(row, described[i]);
		}
	}
	for (idx_t row = 0; row < rows; row++) {
		// Only argument reading is done ahead. The body runs row by row, so if it throws on row 2,
		// whatever it did for rows 0 and 1 stays done.
		body(read[row]);
		result.Set(row, true);
	}
}

// The order is that of the SQL parameters, and the callback picks its values by the same
// positions: a[0] is the view name, a[1] the SQL, a[2] the semiring. Reordering one side means
// reordering the other.
constexpr std::array<capi::Argument, 3> kCreateArguments {{capi::Name("vesk_create_incremental_view", "view name"),
                                                           capi::Text("vesk_create_incremental_view", "view SQL"),
                                                           capi::Name("vesk_create_incremental_view", "semiring")}};
// For the overload whose rule is a single VARCHAR. The overload taking a list of rules has its own
// constants, because ForEachRow reads only VARCHAR columns.
constexpr std::array<capi::Argument, 4> kCreateRecursiveArguments {
    {capi::Name("vesk_create_incremental_view_recursive", "view name"),
     capi::Text("vesk_create_incremental_view_recursive", "column list"),
     capi::Text("vesk_create_incremental_view_recursive", "view SQL"),
     capi::Name("vesk_create_incremental_view_recursive", "semiring")}};
constexpr std::array<capi::Argument, 2> kAddRuleArguments {{capi::Name("vesk_add_incremental_view_rule", "view name"),
                                                            capi::Text("vesk_add_incremental_view_rule", "rule SQL")}};
constexpr std::array<capi::Argument, 1> kTrackArguments {{capi::Name("vesk_fivm_view_track", "view name")}};
// Propagate mixes integer, list and optional arguments, so it reads them by hand with these
// constants instead of going through ForEachRow.
constexpr capi::Argument kPropagateView = capi::Name("vesk_fivm_propagate", "view name");
constexpr capi::Argument kPropagateTable = capi::Name("vesk_fivm_propagate", "table name");
constexpr capi::Argument kPropagateOp = capi::Name("vesk_fivm_propagate", "operation (1 or -1)");
constexpr capi::Argument kPropagateValues = capi::Text("vesk_fivm_propagate", "row values");
constexpr capi::Argument kPropagatePayload = capi::Text("vesk_fivm_propagate", "payload");
constexpr capi::Argument kPropagateFlag = capi::Name("vesk_fivm_propagate", "sixth argument (a flag)");

// Parses the semiring before any table is looked up, so a bad one costs no query. The look-up runs
// outside the lock and its result is handed to the store, which keeps other calls on the store
// from waiting for engine queries.
void CreateView(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	auto &views = ViewsOf(info);
	uint64_t caller = capi::CallerOf(info).connection_id;
	ForEachRow(input, output, kCreateArguments, [&](const std::vector<std::string> &a) {
		auto semiring = incremental_views::ParseSemiring(a[2]);
		auto tables = DescribeTables(views, caller, a[0], a[1]);
		// Taken and released once per row, so other calls can get in between two rows of the same
		// chunk.
		std::lock_guard<std::shared_mutex> lock(views.mutex);
		views.store.Create(a[0], {}, a[1], semiring, tables);
	});
}

// Works like CreateView, but the view's columns are given explicitly and parsed from a[1], which
// moves the SQL to a[2] and the semiring to a[3].
void CreateRecursiveView(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	auto &views = ViewsOf(info);
	uint64_t caller = capi::CallerOf(info).connection_id;
	ForEachRow(input, output, kCreateRecursiveArguments, [&](const std::vector<std::string> &a) {
		auto semiring = incremental_views::ParseSemiring(a[3]);
		auto columns = incremental_views::ParseSchema(a[1]);
		auto tables = DescribeTables(views, caller, a[0], a[2]);
		std::lock_guard<std::shared_mutex> lock(views.mutex);
		views.store.Create(a[0], columns, a[2], semiring, tables);
	});
}

constexpr capi::Argument kCreateAllView = capi::Name("vesk_create_incremental_view_recursive", "view name");
constexpr capi::Argument kCreateAllColumns = capi::Text("vesk_create_incremental_view_recursive", "column list");
constexpr capi::Argument kCreateAllRules = capi::Text("vesk_create_incremental_view_recursive", "rule SQLs");
constexpr capi::Argument kCreateAllSemiring = capi::Name("vesk_create_incremental_view_recursive", "semiring");

// vesk_create_incremental_view_recursive(name, columns, [rule SQL, ...], semiring): the view with all its rules, each
// table they read described once; a rule refused leaves the views as they were.
void CreateRecursiveViewWithRules(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	// Rows are handled one at a time from reading to creation, unlike in ForEachRow: a NULL in row
	// 1 is refused only after the view of row 0 has been made.
	auto &views = ViewsOf(info);
	uint64_t caller = capi::CallerOf(info).connection_id;
	capi::StringInput name(input, 0), columns(input, 1), semiring(input, 3);
	duckdb_vector rules = duckdb_data_chunk_get_vector(input, 2);
	capi::BoolOutput result(output);
	idx_t rows = duckdb_data_chunk_get_size(input);
	for (idx_t row = 0; row < rows; row++) {
		// Every argument is read (a NULL refused) before any is parsed.
		auto view = name.Required(row, kCreateAllView);
		auto column_list = columns.Required(row, kCreateAllColumns);
		auto rule_sqls = capi::ReadStringList(rules, row, kCreateAllRules);
		auto semiring_name = semiring.Required(row, kCreateAllSemiring);
		auto schema = incremental_views::ParseSchema(column_list);
		auto parsed_semiring = incremental_views::ParseSemiring(semiring_name);
		// All rules go in together, so a table named by several of them is described once, and the
		// store then receives the full list in a single Create call.
		auto tables = DescribeTables(views, caller, view, rule_sqls);
		std::lock_guard<std::shared_mutex> lock(views.mutex);
		views.store.Create(view, schema, rule_sqls, parsed_semiring, tables);
		result.Set(row, true);
	}
}

// Describes only the tables the new rule reads, again before the lock is taken, and passes them
// along with the rule.
void AddRule(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	auto &views = ViewsOf(info);
	uint64_t caller = capi::CallerOf(info).connection_id;
	ForEachRow(input, output, kAddRuleArguments, [&](const std::vector<std::string> &a) {
		auto tables = DescribeTables(views, caller, a[0], a[1]);
		std::lock_guard<std::shared_mutex> lock(views.mutex);
		views.store.AddRule(a[0], a[1], tables);
	});
}

// Works in two passes under one exclusive lock: Prepare turns each row into a PreparedChange, then
// ApplyAll carries them out and reports one flag per change, which becomes the row's result.
void Propagate(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	auto &views = ViewsOf(info);
	capi::StringInput view(input, 0), table(input, 1), payload(input, 4);
	duckdb_vector op_vector = duckdb_data_chunk_get_vector(input, 2);
	auto *ops = static_cast<int32_t *>(duckdb_vector_get_data(op_vector));
	// DuckDB may return a null validity pointer, which means that no value in the vector is NULL;
	// hence the pointer test before each validity check below.
	uint64_t *op_validity = duckdb_vector_get_validity(op_vector);
	duckdb_vector list_vector = duckdb_data_chunk_get_vector(input, 3);
	auto *entries = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(list_vector));
	uint64_t *list_validity = duckdb_vector_get_validity(list_vector);
	// All rows share one child vector, and each entry gives a row's slice of it. With entries (0,
	// 2) and (2, 3), row 1 owns elements 2, 3 and 4, so values and their validity are indexed by
	// child position, not by row.
	duckdb_vector child = duckdb_list_vector_get_child(list_vector);
	auto *texts = static_cast<duckdb_string_t *>(duckdb_vector_get_data(child));
	uint64_t *text_validity = duckdb_vector_get_validity(child);
	capi::BoolOutput result(output);
	// Both overloads of vesk_fivm_propagate use this callback; the number of columns in the chunk
	// tells them apart.
	const bool has_flag = duckdb_data_chunk_get_column_count(input) > 5;
	// Held across both passes, so the store that Prepare checked against is the same one that
	// ApplyAll changes.
	std::lock_guard<std::shared_mutex> lock(views.mutex);
	// Every row is checked before any is applied, so a refused argument or a value of the wrong type
	// changes nothing. A NULL among the row's values is a NULL value; a NULL payload is none.
	idx_t rows = duckdb_data_chunk_get_size(input);
	std::vector<incremental_views::PreparedChange> changes;
	changes.reserve(rows);
	for (idx_t row = 0; row < rows; row++) {
		auto view_name = view.Required(row, kPropagateView);
		auto table_name = table.Required(row, kPropagateTable);
		if (op_validity && !duckdb_validity_row_is_valid(op_validity, row)) {
			capi::RefuseNull(kPropagateOp);
		}
		if (list_validity && !duckdb_validity_row_is_valid(list_validity, row)) {
			capi::RefuseNull(kPropagateValues);
		}
		if (has_flag) {
			capi::ReadScalar<bool>(input, 5, row, kPropagateFlag);
		}
		std::vector<std::optional<std::string>> values;
		for (idx_t i = entries[row].offset; i < entries[row].offset + entries[row].length; i++) {
			if (text_validity && !duckdb_validity_row_is_valid(text_validity, i)) {
				values.emplace_back(std::nullopt);
			} else {
				// The length is checked before the text is copied, so an oversized value is
				// refused without allocating room for it.
				capi::CheckLength(kPropagateValues, duckdb_string_t_length(texts[i]));
				// The address of the slot itself is passed because DuckDB stores short strings
				// inline in duckdb_string_t; a pointer into a temporary copy would dangle.
				values.emplace_back(std::string(duckdb_string_t_data(&texts[i]), duckdb_string_t_length(texts[i])));
			}
		}
		// The payload is the one text argument allowed to be NULL, which is why it is read with
		// Optional rather than Required.
		changes.push_back(
		    views.store.Prepare(view_name, table_name, ops[row], values, payload.Optional(row, kPropagatePayload)));
	}
	auto applied = views.store.ApplyAll(changes);
	for (idx_t row = 0; row < rows; row++) {
		result.Set(row, applied[row]);
	}
}

constexpr capi::Argument kLoadView = capi::Name("vesk_fivm_load", "view name");
constexpr capi::Argument kLoadTable = capi::Name("vesk_fivm_load", "table name");
constexpr capi::Argument kLoadValues = capi::Text("vesk_fivm_load", "row values");

// The columns rows for one (view, table) pair of vesk_fivm_load are checked against, copied out of the store so
// that the checks run without its lock.
struct LoadColumns {
	std::string view;
	std::string table;
	// When false, columns and owner stay empty, the pair's rows are neither checked nor put, and
	// the function answers false for them.
	bool reaches = true;
	std::vector<incremental_views::Column> columns;
	// Names the relation in error messages, for example "table 't'".
	std::string owner;
};

// The caller must hold the store's mutex, at least shared, because the target points into the
// store. The result holds only copies and may be used after the lock is released.
LoadColumns LoadColumnsOf(ViewStore &store, const std::string &view, const std::string &table) {
	auto target = store.FindLoadTarget(view, table);
	// Refuses a view that cannot take loaded rows by throwing, so Load stops before it spends time
	// checking values.
	ViewStore::CheckLoadable(*target.view);
	LoadColumns load;
	load.view = view;
	load.table = table;
	load.reaches = target.reaches;
	if (target.reaches) {
		load.columns = target.Columns();
		// Without a base table the rows go into the view's own contents, so the message names the
		// view.
		load.owner = target.base == nullptr ? "the view '" + target.view->name + "'" : "table '" + target.base->name + "'";
	}
	return load;
}

// Compares kind and integer range, position by position. Names and declared type texts are left
// out, so a renamed column still counts as the same, while two Integer columns with a most of 127
// and 32767 do not.
bool SameColumns(const std::vector<incremental_views::Column> &a, const std::vector<incremental_views::Column> &b) {
	if (a.size() != b.size()) {
		return false;
	}
	for (std::size_t i = 0; i < a.size(); i++) {
		if (a[i].kind != b[i].kind || a[i].least != b[i].least || a[i].most != b[i].most) {
			return false;
		}
	}
	return true;
}

// vesk_fivm_load(view, table, values): a row of a base table, or of the view itself, put in place without deriving
// from it (ViewStore::Load); true when the view reads the table. The rows of a chunk are checked before any is put,
// outside the store's lock (statements loading several tables at once check their rows side by side).
void Load(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	// Goes through five steps: read the names, copy the columns each pair needs under a shared
	// lock, check values with no lock, lock shared again and confirm the columns still match, then
	// put the rows run by run. Nothing is put before the fourth step has passed for every pair.
	auto &views = ViewsOf(info);
	capi::StringInput view(input, 0), table(input, 1);
	duckdb_vector list_vector = duckdb_data_chunk_get_vector(input, 2);
	auto *entries = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(list_vector));
	uint64_t *list_validity = duckdb_vector_get_validity(list_vector);
	duckdb_vector child = duckdb_list_vector_get_child(list_vector);
	auto *texts = static_cast<duckdb_string_t *>(duckdb_vector_get_data(child));
	uint64_t *text_validity = duckdb_vector_get_validity(child);
	capi::BoolOutput result(output);
	idx_t rows = duckdb_data_chunk_get_size(input);
	// The rows of a chunk mostly name one view and one table: each pair is looked up once.
	// Every argument is read (a NULL refused) before any view is looked up.
	std::vector<std::pair<std::string, std::string>> names;
	names.reserve(rows);
	for (idx_t row = 0; row < rows; row++) {
		auto view_name = view.Required(row, kLoadView);
		auto table_name = table.Required(row, kLoadTable);
		if (list_validity && !duckdb_validity_row_is_valid(list_validity, row)) {
			capi::RefuseNull(kLoadValues);
		}
		names.emplace_back(std::move(view_name), std::move(table_name));
	}
	std::vector<LoadColumns> pairs;
	// Maps a row to its entry in `pairs`. Only the latest pair is compared, so tables t1, t1, t2,
	// t1 of one view give three pairs and the indexes 0, 0, 1, 2; a pair that returns later is
	// simply looked up again.
	std::vector<std::size_t> pair_of(rows);
	{
		// Shared is enough because this step only reads definitions. It ends with the block, and
		// `pairs` keeps no pointer into the store.
		std::shared_lock<std::shared_mutex> lock(views.mutex);
		for (idx_t row = 0; row < rows; row++) {
			if (pairs.empty() || pairs.back().view != names[row].first || pairs.back().table != names[row].second) {
				pairs.push_back(LoadColumnsOf(views.store, names[row].first, names[row].second));
			}
			pair_of[row] = pairs.size() - 1;
		}
	}
	// Filled by row index; rows whose table the view does not read stay empty and are skipped when
	// putting.
	std::vector<Row> loads(rows);
	for (idx_t row = 0; row < rows; row++) {
		const LoadColumns &load = pairs[pair_of[row]];
		if (!load.reaches) {
			continue;
		}
		// Values are matched to columns by position, so the counts must agree before columns[i] is
		// used: two values for a table of three columns are refused here.
		if (entries[row].length != load.columns.size()) {
			throw incremental_views::ViewError("vesk_fivm_load got " + std::to_string(entries[row].length) +
			                                   " values for " + load.owner + ", which has " +
			                                   std::to_string(load.columns.size()) + " columns.");
		}
		Row &whole = loads[row];
		whole.reserve(load.columns.size());
		for (idx_t i = 0; i < entries[row].length; i++) {
			idx_t at = entries[row].offset + i;
			if (text_validity && !duckdb_validity_row_is_valid(text_validity, at)) {
				// A row holds plain texts, so NULL is stored as this marker, which WriteValue
				// turns back into a SQL NULL. It skips CheckedValue, as there is no text to check.
				whole.push_back(incremental_views::kNull);
				continue;
			}
			capi::CheckLength(kLoadValues, duckdb_string_t_length(texts[at]));
			std::string text(duckdb_string_t_data(&texts[at]), duckdb_string_t_length(texts[at]));
			// Stores the normalised text rather than the one passed in, so equal values written
			// differently end up as the same text in the store.
			whole.push_back(incremental_views::CheckedValue(text, load.columns[i], load.owner));
		}
	}
	// Keeps out creation, new rules and propagation until the last row is put, so the pointers in
	// `targets` stay valid, while other loads may go on.
	std::shared_lock<std::shared_mutex> lock(views.mutex);
	std::vector<ViewStore::LoadTarget> targets;
	for (auto &load : pairs) {
		// Found again under the lock: a view made again in between is refused rather than given rows checked
		// against the columns it had.
		targets.push_back(views.store.FindLoadTarget(load.view, load.table));
		// Reaching the table is compared first because columns matter only for a table the view
		// reads. All pairs pass this loop before the first row is put, so a refusal here leaves
		// nothing half loaded.
		if (targets.back().reaches != load.reaches ||
		    (load.reaches && !SameColumns(targets.back().Columns(), load.columns))) {
			throw incremental_views::ViewError("The incremental view '" + load.view +
			                                   "' changed while rows were loaded into it; load them again.");
		}
		ViewStore::CheckLoadable(*targets.back().view);
	}
	// Handles one run of rows with the same pair at a time. For the indexes 0, 0, 1, 2 the runs
	// are rows 0 to 1, row 2 and row 3, so the stripe is locked once per run and not once per row.
	for (idx_t first = 0; first < rows;) {
		idx_t last = first;
		while (last < rows && pair_of[last] == pair_of[first]) {
			last++;
		}
		const auto &target = targets[pair_of[first]];
		if (target.reaches) {
			// Released before the next run starts. Since a load holds one stripe at a time, two
			// loads that visit the same tables in opposite order cannot block each other forever.
			std::lock_guard<std::mutex> filling(views.StripeOf(target));
			for (idx_t row = first; row < last; row++) {
				// The row is moved out of `loads`; each index is visited once, so nothing reads it
				// afterwards.
				views.store.Load(target, std::move(loads[row]));
			}
		}
		for (idx_t row = first; row < last; row++) {
			result.Set(row, target.reaches);
		}
		first = last;
	}
}

constexpr capi::Argument kLoadableView = capi::Name("vesk_fivm_loadable", "view name");

// vesk_fivm_loadable(view): whether vesk_fivm_load takes rows for the view (ViewStore::CheckLoadable).
void Loadable(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	auto &views = ViewsOf(info);
	capi::StringInput view(input, 0);
	capi::BoolOutput result(output);
	// Exclusive even though this only asks a question: loads write under the shared lock, so a
	// shared lock here would not keep them out.
	std::lock_guard<std::shared_mutex> lock(views.mutex);
	idx_t rows = duckdb_data_chunk_get_size(input);
	for (idx_t row = 0; row < rows; row++) {
		// Stands outside the try, so a NULL name or an error from the look-up reaches the caller;
		// only the refusal by CheckLoadable turns into false.
		const auto &found = views.store.GetView(view.Required(row, kLoadableView));
		bool accepted = true;
		try {
			ViewStore::CheckLoadable(found);
		} catch (const incremental_views::ViewError &) {
			accepted = false;
		}
		result.Set(row, accepted);
	}
}

void TrackChanges(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	auto &views = ViewsOf(info);
	ForEachRow(input, output, kTrackArguments, [&](const std::vector<std::string> &a) {
		// Needs no table look-up, so the lock covers the store call alone and is released after
		// each row.
		std::lock_guard<std::shared_mutex> lock(views.mutex);
		views.store.TrackChanges(a[0]);
	});
}

constexpr capi::Argument kViewsTable = capi::Name("vesk_fivm_views_for_table", "table name");
constexpr capi::Argument kBooleanViewsTable = capi::Name("vesk_fivm_boolean_views_for_table", "table name");

// Serves both listing functions; BooleanOnly is passed on to the store and also selects the
// function name used for a refused argument. Answers are collected first, then written to the list
// vector once the lock is gone.
template <bool BooleanOnly>
void ViewsForTable(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	auto &views = ViewsOf(info);
	capi::StringInput table(input, 0);
	idx_t rows = duckdb_data_chunk_get_size(input);
	std::vector<std::vector<std::string>> answers(rows);
	{
		std::lock_guard<std::shared_mutex> lock(views.mutex);
		for (idx_t row = 0; row < rows; row++) {
			answers[row] = views.store.ViewsForTable(
			    table.Required(row, BooleanOnly ? kBooleanViewsTable : kViewsTable), BooleanOnly);
		}
	}
	// The child vector is shared by all rows, so its full size must be known before any name is
	// written.
	idx_t total = 0;
	for (auto &answer : answers) {
		total += answer.size();
	}
	duckdb_list_vector_reserve(output, total);
	duckdb_list_vector_set_size(output, total);
	duckdb_vector child = duckdb_list_vector_get_child(output);
	auto *entries = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(output));
	idx_t offset = 0;
	for (idx_t row = 0; row < rows; row++) {
		// Offsets run on from row to row. Answers of 2, 0 and 3 names give the entries (0, 2), (2,
		// 0) and (2, 3); a table without views gets an empty list, not NULL.
		entries[row].offset = offset;
		entries[row].length = answers[row].size();
		for (auto &name : answers[row]) {
			duckdb_vector_assign_string_element_len(child, offset++, name.data(), name.size());
		}
	}
}

// -- the table function ------------------------------------------------------------------------

struct ViewSnapshot {
	// One per view column, in view order. Its size is also the position of the payload column in
	// the output.
	std::vector<incremental_views::ValueKind> kinds;
	incremental_views::Semiring semiring;
	// Each row with its payload, which is held as a double whatever the semiring and converted
	// when written.
	std::vector<std::pair<Row, double>> rows;
	// Index of the next row to emit, kept between calls to ScanView.
	std::size_t next = 0;
	// Set for a read of the view's changes: the view, and the sign of each row (1 present now, -1 gone).
	std::string changes_of;
	// Runs parallel to `rows`: signs[i] belongs to rows[i]. It stays empty for a plain read.
	std::vector<int32_t> signs;
};

// Single is widened to DOUBLE, while Timestamp and Text both come out as VARCHAR. BindView
// declares columns with this mapping and ScanView writes with it, so a change here keeps the two
// in step, but WriteValue needs a case for any new type.
duckdb_type OutputType(incremental_views::ValueKind kind) {
	switch (kind) {
	case incremental_views::ValueKind::Integer:
		return DUCKDB_TYPE_BIGINT;
	case incremental_views::ValueKind::Float:
	case incremental_views::ValueKind::Single:
		return DUCKDB_TYPE_DOUBLE;
	case incremental_views::ValueKind::Boolean:
		return DUCKDB_TYPE_BOOLEAN;
	default:
		return DUCKDB_TYPE_VARCHAR;
	}
}

// Any semiring other than Boolean and Natural has a DOUBLE payload. Both bind and scan ask this
// function, so the declared type and the memory written to agree.
duckdb_type PayloadType(incremental_views::Semiring semiring) {
	switch (semiring) {
	case incremental_views::Semiring::Boolean:
		return DUCKDB_TYPE_BOOLEAN;
	case incremental_views::Semiring::Natural:
		return DUCKDB_TYPE_BIGINT;
	default:
		return DUCKDB_TYPE_DOUBLE;
	}
}

void AddColumn(duckdb_bind_info info, const std::string &name, duckdb_type type) {
	duckdb_logical_type logical = duckdb_create_logical_type(type);
	duckdb_bind_add_result_column(info, name.c_str(), logical);
	// The logical type belongs to the caller, so it is freed here after the column has been added.
	duckdb_destroy_logical_type(&logical);
}

constexpr capi::Argument kViewNameArgument = capi::Name("vesk_fivm_view", "view name");
constexpr capi::Argument kDeltaViewNameArgument = capi::Name("vesk_fivm_view_delta", "view name");

// Binds the view's columns and its payload; `Changes` adds the sign column and leaves the rows to the init,
// which takes the changes once per run (a statement bound twice must not lose them).
template <bool Changes>
void BindView(duckdb_bind_info info) {
	auto &views = *static_cast<IncrementalViewsPtr *>(duckdb_bind_get_extra_info(info))->get();
	const std::string name = capi::TextParameter(info, 0, Changes ? kDeltaViewNameArgument : kViewNameArgument);
	auto snapshot = std::make_unique<ViewSnapshot>();
	{
		// The view is a reference into the store, so everything needed from it is copied before
		// the lock is released.
		std::lock_guard<std::shared_mutex> lock(views.mutex);
		const auto &view = views.store.GetView(name);
		for (auto &column : view.columns) {
			snapshot->kinds.push_back(column.kind);
			AddColumn(info, column.name, OutputType(column.kind));
		}
		snapshot->semiring = view.semiring;
		if (Changes) {
			snapshot->changes_of = name;
		} else {
			// Copies the whole contents, so the scan runs without the lock and does not see
			// changes made after the bind.
			snapshot->rows.assign(view.contents.GetRows().begin(), view.contents.GetRows().end());
		}
	}
	// Payload follows the view's columns and sign comes last; ScanView relies on this order to
	// find them by index.
	AddColumn(info, "payload", PayloadType(snapshot->semiring));
	if (Changes) {
		AddColumn(info, "sign", DUCKDB_TYPE_INTEGER);
	}
	// Ownership passes to DuckDB, which frees the snapshot with DeleteObject. Until this point the
	// unique_ptr frees it if something above throws.
	duckdb_bind_set_bind_data(info, snapshot.release(), capi::DeleteObject<ViewSnapshot>);
}

template <bool Changes>
void InitView(duckdb_init_info info) {
	// ScanView moves `next` and reads the shared snapshot without a lock, so a second scanning
	// thread would repeat or skip rows.
	duckdb_init_set_max_threads(info, 1);
	if (!Changes) {
		return;
	}
	auto &views = *static_cast<IncrementalViewsPtr *>(duckdb_init_get_extra_info(info))->get();
	auto &snapshot = *static_cast<ViewSnapshot *>(duckdb_init_get_bind_data(info));
	std::vector<incremental_views::Change> changes;
	{
		std::lock_guard<std::shared_mutex> lock(views.mutex);
		// Taking them needs the lock, but turning them into output rows below does not, so the
		// lock ends with this block.
		changes = views.store.TakeChanges(snapshot.changes_of);
	}
	// The bind data can outlive one run of a prepared statement, so the rows, signs and position
	// of an earlier run are dropped first.
	snapshot.rows.clear();
	snapshot.signs.clear();
	snapshot.next = 0;
	for (auto &change : changes) {
		snapshot.rows.emplace_back(std::move(change.row), change.payload);
		snapshot.signs.push_back(change.sign);
	}
}

// Turns a stored text back into a typed cell. It relies on the text being in the normal form for
// its kind, since std::stoll and std::stod throw on a text that spells no number.
void WriteValue(duckdb_vector vector, idx_t row, const std::string &value, duckdb_type type) {
	if (value == incremental_views::kNull) {
		// A vector without NULLs may have no validity mask yet, so it must be made writable before
		// the mask is fetched.
		duckdb_vector_ensure_validity_writable(vector);
		duckdb_validity_set_row_invalid(duckdb_vector_get_validity(vector), row);
		return;
	}
	switch (type) {
	case DUCKDB_TYPE_BIGINT:
		static_cast<int64_t *>(duckdb_vector_get_data(vector))[row] = std::stoll(value);
		break;
	case DUCKDB_TYPE_DOUBLE:
		static_cast<double *>(duckdb_vector_get_data(vector))[row] = std::stod(value);
		break;
	case DUCKDB_TYPE_BOOLEAN:
		// Matches the exact text "true"; any other text is written as false.
		static_cast<bool *>(duckdb_vector_get_data(vector))[row] = value == "true";
		break;
	default:
		duckdb_vector_assign_string_element_len(vector, row, value.data(), value.size());
	}
}

// DuckDB calls this until it returns an empty chunk, and each call goes on from `next`. With a
// vector size of 2048, 5000 rows come out as 2048, 2048, 904 and finally 0.
void ScanView(duckdb_function_info info, duckdb_data_chunk output) {
	auto &snapshot = *static_cast<ViewSnapshot *>(duckdb_function_get_bind_data(info));
	idx_t count = 0;
	idx_t capacity = duckdb_vector_size();
	// For a view of two columns, the payload is column 2 and the sign, if any, column 3.
	std::size_t payload_column = snapshot.kinds.size();
	for (; count < capacity && snapshot.next < snapshot.rows.size(); count++, snapshot.next++) {
		auto &entry = snapshot.rows[snapshot.next];
		for (std::size_t c = 0; c < payload_column; c++) {
			WriteValue(duckdb_data_chunk_get_vector(output, c), count, entry.first[c],
			           OutputType(snapshot.kinds[c]));
		}
		duckdb_vector payload = duckdb_data_chunk_get_vector(output, payload_column);
		switch (PayloadType(snapshot.semiring)) {
		case DUCKDB_TYPE_BOOLEAN:
			// The number is not consulted: a Boolean row's payload is written as true even when
			// the row is gone, and then the sign of -1 tells the difference.
			static_cast<bool *>(duckdb_vector_get_data(payload))[count] = true;
			break;
		case DUCKDB_TYPE_BIGINT:
			// The payload travels as a double, so whole numbers are exact up to 2^53; the cast
			// drops any fraction.
			static_cast<int64_t *>(duckdb_vector_get_data(payload))[count] = static_cast<int64_t>(entry.second);
			break;
		default:
			static_cast<double *>(duckdb_vector_get_data(payload))[count] = entry.second;
		}
		// Only a read of changes sets this name, and only then did the bind declare a sign column
		// to write to.
		if (!snapshot.changes_of.empty()) {
			duckdb_vector sign = duckdb_data_chunk_get_vector(output, payload_column + 1);
			static_cast<int32_t *>(duckdb_vector_get_data(sign))[count] = snapshot.signs[snapshot.next];
		}
	}
	duckdb_data_chunk_set_size(output, count);
}

// Both scans share this set-up; Changes selects the matching bind and init, which must go together
// because the bind decides whether a sign column exists.
template <bool Changes>
void RegisterViewScan(duckdb_connection connection, const IncrementalViewsPtr &views, const char *name) {
	duckdb_table_function function = duckdb_create_table_function();
	duckdb_table_function_set_name(function, name);
	duckdb_logical_type varchar = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
	duckdb_table_function_add_parameter(function, varchar);
	duckdb_destroy_logical_type(&varchar);
	// The function gets its own heap copy of the shared_ptr, which DuckDB deletes with it, so the
	// store does not depend on the caller's pointer.
	duckdb_table_function_set_extra_info(function, new IncrementalViewsPtr(views),
	                                     capi::DeleteObject<IncrementalViewsPtr>);
	duckdb_table_function_set_bind(function, capi::TableBind<BindView<Changes>>);
	duckdb_table_function_set_init(function, capi::TableInit<InitView<Changes>>);
	duckdb_table_function_set_function(function, capi::TableScan<ScanView>);
	// The outcome is kept first so that the function handle is destroyed on both paths before the
	// throw.
	bool refused = duckdb_register_table_function(connection, function) == DuckDBError;
	duckdb_destroy_table_function(&function);
	if (refused) {
		throw std::runtime_error(std::string("DuckDB refused the vesk engine's table function ") + name + ".");
	}
}

// One scalar function of the store with the given parameter types (a null entry stands for VARCHAR[]).
duckdb_scalar_function MakeFunction(const char *name, const std::vector<duckdb_type> &parameters, duckdb_type returns,
                                    capi::ScalarCallback callback, const IncrementalViewsPtr &views) {
	duckdb_scalar_function function = duckdb_create_scalar_function();
	duckdb_scalar_function_set_name(function, name);
	// DUCKDB_TYPE_LIST is the entry that yields VARCHAR[], both for parameters and for the return
	// type. A list needs its child type, so it cannot be made from the type id alone.
	auto logical = [](duckdb_type type) {
		if (type != DUCKDB_TYPE_LIST) {
			return duckdb_create_logical_type(type);
		}
		duckdb_logical_type child = duckdb_create_logical_type(DUCKDB_TYPE_VARCHAR);
		duckdb_logical_type list = duckdb_create_list_type(child);
		duckdb_destroy_logical_type(&child);
		return list;
	};
	for (auto type : parameters) {
		duckdb_logical_type parameter = logical(type);
		duckdb_scalar_function_add_parameter(function, parameter);
		duckdb_destroy_logical_type(&parameter);
	}
	duckdb_logical_type result = logical(returns);
	duckdb_scalar_function_set_return_type(function, result);
	duckdb_destroy_logical_type(&result);
	duckdb_scalar_function_set_function(function, callback);
	duckdb_scalar_function_set_bind(function, capi::ScalarBind<capi::BindCaller>);
	duckdb_scalar_function_set_extra_info(function, new IncrementalViewsPtr(views),
	                                      capi::DeleteObject<IncrementalViewsPtr>);
	// These calls change or read live state, so DuckDB must not fold a call with constant
	// arguments or reuse an earlier result.
	duckdb_scalar_function_set_volatile(function);
	// By default DuckDB answers NULL for a NULL argument by itself. With this set the callbacks
	// see NULLs, which lets them refuse one with an error and lets Propagate accept a NULL
	// payload.
	duckdb_scalar_function_set_special_handling(function);
	// The caller owns the returned handle; RegisterSet destroys it.
	return function;
}

// Registers all overloads of one name together and takes over the handles: each is destroyed as
// soon as it is in the set. A function without overloads goes through a set of one.
void RegisterSet(duckdb_connection connection, const char *name, std::vector<duckdb_scalar_function> functions) {
	duckdb_scalar_function_set set = duckdb_create_scalar_function_set(name);
	for (auto &function : functions) {
		duckdb_add_scalar_function_to_set(set, function);
		duckdb_destroy_scalar_function(&function);
	}
	bool refused = duckdb_register_scalar_function_set(connection, set) == DuckDBError;
	duckdb_destroy_scalar_function_set(&set);
	if (refused) {
		throw std::runtime_error(std::string("DuckDB refused the vesk engine's function ") + name + ".");
	}
}

} // namespace

// Makes one store and hands it to every function below, so a view created through one is visible
// to the others. A separate call makes a separate store.
void RegisterIncrementalViewFunctions(duckdb_connection connection, const DatabaseStatePtr &state) {
	auto views = std::make_shared<IncrementalViews>();
	views->state = state;
	constexpr duckdb_type V = DUCKDB_TYPE_VARCHAR;
	constexpr duckdb_type B = DUCKDB_TYPE_BOOLEAN;
	// MakeFunction turns this into VARCHAR[], not into a list of some other type.
	constexpr duckdb_type L = DUCKDB_TYPE_LIST;
	RegisterSet(connection, "vesk_create_incremental_view",
	            {MakeFunction("vesk_create_incremental_view", {V, V, V}, B, capi::ScalarFunction<CreateView>, views)});
	// The overloads differ in the third parameter alone: one rule as VARCHAR, or several as
	// VARCHAR[]. Each has its own callback because the two read that column differently.
	RegisterSet(connection, "vesk_create_incremental_view_recursive",
	            {MakeFunction("vesk_create_incremental_view_recursive", {V, V, V, V}, B,
	                          capi::ScalarFunction<CreateRecursiveView>, views),
	             MakeFunction("vesk_create_incremental_view_recursive", {V, V, L, V}, B,
	                          capi::ScalarFunction<CreateRecursiveViewWithRules>, views)});
	RegisterSet(connection, "vesk_fivm_loadable",
	            {MakeFunction("vesk_fivm_loadable", {V}, B, capi::ScalarFunction<Loadable>, views)});
	RegisterSet(connection, "vesk_fivm_load",
	            {MakeFunction("vesk_fivm_load", {V, V, L}, B, capi::ScalarFunction<Load>, views)});
	RegisterSet(connection, "vesk_add_incremental_view_rule",
	            {MakeFunction("vesk_add_incremental_view_rule", {V, V}, B, capi::ScalarFunction<AddRule>, views)});
	// The second overload adds a BOOLEAN. Both lead to the same callback, which looks at the
	// chunk's column count.
	RegisterSet(connection, "vesk_fivm_propagate",
	            {MakeFunction("vesk_fivm_propagate", {V, V, DUCKDB_TYPE_INTEGER, L, V}, B,
	                          capi::ScalarFunction<Propagate>, views),
	             MakeFunction("vesk_fivm_propagate", {V, V, DUCKDB_TYPE_INTEGER, L, V, B}, B,
	                          capi::ScalarFunction<Propagate>, views)});
	RegisterSet(connection, "vesk_fivm_views_for_table",
	            {MakeFunction("vesk_fivm_views_for_table", {V}, L, capi::ScalarFunction<ViewsForTable<false>>, views)});
	RegisterSet(
	    connection, "vesk_fivm_boolean_views_for_table",
	    {MakeFunction("vesk_fivm_boolean_views_for_table", {V}, L, capi::ScalarFunction<ViewsForTable<true>>, views)});
	RegisterSet(connection, "vesk_fivm_view_track",
	            {MakeFunction("vesk_fivm_view_track", {V}, B, capi::ScalarFunction<TrackChanges>, views)});
	RegisterViewScan<false>(connection, views, "vesk_fivm_view");
	RegisterViewScan<true>(connection, views, "vesk_fivm_view_delta");
}

} // namespace vesk
