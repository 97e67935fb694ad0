#include "incremental_views/view_store.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace vesk::incremental_views {

const std::string kNull(1, '\0');

namespace {

constexpr std::size_t kMaxRounds = 10000;

bool idempotent(Semiring semiring) {
	return semiring == Semiring::Boolean || semiring == Semiring::Tropical;
}

double one(Semiring semiring) {
	return semiring == Semiring::Tropical ? 0.0 : 1.0;
}

double multiply(Semiring semiring, double a, double b) {
	switch (semiring) {
	case Semiring::Boolean:
		return 1.0;
	case Semiring::Tropical:
		return a + b;
	default:
		return a * b;
	}
}

double add(Semiring semiring, double a, double b) {
	switch (semiring) {
	case Semiring::Boolean:
		return 1.0;
	case Semiring::Tropical:
		return std::min(a, b);
	default:
		return a + b;
	}
}

const char *semiring_name(Semiring semiring) {
	switch (semiring) {
	case Semiring::Boolean:
		return "boolean";
	case Semiring::Natural:
		return "natural";
	case Semiring::Tropical:
		return "tropical";
	default:
		return "real";
	}
}

using Derived = std::vector<std::pair<Row, double>>;

// Evaluates one rule by nested index look-ups; `pinned` (when not negative) reads `pinned_rows` instead
// of its relation. Appends each derivation (head row, payload) to `out`.
class RuleEvaluation {
public:
	RuleEvaluation(View &view, const CompiledRule &rule, int pinned, const Derived *pinned_rows, Derived &out)
	    : view_(view), rule_(rule), pinned_(pinned), pinned_rows_(pinned_rows), out_(out),
	      bound_(rule.atoms.size(), nullptr) {
		plan();
	}

	void run() {
		step(0, one(view_.semiring));
	}

private:
	struct Step {
		std::size_t atom;
		std::vector<std::size_t> key_columns;
		std::vector<std::pair<bool, ColumnAt>> key_sources; // (true: literal at filters_[column.atom])
		std::vector<std::string> key_literals;
		std::vector<std::pair<ColumnAt, ColumnAt>> checks;
		std::vector<std::pair<std::size_t, std::string>> literal_checks;
	};

	Relation &relation_of(std::size_t atom) {
		const Atom &a = rule_.atoms[atom];
		return a.self ? view_.contents : view_.bases.at(a.base).relation;
	}

	void plan() {
		std::vector<bool> placed(rule_.atoms.size(), false);
		for (std::size_t n = 0; n < rule_.atoms.size(); n++) {
			std::size_t next = rule_.atoms.size();
			if (n == 0 && pinned_ >= 0) {
				next = static_cast<std::size_t>(pinned_);
			} else {
				std::size_t best_score = 0;
				for (std::size_t a = 0; a < rule_.atoms.size(); a++) {
					if (placed[a]) {
						continue;
					}
					std::size_t score = 1;
					for (auto &join : rule_.joins) {
						if ((join.first.atom == a && placed[join.second.atom]) ||
						    (join.second.atom == a && placed[join.first.atom])) {
							score += 2;
						}
					}
					for (auto &filter : rule_.filters) {
						score += filter.first.atom == a ? 2 : 0;
					}
					if (score > best_score) {
						best_score = score;
						next = a;
					}
				}
			}
			Step step;
			step.atom = next;
			bool scanned = n == 0 && pinned_ >= 0;
			for (auto &filter : rule_.filters) {
				if (filter.first.atom != next) {
					continue;
				}
				if (scanned) {
					step.literal_checks.emplace_back(filter.first.column, filter.second);
				} else {
					step.key_columns.push_back(filter.first.column);
					step.key_sources.push_back({true, {step.key_literals.size(), 0}});
					step.key_literals.push_back(filter.second);
				}
			}
			for (auto &join : rule_.joins) {
				ColumnAt mine = join.first, other = join.second;
				if (other.atom == next && mine.atom != next) {
					std::swap(mine, other);
				}
				if (mine.atom != next) {
					continue;
				}
				if (other.atom == next) {
					step.checks.push_back(join);
				} else if (placed[other.atom]) {
					if (scanned) {
						step.checks.push_back({mine, other});
					} else {
						step.key_columns.push_back(mine.column);
						step.key_sources.push_back({false, other});
					}
				}
			}
			placed[next] = true;
			steps_.push_back(std::move(step));
		}
	}

	bool passes(const Step &step, const Row &row) {
		for (auto &check : step.literal_checks) {
			if (row[check.first] != check.second) {
				return false;
			}
		}
		for (auto &check : step.checks) {
			const std::string &left = (*bound_[check.first.atom])[check.first.column];
			const std::string &right = (*bound_[check.second.atom])[check.second.column];
			if (left == kNull || left != right) {
				return false;
			}
		}
		return true;
	}

	void take(std::size_t depth, const Step &step, const Row &row, double payload, double row_payload) {
		bound_[step.atom] = &row;
		if (passes(step, row)) {
			this->step(depth + 1, multiply(view_.semiring, payload, row_payload));
		}
		bound_[step.atom] = nullptr;
	}

	void step(std::size_t depth, double payload) {
		if (depth == steps_.size()) {
			emit(payload);
			return;
		}
		const Step &step = steps_[depth];
		if (depth == 0 && pinned_ >= 0) {
			for (auto &entry : *pinned_rows_) {
				take(depth, step, entry.first, payload, entry.second);
			}
			return;
		}
		Relation &relation = relation_of(step.atom);
		if (step.key_columns.empty()) {
			// Copied: a self atom's relation is not changed while a rule runs, but its map may rehash.
			for (auto &entry : relation.rows()) {
				take(depth, step, entry.first, payload, entry.second);
			}
			return;
		}
		Row key;
		key.reserve(step.key_columns.size());
		for (auto &source : step.key_sources) {
			const std::string &value = source.first ? step.key_literals[source.second.atom]
			                                        : (*bound_[source.second.atom])[source.second.column];
			if (value == kNull) {
				return;
			}
			key.push_back(value);
		}
		const std::vector<Row> *matches = relation.lookup(step.key_columns, key);
		if (matches == nullptr) {
			return;
		}
		for (const Row &row : *matches) {
			const double *row_payload = relation.find(row);
			take(depth, step, row, payload, row_payload ? *row_payload : one(view_.semiring));
		}
	}

	void emit(double payload) {
		Row head;
		head.reserve(rule_.head.size());
		for (auto &item : rule_.head) {
			head.push_back(item.literal ? item.value : (*bound_[item.column.atom])[item.column.column]);
		}
		out_.emplace_back(std::move(head), payload);
	}

	View &view_;
	const CompiledRule &rule_;
	int pinned_;
	const Derived *pinned_rows_;
	Derived &out_;
	std::vector<const Row *> bound_;
	std::vector<Step> steps_;
};

// Derivations that read `rows` in place of one atom: the view's own atoms when `table` is null, else the
// atoms reading that base table; each such atom in turn, every other atom reading the current state.
Derived derive_through(View &view, const Derived &rows, const std::string *table) {
	Derived derived;
	for (auto &rule : view.rules) {
		for (std::size_t a = 0; a < rule.atoms.size(); a++) {
			const Atom &atom = rule.atoms[a];
			if (table == nullptr ? atom.self : (!atom.self && atom.base == *table)) {
				RuleEvaluation(view, rule, static_cast<int>(a), &rows, derived).run();
			}
		}
	}
	return derived;
}

// Adds each derivation to the view's contents; returns the rows that are new or changed, with their values.
Derived improve(View &view, const Derived &derived) {
	std::unordered_map<Row, double, RowHash> changed;
	for (auto &entry : derived) {
		const double *old = view.contents.find(entry.first);
		if (old == nullptr) {
			view.contents.put(entry.first, entry.second);
			changed[entry.first] = entry.second;
			continue;
		}
		double combined = add(view.semiring, *old, entry.second);
		if (combined != *old) {
			view.contents.put(entry.first, combined);
			changed[entry.first] = combined;
		}
	}
	return Derived(changed.begin(), changed.end());
}

std::size_t find_column(const std::vector<Column> &columns, const std::string &name) {
	for (std::size_t i = 0; i < columns.size(); i++) {
		if (lower(columns[i].name) == lower(name)) {
			return i;
		}
	}
	return columns.size();
}

} // namespace

std::size_t RowHash::operator()(const Row &row) const {
	std::size_t hash = row.size();
	for (auto &value : row) {
		hash ^= std::hash<std::string>()(value) + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
	}
	return hash;
}

Semiring parse_semiring(const std::string &name) {
	std::string key = lower(trim(name));
	if (key == "boolean") {
		return Semiring::Boolean;
	}
	if (key == "natural") {
		return Semiring::Natural;
	}
	if (key == "tropical") {
		return Semiring::Tropical;
	}
	if (key == "real") {
		return Semiring::Real;
	}
	throw ViewError("Unknown incremental view semiring '" + name +
	                "'; use 'boolean', 'natural', 'tropical' or 'real'.");
}

const double *Relation::find(const Row &row) const {
	auto found = rows_.find(row);
	return found == rows_.end() ? nullptr : &found->second;
}

void Relation::put(const Row &row, double payload) {
	remember(row);
	auto inserted = rows_.insert_or_assign(row, payload);
	if (!inserted.second) {
		return;
	}
	try {
		for (auto &index : indexes_) {
			Row key;
			for (auto column : index.first) {
				key.push_back(row[column]);
			}
			index.second[key].push_back(row);
		}
	} catch (...) {
		// An index missing the row would answer wrongly: drop them all, they are rebuilt on first use.
		indexes_.clear();
		throw;
	}
}

void Relation::restore(const Row &row, std::optional<double> payload) {
	indexes_.clear();
	if (payload) {
		remember(row);
		rows_.insert_or_assign(row, *payload);
	} else if (rows_.count(row) > 0) {
		remember(row);
		rows_.erase(row);
	}
}

void Relation::erase(const Row &row) {
	if (tracking_ && rows_.count(row) > 0) {
		remember(row);
	}
	if (rows_.erase(row) == 0) {
		return;
	}
	for (auto &index : indexes_) {
		Row key;
		for (auto column : index.first) {
			key.push_back(row[column]);
		}
		auto bucket = index.second.find(key);
		if (bucket == index.second.end()) {
			continue;
		}
		auto &rows = bucket->second;
		rows.erase(std::find(rows.begin(), rows.end(), row));
		if (rows.empty()) {
			index.second.erase(bucket);
		}
	}
}

void Relation::clear() {
	if (tracking_) {
		for (auto &entry : rows_) {
			before_.emplace(entry.first, entry.second);
		}
	}
	rows_.clear();
	indexes_.clear();
}

void Relation::remember(const Row &row) {
	if (!tracking_ || before_.count(row) > 0) {
		return;
	}
	auto found = rows_.find(row);
	before_.emplace(row, found == rows_.end() ? std::nullopt : std::optional<double>(found->second));
}

void Relation::track_changes() {
	tracking_ = true;
	before_.clear();
}

std::vector<Change> Relation::take_changes() {
	std::vector<Change> changes;
	for (auto &entry : before_) {
		const double *now = find(entry.first);
		if (now != nullptr && (!entry.second || !(*entry.second == *now))) {
			changes.push_back({entry.first, 1, *now});
		} else if (now == nullptr && entry.second) {
			changes.push_back({entry.first, -1, *entry.second});
		}
	}
	before_.clear();
	return changes;
}

const std::vector<Row> *Relation::lookup(const std::vector<std::size_t> &columns, const Row &key) {
	auto index = indexes_.find(columns);
	if (index == indexes_.end()) {
		// Built aside and kept only when whole, so a failure part way leaves no partial index behind.
		Index built;
		for (auto &entry : rows_) {
			Row entry_key;
			for (auto column : columns) {
				entry_key.push_back(entry.first[column]);
			}
			built[entry_key].push_back(entry.first);
		}
		index = indexes_.emplace(columns, std::move(built)).first;
	}
	auto found = index->second.find(key);
	return found == index->second.end() ? nullptr : &found->second;
}

bool CompiledRule::recursive() const {
	return std::any_of(atoms.begin(), atoms.end(), [](const Atom &atom) { return atom.self; });
}

std::vector<std::string> ViewStore::tables_read(const std::string &view, const std::string &rule_sql) {
	std::vector<std::string> tables;
	for (auto &table : parse_rule(rule_sql).tables) {
		std::string name = lower(table.name);
		if (name != lower(view) && std::find(tables.begin(), tables.end(), name) == tables.end()) {
			tables.push_back(name);
		}
	}
	return tables;
}

void ViewStore::create(const std::string &name, const std::vector<std::pair<std::string, std::string>> &columns,
                       const std::string &rule_sql, Semiring semiring,
                       const std::map<std::string, TableColumns> &tables) {
	auto view = std::make_unique<View>();
	view->name = name;
	view->semiring = semiring;
	for (auto &column : columns) {
		view->columns.push_back(column_of_type(column.first, column.second));
	}
	compile(*view, rule_sql, tables);
	recompute(*view);
	views_[lower(name)] = std::move(view);
}

void ViewStore::add_rule(const std::string &name, const std::string &rule_sql,
                         const std::map<std::string, TableColumns> &tables) {
	View &view = find(name);
	// A rule that is refused, or whose view has no fixpoint, leaves the view as it was.
	View before = view;
	try {
		compile(view, rule_sql, tables);
		recompute(view);
	} catch (...) {
		view = std::move(before);
		throw;
	}
}

View &ViewStore::find(const std::string &name) {
	auto found = views_.find(lower(name));
	if (found == views_.end()) {
		throw ViewError("There is no incremental view named '" + name + "'.");
	}
	return *found->second;
}

const View &ViewStore::view(const std::string &name) const {
	return const_cast<ViewStore *>(this)->find(name);
}

void ViewStore::track_changes(const std::string &view) {
	find(view).contents.track_changes();
}

std::vector<Change> ViewStore::take_changes(const std::string &name) {
	View &view = find(name);
	if (!view.contents.tracks_changes()) {
		throw ViewError("The incremental view '" + view.name +
		                "' keeps no changes; call vesk_fivm_view_track on it first.");
	}
	return view.contents.take_changes();
}

void ViewStore::compile(View &view, const std::string &rule_sql, const std::map<std::string, TableColumns> &tables) {
	ParsedRule parsed = parse_rule(rule_sql);
	CompiledRule rule;
	// Work on copies of the base tables so a refused rule changes nothing.
	std::map<std::string, BaseTable> bases = view.bases;
	std::vector<std::string> aliases;
	for (auto &table : parsed.tables) {
		std::string key = lower(table.name);
		Atom atom;
		if (key == lower(view.name)) {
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
					base.table_columns.push_back(column_of_type(column.first, column.second));
				}
				bases.emplace(key, std::move(base));
			}
		}
		if (std::find(aliases.begin(), aliases.end(), lower(table.alias)) != aliases.end()) {
			throw ViewError("The incremental view's rule names '" + table.alias + "' twice; give each table its own "
			                "alias. Rule: " + rule_sql);
		}
		aliases.push_back(lower(table.alias));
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
	auto resolve = [&](const ParsedOperand &operand) {
		std::vector<std::size_t> candidates;
		for (std::size_t a = 0; a < rule.atoms.size(); a++) {
			if (!operand.qualifier.empty() && lower(operand.qualifier) != aliases[a]) {
				continue;
			}
			const Atom &atom = rule.atoms[a];
			const auto &columns = atom.self ? view.columns : bases.at(atom.base).table_columns;
			if (find_column(columns, operand.name) < columns.size()) {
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
			return ColumnAt {a, find_column(view.columns, operand.name)};
		}
		BaseTable &base = bases.at(atom.base);
		std::size_t table_column = find_column(base.table_columns, operand.name);
		auto stored = std::find(base.read.begin(), base.read.end(), table_column);
		if (stored == base.read.end()) {
			if (!base.relation.rows().empty()) {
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
		rule.filters.emplace_back(at, normalise(literal.name, kind_at(at)));
	}
	bool derive_columns = view.columns.empty();
	if (!derive_columns && parsed.items.size() != view.columns.size()) {
		throw ViewError("The incremental view '" + view.name + "' has " + std::to_string(view.columns.size()) +
		                " columns, but its rule selects " + std::to_string(parsed.items.size()) + ". Rule: " +
		                rule_sql);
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
			head.value = checked_value(item.value.name, column, "the view '" + view.name + "'");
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

void ViewStore::recompute(View &view) {
	view.contents.clear();
	if (idempotent(view.semiring)) {
		Derived derived(view.seeds.begin(), view.seeds.end());
		for (auto &rule : view.rules) {
			if (!rule.recursive()) {
				RuleEvaluation(view, rule, -1, nullptr, derived).run();
			}
		}
		derive_from(view, improve(view, derived));
		return;
	}
	for (std::size_t round = 0;; round++) {
		bool diverged = std::any_of(view.contents.rows().begin(), view.contents.rows().end(),
		                            [](const auto &entry) { return !std::isfinite(entry.second); });
		if (round > kMaxRounds || diverged) {
			view.contents.clear();
			throw ViewError("The " + std::string(semiring_name(view.semiring)) + " incremental view '" + view.name +
			                "' has no fixpoint: its recursion keeps adding up (a cycle in its data). The change "
			                "was refused and the view left as it was.");
		}
		Derived derived(view.seeds.begin(), view.seeds.end());
		for (auto &rule : view.rules) {
			RuleEvaluation(view, rule, -1, nullptr, derived).run();
		}
		std::unordered_map<Row, double, RowHash> next;
		for (auto &entry : derived) {
			auto found = next.find(entry.first);
			next[entry.first] = found == next.end() ? entry.second : add(view.semiring, found->second, entry.second);
		}
		if (next == view.contents.rows()) {
			return;
		}
		view.contents.clear();
		for (auto &entry : next) {
			view.contents.put(entry.first, entry.second);
		}
	}
}

void ViewStore::derive_from(View &view, Derived delta) {
	std::size_t rounds = 0;
	while (!delta.empty()) {
		if (++rounds > view.contents.rows().size() + 2) {
			throw ViewError("The tropical incremental view '" + view.name +
			                "' has no shortest value: its data holds a cycle of negative total weight.");
		}
		delta = improve(view, derive_through(view, delta, nullptr));
	}
}

void ViewStore::retract(View &view, const std::string &table, const Row &row) {
	Relation &relation = view.bases.at(table).relation;
	if (std::find(row.begin(), row.end(), kNull) != row.end()) {
		relation.erase(row);
		recompute(view);
		return;
	}
	// Every view row with a derivation through the deleted row, read against the state before the deletion.
	std::unordered_set<Row, RowHash> doomed;
	auto newly_doomed = [&](const Derived &derived) {
		Derived fresh;
		for (auto &entry : derived) {
			if (view.contents.find(entry.first) != nullptr && view.seeds.count(entry.first) == 0 &&
			    doomed.insert(entry.first).second) {
				fresh.push_back(entry);
			}
		}
		return fresh;
	};
	Derived delta = newly_doomed(derive_through(view, {{row, 1.0}}, &table));
	while (!delta.empty()) {
		delta = newly_doomed(derive_through(view, delta, nullptr));
	}
	relation.erase(row);
	for (auto &gone : doomed) {
		view.contents.erase(gone);
	}
	// Those with a derivation from what remains come back, and with them what they derive.
	Derived back;
	for (auto &candidate : doomed) {
		for (auto &rule : view.rules) {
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
				RuleEvaluation(view, bound, -1, nullptr, found).run();
			}
			if (!found.empty()) {
				back.emplace_back(candidate, 1.0);
				break;
			}
		}
	}
	derive_from(view, improve(view, back));
}

PreparedChange ViewStore::prepare(const std::string &name, const std::string &table, int op,
                                  const std::vector<std::optional<std::string>> &values,
                                  const std::optional<std::string> &payload_text) {
	if (op != 1 && op != -1) {
		throw ViewError("vesk_fivm_propagate takes op 1 (insert) or -1 (delete), not " + std::to_string(op) + ".");
	}
	PreparedChange change;
	change.view = &find(name);
	change.op = op;
	View &view = *change.view;
	if (view.semiring != Semiring::Boolean) {
		auto number = payload_text ? parse_number(*payload_text) : std::nullopt;
		if (!number && view.semiring == Semiring::Natural && payload_text && lower(*payload_text) == "true") {
			number = 1.0;
		}
		if (!number) {
			throw ViewError("The payload '" + payload_text.value_or("NULL") + "' of a row for the " +
			                semiring_name(view.semiring) + " incremental view '" + view.name +
			                "' is not a number.");
		}
		change.payload = *number;
	}
	auto checked_row = [&](const std::vector<Column> &columns, const std::string &what) {
		if (values.size() != columns.size()) {
			throw ViewError("vesk_fivm_propagate got " + std::to_string(values.size()) + " values for " + what +
			                ", which has " + std::to_string(columns.size()) + " columns.");
		}
		Row row;
		row.reserve(values.size());
		for (std::size_t i = 0; i < values.size(); i++) {
			row.push_back(values[i] ? checked_value(*values[i], columns[i], what) : kNull);
		}
		return row;
	};
	if (lower(table) == lower(view.name)) {
		change.row = checked_row(view.columns, "the view '" + view.name + "'");
		return change;
	}
	auto found = view.bases.find(lower(table));
	if (found == view.bases.end()) {
		change.reaches_view = false;
		return change;
	}
	change.base = &found->second;
	change.table_key = found->first;
	change.whole = checked_row(change.base->table_columns, "table '" + change.base->name + "'");
	for (auto column : change.base->read) {
		change.row.push_back(change.whole[column]);
	}
	return change;
}

bool ViewStore::propagate(const std::string &name, const std::string &table, int op,
                          const std::vector<std::optional<std::string>> &values,
                          const std::optional<std::string> &payload_text) {
	return apply(prepare(name, table, op, values, payload_text));
}

namespace {

template <class Map, class Key>
std::optional<typename Map::mapped_type> entry_of(const Map &map, const Key &key) {
	auto found = map.find(key);
	return found == map.end() ? std::nullopt : std::optional<typename Map::mapped_type>(found->second);
}

template <class Map, class Key, class Value>
void put_back(Map &map, const Key &key, const std::optional<Value> &value) {
	if (value) {
		map[key] = *value;
	} else {
		map.erase(key);
	}
}

} // namespace

bool ViewStore::apply(const PreparedChange &change) {
	if (!change.reaches_view) {
		return false;
	}
	View &view = *change.view;
	// What the change may alter besides the view's contents, which are recomputed from it after a failure.
	std::optional<double> seed_before, row_before;
	std::optional<std::size_t> whole_before, support_before;
	if (change.base == nullptr) {
		seed_before = entry_of(view.seeds, change.row);
	} else {
		const double *old = change.base->relation.find(change.row);
		row_before = old ? std::optional<double>(*old) : std::nullopt;
		whole_before = entry_of(change.base->whole_rows, change.whole);
		support_before = entry_of(change.base->support, change.row);
	}
	try {
		if (change.base == nullptr) {
			apply_seed(view, change);
		} else {
			apply_base_row(view, change);
		}
	} catch (...) {
		if (change.base == nullptr) {
			put_back(view.seeds, change.row, seed_before);
		} else {
			change.base->relation.restore(change.row, row_before);
			put_back(change.base->whole_rows, change.whole, whole_before);
			put_back(change.base->support, change.row, support_before);
		}
		try {
			recompute(view);
		} catch (...) {
			// The first failure is the one to report; the view was already left empty by `recompute`.
		}
		throw;
	}
	return true;
}

void ViewStore::apply_seed(View &view, const PreparedChange &change) {
	const Row &row = change.row;
	double payload = change.payload;
	auto old = view.seeds.find(row);
	if (change.op == -1) {
		if (old != view.seeds.end()) {
			view.seeds.erase(old);
			recompute(view);
		}
		return;
	}
	if (old != view.seeds.end() && old->second == payload) {
		return;
	}
	bool better = old == view.seeds.end() || add(view.semiring, old->second, payload) == payload;
	view.seeds[row] = payload;
	if (idempotent(view.semiring) && better) {
		derive_from(view, improve(view, {{row, payload}}));
	} else {
		recompute(view);
	}
}

void ViewStore::apply_base_row(View &view, const PreparedChange &change) {
	BaseTable &base = *change.base;
	const Row &whole = change.whole;
	const Row &row = change.row;
	double payload = change.payload;
	int op = change.op;
	Relation &relation = base.relation;
	const double *old = relation.find(row);
	if (view.semiring == Semiring::Boolean) {
		bool tracks_whole = base.read.size() < base.table_columns.size();
		if (op == 1) {
			if (tracks_whole) {
				if (base.whole_rows[whole]++ > 0 || base.support[row]++ > 0) {
					return;
				}
			}
			if (old != nullptr) {
				return;
			}
			relation.put(row, 1.0);
		} else {
			if (tracks_whole) {
				auto present = base.whole_rows.find(whole);
				if (present == base.whole_rows.end()) {
					return;
				}
				base.whole_rows.erase(present);
				if (--base.support[row] > 0) {
					return;
				}
				base.support.erase(row);
			}
			if (old == nullptr) {
				return;
			}
			retract(view, change.table_key, row);
			return;
		}
	} else if (view.semiring == Semiring::Tropical && op == 1) {
		if (old != nullptr && *old == payload) {
			return;
		}
		bool worse = old != nullptr && payload > *old;
		relation.put(row, payload);
		if (worse) {
			recompute(view);
			return;
		}
	} else {
		if (op == -1 && old == nullptr) {
			return;
		}
		if (view.semiring == Semiring::Natural) {
			double count = (old ? *old : 0.0) + (op == 1 ? payload : -payload);
			count > 0 ? relation.put(row, count) : relation.erase(row);
		} else if (op == 1) {
			relation.put(row, payload);
		} else {
			relation.erase(row);
		}
		recompute(view);
		return;
	}
	// An insert into an idempotent view: derive from the new row alone.
	Derived pinned {{row, view.semiring == Semiring::Boolean ? 1.0 : payload}};
	derive_from(view, improve(view, derive_through(view, pinned, &change.table_key)));
}

std::vector<std::string> ViewStore::views_for_table(const std::string &table, bool boolean_only) const {
	std::vector<std::string> names;
	for (auto &entry : views_) {
		const View &view = *entry.second;
		if (boolean_only && view.semiring != Semiring::Boolean) {
			continue;
		}
		if (view.bases.count(lower(table)) > 0) {
			names.push_back(view.name);
		}
	}
	return names;
}

std::size_t ViewStore::stored_rows() const {
	std::size_t rows = 0;
	for (auto &entry : views_) {
		rows += entry.second->contents.rows().size();
		for (auto &base : entry.second->bases) {
			rows += base.second.relation.rows().size();
		}
	}
	return rows;
}

} // namespace vesk::incremental_views
