#include "compiler/join_planner.hpp"

#include "common/sql_writer.hpp"

#include <algorithm>
#include <map>
#include <optional>

namespace vesk::compiler {

namespace {

bool Subset(const std::set<std::string> &deps, const std::set<std::string> &available) {
	return std::all_of(deps.begin(), deps.end(), [&](const std::string &d) { return available.count(d) != 0; });
}

std::string Conjunction(const std::vector<std::string> &parts) {
	std::string out;
	for (const auto &part : parts) {
		out += (out.empty() ? "" : " AND ") + part;
	}
	return out.empty() ? "TRUE" : out;
}

} // namespace

void EliminateAssertedKeyJoins(QueryState &state) {
	const auto &options = state.shared.options;
	if (!options.join_optimisations || options.no_asserted_key_elimination) {
		return;
	}
	// How many conditions and joins read each alias.
	std::map<std::string, size_t> readers;
	for (const auto &condition : state.conditions) {
		for (const auto &dep : condition.sql.deps) {
			readers[dep]++;
		}
	}
	for (const auto &join : state.joins) {
		for (const auto &dep : join.deps) {
			readers[dep]++;
		}
	}
	for (size_t i = 0; i < state.conditions.size(); i++) {
		Condition &link = state.conditions[i];
		if (!link.fk_link) {
			continue;
		}
		AliasEntry *target = state.FindAlias(link.fk_target_alias);
		AliasEntry *source = state.FindAlias(link.fk_source_alias);
		if (target == nullptr || source == nullptr || target == source || target->uses != 0 || target->optional ||
		    target->key_columns.size() > 1) {
			continue;
		}
		if (readers[target->alias] != 1) {
			continue;
		}
		auto key = state.shared.catalog.FindForeignKey(source->table, link.fk_column);
		std::string target_key = target->key_columns.empty() ? "id" : target->key_columns.front();
		if (!key || key->referenced_table != target->table || key->referenced_column != target_key) {
			continue;
		}
		readers[target->alias]--;
		// The key held when it was registered, but rows written since may name no target row: the link stays
		// a semi-join on the target's key, which reads no other column of it and never repeats a source row.
		link.sql.text = "(" + sql::QualifiedColumn(source->alias, link.fk_column) + " IN (SELECT " +
		                sql::Ident(target_key) + " FROM " + sql::Ident(target->table) + "))";
		link.sql.deps = {source->alias};
		link.fk_link = false;
		state.from_order.erase(std::find(state.from_order.begin(), state.from_order.end(), target->alias));
		state.aliases.erase(target->alias);
		state.shared.rested_on_asserted_key = true;
	}
}

PlannedFrom PlanJoins(QueryState &state) {
	PlannedFrom planned;
	bool optimise = state.shared.options.join_optimisations;
	std::vector<std::string> order;
	for (const auto &alias : state.from_order) {
		if (!state.aliases.at(alias).optional) {
			order.push_back(alias);
		}
	}
	for (const auto &alias : state.from_order) {
		if (state.aliases.at(alias).optional) {
			order.push_back(alias);
		}
	}
	// The entities a path reaches from an optional reference (`l.dept` of an optional `l`), hop after hop: they are
	// the reference's own rows, outer-joined with it, never the query's.
	std::map<std::string, std::vector<std::string>> hops_of;
	for (const auto &alias : state.from_order) {
		if (!state.aliases.at(alias).optional) {
			continue;
		}
		std::set<std::string> reached = {alias};
		bool grew = true;
		while (grew) {
			grew = false;
			for (const auto &other : state.from_order) {
				const AliasEntry &hop = state.aliases.at(other);
				if (!hop.optional && reached.count(other) == 0 && reached.count(hop.reached_from) != 0) {
					reached.insert(other);
					hops_of[alias].push_back(other);
					grew = true;
				}
			}
		}
		for (const auto &hop : hops_of[alias]) {
			order.erase(std::remove(order.begin(), order.end(), hop), order.end());
		}
	}
	std::vector<bool> condition_placed(state.conditions.size(), false);
	std::vector<bool> join_placed(state.joins.size(), false);
	std::set<std::string> available;
	std::string from;

	// Conditions by the aliases they read, so that placing an alias looks only at its own conditions.
	std::map<std::string, std::vector<size_t>> conditions_of;
	for (size_t i = 0; i < state.conditions.size(); i++) {
		for (const auto &dep : state.conditions[i].sql.deps) {
			conditions_of[dep].push_back(i);
		}
	}
	auto take_conditions = [&](const std::string &alias, bool must) {
		std::vector<std::string> on;
		auto found = conditions_of.find(alias);
		if (found == conditions_of.end()) {
			return on;
		}
		for (size_t i : found->second) {
			const Sql &sql = state.conditions[i].sql;
			if (condition_placed[i] || sql.aggregate || sql.window || sql.subquery) {
				continue;
			}
			if (!Subset(sql.deps, available)) {
				continue;
			}
			if (must || optimise) {
				on.push_back(sql.text);
				condition_placed[i] = true;
			}
		}
		return on;
	};
	// `optional_alias`: an optional FROM item, whose every condition belongs to its outer join.
	// A left-joined member table keeps only its own join conditions; filters on it stay in WHERE.
	auto place = [&](const std::string &table, const std::string &alias, bool left, bool optional_alias,
	                 std::vector<std::string> on) {
		std::string item = table + " AS " + sql::Ident(alias);
		if (from.empty()) {
			// The first item has no join: its own conditions stay in WHERE.
			from = item;
			available.insert(alias);
			planned.where.insert(planned.where.end(), on.begin(), on.end());
			return;
		}
		available.insert(alias);
		if (optional_alias || !left) {
			auto more = take_conditions(alias, optional_alias);
			on.insert(on.end(), more.begin(), more.end());
		}
		if (left) {
			from += " LEFT JOIN " + item + " ON " + Conjunction(on);
		} else if (!on.empty()) {
			from += " JOIN " + item + " ON " + Conjunction(on);
		} else {
			from += " CROSS JOIN " + item;
		}
	};
	// Each extra join waits for the aliases it reads; it is placed as soon as the last one is.
	std::map<std::string, std::vector<size_t>> joins_waiting_on;
	std::vector<size_t> missing(state.joins.size(), 0);
	std::vector<size_t> ready;
	for (size_t j = 0; j < state.joins.size(); j++) {
		for (const auto &dep : state.joins[j].deps) {
			joins_waiting_on[dep].push_back(j);
			missing[j]++;
		}
		if (missing[j] == 0) {
			ready.push_back(j);
		}
	}
	std::vector<std::string> newly_available;
	auto note_available = [&](const std::string &alias) {
		auto waiting = joins_waiting_on.find(alias);
		if (waiting == joins_waiting_on.end()) {
			return;
		}
		for (size_t j : waiting->second) {
			if (--missing[j] == 0) {
				ready.push_back(j);
			}
		}
	};
	// A bridge to an optional partner waits for the partner: the two are outer-joined as one item.
	std::vector<size_t> held_bridges;
	// The aliases outer-joined with an optional reference, and the concept of that reference.
	std::map<std::string, std::string> outer_joined;
	auto place_ready_joins = [&]() {
		while (!ready.empty() && (!from.empty() || order.empty())) {
			size_t j = ready.front();
			ready.erase(ready.begin());
			if (join_placed[j]) {
				continue;
			}
			if (!state.joins[j].optional_partner.empty() && available.count(state.joins[j].optional_partner) == 0 &&
			    !from.empty()) {
				held_bridges.push_back(j);
				continue;
			}
			join_placed[j] = true;
			const JoinItem &join = state.joins[j];
			place(join.derived ? join.table : sql::Ident(join.table), join.alias, join.left, false, join.on);
			note_available(join.alias);
		}
	};
	std::vector<std::string> pending_hops;
	// An optional alias with its bridge and the left joins that read only it (an ancestor's row, a member table):
	// one parenthesised item, outer-joined on every condition that reads it, so that a condition on an inherited
	// member or a bridge row without its partner row leaves the source row with the partner missing. Returns false
	// (placing nothing) when the alias has two bridges.
	auto place_optional_group = [&](const std::string &alias, const AliasEntry &entry) {
		std::optional<size_t> bridge;
		for (size_t j : held_bridges) {
			if (!join_placed[j] && state.joins[j].optional_partner == alias) {
				if (bridge) {
					return false;
				}
				bridge = j;
			}
		}
		std::set<std::string> group = {alias};
		std::set<std::string> reachable = available;
		reachable.insert(alias);
		std::string table = entry.derived ? entry.table : sql::Ident(entry.table);
		std::string inner = table + " AS " + sql::Ident(alias);
		std::vector<std::string> outer_on;
		if (bridge) {
			const JoinItem &hop = state.joins[*bridge];
			std::set<std::string> pair = {hop.alias, alias};
			std::vector<std::string> on;
			for (size_t i = 0; i < state.conditions.size(); i++) {
				const Sql &sql = state.conditions[i].sql;
				if (!condition_placed[i] && !sql.aggregate && !sql.window && !sql.subquery && sql.deps.count(alias) &&
				    Subset(sql.deps, pair)) {
					on.push_back(sql.text);
					condition_placed[i] = true;
				}
			}
			inner = (hop.derived ? hop.table : sql::Ident(hop.table)) + " AS " + sql::Ident(hop.alias) + " JOIN " +
			        inner + " ON " + Conjunction(on);
			outer_on = hop.on;
			group.insert(hop.alias);
			join_placed[*bridge] = true;
		}
		// The reference's own rows: its ancestors' and member tables, and the entities its paths reach with their
		// bridges, each joined as soon as what it reads is inside.
		std::vector<std::string> hops = hops_of[alias];
		auto place_group_joins = [&]() {
			bool placed = true;
			while (placed) {
				placed = false;
				for (size_t j = 0; j < state.joins.size(); j++) {
					const JoinItem &join = state.joins[j];
					if (join_placed[j] || !join.optional_partner.empty() || join.deps.empty() ||
					    !Subset(join.deps, group)) {
						continue;
					}
					inner += (join.left ? " LEFT JOIN " : " JOIN ") +
					         (join.derived ? join.table : sql::Ident(join.table)) + " AS " + sql::Ident(join.alias) +
					         " ON " + Conjunction(join.on);
					join_placed[j] = true;
					group.insert(join.alias);
					placed = true;
				}
			}
		};
		place_group_joins();
		while (true) {
			// The next hop whose source is inside, one that a condition links to the rows inside first.
			auto next = hops.end();
			bool linked = false;
			for (auto hop = hops.begin(); hop != hops.end() && !linked; ++hop) {
				if (group.count(state.aliases.at(*hop).reached_from) == 0) {
					continue;
				}
				std::set<std::string> with_hop = group;
				with_hop.insert(*hop);
				for (size_t i = 0; i < state.conditions.size() && !linked; i++) {
					const Sql &sql = state.conditions[i].sql;
					linked = !condition_placed[i] && sql.deps.size() > 1 && sql.deps.count(*hop) &&
					         Subset(sql.deps, with_hop);
				}
				if (linked || next == hops.end()) {
					next = hop;
				}
			}
			if (next == hops.end()) {
				break;
			}
			std::string hop = *next;
			hops.erase(next);
			const AliasEntry &reached = state.aliases.at(hop);
			std::set<std::string> with_hop = group;
			with_hop.insert(hop);
			std::vector<std::string> on;
			for (size_t i = 0; i < state.conditions.size(); i++) {
				const Sql &sql = state.conditions[i].sql;
				if (!condition_placed[i] && !sql.aggregate && !sql.window && !sql.subquery && sql.deps.count(hop) &&
				    Subset(sql.deps, with_hop)) {
					on.push_back(sql.text);
					condition_placed[i] = true;
				}
			}
			inner += (on.empty() ? " CROSS JOIN " : " JOIN ") +
			         (reached.derived ? reached.table : sql::Ident(reached.table)) + " AS " + sql::Ident(hop) +
			         (on.empty() ? "" : " ON " + Conjunction(on));
			group.insert(hop);
			place_group_joins();
		}
		for (const auto &hop : hops) {
			// A hop whose source never came inside (it cannot happen for a path) keeps the query's own placement.
			pending_hops.push_back(hop);
		}
		reachable.insert(group.begin(), group.end());
		for (size_t i = 0; i < state.conditions.size(); i++) {
			const Sql &sql = state.conditions[i].sql;
			if (condition_placed[i] || sql.aggregate || sql.window || !Subset(sql.deps, reachable)) {
				continue;
			}
			bool reads_group = std::any_of(sql.deps.begin(), sql.deps.end(),
			                               [&](const std::string &dep) { return group.count(dep) != 0; });
			// DuckDB outer-joins on a subquery only when it reads the joined side alone.
			if (!reads_group || (sql.subquery && !Subset(sql.deps, group))) {
				continue;
			}
			outer_on.push_back(sql.text);
			condition_placed[i] = true;
		}
		// A filter that reads the reference belongs to its outer join whole: the test of a link of the query's
		// other references that a comparison of links brings along (a subquery, which DuckDB takes in no outer
		// join's condition) is read from a mark computed on the row beforehand.
		std::set<int> origins;
		for (size_t i = 0; i < state.conditions.size(); i++) {
			if (condition_placed[i] && state.conditions[i].filter_origin >= 0 &&
			    std::find(outer_on.begin(), outer_on.end(), state.conditions[i].sql.text) != outer_on.end()) {
				origins.insert(state.conditions[i].filter_origin);
			}
		}
		std::string marks;
		for (size_t i = 0; i < state.conditions.size(); i++) {
			const Condition &condition = state.conditions[i];
			const Sql &sql = condition.sql;
			if (condition_placed[i] || origins.count(condition.filter_origin) == 0 || !sql.subquery || sql.aggregate ||
			    sql.window || !Subset(sql.deps, available)) {
				continue;
			}
			std::string mark = "__vesk_mark_" + std::to_string(i);
			marks += " CROSS JOIN LATERAL (SELECT " + sql.text + " AS \"m\") AS " + sql::Ident(mark);
			outer_on.push_back(sql::QualifiedColumn(mark, "m"));
			condition_placed[i] = true;
		}
		from += marks;
		for (const auto &member : group) {
			outer_joined[member] = entry.concept_name.empty() ? alias : entry.concept_name;
		}
		bool alone = group.size() == 1;
		from += " LEFT JOIN " + (alone ? inner : "(" + inner + ")") + " ON " + Conjunction(outer_on);
		for (const auto &member : group) {
			available.insert(member);
		}
		for (const auto &member : group) {
			note_available(member);
		}
		return true;
	};
	place_ready_joins();
	for (const auto &alias : order) {
		const AliasEntry &entry = state.aliases.at(alias);
		bool optional = entry.optional && !from.empty();
		if (!optional || !place_optional_group(alias, entry)) {
			for (size_t j : held_bridges) {
				if (!join_placed[j] && state.joins[j].optional_partner == alias) {
					join_placed[j] = true;
					const JoinItem &join = state.joins[j];
					place(join.derived ? join.table : sql::Ident(join.table), join.alias, join.left, false, join.on);
					note_available(join.alias);
				}
			}
			place(entry.derived ? entry.table : sql::Ident(entry.table), alias, optional, optional, {});
			note_available(alias);
			pending_hops.insert(pending_hops.end(), hops_of[alias].begin(), hops_of[alias].end());
		}
		place_ready_joins();
		for (const auto &hop : pending_hops) {
			const AliasEntry &reached = state.aliases.at(hop);
			place(reached.derived ? reached.table : sql::Ident(reached.table), hop, false, false, {});
			note_available(hop);
			place_ready_joins();
		}
		pending_hops.clear();
	}
	for (size_t j : held_bridges) {
		if (!join_placed[j]) {
			ready.push_back(j);
		}
	}
	held_bridges.clear();
	{
		// A bridge whose partner was placed without it joins as it always did.
		std::vector<size_t> again;
		again.swap(ready);
		for (size_t j : again) {
			if (join_placed[j]) {
				continue;
			}
			join_placed[j] = true;
			const JoinItem &join = state.joins[j];
			place(join.derived ? join.table : sql::Ident(join.table), join.alias, join.left, false, join.on);
			note_available(join.alias);
		}
		place_ready_joins();
	}
	for (size_t j = 0; j < state.joins.size(); j++) {
		if (!join_placed[j]) {
			throw CompileError("A joined table of the query reads an alias that is not in its FROM list.");
		}
	}
	planned.from = from;
	for (size_t i = 0; i < state.conditions.size(); i++) {
		if (condition_placed[i]) {
			continue;
		}
		const Sql &sql = state.conditions[i].sql;
		if (sql.subquery && !sql.aggregate && !sql.window) {
			for (const auto &dep : sql.deps) {
				auto joined = outer_joined.find(dep);
				if (joined == outer_joined.end()) {
					continue;
				}
				// Kept in WHERE it would drop the rows the outer join keeps; DuckDB outer-joins on no subquery that
				// reads the other side.
				throw CompileError("A condition reads the optional reference to " + joined->second +
				                   " together with the query's other references inside an aggregate or existence "
				                   "test, which cannot belong to the reference's outer join. Test it with "
				                   "exists(...).where(...) over the reference's own members alone, or leave the "
				                   "reference required to keep only the rows that meet the condition.");
			}
		}
		if (sql.window && !sql.over_groups && !sql.aggregate) {
			(sql.orders_rows ? planned.ordering_windows : planned.row_windows).push_back(sql.text);
		} else if (sql.window) {
			planned.qualify.push_back(sql.text);
		} else if (sql.whole_comparison && !sql.aggregate) {
			planned.whole_comparisons.push_back(sql.text);
		} else if (sql.aggregate) {
			planned.having.push_back(sql.text);
		} else {
			planned.where.push_back(sql.text);
		}
	}
	return planned;
}

} // namespace vesk::compiler
