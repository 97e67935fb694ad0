/*
 * Computes what a view's rules derive and folds the results into the view. A RuleEvaluation first
 * plans an order for the rule's atoms, then walks that plan depth first, binding one row per atom
 * and multiplying payloads, and emits a head row whenever all atoms are bound. DeriveRule reads
 * all atoms from stored relations, while DeriveThrough pins one atom at a time to a given set of
 * rows. Both collect into a separate list because the walk holds references into the view's
 * contents; Improve changes those contents only afterwards.
 */
#include "incremental_views/rule_evaluation.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace vesk::incremental_views {

bool Idempotent(Semiring semiring) {
	return semiring == Semiring::Boolean || semiring == Semiring::Tropical;
}

// Combines two derivations of the same row: tropical costs 3 and 5 leave 3, while natural or real
// payloads 3 and 5 give 8.
double Add(Semiring semiring, double a, double b) {
	switch (semiring) {
	case Semiring::Boolean:
		return 1.0;
	case Semiring::Tropical:
		return std::min(a, b);
	default:
		return a + b;
	}
}

const char *SemiringName(Semiring semiring) {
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

namespace {

// The neutral element of Multiply, which starts each derivation: tropical payloads are added along
// a join, so theirs is 0.
double One(Semiring semiring) {
	return semiring == Semiring::Tropical ? 0.0 : 1.0;
}

double Multiply(Semiring semiring, double a, double b) {
	switch (semiring) {
	case Semiring::Boolean:
		return 1.0;
	case Semiring::Tropical:
		return a + b;
	default:
		return a * b;
	}
}

// Evaluates one rule by nested index look-ups; `pinned` (when not negative) reads `pinned_rows` instead
// of its relation. Appends each derivation (head row, payload) to `out`.
class RuleEvaluation {
public:
	RuleEvaluation(View &view, const CompiledRule &rule, int pinned, const Derived *pinned_rows, Derived &out)
	    : view_(view), rule_(rule), pinned_(pinned), pinned_rows_(pinned_rows), out_(out),
	      bound_(rule.atoms.size(), nullptr) {
		// Keys can be sized only once the plan is known; after that MatchFrom just overwrites
		// their elements.
		Plan();
		keys_.resize(steps_.size());
		for (std::size_t depth = 0; depth < steps_.size(); depth++) {
			keys_[depth].resize(steps_[depth].key_columns.size());
		}
	}

	void Run() {
		MatchFrom(0, One(view_.semiring));
	}

private:
	// One atom's place in the plan. key_columns and key_sources run in parallel: column
	// key_columns[i] must equal the literal or the already bound column that key_sources[i] names.
	// The two check lists hold conditions that no look-up covers.
	struct Step {
		std::size_t atom;
		std::vector<std::size_t> key_columns;
		std::vector<std::pair<bool, ColumnAt>> key_sources; // (true: literal at filters_[column.atom])
		std::vector<std::string> key_literals;
		std::vector<std::pair<ColumnAt, ColumnAt>> checks;
		std::vector<std::pair<std::size_t, std::string>> literal_checks;
	};

	Relation &RelationOf(std::size_t atom) {
		const Atom &a = rule_.atoms[atom];
		return a.self ? view_.contents : view_.bases.at(a.base).relation;
	}

	// Orders the atoms greedily so that most look-ups have a key. For atoms edge and path joined
	// on edge.1 = path.0, pinning path scans the given rows first, then looks edge up by its
	// column 1 with the value of path's column 0.
	void Plan() {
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
					// Each filter on the atom and each join to a placed atom adds 2. The base of 1
					// beats the initial best of 0, so some atom is always chosen, and ties go to
					// the earliest.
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
				// Pinned rows come as a plain list without an index, so their literal conditions
				// are tested row by row.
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
				// Both sides lie in this atom, so the condition compares two columns of one row
				// and cannot form a look-up key.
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
			// A join to an atom not yet placed was passed over above; it is picked up when that
			// other atom gets its step.
			placed[next] = true;
			steps_.push_back(std::move(step));
		}
	}

	bool Passes(const Step &step, const Row &row) {
		for (auto &check : step.literal_checks) {
			if (row[check.first] != check.second) {
				return false;
			}
		}
		for (auto &check : step.checks) {
			const std::string &left = (*bound_[check.first.atom])[check.first.column];
			const std::string &right = (*bound_[check.second.atom])[check.second.column];
			// Null equals nothing, not even another null, as in SQL. Testing the left side is
			// enough, because the right must equal it.
			if (left == kNull || left != right) {
				return false;
			}
		}
		return true;
	}

	void Take(std::size_t depth, const Step &step, const Row &row, double payload, double row_payload) {
		// Bound before Passes runs, since a check may read this very row through bound_.
		bound_[step.atom] = &row;
		if (Passes(step, row)) {
			this->MatchFrom(depth + 1, Multiply(view_.semiring, payload, row_payload));
		}
		bound_[step.atom] = nullptr;
	}

	// Extends a partial match by the atom at this depth and recurses through Take; `payload` is
	// the product of the rows bound so far. Passing the last step means that every atom has a row.
	void MatchFrom(std::size_t depth, double payload) {
		if (depth == steps_.size()) {
			Emit(payload);
			return;
		}
		const Step &step = steps_[depth];
		if (depth == 0 && pinned_ >= 0) {
			for (auto &entry : *pinned_rows_) {
				Take(depth, step, entry.first, payload, entry.second);
			}
			return;
		}
		Relation &relation = RelationOf(step.atom);
		if (step.key_columns.empty()) {
			// Copied: a self atom's relation is not changed while a rule runs, but its map may rehash.
			for (auto &entry : relation.GetRows()) {
				Take(depth, step, entry.first, payload, entry.second);
			}
			return;
		}
		// Each depth fills a key of its own, kept between calls: deeper steps run while this one's matches are read.
		Row &key = keys_[depth];
		for (std::size_t i = 0; i < step.key_sources.size(); i++) {
			auto &source = step.key_sources[i];
			const std::string &value = source.first ? step.key_literals[source.second.atom]
			                                        : (*bound_[source.second.atom])[source.second.column];
			// A null on the bound side can match no row, so this branch of the search ends here.
			if (value == kNull) {
				return;
			}
			key[i] = value;
		}
		const std::vector<Row> *matches = relation.Lookup(step.key_columns, key);
		if (matches == nullptr) {
			return;
		}
		// A Boolean view multiplies by one whatever a row holds, so its rows' payloads are not looked up.
		bool boolean = view_.semiring == Semiring::Boolean;
		for (const Row &row : *matches) {
			const double *row_payload = boolean ? nullptr : relation.find(row);
			Take(depth, step, row, payload, row_payload ? *row_payload : One(view_.semiring));
		}
	}

	void Emit(double payload) {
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
	std::vector<Row> keys_;
};

} // namespace

void DeriveRule(View &view, const CompiledRule &rule, Derived &out) {
	RuleEvaluation(view, rule, -1, nullptr, out).Run();
}

// Derivations that read `rows` in place of one atom: the view's own atoms when `table` is null, else the
// atoms reading that base table; each such atom in turn, every other atom reading the current state.
Derived DeriveThrough(View &view, const Derived &rows, const std::string *table) {
	// Each matching atom gets its own run: a rule that reads the view twice is evaluated once with
	// `rows` as the first atom and once as the second.
	Derived derived;
	for (auto &rule : view.rules) {
		for (std::size_t a = 0; a < rule.atoms.size(); a++) {
			const Atom &atom = rule.atoms[a];
			if (table == nullptr ? atom.self : (!atom.self && atom.base == *table)) {
				RuleEvaluation(view, rule, static_cast<int>(a), &rows, derived).Run();
			}
		}
	}
	return derived;
}

// Adds each derivation to the view's contents; returns the rows that are new or changed, with their values.
Derived Improve(View &view, const Derived &derived) {
	// Keyed by row so that each appears once with its final value: two natural derivations of
	// payload 1 for a new row store 1, then 2, and only 2 is returned.
	std::unordered_map<Row, double, RowHash> changed;
	for (auto &entry : derived) {
		const double *old = view.contents.find(entry.first);
		if (old == nullptr) {
			view.contents.Put(entry.first, entry.second);
			changed[entry.first] = entry.second;
			continue;
		}
		double combined = Add(view.semiring, *old, entry.second);
		// A derivation that leaves the payload as it was is not reported, so the result is empty
		// when nothing changed.
		if (combined != *old) {
			view.contents.Put(entry.first, combined);
			changed[entry.first] = combined;
		}
	}
	return Derived(changed.begin(), changed.end());
}

} // namespace vesk::incremental_views
