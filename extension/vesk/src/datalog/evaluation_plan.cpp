#include "datalog/evaluation_plan.hpp"

#include "compiler/sql_writer.hpp"

#include <cctype>
#include <map>
#include <optional>

namespace vesk::datalog {
namespace {

using ast::Node;
using ast::NodeCode;

constexpr const char *kClosureName = "vesk_datalog_closure";

// Where a set stratum's links are stored, and the key members that identify its two ends.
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

std::map<std::string, std::string> ScanConcepts(const Node &node) {
	std::map<std::string, std::string> concepts;
	std::vector<const Node *> pending {&node};
	while (!pending.empty()) {
		const Node *current = pending.back();
		pending.pop_back();
		if (current->code == NodeCode::Scan && !current->name.empty()) {
			concepts.emplace(current->name, current->value);
		}
		for (const auto &child : current->children) {
			pending.push_back(child.get());
		}
	}
	return concepts;
}

// The member whose column is the concept's one key column; nullopt for composite or unnamed keys.
std::optional<std::string> KeyMember(const catalog::SemanticCatalog &catalog, const std::string &concept_name) {
	auto found = catalog.find_concept(concept_name);
	if (!found || found->key_columns.size() != 1) {
		return std::nullopt;
	}
	for (const auto &property : catalog.properties_of(concept_name)) {
		if (property.column == found->key_columns[0]) {
			return property.name;
		}
	}
	return std::nullopt;
}

// The body query with the given projections in place of its own.
std::string WithProjections(const Node &body, const std::string &projections) {
	std::string out = "[9," + ast::EncodeField(body.name) + "," + ast::EncodeField(body.value);
	if (body.comma_before_children) {
		out += ",";
	}
	for (const auto &child : body.children) {
		out += child->code == NodeCode::Projections ? "[10,,," + projections + "]" : ast::PrintAst(*child);
	}
	return out + "]";
}

class StratumPlanner {
public:
	StratumPlanner(const catalog::SemanticCatalog &catalog, const compiler::CompileOptions &options)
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
		for (const auto &read : DependenciesOf(rule).reads) {
			if (read.kind != ReadKind::Plain) {
				return std::nullopt; // negation and aggregates take the library's road, with its rewrites
			}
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
		compiler::CompileResult compiled;
		try {
			compiled = compiler::CompileAst(WithProjections(*rule.body, projections), catalog_, options_);
		} catch (const compiler::CompileError &) {
			return std::nullopt; // the library's own road compiles it, with its rewrites
		}
		CompiledLinkRule out;
		out.sql = std::move(compiled.sql);
		ReplaceTableReads(out.sql, here.table, [&](size_t) {
			out.self_reads++;
			return compiler::Ident(here.table);
		});
		return out;
	}

	const catalog::SemanticCatalog &catalog_;
	const compiler::CompileOptions &options_;
};

std::string Joined(const std::vector<std::string> &items) {
	std::string out;
	for (const auto &item : items) {
		out += (out.empty() ? "" : ",") + item;
	}
	return out;
}

} // namespace

std::string ReplaceTableReads(const std::string &sql, const std::string &table,
                              const std::function<std::string(size_t)> &replacement) {
	size_t count = 0;
	std::string out;
	std::string last_word;
	size_t i = 0;
	const size_t n = sql.size();
	while (i < n) {
		const char c = sql[i];
		if (c == '\'' || c == '"') {
			size_t j = i + 1;
			std::string inner;
			while (j < n) {
				if (sql[j] == c) {
					if (j + 1 < n && sql[j + 1] == c) {
						inner.push_back(c);
						j += 2;
						continue;
					}
					break;
				}
				inner.push_back(sql[j++]);
			}
			j = j < n ? j + 1 : n;
			if (c == '"' && inner == table && (last_word == "FROM" || last_word == "JOIN")) {
				out += replacement(count++);
			} else {
				out.append(sql, i, j - i);
			}
			last_word.clear();
			i = j;
			continue;
		}
		if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
			size_t j = i;
			while (j < n && (std::isalnum(static_cast<unsigned char>(sql[j])) || sql[j] == '_')) {
				j++;
			}
			last_word.clear();
			for (size_t k = i; k < j; k++) {
				last_word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(sql[k]))));
			}
			out.append(sql, i, j - i);
			i = j;
			continue;
		}
		out.push_back(c);
		if (!std::isspace(static_cast<unsigned char>(c))) {
			last_word.clear();
		}
		i++;
	}
	return out;
}

std::vector<PlanStep> PlanEvaluation(const std::vector<std::shared_ptr<const DatalogRule>> &rules,
                                     const catalog::SemanticCatalog &catalog,
                                     const compiler::CompileOptions &options) {
	std::vector<RuleDependencies> dependencies;
	std::map<std::string, const DatalogRule *> by_name;
	for (const auto &rule : rules) {
		dependencies.push_back(DependenciesOf(*rule));
		by_name.emplace(rule->name, rule.get());
	}
	std::vector<PlanStep> steps;
	StratumPlanner planner(catalog, options);
	int64_t number = 0;
	for (const auto &stratum : Stratify(dependencies)) {
		PlanStep step;
		step.stratum = number++;
		step.rules = Joined(stratum.rules);
		step.relations = Joined(stratum.relations);
		std::vector<const DatalogRule *> members;
		for (const auto &name : stratum.rules) {
			members.push_back(by_name.at(name));
		}
		auto planned = stratum.relations.size() == 1 ? planner.plan(members, stratum.recursive) : std::nullopt;
		if (planned) {
			step.action = "rows";
			step.table = planned->first;
			step.statement = planned->second;
		} else {
			step.action = "library";
		}
		steps.push_back(std::move(step));
	}
	return steps;
}

} // namespace vesk::datalog
