/*
 * Registers the SQL functions that store Datalog rules and list their dependencies and evaluation
 * plan. Registration makes one DatalogState and hands it to the rule-adding scalar and to both
 * table functions, so they work on the same rules. The table functions share their callbacks: bind
 * computes the whole result through the function pointer in the spec, init limits the scan to one
 * thread, and scan copies the rows out a chunk at a time.
 */
#include "datalog/datalog_functions.hpp"

#include "capi/scalar_function.hpp"
#include "capi/vector.hpp"
#include "datalog/evaluation_plan.hpp"
#include "datalog/rule_catalog.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesk {
namespace {

// Owned jointly by the registered functions through shared pointers; it in turn keeps the database
// state alive while they can still be called.
struct DatalogState {
	DatabaseStatePtr database;
	datalog::RuleCatalog rules;

	// Passes the same clear count that RegisterRule gives to Add, which is how rules registered
	// before a catalog clear are told from current ones.
	std::vector<std::shared_ptr<const datalog::DatalogRule>> Registered() {
		return rules.Rules(database->Catalog().Clears());
	}
};
using DatalogStatePtr = std::shared_ptr<DatalogState>;

constexpr capi::Argument kRuleNameArgument = capi::Name("vesk_register_datalog_rule", "rule name");
constexpr capi::Argument kRuleAstArgument = capi::Text("vesk_register_datalog_rule", "rule AST");

// Each row is parsed before it is added, so a malformed rule throws without being stored, while
// rules from earlier rows of the same chunk have already been added.
void RegisterRule(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	auto &state = *capi::FunctionExtraInfo<DatalogStatePtr>(info);
	capi::StringInput names(input, 0);
	capi::StringInput asts(input, 1);
	capi::BoolOutput result(output);
	const idx_t rows = duckdb_data_chunk_get_size(input);
	for (idx_t row = 0; row < rows; row++) {
		auto name = names.Required(row, kRuleNameArgument);
		auto ast = asts.Required(row, kRuleAstArgument);
		state.rules.Add(datalog::ParseRule(name, ast), state.database->Catalog().Clears());
		result.Set(row, true);
	}
}

// The scalar form of the evaluation call. A model's connection answers the statement itself (it evaluates the
// model's rules, some of which only the library can write); reaching the engine means no model is in front of
// this connection, so nothing can be evaluated, and saying so is the honest answer.
void RefuseEvaluationWithoutModel(duckdb_function_info, duckdb_data_chunk, duckdb_vector) {
	throw datalog::RuleError(
	    "vesk_evaluate_datalog_rules() evaluates a model's rules when it runs through that model's connection; this "
	    "connection belongs to no model, so no rule was evaluated.");
}

// The rows of a table function, computed whole at bind.
struct Column {
	const char *name;
	duckdb_type type;
};
using Cell = std::optional<std::string>;
struct TableRows {
	std::vector<duckdb_type> types;
	std::vector<std::vector<Cell>> rows;
	// Index of the first row not yet emitted. It carries over between scan calls without a lock,
	// which is why InitRows allows one thread.
	size_t next = 0;
};
using RowsOf = TableRows (*)(DatalogState &state);

// Pairs every relation a rule writes with every distinct relation it reads: one write with reads
// B.y, B.y and C.z gives two rows.
TableRows DependencyRows(DatalogState &state) {
	TableRows table;
	for (const auto &rule : state.Registered()) {
		auto dependencies = datalog::DependenciesOf(*rule);
		for (const auto &written : dependencies.writes) {
			std::vector<std::string> reads;
			for (const auto &read : dependencies.reads) {
				if (std::find(reads.begin(), reads.end(), read.relation) == reads.end()) {
					reads.push_back(read.relation);
				}
			}
			// Without this row a rule that reads nothing would be missing from the result.
			if (reads.empty()) {
				table.rows.push_back({rule->name, written, std::nullopt});
			}
			for (const auto &read : reads) {
				table.rows.push_back({rule->name, written, read});
			}
		}
	}
	return table;
}

// Cells follow the column order declared at registration; numbers and truth values travel as text
// until ScanRows converts them by column type.
TableRows PlanRows(DatalogState &state) {
	TableRows table;
	compiler::CompileOptions options;
	for (const auto &step : datalog::PlanEvaluation(state.Registered(), state.database->Catalog(), options)) {
		auto text = [](const std::string &value) -> Cell {
			return value.empty() ? Cell() : Cell(value);
		};
		table.rows.push_back({std::to_string(step.stratum), step.action, step.rules, step.relations,
		                      text(step.table), text(step.statement), Cell(step.repeat ? "true" : "false")});
	}
	return table;
}

// `rows` must yield as many cells per row as there are `columns`, since the scan looks up each
// cell's type by its position.
struct TableFunctionSpec {
	const char *name;
	std::vector<Column> columns;
	RowsOf rows;
};

struct TableFunctionInfo {
	DatalogStatePtr state;
	TableFunctionSpec spec;
};

// The rules are read here and not during the scan, so a refused program fails the bind. The
// unique_ptr frees the table if a step throws; release() passes ownership to DuckDB together with
// its deleter.
void BindRows(duckdb_bind_info info) {
	auto &function = *static_cast<TableFunctionInfo *>(duckdb_bind_get_extra_info(info));
	auto table = std::make_unique<TableRows>(function.spec.rows(*function.state));
	for (const auto &column : function.spec.columns) {
		duckdb_logical_type logical = duckdb_create_logical_type(column.type);
		duckdb_bind_add_result_column(info, column.name, logical);
		duckdb_destroy_logical_type(&logical);
		table->types.push_back(column.type);
	}
	duckdb_bind_set_bind_data(info, table.release(), capi::DeleteObject<TableRows>);
}

void InitRows(duckdb_init_info info) {
	duckdb_init_set_max_threads(info, 1);
}

// Fills at most one vector per call and resumes at `next`. With a vector size of 2,048, 2,500 rows
// leave as 2,048, then 452, then an empty chunk that ends the scan.
void ScanRows(duckdb_function_info info, duckdb_data_chunk output) {
	auto &table = *static_cast<TableRows *>(duckdb_function_get_bind_data(info));
	idx_t count = 0;
	for (; count < duckdb_vector_size() && table.next < table.rows.size(); count++, table.next++) {
		const auto &row = table.rows[table.next];
		for (size_t c = 0; c < row.size(); c++) {
			duckdb_vector vector = duckdb_data_chunk_get_vector(output, c);
			if (!row[c]) {
				// A vector may have no validity mask until one is asked for, so this must come
				// before the mask is fetched.
				duckdb_vector_ensure_validity_writable(vector);
				duckdb_validity_set_row_invalid(duckdb_vector_get_validity(vector), count);
			} else if (table.types[c] == DUCKDB_TYPE_BIGINT) {
				static_cast<int64_t *>(duckdb_vector_get_data(vector))[count] = std::stoll(*row[c]);
			} else if (table.types[c] == DUCKDB_TYPE_BOOLEAN) {
				static_cast<bool *>(duckdb_vector_get_data(vector))[count] = *row[c] == "true";
			} else {
				duckdb_vector_assign_string_element_len(vector, count, row[c]->data(), row[c]->size());
			}
		}
	}
	duckdb_data_chunk_set_size(output, count);
}

void RegisterTableFunction(duckdb_connection connection, const DatalogStatePtr &state, TableFunctionSpec spec) {
	duckdb_table_function function = duckdb_create_table_function();
	duckdb_table_function_set_name(function, spec.name);
	const std::string name = spec.name;
	duckdb_table_function_set_extra_info(function, new TableFunctionInfo {state, std::move(spec)},
	                                     capi::DeleteObject<TableFunctionInfo>);
	duckdb_table_function_set_bind(function, capi::TableBind<BindRows>);
	duckdb_table_function_set_init(function, capi::TableInit<InitRows>);
	duckdb_table_function_set_function(function, capi::TableScan<ScanRows>);
	bool refused = duckdb_register_table_function(connection, function) == DuckDBError;
	// The handle is destroyed before the refusal is thrown, so it is released on both paths.
	duckdb_destroy_table_function(&function);
	if (refused) {
		throw std::runtime_error("DuckDB refused the vesk engine's table function " + name + ".");
	}
}

} // namespace

void RegisterDatalogFunctions(duckdb_connection connection, const DatabaseStatePtr &database) {
	auto state = std::make_shared<DatalogState>();
	state->database = database;
	// Volatile because the call has a side effect: DuckDB must not fold a call with constant
	// arguments into a value while planning.
	capi::ScalarFunctionBuilder("vesk_register_datalog_rule")
	    .Parameters({DUCKDB_TYPE_VARCHAR, DUCKDB_TYPE_VARCHAR})
	    .Returns(DUCKDB_TYPE_BOOLEAN)
	    .Callback(capi::ScalarFunction<RegisterRule>)
	    .ExtraInfo(new DatalogStatePtr(state), capi::DeleteObject<DatalogStatePtr>)
	    .MakeVolatile()
	    .RegisterOn(connection);
	// Shares its name with the table function below; DuckDB tells them apart by position, a SELECT
	// expression reaching this one and a FROM clause the plan.
	capi::ScalarFunctionBuilder("vesk_evaluate_datalog_rules")
	    .Parameters({})
	    .Returns(DUCKDB_TYPE_VARCHAR)
	    .Callback(capi::ScalarFunction<RefuseEvaluationWithoutModel>)
	    .MakeVolatile()
	    .RegisterOn(connection);
	constexpr duckdb_type V = DUCKDB_TYPE_VARCHAR;
	RegisterTableFunction(
	    connection, state,
	    {"vesk_datalog_dependencies", {{"rule_name", V}, {"writes", V}, {"reads", V}}, DependencyRows});
	RegisterTableFunction(connection, state,
	                      {"vesk_evaluate_datalog_rules",
	                       {{"stratum", DUCKDB_TYPE_BIGINT},
	                        {"action", V},
	                        {"rules", V},
	                        {"relations", V},
	                        {"target_table", V},
	                        {"statement", V},
	                        {"repeat", DUCKDB_TYPE_BOOLEAN}},
	                       PlanRows});
}

} // namespace vesk
