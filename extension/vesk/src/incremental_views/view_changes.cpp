// Changes of a base table carried into the views that read it: prepared first (every fallible step), then
// applied, so that a change reaches all its views or none.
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

// Checks the names, the payload and every value before anything is stored, so a malformed row is
// refused here. The result points into the view and its map of base tables, which a create or an
// added rule replaces, so it must be applied before either.
PreparedChange ViewStore::Prepare(const std::string &name, const std::string &table, int op,
                                  const std::vector<std::optional<std::string>> &values,
                                  const std::optional<std::string> &payload_text) {
	if (op != 1 && op != -1) {
		throw ViewError("vesk_fivm_propagate takes op 1 (insert) or -1 (delete), not " + std::to_string(op) + ".");
	}
	PreparedChange change;
	change.view = &find(name);
	change.op = op;
	View &view = *change.view;
	// A Boolean view ignores the payload text and keeps the default 1.0. Any other view needs a
	// number, for deletions too and even when it turns out not to read the table.
	if (view.semiring != Semiring::Boolean) {
		auto number = payload_text ? ParseNumber(*payload_text) : std::nullopt;
		if (!number && view.semiring == Semiring::Natural && payload_text && Lower(*payload_text) == "true") {
			number = 1.0;
		}
		if (!number) {
			throw ViewError("The payload '" + payload_text.value_or("NULL") + "' of a row for the " +
			                SemiringName(view.semiring) + " incremental view '" + view.name + "' is not a number.");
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
			row.push_back(values[i] ? CheckedValue(*values[i], columns[i], what) : kNull);
		}
		return row;
	};
	// The view's own name leaves `base` null, which is how Apply tells a seed from a base row.
	// CompileRule gives a self-reading atom no entry in `bases`, so the look-up below would miss
	// it.
	if (Lower(table) == Lower(view.name)) {
		change.row = checked_row(view.columns, "the view '" + view.name + "'");
		return change;
	}
	auto found = view.bases.find(Lower(table));
	if (found == view.bases.end()) {
		change.reaches_view = false;
		return change;
	}
	change.base = &found->second;
	change.table_key = found->first;
	change.whole = checked_row(change.base->table_columns, "table '" + change.base->name + "'");
	// Projects the full row onto the stored columns, in the order the rules first asked for them:
	// with `read` = {2, 0}, (a, b, c) is stored as (c, a).
	for (auto column : change.base->read) {
		change.row.push_back(change.whole[column]);
	}
	return change;
}

bool ViewStore::Propagate(const std::string &name, const std::string &table, int op,
                          const std::vector<std::optional<std::string>> &values,
                          const std::optional<std::string> &payload_text) {
	return Apply(Prepare(name, table, op, values, payload_text));
}

namespace {

template <class Map, class Key>
std::optional<typename Map::mapped_type> EntryOf(const Map &map, const Key &key) {
	auto found = map.find(key);
	return found == map.end() ? std::nullopt : std::optional<typename Map::mapped_type>(found->second);
}

// An entry that was absent is erased rather than set to zero, which also removes one that
// operator[] created during the failed change.
template <class Map, class Key, class Value>
void PutBack(Map &map, const Key &key, const std::optional<Value> &value) {
	if (value) {
		map[key] = *value;
	} else {
		map.erase(key);
	}
}

} // namespace

// Copies the few entries this one row can touch and applies it. On an exception the copies are
// written back before Recompute runs, since it reads the seeds and base rows being restored.
bool ViewStore::Apply(const PreparedChange &change) {
	if (!change.reaches_view) {
		return false;
	}
	View &view = *change.view;
	// What the change may alter besides the view's contents, which are recomputed from it after a failure.
	std::optional<double> seed_before, row_before;
	std::optional<std::size_t> whole_before, support_before;
	if (change.base == nullptr) {
		seed_before = EntryOf(view.seeds, change.row);
	} else {
		const double *old = change.base->relation.find(change.row);
		row_before = old ? std::optional<double>(*old) : std::nullopt;
		whole_before = EntryOf(change.base->whole_rows, change.whole);
		support_before = EntryOf(change.base->support, change.row);
	}
	try {
		if (change.base == nullptr) {
			ApplySeed(view, change);
		} else {
			ApplyBaseRow(view, change);
		}
	} catch (...) {
		if (change.base == nullptr) {
			PutBack(view.seeds, change.row, seed_before);
		} else {
			change.base->relation.Restore(change.row, row_before);
			PutBack(change.base->whole_rows, change.whole, whole_before);
			PutBack(change.base->support, change.row, support_before);
		}
		try {
			Recompute(view);
		} catch (...) {
			// The first failure is the one to report; the view was already left empty by `Recompute`.
		}
		throw;
	}
	return true;
}

namespace {

bool IsBooleanInsert(const PreparedChange &change) {
	return change.reaches_view && change.base != nullptr && change.op == 1 &&
	       change.view->semiring == Semiring::Boolean;
}

} // namespace

// Only neighbouring inserts into one table of one view are merged, so the order between tables,
// views and deletions is kept. Inserts a1, a2, b1, a3 form the runs {a1, a2}, {b1} and {a3}; the
// last two go through Apply.
std::vector<bool> ViewStore::ApplyAll(const std::vector<PreparedChange> &changes) {
	std::vector<bool> applied(changes.size(), false);
	std::size_t i = 0;
	while (i < changes.size()) {
		const PreparedChange &change = changes[i];
		std::size_t end = i + 1;
		if (IsBooleanInsert(change)) {
			while (end < changes.size() && IsBooleanInsert(changes[end]) && changes[end].view == change.view &&
			       changes[end].base == change.base) {
				end++;
			}
		}
		if (end - i > 1) {
			// The end pointer is formed from the last element because `changes[end]` would be out
			// of range when the run reaches the end of the vector.
			ApplyBooleanInserts(&changes[i], &changes[end - 1] + 1);
			std::fill(applied.begin() + i, applied.begin() + end, true);
		} else {
			applied[i] = Apply(change);
		}
		i = end;
	}
	return applied;
}

// Expects a non-empty run whose changes share the view and base table of the first, which ApplyAll
// ensures.
void ViewStore::ApplyBooleanInserts(const PreparedChange *first, const PreparedChange *last) {
	View &view = *first->view;
	BaseTable &base = *first->base;
	Relation &relation = base.relation;
	// When the rules skip some columns, several table rows can share one stored row, and counters
	// are needed to know when its last source has gone.
	bool tracks_whole = base.read.size() < base.table_columns.size();
	// What each row found before it was stored, in order, so that a failure can put back every one of them.
	struct Before {
		const PreparedChange *change;
		std::optional<double> row;
		std::optional<std::size_t> whole, support;
	};
	std::vector<Before> before;
	before.reserve(last - first);
	Derived pinned;
	try {
		for (const PreparedChange *change = first; change != last; change++) {
			const double *old = relation.find(change->row);
			before.push_back({change, old ? std::optional<double>(*old) : std::nullopt,
			                  EntryOf(base.whole_rows, change->whole), EntryOf(base.support, change->row)});
			if (tracks_whole) {
				// `support` counts distinct whole rows, because a repeated one stops at the first
				// test. With only the city read, (1, Oslo) is stored with support 1, (2, Oslo)
				// raises support to 2 and derives nothing, and a second (1, Oslo) leaves support
				// alone.
				if (base.whole_rows[change->whole]++ > 0 || base.support[change->row]++ > 0) {
					continue;
				}
			}
			if (old != nullptr) {
				continue;
			}
			relation.Put(change->row, 1.0);
			pinned.emplace_back(change->row, 1.0);
		}
		// Every row of the set is stored before any derives: a rule reading the table twice joins new rows with
		// new rows through its other atom.
		if (!pinned.empty()) {
			// DeriveThrough finds what the pinned rows yield through this table's atoms, Improve
			// merges that into the contents, and DeriveFrom carries the changed rows on through
			// the recursive rules.
			DeriveFrom(view, Improve(view, DeriveThrough(view, pinned, &first->table_key)));
		}
	} catch (...) {
		// Undone newest first because one row can occur twice in a run. Its snapshots are then
		// absent and 1: going backwards ends with absent, while going forwards would leave the row
		// stored.
		for (auto entry = before.rbegin(); entry != before.rend(); ++entry) {
			relation.Restore(entry->change->row, entry->row);
			PutBack(base.whole_rows, entry->change->whole, entry->whole);
			PutBack(base.support, entry->change->row, entry->support);
		}
		try {
			Recompute(view);
		} catch (...) {
			// The first failure is the one to report; the view was already left empty by `Recompute`.
		}
		throw;
	}
}

void ViewStore::ApplySeed(View &view, const PreparedChange &change) {
	const Row &row = change.row;
	double payload = change.payload;
	auto old = view.seeds.find(row);
	// A seed is deleted by its row alone, whatever the payload. A row that is in the view only
	// because rules derive it has no seed, so nothing happens.
	if (change.op == -1) {
		if (old != view.seeds.end()) {
			view.seeds.erase(old);
			Recompute(view);
		}
		return;
	}
	if (old != view.seeds.end() && old->second == payload) {
		return;
	}
	// The new payload is better if it wins the semiring's addition. In a tropical view 3 replacing
	// 5 gives min(5, 3) = 3 and can be spread from here, but 5 replacing 3 may raise derived
	// values and needs a recomputation. This is read before the next line overwrites the old
	// payload.
	bool better = old == view.seeds.end() || Add(view.semiring, old->second, payload) == payload;
	view.seeds[row] = payload;
	if (Idempotent(view.semiring) && better) {
		DeriveFrom(view, Improve(view, {{row, payload}}));
	} else {
		Recompute(view);
	}
}

// Boolean inserts, and tropical inserts that do not raise a payload, reach the derivation at the
// end. A Boolean deletion goes to Retract, and the remaining changes update the stored row and
// recompute.
void ViewStore::ApplyBaseRow(View &view, const PreparedChange &change) {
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
			relation.Put(row, 1.0);
		} else {
			if (tracks_whole) {
				auto present = base.whole_rows.find(whole);
				if (present == base.whole_rows.end()) {
					return;
				}
				// The whole row is dropped whatever its insert count, but the stored row stays
				// while another whole row maps to it: deleting (1, Oslo) while (2, Oslo) remains
				// takes support from 2 to 1 and stops.
				base.whole_rows.erase(present);
				if (--base.support[row] > 0) {
					return;
				}
				base.support.erase(row);
			}
			if (old == nullptr) {
				return;
			}
			// The row is still stored here, because Retract must read the derivations through it
			// before erasing it.
			Retract(view, change.table_key, row);
			return;
		}
	} else if (view.semiring == Semiring::Tropical && op == 1) {
		if (old != nullptr && *old == payload) {
			return;
		}
		// Compared before Put, which overwrites the payload `old` points to. A weight going from 3
		// to 5 can raise values already derived, so those have to be computed afresh.
		bool worse = old != nullptr && payload > *old;
		relation.Put(row, payload);
		if (worse) {
			Recompute(view);
			return;
		}
	} else {
		if (op == -1 && old == nullptr) {
			return;
		}
		if (view.semiring == Semiring::Natural) {
			// Natural payloads are multiplicities: 2 stored and 3 inserted make 5. Deleting 5 then
			// leaves 0 and the row is erased, as it is for a negative result.
			double count = (old ? *old : 0.0) + (op == 1 ? payload : -payload);
			count > 0 ? relation.Put(row, count) : relation.erase(row);
		} else if (op == 1) {
			relation.Put(row, payload);
		} else {
			relation.erase(row);
		}
		Recompute(view);
		return;
	}
	// An insert into an idempotent view: derive from the new row alone.
	Derived pinned {{row, view.semiring == Semiring::Boolean ? 1.0 : payload}};
	DeriveFrom(view, Improve(view, DeriveThrough(view, pinned, &change.table_key)));
}

void ViewStore::CheckLoadable(const View &view) {
	if (view.semiring != Semiring::Boolean) {
		throw ViewError("The incremental view '" + view.name + "' is " + SemiringName(view.semiring) +
		                "; only a Boolean view is loaded with rows computed elsewhere.");
	}
	for (auto &rule : view.rules) {
		auto kind_at = [&](const ColumnAt &at) {
			const Atom &atom = rule.atoms[at.atom];
			if (atom.self) {
				return view.columns[at.column].kind;
			}
			const BaseTable &base = view.bases.at(atom.base);
			return base.table_columns[base.read[at.column]].kind;
		};
		auto floating = [](ValueKind kind) { return kind == ValueKind::Float || kind == ValueKind::Single; };
		for (auto &join : rule.joins) {
			ValueKind left = kind_at(join.first), right = kind_at(join.second);
			if (left != right || floating(left)) {
				throw ViewError("The incremental view '" + view.name +
				                "' matches columns of different or floating kinds, where its own matches can differ "
				                "from SQL's; it is not loaded with rows computed elsewhere.");
			}
		}
		for (std::size_t i = 0; i < rule.head.size(); i++) {
			if (!rule.head[i].literal && kind_at(rule.head[i].column) != view.columns[i].kind) {
				throw ViewError("The incremental view '" + view.name + "' stores column '" + view.columns[i].name +
				                "' from a column of another kind; it is not loaded with rows computed elsewhere.");
			}
		}
		for (auto &filter : rule.filters) {
			// The constant was normalised to the column's kind when the rule was compiled, so only
			// a floating kind is left to refuse.
			if (floating(kind_at(filter.first))) {
				throw ViewError("The incremental view '" + view.name +
				                "' compares a floating column with a value; it is not loaded with rows computed "
				                "elsewhere.");
			}
		}
	}
}

ViewStore::LoadTarget ViewStore::FindLoadTarget(const std::string &name, const std::string &table) {
	LoadTarget target;
	target.view = &find(name);
	if (Lower(table) == Lower(target.view->name)) {
		return target;
	}
	auto found = target.view->bases.find(Lower(table));
	if (found == target.view->bases.end()) {
		target.reaches = false;
	} else {
		target.base = &found->second;
	}
	return target;
}

void ViewStore::Load(const LoadTarget &target, Row whole) {
	View &view = *target.view;
	if (target.base == nullptr) {
		// The row is not a seed, so a later Recompute keeps it only if the rules yield it again
		// from the loaded base rows.
		view.contents.Put(std::move(whole), 1.0);
		return;
	}
	// The same bookkeeping as an insert (ApplyBooleanInserts), without the derivation.
	BaseTable &base = *target.base;
	Row row;
	row.reserve(base.read.size());
	for (auto column : base.read) {
		row.push_back(whole[column]);
	}
	if (base.read.size() < base.table_columns.size()) {
		if (base.whole_rows[whole]++ > 0 || base.support[row]++ > 0) {
			return;
		}
	}
	base.relation.Put(std::move(row), 1.0);
}

std::vector<std::string> ViewStore::ViewsForTable(const std::string &table, bool boolean_only) const {
	std::vector<std::string> names;
	for (auto &entry : views_) {
		const View &view = *entry.second;
		if (boolean_only && view.semiring != Semiring::Boolean) {
			continue;
		}
		if (view.bases.count(Lower(table)) > 0) {
			names.push_back(view.name);
		}
	}
	return names;
}

// Each view stores its own copy of the base rows, so a table read by two views counts twice. Seeds
// and the whole-row counters are left out.
std::size_t ViewStore::StoredRows() const {
	std::size_t rows = 0;
	for (auto &entry : views_) {
		rows += entry.second->contents.GetRows().size();
		for (auto &base : entry.second->bases) {
			rows += base.second.relation.GetRows().size();
		}
	}
	return rows;
}

} // namespace vesk::incremental_views
