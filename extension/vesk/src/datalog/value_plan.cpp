#include "datalog/value_plan.hpp"

#include "common/sql_writer.hpp"
#include "datalog/rule_sql.hpp"

#include <set>
#include <utility>
#include <vector>

namespace vesk::datalog {
namespace {

using ast::Node;
using ast::NodeCode;
using sql::Ident;

// Where a value stratum's member is stored.
struct ValueTarget {
	std::string table;
	std::string key_column;
	std::string value_column;

	bool operator==(const ValueTarget &other) const {
		return table == other.table && key_column == other.key_column && value_column == other.value_column;
	}
};

// The aliases whose value of the rule's head member the rule reads (in its body or its head value).
std::set<std::string> ValueReaders(const DatalogRule &rule) {
	const std::string &member = rule.heads[0]->Child(0).name;
	std::set<std::string> aliases;
	std::vector<const Node *> pending {rule.body, &rule.heads[0]->Child(1)};
	while (!pending.empty()) {
		const Node *node = pending.back();
		pending.pop_back();
		if (node->code == NodeCode::Column && node->name == member) {
			aliases.insert(node->value);
		}
		for (const auto &child : node->children) {
			pending.push_back(child.get());
		}
	}
	return aliases;
}

bool IsIdempotent(const std::string &aggregate) {
	return aggregate == "MIN" || aggregate == "MAX" || aggregate == "BOOL_OR" || aggregate == "BOOL_AND";
}

class ValuePlanner {
public:
	ValuePlanner(const catalog::SemanticCatalog &catalog, const compiler::CompileOptions &options)
	    : catalog_(catalog), options_(options) {
	}

	std::optional<ValuePlan> Plan(const std::vector<const DatalogRule *> &rules, bool recursive, int64_t stratum) {
		std::optional<ValueTarget> target;
		std::optional<Semiring> semiring;
		std::vector<std::string> bodies;
		std::vector<std::set<std::string>> readers;
		for (const auto *rule : rules) {
			// A member with a semiring folds its rules' values by it, recursive or not; without one, any one
			// value stands (the caller refuses keys given two different values).
			if (recursive || rule->semiring) {
				if (!rule->semiring || !rule->semiring->zero ||
				    (semiring && (semiring->FoldAggregate() != rule->semiring->FoldAggregate() ||
				                  semiring->zero->Sql() != rule->semiring->zero->Sql()))) {
					return std::nullopt;
				}
				semiring = rule->semiring;
			}
			auto body = CompileValueRule(*rule, target);
			if (!body) {
				return std::nullopt;
			}
			bodies.push_back(std::move(*body));
			readers.push_back(ValueReaders(*rule));
		}
		if (!target || bodies.empty() || (semiring && !IsIdempotent(semiring->FoldAggregate()))) {
			return std::nullopt;
		}
		const std::string fold = semiring ? semiring->FoldAggregate() : "ANY_VALUE";
		target_ = *target;
		fold_ = fold;
		zero_ = semiring ? semiring->zero->Sql() : "";
		if (semiring && (fold == "MIN" || fold == "MAX")) {
			return Fixpoint(bodies, readers, stratum);
		}
		return Rounds(bodies, readers, stratum);
	}

private:
	// The rows of one compiled body as ("k", "v").
	static std::string RowsOf(const std::string &sql) {
		return "SELECT * FROM (" + sql + ") AS " + Ident("vesk_rule_rows") + "(" + Ident("k") + ", " + Ident("v") + ")";
	}

	static void AddRows(std::string &rows, const std::string &sql) {
		rows += (rows.empty() ? "" : " UNION ALL ") + RowsOf(sql);
	}

	// ("k", folded "v") of `rows`, keys present; with a semiring, keys whose rules give a value (the semiring's zero
	// is a value like any other: a path of probability 0.0, a count of 0).
	std::string Folded(const std::string &rows, const std::string &extra = "") const {
		return "SELECT " + Ident("k") + ", " + fold_ + "(" + Ident("v") + ") AS " + Ident("v") + extra + " FROM (" +
		       rows + ") AS " + Ident("vesk_datalog_rows") + " WHERE " + Ident("k") + " IS NOT NULL GROUP BY " +
		       Ident("k") + (zero_.empty() ? "" : " HAVING " + fold_ + "(" + Ident("v") + ") IS NOT NULL");
	}

	// One recursive CTE keyed by the member's key: the rules with no value derived first, then each round
	// the rules again with one read of the values taking the keys improved in the round before (the others every
	// value so far). A read that takes a value sees only the keys that have one: a missing value contributes
	// nothing, and the semiring's zero is a value like any other. Keeps what improves a key (a missing value improves
	// none, or a cycle through a missing weight
	// would be taken again every round). Rows ("k", "v", "r"): a key, its value, the round that set it;
	// the parameter is the round limit.
	ValuePlan Fixpoint(const std::vector<std::string> &bodies, const std::vector<std::set<std::string>> &readers,
	                   int64_t stratum) {
		const std::string table = Ident(target_.table), key_column = Ident(target_.key_column);
		const std::string value_column = Ident(target_.value_column);
		const std::string cte = Ident("vesk_datalog_values"), row = Ident("vesk_row");
		const std::string k = Ident("k"), v = Ident("v"), r = Ident("r");
		const std::string none = "(SELECT * FROM " + table + " WHERE FALSE)";
		const std::string improved = "(SELECT " + row + ".* REPLACE (" + Ident("vesk_delta") + "." + v + " AS " +
		                             value_column + ") FROM " + table + " AS " + row + " JOIN " + cte + " AS " +
		                             Ident("vesk_delta") + " ON " + row + "." + key_column + " = " +
		                             Ident("vesk_delta") + "." + k + ")";
		const std::string so_far = "(SELECT " + row + ".* REPLACE (" + Ident("vesk_best") + "." + v + " AS " +
		                           value_column + ") FROM " + table + " AS " + row +
		                           " JOIN recurring." + cte + " AS " + Ident("vesk_best") + " ON " + row + "." +
		                           key_column + " = " + Ident("vesk_best") + "." + k + ")";
		std::string first, next;
		for (size_t i = 0; i < bodies.size(); i++) {
			AddRows(first, ReplaceAliasedTableReads(bodies[i], target_.table, [&](size_t, const std::string &alias) {
				        return readers[i].count(alias) > 0 ? none : table;
			        }));
			const auto aliases = TableReadAliases(bodies[i], target_.table);
			for (size_t delta = 0; delta < aliases.size(); delta++) {
				if (readers[i].count(aliases[delta]) == 0) {
					continue; // a read that takes no value: the rule is constant through it
				}
				AddRows(next, ReplaceAliasedTableReads(bodies[i], target_.table,
				                                       [&](size_t occurrence, const std::string &alias) {
					                                       if (occurrence == delta) {
						                                       return improved;
					                                       }
					                                       return readers[i].count(alias) > 0 ? so_far : table;
				                                       }));
			}
		}
		if (next.empty()) {
			return Rounds(bodies, readers, stratum); // no rule reads the values it derives through the member's own table
		}
		const std::string better = fold_ == "MIN" ? " < " : " > ";
		const std::string fresh = Ident("vesk_fresh"), best = Ident("vesk_best");
		ValuePlan plan;
		plan.table = target_.table;
		plan.fixpoint = "WITH RECURSIVE " + cte + "(" + k + ", " + v + ", " + r + ") USING KEY (" + k +
		                ") AS (SELECT " + k + ", " + v + ", 0 FROM (" + Folded(first) + ") UNION SELECT " + fresh +
		                "." + k + ", " + fresh + "." + v + ", " + fresh + "." + r + " FROM (" +
		                Folded(next, ", (SELECT max(" + r + ") FROM " + cte + ") + 1 AS " + r) + ") AS " + fresh +
		                " LEFT JOIN recurring." + cte + " AS " + best + " ON " + best + "." + k + " = " + fresh + "." +
		                k + " WHERE " + fresh + "." + v + " IS NOT NULL AND (" + best + "." + v + " IS NULL OR " + fresh +
		                "." + v + better + best + "." + v + ") AND " + fresh + "." + r + " <= ?) SELECT " + k + ", " + v +
		                ", " + r + " FROM " + cte;
		return plan;
	}

	// One round: the rules' folded values into a temporary table, then the values that differ written and those
	// no rule derives cleared; with a semiring, a read that takes a value sees only the keys that have one.
	ValuePlan Rounds(const std::vector<std::string> &bodies, const std::vector<std::set<std::string>> &readers,
	                 int64_t stratum) {
		const std::string table = Ident(target_.table), value_column = Ident(target_.value_column);
		const std::string fresh = Ident("vesk_datalog_values_" + std::to_string(stratum));
		const std::string row = Ident("vesk_target"), k = Ident("k"), v = Ident("v");
		const std::string column = row + "." + value_column, row_key = row + "." + Ident(target_.key_column);
		const std::string present = "(SELECT * FROM " + table + " WHERE " + value_column + " IS NOT NULL)";
		std::string rows;
		for (size_t i = 0; i < bodies.size(); i++) {
			AddRows(rows, ReplaceAliasedTableReads(bodies[i], target_.table, [&](size_t, const std::string &alias) {
				        return !zero_.empty() && readers[i].count(alias) > 0 ? present : table;
			        }));
		}
		ValuePlan plan;
		plan.table = target_.table;
		plan.setup.push_back("CREATE OR REPLACE TEMP TABLE " + fresh + " AS " + Folded(rows));
		plan.change.push_back("UPDATE " + table + " AS " + row + " SET " + value_column + " = " + fresh + "." + v +
		                      " FROM " + fresh + " WHERE " + row_key + " = " + fresh + "." + k + " AND " + column +
		                      " IS DISTINCT FROM " + fresh + "." + v);
		plan.change.push_back("UPDATE " + table + " AS " + row + " SET " + value_column + " = NULL WHERE " + column +
		                      " IS NOT NULL AND NOT EXISTS (SELECT 1 FROM " + fresh + " WHERE " + fresh + "." + k +
		                      " = " + row_key + ")");
		plan.cleanup.push_back("DROP TABLE IF EXISTS " + fresh);
		return plan;
	}

	// The body compiled to list (key, value) rows, or nullopt.
	std::optional<std::string> CompileValueRule(const DatalogRule &rule, std::optional<ValueTarget> &target) {
		if (rule.heads.size() != 1 || !ReadsArePlain(rule, true)) {
			return std::nullopt;
		}
		const Node &head = *rule.heads[0];
		if (head.code != NodeCode::InfixOperator) {
			return std::nullopt;
		}
		const Node &member = head.Child(0);
		const auto concepts = ScanConcepts(*rule.body);
		auto concept_name = concepts.find(member.value);
		if (concept_name == concepts.end()) {
			return std::nullopt;
		}
		auto concept_entry = catalog_.FindConcept(concept_name->second);
		auto property = catalog_.FindProperty(concept_name->second, member.name);
		auto key = KeyMember(catalog_, concept_name->second);
		if (!concept_entry || !property || !key) {
			return std::nullopt;
		}
		ValueTarget here {concept_entry->table, concept_entry->key_columns[0], property->column};
		if (target && !(*target == here)) {
			return std::nullopt;
		}
		target = here;
		const std::string projections =
		    "[1," + ast::EncodeField(*key) + "," + ast::EncodeField(member.value) + "]" + ast::PrintAst(head.Child(1));
		return CompileBody(rule, projections, catalog_, options_);
	}

	const catalog::SemanticCatalog &catalog_;
	const compiler::CompileOptions &options_;
	ValueTarget target_;
	std::string fold_;
	std::string zero_;
};

} // namespace

std::optional<ValuePlan> PlanValueStratum(const std::vector<const DatalogRule *> &rules, bool recursive,
                                          int64_t stratum, const catalog::SemanticCatalog &catalog,
                                          const compiler::CompileOptions &options) {
	return ValuePlanner(catalog, options).Plan(rules, recursive, stratum);
}

} // namespace vesk::datalog
