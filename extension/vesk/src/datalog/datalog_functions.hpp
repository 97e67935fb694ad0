// SQL face of the engine's Datalog rules:
//   vesk_register_datalog_rule(name VARCHAR, ast VARCHAR) -> BOOLEAN: parses and checks the rule AST at
//     once and keeps it under `name` (a malformed rule is a DuckDB error naming the node); the rules are
//     dropped with the next vesk_clear_catalog().
//   vesk_datalog_dependencies(): table (rule_name, writes, reads), at least one row per registered rule:
//     a relation it writes ("Concept.member") and one it reads, or NULL in a row that records only a write.
//   vesk_evaluate_datalog_rules(): table (stratum, action, rules, relations, target_table, statement, repeat):
//     the plan of the registered rules, strata in evaluation order (evaluation_plan.hpp); a program with recursion through negation,
//     or an aggregate inside recursion without a semiring, is refused here, before anything is written.
//     The caller runs the statements in its own transaction.
#pragma once

#include "capi/api.hpp"
#include "database_state.hpp"

namespace vesk {

void RegisterDatalogFunctions(duckdb_connection connection, const DatabaseStatePtr &state);

} // namespace vesk
