#include "datalog/link_plan.hpp"

#include "compiler/sql_writer.hpp"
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

// One rule of a set stratum, compiled: its SQL, and how many times it reads the stratum's own table.
struct CompiledLinkRule {
	std::string sql;
	size_t self_reads = 0;
};

class LinkPlanner {
public:
	LinkPlanner(const catalog::SemanticCatalog &catalog, const compiler::CompileOptions &options)
	    : catalog_(catalog), options_(options) {
	}

	// The statement listing the stratum's links, or nullopt when the library must evaluate it.
	std::optional<std::pair<std::string, std::string>> plan(const std::vector<const DatalogRule *> &rules,
	                                                        bool recursive) {
		std::optional<SetTarget> target;
		std::vector<CompiledLinkRule> compiled;
		for (const auto *rule : rules) {
			auto one = compile_link_rule(*rule, target);
			if (!one) {
				return std::nullopt;
			}
			compiled.push_back(std::move(*one));
		}
		if (!target || compiled.empty()) {
			return std::nullopt;
		}
		const std::string columns =
		    compiler::Ident(target->source_column) + ", " + compiler::Ident(target->target_column);
		const std::string closure = compiler::Ident(kClosureName);
		const std::string recurring = "recurring." + closure;
		auto rows_of = [&](const CompiledLinkRule &rule, size_t delta) {
			std::string sql = ReplaceTableReads(rule.sql, target->table, [&](size_t occurrence) {
				return occurrence == delta ? closure : recurring;
			});
			return "SELECT * FROM (" + sql + ") AS " + compiler::Ident("vesk_rule_rows") + "(" + columns + ")";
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
			                                         compiler::Ident("vesk_datalog_rows"));
		}
		if (linear) {
			return std::make_pair(target->table, "WITH RECURSIVE " + closure + "(" + columns +
			                                         ") AS (SELECT * FROM (" + base + ") UNION SELECT * FROM (" +
			                                         step + ")) SELECT " + columns + " FROM " + closure);
		}
		// A rule reading the relation twice joins the new rows with every row so far: the keyed form keeps them
		// all in the recurring table, and a round ends the recursion when it finds no row not seen before.
		const std::string fresh = compiler::Ident("vesk_datalog_new");
		const std::string seen = compiler::Ident("vesk_datalog_seen");
		std::string same;
		for (const auto &column : {target->source_column, target->target_column}) {
			same += std::string(same.empty() ? "" : " AND ") + seen + "." + compiler::Ident(column) +
			        " IS NOT DISTINCT FROM " + fresh + "." + compiler::Ident(column);
		}
		return std::make_pair(target->table, "WITH RECURSIVE " + closure + "(" + columns + ") USING KEY (" +
		                                         columns + ") AS (SELECT * FROM (" + base +
		                                         ") UNION SELECT * FROM (" + step + ") AS " + fresh +
		                                         " WHERE NOT EXISTS (SELECT 1 FROM " + recurring + " AS " + seen +
		                                         " WHERE " + same + ")) SELECT " + columns + " FROM " + closure);
	}

private:
	std::optional<CompiledLinkRule> compile_link_rule(const DatalogRule &rule, std::optional<SetTarget> &target) {
		if (rule.semiring || rule.heads.size() != 1) {
			return std::nullopt;
		}
		if (!ReadsArePlain(rule, false)) {
			return std::nullopt; // negation and aggregates take the library's road, with its rewrites
		}
		const Node &head = *rule.heads[0];
		if (head.code != NodeCode::RelationshipCall || head.size() != 1 || head.child(0).code != NodeCode::Constant ||
		    !head.child(0).name.empty() || head.child(0).size() != 0) {
			return std::nullopt;
		}
		const auto concepts = ScanConcepts(*rule.body);
		const std::string &subject = head.value;
		const std::string &object = head.child(0).value;
		auto subject_concept = concepts.find(subject);
		auto object_concept = concepts.find(object);
		if (subject_concept == concepts.end() || object_concept == concepts.end()) {
			return std::nullopt;
		}
		auto relationship = catalog_.find_relationship(subject_concept->second, head.name);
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
	auto planned = LinkPlanner(catalog, options).plan(rules, recursive);
	if (!planned) {
		return std::nullopt;
	}
	return LinkPlan {planned->first, planned->second};
}

} // namespace vesk::datalog
