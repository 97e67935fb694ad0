#include "datalog/link_plan.hpp"

#include "common/sql_writer.hpp"
#include "datalog/rule_sql.hpp"

#include <utility>

namespace vesk::datalog {
namespace {

using ast::Node;
using ast::NodeCode;

constexpr const char *kClosureName = "vesk_datalog_closure";

// Where a link stratum's links are stored: the bridge table and the columns of its two ends.
struct SetTarget {
	std::string table;
	std::string source_column;
	std::string target_column;
};

// One end of the links a stratum derives: its column, and the concept table and key column every derived
// value of it comes from.
struct LinkEnd {
	std::string column;
	std::string concept_table;
	std::string key_column;
};

// One rule of a set stratum, compiled: its SQL, and how many times it reads the stratum's own table.
struct CompiledLinkRule {
	std::string sql;
	size_t self_reads = 0;
	std::vector<LinkEnd> ends; // empty when an end's concept has no single key column
};

bool EndsClause(const std::string &sql, size_t at) {
	if (at >= sql.size() || sql[at] == ')') {
		return true;
	}
	for (const char *word : {" JOIN ", " WHERE ", " GROUP ", " LEFT ", " INNER ", " CROSS "}) {
		if (sql.compare(at, std::char_traits<char>::length(word), word) == 0) {
			return true;
		}
	}
	return false;
}

// The quoted identifier starting at `at` (its text with the quotes), or "" when none starts there.
std::string QuotedAt(const std::string &sql, size_t at) {
	if (at >= sql.size() || sql[at] != '"') {
		return "";
	}
	for (size_t i = at + 1; i < sql.size(); i++) {
		if (sql[i] == '"') {
			if (i + 1 < sql.size() && sql[i + 1] == '"') {
				i++;
				continue;
			}
			return sql.substr(at, i + 1 - at);
		}
	}
	return "";
}

size_t Occurrences(const std::string &text, const std::string &part) {
	size_t count = 0;
	for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
		count++;
	}
	return count;
}

// `sql` with every `old` replaced by `replacement`.
std::string ReplaceAll(std::string sql, const std::string &old, const std::string &replacement) {
	for (size_t at = sql.find(old); at != std::string::npos; at = sql.find(old, at + replacement.size())) {
		sql.replace(at, old.size(), replacement);
	}
	return sql;
}

// A recursive step's SQL without the join of a concept table matched only to one end of the new links read
// (alias `read`): every value there came from that table's key, so the join keeps every row with a value and
// drops those without one; `non_null` collects the ends whose NULLs the read must then drop itself. A join of
// another shape, or an alias read for more than its key, stays.
std::string DropImpliedEndJoins(std::string sql, const std::string &read, const std::string &read_table,
                                const std::vector<LinkEnd> &ends, std::vector<std::string> &non_null) {
	for (const auto &end : ends) {
		const std::string value = read + "." + sql::Ident(end.column);
		const std::string table = sql::Ident(end.concept_table);
		const std::string key = "." + sql::Ident(end.key_column);
		bool dropped = false;
		// The concept table joined after the read: ` JOIN "table" AS "x" ON read.end = "x"."key"`.
		const std::string joined = " JOIN " + table + " AS ";
		for (size_t at = sql.find(joined); !dropped && at != std::string::npos; at = sql.find(joined, at + 1)) {
			const std::string alias = QuotedAt(sql, at + joined.size());
			const std::string on = " ON " + value + " = " + alias + key;
			const size_t after = at + joined.size() + alias.size();
			if (alias.empty() || sql.compare(after, on.size(), on) != 0 || !EndsClause(sql, after + on.size())) {
				continue;
			}
			std::string without = sql.substr(0, at) + sql.substr(after + on.size());
			if (Occurrences(without, alias) == Occurrences(without, alias + key)) {
				sql = ReplaceAll(std::move(without), alias + key, value);
				dropped = true;
			}
		}
		// The concept table read first: `FROM "table" AS "x" JOIN <read> AS read ON read.end = "x"."key"`.
		const std::string first = "FROM " + table + " AS ";
		for (size_t at = sql.find(first); !dropped && at != std::string::npos; at = sql.find(first, at + 1)) {
			const std::string alias = QuotedAt(sql, at + first.size());
			const std::string rest = " JOIN " + read_table + " AS " + read + " ON " + value + " = " + alias + key;
			const size_t after = at + first.size() + alias.size();
			if (alias.empty() || sql.compare(after, rest.size(), rest) != 0 || !EndsClause(sql, after + rest.size())) {
				continue;
			}
			std::string without =
			    sql.substr(0, at) + "FROM " + read_table + " AS " + read + sql.substr(after + rest.size());
			if (Occurrences(without, alias) == Occurrences(without, alias + key)) {
				sql = ReplaceAll(std::move(without), alias + key, value);
				dropped = true;
			}
		}
		if (dropped) {
			non_null.push_back(end.column);
		}
	}
	return sql;
}

class LinkPlanner {
public:
	LinkPlanner(const catalog::SemanticCatalog &catalog, const compiler::CompileOptions &options)
	    : catalog_(catalog), options_(options) {
	}

	// The statement listing the stratum's links, or nullopt when the library must evaluate it.
	std::optional<std::pair<std::string, std::string>> Plan(const std::vector<const DatalogRule *> &rules,
	                                                        bool recursive) {
		std::optional<SetTarget> target;
		std::vector<CompiledLinkRule> compiled;
		for (const auto *rule : rules) {
			auto one = CompileLinkRule(*rule, target);
			if (!one) {
				return std::nullopt;
			}
			compiled.push_back(std::move(*one));
		}
		if (!target || compiled.empty()) {
			return std::nullopt;
		}
		const std::string columns =
		    sql::Ident(target->source_column) + ", " + sql::Ident(target->target_column);
		const std::string closure = sql::Ident(kClosureName);
		const std::string recurring = "recurring." + closure;
		auto rows_of = [&](const CompiledLinkRule &rule, size_t delta) {
			std::string sql = ReplaceTableReads(rule.sql, target->table, [&](size_t occurrence) {
				return occurrence == delta ? closure : recurring;
			});
			if (rule.self_reads == 1) {
				sql = WithoutImpliedEndJoins(sql, rule, *target, closure);
			}
			return "SELECT * FROM (" + sql + ") AS " + sql::Ident("vesk_rule_rows") + "(" + columns + ")";
		};
		std::string base, step;
		bool linear = true;
		for (const auto &rule : compiled) {
			if (!recursive && rule.self_reads > 0) {
				return std::nullopt;
			}
			linear = linear && rule.self_reads <= 1;
			if (rule.self_reads == 0) {
				base += (base.empty() ? "" : " UNION ALL ") + rows_of(rule, 0);
			}
			// Semi-naive: one variant per read of the relation, that read taking the last round's new rows.
			for (size_t delta = 0; delta < rule.self_reads; delta++) {
				step += (step.empty() ? "" : " UNION ALL ") + rows_of(rule, delta);
			}
		}
		if (base.empty()) {
			return std::nullopt;
		}
		if (step.empty()) {
			return std::make_pair(target->table, "SELECT DISTINCT " + columns + " FROM (" + base + ") AS " +
			                                         sql::Ident("vesk_datalog_rows"));
		}
		if (linear) {
			return std::make_pair(target->table, "WITH RECURSIVE " + closure + "(" + columns +
			                                         ") AS (SELECT * FROM (" + base + ") UNION SELECT * FROM (" +
			                                         step + ")) SELECT " + columns + " FROM " + closure);
		}
		// A rule reading the relation twice joins the new rows with every row so far: the keyed form keeps them
		// all in the recurring table, and a round ends the recursion when it finds no row not seen before.
		const std::string fresh = sql::Ident("vesk_datalog_new");
		const std::string seen = sql::Ident("vesk_datalog_seen");
		std::string same;
		for (const auto &column : {target->source_column, target->target_column}) {
			same += std::string(same.empty() ? "" : " AND ") + seen + "." + sql::Ident(column) +
			        " IS NOT DISTINCT FROM " + fresh + "." + sql::Ident(column);
		}
		return std::make_pair(target->table, "WITH RECURSIVE " + closure + "(" + columns + ") USING KEY (" +
		                                         columns + ") AS (SELECT * FROM (" + base +
		                                         ") UNION SELECT * FROM (" + step + ") AS " + fresh +
		                                         " WHERE NOT EXISTS (SELECT 1 FROM " + recurring + " AS " + seen +
		                                         " WHERE " + same + ")) SELECT " + columns + " FROM " + closure);
	}

private:
	// A linear step reading the new links with the joins that only check their ends are instances dropped
	// (every derived end is one); its NULL ends, which those joins dropped, are filtered from the read instead.
	std::string WithoutImpliedEndJoins(const std::string &sql, const CompiledLinkRule &rule, const SetTarget &target,
	                                   const std::string &closure) const {
		auto aliases = TableReadAliases(rule.sql, target.table);
		if (aliases.size() != 1 || aliases[0].empty() || rule.ends.size() != 2) {
			return sql;
		}
		std::vector<std::string> non_null;
		std::string out = DropImpliedEndJoins(sql, sql::Ident(aliases[0]), closure, rule.ends, non_null);
		if (non_null.empty()) {
			return sql;
		}
		std::string filter;
		for (const auto &column : non_null) {
			filter += std::string(filter.empty() ? "" : " AND ") + sql::Ident(column) + " IS NOT NULL";
		}
		return ReplaceTableReads(out, kClosureName, [&](size_t) {
			return "(SELECT * FROM " + closure + " WHERE " + filter + ")";
		});
	}

	std::optional<CompiledLinkRule> CompileLinkRule(const DatalogRule &rule, std::optional<SetTarget> &target) {
		if (rule.semiring || rule.heads.size() != 1) {
			return std::nullopt;
		}
		if (!ReadsArePlain(rule, false)) {
			return std::nullopt; // negation and aggregates take the library's road, with its rewrites
		}
		const Node &head = *rule.heads[0];
		if (head.code != NodeCode::RelationshipCall || head.size() != 1 || head.Child(0).code != NodeCode::Constant ||
		    !head.Child(0).name.empty() || head.Child(0).size() != 0) {
			return std::nullopt;
		}
		const auto concepts = ScanConcepts(*rule.body);
		const std::string &subject = head.value;
		const std::string &object = head.Child(0).value;
		auto subject_concept = concepts.find(subject);
		auto object_concept = concepts.find(object);
		if (subject_concept == concepts.end() || object_concept == concepts.end()) {
			return std::nullopt;
		}
		auto relationship = catalog_.FindRelationship(subject_concept->second, head.name);
		if (!relationship || relationship->mapping.kind != catalog::MappingKind::JoinTable ||
		    !relationship->mapping.index_keys.empty() || relationship->mapping.value_column ||
		    relationship->mapping.source_qualified || relationship->mapping.target_qualified) {
			return std::nullopt;
		}
		SetTarget here {relationship->mapping.table, relationship->mapping.source_key,
		                relationship->mapping.target_key};
		if (target && (target->table != here.table || target->source_column != here.source_column ||
		               target->target_column != here.target_column)) {
			return std::nullopt;
		}
		target = here;
		auto subject_key = KeyMember(catalog_, subject_concept->second);
		auto object_key = KeyMember(catalog_, object_concept->second);
		if (!subject_key || !object_key) {
			return std::nullopt;
		}
		const std::string projections = "[1," + ast::EncodeField(*subject_key) + "," + ast::EncodeField(subject) +
		                                "][1," + ast::EncodeField(*object_key) + "," + ast::EncodeField(object) + "]";
		auto sql = CompileBody(rule, projections, catalog_, options_);
		if (!sql) {
			return std::nullopt;
		}
		CompiledLinkRule out;
		auto subject_table = catalog_.FindConcept(subject_concept->second);
		auto object_table = catalog_.FindConcept(object_concept->second);
		if (subject_table && object_table && subject_table->key_columns.size() == 1 &&
		    object_table->key_columns.size() == 1) {
			out.ends = {{here.source_column, subject_table->table, subject_table->key_columns[0]},
			            {here.target_column, object_table->table, object_table->key_columns[0]}};
		}
		out.self_reads = CountTableReads(*sql, here.table);
		out.sql = std::move(*sql);
		return out;
	}

	const catalog::SemanticCatalog &catalog_;
	const compiler::CompileOptions &options_;
};

} // namespace

std::optional<LinkPlan> PlanLinkStratum(const std::vector<const DatalogRule *> &rules, bool recursive,
                                        const catalog::SemanticCatalog &catalog,
                                        const compiler::CompileOptions &options) {
	auto planned = LinkPlanner(catalog, options).Plan(rules, recursive);
	if (!planned) {
		return std::nullopt;
	}
	return LinkPlan {planned->first, planned->second};
}

} // namespace vesk::datalog
