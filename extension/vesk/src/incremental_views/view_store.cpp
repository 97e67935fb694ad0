/*
 * Compiles the SQL rules of incremental views into atoms, joins, filters and head items, and
 * brings each view's contents to the fixpoint of those rules. Creating a view or adding a rule
 * compiles first, which settles which table columns are stored and in what order, and then
 * recomputes. Recompute starts over from the seeds and stored base rows, DeriveFrom goes on from
 * rows that have just changed, and Retract takes one base row out of a Boolean view. View, table
 * and column names are compared in lower case.
 */
#include "incremental_views/view_store.hpp"

#include "incremental_views/rule_evaluation.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace vesk::incremental_views {

// One NUL character, so NULL stays distinct from a text value of length zero.
const std::string kNull(1, '\0');

namespace {

// Caps the rounds of a natural or real recursion whose payloads stay finite but never settle.
constexpr std::size_t kMaxRounds = 10000;

std::size_t FindColumn(const std::vector<Column> &columns, const std::string &name) {
	for (std::size_t i = 0; i < columns.size(); i++) {
		if (Lower(columns[i].name) == Lower(name)) {
			return i;
		}
	}
	return columns.size();
}

} // namespace

// The names come back lowered and without repeats, which is the key form CompileRule looks up in
// its `tables` map.
std::vector<std::string> ViewStore::TablesRead(const std::string &view, const std::string &rule_sql) {
	std::vector<std::string> tables;
	for (auto &table : ParseRule(rule_sql).tables) {
		std::string name = Lower(table.name);
		if (name != Lower(view) && std::find(tables.begin(), tables.end(), name) == tables.end()) {
			tables.push_back(name);
		}
	}
	return tables;
}

// The view is built aside and enters the map only after compiling and recomputing succeed, so a
// refusal keeps an older view of that name. It starts without base rows; rows already in the
// tables have to be propagated or loaded afterwards.
void ViewStore::Create(const std::string &name, const std::vector<std::pair<std::string, std::string>> &columns,
                       const std::string &rule_sql, Semiring semiring,
                       const std::map<std::string, TableColumns> &tables) {
	auto view = std::make_unique<View>();
	view->name = name;
	view->semiring = semiring;
	for (auto &column : columns) {
		view->columns.push_back(ColumnOfType(column.first, column.second));
	}
	CompileRule(*view, rule_sql, tables);
	Recompute(*view);
	views_[Lower(name)] = std::move(view);
}

// All rules are compiled before any base row arrives, so a later rule may still read columns the
// first did not, which AddRule refuses once rows are stored. With no columns given, the first rule
// sets them and the others must select as many items.
void ViewStore::Create(const std::string &name, const std::vector<std::pair<std::string, std::string>> &columns,
                       const std::vector<std::string> &rule_sqls, Semiring semiring,
                       const std::map<std::string, TableColumns> &tables) {
	if (rule_sqls.empty()) {
		throw ViewError("The incremental view '" + name + "' needs at least one rule.");
	}
	auto view = std::make_unique<View>();
	view->name = name;
	view->semiring = semiring;
	for (auto &column : columns) {
		view->columns.push_back(ColumnOfType(column.first, column.second));
	}
	for (auto &rule_sql : rule_sqls) {
		CompileRule(*view, rule_sql, tables);
	}
	Recompute(*view);
	views_[Lower(name)] = std::move(view);
}

void ViewStore::AddRule(const std::string &name, const std::string &rule_sql,
                        const std::map<std::string, TableColumns> &tables) {
	View &view = find(name);
	// A rule that is refused, or whose view has no fixpoint, leaves the view as it was.
	View before = view;
	try {
		CompileRule(view, rule_sql, tables);
		Recompute(view);
	} catch (...) {
		view = std::move(before);
		throw;
	}
}

View &ViewStore::find(const std::string &name) {
	auto found = views_.find(Lower(name));
	if (found == views_.end()) {
		throw ViewError("There is no incremental view named '" + name + "'.");
	}
	return *found->second;
}

const View &ViewStore::GetView(const std::string &name) const {
	return const_cast<ViewStore *>(this)->find(name);
}

void ViewStore::TrackChanges(const std::string &view) {
	find(view).contents.TrackChanges();
}

std::vector<Change> ViewStore::TakeChanges(const std::string &name) {
	View &view = find(name);
	if (!view.contents.TracksChanges()) {
		throw ViewError("The incremental view '" + view.name +
		                "' keeps no changes; call vesk_fivm_view_track on it first.");
	}
	return view.contents.TakeChanges();
}

// Turns tables into atoms, then equalities into joins and filters, then select items into the
// head, because names resolve against the atoms. The view is written only in the last lines, after
// every check has passed.
void ViewStore::CompileRule(View &view, const std::string &rule_sql,
                            const std::map<std::string, TableColumns> &tables) {
	ParsedRule parsed = ParseRule(rule_sql);
	CompiledRule rule;
	// Work on copies of the base tables so a refused rule changes nothing.
	std::map<std::string, BaseTable> bases = view.bases;
	std::vector<std::string> aliases;
	for (auto &table : parsed.tables) {
		std::string key = Lower(table.name);
		Atom atom;
		if (key == Lower(view.name)) {
			if (view.columns.empty()) {
				throw ViewError("The incremental view '" + view.name +
				                "' reads itself in its first rule; give its columns with "
				                "vesk_create_incremental_view_recursive.");
			}
			atom.self = true;
		} else {
			atom.base = key;
			if (bases.find(key) == bases.end()) {
				auto described = tables.find(key);
				if (described == tables.end() || described->second.empty()) {
					throw ViewError("The incremental view '" + view.name + "' reads table '" + table.name +
					                "', which does not exist.");
				}
				BaseTable base;
				base.name = table.name;
				for (auto &column : described->second) {
					base.table_columns.push_back(ColumnOfType(column.first, column.second));
				}
				bases.emplace(key, std::move(base));
			}
		}
		// An alias defaults to the table name, so `edge, edge` is refused here while `edge a, edge
		// b` is a valid self-join.
		if (std::find(aliases.begin(), aliases.end(), Lower(table.alias)) != aliases.end()) {
			throw ViewError("The incremental view's rule names '" + table.alias +
			                "' twice; give each table its own "
			                "alias. Rule: " +
			                rule_sql);
		}
		aliases.push_back(Lower(table.alias));
		rule.atoms.push_back(atom);
	}
	auto column_at = [&](const ColumnAt &at) -> const Column & {
		const Atom &atom = rule.atoms[at.atom];
		if (atom.self) {
			return view.columns[at.column];
		}
		BaseTable &base = bases.at(atom.base);
		return base.table_columns[base.read[at.column]];
	};
	auto kind_at = [&](const ColumnAt &at) { return column_at(at).kind; };
	// Maps a column name to its atom and its position in the stored row, adding a column not read
	// before to `read`. For a table (id, city, name), asking for name and then id makes `read` {2,
	// 0} and returns positions 0 and 1. Atoms over one table share that layout.
	auto resolve = [&](const ParsedOperand &operand) {
		std::vector<std::size_t> candidates;
		for (std::size_t a = 0; a < rule.atoms.size(); a++) {
			if (!operand.qualifier.empty() && Lower(operand.qualifier) != aliases[a]) {
				continue;
			}
			const Atom &atom = rule.atoms[a];
			const auto &columns = atom.self ? view.columns : bases.at(atom.base).table_columns;
			if (FindColumn(columns, operand.name) < columns.size()) {
				candidates.push_back(a);
			} else if (!operand.qualifier.empty()) {
				throw ViewError("The incremental view's rule reads column '" + operand.name + "' of '" +
				                operand.qualifier + "', which has no such column. Rule: " + rule_sql);
			}
		}
		if (candidates.empty()) {
			throw ViewError("The incremental view's rule reads '" +
			                (operand.qualifier.empty() ? "" : operand.qualifier + ".") + operand.name +
			                "', which names no column of its tables. Rule: " + rule_sql);
		}
		if (candidates.size() > 1) {
			throw ViewError("The incremental view's rule reads column '" + operand.name +
			                "' without saying which table's; qualify it. Rule: " + rule_sql);
		}
		std::size_t a = candidates[0];
		const Atom &atom = rule.atoms[a];
		if (atom.self) {
			return ColumnAt {a, FindColumn(view.columns, operand.name)};
		}
		BaseTable &base = bases.at(atom.base);
		std::size_t table_column = FindColumn(base.table_columns, operand.name);
		auto stored = std::find(base.read.begin(), base.read.end(), table_column);
		if (stored == base.read.end()) {
			// Rows already stored hold only the columns read so far, and the value of a new one
			// cannot be recovered from them.
			if (!base.relation.GetRows().empty()) {
				throw ViewError("The incremental view '" + view.name + "' cannot add a rule that reads column '" +
				                operand.name + "' of table '" + base.name +
				                "' after rows of that table reached it; create the view again with all its rules.");
			}
			base.read.push_back(table_column);
			return ColumnAt {a, base.read.size() - 1};
		}
		return ColumnAt {a, static_cast<std::size_t>(stored - base.read.begin())};
	};
	for (auto &equality : parsed.equalities) {
		if (equality.first.is_literal && equality.second.is_literal) {
			throw ViewError("The incremental view's rule compares two literals; compare a column. Rule: " + rule_sql);
		}
		if (!equality.first.is_literal && !equality.second.is_literal) {
			rule.joins.emplace_back(resolve(equality.first), resolve(equality.second));
			continue;
		}
		const ParsedOperand &column = equality.first.is_literal ? equality.second : equality.first;
		const ParsedOperand &literal = equality.first.is_literal ? equality.first : equality.second;
		ColumnAt at = resolve(column);
		// Stored values are kept as text, so the literal is brought to the normal form of the
		// column it is compared with.
		rule.filters.emplace_back(at, Normalise(literal.name, kind_at(at)));
	}
	bool derive_columns = view.columns.empty();
	if (!derive_columns && parsed.items.size() != view.columns.size()) {
		throw ViewError("The incremental view '" + view.name + "' has " + std::to_string(view.columns.size()) +
		                " columns, but its rule selects " + std::to_string(parsed.items.size()) +
		                ". Rule: " + rule_sql);
	}
	std::vector<Column> derived;
	for (std::size_t i = 0; i < parsed.items.size(); i++) {
		auto &item = parsed.items[i];
		HeadItem head;
		Column column;
		if (item.value.is_literal) {
			head.literal = true;
			if (!derive_columns) {
				column = view.columns[i];
			}
			head.value = CheckedValue(item.value.name, column, "the view '" + view.name + "'");
		} else {
			head.column = resolve(item.value);
			column = column_at(head.column);
		}
		column.name = item.alias.empty() ? item.value.name : item.alias;
		derived.push_back(column);
		rule.head.push_back(head);
	}
	if (derive_columns) {
		view.columns = derived;
	}
	view.bases = std::move(bases);
	view.rules.push_back(std::move(rule));
	view.rule_sql.push_back(rule_sql);
}

void ViewStore::Recompute(View &view) {
	view.contents.clear();
	// With an idempotent addition, deriving a row twice does no harm, so one pass over the
	// non-recursive rules gives the start and DeriveFrom does the rest. Recursive rules are
	// skipped because they read the contents, which are still empty.
	if (Idempotent(view.semiring)) {
		Derived derived(view.seeds.begin(), view.seeds.end());
		for (auto &rule : view.rules) {
			if (!rule.Recursive()) {
				DeriveRule(view, rule, derived);
			}
		}
		DeriveFrom(view, Improve(view, derived));
		return;
	}
	// Here each derivation adds to the payload, so every round derives the whole view from the
	// previous contents and replaces them; merging into them would count derivations twice. For
	// edges ab and bc, paths go from {} to {ab, bc} to {ab, bc, ac}, and the next round changes
	// nothing and ends.
	for (std::size_t round = 0;; round++) {
		// An infinite payload equals itself and could pass for a fixpoint, so it is caught before
		// the comparison below.
		bool diverged = std::any_of(view.contents.GetRows().begin(), view.contents.GetRows().end(),
		                            [](const auto &entry) { return !std::isfinite(entry.second); });
		if (round > kMaxRounds || diverged) {
			view.contents.clear();
			throw ViewError("The " + std::string(SemiringName(view.semiring)) + " incremental view '" + view.name +
			                "' has no fixpoint: its recursion keeps adding up (a cycle in its data). The change "
			                "was refused and the view left as it was.");
		}
		Derived derived(view.seeds.begin(), view.seeds.end());
		for (auto &rule : view.rules) {
			DeriveRule(view, rule, derived);
		}
		std::unordered_map<Row, double, RowHash> next;
		for (auto &entry : derived) {
			auto found = next.find(entry.first);
			next[entry.first] = found == next.end() ? entry.second : Add(view.semiring, found->second, entry.second);
		}
		if (next == view.contents.GetRows()) {
			return;
		}
		view.contents.clear();
		for (auto &entry : next) {
			view.contents.Put(entry.first, entry.second);
		}
	}
}

// `delta` must already be merged into the contents. Without a negative cycle a best derivation
// need not repeat a row, so the row count bounds the rounds, and going past it means values keep
// falling. The limit is read afresh each round because the contents grow.
void ViewStore::DeriveFrom(View &view, Derived delta) {
	std::size_t rounds = 0;
	while (!delta.empty()) {
		if (++rounds > view.contents.GetRows().size() + 2) {
			throw ViewError("The tropical incremental view '" + view.name +
			                "' has no shortest value: its data holds a cycle of negative total weight.");
		}
		delta = Improve(view, DeriveThrough(view, delta, nullptr));
	}
}

// Takes out everything with some derivation through the row, then brings back what still holds.
// For edges ab, bc and ac, deleting ab dooms paths ab and ac, and ac returns through its own edge.
// The row must still be stored on entry.
void ViewStore::Retract(View &view, const std::string &table, const Row &row) {
	Relation &relation = view.bases.at(table).relation;
	if (std::find(row.begin(), row.end(), kNull) != row.end()) {
		relation.erase(row);
		Recompute(view);
		return;
	}
	// Every view row with a derivation through the deleted row, read against the state before the deletion.
	std::unordered_set<Row, RowHash> doomed;
	auto newly_doomed = [&](const Derived &derived) {
		Derived fresh;
		for (auto &entry : derived) {
			// A seed stands without any derivation and is spared. The insert comes last so that
			// only rows really leaving are marked, and its result stops a row from being followed
			// twice, which ends the search on cyclic data.
			if (view.contents.find(entry.first) != nullptr && view.seeds.count(entry.first) == 0 &&
			    doomed.insert(entry.first).second) {
				fresh.push_back(entry);
			}
		}
		return fresh;
	};
	Derived delta = newly_doomed(DeriveThrough(view, {{row, 1.0}}, &table));
	while (!delta.empty()) {
		delta = newly_doomed(DeriveThrough(view, delta, nullptr));
	}
	// Erased only now, because taking rows out during the search would hide derivations that join
	// two doomed rows.
	relation.erase(row);
	for (auto &gone : doomed) {
		view.contents.erase(gone);
	}
	// Those with a derivation from what remains come back, and with them what they derive.
	Derived back;
	for (auto &candidate : doomed) {
		for (auto &rule : view.rules) {
			// The head columns are bound as filters on a copy of the rule, so DeriveRule searches
			// for this candidate alone among the surviving rows.
			CompiledRule bound = rule;
			bool possible = true;
			for (std::size_t i = 0; i < rule.head.size() && possible; i++) {
				if (rule.head[i].literal) {
					possible = rule.head[i].value == candidate[i];
				} else {
					bound.filters.emplace_back(rule.head[i].column, candidate[i]);
				}
			}
			Derived found;
			if (possible) {
				DeriveRule(view, bound, found);
			}
			if (!found.empty()) {
				back.emplace_back(candidate, 1.0);
				break;
			}
		}
	}
	// A candidate that rests on another returning one is not found above, because doomed rows are
	// out of the contents by then; it comes back here.
	DeriveFrom(view, Improve(view, back));
}

} // namespace vesk::incremental_views
